#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace tmnv::json {

// Where a value starts in the text read: 1-based line, 1-based column (in bytes) and the
// 0-based byte offset. Error messages about outside input give this, never the text itself.
struct Position {
  size_t line = 1;
  size_t column = 1;
  size_t offset = 0;
};

// " at line L, column C (byte O)": the tail that position-carrying messages share.
std::string DescribePosition(const Position& position);

enum class ValueKind { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON value as read: objects keep their members in document order, duplicates included;
// numbers keep their raw text exactly as written in the document.
class JsonValue {
 public:
  ValueKind kind = ValueKind::kNull;
  Position position;
  bool boolean = false;
  std::string text;  // a string's value (UTF-8), or a number's raw text
  std::vector<JsonValue> items;                              // array elements
  std::vector<std::pair<std::string, JsonValue>> members;    // object members, in order

  // Declared here and defaulted below the class: a pair holding a JsonValue may only be
  // instantiated once JsonValue is complete, and the implicit members would need it earlier.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  bool IsNull() const { return kind == ValueKind::kNull; }
  // The first member with this name (exact, ordinal), or null.
  const JsonValue* Find(std::string_view name) const;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

// A bad-JSON failure that also records where in the document it was found. The message
// stays as composed (some readers must raise fixed texts); the position travels beside it.
class JsonFailure : public Failure {
 public:
  JsonFailure(std::string message, Position position)
      : Failure(FailureKind::kBadJson, std::move(message)), position_(position) {}
  const Position& Where() const { return position_; }

 private:
  Position position_;
};

// Parses UTF-8 JSON text (RFC 8259, no comments, no trailing commas, no byte-order mark) with
// nesting at most `max_depth` deep (objects and arrays; one more level fails). Any fault is a
// JsonFailure (bad-JSON) whose message names the position and never quotes the input.
JsonValue Parse(std::string_view text, size_t max_depth = 64);

}  // namespace tmnv::json

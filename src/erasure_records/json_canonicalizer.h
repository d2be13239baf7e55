#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace tmnv {

// The canonical form of JSON text after RFC 8785 (JSON Canonicalization Scheme): no white
// space, object members sorted by their names as UTF-16 code units, strings and numbers in one
// fixed notation, UTF-8. Records are stored and signed in this form, so the same record values
// always give the same bytes. Stateless; calls may run at once on several threads.
//
// Every failure is a bad-format failure: a text that cannot be parsed (malformed, empty, a
// comment, a trailing comma, nesting deeper than 64, invalid UTF-8, an escaped lone surrogate)
// gives "The JSON text cannot be canonicalized: " and the parser's text; a member name that
// occurs twice in one object, a lone surrogate, NaN or an infinity (a number too large for a
// double) give their own texts.
class JsonCanonicalizer {
 public:
  JsonCanonicalizer() = delete;

  // The canonical UTF-8 bytes of one UTF-8 JSON document.
  static std::vector<uint8_t> Canonicalize(std::span<const uint8_t> utf8_json);
  // The canonical text of a parsed value.
  static std::string CanonicalizeToString(const json::JsonValue& value);
  // Appends the canonical form of one value by its kind.
  static void Write(std::string& out, const json::JsonValue& value);
  // Checks the member names for repeats, sorts and writes the members.
  static void WriteObject(std::string& out, const json::JsonValue& object);
  // Appends a UTF-8 text as a canonical JSON string.
  static void WriteString(std::string& out, std::string_view text);
  // The ECMAScript form of a number: the shortest digits that read back as the same double
  // (the closest of them), laid out as Number::toString does.
  static std::string FormatNumber(double value);
};

}  // namespace tmnv

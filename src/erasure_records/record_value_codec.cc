// The JSON forms of the record value types: text, boolean, 32- and 64-bit integers, GUID, UTC
// time and enumeration names, and the failures of the record reader and writer.

#include <charconv>

#include "erasure_records/record_member_io.h"
#include "erasure_records/record_time.h"

namespace tmnv::record_json {

using json::JsonValue;
using json::ValueKind;

void ReadFault(const JsonValue& at, const std::string& path, std::string_view problem) {
  throw json::JsonFailure(std::string(problem) + " for " + path +
                              json::DescribePosition(at.position) + ".",
                          at.position);
}

void WriteFault(const std::string& path, std::string_view problem) {
  throw Failure(FailureKind::kBadJson,
                std::string(problem) + " for " + path + "; the record cannot be written.");
}

std::string ReadText(const JsonValue& v, const std::string& path) {
  if (v.kind != ValueKind::kString) ReadFault(v, path, "Expected a JSON string");
  return v.text;
}

bool ReadBool(const JsonValue& v, const std::string& path) {
  if (v.kind != ValueKind::kBool) ReadFault(v, path, "Expected true or false");
  return v.boolean;
}

namespace {

// Integers are taken from the number exactly as written: a fraction or an exponent fails even
// when the value is whole (1.0, 1e3), and so does a value outside the member's range.
template <typename Int>
Int ReadInteger(const JsonValue& v, const std::string& path, std::string_view range_problem) {
  if (v.kind != ValueKind::kNumber) ReadFault(v, path, "Expected a JSON number");
  if (v.text.find_first_of(".eE") != std::string::npos) {
    ReadFault(v, path, "Expected an integer without fraction or exponent");
  }
  Int value = 0;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range) ReadFault(v, path, range_problem);
  if (error != std::errc() || end != last) ReadFault(v, path, "Expected an integer");
  return value;
}

}  // namespace

int32_t ReadInt32(const JsonValue& v, const std::string& path) {
  return ReadInteger<int32_t>(v, path, "The number is outside the 32-bit signed range");
}

int64_t ReadInt64(const JsonValue& v, const std::string& path) {
  return ReadInteger<int64_t>(v, path, "The number is outside the 64-bit signed range");
}

Guid ReadGuid(const JsonValue& v, const std::string& path) {
  if (v.kind != ValueKind::kString) ReadFault(v, path, "Expected a JSON string holding a GUID");
  auto guid = Guid::ParseHyphenated(v.text);
  if (!guid) ReadFault(v, path, "Expected a GUID of 32 hexadecimal digits in groups 8-4-4-4-12");
  return *guid;
}

UtcTime ReadTime(const JsonValue& v, const std::string& path) {
  // JSON null reads as no text, which is then no time.
  if (v.kind != ValueKind::kString && !v.IsNull()) {
    ReadFault(v, path, "Expected a JSON string holding a time");
  }
  auto time = v.IsNull() ? std::nullopt : ParseRecordTime(v.text);
  if (!time) throw json::JsonFailure(RecordTimeFailureText(v.text), v.position);
  return *time;
}

int32_t ReadEnumIndex(const JsonValue& v, const std::string& path, std::string_view type_name,
                      const std::string_view* names, size_t count) {
  if (v.kind != ValueKind::kString) {
    ReadFault(v, path, "Expected a JSON string naming a member of " + std::string(type_name));
  }
  auto index = MatchRecordEnumName(v.text, names, count);
  if (!index) ReadFault(v, path, "Expected a declared member name of " + std::string(type_name));
  return *index;
}

}  // namespace tmnv::record_json

#pragma once

// The one reader and the one writer of record sections. Every section type has a member table
// (record_json_context.h): JSON name, member, rule flags, in the order the members are written.
// Reading walks the members of a parsed object in document order; writing walks the table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/guid.h"
#include "base/utc_time.h"
#include "erasure_records/record_enums.h"
#include "erasure_records/record_items.h"
#include "json/compact_writer.h"
#include "json/json_value.h"

namespace tmnv::record_json {

// The rule words of a member.
//  kRequired     reading: the member must occur in its object.
//  kNonNull      reading: JSON null fails; writing: null in memory fails and nothing is written.
//  kNullable     reading: JSON null leaves the member null; writing: null is written as null.
//  kOmitWhenNull reading: missing keeps the default, null gives null; writing: null is left out.
// A member whose type cannot hold null (not a std::optional) refuses JSON null whatever its
// rules say.
enum Rule : unsigned {
  kRequired = 1u,
  kNonNull = 2u,
  kNullable = 4u,
  kOmitWhenNull = 8u,
};

template <typename S, typename T>
struct Member {
  std::string_view name;
  T S::*field;
  unsigned rules;
};

template <typename S, typename T>
constexpr Member<S, T> M(std::string_view name, T S::*field, unsigned rules) {
  return Member<S, T>{name, field, rules};
}

// Specialised for each section type with `static constexpr auto kMembers = std::tuple{...}`.
template <typename S>
struct MemberTable;

// Failures. A reading fault is a bad-JSON failure that names the member's path ("$.job.type",
// "$.targets[0].errors[1]") and the position of the value, never the value itself; a writing
// fault names the path.
[[noreturn]] void ReadFault(const json::JsonValue& at, const std::string& path,
                            std::string_view problem);
[[noreturn]] void WriteFault(const std::string& path, std::string_view problem);

// The value forms of record members (record_value_codec.cc). Each takes a value that is not
// JSON null, except ReadTime, which gives the time failure text for null as well.
std::string ReadText(const json::JsonValue& v, const std::string& path);
bool ReadBool(const json::JsonValue& v, const std::string& path);
int32_t ReadInt32(const json::JsonValue& v, const std::string& path);
int64_t ReadInt64(const json::JsonValue& v, const std::string& path);
Guid ReadGuid(const json::JsonValue& v, const std::string& path);
UtcTime ReadTime(const json::JsonValue& v, const std::string& path);
int32_t ReadEnumIndex(const json::JsonValue& v, const std::string& path,
                      std::string_view type_name, const std::string_view* names, size_t count);

// The converter of `items` (record_items_converter.cc).
RecordItems ReadRecordItems(const json::JsonValue& v, const std::string& path);
void WriteRecordItems(json::CompactWriter& w, const RecordItems& items, const std::string& path);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename Tuple, typename F>
constexpr void ForEachMember(const Tuple& members, F&& f) {
  std::apply(
      [&](const auto&... member) {
        size_t index = 0;
        (f(index++, member), ...);
      },
      members);
}

template <typename S>
S ReadSection(const json::JsonValue& v, const std::string& path);
template <typename S>
void WriteSection(json::CompactWriter& w, const S& section, const std::string& path);

// Reads a value that is not JSON null into `out`.
template <typename T>
void ReadValue(const json::JsonValue& v, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = ReadText(v, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = ReadBool(v, path);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    out = ReadInt32(v, path);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = ReadInt64(v, path);
  } else if constexpr (std::is_same_v<T, Guid>) {
    out = ReadGuid(v, path);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    out = ReadTime(v, path);
  } else if constexpr (RecordEnum<T>) {
    const auto& names = RecordEnumInfo<T>::kNames;
    out = static_cast<T>(
        ReadEnumIndex(v, path, RecordEnumInfo<T>::kTypeName, names.data(), names.size()));
  } else if constexpr (std::is_same_v<T, RecordItems>) {
    out = ReadRecordItems(v, path);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != json::ValueKind::kArray) ReadFault(v, path, "Expected a JSON array");
    T list;
    list.reserve(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      const json::JsonValue& item = v.items[i];
      const std::string item_path = path + "[" + std::to_string(i) + "]";
      using Element = typename T::value_type;
      if constexpr (IsOptional<Element>::value) {
        // Null elements carry no rule of their own: they stay null elements.
        if (item.IsNull()) {
          list.emplace_back(std::nullopt);
          continue;
        }
        typename Element::value_type element{};
        ReadValue(item, element, item_path);
        list.emplace_back(std::move(element));
      } else {
        if (item.IsNull()) ReadFault(item, item_path, "Null is not allowed");
        Element element{};
        ReadValue(item, element, item_path);
        list.push_back(std::move(element));
      }
    }
    out = std::move(list);
  } else {
    out = ReadSection<T>(v, path);
  }
}

// Reads one member's value with its rules.
template <typename T>
void ReadMember(const json::JsonValue& v, T& field, unsigned rules, const std::string& path) {
  if (v.IsNull()) {
    if constexpr (IsOptional<T>::value) {
      if (rules & kNonNull) ReadFault(v, path, "Null is not allowed");
      field.reset();
    } else if constexpr (std::is_same_v<T, UtcTime>) {
      ReadTime(v, path);  // fails with the time text and an empty value
    } else {
      ReadFault(v, path, "Null is not allowed");
    }
    return;
  }
  if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    ReadValue(v, value, path);
    field = std::move(value);
  } else {
    ReadValue(v, field, path);
  }
}

// Reads an object into a new section: the section starts from its defaults, the members are
// taken in document order (a repeated member is read again and the later value stays; an unknown
// member is passed over), and the required members are checked when the object ends.
template <typename S>
S ReadSection(const json::JsonValue& v, const std::string& path) {
  if (v.kind != json::ValueKind::kObject) ReadFault(v, path, "Expected a JSON object");
  constexpr const auto& members = MemberTable<S>::kMembers;
  std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(members)>>> seen{};
  S section{};
  for (const auto& json_member : v.members) {
    const std::string& name = json_member.first;
    const json::JsonValue& value = json_member.second;
    ForEachMember(members, [&](size_t index, const auto& member) {
      if (member.name != name) return;
      seen[index] = true;
      ReadMember(value, section.*(member.field), member.rules, path + "." + name);
    });
  }
  std::string missing;
  ForEachMember(members, [&](size_t index, const auto& member) {
    if ((member.rules & kRequired) && !seen[index]) {
      if (!missing.empty()) missing += ", ";
      missing += member.name;
    }
  });
  if (!missing.empty()) ReadFault(v, path, "Missing required members (" + missing + ")");
  return section;
}

template <typename T>
void WriteValue(json::CompactWriter& w, const T& value, const std::string& path);

template <typename T>
void WriteMember(json::CompactWriter& w, std::string_view name, const T& field, unsigned rules,
                 const std::string& path) {
  if constexpr (IsOptional<T>::value) {
    if (!field) {
      if (rules & kNonNull) WriteFault(path, "Null is not allowed");
      if (rules & kOmitWhenNull) return;
      w.Name(name);
      w.Null();
      return;
    }
    w.Name(name);
    WriteValue(w, *field, path);
  } else {
    w.Name(name);
    WriteValue(w, field, path);
  }
}

template <typename T>
void WriteValue(json::CompactWriter& w, const T& value, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    w.Integer(value);
  } else if constexpr (std::is_same_v<T, Guid>) {
    w.String(value.ToHyphenated());
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    w.String(value.FormatIsoSeconds());
  } else if constexpr (RecordEnum<T>) {
    const std::string_view name = EnumName(value);
    if (name.empty()) {
      WriteFault(path, "The value " + std::to_string(static_cast<int32_t>(value)) +
                           " is not a declared member of " +
                           std::string(RecordEnumInfo<T>::kTypeName));
    }
    w.String(name);
  } else if constexpr (std::is_same_v<T, RecordItems>) {
    WriteRecordItems(w, value, path);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (size_t i = 0; i < value.size(); ++i) {
      if constexpr (IsOptional<typename T::value_type>::value) {
        if (!value[i]) {
          w.Null();
          continue;
        }
        WriteValue(w, *value[i], path + "[" + std::to_string(i) + "]");
      } else {
        WriteValue(w, value[i], path + "[" + std::to_string(i) + "]");
      }
    }
    w.EndArray();
  } else {
    WriteSection(w, value, path);
  }
}

// Writes a section as an object with its members in table order.
template <typename S>
void WriteSection(json::CompactWriter& w, const S& section, const std::string& path) {
  w.BeginObject();
  ForEachMember(MemberTable<S>::kMembers, [&](size_t, const auto& member) {
    WriteMember(w, member.name, section.*(member.field), member.rules,
                path + "." + std::string(member.name));
  });
  w.EndObject();
}

// A whole document: parsed with nesting at most 64 deep, its root read as a section.
template <typename S>
S ReadDocument(std::string_view text) {
  return ReadSection<S>(json::Parse(text, 64), "$");
}

// A whole document as compact JSON text; nothing is returned when a member cannot be written.
template <typename S>
std::string WriteDocument(const S& section) {
  json::CompactWriter w;
  WriteSection(w, section, "$");
  return w.Take();
}

}  // namespace tmnv::record_json

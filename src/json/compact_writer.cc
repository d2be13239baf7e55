#include "json/compact_writer.h"

#include "base/text.h"

namespace tmnv::json {
namespace {

void AppendEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Characters that read the same as a blank or as nothing, or that stand for no character:
// written as escapes so that the text shows them.
bool EscapedInText(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
      c == 0x3000) {
    return true;
  }
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if ((c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFFFE || c == 0xFFFF) return true;
  return false;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

void AppendRelaxedString(std::string& out, std::string_view utf8) {
  out += '"';
  // By UTF-16 code unit, so that a surrogate encoded on its own can be told from a pair.
  const std::vector<TextUnit> units = Utf8ToTextUnits(utf8);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i].unit;
    if (units[i].ill_formed) {
      AppendEscape(out, 0xFFFD);  // bytes that are no character
      continue;
    }
    switch (u) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1].unit)) {
      // A character above U+FFFF: the escapes of its two halves.
      AppendEscape(out, u);
      AppendEscape(out, units[++i].unit);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendEscape(out, 0xFFFD);  // a surrogate without its partner
    } else if (EscapedInText(u)) {
      AppendEscape(out, u);
    } else {
      AppendUtf8(out, u);
    }
  }
  out += '"';
}

void CompactWriter::BeforeValue() {
  if (after_name_) {
    after_name_ = false;
    return;
  }
  if (!has_content_.empty()) {
    if (has_content_.back()) out_ += ',';
    has_content_.back() = true;
  }
}

void CompactWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  has_content_.push_back(false);
}

void CompactWriter::Close(char bracket) {
  out_ += bracket;
  has_content_.pop_back();
}

void CompactWriter::BeginObject() { Open('{'); }
void CompactWriter::EndObject() { Close('}'); }
void CompactWriter::BeginArray() { Open('['); }
void CompactWriter::EndArray() { Close(']'); }

void CompactWriter::Name(std::string_view name) {
  BeforeValue();
  AppendRelaxedString(out_, name);
  out_ += ':';
  after_name_ = true;
}

void CompactWriter::String(std::string_view utf8) {
  BeforeValue();
  AppendRelaxedString(out_, utf8);
}

void CompactWriter::Integer(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void CompactWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void CompactWriter::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace tmnv::json

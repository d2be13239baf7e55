/*
 * Writes ASCII-only JSON: AppendAsciiString escapes text by UTF-16 code unit, and AsciiWriter
 * builds indented documents on top of it. Every value or name call first runs BeforeItem, which
 * uses level_empty_ (one flag per open object or array) and after_name_ to choose the comma, the
 * CR LF and the indentation. Start pushes a flag and End pops it, so the calls must stay balanced.
 */
#include "json/ascii_writer.h"

#include "base/text.h"

namespace tmnv::json {
namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendEscape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

}  // namespace

void AppendAsciiString(std::string& out, std::string_view text) {
  // A surrogate encoded on its own stays a code unit here, so that a pair is written as the
  // character it makes and an unpaired one as U+FFFD; every other ill-formed sequence is
  // already U+FFFD.
  const std::vector<TextUnit> units = Utf8ToTextUnits(text);
  out.push_back('"');
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i].unit;
    switch (u) {
      case u'\\': out += "\\\\"; continue;
      case u'\b': out += "\\b"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\f': out += "\\f"; continue;
      case u'\r': out += "\\r"; continue;
      case u'"':
      case u'&':
      case u'\'':
      case u'+':
      case u'<':
      case u'>':
      case u'`':
        AppendEscape(out, u);
        continue;
      default:
        break;
    }
    // Only printable ASCII stays raw; U+007F fails this test and is escaped below.
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(static_cast<char>(u));
    } else if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1].unit)) {
      AppendEscape(out, u);
      AppendEscape(out, units[++i].unit);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendEscape(out, 0xFFFD);
    } else {
      AppendEscape(out, u);
    }
  }
  out.push_back('"');
}

void AsciiWriter::NewLine(size_t depth) {
  out_ += "\r\n";
  out_.append(depth * 2, ' ');
}

void AsciiWriter::BeforeItem() {
  // A value right after Name stays on the name's line, behind ": ".
  if (after_name_) {
    after_name_ = false;
    return;
  }
  // The root value gets no separator and no line break.
  if (level_empty_.empty()) return;
  if (!level_empty_.back()) out_.push_back(',');
  level_empty_.back() = false;
  NewLine(level_empty_.size());
}

void AsciiWriter::Start(char open) {
  BeforeItem();
  out_.push_back(open);
  level_empty_.push_back(true);
}

void AsciiWriter::End(char close) {
  const bool empty = level_empty_.back();
  level_empty_.pop_back();
  // A container that got no item closes on its own line as {} or []; otherwise the bracket goes on
  // a new line at the parent's depth.
  if (!empty) NewLine(level_empty_.size());
  out_.push_back(close);
}

void AsciiWriter::StartObject() { Start('{'); }
void AsciiWriter::EndObject() { End('}'); }
void AsciiWriter::StartArray() { Start('['); }
void AsciiWriter::EndArray() { End(']'); }

void AsciiWriter::Name(std::string_view name) {
  BeforeItem();
  AppendAsciiString(out_, name);
  out_ += ": ";
  after_name_ = true;
}

void AsciiWriter::String(std::string_view text) {
  BeforeItem();
  AppendAsciiString(out_, text);
}

void AsciiWriter::Null() {
  BeforeItem();
  out_ += "null";
}

void AsciiWriter::Bool(bool value) {
  BeforeItem();
  out_ += value ? "true" : "false";
}

void AsciiWriter::Int64(int64_t value) {
  BeforeItem();
  out_ += std::to_string(value);
}

}  // namespace tmnv::json

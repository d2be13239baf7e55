#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmnv::json {

// Appends `text` (UTF-8) as a JSON string, quotation marks included, in the ASCII-only escaping
// of the result file: \b \t \n \f \r and a doubled backslash; \u with upper-case hexadecimal
// digits for every other control character, U+007F, the quotation mark, & ' + < > ` and every
// UTF-16 code unit above U+007F (a character beyond U+FFFF as its two surrogates). An
// ill-formed UTF-8 sequence, which is where an unpaired surrogate would be, becomes \uFFFD.
void AppendAsciiString(std::string& out, std::string_view text);

// Writes indented JSON text that holds ASCII only: two blanks per level, lines separated by
// CR LF, no line break after the last line. Every member of an object and every element of an
// array stands on a line of its own; an empty object or array is written as {} or [] where it
// opens. The caller keeps the calls well nested (a name before each value inside an object).
class AsciiWriter {
 public:
  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  void Name(std::string_view name);

  void String(std::string_view text);
  void Null();
  void Bool(bool value);
  void Int64(int64_t value);

  const std::string& Text() const { return out_; }

 private:
  // Separator, line break and indentation before a value (or a name inside an object).
  void BeforeItem();
  void Start(char open);
  void End(char close);
  void NewLine(size_t depth);

  std::string out_;
  std::vector<bool> level_empty_;  // one entry per open object or array
  bool after_name_ = false;
};

}  // namespace tmnv::json

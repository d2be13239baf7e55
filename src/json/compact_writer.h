#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmnv::json {

// Builds compact JSON text: no white space between tokens, separators placed by the writer.
// Strings use the relaxed escaping of records: only what JSON requires and the characters that
// are invisible or ambiguous in a text are escaped; every other character stays raw UTF-8.
// The caller is responsible for the structure (names only inside objects, balanced ends).
class CompactWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next value call writes its value.
  void Name(std::string_view name);
  void String(std::string_view utf8);
  void Integer(int64_t value);
  void Bool(bool value);
  void Null();

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;
  std::vector<bool> has_content_;  // one entry per open object or array
  bool after_name_ = false;
};

// Appends `utf8` as a JSON string (quotation marks included) with the relaxed escaping:
// \" and \\; \b \t \n \f \r; \uXXXX (upper-case hexadecimal) for the other controls
// U+0000..U+001F and U+007F..U+009F, for the space characters other than U+0020, U+2028,
// U+2029, U+FEFF, the private-use characters U+E000..U+F8FF and the noncharacters
// U+FDD0..U+FDEF, U+FFFE, U+FFFF; a character above U+FFFF as the two escapes of its surrogate
// pair. A byte sequence that is no UTF-8 character (an encoded surrogate included) becomes
// U+FFFD, so the text written is always well-formed.
void AppendRelaxedString(std::string& out, std::string_view utf8);

}  // namespace tmnv::json

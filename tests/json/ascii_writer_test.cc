#include "json/ascii_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tmnv::json {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendAsciiString(out, text);
  return out;
}

struct EscapeCase {
  std::string input;
  std::string expected;  // without the enclosing quotation marks
};

TEST(AsciiStringTest, EscapesExactlyAsTabled) {
  using namespace std::string_literals;
  const EscapeCase cases[] = {
      {"plain text / 09 AZ az ~", "plain text / 09 AZ az ~"},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"", "\\u0022"},
      {"&'+<>`", "\\u0026\\u0027\\u002B\\u003C\\u003E\\u0060"},
      {"\0"s, "\\u0000"},
      {"\x0B\x1B\x1F", "\\u000B\\u001B\\u001F"},
      {"\x7F", "\\u007F"},
      {"\xC2\x80", "\\u0080"},          // U+0080, the first character above U+007F
      {"\xC3\xBC", "\\u00FC"},          // ü
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xEF\xBB\xBF", "\\uFEFF"},
      {"\xEF\xBF\xBD", "\\uFFFD"},
      {"\xEF\xBF\xBF", "\\uFFFF"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},        // U+1F600 as its surrogate pair
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},        // U+10FFFF
      {"a\xED\xA0\x80z", "a\\uFFFDz"},               // unpaired high surrogate
      {"\xED\xB0\x80", "\\uFFFD"},                   // unpaired low surrogate
      {"\xED\xB0\x80\xED\xA0\x80", "\\uFFFD\\uFFFD"},  // low before high: no pair
      {"\xED\xA0\xBD\xED\xB8\x80", "\\uD83D\\uDE00"},  // a pair kept as two separate halves
      {"\xFF", "\\uFFFD"},                           // not UTF-8 at all
      {"\xC3", "\\uFFFD"},                           // truncated sequence
      {"\xE2\x82", "\\uFFFD"},                       // truncated, one maximal subpart
      {"\xC0\xAF", "\\uFFFD\\uFFFD"},                // overlong form
  };
  for (const EscapeCase& c : cases) {
    const std::string out = Escaped(c.input);
    EXPECT_EQ(out, "\"" + c.expected + "\"") << "input bytes: " << c.input.size();
    for (char ch : out) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
  }
}

TEST(AsciiWriterTest, LaysOutNestedValuesWithCrLfAndNoFinalLineBreak) {
  AsciiWriter w;
  w.StartObject();
  w.Name("a");
  w.Int64(-9223372036854775807 - 1);
  w.Name("empty");
  w.StartArray();
  w.EndArray();
  w.Name("list");
  w.StartArray();
  w.String("x");
  w.Null();
  w.Bool(false);
  w.EndArray();
  w.Name("o");
  w.StartObject();
  w.EndObject();
  w.Name("last");
  w.Bool(true);
  w.EndObject();
  EXPECT_EQ(w.Text(),
            "{\r\n"
            "  \"a\": -9223372036854775808,\r\n"
            "  \"empty\": [],\r\n"
            "  \"list\": [\r\n"
            "    \"x\",\r\n"
            "    null,\r\n"
            "    false\r\n"
            "  ],\r\n"
            "  \"o\": {},\r\n"
            "  \"last\": true\r\n"
            "}");
}

}  // namespace
}  // namespace tmnv::json

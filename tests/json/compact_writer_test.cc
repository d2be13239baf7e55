/*
 * Checks the compact JSON writer in two ways. AppendRelaxedString is driven through a local helper
 * against a table of inputs and their exact quoted outputs. A CompactWriter is fed nested Begin,
 * Name, value and End calls, and its text must hold no whitespace, with commas only between
 * siblings and a colon only after each name.
 */
#include "json/compact_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace tmnv::json {
namespace {

// Starts from an empty string so the result holds only what AppendRelaxedString appended,
// including the enclosing quotation marks that every expected value in the table carries.
std::string Escaped(std::string_view utf8) {
  std::string out;
  AppendRelaxedString(out, utf8);
  return out;
}

TEST(CompactWriter, EscapesOnlyWhatRecordsEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
      {"\x7F\xC2\x80\xC2\x9F", R"("\u007F\u0080\u009F")"},
      {"/<>&'+`", "\"/<>&'+`\""},
      {"caf\xC3\xA9 \xD0\x96 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xD0\x96 \xE4\xB8\xAD\""},
      {"\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       R"("\u00A0\u1680\u2000\u200A\u202F\u205F\u3000")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", R"("\u2028\u2029\uFEFF")"},
      {"\xEE\x80\x80\xEF\xA3\xBF\xEF\xB7\x90\xEF\xBF\xBE\xEF\xBF\xBF",
       R"("\uE000\uF8FF\uFDD0\uFFFE\uFFFF")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
      // Bytes that are no character: one \uFFFD for an encoded surrogate without its partner,
      // one for each maximal ill-formed subpart of anything else.
      {"a\xED\xB0\x80" "b", R"("a\uFFFDb")"},
      {"a\xED\xA0\x80z", R"("a\uFFFDz")"},
      {"\xED\xB0\x80\xED\xA0\x80", R"("\uFFFD\uFFFD")"},  // low before high: no pair
      {"\xED\xA0\xBD\xED\xB8\x80", R"("\uD83D\uDE00")"},  // a pair as two halves
      {"\xC3", R"("\uFFFD")"},
      {"\xE2\x82", R"("\uFFFD")"},
      {"\xC0\xAF", R"("\uFFFD\uFFFD")"},
      {"x\xFFy", R"("x\uFFFDy")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD itself is a character
  };
  for (const auto& [in, out] : cases) {
    // Streams the raw input on a mismatch so the offending bytes show in the failure output.
    EXPECT_EQ(Escaped(in), out) << in;
  }
}

// The array mixes an integer, null, an empty object, an empty array and a bool, so each kind of
// element is preceded by a comma except the first; the name holding a quotation mark shows that
// names are escaped like string values.
TEST(CompactWriter, PlacesSeparators) {
  CompactWriter w;
  w.BeginObject();
  w.Name("a");
  w.BeginArray();
  // Written as a subtraction because the literal 9223372036854775808 does not fit a signed 64-bit
  // integer before the minus is applied, so this yields the most negative value without overflow.
  w.Integer(-9223372036854775807 - 1);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Bool(true);
  w.EndArray();
  w.Name("b\"");
  w.String("x");
  w.Name("c");
  w.BeginObject();
  w.Name("d");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[-9223372036854775808,null,{},[],true],"b\"":"x","c":{"d":false}})");
}

}  // namespace
}  // namespace tmnv::json

/*
 * Checks the UTF-8 helpers: replacing ill-formed bytes and telling well-formed input apart, UTF-16
 * conversion in both directions, the code units given to writers, and the ASCII case and Unicode
 * white-space rules.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tmnv {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextTest, SanitizeReplacesEachIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A sequence cut short counts as one subpart and gets one U+FFFD. Bytes that can never continue
  // a valid sequence, as in overlong forms, encoded surrogates or values above U+10FFFF, get one
  // U+FFFD each.
  const Case cases[] = {
      {"", ""},
      {"plain \x7F", "plain \x7F"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + kFffd + "z"},
      {"\xC0\x80", kFffd + kFffd},              // overlong NUL
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},  // overlong three bytes
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // an encoded surrogate (WTF-8)
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},         // U+D7FF, just below the surrogates
      {"\xE2\x82", kFffd},                      // truncated at the end: one subpart
      {"\xE2\x82"
       "A",
       kFffd + "A"},                                        // truncated in the middle
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF
      {"\xF5\xFF", kFffd + kFffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(SanitizeUtf8(c.input), c.expected);
    // Input is well formed exactly when sanitizing leaves it unchanged, and the sanitized output
    // is always well formed.
    EXPECT_EQ(IsWellFormedUtf8(c.input), c.input == c.expected);
    EXPECT_TRUE(IsWellFormedUtf8(SanitizeUtf8(c.input)));
  }
}

TEST(TextTest, Utf16ConversionReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  // Only a high unit directly followed by a low unit forms a pair. Any other surrogate, including
  // a pair in reversed order, becomes one U+FFFD each.
  const Case cases[] = {
      {u"", ""},
      {u"a\u00E4\u20AC", "a\xC3\xA4\xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{u'a', 0xD83D}, "a" + kFffd},      // lone high at the end
      {std::u16string{0xD83D, u'b'}, kFffd + "b"},      // lone high before a letter
      {std::u16string{0xDE00, u'c'}, kFffd + "c"},      // lone low
      {std::u16string{0xDE00, 0xD83D}, kFffd + kFffd},  // reversed pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  // Unlike Utf8ToTextUnits, an encoded surrogate gives three replacements here, one per byte.
  EXPECT_EQ(Utf8ToUtf16("x\xED\xA0\x80"), (std::u16string{u'x', 0xFFFD, 0xFFFD, 0xFFFD}));
}

// Code units for writers: encoded surrogates stay units, other faults are marked U+FFFD.
TEST(TextTest, TextUnitsKeepEncodedSurrogatesAndMarkFaults) {
  struct Case {
    std::string utf8;
    std::u16string units;
    std::vector<bool> ill_formed;
  };
  // An encoded surrogate stays a unit and is not marked, and two encoded surrogates make a pair of
  // units. A surrogate lead cut short counts as two faults, while an ordinary sequence cut short
  // counts as one. A U+FFFD already in the input is not marked.
  const Case cases[] = {
      {"a\xC3\xA9", u"a\u00E9", {false, false}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, {false, false}},
      {"\xED\xA0\x80x", {0xD800, u'x'}, {false, false}},
      {"\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}, {false, false}},
      {"\xED\xA0", {0xFFFD, 0xFFFD}, {true, true}},  // cut short: no surrogate
      {"\xE2\x82z", {0xFFFD, u'z'}, {true, false}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}, {true, true}},
      {"\xFF", {0xFFFD}, {true}},
      {"\xEF\xBF\xBD", {0xFFFD}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::vector<TextUnit> units = Utf8ToTextUnits(c.utf8);
    std::u16string got;
    std::vector<bool> marks;
    for (const TextUnit& u : units) {
      got.push_back(u.unit);
      // The mark tells a replacement made for a fault apart from a U+FFFD that was really in the
      // text.
      marks.push_back(u.ill_formed);
    }
    EXPECT_EQ(got, c.units);
    EXPECT_EQ(marks, c.ill_formed);
  }
}

TEST(TextTest, CaseAndWhiteSpaceRules) {
  // Only ASCII letters change case. Non-ASCII bytes are neither lowered nor matched
  // case-insensitively.
  EXPECT_EQ(ToLowerAscii("--VoLuMe \xC3\x84"), "--volume \xC3\x84");
  EXPECT_TRUE(EqualsIgnoreCaseAscii("MiniNT", "MININT"));
  EXPECT_FALSE(EqualsIgnoreCaseAscii("MiniNT", "MiniN"));
  EXPECT_FALSE(EqualsIgnoreCaseAscii("\xC3\xA4", "\xC3\x84"));
  // Non-ASCII white space at both ends is removed as well, and the inner space stays.
  EXPECT_EQ(TrimWhiteSpace(" \t\xC2\xA0"
                           "a b\xE3\x80\x80\r\n"),
            "a b");
  EXPECT_EQ(TrimWhiteSpace(""), "");
  EXPECT_TRUE(IsNullOrWhiteSpace(""));
  EXPECT_TRUE(IsNullOrWhiteSpace(" \xE2\x80\xA8\x0B"));
  EXPECT_FALSE(IsNullOrWhiteSpace(" x "));
  EXPECT_FALSE(IsWhiteSpace(0x200B));  // zero-width space is no white space
}

}  // namespace
}  // namespace tmnv

/*
 * Exercises Parse and the JsonValue tree it returns. Rejected texts must throw a JsonFailure of
 * kind kBadJson that carries a one-based line and column, a zero-based byte offset, and a message
 * built only from a fixed phrase and that position. Accepted texts yield values that keep object
 * members in source order with duplicates, keep numbers as their raw text, hold decoded strings,
 * and record where each value starts. A nesting cap, 64 by default and settable by a second
 * argument, bounds recursion.
 */
#include "json/json_value.h"

#include <string>

#include <gtest/gtest.h>

namespace tmnv::json {
namespace {

// Builds depth opening brackets followed by as many closing ones, so Nested(n) is an array nested
// n levels deep, and Nested(0) is empty text.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One rejected text with the position its failure must report; message_start is the phrase that
// comes before the position suffix.
struct BadCase {
  const char* name;
  std::string text;
  size_t line;
  size_t column;
  size_t offset;
  const char* message_start;
};

TEST(JsonParse, RejectsFaultsWithPositionOnly) {
  const BadCase cases[] = {
      {"empty", "", 1, 1, 0, "The JSON text is not valid"},
      {"only blanks", "  \n ", 2, 2, 4, "The JSON text is not valid"},
      {"line comment", "{\n  // secret\n  \"a\": 1}", 2, 3, 4, "The JSON text is not valid"},
      {"block comment", "[1, /* secret */ 2]", 1, 5, 4, "The JSON text is not valid"},
      {"trailing comma in object", "{\"a\":1,}", 1, 8, 7, "The JSON text is not valid"},
      {"trailing comma in array", "[1,2,]", 1, 6, 5, "The JSON text is not valid"},
      {"invalid UTF-8", "[\"ab\xC3\x28\"]", 1, 6, 5, "The JSON text is not valid"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", 1, 4, 3, "The JSON text is not valid"},
      {"lone high surrogate escape", "[\"\\ud800\"]", 1, 9, 8, "The JSON text is not valid"},
      {"lone low surrogate escape", "[\"\\udc00\"]", 1, 8, 7, "The JSON text is not valid"},
      // A number beyond the range of a double is well-formed; the faults around it still count.
      {"fault after a number out of range", "[1e400,}", 1, 8, 7, "The JSON text is not valid"},
      {"leading zero before a number out of range", "[01e400]", 1, 7, 6,
       "The JSON text is not valid"},
      {"second exponent after a number out of range", "[1e400e5]", 1, 7, 6,
       "The JSON text is not valid"},
      {"sign before a number out of range", "[--1e400]", 1, 3, 2, "The JSON text is not valid"},
      {"letter before a number out of range", "[true1e400]", 1, 10, 9, "The JSON text is not valid"},
      {"number out of range in a string is text", "[\"1e400\" 1e400]", 1, 10, 9,
       "The JSON text is not valid"},
      {"byte-order mark", "\xEF\xBB\xBF{}", 1, 1, 0, "The JSON text starts with a byte-order mark"},
      {"depth 65", Nested(65), 1, 65, 64, "The JSON text is nested deeper than 64 levels"},
      {"depth 65 of objects", std::string(64, '[') + "{\"k\":1}" + std::string(64, ']'), 1, 65, 64,
       "The JSON text is nested deeper than 64 levels"},
      {"trailing text", "{} x", 1, 4, 3, "The JSON text is not valid"},
      {"two values", "1 2", 1, 3, 2, "The JSON text is not valid"},
      {"NUL after the value", std::string("{}\0 {}", 6), 1, 3, 2, "The JSON text is not valid"},
      {"NUL in a string", std::string("[\"a\0\"]", 6), 1, 4, 3, "The JSON text is not valid"},
      {"single quotes", "['secret']", 1, 2, 1, "The JSON text is not valid"},
      {"leading zero", "[01]", 1, 3, 2, "The JSON text is not valid"},
      {"NaN", "[NaN]", 1, 2, 1, "The JSON text is not valid"},
      {"unquoted key", "{secret:1}", 1, 2, 1, "The JSON text is not valid"},
      {"control character in string", "[\"a\tb\"]", 1, 4, 3, "The JSON text is not valid"},
      {"unclosed", "{\"a\":[1", 1, 8, 7, "The JSON text is not valid"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Parse must throw, so reaching the next line means the text was accepted.
      Parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonFailure& f) {
      EXPECT_EQ(f.Kind(), FailureKind::kBadJson);
      EXPECT_EQ(f.HResult(), 0x80131500u);
      EXPECT_EQ(f.Where().line, c.line);
      EXPECT_EQ(f.Where().column, c.column);
      EXPECT_EQ(f.Where().offset, c.offset);
      std::string expected = std::string(c.message_start) + " at line " + std::to_string(c.line) +
                             ", column " + std::to_string(c.column) + " (byte " +
                             std::to_string(c.offset) + ").";
      EXPECT_EQ(f.Message(), expected);
      // Guards the rule that no fragment of the input text leaks into the message.
      EXPECT_EQ(f.Message().find("secret"), std::string::npos);
    } catch (...) {
      // Any other exception type, including standard exceptions, counts as a failure of the test.
      ADD_FAILURE() << "wrong exception";
    }
  }
}

TEST(JsonParse, DepthLimitCountsObjectsAndArrays) {
  // Depth 64 passes at the default cap, while the table shows depth 65 failing at its 65th
  // bracket. With an explicit limit of 3, depth 3 passes and depth 4 throws, so the limit is
  // inclusive.
  EXPECT_NO_THROW(Parse(Nested(64)));
  EXPECT_NO_THROW(Parse(Nested(3), 3));
  EXPECT_THROW(Parse(Nested(4), 3), JsonFailure);
  // The cap guards the parser itself: a very deep document fails quickly instead of exhausting
  // the stack.
  EXPECT_THROW(Parse(Nested(100000)), JsonFailure);
}

TEST(JsonParse, KeepsMembersInOrderWithDuplicates) {
  // Members are a vector of name and value pairs in source order with duplicates kept. Find
  // returns the first member with the name, here the number 1 rather than the later string, and
  // nullptr when none matches. An empty name is an ordinary key.
  JsonValue v = Parse(R"({"b":1,"a":[true,false,null],"b":"two","":{}})");
  ASSERT_EQ(v.kind, ValueKind::kObject);
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(v.members[2].first, "b");
  EXPECT_EQ(v.members[3].first, "");
  EXPECT_EQ(v.Find("b")->text, "1");
  EXPECT_EQ(v.Find("b")->kind, ValueKind::kNumber);
  EXPECT_EQ(v.members[2].second.text, "two");
  EXPECT_EQ(v.Find("missing"), nullptr);
  const JsonValue& a = *v.Find("a");
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_TRUE(a.items[0].boolean);
  EXPECT_EQ(a.items[1].kind, ValueKind::kBool);
  EXPECT_FALSE(a.items[1].boolean);
  EXPECT_TRUE(a.items[2].IsNull());
  EXPECT_EQ(v.members[3].second.kind, ValueKind::kObject);
}

TEST(JsonParse, NumbersKeepTheirRawText) {
  // Beyond the range of a double too: only a reader that needs the value meets the range.
  const std::string huge = "1" + std::string(400, '0');
  const std::string numbers[] = {"0",     "-0",   "42",   "-9223372036854775808", "18446744073709551616",
                                 "1.50",  "1e2",  "1E+2", "-0.0e-0",              "123456789012345678901234567890",
                                 "1e400", "-1.5E+400", "1e-400", huge};
  for (const std::string& n : numbers) {
    SCOPED_TRACE(n);
    JsonValue v = Parse("[ " + n + " ,\n " + n + "]");
    ASSERT_EQ(v.items.size(), 2u);
    EXPECT_EQ(v.items[0].kind, ValueKind::kNumber);
    EXPECT_EQ(v.items[0].text, n);
    EXPECT_EQ(v.items[0].position.column, 3u);
    EXPECT_EQ(v.items[1].text, n);
    EXPECT_EQ(v.items[1].position.line, 2u);
    EXPECT_EQ(v.items[1].position.column, 2u);
    // A scalar alone is accepted as a whole text.
    JsonValue bare = Parse(n);
    EXPECT_EQ(bare.text, n);
  }
}

TEST(JsonParse, DecodesStringEscapes) {
  JsonValue v = Parse(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000"])");
  EXPECT_EQ(v.items[0].text, "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(v.items[1].text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.items[2].text, std::string(1, '\0'));
}

TEST(JsonParse, RecordsWhereEachValueStarts) {
  JsonValue v = Parse("{\r\n  \"a\" : \"x\\\"y\",\n  \"b\": [ 12 , {\"c\":null} ]\n}  ");
  EXPECT_EQ(v.position.offset, 0u);
  const JsonValue& a = *v.Find("a");
  EXPECT_EQ(a.position.line, 2u);
  EXPECT_EQ(a.position.column, 9u);
  const JsonValue& b = *v.Find("b");
  EXPECT_EQ(b.position.line, 3u);
  EXPECT_EQ(b.position.column, 8u);
  EXPECT_EQ(b.items[0].position.column, 10u);
  EXPECT_EQ(b.items[1].position.column, 15u);
  EXPECT_EQ(b.items[1].Find("c")->position.column, 20u);
}

}  // namespace
}  // namespace tmnv::json

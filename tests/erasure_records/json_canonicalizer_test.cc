/*
 * Tests JsonCanonicalizer through the Canonical and FailureOf helpers, which feed bytes to
 * Canonicalize and either turn the output back into text or catch the Failure it throws. Golden
 * cases check member sorting, white space removal and escape handling, and that canonical output
 * is a fixed point. Number cases check the ECMAScript number form both in whole documents and
 * through FormatNumber on raw IEEE-754 bit patterns, with an optional cross-check against Node.
 * Failure cases check that each listed refusal is kBadFormat with one HResult and either an exact
 * message or a common prefix, and that WriteString and CanonicalizeToString refuse broken
 * hand-built values as well.
 */
#include "erasure_records/json_canonicalizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace tmnv {
namespace {

// Runs Canonicalize on the bytes of input and copies the resulting bytes into a string; any
// Failure the canonicalizer throws propagates to the caller.
std::string Canonical(std::string_view input) {
  const std::vector<uint8_t> bytes = JsonCanonicalizer::Canonicalize(
      {reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  return {bytes.begin(), bytes.end()};
}

// The failure of canonicalizing `input`, or none.
std::optional<Failure> FailureOf(std::string_view input) {
  // The text Canonical returns is discarded; only whether it throws matters here.
  try {
    Canonical(input);
  } catch (const Failure& failure) {
    // Only Failure is caught, so any other exception type escapes and fails the test.
    return failure;
  }
  return std::nullopt;
}

// One golden case: name labels the SCOPED_TRACE, input is any accepted JSON text and canonical is
// the exact expected output.
struct Golden {
  const char* name;
  std::string input;
  std::string canonical;
};

TEST(JsonCanonicalizerTest, WritesTheCanonicalFormAndKeepsIt) {
  const Golden cases[] = {
      {"members sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"white space removed", " { \"a\" : [ 1 , 2 ] } \n", R"({"a":[1,2]})"},
      {"nested objects sorted, arrays kept",
       R"({"z":{"y":1,"x":[{"d":1,"c":2},3,1]},"a":null,"m":[]," ":{}})",
       R"({" ":{},"a":null,"m":[],"z":{"x":[{"c":2,"d":1},3,1],"y":1}})"},
      {"upper case before lower, then non-ASCII", R"({"\u00e9":1,"z":2,"A":3})",
       "{\"A\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"surrogate pair sorts below U+FB00", R"({"\ufb00":1,"\ud83d\ude00":2})",
       "{\"\xf0\x9f\x98\x80\":2,\"\xef\xac\x80\":1}"},
      {"prefix sorts first", R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {"names differing in case are distinct", R"({"a":1,"A":2})", R"({"A":2,"a":1})"},
      {"escapes resolved, solidus and U+2028 raw", R"("\u00e9\/\u2028")",
       "\"\xc3\xa9/\xe2\x80\xa8\""},
      {"controls below U+0020 escaped, U+007F raw", R"("\u001f\u007f")", "\"\\u001f\x7f\""},
      {"quotation mark and reverse solidus", R"(["\"","\\"])", R"(["\"","\\"])"},
      {"short escapes", R"("\b\t\n\f\r\u0000\u000B")", R"("\b\t\n\f\r\u0000\u000b")"},
      {"literals at the top", "true", "true"},
      {"false at the top", " false ", "false"},
      {"null at the top", "null", "null"},
      {"string at the top", R"("x")", R"("x")"},
      {"number at the top", "1.0", "1"},
      {"RFC 8785 3.2.2",
       R"({"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],"string":"\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/","literals":[null,true,false]})",
       "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
       "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}"},
      {"RFC 8785 3.2.3",
       R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One","\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis"})",
       "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"Latin "
       "Small Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\",\"\xf0\x9f\x98\x80\":"
       "\"Emoji: Grinning Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Canonical(c.input), c.canonical);
    // Feeding the expected output back in must reproduce it byte for byte, so the canonical form
    // is a fixed point of Canonicalize.
    EXPECT_EQ(Canonical(c.canonical), c.canonical) << "canonical text changed again";
  }
}

TEST(JsonCanonicalizerTest, NumbersTakeTheEcmaScriptForm) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  // Every number passes through a double. Plain notation is used up to 1e20 (21 digits) and
  // exponent form from 1e21 on; small values stay plain down to 0.000001 and switch to exponent
  // form at 1e-7. 9223372036854775807 rounds to the double 2^63, whose shortest round-tripping
  // digits 9223372036854776 are padded with zeros. 2.4e-324 is below half of the smallest
  // subnormal (about 4.94e-324), so it rounds to zero and is written 0, while 5e-324 reaches that
  // subnormal.
  const Case cases[] = {
      {"1.0", "1"},
      {"1e2", "100"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0.1", "0.1"},
      {"-1.5", "-1.5"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"123.456", "123.456"},
      {"1.5e300", "1.5e+300"},
      {"-1.5E-300", "-1.5e-300"},
      // Among the shortest digit strings that read back, the one closest to the value.
      {"123456789012345678901234", "1.2345678901234569e+23"},
      // Integers beyond 2^53 come out rounded to the double.
      {"9007199254740993", "9007199254740992"},
      {"9223372036854775807", "9223372036854776000"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000001e-300", "0"},
      {"2.4e-324", "0"},
      {"5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canonical(c.input), c.canonical) << c.input;
  }
}

// FormatNumber is called directly on doubles built from IEEE-754 bit patterns. This reaches
// negative zero (sign bit only), the smallest subnormal (last bit only) and the largest finite
// double exactly, with no text parse in between.
TEST(JsonCanonicalizerTest, FormatNumberMatchesTheRfc8785Table) {
  struct Case {
    uint64_t bits;
    const char* text;
  };
  // Neighbouring bit patterns, differing only in the last hex digit, sit around 1e+21, 1e+23,
  // 0.000001 and 333333333.333. They show that each double gets its own shortest round-tripping
  // digits, even where a neighbour prints longer or shorter.
  const Case cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonCanonicalizer::FormatNumber(std::bit_cast<double>(c.bits)), c.text)
        << std::hex << c.bits;
  }
  // These patterns are a NaN and the two infinities. FormatNumber must throw for each of them;
  // reaching ADD_FAILURE means it returned instead.
  for (uint64_t bits : {0x7fffffffffffffffull, 0x7ff0000000000000ull, 0xfff0000000000000ull}) {
    try {
      JsonCanonicalizer::FormatNumber(std::bit_cast<double>(bits));
      ADD_FAILURE() << "accepted " << std::hex << bits;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::kBadFormat);
      EXPECT_EQ(failure.Message(), "NaN and Infinity are not valid JSON numbers.");
    }
  }
}

// Random doubles against ECMAScript's own Number::toString (Node), when Node is installed.
TEST(JsonCanonicalizerTest, FormatNumberAgreesWithEcmaScript) {
  // std::system returns nonzero when the node command cannot run or exits with an error, and that
  // is taken as Node being absent.
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    // scripts/setup installs Node; a CI machine without it must not pass silently.
    const char* ci = std::getenv("CI");
    // When CI is "true", a missing Node fails the test instead of skipping it.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "node is missing under CI";
    GTEST_SKIP() << "node is missing";
  }
  // A fixed seed makes the random doubles the same on every run, so a reported mismatch can be
  // reproduced.
  std::mt19937_64 random(20250301);
  std::vector<double> values;
  while (values.size() < 20000) {
    // Any 64 random bits are reinterpreted as a double, so all exponent ranges are sampled. NaN
    // and infinity patterns are dropped because FormatNumber refuses them.
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  // Short decimal values and integers around the layout boundaries as well.
  for (int exponent = -30; exponent <= 30; ++exponent) {
    for (double mantissa : {1.0, 1.5, 9.25, 123456.789}) {
      // 61 exponents times 4 mantissas add 244 values near powers of ten, where the switch between
      // plain and exponent notation happens.
      values.push_back(mantissa * std::pow(10.0, exponent));
    }
  }
  const std::string input = testing::TempDir() + "canonical_numbers.txt";
  {
    std::ofstream out(input);
    // Each value is written as the hex of its bit pattern, one per line, so Node rebuilds exactly
    // the same double rather than reparsing a decimal.
    for (double value : values) out << std::hex << std::bit_cast<uint64_t>(value) << '\n';
  }
  // The Node script reads the file and writes each hex pattern as a big-endian 64-bit integer into
  // an 8-byte buffer. It reads that buffer back as a double and prints String() of it, one line
  // per value in file order.
  const std::string command =
      "node -e \"const b=Buffer.alloc(8);require('fs').readFileSync('" + input +
      "','utf8').trim().split('\\n').forEach(h=>{b.writeBigUInt64BE(BigInt('0x'+h));"
      "console.log(String(b.readDoubleBE()))})\"";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // All of Node's output is read before pclose, and pclose must report exit status 0, so a failing
  // script fails the test instead of yielding short output.
  std::string output;
  char chunk[4096];
  while (size_t read = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, read);
  ASSERT_EQ(pclose(pipe), 0);
  size_t mismatches = 0;
  size_t start = 0;
  for (double value : values) {
    // Output lines pair with values by position, and a missing line stops the test at once.
    const size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = output.substr(start, end - start);
    start = end + 1;
    const std::string written = JsonCanonicalizer::FormatNumber(value);
    // Negative zero is written as 0, so an expected "-0" is compared as "0". Every mismatch is
    // counted, but only the first ten are reported.
    if (written != (expected == "-0" ? "0" : expected) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << std::bit_cast<uint64_t>(value) << ": " << written
                    << " != " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The temporary file is removed only when the test runs to its end.
  std::remove(input.c_str());
}

// Syntax and encoding faults are matched only by the common prefix in wrapped, while duplicate
// names and numbers out of double range have exact messages.
TEST(JsonCanonicalizerTest, FailuresAreBadFormatWithTheirTexts) {
  const std::string wrapped = "The JSON text cannot be canonicalized: ";
  // 64 nested arrays are the deepest document accepted; 65 levels are refused.
  const std::string nested_64 = std::string(64, '[') + std::string(64, ']');
  const std::string nested_65 = std::string(65, '[') + std::string(65, ']');
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"repeated name with the same value", R"({"a":1,"a":1})", R"(Duplicate member name "a".)"},
      {"repeated name written as an escape", R"({"a":1,"\u0061":2})",
       R"(Duplicate member name "a".)"},
      {"repeat in a nested object", R"({"b":[{"x":1,"y":{},"x":2}]})",
       R"(Duplicate member name "x".)"},
      {"too large for a double", R"({"a":1e400})", "NaN and Infinity are not valid JSON numbers."},
      {"too large, negative", "-1e400", "NaN and Infinity are not valid JSON numbers."},
      {"huge exponent", "1e99999999999999999999999", "NaN and Infinity are not valid JSON numbers."},
      // The first fault in the order of writing wins over a number too large for a double.
      {"syntax fault after a number too large", "[1e400,}", wrapped},
      {"repeated name beside a number too large", R"({"a":1e400,"a":1})",
       R"(Duplicate member name "a".)"},
      {"fault in a member written before it", R"({"b":1e400,"a":{"x":1,"x":2}})",
       R"(Duplicate member name "x".)"},
      {"lone surrogate in a member written before it", R"({"b":1e400,"a":"\ud800"})", wrapped},
      {"escaped high surrogate alone", R"("\ud800")", wrapped},
      {"escaped low surrogate alone", R"("\udc00x")", wrapped},
      {"high surrogate before another character", R"("\ud83dA")", wrapped},
      {"overlong encoding", "\"\xc0\x80\"", wrapped},
      {"encoded surrogate", "\"\xed\xa0\x80\"", wrapped},
      {"beyond U+10FFFF", "\"\xf5\x80\x80\x80\"", wrapped},
      {"truncated sequence", "\"\xe2\x82\"", wrapped},
      {"comment", "/* note */ {}", wrapped},
      {"line comment", "{} // note", wrapped},
      {"trailing comma in an array", "[1,]", wrapped},
      {"trailing comma in an object", R"({"a":1,})", wrapped},
      {"empty input", "", wrapped},
      {"byte-order mark", "\xef\xbb\xbf{}", wrapped},
      {"two documents", "1 2", wrapped},
      {"unterminated", "[", wrapped},
      {"nesting of 65 levels", nested_65, wrapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Failure> failure = FailureOf(c.input);
    ASSERT_TRUE(failure.has_value()) << "accepted";
    EXPECT_EQ(failure->Kind(), FailureKind::kBadFormat);
    EXPECT_EQ(failure->HResult(), 0x80131537u);
    // For a case expecting wrapped, the message must start with that prefix and carry some further
    // text after it.
    if (c.message == wrapped) {
      EXPECT_EQ(failure->Message().rfind(wrapped, 0), 0u) << failure->Message();
      EXPECT_GT(failure->Message().size(), wrapped.size());
    } else {
      EXPECT_EQ(failure->Message(), c.message);
    }
  }
  // The 64-level document is accepted and comes out unchanged.
  EXPECT_EQ(Canonical(nested_64), nested_64);
}

// WriteString and CanonicalizeToString take values that did not come from parsing, and their text
// is still checked.
TEST(JsonCanonicalizerTest, HandMadeValuesWithBrokenTextFail) {
  std::string out;
  try {
    // A surrogate encoded in UTF-8 gets its own message, while a cut-off two-byte sequence below
    // gets the common prefix.
    JsonCanonicalizer::WriteString(out, "a\xed\xa0\x80");
    ADD_FAILURE() << "lone surrogate accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kBadFormat);
    EXPECT_EQ(failure.Message(), "The JSON text contains a lone surrogate.");
  }
  try {
    JsonCanonicalizer::WriteString(out, "a\xc3");
    ADD_FAILURE() << "truncated UTF-8 accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kBadFormat);
    EXPECT_EQ(failure.Message().rfind("The JSON text cannot be canonicalized: ", 0), 0u);
  }
  // A number value built by hand keeps its text, and CanonicalizeToString refuses the text "01"
  // rather than copying it out.
  json::JsonValue number;
  number.kind = json::ValueKind::kNumber;
  number.text = "01";
  try {
    JsonCanonicalizer::CanonicalizeToString(number);
    ADD_FAILURE() << "number text with a leading zero accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kBadFormat);
  }
}

}  // namespace
}  // namespace tmnv

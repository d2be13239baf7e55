/*
 * Checks composite formatting: placeholders by index, doubled braces, refused formats, and the
 * invariant text each kind of FormatArg gives. EnumName gives Shade values their names for the
 * enum case.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/failure.h"

namespace tmnv {

enum class Shade { kLight = 0, kDark = 1 };

std::string EnumName(Shade shade) {
  switch (shade) {
    case Shade::kLight:
      return "Light";
    case Shade::kDark:
      return "Dark";
  }
  // Reached only by a value outside both enumerators, which then prints as its number, as the case
  // with 9 expects.
  return std::to_string(static_cast<int>(shade));
}

namespace {

TEST(FormatTest, CompositeFillsPlaceholdersAndBraces) {
  struct Case {
    const char* format;
    FormatArgs args;
    const char* expected;
  };
  // Doubled braces stand for single ones. An index may repeat or go unused, a two-digit index such
  // as {10} reads the eleventh argument, and an empty format stays empty.
  const Case cases[] = {
      {"Log file {0} cannot be written",
       {"C:\\x\\reset.log"},
       "Log file C:\\x\\reset.log cannot be written"},
      {"{1}{0}{1}", {"a", "b"}, "bab"},
      {"{{{0}}}", {"v"}, "{v}"},
      {"{{0}} {{ }}", {"v"}, "{0} { }"},
      {"no placeholder", {"unused"}, "no placeholder"},
      {"", {"unused"}, ""},
      {"{0}", {""}, ""},
      {"{10}", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "ten"}, "ten"},
      // An argument's own braces are not read again as a format.
      {"{0}", {"{1}"}, "{1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatComposite(c.format, c.args), c.expected);
  }
}

TEST(FormatTest, CompositeRefusesBadFormats) {
  // With one argument, {1} is out of range. Also refused: lone or odd braces, an unterminated
  // placeholder, non-digits, an empty or negative index, format and alignment specifiers, inner
  // spaces and an index too large to read. Every one gives kBadFormat.
  const char* const formats[] = {"{",  "}",    "a { b", "a } b", "{1}",  "{a}",           "{}",
                                 "{0", "{-1}", "{0:x}", "{0,5}", "{ 0}", "{99999999999}", "}}}"};
  const FormatArgs one = {"x"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    try {
      FormatComposite(format, one);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.Kind(), FailureKind::kBadFormat);
      EXPECT_EQ(f.HResult(), 0x80131537u);
    }
  }
}

TEST(FormatTest, ArgumentsTakeTheirInvariantForms) {
  struct Case {
    FormatArg arg;
    const char* expected;
  };
  // A string literal stays text instead of decaying to a bool. A null char pointer and an empty
  // optional give empty text, a bool prints capitalized, and a time prints in its general form
  // without its fraction.
  const Case cases[] = {
      {FormatArg("literal"), "literal"},  // not taken as a boolean
      {FormatArg(std::string("text")), "text"},
      {FormatArg(static_cast<const char*>(nullptr)), ""},
      {FormatArg(std::nullopt), ""},
      {FormatArg(std::optional<int>()), ""},
      {FormatArg(std::optional<int>(7)), "7"},
      {FormatArg(std::optional<std::string>("in")), "in"},
      {FormatArg(-5), "-5"},
      {FormatArg(1234567), "1234567"},
      {FormatArg(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {FormatArg(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {FormatArg(static_cast<uint8_t>(200)), "200"},
      {FormatArg(true), "True"},
      {FormatArg(false), "False"},
      {FormatArg(UtcTime(0)), "01/01/0001 00:00:00"},
      {FormatArg(UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 5'000'000)), "03/01/2026 14:05:09"},
      {FormatArg(Version{1, 2, 3, 4}), "1.2.3.4"},
      {FormatArg(Shade::kDark), "Dark"},
      {FormatArg(static_cast<Shade>(9)), "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.arg.Text(), c.expected);
  }
}

}  // namespace
}  // namespace tmnv

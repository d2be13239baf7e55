/*
 * Turns UTF-8 JSON text into its canonical byte form. Canonicalize parses the text with a nesting
 * limit of 64, turns parse failures into bad-format failures, and Write then walks the parsed
 * value recursively, appending to one output string. Objects are refused on a duplicate name, then
 * written with their members sorted by UTF-16 code units. Strings are copied byte for byte once
 * their UTF-8 is checked, with only quote, backslash and control characters escaped. Numbers are
 * read back as doubles and written by FormatNumber. No whitespace is ever written.
 */
#include "erasure_records/json_canonicalizer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "base/failure.h"
#include "base/text.h"

namespace tmnv {
namespace {

// Passed to json::Parse as its depth limit.
constexpr size_t kMaxDepth = 64;
// Prefix of the messages for parse failures, unreadable numbers and invalid UTF-8.
constexpr std::string_view kCannotCanonicalize = "The JSON text cannot be canonicalized: ";

[[noreturn]] void ThrowBadFormat(std::string message) {
  throw Failure(FailureKind::kBadFormat, std::move(message));
}

[[noreturn]] void ThrowLoneSurrogate() {
  ThrowBadFormat("The JSON text contains a lone surrogate.");
}

// Used only in the message Write gives for a kind it has no case for; an undeclared value gives
// "Undefined".
std::string_view KindName(json::ValueKind kind) {
  switch (kind) {
    case json::ValueKind::kNull: return "Null";
    case json::ValueKind::kBool: return "Boolean";
    case json::ValueKind::kNumber: return "Number";
    case json::ValueKind::kString: return "String";
    case json::ValueKind::kArray: return "Array";
    case json::ValueKind::kObject: return "Object";
  }
  return "Undefined";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` is a JSON number token: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading 0 is taken alone, so "01" fails: its 1 is left over and the final check finds i
  // short of the end.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Anything after the token, even a space, makes the text no token; "-0.5e+3" passes every step.
  return i == text.size();
}

// The decimal exponent of the leading significant digit of a number token that holds at
// least one non-zero digit: positive for magnitudes of 1 and more. Used only to tell an
// overflow from an underflow, so the exponent saturates.
int64_t LeadingDigitExponent(std::string_view text) {
  // Worked example for "0.0012": the integer part ends at the point (index 1), so position starts
  // at 0 for the first 0 and falls over the zeros, and the 1 gives -3 (1.2e-3). For "-120.5e2",
  // position starts at 2, the 1 gives 2, and adding the exponent 2 gives 4.
  size_t i = text[0] == '-' ? 1 : 0;
  const size_t point = text.find('.');
  const size_t exponent_at = text.find_first_of("eE");
  const size_t mantissa_end = exponent_at == std::string_view::npos ? text.size() : exponent_at;
  const size_t integer_end = std::min(point, mantissa_end);
  // The power of ten of the digit at i.
  int64_t position = static_cast<int64_t>(integer_end - i) - 1;
  int64_t leading = std::numeric_limits<int64_t>::min();
  for (; i < mantissa_end; ++i) {
    if (text[i] == '.') continue;
    if (text[i] != '0') {
      leading = position;
      break;
    }
    --position;
  }
  // All digits are zero, so the lowest int64 is returned, which ReadNumber treats as no overflow.
  if (leading == std::numeric_limits<int64_t>::min()) return leading;
  int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    size_t j = exponent_at + 1;
    const bool negative = text[j] == '-';
    if (text[j] == '+' || text[j] == '-') ++j;
    for (; j < text.size(); ++j) {
      // The cap keeps exponent * 10 + 9 well inside int64 however many exponent digits follow; the
      // caller needs only the sign of the sum.
      exponent = std::min<int64_t>(exponent * 10 + (text[j] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent;
}

// Reads a number token as a double, rounded to nearest. A magnitude beyond the double range
// gives an infinity, one below the smallest subnormal gives zero, each with its sign.
double ReadNumber(const json::JsonValue& number) {
  const std::string& text = number.text;
  // A parsed document holds only number tokens; a value made by hand may hold anything.
  const auto unreadable = [&number] {
    ThrowBadFormat(std::string(kCannotCanonicalize) + "the number at line " +
                   std::to_string(number.position.line) + ", column " +
                   std::to_string(number.position.column) + " cannot be read.");
  };
  if (!IsNumberToken(text)) unreadable();
  double value = 0;
  // On result_out_of_range from_chars leaves value untouched, so the sign and the direction of the
  // overflow are taken from the text instead.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    const bool negative = text[0] == '-';
    // Example: "1e400" has leading exponent 400 and becomes +infinity, which FormatNumber then
    // refuses; "-1e-400" has -400 and becomes -0.0, written as 0.
    if (LeadingDigitExponent(text) > 0) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  // Any other error, or text left unread, is reported with the number's line and column.
  if (error != std::errc() || end != text.data() + text.size()) unreadable();
  return value;
}

void AppendHex4(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// The length of the well-formed UTF-8 sequence at `i`; 0 when it is ill-formed. An encoded
// surrogate (ED A0..BF ..) is reported through `surrogate`.
size_t SequenceLength(std::string_view text, size_t i, bool& surrogate) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  size_t length = 0;
  // low and high bound only the second byte; later bytes take 80..BF. The tighter bounds for E0,
  // F0 and F4 refuse overlong forms and code points above U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    // Tested before the length check, so ED A0 at the very end still counts as a surrogate rather
    // than as cut-off UTF-8.
    if (b0 == 0xED && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) >= 0xA0 &&
        static_cast<uint8_t>(text[i + 1]) <= 0xBF) {
      surrogate = true;
      return 0;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5..FF and a continuation byte 80..BF in leading place are all ill-formed.
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::vector<uint8_t> JsonCanonicalizer::Canonicalize(std::span<const uint8_t> utf8_json) {
  const std::string_view text(reinterpret_cast<const char*>(utf8_json.data()), utf8_json.size());
  json::JsonValue root;
  try {
    root = json::Parse(text, kMaxDepth);
  } catch (const Failure& failure) {
    // Only bad-JSON and invalid-operation failures become bad-format ones, with the parser's
    // message after the prefix; any other failure passes out unchanged.
    if (!failure.Is(FailureKind::kBadJson) && !failure.Is(FailureKind::kInvalidOperation)) throw;
    ThrowBadFormat(std::string(kCannotCanonicalize) + failure.Message());
  }
  const std::string canonical = CanonicalizeToString(root);
  return std::vector<uint8_t>(canonical.begin(), canonical.end());
}

std::string JsonCanonicalizer::CanonicalizeToString(const json::JsonValue& value) {
  std::string out;
  out.reserve(16);
  Write(out, value);
  return out;
}

void JsonCanonicalizer::Write(std::string& out, const json::JsonValue& value) {
  switch (value.kind) {
    case json::ValueKind::kObject:
      WriteObject(out, value);
      return;
    case json::ValueKind::kArray: {
      out += '[';
      bool first = true;
      for (const json::JsonValue& item : value.items) {
        if (!first) out += ',';
        first = false;
        Write(out, item);
      }
      out += ']';
      return;
    }
    case json::ValueKind::kString:
      WriteString(out, value.text);
      return;
    case json::ValueKind::kNumber:
      // A number is rewritten from its double, so "1.0", "10e-1" and "1" all come out as 1.
      out += FormatNumber(ReadNumber(value));
      return;
    case json::ValueKind::kBool:
      out += value.boolean ? "true" : "false";
      return;
    case json::ValueKind::kNull:
      out += "null";
      return;
  }
  // Reached only for a kind value outside the declared ones, since every case above returns.
  ThrowBadFormat("Unexpected JSON value kind " + std::string(KindName(value.kind)) + ".");
}

void JsonCanonicalizer::WriteObject(std::string& out, const json::JsonValue& object) {
  const auto& members = object.members;
  // The whole object is checked before any member of it is written.
  std::unordered_set<std::string_view> seen;
  // A repeated name fails the whole object, even when both values are equal, and nothing of it is
  // written.
  for (const auto& [name, value] : members) {
    if (!seen.insert(name).second) {
      ThrowBadFormat("Duplicate member name \"" + name + "\".");
    }
  }

  // Sorted by the names' UTF-16 code units: a character beyond U+FFFF sorts by its high
  // surrogate, so before U+E000..U+FFFF although its code point is larger.
  std::vector<std::u16string> keys;
  keys.reserve(members.size());
  // Keys are converted once, and indexes are sorted, so the comparator converts nothing. For
  // example U+1F600 (high surrogate D83D) sorts before U+E000.
  for (const auto& member : members) keys.push_back(Utf8ToUtf16(member.first));
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  out += '{';
  bool first = true;
  for (size_t index : order) {
    if (!first) out += ',';
    first = false;
    // Member names go through WriteString too, so they get the same UTF-8 checks and escapes as
    // string values.
    WriteString(out, members[index].first);
    out += ':';
    Write(out, members[index].second);
  }
  out += '}';
}

void JsonCanonicalizer::WriteString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      bool surrogate = false;
      const size_t length = SequenceLength(text, i, surrogate);
      // An encoded surrogate is refused whether or not a partner follows it.
      if (surrogate) ThrowLoneSurrogate();
      if (length == 0) {
        ThrowBadFormat(std::string(kCannotCanonicalize) + "the text is not valid UTF-8 at byte " +
                       std::to_string(i) + ".");
      }
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          AppendHex4(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string JsonCanonicalizer::FormatNumber(double value) {
  if (!std::isfinite(value)) ThrowBadFormat("NaN and Infinity are not valid JSON numbers.");
  // Both 0 and -0 give "0".
  if (value == 0) return "0";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx. Among several shortest
  // candidates it takes the one closest to the value, as ECMAScript's Number::toString does.
  char buffer[64];
  // The sign is set aside and added back at the end, so to_chars sees only the magnitude.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, std::abs(value), std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = scientific.find('e');
  std::string digits;
  // Example: 12.5 gives "1.25e+01", so digits is "125" and the exponent 1.
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text[0] == '+') exponent_text.remove_prefix(1);
  // from_chars for an integer reads a minus sign but not a plus, hence the plus is stripped first.
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = 0.d1...dk x 10^n
  const int k = static_cast<int>(digits.size());
  // n is where the decimal point falls after the n-th digit.
  const int n = exponent + 1;
  std::string out = value < 0 ? "-" : "";
  // Integers of up to 21 digits are written in full: 123 gives digits "123" and n 3, so "123";
  // 1e20 gives "1" and twenty zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // Otherwise the form is exponential with no padding on the exponent: 1e21 gives "1e+21", and
    // 1.5e-7 gives "1.5e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace tmnv

/*
 * Turns arguments into text and fills a format's numbered placeholders with that text. Each
 * argument's text is fixed when its FormatArg is built, so FormatComposite only copies strings and
 * checks the format's braces.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

#include "base/failure.h"

namespace tmnv {

std::string Version::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
         std::to_string(revision);
}

FormatArg::FormatArg(double value) {
  if (std::isnan(value)) {
    text_ = "NaN";
  } else if (std::isinf(value)) {
    // A fixed byte string stands for infinity, with a minus in front for negative infinity.
    text_ = value > 0 ? "\xE2\x88\x9E" : "-\xE2\x88\x9E";
  } else {
    char buf[64];
    // std::to_chars without a precision writes the shortest text that reads back as the same
    // double.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    text_.assign(buf, r.ptr);
  }
}

std::string FormatComposite(std::string_view format, std::span<const FormatArg> args) {
  auto bad = [] {
    return Failure(FailureKind::kBadFormat, "Input string was not in a correct format.");
  };
  std::string out;
  out.reserve(format.size() + 32);
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      throw bad();
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t index = 0;
    bool digits = false;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      index = index * 10 + static_cast<size_t>(format[j] - '0');
      // Caps the index so that a long run of digits cannot overflow it.
      if (index > 1'000'000) throw bad();
      digits = true;
      ++j;
    }
    // For "a{1}b" with two arguments, j stops at '}' and index 1 is below 2, so the text of
    // args[1] is appended and i jumps to the closing brace.
    if (!digits || j >= format.size() || format[j] != '}' || index >= args.size()) throw bad();
    out += args[index].Text();
    i = j;
  }
  return out;
}

}  // namespace tmnv

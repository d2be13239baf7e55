#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/utc_time.h"

namespace tmnv {

// A program version as its four numbers.
struct Version {
  int major = 0, minor = 0, build = 0, revision = 0;
  std::string ToString() const;
};

// One argument of a composite format, already turned into its culture-invariant text: text
// unchanged, an absent value empty, integers in plain decimal, booleans "True"/"False", times
// in the general form "MM/dd/yyyy HH:mm:ss", versions dotted, enumerations by member name
// (found through an `EnumName(value)` function next to the enumeration).
class FormatArg {
 public:
  FormatArg(const char* text) : text_(text ? text : "") {}
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(std::nullopt_t) {}
  FormatArg(bool value) : text_(value ? "True" : "False") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T value) : text_(std::to_string(value)) {}
  FormatArg(double value);
  FormatArg(UtcTime time) : text_(time.FormatGeneral()) {}
  FormatArg(const Version& version) : text_(version.ToString()) {}
  template <typename E>
    requires std::is_enum_v<E>
  FormatArg(E value) : text_(EnumName(value)) {}
  template <typename T>
  FormatArg(const std::optional<T>& value) {
    if (value) text_ = FormatArg(*value).text_;
  }

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

using FormatArgs = std::vector<FormatArg>;

// Fills the numbered placeholders {0}, {1}, ... of `format`; "{{" and "}}" stand for one
// brace. A placeholder without an argument or a lone brace is a bad-format failure.
std::string FormatComposite(std::string_view format, std::span<const FormatArg> args);

}  // namespace tmnv

#pragma once

#include <cstddef>
#include <string_view>

// The pieces the ISO 8601 readers are made of. Each reader keeps its own grammar (what it
// accepts differs); these read one token at a position and move past it only when it is there.
namespace tmnv::iso_time {

// Reads exactly `count` decimal digits at `i` into `out`, moving `i` past them; false when
// any of them is missing.
inline bool Digits(std::string_view text, size_t& i, size_t count, int& out) {
  if (i + count > text.size()) return false;
  int value = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  i += count;
  return true;
}

// Moves `i` past the character `c` when it stands there.
inline bool Expect(std::string_view text, size_t& i, char c) {
  if (i >= text.size() || text[i] != c) return false;
  ++i;
  return true;
}

constexpr bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of a month (1 to 12) of the proleptic Gregorian calendar.
constexpr int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace tmnv::iso_time

// Decimal text of integers wider than the standard library prints.
#pragma once

#include <string>

namespace zorvane::util {

// Decimal digits of `value`, no sign or separators ("0" for zero).
inline std::string u128_text(unsigned __int128 value) {
  char digits[40];  // 2^128 - 1 has 39 digits
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(first, digits + sizeof digits);
}

}  // namespace zorvane::util

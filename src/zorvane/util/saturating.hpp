// Unsigned 64-bit arithmetic that sticks at the maximum instead of wrapping,
// for counters and size estimates where "too many" is an answer.
#pragma once

#include <cstdint>

namespace zorvane::util {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace zorvane::util

// Elapsed time on the monotonic clock, for profile lines and phase counters.
// One definition each, so every phase measures the same way.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvane::util {

// Milliseconds since `start`, with the fraction.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Whole nanoseconds since `start`.
inline std::uint64_t ns_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace zorvane::util

// Profile lines: one line per event on standard error,
//   [zorvane/profile][topic] key=value key=value ...
// Durations print in milliseconds with three decimals (`ms`). The line is
// assembled first and written with one call so concurrent lines never mix.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zorvane::util {

class ProfileLine {
 public:
  explicit ProfileLine(std::string_view topic, std::string_view tag = "profile");

  // fmt::format goes through the library's type-erased formatter; formatting
  // into a back_inserter here would compile the whole engine into every caller.
  template <class T>
  ProfileLine& kv(std::string_view key, const T& value) {
    text_ += fmt::format(" {}={}", key, value);
    return *this;
  }
  ProfileLine& ms(std::string_view key, double millis);

  const std::string& text() const { return text_; }
  // Writes the line and a newline in one call.
  void emit(std::FILE* out = stderr) const;

 private:
  std::string text_;
};

// Milliseconds since `start` on the monotonic clock.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zorvane::util

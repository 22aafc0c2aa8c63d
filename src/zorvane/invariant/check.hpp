// The three checks of the code base:
//   ZORVANE_CHECK(cond, error)   user input: returns `std::unexpected(error)`
//                                from the enclosing function returning Result.
//   ZORVANE_ASSERT(cond, fmt...) internal invariant: unwinds with an
//                                InternalInvariantViolation carrying the text.
//   ZORVANE_DCHECK(cond)         debug builds only (ZORVANE_DCHECK option);
//                                compiled out otherwise, fine in hot loops.
#pragma once

// Only the type-erased core of fmt: the formatting itself happens out of line
// in invariant.cpp, so the many files that include this header do not compile
// the whole formatting engine (fmt/format.h) for a message that almost never
// prints. Files that format for their own use include fmt/format.h themselves.
#include <fmt/core.h>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::invariant {

[[noreturn]] void fail_internal_invariant_v(fmt::string_view format, fmt::format_args args);

// Checks the format string against the arguments at compile time, then
// formats out of line.
template <class... T>
[[noreturn]] void fail_internal_invariant_fmt(fmt::format_string<T...> format, T&&... args) {
  fail_internal_invariant_v(format, fmt::make_format_args(args...));
}

}  // namespace zorvane::invariant

#define ZORVANE_CHECK(cond, error)          \
  do {                                      \
    if (!(cond)) [[unlikely]]               \
      return ::std::unexpected(error);      \
  } while (0)

#define ZORVANE_ASSERT(cond, ...)                                        \
  do {                                                                   \
    if (!(cond)) [[unlikely]]                                            \
      ::zorvane::invariant::fail_internal_invariant_fmt(__VA_ARGS__);   \
  } while (0)

#if defined(ZORVANE_DCHECK_ENABLED)
#define ZORVANE_DCHECK(cond) \
  ZORVANE_ASSERT(cond, "debug check failed: {} at {}:{}", #cond, __FILE__, __LINE__)
#else
#define ZORVANE_DCHECK(cond) \
  do {                       \
  } while (false && (cond))
#endif

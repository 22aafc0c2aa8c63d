// The three checks of the code base:
//   ZORVANE_CHECK(cond, error)   user input: returns `std::unexpected(error)`
//                                from the enclosing function returning Result.
//   ZORVANE_ASSERT(cond, fmt...) internal invariant: unwinds with an
//                                InternalInvariantViolation carrying the text.
//   ZORVANE_DCHECK(cond)         debug builds only (ZORVANE_DCHECK option);
//                                compiled out otherwise, fine in hot loops.
#pragma once

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"

#define ZORVANE_CHECK(cond, error)          \
  do {                                      \
    if (!(cond)) [[unlikely]]               \
      return ::std::unexpected(error);      \
  } while (0)

#define ZORVANE_ASSERT(cond, ...)                                        \
  do {                                                                   \
    if (!(cond)) [[unlikely]]                                            \
      ::zorvane::invariant::fail_internal_invariant(fmt::format(__VA_ARGS__)); \
  } while (0)

#if defined(ZORVANE_DCHECK_ENABLED)
#define ZORVANE_DCHECK(cond) \
  ZORVANE_ASSERT(cond, "debug check failed: {} at {}:{}", #cond, __FILE__, __LINE__)
#else
#define ZORVANE_DCHECK(cond) \
  do {                       \
  } while (false && (cond))
#endif

// Early-return helpers for the zorv parser's `std::expected<T, std::string>`
// results (internal to the parser sources).
#pragma once

// Evaluates `expr`; on failure returns its message from the enclosing
// function.
#define ZORVANE_ZORV_TRY(expr)                                             \
  do {                                                                     \
    if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

// Declares `var` as the value of `expr`, or returns its message.
#define ZORVANE_ZORV_LET(var, expr)                                 \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

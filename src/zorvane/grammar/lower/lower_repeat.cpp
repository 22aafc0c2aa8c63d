// Counted repetitions: exactly n copies (E), 0..k copies (M) and min..max
// copies (R) of a symbol, shared through memos keyed by the symbol and the
// counts. The tree shape (balanced, left, right, countdown) decides how a
// count is split; every shape derives the same language.

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/lower/lowerer.hpp"

namespace zorvane::grammar {

namespace {

// Shape codes.
constexpr uint8_t kBalanced = 0;
constexpr uint8_t kLeft = 1;
constexpr uint8_t kRight = 2;
constexpr uint8_t kCountdown = 3;
constexpr uint8_t kLeftBalanced = 4;

#define ZORVANE_TRY_ID(var, expr)                              \
  auto var##_r = (expr);                                       \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  const NonterminalId var = *var##_r

}  // namespace

Result<NonterminalId> Lowerer::repeat_exact_nonterminal(Symbol item, uint64_t n, uint8_t shape) {
  // Left and right shapes recurse once per copy, so counts in the
  // thousands meet the depth guard rather than the end of the stack.
  ZORVANE_LOWERING_DEPTH_GUARD();
  if (auto it = exact_repeat_memo.find({item, n}); it != exact_repeat_memo.end()) {
    return it->second;
  }
  const NonterminalId x = anonymous_nonterminal();
  exact_repeat_memo[{item, n}] = x;
  if (n == 0) {
    add_rule(x, {});
  } else if (n == 1) {
    add_rule(x, {item});
  } else {
    uint64_t a;
    if (shape == kLeft) {
      a = n - 1;
    } else if (shape == kRight) {
      a = 1;
    } else {
      a = n / 2;
    }
    const uint64_t b = n - a;
    ZORVANE_TRY_ID(ea, repeat_exact_nonterminal(item, a, shape));
    ZORVANE_TRY_ID(eb, repeat_exact_nonterminal(item, b, shape));
    add_rule(x, {Symbol::nonterminal(ea), Symbol::nonterminal(eb)});
  }
  return x;
}

Result<NonterminalId> Lowerer::repeat_max_nonterminal(Symbol item, uint64_t k) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  if (auto it = max_repeat_memo.find({item, k}); it != max_repeat_memo.end()) return it->second;
  const NonterminalId x = anonymous_nonterminal();
  max_repeat_memo[{item, k}] = x;
  if (k == 0) {
    add_rule(x, {});
    return x;
  }
  if (((k + 1) & k) == 0) {  // k = 2^j - 1
    const uint64_t h = k / 2 + 1;  // (k + 1) / 2 without wrapping at 2^64 - 1
    ZORVANE_TRY_ID(m, repeat_max_nonterminal(item, h - 1));
    ZORVANE_TRY_ID(e, repeat_exact_nonterminal(item, h, kLeftBalanced));
    add_rule(x, {Symbol::nonterminal(m)});
    if (k >= 3) {
      add_rule(x, {Symbol::nonterminal(e), Symbol::nonterminal(m)});
    } else {
      add_rule(x, {Symbol::nonterminal(e)});  // k = 1: E(h) is E(1)
    }
    return x;
  }
  const uint64_t t = std::bit_floor(k);
  ZORVANE_TRY_ID(m, repeat_max_nonterminal(item, t - 1));
  ZORVANE_TRY_ID(e, repeat_exact_nonterminal(item, t, kLeftBalanced));
  add_rule(x, {Symbol::nonterminal(m)});
  if (k == t) {
    add_rule(x, {Symbol::nonterminal(e)});
  } else {
    ZORVANE_TRY_ID(rest, repeat_max_nonterminal(item, k - t));
    add_rule(x, {Symbol::nonterminal(e), Symbol::nonterminal(rest)});
  }
  return x;
}

Result<NonterminalId> Lowerer::repeat_range_nonterminal(Symbol item, uint64_t min, uint64_t max,
                                                        uint8_t shape) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  if (min == max) return repeat_exact_nonterminal(item, min, shape);
  if (auto it = range_repeat_memo.find({item, min, max}); it != range_repeat_memo.end()) {
    return it->second;
  }
  if (shape == kBalanced || shape == kLeftBalanced) {
    ZORVANE_TRY_ID(y, repeat_max_nonterminal(item, max - min));
    if (min == 0) return y;
    ZORVANE_TRY_ID(e, repeat_exact_nonterminal(item, min, shape));
    const NonterminalId x = anonymous_nonterminal();
    add_rule(x, {Symbol::nonterminal(e), Symbol::nonterminal(y)});
    return x;
  }
  const NonterminalId x = anonymous_nonterminal();
  range_repeat_memo[{item, min, max}] = x;
  if (shape == kCountdown) {
    uint64_t m = 0;
    if (min == 0) {
      add_rule(x, {});
    } else {
      m = min - 1;
    }
    ZORVANE_TRY_ID(r, repeat_range_nonterminal(item, m, max - 1, kCountdown));
    add_rule(x, {item, Symbol::nonterminal(r)});
    return x;
  }
  const uint64_t lengths = max - min + 1;  // min < max here, so no wrap
  uint64_t d;
  if (shape == kLeft) {
    const uint64_t b = left_repeat_range_back_bucket();
    if (lengths > b) {
      const uint64_t m = (b == 0 || max < b - 1) ? 0 : max - (b - 1);
      const uint64_t i = std::max(min, m);
      if (m > min) {
        ZORVANE_TRY_ID(r, repeat_range_nonterminal(item, min, i - 1, kLeft));
        add_rule(x, {Symbol::nonterminal(r)});
      }
      for (uint64_t k = i;; ++k) {
        ZORVANE_TRY_ID(e, repeat_exact_nonterminal(item, k, kLeft));
        add_rule(x, {Symbol::nonterminal(e)});
        if (k == max) break;
      }
      return x;
    }
    d = max - 1;
  } else {
    uint64_t f = right_repeat_range_front_bucket();
    // A front bucket of 0 would list no length and point the range back at
    // itself (X -> X, deriving nothing). Take it as covering the whole range,
    // which is then split like any range within the bucket.
    if (f == 0) f = lengths;
    if (lengths > f) {
      const uint64_t m = min + f - 1;
      const uint64_t n = std::min(max, m);
      for (uint64_t k = min;; ++k) {
        ZORVANE_TRY_ID(e, repeat_exact_nonterminal(item, k, kRight));
        add_rule(x, {Symbol::nonterminal(e)});
        if (k == n) break;
      }
      if (m < max) {
        ZORVANE_TRY_ID(r, repeat_range_nonterminal(item, n + 1, max, kRight));
        add_rule(x, {Symbol::nonterminal(r)});
      }
      return x;
    }
    d = min;
  }
  ZORVANE_TRY_ID(lo, repeat_range_nonterminal(item, min, d, shape));
  ZORVANE_TRY_ID(hi, repeat_range_nonterminal(item, d + 1, max, shape));
  add_rule(x, {Symbol::nonterminal(lo)});
  add_rule(x, {Symbol::nonterminal(hi)});
  return x;
}

Result<void> Lowerer::emit_repeat_range(NonterminalId lhs, const GrammarExpr& expr, uint64_t min,
                                        std::optional<uint64_t> max) {
  // A reversed range would underflow the count arithmetic below; the
  // grammar's own parser rejects it, other front ends may not.
  if (max && *max < min) {
    return std::unexpected(Error::grammar_parse(fmt::format(
        "repetition range {{{},{}}} has a maximum below its minimum", min, *max)));
  }
  auto item = lower_expr_terminalish(expr);
  if (!item) return std::unexpected(std::move(item.error()));
  const uint8_t shape = repeat_shape();
  if (max) {
    ZORVANE_TRY_ID(r, repeat_range_nonterminal(*item, min, *max, shape));
    add_rule(lhs, {Symbol::nonterminal(r)});
    return {};
  }
  const NonterminalId s = anonymous_nonterminal();
  add_rule(s, {});
  add_rule(s, repeat_rhs(s, *item));
  if (min > 0) {
    ZORVANE_TRY_ID(e, repeat_exact_nonterminal(*item, min, shape));
    add_rule(lhs, {Symbol::nonterminal(e), Symbol::nonterminal(s)});
  } else {
    add_rule(lhs, {Symbol::nonterminal(s)});
  }
  return {};
}

}  // namespace zorvane::grammar

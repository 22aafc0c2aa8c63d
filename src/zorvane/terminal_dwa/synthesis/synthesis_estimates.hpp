// Size estimates of bounded terminal synthesis: how many lexer states a
// terminal expression costs (its state volume) and how many bytes it
// consumes at least. They decide whether rewriting a large bounded repeat
// for a token-length horizon pays, and, on the compile pipeline's dynamic
// road, whether a terminal is big enough to build on one thread.
//
// State volume V(e): byte string of n bytes n + 1; class 2; DFA its state
// count (at least 1); intersection and exclusion V(l) * V(r); sequence and
// choice 1 + the sum over members; bounded repeat V(body) * (max + 1) + 1,
// unbounded V(body) * 2 + 1; shared node V(inner), memoised by identity;
// empty string 1. Volumes are unsigned 128-bit and saturate.
//
// The walks recurse with the expression depth guard (a resource limit past
// 2048 levels). Memos key shared nodes by the address of the shared
// expression; a memo is only valid while the walked expression is alive.
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::terminal_dwa {

using Volume = unsigned __int128;
inline constexpr Volume kMaxVolume = ~Volume{0};
inline Volume sat_add_volume(Volume a, Volume b) { return a > kMaxVolume - b ? kMaxVolume : a + b; }
inline Volume sat_mul_volume(Volume a, Volume b) {
  if (a == 0 || b == 0) return 0;
  return a > kMaxVolume / b ? kMaxVolume : a * b;
}

using StateVolumeMemo = absl::flat_hash_map<const lexer::Expr*, Volume>;

uint64_t minimum_consumed_bytes(const lexer::Expr& expr);
Volume estimated_expression_state_volume_inner(const lexer::Expr& expr, StateVolumeMemo& memo);
Volume estimated_synthesis_state_volume(const lexer::Expr& expr);

}  // namespace zorvane::terminal_dwa

// Internal glue between the weight module's sources: the interner state that
// the token-set and weight interners share (the cleanup deferral depth, the
// token-set interner and its counters) and the full-weight sentinel set.
// Not part of the module's public surface. All of it is process-wide and
// thread-safe (atomics and the interner's shard locks); the interners are
// leaked on purpose so thread-exit destructors can still drop handles.
#pragma once

#include <atomic>
#include <cstdint>

#include "zorvane/weight/interner.hpp"
#include "zorvane/weight/token_set.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight::detail {

inline constexpr uint64_t kCleanupEveryInserts = 1024;

// The insertions that bring on an automatic prune of `interner`: 1024, or as
// many as the handles its last prune kept when that is more. A prune visits
// every handle, so a fixed period made a large interner (a big automaton's
// live weights) be rescanned over and over, quadratic in its size; this way
// each prune is paid for by as many insertions as it visits, and dead
// handles stay at most about as many as live ones plus 1024.
template <class T>
uint64_t inserts_before_prune(const WeakInterner<T>& interner) {
  const uint64_t kept = interner.kept_by_last_prune();
  return kept > kCleanupEveryInserts ? kept : kCleanupEveryInserts;
}

// INTERNER_CLEANUP_DEFERRAL_DEPTH, shared by both interners.
std::atomic<uint64_t>& interner_cleanup_deferral_depth();

WeakInterner<TokenSet>& token_set_interner();
// Prunes the token-set interner only.
void prune_token_sets();
// Resets TOKEN_INSERTS_SINCE_CLEANUP and TOKEN_CLEANUP_IN_PROGRESS.
void reset_token_cleanup_state();

// Equality of two token sets by count and ranges (no identity).
inline bool token_sets_equal(const TokenSet& a, const TokenSet& b) { return a == b; }

// The shared full-weight sentinel set {4294967295}.
const SharedTokenSet& full_sentinel_set();

// Cuts the span of two runs at their boundaries and calls
// f(lo, hi, in_x, in_y) for every piece [lo, hi] in ascending order, telling
// which of the two runs covers it (possibly neither, between them).
template <class F>
void for_each_two_run_piece(const Run& x, const Run& y, F&& f) {
  BoundaryList bounds;
  insert_boundary(bounds, x.first);
  insert_boundary(bounds, uint64_t{x.last} + 1);
  insert_boundary(bounds, y.first);
  insert_boundary(bounds, uint64_t{y.last} + 1);
  for (size_t k = 0; k + 1 < bounds.count; ++k) {
    const uint64_t p = bounds.values[k];
    const uint64_t q = bounds.values[k + 1];
    f(static_cast<uint32_t>(p), static_cast<uint32_t>(q - 1), p >= x.first && p <= x.last,
      p >= y.first && p <= y.last);
  }
}

}  // namespace zorvane::weight::detail

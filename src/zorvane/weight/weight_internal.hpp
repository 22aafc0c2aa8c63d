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
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight::detail {

inline constexpr uint64_t kCleanupEveryInserts = 1024;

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

}  // namespace zorvane::weight::detail

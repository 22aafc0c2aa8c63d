// Blocked seeds: a stack's disallowed terminals (its TerminalsDisallowed
// accumulator: for lexer-state keys, the terminals the parse no longer
// allows there) turned into token terms.
//
// `fill_blocked_seed_dense` leaves in `out` (sized to the constraint's
// `seed_universe_dense`) the internal tokens the disallowed terminals block:
// per (exclusion state, terminal) pair, the precomputed words of
// `seed_terminal_dense`; a pair missing there blocks nothing when
// `possible_matches_complete`, and is otherwise computed once by the dynamic
// engine and remembered in the constraint's shared
// `seed_terminal_dense_fallback` (at most 512 pairs, never evicted; later
// pairs are computed on every call).
// `terminals_disallowed_to_dense_acc` gives the stack's DenseMaskAcc: the
// universe minus the blocked tokens, one entry per internal TSID of the
// tokenizer state (the universe words shared when nothing is blocked); none
// for a state without TSIDs, an empty universe or everything blocked.
//
// The exclusion state of a key is the key itself for a constraint that is
// not composed.
// Errors: InternalInvariant "unbounded seed-exclusion scan cannot fail" (the
// dynamic engine failed). With ZORVANE_PROFILE_SEED_EXCLUSIONS present (read
// at every call) a "[zorvane/profile][seed_exclusions]" line goes to
// standard error.
// Threads: the memo's mutex is held for one lookup pass or one insertion,
// never across a computation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/runtime/static_mask/dense_mask_acc.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::static_mask {

inline constexpr size_t kSeedFallbackCapacity = 512;

[[nodiscard]] Result<void> fill_blocked_seed_dense(const Constraint& c, const glr::TerminalsDisallowed& acc,
                                                   std::vector<uint64_t>& out);
[[nodiscard]] Result<std::optional<DenseMaskAcc>> terminals_disallowed_to_dense_acc(
    const Constraint& c, const glr::TerminalsDisallowed& acc, uint32_t tokenizer_state);

}  // namespace zorvane::runtime::static_mask

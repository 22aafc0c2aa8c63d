// Commit validation and the profiled commit entries.
//
// Validation runs after every token commit when switched on:
//   bit 1, ZORVANE_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE: the token was in the
//     mask before the commit exactly when the commit succeeded;
//   bit 2, ZORVANE_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE: the commit's parse
//     equals a reference commit that takes no fast path (the oracle of every
//     fast path of the commit engine).
// Both variables are read once per process (trimmed, lower-cased; "1", "on",
// "yes", "true" mean on). A disagreement unwinds as an invariant violation
// naming the token, which the state's entry points report as an
// InternalInvariant error.
//
// The profiled entries commit a token like the plain token commit but run
// the byte commit through the engine's profiled twin and return its record.
// Threads: caller's thread; the checks work on copies and states of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/runtime/commit/commit_profile.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {

class Constraint;
class ConstraintState;

namespace commit {

inline constexpr uint8_t kAssertTokenMask = 1;
inline constexpr uint8_t kAssertFastPath = 2;

// The flag byte (read once per process).
uint8_t commit_assertion_flags();
// The reader of the two variables, on a value (nullopt = unset).
bool read_commit_assertion_flag(const std::optional<std::string>& value);

enum class MaskMembership : uint8_t { kNotRecorded, kInMask, kNotInMask };

// Fills the state's mask when bit 1 is on and answers the token's bit.
MaskMembership snapshot_mask_membership(const ConstraintState& state, uint32_t token, uint8_t flags);

// Unwinds as an invariant violation on a disagreement:
// "commit/mask mismatch for token_id {} bytes {}: token_in_mask={} commit_succeeded={}",
// and the fast-path messages of `assert_commit_fast_path_equivalence`.
void assert_commit_oracles(const Constraint& constraint, uint32_t token,
                           std::optional<std::span<const uint8_t>> bytes, MaskMembership membership,
                           const std::optional<ParserStateMap>& pre_commit, const ConstraintState& after,
                           bool succeeded);
void assert_commit_fast_path_equivalence(const Constraint& constraint, ParserStateMap pre_commit,
                                         uint32_t token, const ConstraintState& after, bool succeeded);

// The token commit done the slow way on `map` (changed in place).
Result<void> commit_token_no_fast_path_reference(const Constraint& constraint,
                                                 ParserStateMap& map,
                                                 uint32_t token);

// Per tokenizer state (ascending), the sorted, duplicate-free list of
// (stack bottom first, accumulator as (state, terminals) lists). Unwinds with
// "stack enumeration exceeded explicit limit" past 100,000 stacks of one GSS.
using CanonicalAcc = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
using CanonicalStack = std::pair<std::vector<uint32_t>, CanonicalAcc>;
using CanonicalCommitState = std::vector<std::pair<uint32_t, std::vector<CanonicalStack>>>;
CanonicalCommitState canonical_commit_state_for_equivalence_assert(const ParserStateMap& map);

}  // namespace commit

struct PerAdvanceCommitProfile {
  commit::CommitProfile profile;
  std::vector<commit::PerAdvanceEntry> entries;
  std::vector<std::pair<uint32_t, std::vector<std::vector<uint32_t>>>> final_stacks;
};

// The profiled token commits. Failures are Errors as for `commit_token`:
// State with the commit's message, InternalInvariant for a broken
// invariant; a resource limit rejects and renews the state like a guarded
// commit ("parser resource limit: {}").
[[nodiscard]] Result<commit::CommitProfile> commit_token_profiled(ConstraintState& state, uint32_t token);
[[nodiscard]] Result<PerAdvanceCommitProfile> commit_token_per_advance(ConstraintState& state,
                                                                       uint32_t token);

}  // namespace zorvane::runtime

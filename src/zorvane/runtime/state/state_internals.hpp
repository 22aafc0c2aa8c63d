// Internal to runtime/state: access to the state's fields for the pieces of
// the state that live in their own files (commit entries, generation step,
// acceptance, mask fill and cache, commit validation), and the helpers they
// share. Not for use outside this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane::runtime {

class Constraint;

inline constexpr const char* kLrGuardMessage =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
    "operation through native parser programs";
inline constexpr const char* kAlreadyTerminated = "sequence has already terminated";
inline constexpr const char* kShortMaskBuffer = "mask buffer is smaller than constraint mask";
// Flat-frontier entries a state's commit buffers reserve unless the
// reservation rule allows the small size.
inline constexpr size_t kFullFlatFrontierReservation = 256;

namespace detail {

struct StateInternals {
  static ParserStateMap& map(ConstraintState& s) { return s.state_map_; }
  static CommitBuffers& buffers(ConstraintState& s) { return s.commit_buffers_; }
  static MaskCacheSlot& cache(const ConstraintState& s) { return *s.mask_cache_; }
  static MaskScratchCell& scratch(const ConstraintState& s) { return *s.mask_scratch_; }
  static uint64_t& generation(ConstraintState& s) { return s.generation_; }
  static bool& terminated(ConstraintState& s) { return s.terminated_; }
  // Empty cache, fresh mask scratch.
  static void renew_cache_and_scratch(ConstraintState& s);
  static void drop_cached_mask(ConstraintState& s);
  // A state over `map` with fresh scratch and cache, generation 0.
  static ConstraintState make(const Constraint* constraint, std::shared_ptr<const Constraint> owner,
                              ParserStateMap map, size_t flat_frontier_entries);
};

// 32 for a dynamic-mask constraint with a plain, unambiguous table and no
// epsilon lexer, else 256. Unwinds with the LR guard message when the rule
// needs a table the constraint does not retain.
size_t flat_frontier_reservation(const Constraint& constraint);

// Words of the mask body: largest body token id / 32 + 1, 0 without one.
size_t body_word_count(const Constraint& constraint);

// Acceptance without the decode guard (unwinds on a broken invariant).
bool is_accepting_unguarded(const ConstraintState& state);

// Commit generation step (see state_commit.cpp).
std::optional<ParserStateMap> snapshot_current_mask_state(const ConstraintState& state);
void finish_commit_generation(ConstraintState& state, std::optional<ParserStateMap> snapshot,
                              bool succeeded);

// Cache operations of the mask fill (see mask_cache.cpp).
bool try_fill_mask_from_cache(const ConstraintState& state, std::span<uint32_t> body);
void store_mask_cache(const ConstraintState& state, std::span<const uint32_t> mask,
                      std::span<const uint64_t> dense);
void store_mask_cache_reuse_dense(const ConstraintState& state, std::span<const uint32_t> mask);

// The token fix-ups of the mask fill (see mask_fill.cpp).
void enforce_empty_byte_token_domain(const ConstraintState& state, std::span<uint32_t> words);
void update_control_special_token_mask(const ConstraintState& state, std::span<uint32_t> words);
void clear_late_grammar_placeholder_mask(const ConstraintState& state, std::span<uint32_t> words);

}  // namespace detail

}  // namespace zorvane::runtime

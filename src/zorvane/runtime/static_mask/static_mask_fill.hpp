// The static mask strategies: the mask of allowed next tokens computed from
// a constraint's static parser DWA over a state's parser stacks.
//
// The model: the parser DWA reads a stack from its top downwards; labels are
// parser states; every transition carries a weight (per internal TSID, a set
// of internal tokens) and a DWA state's final weight gives the tokens a
// stack allows once the DWA has read down to that state. A stack starts
// from the tokens its disallowed terminals do not block (blocked_seeds.hpp),
// per TSID of its tokenizer state; transitions intersect, final weights and
// stack-top acceptances contribute. The union, one bit per internal token,
// is expanded into the caller's vocabulary words.
//
// `fill_mask_uncached` tries, in order, the single-path strategy (states
// whose stacks are few concrete paths), the indexed-DAG strategy (only with
// ZORVANE_ENABLE_INDEXED_DAG_MASK on) and the queue walk (always answers).
// Each overwrites the n body words and stores the state's mask cache with
// the internal dense words it expanded.
//
// `try_fill_mask_single_path_direct` declines (false, buffer untouched, or
// all zero after a late decline) when the state is not a handful of
// concrete stacks: more than 128 map entries, a GSS deeper than 64, more
// than 16 stacks in an entry or 128 in all, more than 1024 states in all, a
// tokenizer state without exactly one TSID, a profile switch on, or nothing
// merged on a state that cannot end.
// `try_fill_mask_indexed_dag` declines unless its switch is on and the state
// has at least two stacks.
// `fill_mask_uncached_queue` walks the graph-structured stacks without
// enumerating them, through a MaskQueue (mask_queue.hpp).
//
// Errors: InternalInvariant only (a failed blocked-seed scan). Threads: the
// caller's; the state's mask-scratch and cache mutexes are each held for an
// exchange, a comparison or a copy, never together.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
class Constraint;
class ConstraintState;
}  // namespace zorvane::runtime

namespace zorvane::runtime::static_mask {

[[nodiscard]] Result<void> fill_mask_uncached(const ConstraintState& state, std::span<uint32_t> body);
[[nodiscard]] Result<bool> try_fill_mask_single_path_direct(const ConstraintState& state,
                                                            std::span<uint32_t> body);
[[nodiscard]] Result<bool> try_fill_mask_indexed_dag(const ConstraintState& state, std::span<uint32_t> body);
[[nodiscard]] Result<void> fill_mask_uncached_queue(const ConstraintState& state, std::span<uint32_t> body);

// ORs the vocabulary tokens of every internal token in `dense` into `buf`
// (bits past `buf` are dropped).
void or_internal_dense_to_buf(const Constraint& c, std::span<const uint64_t> dense, std::span<uint32_t> buf);

}  // namespace zorvane::runtime::static_mask

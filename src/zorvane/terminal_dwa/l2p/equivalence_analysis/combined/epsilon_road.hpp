// The combined analysis of a tokenizer with epsilon edges. Its states have
// no flat row each, so the road (1) merges tokens with equal bytes (or, for
// 50000 tokens or more under a group filter, equal active byte classes),
// (2) runs the configuration-based state pipeline over the raw states,
// (3) builds a deterministic analysis view of the NFA for the pipeline's
// representatives (nfa_view_policy.hpp), (4) runs the token-class and the
// state-class passes on that view in the order that suits the partition and
// (5) composes the exact classes of the representatives with the pipeline's
// map onto every raw state.
//
// Switches (every one read on every call):
//   ZORVANE_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS  comma list of labels
//   ZORVANE_DISABLE_L2P_LOCAL_SHARED_EQUIV_BASE       presence
//   ZORVANE_PROFILE_L2P_FIRST_BYTE_VOCAB_FACTOR       presence: estimate line
//   ZORVANE_P0_VOCAB_FIRST                            "p0" vocabulary first
// plus the view policy's and the profile switches. Broken invariants unwind
// as internal invariant failures. Runs on the calling thread; the passes use
// the data-parallel pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"

namespace zorvane::terminal_dwa::equivalence {

extern thread_local uint32_t LOCAL_SHARED_EQUIV_BASE_SUPPRESS_DEPTH;

// `follows` are the effective (filtered) follows; `follows_ms` the time spent
// filtering them. The caller has already decided not to take the
// token-position road.
CombinedEquivalenceResult analyze_equivalences_epsilon(const CombinedEquivalenceRequest& request,
                                                       const DisallowedFollows& follows, double follows_ms,
                                                       bool vocab_only);

// The road's decisions, exposed for tests.
bool epsilon_pipeline_skipped(std::string_view partition, size_t prepared_states, size_t unique_tokens,
                              bool vocab_only);
bool epsilon_vocab_first(std::string_view partition, size_t unique_tokens, size_t analysed_states, bool vocab_only);

}  // namespace zorvane::terminal_dwa::equivalence

// A cheap proof that a small token list has no two equivalent tokens: sign
// every token over at most 16 of the analysis states, on a view cut down to
// the states those walks (and the restarts from the start state) touch. All
// signatures distinct means every token is its own class; anything else
// means no answer. Equal behaviour always gives equal signatures, so a
// positive answer is exact.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

// The singleton partition and the probe DFA's build time in ms, or nothing.
std::optional<std::pair<std::set<std::vector<size_t>>, double>> try_pre_dfa_singleton_identity_probe(
    const TokenizerView& view, std::span<const std::string_view> tokens, std::span<const size_t> initial_states,
    const DisallowedFollows& disallowed_follows, std::optional<GroupFilter> group_filter, bool profiling);

// The view restricted to the states the token walks from `probe_states` and
// the suffix walks from the start state touch, keeping only the bytes those
// walks use; the probe states in its numbering.
std::pair<TokenizerView, std::vector<size_t>> finite_token_probe_view(const TokenizerView& view,
                                                                      std::span<const std::string_view> tokens,
                                                                      std::span<const size_t> probe_states);

bool token_signatures_are_pairwise_distinct(std::span<const uint64_t> signatures);

}  // namespace zorvane::terminal_dwa::equivalence::fast

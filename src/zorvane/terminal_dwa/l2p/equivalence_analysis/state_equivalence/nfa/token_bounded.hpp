// The token-bounded analysis of a lexer with epsilon edges: only the
// configurations that vocabulary tokens can drive the lexer into are
// explored. The vocabulary's byte trie is walked from seed raw states (and,
// on request, every token suffix from the start state); every configuration
// reached is interned and the configuration transitions the walk used are
// kept (`TokenBoundedAnalysisTopology`). A `BoundedAnalysisView` is the
// deterministic form the analyses work on: one view state per
// configuration, a full 256-entry row per state, its terminal lists and the
// view state of every seed. A view can also be cut from a relevant powerset
// view down to the states and bytes the tokens' trajectories use.
//
// Budgets that run out are ordinary results (the work counters). Broken
// invariants (seeds outside the lexer, unseeded raw starts, an unbudgeted
// build that reports a failure) unwind as internal invariant failures.
// Builds run on the caller's thread; tries, topologies and views are
// immutable once built and may be read by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/config.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

struct TrieEventSources {
  std::vector<bool> sources;  // one per raw state
  size_t subtree_classes = 0;  // distinct subtrees of the trie
};

// The vocabulary's byte trie, shared and immutable; copies share the nodes.
struct TokenBoundedAnalysisTrie {
  std::shared_ptr<const ByteTrie> nodes;
  size_t size() const { return nodes ? nodes->size() : 0; }

  // The raw states (rows of `flat_transitions`, n = event_states.size(),
  // n * 256 entries) from which some path from the root, the empty one
  // included, drives the lexer into a state flagged in `event_states`
  // (after the empty path: `root_event_states` when given). Each
  // (state, closure) entry adds the state when a closure member is a
  // source, once per trie level. Equal subtrees are computed once. Nothing
  // when the inputs disagree (lengths, states out of range, an empty trie)
  // or when the work or memory bounds would be passed; the caller then
  // proceeds without sources. Read-only; safe to call from many threads.
  std::optional<TrieEventSources> prefix_event_sources(
      std::span<const uint32_t> flat_transitions, std::span<const bool> event_states,
      std::span<const std::pair<uint32_t, std::vector<uint32_t>>> epsilon_closures,
      std::optional<std::span<const bool>> root_event_states) const;
};

// Tokens ascending (duplicates and prefixes of others allowed).
TokenBoundedAnalysisTrie build_token_bounded_analysis_trie_sorted(std::span<const std::string> tokens);

struct BoundedAnalysisView {
  std::vector<equivalence::FlatDfaState> states;
  std::shared_ptr<const std::vector<uint32_t>> transitions;  // state * 256 + byte
  uint32_t start = 0;
  std::vector<uint32_t> raw_to_view;  // kNoConfig for raw states that are not seeds

  uint32_t num_states() const { return static_cast<uint32_t>(states.size()); }
  uint32_t target(uint32_t state, uint8_t byte) const { return (*transitions)[size_t{state} * 256 + byte]; }
};

struct TokenBoundedAnalysisTopology {
  std::shared_ptr<const ConfigList> configs;
  std::shared_ptr<const std::vector<uint32_t>> transitions;  // config * 256 + byte
  std::shared_ptr<const std::vector<uint32_t>> raw_start_configs;
  uint32_t start_config = 0;
  TokenBoundedAnalysisWork work;

  // With a mask, the configurations are projected onto the raw states that
  // can still serve an active terminal first.
  BoundedAnalysisView materialize(const lexer::Tokenizer& tokenizer, const std::vector<bool>* active_terminals) const;
  // For a topology that was built with the same mask.
  BoundedAnalysisView materialize_already_projected(const lexer::Tokenizer& tokenizer,
                                                    const std::vector<bool>* active_terminals) const;
};

using TopologyOrWork = std::variant<TokenBoundedAnalysisTopology, TokenBoundedAnalysisWork>;

// Fails (returns the work counters) only when a budget is given.
TopologyOrWork build_bounded_analysis_topology_impl(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions,
    std::span<const size_t> seeds, std::span<const std::string> tokens, bool combine_starts, bool prefix_only,
    bool tokens_sorted, const std::vector<bool>* active_terminals,
    const std::optional<TokenBoundedAnalysisBudget>& budget, const TokenBoundedAnalysisTrie* trie);

BoundedAnalysisView materialize_bounded_analysis_view(const lexer::Tokenizer& tokenizer,
                                                      const std::vector<bool>* active_terminals,
                                                      const ConfigList& configurations, uint32_t start,
                                                      std::shared_ptr<const std::vector<uint32_t>> transitions,
                                                      std::vector<uint32_t> raw_to_view);

BoundedAnalysisView build_bounded_analysis_view_with_trie(const lexer::Tokenizer& tokenizer,
                                                          std::span<const size_t> seeds,
                                                          std::span<const std::string> tokens,
                                                          const std::vector<bool>* active_terminals,
                                                          const TokenBoundedAnalysisTrie* trie);

BoundedAnalysisView build_token_bounded_analysis_view_from_combined_starts(const lexer::Tokenizer& tokenizer,
                                                                           std::span<const size_t> seeds,
                                                                           std::span<const std::string> tokens,
                                                                           const std::vector<bool>* active_terminals);

BoundedAnalysisView build_bounded_analysis_view_from_combined_starts_prefix_only_with_trie(
    const lexer::Tokenizer& tokenizer, std::span<const size_t> seeds, std::span<const std::string> tokens,
    const std::vector<bool>* active_terminals, const TokenBoundedAnalysisTrie* trie);

BoundedAnalysisView build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions,
    std::span<const size_t> seeds, std::span<const std::string> tokens, const std::vector<bool>* active_terminals,
    bool tokens_sorted, const TokenBoundedAnalysisTrie* trie);

// The view with the build's work counters, or the counters alone when the
// budget ran out.
std::variant<std::pair<BoundedAnalysisView, TokenBoundedAnalysisWork>, TokenBoundedAnalysisWork>
try_build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions,
    std::span<const size_t> seeds, std::span<const std::string> tokens, const std::vector<bool>* active_terminals,
    uint64_t max_configurations, uint64_t max_trie_visits, bool tokens_sorted, const TokenBoundedAnalysisTrie* trie);

// The powerset view cut to the states and bytes that the tokens' walks use
// from the seeds, and their suffixes' walks from the start state.
BoundedAnalysisView build_bounded_analysis_view_from_relevant_powerset(const RelevantPowersetView& powerset,
                                                                       std::span<const size_t> seeds,
                                                                       std::span<const std::string> tokens);

// The view state of each raw state, in order; a raw state the view does not
// map unwinds.
std::vector<size_t> map_raw_starts(const BoundedAnalysisView& view, std::span<const size_t> raw_states);
std::vector<size_t> map_raw_starts(const RelevantPowersetView& view, std::span<const size_t> raw_states);

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa

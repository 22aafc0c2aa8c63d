// Possible matches over the powerset view of a lexer with epsilon edges.
// View states are sets of raw lexer states (closed under epsilon moves and
// restricted to the states relevant to the demanded terminals), numbered in
// order of first interning; the view gives the collectors a deterministic
// table: 256 byte columns, each view state's demanded terminals, skip flags,
// unchanged-byte sets and a canonical map (a configuration's live part).
// Bytes that occur in no token get no transitions. The collection runs as a
// batched demand walk over the view (ZORVANE_PM_POWERSET_BATCHED_DEMAND, up
// to ZORVANE_PM_POWERSET_BATCHED_MAX_STATES root view states; optionally
// pruned by future demand and checked against the interval-trie collector)
// or as the interval-trie collection over the view; the classes of the root
// view states are carried back to the query states.
//
// Failures (internal invariant stops): the closure messages of the
// query-state closures, "powerset batched-demand possible matches differ at
// view state {}" from the strict reference check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/compiler/possible_matches/driver/batched_demand.hpp"
#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"
#include "zorvane/compiler/possible_matches/driver/pm_vocab_equivalence.hpp"

namespace zorvane::compiler::constraint_possible_matches {

struct PossibleMatchPowersetView {
  std::vector<uint32_t> raw_to_view;
  PowersetConfigTables tables;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> byte_groups;
  TransitionColumns columns;
  std::vector<lexer::U8Set> unchanged_bytes;
  std::vector<std::vector<uint32_t>> terminals;
  std::vector<uint8_t> skip;
  std::vector<uint32_t> canonical;
  double view_build_ms = 0;

  uint32_t num_view_states() const { return static_cast<uint32_t>(tables.configs.size()); }
};

PossibleMatchPowersetView build_possible_match_powerset_view(const lexer::Tokenizer& tokenizer,
                                                             const DelayedTerminalDemand& demand,
                                                             const OrderedVocab& vocab,
                                                             const std::array<uint8_t, 256>* byte_classes);

// Classes over tokenizer states (exactly the query states have one) and the
// name of the road that ran ("batched_demand" or "interval_classes").
std::pair<NodeClasses, std::string> collect_nfa_powerset_possible_matches(
    const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand, const std::vector<uint32_t>& query_states,
    const OrderedVocabTrieArtifacts& artifacts, const std::array<uint8_t, 256>* byte_classes);

}  // namespace zorvane::compiler::constraint_possible_matches

// Possible-match vocabulary equivalence: two tokens are equivalent when, from
// every start, the set of terminals each may match is the same. The walkers
// classify the whole ordered vocabulary in one depth-first walk of its prefix
// tree, stepping each start over every edge once; classes are numbered by the
// first token met with a new signature (children in byte order).
//
// PmVocabEquivBuilder: starts are single lexer states stepped through
// transition columns; terminal sets are 128-bit masks (terminals below 128).
// NfaPmVocabEquivBuilder with NfaPmAnalysis: starts are epsilon-closed state
// sets stepped as a powerset; terminal sets are interned bit sets.
//
// Also here: the configuration tables of the possible-match powerset view
// (`intern_possible_match_config`) and its query-state closures.
//
// Failures (internal invariant stops): "NFA PM tokenizer missing", "a PM
// query-state closure must retain an active terminal residual",
// "singleton epsilon closure state out of range".
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/compiler/possible_matches/driver/batched_demand.hpp"
#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::compiler::constraint_possible_matches {

// The classes found by a walker.
struct EquivalenceClasses {
  std::vector<uint32_t> token_classes;           // by vocabulary token id; kNone: none
  std::vector<std::vector<uint32_t>> members;    // per class, in the order met
  std::vector<uint32_t> representatives;         // first member met
};

struct PmTokenOutcome {
  Mask128 mask;
  uint32_t state = kNone;  // kNone once the state has died
};

class PmVocabEquivBuilder {
 public:
  PmVocabEquivBuilder(const OrderedVocab& vocab, const TransitionColumns& columns,
                      const std::vector<Mask128>& state_masks, EquivalenceClasses& out);
  void visit(const vocab::VocabPrefixTreeNode& node, const std::vector<PmTokenOutcome>& outcomes);

 private:
  const OrderedVocab* vocab_;
  const TransitionColumns* columns_;
  const std::vector<Mask128>* state_masks_;
  EquivalenceClasses* out_;
  std::vector<std::vector<uint64_t>> signatures_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> index_;
  uint32_t depth_ = 0;
};

class NfaPmAnalysis {
 public:
  explicit NfaPmAnalysis(const lexer::Tokenizer* tokenizer) : tokenizer_(tokenizer) {}
  uint32_t intern_config(std::vector<uint32_t> states);
  uint32_t intern_terminal_set(std::vector<uint64_t> words);
  uint32_t config_for_raw_state(uint32_t state);
  // The configuration after byte b (kNone: dead); cached.
  uint32_t step(uint32_t config, uint8_t byte);
  // The interned set of terminals matched at any state of the configuration.
  uint32_t matched_set(uint32_t config);
  uint32_t union_sets(uint32_t a, uint32_t b);

 private:
  const lexer::Tokenizer& tokenizer();
  const lexer::Tokenizer* tokenizer_;
  std::vector<std::vector<uint32_t>> configs_;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> config_ids_;
  std::vector<std::vector<uint64_t>> sets_;
  absl::flat_hash_map<std::vector<uint64_t>, uint32_t> set_ids_;
  absl::flat_hash_map<std::pair<uint32_t, uint8_t>, uint32_t> step_cache_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> union_cache_;
  std::vector<uint32_t> matched_cache_;
};

class NfaPmVocabEquivBuilder {
 public:
  NfaPmVocabEquivBuilder(const OrderedVocab& vocab, NfaPmAnalysis& analysis, EquivalenceClasses& out);
  // One (terminal-set id, configuration id) per start.
  void visit(const vocab::VocabPrefixTreeNode& node, const std::vector<std::pair<uint32_t, uint32_t>>& outcomes);

 private:
  const OrderedVocab* vocab_;
  NfaPmAnalysis* analysis_;
  EquivalenceClasses* out_;
  std::vector<std::vector<uint64_t>> signatures_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> index_;
  uint32_t depth_ = 0;
};

// Configurations of the powerset view: sorted state lists, each with the OR
// of the closed flags it was interned with.
struct PowersetConfigTables {
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> ids;
  std::vector<std::vector<uint32_t>> configs;
  std::vector<uint8_t> closed;
};

// Sorts and deduplicates; nothing for an empty list.
std::optional<uint32_t> intern_possible_match_config(std::vector<uint32_t> states, uint8_t flag,
                                                     PowersetConfigTables& tables);
// For a list already sorted and duplicate-free.
std::optional<uint32_t> intern_possible_match_canonical_config(std::span<const uint32_t> states, uint8_t flag,
                                                               PowersetConfigTables& tables);

// One configuration id (or kNone when the future-demand flag is clear) per
// lexer state of [first, last), appended to `out`.
void possible_match_query_state_closures(uint32_t first, uint32_t last, const DelayedTerminalDemand& demand,
                                         const lexer::SingletonEpsilonClosures& closures,
                                         PowersetConfigTables& tables, std::vector<uint32_t>& out);

}  // namespace zorvane::compiler::constraint_possible_matches

namespace zorvane::compiler::constraint_possible_matches {

// The possible-match vocabulary equivalence map over original ids
// 0..original_id_bound-1 of the artifacts' vocabulary, by mode "fast",
// "naive" or "nfa_exact" (the driver chooses; see its header).
artifact::ManyToOneIdMap compute_pm_vocab_equivalence_map(const lexer::Tokenizer& tokenizer,
                                                          const OrderedVocabTrieArtifacts& artifacts,
                                                          std::string_view mode);

}  // namespace zorvane::compiler::constraint_possible_matches

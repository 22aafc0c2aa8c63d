// The possible-matches driver: for every tokenizer state and every demanded
// terminal, which vocabulary tokens may match that terminal while their bytes
// are lexed from that state. A token may match terminal T from state s when T
// is matched at one of the states entered while the token's bytes are stepped
// from s (a token without bytes collects the terminals matched at s itself).
// Only demanded terminals count: those matched at some state that still has
// them in its possible future.
//
// The result is one Weight per terminal over a tokenizer-state map (state ->
// state class, the TSIDs of the weights) and a token map (original token id ->
// possible-match token class), plus a fresh runtime instance of the
// vocabulary's dynamic-mask vocabulary.
//
// Steps: optional vocabulary equivalence (ZORVANE_PM_VOCAB_EQUIV), the
// delayed terminal demand and the query states, one of four collectors
// (batched demand, NFA powerset, sparse root, interval trie), attaching the
// dispatch roots to state 0, restriction to the demanded terminals, and the
// classes-and-weights builder. Every collector gives the same answer; they
// differ only in cost.
//
// Errors: none reported. A broken invariant of the inputs (an index outside
// its table) unwinds as an internal invariant violation; so does a failure to
// build the vocabulary's dynamic-mask vocabulary (its message is kept).
//
// Threads: runs on the calling thread; the interval-trie collector may fan
// out over the current TBB arena. Calls for different grammars may run at
// once; the shared per-vocabulary caches do their own locking.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::compiler::constraint_possible_matches {

// Terminal id -> Weight (TSIDs = state classes, token ids = possible-match
// token classes).
using PossibleMatchWeights = std::map<uint32_t, weight::Weight>;

struct ConstraintPossibleMatchesComputation {
  // A fresh runtime instance of the slice-prepared dynamic-mask vocabulary of
  // the full vocabulary, or the empty default when nothing is demanded.
  runtime::DynamicMaskVocab dynamic_mask_vocab;
  artifact::MappedArtifact<PossibleMatchWeights> possible_matches;
  double pm_vocab_equiv_ms = 0;
  double collect_ms = 0;
  double weights_ms = 0;
  // False only for the dynamic-only road, whose maps and weights are
  // placeholders (every id unmapped, no weights).
  bool possible_matches_complete = false;
};

// One byte-class index per byte value (used only by the NFA powerset view).
using ByteClassTable = std::array<uint8_t, 256>;

// The entry. `dynamic_only`: only the dynamic-mask vocabulary is wanted.
void compute_constraint_possible_matches_for_vocab_impl(ConstraintPossibleMatchesComputation& out,
                                                        const lexer::Tokenizer& tokenizer,
                                                        const vocab::Vocab& vocab, bool dynamic_only,
                                                        const ByteClassTable* byte_classes);

// The computation proper over given ordered-vocabulary artifacts (consumed).
// `equivalence_map` is present exactly when the artifacts describe the
// internal token vocabulary of a possible-match vocabulary equivalence; it
// maps original ids to those internal ids.
void compute_constraint_possible_matches_with_artifacts(
    ConstraintPossibleMatchesComputation& out, const lexer::Tokenizer& tokenizer, uint64_t vocab_token_count,
    std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> artifacts,
    const std::optional<artifact::ManyToOneIdMap>& equivalence_map, const ByteClassTable* byte_classes);

// The result when nothing is demanded: every state and token unmapped, no
// weights, complete.
void complete_empty_possible_matches_computation(ConstraintPossibleMatchesComputation& out,
                                                 const lexer::Tokenizer& tokenizer, uint64_t vocab_token_count,
                                                 runtime::DynamicMaskVocab dynamic_mask_vocab, double collect_ms);

using MappedTerminalAutomaton = artifact::MappedArtifact<weighted_automata::TerminalAutomaton>;

// When the grammar uses a single terminal: the placeholder `computation` of
// the dynamic-only road completed from the L1 terminal automaton (`first`),
// whose start state must have exactly one transition with a label that is
// not negative as a signed 32-bit number; `second` and `third` (the other
// terminal families) must be absent. Nothing otherwise (the caller then runs
// the entry in full).
std::optional<ConstraintPossibleMatchesComputation> complete_single_use_terminal_possible_matches_from_l1(
    const std::optional<MappedTerminalAutomaton>& first, const std::optional<MappedTerminalAutomaton>& second,
    const std::optional<MappedTerminalAutomaton>& third, ConstraintPossibleMatchesComputation computation);

// The distinct state classes other than u32::MAX, ascending.
std::vector<uint32_t> used_state_class_ids(const std::vector<uint32_t>& state_classes);

// Sorts inclusive (lo, hi) ranges and merges overlapping and adjacent ones.
void normalize_token_ranges(std::vector<std::pair<uint32_t, uint32_t>>& ranges);

}  // namespace zorvane::compiler::constraint_possible_matches

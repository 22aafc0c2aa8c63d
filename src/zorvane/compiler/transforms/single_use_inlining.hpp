// Single-use nonterminal inlining: nonterminals with one rule that are used
// once, or whose rule has a one-symbol right-hand side, are substituted at
// their uses so the parser saves a reduction per occurrence.
//
// Two passes share the per-rule-list indexes:
//  - `inline_single_use_nonterminals` (before the reduction bound): every
//    eligible nonterminal of an iteration at once, with no length limit,
//    after removing candidates that reach themselves through other
//    candidates; iterates until no candidate is left.
//  - `inline_post_bound_single_use_nonterminals` (after the bound): one
//    nonterminal at a time, used exactly once, and only when the merged rule
//    keeps at most `bound` symbols, so it never undoes the bound.
// `start` is never inlined; other protected nonterminals (named ones) only
// when ZORVANE_INLINE_PROTECTED_NONTERMINALS (lenient, on by default) is on.
//
// Cycle pruning uses strongly connected components by default;
// ZORVANE_DISABLE_INLINE_CANDIDATE_SCC (presence) switches to the quadratic
// reachability reference, ZORVANE_VALIDATE_INLINE_CANDIDATE_SCC (presence)
// compares both and unwinds as a broken invariant ("SCC pruning changed exact
// inline candidates") when they differ.
//
// Every rewrite keeps the language of every remaining nonterminal. Index
// tables are sized by the highest nonterminal id; ids past the analysis
// bound unwind as a compile resource limit. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::compiler {

struct SingleUseInlineIndexes {
  std::vector<std::optional<uint32_t>> rule_of_lhs;  // last rule of the nonterminal
  std::vector<bool> has_several_rules;
  std::vector<uint32_t> use_count;                   // occurrences over all right-hand sides
  std::vector<std::optional<uint32_t>> single_user_rule;
  absl::flat_hash_set<std::pair<uint32_t, uint32_t>> left_corner_pairs;  // (first symbol, lhs)

  static SingleUseInlineIndexes build(std::span<const grammar::Rule> rules);
  size_t size() const { return rule_of_lhs.size(); }
};

// Candidate -> (its rule index, copy of its right-hand side).
using InlineCandidates = std::map<uint32_t, std::pair<uint32_t, std::vector<grammar::Symbol>>>;

void inline_single_use_nonterminals(grammar::GrammarDef& grammar,
                                    const std::set<uint32_t>& protected_nts, uint32_t start);
bool inline_post_bound_single_use_nonterminals(grammar::GrammarDef& grammar,
                                               const std::set<uint32_t>& protected_nts,
                                               uint64_t bound, uint32_t start);

// The reference pruning: drops every candidate that reaches itself.
void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates);
// The default pruning (strongly connected components).
void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates);

// ZORVANE_INLINE_PROTECTED_NONTERMINALS, lenient on-by-default reader.
bool inline_protected_nonterminals_enabled();

}  // namespace zorvane::compiler

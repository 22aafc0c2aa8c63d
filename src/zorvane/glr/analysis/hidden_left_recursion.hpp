// Hidden-left-recursion elimination and rule deduplication on an Edit.
//
// `eliminate_hidden_left_recursion` rewrites the rules of every nonterminal
// on a left cycle through two or more nonterminals (looking through nullable
// prefixes): the left corner of such a rule is expanded along the cycle's
// component until the recursion becomes direct (A -> A ...), reaches a
// terminal, or leaves the component; repeated in sweeps until no indirect
// left cycle is left or nothing new is proposed. Direct left recursion stays.
// Every rule it removes is covered by the rules it adds, so the language of
// every nonterminal is unchanged.
//
// The expansion walk visits no nonterminal twice, so it cannot follow a
// left cycle inside the component that avoids the rule's own nonterminal
// (A -> B w, B -> D x | b, D -> B y | A z: "b y x w" would be lost), and
// without fresh nonterminals such a cycle cannot be unfolded at all. A
// component whose walks meet one is rewritten instead by
// `rewrite_component_in_order`, which adds fresh nonterminals; every other
// component gets the walk's result.
//
// `dedup_edit` drops rules that repeat an earlier rule of the same
// nonterminal, comparing right-hand sides after acyclic single-production
// nonterminals are substituted (capped at 4096 symbols).
//
// Cost: a sweep is linear in the view plus the expansion walks; sweeps are
// capped (kMaxHiddenLeftSweeps) and rule growth by the edit's pool limit,
// both unwinding as a compile resource limit. Single owner; any thread.
#pragma once

#include <map>
#include <vector>

#include "zorvane/glr/analysis/normalizer_types.hpp"

namespace zorvane::glr::normalization {

inline constexpr size_t kMaxHiddenLeftSweeps = 100;

// True when the order changed.
bool eliminate_hidden_left_recursion(Edit& edit);

void dedup_edit(Edit& edit);

// Removes left recursion from one component (members ascending; `alternatives`
// holds each member's right-hand sides in rule order) by substitution in
// member order: a member's alternatives that start with an earlier member are
// replaced by that member's (already rewritten) alternatives, then its direct
// left recursion X -> X a | b becomes X -> b | b T, T -> a | T a with a fresh
// T from `next_fresh` (X -> X itself adds nothing and goes). Returns the new
// rules: per member in order its rules, then its T's. Language-preserving;
// left corners of members then only lead to later members.
std::vector<Rule> rewrite_component_in_order(
    const std::vector<uint32_t>& members,
    const std::map<uint32_t, std::vector<std::vector<Symbol>>>& alternatives,
    uint32_t& next_fresh);

}  // namespace zorvane::glr::normalization

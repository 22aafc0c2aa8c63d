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
// `dedup_edit` drops rules that repeat an earlier rule of the same
// nonterminal, comparing right-hand sides after acyclic single-production
// nonterminals are substituted (capped at 4096 symbols).
//
// Cost: a sweep is linear in the view plus the expansion walks; sweeps are
// capped (kMaxHiddenLeftSweeps) and rule growth by the edit's pool limit,
// both unwinding as a compile resource limit. Single owner; any thread.
#pragma once

#include "zorvane/glr/analysis/normalizer_types.hpp"

namespace zorvane::glr::normalization {

inline constexpr size_t kMaxHiddenLeftSweeps = 100;

// True when the order changed.
bool eliminate_hidden_left_recursion(Edit& edit);

void dedup_edit(Edit& edit);

}  // namespace zorvane::glr::normalization

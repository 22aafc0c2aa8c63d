// The runtime reduction-length bound: splits every rule longer than `bound`
// right-hand-side symbols into a chain of auxiliary nonterminals so that no
// reduction pops more than `bound` entries.
//
//   L -> s1 .. sn (n > bound)       P1 -> s1..s_bound, P2 -> P1 s.., ..., L -> Pk rest
//   L -> L s2 .. sn (left-recursive) L -> L T, then T -> s2 .. sn split the same way
//
// Auxiliary names: "{}__tail" and "{}__prefix_{}" with the display name of L
// (its `nonterminal_names` entry, else "N{}" with the id) and a counter from
// 1 per split rule; a prefix id that already has a name keeps it, a tail id
// is always renamed. Fresh ids count up from one above both the highest
// nonterminal used in the rules and `start` (so a `start` without rules is
// never reused as an auxiliary).
//
// Bounds 0 and 1 and grammars without long rules change nothing. Every
// emitted rule has at most `bound` symbols; languages are unchanged. Fresh
// ids past the analysis bound unwind as a compile resource limit.
#pragma once

#include <cstdint>

#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::compiler {

// True when at least one rule was split.
bool bound_runtime_reduction_length(grammar::GrammarDef& grammar, uint64_t bound);

}  // namespace zorvane::compiler

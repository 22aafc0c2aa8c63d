// Nullable-terminal expansion and unreachable-rule pruning: two rule-level
// passes of the grammar transform chains.
//
// `expand_nullable_terminals` takes the empty match out of the grammar's view
// of a terminal: every use of a terminal that matches the empty string is
// replaced by a fresh nonterminal N with the rules N -> (empty) and
// N -> Terminal(t). Fresh ids are base + 1, base + 2, ... in ascending
// terminal id, base being the larger of `start` and the highest nonterminal
// id the rules use. Terminals and names are left alone.
//
// `prune_unreachable_rules` keeps the rules whose left-hand side `start`
// reaches, in their order (the grammar analysis's reachability pass).
//
// Cost: linear in the symbols. Nonterminal ids above the analysis bound
// unwind as a compile resource limit (tables are indexed by id). Pure apart
// from the grammar argument; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::compiler {

// The ids of every terminal that matches the empty string, ascending.
std::set<uint32_t> nullable_terminals_for_grammar(const grammar::GrammarDef& grammar);

void expand_nullable_terminals(grammar::GrammarDef& grammar, uint32_t start,
                               const std::set<uint32_t>& nullable);

std::vector<grammar::Rule> prune_unreachable_rules(std::span<const grammar::Rule> rules,
                                                   uint32_t start);

// The largest id among all left-hand sides and Nonterminal symbols; none
// without any nonterminal mention.
std::optional<uint32_t> highest_used_nonterminal(std::span<const grammar::Rule> rules);

}  // namespace zorvane::compiler

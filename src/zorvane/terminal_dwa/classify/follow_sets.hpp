// Terminal follow sets: for every terminal a of an analysed grammar, the
// terminals that may come directly after a in some context (ever-allowed),
// in every context where a occurs (always-allowed), and, derived from the
// first, the map of terminals that never follow a, with the IGNORE terminal
// made transparent.
//
// Rule road: per terminal occurrence, the occurrence follow set from FIRST of
// the symbols after it (through nullable nonterminals) and FOLLOW of the
// rule's left-hand side when the rest can vanish. Automaton road (grammars
// with a direct-regular automaton): per transition, the terminals readable
// from the target's epsilon component, computed over the component graph in
// one sweep (explicit stacks, no recursion).
//
// Terminal ids at or above the grammar's terminal count are dropped
// everywhere; automaton targets out of range are ignored. Pure functions of
// immutable data; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"

namespace zorvane::terminal_dwa {

// Entry a: ascending, duplicate-free terminal ids.
using FollowTable = std::vector<std::vector<uint32_t>>;
using DisallowedFollows = std::map<uint32_t, glr::BitSet>;

std::set<uint32_t> occurrence_follow_set(const glr::AnalyzedGrammar& grammar, uint32_t lhs,
                                         std::span<const grammar::Symbol> rhs, size_t position);
FollowTable compute_ever_allowed_follows(const glr::AnalyzedGrammar& grammar);
FollowTable compute_always_allowed_follows(const glr::AnalyzedGrammar& grammar);
std::optional<std::pair<FollowTable, FollowTable>> direct_regular_follow_sets(
    const glr::AnalyzedGrammar& grammar);
// (ever-allowed, always-allowed).
std::pair<FollowTable, FollowTable> compute_allowed_follow_sets(const glr::AnalyzedGrammar& grammar);

// For each terminal, the complement of its ever-allowed follows (entries only
// when not empty).
DisallowedFollows disallowed_follows_from_ever_allowed(const FollowTable& ever, uint32_t terminals);
DisallowedFollows ignore_transparent_disallowed_follows(const DisallowedFollows& map,
                                                        std::optional<uint32_t> ignore);

}  // namespace zorvane::terminal_dwa

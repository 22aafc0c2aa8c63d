// The set computations every grammar analysis shares: nullable nonterminals,
// FIRST and FOLLOW sets, the cycle search over nonterminal graphs and the
// expansion of single-production nonterminals inside a right-hand side.
//
// Conventions: n is the nonterminal count passed in; rules whose left-hand
// side is n or more are ignored and walks along a right-hand side stop at a
// nonterminal of id n or more. FIRST and FOLLOW sets have t + 1 bits, bit t
// standing for the end of input; Terminal(4294967295) enters bit t, every
// other terminal its own id (ids past t + 1 are dropped by BitSet).
//
// Cost: worklist fixed points, linear in the rule sizes times the set widths
// in words. The cycle search and the flattening use explicit stacks, so deep
// user grammars cannot overflow the call stack. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "zorvane/glr/analysis/rule_symbols.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::glr {

using lexer::BitSet;

// Graph of nonterminals: node -> ordered successors.
using NonterminalGraph = std::map<uint32_t, std::set<uint32_t>>;

std::set<uint32_t> compute_nullable(std::span<const Rule> rules, uint32_t n);

std::vector<BitSet> compute_first(std::span<const Rule> rules, uint32_t n, uint32_t t,
                                  const std::set<uint32_t>& nullable);

std::vector<BitSet> compute_follow(std::span<const Rule> rules, uint32_t n, uint32_t t,
                                   uint32_t start, const std::vector<BitSet>& first,
                                   const std::set<uint32_t>& nullable);

// First cycle of at least `min_length` nodes found by a depth-first search
// over the keys in ascending order (successors ascending); the cycle starts
// at the node that closes it. With min_length 2 self-edges never count.
std::optional<std::vector<uint32_t>> find_cycle(const NonterminalGraph& graph,
                                                size_t min_length);

// Longest sequence any flattening produces; longer ones are abandoned.
inline constexpr size_t kFlattenLimit = 4096;

// Memo of expansions: an entry without a sequence marks a nonterminal whose
// expansion passed the limit.
using FlattenMemo = std::unordered_map<uint32_t, std::optional<std::vector<Symbol>>>;

// Replaces each expandable nonterminal of `rhs` by its production, with the
// productions' own expandable nonterminals expanded in turn. The caller
// passes only expandable nonterminals whose productions never lead back to
// themselves and keeps one memo per grammar. A result longer than 4096
// symbols gives `rhs` unchanged.
std::vector<Symbol> flatten_rhs_symbols(std::span<const Symbol> rhs,
                                        const std::map<uint32_t, std::vector<Symbol>>& productions,
                                        const std::set<uint32_t>& expandable, FlattenMemo& memo);

// The single-production nonterminals that may be inlined: those from which
// following single productions never comes back to a nonterminal still being
// followed (none on, or leading to, a cycle of single productions).
// `single` maps each single-production nonterminal to its production.
// Visited in ascending id order with an explicit stack.
std::set<uint32_t> acyclic_single_productions(
    const std::map<uint32_t, const std::vector<Symbol>*>& single);

namespace detail {
// The flattening engine behind `flatten_rhs_symbols` and both rule
// deduplications. `production_of(A)` returns A's production when A is to be
// expanded, else null (A stays). Returns nullopt when the whole result would
// pass 4096 symbols.
template <class ProductionOf>
std::optional<std::vector<Symbol>> flatten_rhs(std::span<const Symbol> rhs,
                                               const ProductionOf& production_of,
                                               FlattenMemo& memo);
}  // namespace detail

}  // namespace zorvane::glr

#include "zorvane/glr/analysis/grammar_sets_inl.hpp"

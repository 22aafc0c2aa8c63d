// The flat grammar's rules and symbols as the analysis and normalisation
// passes see them, plus the few symbol helpers every pass shares: kind tests,
// construction, the symbol order used wherever right-hand sides are sorted
// (every terminal before every nonterminal, then by id, sequences
// lexicographic with a proper prefix first) and hashing of symbol sequences.
//
// Plain value helpers; no state, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::glr {

using grammar::Rule;
using grammar::Symbol;
using RuleList = std::vector<Rule>;

using grammar::kEndOfInputTerminal;

inline bool is_nonterminal(const Symbol& s) { return s.is_nonterminal(); }
inline uint32_t symbol_id(const Symbol& s) { return s.id; }
inline Symbol terminal_symbol(uint32_t id) { return Symbol::terminal(id); }
inline Symbol nonterminal_symbol(uint32_t id) { return Symbol::nonterminal(id); }

// True when `s` is Nonterminal(id).
inline bool is_nonterminal_id(const Symbol& s, uint32_t id) {
  return is_nonterminal(s) && symbol_id(s) == id;
}

// Symbol's own ordering is the one the passes need: Terminal before
// Nonterminal, then id; std::vector<Symbol> compares lexicographically with
// a proper prefix first.
bool rhs_equal(std::span<const Symbol> a, std::span<const Symbol> b);
bool rule_lists_equal(std::span<const Rule> a, std::span<const Rule> b);

// Fast hash of a left-hand side and a symbol sequence (for hash sets of
// rules and keys).
uint64_t hash_rule_key(uint32_t lhs, std::span<const Symbol> rhs);

// Nonterminal ids size per-nonterminal tables, so an id past this bound is
// refused as a resource limit instead of allocating gigabytes (ids come from
// user grammars and saved definitions).
inline constexpr uint32_t kMaxNonterminalId = (1u << 24) - 1;

// Unwinds with the compile's resource-limit failure when `id` exceeds
// kMaxNonterminalId.
void check_nonterminal_id(uint32_t id);

// The largest nonterminal id on either side of any rule plus one; 1 for an
// empty list. Checked against kMaxNonterminalId.
uint32_t nonterminal_bound(std::span<const Rule> rules);

// "N0 -> T1 N2" style text of a rule list, one rule a line, for invariant
// messages.
std::string debug_rules(std::span<const Rule> rules);

}  // namespace zorvane::glr

// Merging identical nonterminals: nonterminals whose productions are the same
// up to a consistent renaming of nonterminals are merged into one
// representative (the start when it is in the class, else the smallest id).
//
// Equivalence is proposed by iterated 64-bit signatures (SipHash-1-3 of each
// production with references replaced by the referent's current class),
// computed over productions in which acyclic single-production nonterminals
// are inlined, and confirmed by an exact comparison of canonical production
// sets before anything changes: one member that differs and nothing merges.
// The rewrite keeps the input order of the surviving rules and drops the
// duplicates and X -> X rules it creates.
//
// Cost: one signature pass per refinement round (processing order by
// component level settles acyclic parts in one pass); flattening capped at
// 4096 symbols per right-hand side. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::glr {

std::vector<Rule> merge_identical_nonterminals(std::span<const Rule> rules, uint32_t start);

// The single-production nonterminals (of `single`) that may be inlined.
std::set<uint32_t> compute_expandable_single_productions(
    const std::map<uint32_t, std::vector<Symbol>>& single);

// SipHash-1-3 with both keys zero.
uint64_t siphash13(std::span<const uint8_t> bytes);

}  // namespace zorvane::glr

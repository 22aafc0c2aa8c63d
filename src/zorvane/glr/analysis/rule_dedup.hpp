// Rule deduplication and the dynamic-table normalisation.
//
// `dedup_rules` drops every rule that repeats an earlier rule of the same
// nonterminal, where right-hand sides also count as equal after each
// acyclic single-production nonterminal is replaced by its production (keys
// capped at 4096 symbols). The first of equal rules stays; order is kept.
//
// `normalize_dynamic_glr_grammar` prepares a grammar for the dynamic GLR
// table: null-production inlining, removal of rules the start cannot reach,
// deduplication. It rewrites no recursion.
//
// Cost: one linear index pass, one memoised flattening per expandable
// nonterminal, a hash set of keys. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::glr {

// Per-nonterminal facts for deduplication, for ids below n (the largest id
// in the rules plus one).
struct DedupSingleProductionIndex {
  struct Entry {
    std::optional<uint32_t> first_rule;
    bool conflicting = false;  // a later rule differs from the first one
    uint32_t rule_count = 0;
    bool expandable = false;  // single-production, no single-production cycle below
  };
  std::vector<Entry> entries;

  static DedupSingleProductionIndex build(std::span<const Rule> rules);
  bool single_production(uint32_t a) const {
    return a < entries.size() && entries[a].first_rule && !entries[a].conflicting;
  }
};

void dedup_rules(std::vector<Rule>& rules);

// The rules whose left-hand side `start` reaches, in their order.
std::vector<Rule> remove_unreachable_rules(std::span<const Rule> rules, uint32_t start);

// Errors: the refusal of null-production inlining, passed on unchanged; the
// rules are then left as they were.
[[nodiscard]] Result<void> normalize_dynamic_glr_grammar(std::vector<Rule>& rules, uint32_t start);

}  // namespace zorvane::glr

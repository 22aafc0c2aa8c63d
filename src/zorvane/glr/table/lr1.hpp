// Canonical LR(1) item sets and their table, plus the item types the LR
// builders share.
//
// Items carry `stack_depth`, the number of parser stack entries their
// reduction pops as seen from a state holding them. A transition whose
// successor kernel has no item with dot 1 is a replace transition: it carries
// `replace_top` (the target replaces the top entry) and lowers the
// stack_depth of every carried item by one (never below 0). So a completed
// item of a rule of length n >= 1 pops between 1 and n entries.
//
// States are numbered breadth-first: state 0, then the states first reached
// from each wave in (frontier position, symbol order) before any state of the
// next wave. Each wave's expansion runs in parallel on the caller's task
// arena; interning is serial, so numbering is independent of thread count.
// Item sets are ordered maps, so iteration, equality and fingerprints follow
// one key order; hash indexes only pick buckets.
//
// Budget: the construction stops with a compilation resource limit
// ("canonical LR(1) construction exceeded {} states" / "... {} items") so a
// hostile grammar cannot exhaust memory; the defaults are far above real
// grammars. Trusted indexes (rules, nonterminals) are checked by the driver.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/pending.hpp"

namespace zorvane::glr {

struct Item {
  uint32_t rule = 0;
  uint32_t dot = 0;
  uint32_t stack_depth = 0;
  auto operator<=>(const Item&) const = default;
  bool operator==(const Item&) const = default;
};

struct LR1ItemCore {
  uint32_t rule = 0;
  uint32_t dot = 0;
  uint32_t stack_depth = 0;
  bool transferred = false;
  auto operator<=>(const LR1ItemCore&) const = default;
  bool operator==(const LR1ItemCore&) const = default;
};

using LR1ItemSet = std::map<LR1ItemCore, BitSet>;

struct RuleSuffixFirst {
  std::vector<BitSet> suffix_first;   // n + 1 sets; entry n empty
  std::vector<bool> suffix_nullable;  // n + 1 flags; entry n true
};

std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& grammar);

// Closes `items` (delta propagation of lookaheads). `emission_cache` skips a
// multi-rule nonterminal whose lookaheads were all emitted before.
LR1ItemSet lr1_closure(LR1ItemSet items, const AnalyzedGrammar& grammar,
                       const std::vector<RuleSuffixFirst>& suffix, bool emission_cache);

uint64_t lr1_item_set_fingerprint(const LR1ItemSet& set);
// True exactly when the items of `closed` with dot != 0 are `kernel`,
// lookaheads included.
bool lr1_kernel_matches_closed_state(const LR1ItemSet& kernel, const LR1ItemSet& closed);

// Items without lookaheads, consecutive repeats dropped.
std::vector<Item> lr1_core_key(const LR1ItemSet& set);

struct Lr1Budget {
  uint64_t max_states = 1u << 18;
  uint64_t max_items = 1u << 23;  // about a gigabyte of item sets at 512 terminals
};

struct LR1Automaton {
  std::vector<LR1ItemSet> item_sets;
  std::vector<TransitionMap> transitions;
};

// The grammar must have a rule. Reads ZORVANE_DISABLE_LR1_EMISSION_CACHE
// (true-word) and prints the lr1_item_sets profile line when profiling.
LR1Automaton build_lr1_item_sets_with_preclosure_reuse(const AnalyzedGrammar& grammar, bool reuse,
                                                       const Lr1Budget& budget = {});

// The canonical table: one state per item set, LegacyRowBisim /
// RowPresenceExact.
GLRTable build_lr1_table(const AnalyzedGrammar& grammar, const std::vector<LR1ItemSet>& item_sets,
                         const std::vector<TransitionMap>& transitions);

}  // namespace zorvane::glr

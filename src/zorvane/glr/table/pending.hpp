// Pending actions and table assembly. The LR builders collect, per state and
// terminal, everything that may happen in a cell (a shift, reductions,
// acceptance) as a `PendingAction` and fold it into one Action only when the
// cell is complete, so every conflict becomes a `Split` and no builder ever
// reports one as an error.
//
// Also the automaton-level types the builders share: the transition map of
// a state (ordered by Symbol: terminals first, then by id) and the
// conversion of transition maps into pending cells and goto maps.
//
// Pure functions of their inputs; any thread. `PendingAction::finish` on an
// empty cell unwinds as an internal invariant violation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

struct TransitionTarget {
  uint32_t target = 0;
  bool replace_top = false;
  bool forwarded = false;
  bool operator==(const TransitionTarget&) const = default;
};
using TransitionMap = std::map<Symbol, TransitionTarget>;

struct PendingAction {
  std::optional<ShiftTarget> shift;
  std::vector<ReduceEntry> reduces;
  bool accept = false;

  bool operator==(const PendingAction&) const = default;

  // Sorts and deduplicates the reduces, then: nothing pending -> none;
  // one alternative -> its simple action; more -> a Split.
  static std::optional<Action> maybe_finish(PendingAction p);
  // As maybe_finish; unwinds with "PendingAction::finish called on an empty
  // action" when nothing is pending.
  static Action finish(PendingAction p);
};

// Terminal (end of input = kEndOfInput) -> pending cell, ascending keys.
using PendingMap = std::map<uint32_t, PendingAction>;
using GotoMap = std::unordered_map<uint32_t, ShiftTarget>;
using ForwardedShifts = std::set<std::pair<uint32_t, uint32_t>>;

struct PendingTable {
  std::vector<PendingMap> pending;
  std::vector<GotoMap> gotos;
  ForwardedShifts forwarded;
};

// One pending map and goto map per state: terminal transitions become
// pending shifts, nonterminal transitions goto entries.
PendingTable initialize_pending_and_goto(const std::vector<TransitionMap>& transitions);

// Rows from the pending cells (Inline up to 8 entries, Sorted beyond), goto
// rows by SparseRow::from_hash_map, counts, rules and names from the grammar.
GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTable pending,
                      GlrTableConstruction construction, AdmissionPolicy policy);

// One pending map folded into a Sparse action row.
ActionRow finish_pending_row(PendingMap pending);

}  // namespace zorvane::glr

// Subset states: synthetic states the unit-reduction inlining makes when one
// cell must lead to several states at once. A subset state stands for a set
// of member states (states that existed when the inlining began) and its rows
// are merged from theirs: a terminal's actions are folded into one pending
// cell (two different shift targets become the subset state of their union),
// a nonterminal's goto targets into the subset state of their members.
//
// Subset states are memoised by member list before their rows are built (a
// recursive request for the same list finds the placeholder), rolled back
// completely on failure (rows, advance rows, `num_states`, bookkeeping,
// including subset states made inside the attempt) and then remembered as
// failed. Every operation charges the inlining budget (cells, synthetic
// states, time) and reports failure instead of exceeding it. Member lists are
// keyed in ordered containers, so results do not depend on hash order.
// Calling thread; exclusive access to the table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/pending.hpp"
#include "zorvane/glr/table/unit_inline_budget.hpp"

namespace zorvane::glr {

struct SubsetBook {
  // Entry i: the ascending original states that state i stands for.
  std::vector<std::vector<uint32_t>> members;
  std::map<std::vector<uint32_t>, uint32_t> index;
  std::set<std::vector<uint32_t>> failed;

  // [[0], [1], ..., [n - 1]].
  static SubsetBook identity(uint32_t n);
};

std::optional<uint32_t> ensure_subset_state(GLRTable& table, std::vector<uint32_t> members, SubsetBook& book,
                                            UnitInlineBudget& budget);
BitSet union_advance_rows(const GLRTable& table, const std::vector<uint32_t>& members);
std::optional<ActionRow> build_merged_action_row(GLRTable& table, const std::vector<uint32_t>& members,
                                                 SubsetBook& book, UnitInlineBudget& budget);
std::optional<GotoRow> build_merged_goto_row(GLRTable& table, const std::vector<uint32_t>& members,
                                             SubsetBook& book, UnitInlineBudget& budget);
// False when the merge is impossible.
bool merge_action_into_pending(GLRTable& table, PendingAction& pending, const Action& action, SubsetBook& book,
                               UnitInlineBudget& budget);
bool merge_shift_into_pending(GLRTable& table, PendingAction& pending, ShiftTarget shift, SubsetBook& book,
                              UnitInlineBudget& budget);
// Rebuilds the rows of every subset state (from `first_subset_state` on)
// with a member in `changed`.
void refresh_merged_states_depending_on(GLRTable& table, uint32_t first_subset_state, SubsetBook& book,
                                        const std::set<uint32_t>& changed, UnitInlineBudget& budget);

}  // namespace zorvane::glr

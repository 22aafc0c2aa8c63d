#include "zorvane/glr/table/subset_states.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::glr {

namespace {

// Recursion here follows nested subset-state creation; each level creates a
// state charged to the synthetic-state budget, and this bound keeps a huge
// budget from turning into a stack overflow.
constexpr size_t kMaxSubsetNesting = 256;
thread_local size_t subset_nesting = 0;

bool cell_budget_ok(UnitInlineBudget& budget) {
  if (!budget.charge_cell()) return false;
  if (budget.aborted()) return false;
  return !budget.time_exceeded();
}

const std::vector<uint32_t>& members_of(const SubsetBook& book, uint32_t s) {
  ZORVANE_ASSERT(s < book.members.size(), "index out of range: the len is {} but the index is {}",
                 book.members.size(), s);
  return book.members[s];
}

}  // namespace

SubsetBook SubsetBook::identity(uint32_t n) {
  SubsetBook b;
  b.members.resize(n);
  for (uint32_t i = 0; i < n; ++i) b.members[i] = {i};
  return b;
}

BitSet union_advance_rows(const GLRTable& table, const std::vector<uint32_t>& members) {
  BitSet out(static_cast<uint64_t>(table.num_terminals) + 1);
  if (table.advance.size() == table.num_states) {
    for (uint32_t m : members) {
      for (uint64_t b : table.advance.at(m).iter_ones()) {
        if (b <= table.num_terminals) out.set(b);
      }
    }
    return out;
  }
  for (uint32_t m : members) {
    table.action.at(m).for_each([&](uint32_t t, const Action&) {
      if (t == kEndOfInput) {
        out.set(table.num_terminals);
      } else if (t < table.num_terminals) {
        out.set(t);
      }
    });
  }
  return out;
}

bool merge_shift_into_pending(GLRTable& table, PendingAction& pending, ShiftTarget shift, SubsetBook& book,
                              UnitInlineBudget& budget) {
  if (!pending.shift) {
    pending.shift = shift;
    return true;
  }
  if (pending.shift->replace_top != shift.replace_top) return false;
  if (pending.shift->target == shift.target) return true;
  std::vector<uint32_t> u = members_of(book, pending.shift->target);
  const std::vector<uint32_t>& x = members_of(book, shift.target);
  u.insert(u.end(), x.begin(), x.end());
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  std::optional<uint32_t> s = ensure_subset_state(table, std::move(u), book, budget);
  if (!s) return false;
  pending.shift->target = *s;
  return true;
}

bool merge_action_into_pending(GLRTable& table, PendingAction& pending, const Action& action, SubsetBook& book,
                               UnitInlineBudget& budget) {
  switch (action.kind()) {
    case ActionKind::Shift: {
      const auto& s = action.as<action::Shift>();
      return merge_shift_into_pending(table, pending, ShiftTarget{s.target, s.replace_top}, book, budget);
    }
    case ActionKind::Reduce: {
      const auto& r = action.as<action::Reduce>();
      pending.reduces.push_back({r.nonterminal, r.pop});
      return true;
    }
    case ActionKind::Split: {
      const auto& sp = action.as<action::Split>();
      if (sp.shift && !merge_shift_into_pending(table, pending, *sp.shift, book, budget)) return false;
      pending.reduces.insert(pending.reduces.end(), sp.reduces.begin(), sp.reduces.end());
      pending.accept |= sp.accept;
      return true;
    }
    case ActionKind::Accept:
      pending.accept = true;
      return true;
    default:
      return false;
  }
}

std::optional<ActionRow> build_merged_action_row(GLRTable& table, const std::vector<uint32_t>& members,
                                                 SubsetBook& book, UnitInlineBudget& budget) {
  std::set<uint32_t> terminals;
  for (uint32_t m : members) {
    table.action.at(m).for_each([&](uint32_t t, const Action&) { terminals.insert(t); });
  }
  ActionRow row;
  for (uint32_t t : terminals) {
    if (!cell_budget_ok(budget)) return std::nullopt;
    PendingAction pending;
    for (uint32_t m : members) {
      const Action* a = table.action.at(m).get(t);
      if (a == nullptr) continue;
      // A copy: merging may append states and move the rows.
      const Action copy = *a;
      if (!merge_action_into_pending(table, pending, copy, book, budget)) return std::nullopt;
    }
    if (std::optional<Action> a = PendingAction::maybe_finish(std::move(pending))) (void)row.insert(t, std::move(*a));
  }
  return row;
}

std::optional<GotoRow> build_merged_goto_row(GLRTable& table, const std::vector<uint32_t>& members,
                                             SubsetBook& book, UnitInlineBudget& budget) {
  std::set<uint32_t> nonterminals;
  for (uint32_t m : members) {
    table.goto_rows.at(m).for_each([&](uint32_t nt, const ShiftTarget&) { nonterminals.insert(nt); });
  }
  GotoRow row;
  for (uint32_t nt : nonterminals) {
    if (!cell_budget_ok(budget)) return std::nullopt;
    std::vector<uint32_t> targets;
    std::optional<bool> replace_top;
    for (uint32_t m : members) {
      const ShiftTarget* g = table.goto_rows.at(m).get(nt);
      if (g == nullptr) continue;
      if (replace_top && *replace_top != g->replace_top) return std::nullopt;
      replace_top = g->replace_top;
      const std::vector<uint32_t>& tm = members_of(book, g->target);
      targets.insert(targets.end(), tm.begin(), tm.end());
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    std::optional<uint32_t> s = ensure_subset_state(table, std::move(targets), book, budget);
    if (!s) return std::nullopt;
    (void)row.insert(nt, ShiftTarget{*s, *replace_top});
  }
  return row;
}

std::optional<uint32_t> ensure_subset_state(GLRTable& table, std::vector<uint32_t> members, SubsetBook& book,
                                            UnitInlineBudget& budget) {
  if (members.size() == 1) return members[0];
  if (auto it = book.index.find(members); it != book.index.end()) return it->second;
  if (book.failed.contains(members)) return std::nullopt;
  if (!budget.charge_synthetic_state()) return std::nullopt;
  if (budget.aborted() || budget.time_exceeded()) return std::nullopt;
  if (subset_nesting >= kMaxSubsetNesting) return std::nullopt;

  const uint32_t fresh = table.num_states;
  const bool complete = table.advance.size() == table.num_states;
  const size_t members_before = book.members.size();
  BitSet advance;
  if (complete) advance = union_advance_rows(table, members);
  ++table.num_states;
  table.action.emplace_back();
  table.goto_rows.emplace_back();
  if (complete) table.advance.push_back(std::move(advance));
  book.members.push_back(members);
  book.index.emplace(members, fresh);

  ++subset_nesting;
  std::optional<ActionRow> action = build_merged_action_row(table, members, book, budget);
  std::optional<GotoRow> gotos;
  if (action) gotos = build_merged_goto_row(table, members, book, budget);
  --subset_nesting;
  if (action && gotos) {
    table.action[fresh] = std::move(*action);
    table.goto_rows[fresh] = std::move(*gotos);
    return fresh;
  }
  // Undo this state and every subset state made while building it.
  std::erase_if(book.index, [&](const auto& e) { return e.second >= fresh; });
  table.action.resize(fresh);
  table.goto_rows.resize(fresh);
  if (complete) table.advance.resize(fresh);
  table.num_states = fresh;
  book.members.resize(members_before);
  // A refusal caused by the budget is not the set's fault; the budget's
  // recorded reason makes every later attempt of this run fail anyway.
  if (!budget.aborted()) book.failed.insert(std::move(members));
  return std::nullopt;
}

void refresh_merged_states_depending_on(GLRTable& table, uint32_t first_subset_state, SubsetBook& book,
                                        const std::set<uint32_t>& changed, UnitInlineBudget& budget) {
  for (uint32_t j = first_subset_state; j < table.num_states; ++j) {
    if (budget.aborted() || budget.time_exceeded()) return;
    const std::vector<uint32_t> members = members_of(book, j);
    const bool touched =
        !changed.empty() && std::any_of(members.begin(), members.end(), [&](uint32_t m) { return changed.contains(m); });
    if (!touched) continue;
    std::optional<ActionRow> action = build_merged_action_row(table, members, book, budget);
    if (!action) continue;
    std::optional<GotoRow> gotos = build_merged_goto_row(table, members, book, budget);
    if (!gotos) continue;
    table.action[j] = std::move(*action);
    table.goto_rows[j] = std::move(*gotos);
    if (table.advance.size() == table.num_states) table.advance[j] = union_advance_rows(table, members);
  }
}

}  // namespace zorvane::glr

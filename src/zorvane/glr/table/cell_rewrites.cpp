#include "zorvane/glr/table/cell_rewrites.hpp"

#include <algorithm>
#include <cstdlib>

#include "zorvane/glr/table/pass_helpers.hpp"
#include "zorvane/glr/table/predecessors.hpp"
#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

void normalize_guarded_effects(std::vector<GuardedStackShift>& effects) {
  for (GuardedStackShift& e : effects) {
    for (StackShiftGuard& g : e.guards) {
      std::sort(g.states.begin(), g.states.end());
      g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
    }
    std::stable_sort(e.guards.begin(), e.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    e.guards.erase(std::unique(e.guards.begin(), e.guards.end()), e.guards.end());
  }
  std::erase_if(effects, [](const GuardedStackShift& e) { return e.pushes.empty(); });
  std::sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

}  // namespace

bool is_stack_inline_candidate(const Action& action) {
  if (action.is<action::Reduce>()) return true;
  const auto* sp = action.get_if<action::Split>();
  return sp != nullptr && !sp->reduces.empty() && !sp->accept;
}

StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table, const Predecessors& preds,
                                                              uint32_t state, uint32_t terminal,
                                                              const Action& action, StackEffectCaches& caches,
                                                              std::vector<ReadRecord>& reads,
                                                              UnitInlineBudget& budget) {
  if (!is_stack_inline_candidate(action)) return {std::nullopt, 0};
  StackEffectVisiting visiting;
  std::optional<StackEffectResult> r = stack_effects_for_action(table, preds, state, terminal, state, action,
                                                                StackEffectFrame{}, caches, visiting, reads,
                                                                budget);
  if (!r) return {std::nullopt, 1};
  if (r->effects.empty()) return {std::nullopt, 2};
  if (const auto* red = action.get_if<action::Reduce>(); red && red->pop == 1 && r->origin_dependent &&
      std::all_of(r->effects.begin(), r->effects.end(), [](const auto& e) { return e.pushes.size() == 1; })) {
    return {std::nullopt, 3};
  }
  std::vector<GuardedStackShift> effects = std::move(r->effects);
  normalize_guarded_effects(effects);
  if (effects.empty()) return {std::nullopt, 5};
  const bool guarded = std::any_of(effects.begin(), effects.end(), [](const auto& e) { return !e.guards.empty(); });
  if (guarded) {
    if (table.construction == GlrTableConstruction::ExperimentalCoreMerged) return {std::nullopt, 5};
    const uint64_t limit = util::switches::max_guarded_stack_effects();
    if (limit != 0 && effects.size() > limit) return {std::nullopt, 5};
    return {Action(action::GuardedStackShifts{std::move(effects)}), 6};
  }
  std::vector<StackShift> shifts;
  shifts.reserve(effects.size());
  for (GuardedStackShift& e : effects) shifts.push_back({e.pop, std::move(e.pushes)});
  if (!util::switches::disable_stack_shift_predecessor_canonicalization()) {
    canonicalize_stack_shift_predecessors_by_goto_superset(table, shifts);
  }
  std::optional<Action> a = stack_shift_action(std::move(shifts));
  if (!a) return {std::nullopt, 5};
  return {std::move(a), 6};
}

bool is_trivial_origin_dependent_one_push(const GLRTable& table, const Predecessors& preds, uint32_t state,
                                          uint32_t terminal, const Action& action, std::vector<ReadRecord>& reads) {
  const auto* red = action.get_if<action::Reduce>();
  if (red == nullptr || red->pop != 1 || state >= preds.size() || preds[state].empty()) return false;
  bool passed = false;
  for (uint32_t p : preds[state]) {
    const ShiftTarget* g = table.goto_rows.at(p).get(red->nonterminal);
    if (g == nullptr) continue;
    const Action* b = table.action.at(g->target).get(terminal);
    if (b == nullptr) continue;
    reads.push_back({{state, terminal}, {g->target, terminal}});
    const auto* sh = b->get_if<action::Shift>();
    if (sh == nullptr || !sh->replace_top || table.forwarded_shifts.contains({g->target, terminal})) return false;
    passed = true;
  }
  return passed;
}

std::optional<uint32_t> unit_reduce_destination(const GLRTable& table, const Predecessors& preds, uint32_t state,
                                                uint32_t nonterminal) {
  if (state >= preds.size()) return std::nullopt;
  std::optional<uint32_t> dest;
  for (uint32_t p : preds[state]) {
    const ShiftTarget* g = table.goto_rows.at(p).get(nonterminal);
    if (g == nullptr) continue;
    if (g->replace_top) return std::nullopt;
    if (dest && *dest != g->target) return std::nullopt;
    if (!dest) {
      if (!(table.goto_rows.at(g->target) == table.goto_rows.at(state))) return std::nullopt;
      dest = g->target;
    }
  }
  return dest;
}

void UnitInlineDependencies::record_reads(std::vector<ReadRecord>& reads) {
  for (const auto& [reader, read] : reads) {
    if (reader != read) readers_[read].push_back(reader);
  }
  reads.clear();
}

std::vector<CellRef> UnitInlineDependencies::worklist_for_changes(const std::vector<CellRef>& changed) const {
  std::set<CellRef> out(changed.begin(), changed.end());
  for (const CellRef& c : changed) {
    if (auto it = readers_.find(c); it != readers_.end()) out.insert(it->second.begin(), it->second.end());
  }
  return {out.begin(), out.end()};
}

UnitInlineOutcome try_inline_unit_reductions_for_cell_inner(GLRTable& table, const Predecessors& preds,
                                                            uint32_t state, uint32_t terminal, Action action,
                                                            SubsetBook& book, std::set<CellRef>& in_progress,
                                                            CellRef top, UnitInlineDependencies& dependencies,
                                                            UnitInlineBudget& budget) {
  using Kind = UnitInlineOutcome::Kind;
  if (!budget.charge_stack_visit()) return {Kind::Failed, std::nullopt};
  // Destinations chain through distinct cells; the bound keeps a long chain
  // under a generous visit budget from exhausting the thread's stack.
  if (in_progress.size() >= kMaxFrameRecursion) return {Kind::Failed, std::nullopt};
  const CellRef cell{state, terminal};
  auto [it, inserted] = in_progress.insert(cell);
  if (!inserted) return {Kind::Unchanged, std::nullopt};
  struct Erase {
    std::set<CellRef>& s;
    std::set<CellRef>::iterator it;
    ~Erase() { s.erase(it); }
  } erase{in_progress, it};

  PendingAction pending;
  std::vector<ReduceEntry> work;
  switch (action.kind()) {
    case ActionKind::Shift: {
      const auto& s = action.as<action::Shift>();
      pending.shift = ShiftTarget{s.target, s.replace_top};
      break;
    }
    case ActionKind::Reduce: {
      const auto& r = action.as<action::Reduce>();
      work.push_back({r.nonterminal, r.pop});
      break;
    }
    case ActionKind::Split: {
      const auto& sp = action.as<action::Split>();
      pending.shift = sp.shift;
      pending.accept = sp.accept;
      work = sp.reduces;
      break;
    }
    case ActionKind::Accept:
      pending.accept = true;
      break;
    default:
      return {Kind::Unchanged, std::nullopt};
  }
  bool changed = false;
  for (const ReduceEntry& r : work) {
    std::optional<uint32_t> d;
    if (r.pop == 1) d = unit_reduce_destination(table, preds, state, r.nonterminal);
    if (!d) {
      pending.reduces.push_back(r);
      continue;
    }
    if (CellRef{*d, terminal} != top) dependencies.add({*d, terminal}, top);
    const Action* b = table.action.at(*d).get(terminal);
    if (b == nullptr) {
      pending.reduces.push_back(r);
      continue;
    }
    const Action copy = *b;
    UnitInlineOutcome inner = try_inline_unit_reductions_for_cell_inner(table, preds, *d, terminal, copy, book,
                                                                        in_progress, top, dependencies, budget);
    changed = true;
    if (inner.kind == Kind::Failed) return {Kind::Failed, std::nullopt};
    if (inner.kind == Kind::Replaced && !inner.action) continue;
    const Action& merged = inner.kind == Kind::Unchanged ? copy : *inner.action;
    if (!merge_action_into_pending(table, pending, merged, book, budget)) return {Kind::Failed, std::nullopt};
  }
  if (!changed) return {Kind::Unchanged, std::nullopt};
  return {Kind::Replaced, PendingAction::maybe_finish(std::move(pending))};
}

}  // namespace zorvane::glr

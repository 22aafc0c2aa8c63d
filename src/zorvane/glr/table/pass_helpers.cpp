#include "zorvane/glr/table/pass_helpers.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::glr {

uint32_t map_state(const StateMap& map, uint32_t state) {
  ZORVANE_ASSERT(state < map.size(), "index out of range: the len is {} but the index is {}", map.size(),
                 state);
  return map[state];
}

void remap_action_targets_in_place(Action& a, const StateMap& map) {
  switch (a.kind()) {
    case ActionKind::Shift: {
      auto& s = a.as_mut<action::Shift>();
      s.target = map_state(map, s.target);
      break;
    }
    case ActionKind::StackShifts: {
      auto& l = a.as_mut<action::StackShifts>().shifts;
      for (StackShift& s : l) {
        for (uint32_t& p : s.pushes) p = map_state(map, p);
      }
      normalize_stack_shifts(l);
      break;
    }
    case ActionKind::GuardedStackShifts: {
      for (GuardedStackShift& s : a.as_mut<action::GuardedStackShifts>().shifts) {
        for (StackShiftGuard& g : s.guards) {
          for (uint32_t& st : g.states) st = map_state(map, st);
          util::sort_unique(g.states);
        }
        for (uint32_t& p : s.pushes) p = map_state(map, p);
      }
      break;
    }
    case ActionKind::Split: {
      auto& s = a.as_mut<action::Split>();
      if (s.shift) s.shift->target = map_state(map, s.shift->target);
      break;
    }
    case ActionKind::ReplaceShifts: {
      auto& r = a.as_mut<action::ReplaceShifts>();
      std::vector<uint32_t> states;
      if (r.states) {
        states.reserve(r.states->size());
        for (uint32_t s : *r.states) states.push_back(map_state(map, s));
      }
      util::sort_unique(states);
      r.states = std::make_shared<const std::vector<uint32_t>>(std::move(states));
      break;
    }
    default:
      break;
  }
}

Action remap_action_targets(const Action& action, const StateMap& map) {
  Action out = action;
  remap_action_targets_in_place(out, map);
  return out;
}

void remap_action_row_targets_in_place(ActionRow& row, const StateMap& map) {
  row.expand_runtime_rows_to_sparse();
  ZORVANE_ASSERT(row.form() == ActionRowForm::Sparse,
                 "internal error: entered unreachable code: runtime row should have been expanded");
  row.for_each_value_mut([&](Action& a) { remap_action_targets_in_place(a, map); });
}

void remap_goto_row_targets_in_place(GotoRow& row, const StateMap& map) {
  row.for_each_mut([&](uint32_t, ShiftTarget& g) { g.target = map_state(map, g.target); });
}

namespace {

template <class Visit>
void visit_targets(const Action& a, Visit&& visit) {
  switch (a.kind()) {
    case ActionKind::Shift:
      visit(a.as<action::Shift>().target);
      break;
    case ActionKind::StackShifts:
      for (const StackShift& s : a.as<action::StackShifts>().shifts) {
        for (uint32_t p : s.pushes) visit(p);
      }
      break;
    case ActionKind::GuardedStackShifts:
      for (const GuardedStackShift& s : a.as<action::GuardedStackShifts>().shifts) {
        for (const StackShiftGuard& g : s.guards) {
          for (uint32_t st : g.states) visit(st);
        }
        for (uint32_t p : s.pushes) visit(p);
      }
      break;
    case ActionKind::Split:
      if (const auto& sh = a.as<action::Split>().shift) visit(sh->target);
      break;
    case ActionKind::ReplaceShifts:
      if (const auto& l = a.as<action::ReplaceShifts>().states) {
        for (uint32_t s : *l) visit(s);
      }
      break;
    default:
      break;
  }
}

}  // namespace

void collect_action_targets(const Action& action, std::vector<uint32_t>& out) {
  visit_targets(action, [&](uint32_t s) { out.push_back(s); });
}

void push_action_targets(const Action& action, std::vector<uint8_t>& seen, std::vector<uint32_t>& out) {
  visit_targets(action, [&](uint32_t s) {
    if (s < seen.size() && !seen[s]) {
      seen[s] = 1;
      out.push_back(s);
    }
  });
}

void normalize_stack_shifts(std::vector<StackShift>& list) {
  std::sort(list.begin(), list.end(), [](const StackShift& a, const StackShift& b) {
    if (a.pop != b.pop) return a.pop < b.pop;
    return a.pushes < b.pushes;
  });
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::optional<Action> stack_shift_action(std::vector<StackShift> list) {
  normalize_stack_shifts(list);
  if (list.empty()) return std::nullopt;
  if (list.size() == 1 && list[0].pushes.size() == 1 && list[0].pop <= 1) {
    return Action::shift(list[0].pushes[0], list[0].pop == 1);
  }
  return Action(action::StackShifts{std::move(list)});
}

}  // namespace zorvane::glr

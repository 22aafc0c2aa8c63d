#include "zorvane/glr/table/stack_effect_frames.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::glr {

namespace {

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Intersects an existing guard at `depth` or inserts a new one; false when
// the intersection is empty.
bool merge_guard(StackEffectFrame& f, uint32_t depth, std::vector<uint32_t> states) {
  sort_unique(states);
  for (StackShiftGuard& g : f.guards) {
    if (g.pop != depth) continue;
    std::vector<uint32_t> both;
    std::set_intersection(g.states.begin(), g.states.end(), states.begin(), states.end(), std::back_inserter(both));
    if (both.empty()) return false;
    g.states = std::move(both);
    return true;
  }
  if (states.empty()) return false;
  f.guards.push_back({depth, std::move(states)});
  std::stable_sort(f.guards.begin(), f.guards.end(),
                   [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
  return true;
}

void replace_top(StackEffectFrame& f, uint32_t target) {
  if (f.pushes.empty()) {
    ++f.pop;
    f.pushes.push_back(target);
  } else {
    f.pushes.back() = target;
  }
}

void apply_goto(StackEffectFrame& f, const ShiftTarget& g) {
  if (g.replace_top) {
    replace_top(f, g.target);
  } else {
    f.pushes.push_back(g.target);
  }
}

void pop_frame(StackEffectFrame& f, uint32_t p) {
  const auto n = static_cast<uint32_t>(f.pushes.size());
  if (p > n) {
    f.pop += p - n;
    f.pushes.clear();
  } else {
    f.pushes.resize(n - p);
  }
}

const GotoRow& goto_row(const GLRTable& t, uint32_t s) {
  ZORVANE_ASSERT(s < t.goto_rows.size(), "index out of range: the len is {} but the index is {}", t.goto_rows.size(),
                 s);
  return t.goto_rows[s];
}

const ActionRow& action_row(const GLRTable& t, uint32_t s) {
  ZORVANE_ASSERT(s < t.action.size(), "index out of range: the len is {} but the index is {}", t.action.size(), s);
  return t.action[s];
}

bool collect(const GLRTable& table, uint32_t terminal, uint32_t state, const Action& action, StackEffectFrame frame,
             std::set<StackEffectVisitKey>& visiting, std::vector<GuardedStackShift>& out, uint64_t& accepts);

bool collect_body(const GLRTable& table, uint32_t terminal, uint32_t state, const Action& action,
                  const StackEffectFrame& frame, std::set<StackEffectVisitKey>& visiting,
                  std::vector<GuardedStackShift>& out, uint64_t& accepts) {
  switch (action.kind()) {
    case ActionKind::Shift: {
      const auto& s = action.as<action::Shift>();
      StackEffectFrame f = frame;
      if (s.replace_top && !table.forwarded_shifts.contains({state, terminal})) {
        replace_top(f, s.target);
      } else {
        f.pushes.push_back(s.target);
      }
      out.push_back(f.effect());
      return false;
    }
    case ActionKind::StackShifts:
      for (const StackShift& s : action.as<action::StackShifts>().shifts) {
        StackEffectFrame f = frame;
        pop_frame(f, s.pop);
        f.pushes.insert(f.pushes.end(), s.pushes.begin(), s.pushes.end());
        out.push_back(f.effect());
      }
      return false;
    case ActionKind::GuardedStackShifts:
      for (const GuardedStackShift& s : action.as<action::GuardedStackShifts>().shifts) {
        StackEffectFrame f = frame;
        const ComposeOutcome o = compose_guarded_shift_with_frame(f, s);
        if (o == ComposeOutcome::Unsupported) return true;
        if (o == ComposeOutcome::Ok) out.push_back(f.effect());
      }
      return false;
    case ActionKind::Reduce: {
      const auto& r = action.as<action::Reduce>();
      std::vector<StackEffectFrame> frames;
      StackEffectFrame base = frame;
      const auto n = static_cast<uint32_t>(base.pushes.size());
      if (r.pop < n) {
        base.pushes.resize(n - r.pop);
        if (const ShiftTarget* g = goto_row(table, base.pushes.back()).get(r.nonterminal)) {
          apply_goto(base, *g);
          frames.push_back(std::move(base));
        }
      } else {
        pop_frame(base, r.pop);
        const uint32_t d = base.pop;
        for (uint32_t u = 0; u < table.num_states; ++u) {
          const ShiftTarget* g = goto_row(table, u).get(r.nonterminal);
          if (g == nullptr) continue;
          StackEffectFrame f = base;
          if (!merge_guard(f, d, {u})) continue;
          apply_goto(f, *g);
          frames.push_back(std::move(f));
        }
      }
      std::sort(frames.begin(), frames.end());
      frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
      for (StackEffectFrame& f : frames) {
        const uint32_t top = f.pushes.back();
        const Action* next = action_row(table, top).get(terminal);
        if (next == nullptr) continue;
        if (collect(table, terminal, top, *next, std::move(f), visiting, out, accepts)) return true;
      }
      return false;
    }
    case ActionKind::Split: {
      const auto& sp = action.as<action::Split>();
      if (sp.accept) ++accepts;
      if (sp.shift && collect(table, terminal, state, Action::shift(sp.shift->target, sp.shift->replace_top), frame,
                              visiting, out, accepts)) {
        return true;
      }
      for (const ReduceEntry& r : sp.reduces) {
        if (collect(table, terminal, state, Action::reduce(r.nonterminal, r.pop), frame, visiting, out, accepts)) {
          return true;
        }
      }
      return false;
    }
    case ActionKind::Accept:
      ++accepts;
      return false;
    case ActionKind::ReplaceShifts: {
      const auto& states = action.as<action::ReplaceShifts>().states;
      if (states) {
        for (uint32_t s : *states) {
          StackEffectFrame f = frame;
          replace_top(f, s);
          out.push_back(f.effect());
        }
      }
      return false;
    }
    case ActionKind::Skip:
      out.push_back(frame.effect());
      return false;
  }
  return true;
}

bool collect(const GLRTable& table, uint32_t terminal, uint32_t state, const Action& action, StackEffectFrame frame,
             std::set<StackEffectVisitKey>& visiting, std::vector<GuardedStackShift>& out, uint64_t& accepts) {
  // A chain of nullable reductions can grow frames without ever repeating a
  // key; the path bound keeps hostile grammars from exhausting the stack.
  if (visiting.size() >= kMaxFrameRecursion) return true;
  StackEffectVisitKey key{frame, state, terminal, static_cast<uint8_t>(action.kind())};
  auto [it, inserted] = visiting.insert(std::move(key));
  if (!inserted) return true;
  const bool failed = collect_body(table, terminal, state, action, std::get<0>(*it), visiting, out, accepts);
  visiting.erase(it);
  return failed;
}

}  // namespace

ComposeOutcome compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& shift) {
  const auto n = static_cast<uint32_t>(frame.pushes.size());
  uint32_t max_depth = 0;
  for (const StackShiftGuard& g : shift.guards) {
    if (g.states.empty()) return ComposeOutcome::Impossible;
    max_depth = std::max(max_depth, g.pop);
    if (g.pop < n) {
      std::vector<uint32_t> sorted = g.states;
      sort_unique(sorted);
      if (!std::binary_search(sorted.begin(), sorted.end(), frame.pushes[n - 1 - g.pop])) {
        return ComposeOutcome::Impossible;
      }
    } else if (!merge_guard(frame, frame.pop + (g.pop - n), g.states)) {
      return ComposeOutcome::Impossible;
    }
  }
  if (!shift.guards.empty() && max_depth > shift.pop) return ComposeOutcome::Unsupported;
  pop_frame(frame, shift.pop);
  frame.pushes.insert(frame.pushes.end(), shift.pushes.begin(), shift.pushes.end());
  return ComposeOutcome::Ok;
}

bool collect_suffix_effects_from_frame(const GLRTable& table, uint32_t terminal, uint32_t state,
                                       const Action& action, StackEffectFrame frame,
                                       std::set<StackEffectVisitKey>& visiting, std::vector<GuardedStackShift>& out,
                                       uint64_t& accepts) {
  return collect(table, terminal, state, action, std::move(frame), visiting, out, accepts);
}

}  // namespace zorvane::glr

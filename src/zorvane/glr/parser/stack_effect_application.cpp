#include "zorvane/glr/parser/stack_effect_application.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "zorvane/glr/gss/walk.hpp"
#include "zorvane/glr/parser/parser_env.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::glr {

namespace {
constexpr size_t kSinglePathBound = 64;
}  // namespace

ParserGSS push_states(ParserGSS stacks, std::span<const uint32_t> states) {
  for (uint32_t s : states) stacks = stacks.push(s);
  return stacks;
}

ParserGSS apply_push_sequences(const ParserGSS& stacks,
                               std::span<const std::span<const uint32_t>> sequences) {
  if (sequences.empty()) return ParserGSS();
  if (sequences.size() == 1) return push_states(stacks, sequences[0]);
  const auto& first = sequences[0];
  size_t k = 0;
  while (k < first.size()) {
    uint32_t s = first[first.size() - 1 - k];
    bool all = std::all_of(sequences.begin(), sequences.end(), [&](const auto& q) {
      return q.size() > k && q[q.size() - 1 - k] == s;
    });
    if (!all) break;
    ++k;
  }
  ParserGSS result;
  for (const auto& q : sequences) merge_into(result, push_states(stacks, q.first(q.size() - k)));
  if (k == 0) return result;
  return push_states(std::move(result), first.last(k));
}

ParserGSS apply_stack_shifts(ParserGSS stacks, std::span<const StackShift> shifts) {
  if (shifts.empty() || stacks.is_empty()) return ParserGSS();
  if (std::optional<VirtualStack> v = try_virtual_stack(stacks)) {
    uint32_t p = shifts[0].pop;
    bool open = std::all_of(shifts.begin(), shifts.end(), [&](const StackShift& s) {
      return s.pop == p && !s.pushes.empty();
    });
    if (open) {
      bool singles = std::all_of(shifts.begin(), shifts.end(),
                                 [](const StackShift& s) { return s.pushes.size() == 1; });
      if (singles) {
        std::vector<uint32_t> targets;
        targets.reserve(shifts.size());
        for (const StackShift& s : shifts) targets.push_back(s.pushes[0]);
        bool ascending = std::adjacent_find(targets.begin(), targets.end(),
                                            [](uint32_t a, uint32_t b) { return a >= b; }) ==
                         targets.end();
        std::optional<ParserGSS> r =
            ascending ? into_gss_after_popping_and_pushing_unique_single_branches(*v, p, targets)
                      : into_gss_after_popping_and_pushing_single_branches(*v, p, targets);
        if (r) return std::move(*r);
      }
      std::vector<std::span<const uint32_t>> branches;
      branches.reserve(shifts.size());
      for (const StackShift& s : shifts) branches.emplace_back(s.pushes);
      if (auto r = into_gss_after_popping_and_pushing_branches(std::move(*v), p, branches)) {
        return std::move(*r);
      }
    }
  }
  {
    std::vector<StackEffect> effects;
    effects.reserve(shifts.size());
    for (const StackShift& s : shifts) effects.push_back({s.pop, s.pushes});
    size_t bound = stack_effect_to_stacks_fallback_disabled() ? 0 : kSinglePathBound;
    if (auto r = apply_stack_effects_to_single_concrete_path(stacks, effects, bound)) {
      return std::move(*r);
    }
  }
  // General road: one pop per distinct pop count, in order of first appearance.
  std::vector<std::pair<uint32_t, std::vector<std::span<const uint32_t>>>> groups;
  for (const StackShift& s : shifts) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == s.pop; });
    if (it == groups.end()) {
      groups.emplace_back(s.pop, std::vector<std::span<const uint32_t>>{});
      it = std::prev(groups.end());
    }
    it->second.emplace_back(s.pushes);
  }
  ParserGSS result;
  for (const auto& [pop, seqs] : groups) {
    ParserGSS p = pop_exact(stacks, pop);
    if (p.is_empty()) continue;
    merge_into(result, apply_push_sequences(p, seqs));
  }
  return result;
}

ParserGSS apply_replace_shifts(ParserGSS stacks, std::span<const uint32_t> targets) {
  if (targets.empty() || stacks.is_empty()) return ParserGSS();
  if (std::optional<VirtualStack> v = try_virtual_stack(stacks)) {
    bool ascending = std::adjacent_find(targets.begin(), targets.end(),
                                        [](uint32_t a, uint32_t b) { return a >= b; }) ==
                     targets.end();
    std::optional<ParserGSS> r =
        ascending ? into_gss_after_popping_and_pushing_unique_single_branches(std::move(*v), 1, targets)
                  : into_gss_after_popping_and_pushing_single_branches(std::move(*v), 1, targets);
    if (r) return std::move(*r);
  }
  ParserGSS p = pop_exact(stacks, 1);
  ParserGSS result;
  if (p.is_empty()) return result;
  for (uint32_t t : targets) merge_into(result, p.push(t));
  return result;
}

std::optional<ShiftTarget> effective_pure_frontier_shift(const GLRTable& table, uint32_t state,
                                                         uint32_t terminal, const Action& action) {
  if (const auto* r = action.get_if<action::ReplaceShifts>()) {
    if (r->states && r->states->size() == 1) return ShiftTarget{(*r->states)[0], true};
    return std::nullopt;
  }
  if (const auto* s = action.get_if<action::StackShifts>()) {
    if (s->shifts.size() == 1 && s->shifts[0].pushes.size() == 1 && s->shifts[0].pop <= 1) {
      return ShiftTarget{s->shifts[0].pushes[0], s->shifts[0].pop == 1};
    }
    return std::nullopt;
  }
  if (const auto* s = action.get_if<action::Shift>()) {
    bool replace = s->replace_top && !table.forwarded_shifts.contains({state, terminal});
    return ShiftTarget{s->target, replace};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Guarded stack shifts.

const GuardedShiftCellIndex* guarded_cell_index(const GLRTable& table, uint32_t state,
                                                uint32_t terminal) {
  if (state >= table.guarded_shift_index.size()) return nullptr;
  const auto& m = table.guarded_shift_index[state];
  auto it = m.find(terminal);
  return it == m.end() ? nullptr : &it->second;
}

namespace {

bool guard_admits(const StackShiftGuard& g, uint32_t state) {
  return std::binary_search(g.states.begin(), g.states.end(), state);
}

// The stacks whose state at `depth` (0 = top) passes the guard; the states
// above that depth are kept. A walk (walk.hpp) of one frame per level: a
// guard may sit as deep as a rule is long.
struct GuardFilter {
  using Call = std::pair<ParserGSS, uint64_t>;
  using Result = ParserGSS;
  struct Frame {
    ParserGSS g;
    uint64_t depth;
    std::vector<uint32_t> tops;
    size_t next = 0;
    ParserGSS out;
  };
  const StackShiftGuard& guard;

  std::optional<ParserGSS> enter(Call call, std::vector<Frame>& frames) {
    const ParserGSS& g = call.first;
    uint64_t depth = call.second;
    if (g.is_empty() || depth >= g.max_depth()) return ParserGSS();
    std::vector<uint32_t> tops = upper_children_keys(*g.root());
    if (depth == 0) {
      ParserGSS out;
      for (uint32_t t : tops) {
        if (guard_admits(guard, t)) merge_into(out, g.isolate(t));
      }
      return out;
    }
    frames.push_back(Frame{std::move(call.first), depth, std::move(tops), 0, ParserGSS()});
    return std::nullopt;
  }
  std::optional<Call> next(Frame& f) {
    if (f.next == f.tops.size()) return std::nullopt;
    return Call{f.g.pop_top_value(f.tops[f.next]), f.depth - 1};
  }
  void give(Frame& f, ParserGSS below) {
    if (!below.is_empty()) merge_into(f.out, below.push(f.tops[f.next]));
    ++f.next;
  }
  ParserGSS leave(Frame& f) { return std::move(f.out); }
};

ParserGSS filter_at_depth(const ParserGSS& g, uint64_t depth, const StackShiftGuard& guard) {
  GuardFilter w{guard};
  return run_walk(w, {g, depth});
}

ParserGSS apply_guarded_general(const ParserGSS& stacks, std::span<const GuardedStackShift> shifts) {
  ParserGSS result;
  for (const GuardedStackShift& sh : shifts) {
    // Guards are tested where they stand, so a guard deeper than the pop
    // filters exactly as it does on a single stack.
    ParserGSS current = stacks;
    for (const StackShiftGuard& guard : sh.guards) {
      current = filter_at_depth(current, guard.pop, guard);
      if (current.is_empty()) break;
    }
    if (current.is_empty()) continue;
    ParserGSS popped = pop_exact(current, sh.pop);
    if (popped.is_empty()) continue;
    merge_into(result, push_states(std::move(popped), sh.pushes));
  }
  return result;
}

}  // namespace

bool guarded_stack_shifts_are_decidable_from_vstack(const VirtualStack& v,
                                                    std::span<const GuardedStackShift> shifts) {
  if (v.whole_stack_visible()) return true;
  uint64_t d = v.concrete_depth();
  for (const GuardedStackShift& sh : shifts) {
    bool rejected = false;
    for (const StackShiftGuard& g : sh.guards) {
      if (g.pop >= d) return false;
      std::optional<uint32_t> s = v.state_at_depth(g.pop);
      ZORVANE_ASSERT(s.has_value(), "guard depth lies within visible virtual-stack prefix");
      if (!guard_admits(g, *s)) {
        rejected = true;
        break;
      }
    }
    if (!rejected && sh.pop > d) return false;
  }
  return true;
}

ParserGSS apply_guarded_stack_shifts_to_vstack(const VirtualStack& v,
                                               std::span<const GuardedStackShift> shifts,
                                               const GuardedShiftCellIndex* index) {
  uint64_t depth = v.concrete_depth();
  std::vector<size_t> selected;
  if (index == nullptr) {
    selected.resize(shifts.size());
    for (size_t i = 0; i < shifts.size(); ++i) selected[i] = i;
  } else {
    std::map<uint32_t, uint32_t> hits;
    for (uint32_t gp : index->guard_pops) {
      std::optional<uint32_t> s = v.state_at_depth(gp);
      if (!s) continue;
      auto it = index->by_guard_key.find({gp, *s});
      if (it == index->by_guard_key.end()) continue;
      for (uint32_t i : it->second) ++hits[i];
    }
    for (const auto& [i, n] : hits) {
      if (i < index->guard_counts.size() && n == index->guard_counts[i]) selected.push_back(i);
    }
    selected.insert(selected.end(), index->unguarded_indices.begin(),
                    index->unguarded_indices.end());
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  }
  std::vector<std::pair<uint32_t, std::vector<std::span<const uint32_t>>>> groups;
  std::vector<uint32_t> pop_only;
  for (size_t i : selected) {
    if (i >= shifts.size()) continue;
    const GuardedStackShift& sh = shifts[i];
    bool pass = std::all_of(sh.guards.begin(), sh.guards.end(), [&](const StackShiftGuard& g) {
      std::optional<uint32_t> s = v.state_at_depth(g.pop);
      return s && guard_admits(g, *s);
    });
    if (!pass || sh.pop > depth) continue;
    if (sh.pushes.empty()) {
      pop_only.push_back(sh.pop);
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == sh.pop; });
    if (it == groups.end()) {
      groups.emplace_back(sh.pop, std::vector<std::span<const uint32_t>>{});
      it = std::prev(groups.end());
    }
    it->second.emplace_back(sh.pushes);
  }
  ParserGSS result;
  for (const auto& [pop, seqs] : groups) {
    if (auto g = into_gss_after_popping_and_pushing_branches(v, pop, seqs)) {
      merge_into(result, std::move(*g));
    }
  }
  for (uint32_t pop : pop_only) {
    VirtualStack w = v;
    if (w.pop(pop) == 0) merge_into(result, std::move(w).into_gss());
  }
  return result;
}

ParserGSS apply_guarded_stack_shifts_from_vstack(VirtualStack v,
                                                 std::span<const GuardedStackShift> shifts,
                                                 const GuardedShiftCellIndex* index) {
  if (guarded_stack_shifts_are_decidable_from_vstack(v, shifts)) {
    return apply_guarded_stack_shifts_to_vstack(v, shifts, index);
  }
  return apply_guarded_stack_shifts(std::move(v).into_gss(), shifts, index);
}

std::optional<ParserGSS> apply_guarded_stack_shifts_fast(const ParserGSS& stacks,
                                                         std::span<const GuardedStackShift> shifts,
                                                         const GuardedShiftCellIndex* index) {
  if (std::optional<VirtualStack> v = try_virtual_stack(stacks)) {
    if (guarded_stack_shifts_are_decidable_from_vstack(*v, shifts)) {
      return apply_guarded_stack_shifts_to_vstack(*v, shifts, index);
    }
  }
  return std::nullopt;
}

ParserGSS apply_guarded_stack_shifts(ParserGSS stacks, std::span<const GuardedStackShift> shifts,
                                     const GuardedShiftCellIndex* index) {
  if (shifts.empty() || stacks.is_empty()) return ParserGSS();
  if (auto r = apply_guarded_stack_shifts_fast(stacks, shifts, index)) return std::move(*r);
  return apply_guarded_general(stacks, shifts);
}

bool stack_may_apply_guarded_shifts(const ParserGSS& stacks,
                                    std::span<const GuardedStackShift> shifts) {
  if (std::optional<VirtualStack> v = try_virtual_stack(stacks); v && v->whole_stack_visible()) {
    for (const GuardedStackShift& sh : shifts) {
      VirtualStack w = *v;
      uint64_t reached = 0;
      bool pass = true;
      for (const StackShiftGuard& g : sh.guards) {
        if (g.pop < reached || w.pop(g.pop - reached) > 0) {
          pass = false;
          break;
        }
        reached = g.pop;
        std::optional<uint32_t> top = w.top();
        if (!top || !guard_admits(g, *top)) {
          pass = false;
          break;
        }
      }
      if (!pass) continue;
      VirtualStack fresh = *v;
      if (fresh.pop(sh.pop) == 0) return true;
    }
    return false;
  }
  return !apply_guarded_stack_shifts(stacks, shifts, nullptr).is_empty();
}

}  // namespace zorvane::glr

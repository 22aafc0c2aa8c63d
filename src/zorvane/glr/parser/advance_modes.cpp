#include "zorvane/glr/parser/advance_modes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "zorvane/glr/gss/semantic_key.hpp"
#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/parser/stack_effect_application.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/saturating.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t step_limit_for_depth(const GLRTable& table, uint64_t depth) {
  // Without a cycle of reductions, one stack reduces at most about once per
  // (state, height) pair before it shifts: heights grow only through empty
  // reductions, at most once per state in a row.
  uint64_t states = uint64_t{table.num_states} + 2;
  uint64_t limit = util::sat_mul(util::sat_mul(states, depth + states), 2);
  return std::max<uint64_t>(limit, 4096);
}

[[noreturn]] void fail_reduction_limit(uint32_t terminal, uint64_t limit) {
  invariant::fail_compilation_resource_limit(fmt::format(
      "parser advance on terminal {} exceeded {} reduction steps (the table's reductions cycle "
      "without shifting)",
      terminal, limit));
}

void trace_det_step(const GLRTable& table, AdvanceProfile* prof, uint32_t state,
                    const VirtualStack& v, const Action* a) {
  if (prof == nullptr || !prof->trace) return;
  prof->trace->det_steps.push_back(trace_action_summary(table, state, v.to_gss(), a));
}

void set_exit(AdvanceProfile* prof, DetExitReason reason, uint32_t state = 0) {
  if (prof == nullptr) return;
  prof->det_exit_reason = static_cast<uint32_t>(reason);
  prof->det_exit_state = state;
}

void apply_target(VirtualStack& v, uint32_t target, bool replace) {
  if (replace) {
    v.replace_top(target);
  } else {
    v.push(target);
  }
}

// The deterministic loop. `split_allowed`: hand a Split without accept to
// `advance_split_from_vstack` (the raw entry stops at every Split).
AdvancedBranch det_loop(const GLRTable& table, VirtualStack v, uint32_t terminal,
                        bool split_allowed, AdvanceProfile* prof) {
  uint64_t limit = step_limit_for_depth(table, v.floor->max_depth() + v.concrete_depth());
  uint64_t steps = 0;
  while (true) {
    std::optional<uint32_t> s = v.top();
    if (!s) {
      set_exit(prof, DetExitReason::kNoTop);
      return {std::move(v), false};
    }
    const Action* a = action_of(table, *s, terminal);
    if (prof != nullptr) ++prof->n_det_action_lookups;
    trace_det_step(table, prof, *s, v, a);
    if (a == nullptr) {
      set_exit(prof, DetExitReason::kNoAction, *s);
      return {std::move(v), false};
    }
    switch (a->kind()) {
      case ActionKind::Shift: {
        const auto& sh = a->as<action::Shift>();
        apply_target(v, sh.target, shift_replaces(table, *s, terminal, sh));
        set_exit(prof, DetExitReason::kConsumed);
        return {std::move(v), true};
      }
      case ActionKind::StackShifts:
        set_exit(prof, DetExitReason::kConsumed);
        return {apply_stack_shifts(std::move(v).into_gss(), a->as<action::StackShifts>().shifts),
                true};
      case ActionKind::GuardedStackShifts:
        set_exit(prof, DetExitReason::kConsumed);
        return {apply_guarded_stack_shifts_from_vstack(std::move(v),
                                                       a->as<action::GuardedStackShifts>().shifts,
                                                       guarded_cell_index(table, *s, terminal)),
                true};
      case ActionKind::ReplaceShifts: {
        const auto& r = a->as<action::ReplaceShifts>();
        std::span<const uint32_t> targets;
        if (r.states) targets = *r.states;
        set_exit(prof, DetExitReason::kConsumed);
        return {apply_replace_shifts(std::move(v).into_gss(), targets), true};
      }
      case ActionKind::Skip:
        set_exit(prof, DetExitReason::kConsumed);
        return {std::move(v), true};
      case ActionKind::Accept:
        set_exit(prof, DetExitReason::kAccept, *s);
        return {std::move(v), false};
      case ActionKind::Split: {
        const auto& sp = a->as<action::Split>();
        if (split_allowed && !sp.accept) {
          std::optional<ShiftTarget> shift = sp.shift;
          if (shift) {
            shift->replace_top = shift_replaces(table, *s, terminal,
                                                action::Shift{shift->target, shift->replace_top});
          }
          if (auto r = advance_split_from_vstack(table, v, terminal, shift, sp.reduces)) {
            set_exit(prof, DetExitReason::kConsumed);
            return {std::move(*r), true};
          }
        }
        set_exit(prof, DetExitReason::kSplitUndecided, *s);
        return {std::move(v), false};
      }
      case ActionKind::Reduce: {
        const auto& red = a->as<action::Reduce>();
        if (++steps > limit) fail_reduction_limit(terminal, limit);
        if (red.pop >= v.concrete_depth()) {
          Clock::time_point t0 = prof != nullptr ? Clock::now() : Clock::time_point{};
          ParserGSS g = into_gss_after_popping(std::move(v), red.pop);
          std::vector<PureShift> shifts;
          if (!g.is_empty()) {
            for (uint32_t u : upper_children_keys(*g.root())) {
              if (prof != nullptr) ++prof->n_det_goto_lookups;
              if (const ShiftTarget* t = goto_of(table, u, red.nonterminal)) {
                shifts.push_back({u, t->target, t->replace_top});
              }
            }
          }
          g = rebuild_floor_cross_from_shifts(std::move(g), shifts);
          if (prof != nullptr) {
            ++prof->n_floor_crossings;
            ++prof->n_det_popn_ops;
            prof->det_floor_cross_ns += util::ns_since(t0);
          }
          std::optional<VirtualStack> w = try_virtual_stack(g);
          if (!w) {
            set_exit(prof, g.is_empty() ? DetExitReason::kNoAction
                                        : DetExitReason::kCrossingWithoutView);
            return {std::move(g), false};
          }
          v = std::move(*w);
          continue;
        }
        v.pop(red.pop);
        std::optional<uint32_t> u = v.top();
        ZORVANE_ASSERT(u.has_value(), "a pop inside the visible part leaves a top");
        if (prof != nullptr) ++prof->n_det_goto_lookups;
        const ShiftTarget* t = goto_of(table, *u, red.nonterminal);
        if (t == nullptr) {
          set_exit(prof, DetExitReason::kNoAction);
          return {ParserGSS(), false};
        }
        apply_target(v, t->target, t->replace_top);
        if (prof != nullptr) ++prof->n_reduces_above_floor;
        continue;
      }
    }
  }
}

}  // namespace

ParserGSS AdvancedBranch::into_gss() && {
  if (auto* g = std::get_if<ParserGSS>(&stacks)) return std::move(*g);
  return std::move(std::get<VirtualStack>(stacks)).into_gss();
}

uint64_t reduction_step_limit(const GLRTable& table, const ParserGSS& stacks) {
  return step_limit_for_depth(table, stacks.max_depth());
}

bool shift_replaces(const GLRTable& table, uint32_t state, uint32_t terminal,
                    const action::Shift& s) {
  if (!s.replace_top) return false;
  return table.forwarded_shifts.empty() || !table.forwarded_shifts.contains({state, terminal});
}

const Action* action_of(const GLRTable& table, uint32_t state, uint32_t terminal) {
  if (state >= table.action.size()) return nullptr;
  return table.action[state].get(terminal);
}

const ShiftTarget* goto_of(const GLRTable& table, uint32_t state, uint32_t nonterminal) {
  if (state >= table.goto_rows.size()) return nullptr;
  return table.goto_rows[state].get(nonterminal);
}

std::optional<VirtualStack> single_concrete_path_as_vstack(const ParserGSS& stacks) {
  auto single = stacks.try_single_stack_bounded(64);
  if (!single) return std::nullopt;
  return try_virtual_stack(ParserGSS::from_single_stack(std::move(single->first), single->second));
}

ParserGSS rebuild_floor_cross_from_shifts(ParserGSS stacks, std::span<const PureShift> shifts) {
  bool any_replace =
      std::any_of(shifts.begin(), shifts.end(), [](const PureShift& s) { return s.replace; });
  if (any_replace) return apply_top_pure_shifts(stacks, shifts);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  pairs.reserve(shifts.size());
  for (const PureShift& s : shifts) pairs.emplace_back(s.state, s.target);
  return remap_top_values_owned(std::move(stacks), pairs);
}

bool advance_deterministically(const GLRTable& table, ParserGSS& stacks, uint32_t terminal,
                               AdvanceProfile* prof) {
  std::optional<VirtualStack> v = try_virtual_stack(stacks);
  if (!v) v = single_concrete_path_as_vstack(stacks);
  if (!v) {
    set_exit(prof, DetExitReason::kNoView);
    return false;
  }
  if (prof != nullptr) {
    prof->deterministic_entered = true;
    prof->vstack_len = static_cast<uint32_t>(v->concrete_depth());
  }
  AdvancedBranch r = det_loop(table, std::move(*v), terminal, true, prof);
  bool done = r.done;
  stacks = std::move(r).into_gss();
  return done;
}

AdvancedBranch advance_deterministically_from_vstack_raw(const GLRTable& table, VirtualStack v,
                                                         uint32_t terminal, AdvanceProfile* prof) {
  return det_loop(table, std::move(v), terminal, false, prof);
}

std::optional<ParserGSS> advance_split_from_vstack(const GLRTable& table, const VirtualStack& v,
                                                   uint32_t terminal,
                                                   const std::optional<ShiftTarget>& shift,
                                                   std::span<const ReduceEntry> reduces,
                                                   AdvanceProfile* prof) {
  ParserGSS result;
  if (shift) {
    VirtualStack w = v;
    apply_target(w, shift->target, shift->replace_top);
    result = std::move(w).into_gss();
  }
  for (const ReduceEntry& r : reduces) {
    VirtualStack w = v;
    if (w.pop(r.pop) > 0) return std::nullopt;
    std::optional<uint32_t> u = w.top();
    if (!u) return std::nullopt;
    const ShiftTarget* t = goto_of(table, *u, r.nonterminal);
    if (t == nullptr) return std::nullopt;
    apply_target(w, t->target, t->replace_top);
    AdvancedBranch b = advance_deterministically_from_vstack_raw(table, std::move(w), terminal, prof);
    if (!b.done) return std::nullopt;
    if (auto* g = std::get_if<ParserGSS>(&b.stacks)) {
      merge_into(result, std::move(*g));
    } else {
      result = absorb_vstack_same_acc_owned(std::move(result),
                                            std::move(std::get<VirtualStack>(b.stacks)));
    }
  }
  return result;
}

AdvancedBranch advance_reduce_branch(const GLRTable& table, ParserGSS stacks, uint32_t target,
                                     bool replace, uint32_t terminal, AdvanceProfile* prof) {
  std::optional<VirtualStack> v = try_virtual_stack(stacks);
  if (!v) {
    ParserGSS g = (replace ? pop_exact(stacks, 1) : stacks).push(target);
    bool done = advance_deterministically(table, g, terminal, prof);
    return {std::move(g), done};
  }
  apply_target(*v, target, replace);
  return advance_deterministically_from_vstack_raw(table, std::move(*v), terminal, prof);
}

std::vector<std::pair<uint32_t, ParserGSS>> reduce_sources_from_isolated(const ParserGSS& stacks,
                                                                         size_t length) {
  std::vector<std::pair<uint32_t, ParserGSS>> out;
  ParserGSS p = stacks.popn(static_cast<int64_t>(length));
  if (p.is_empty()) return out;
  if (std::optional<uint32_t> s = p.single_top_value()) {
    ParserGSS g = p.isolate(*s);
    if (!g.is_empty()) out.emplace_back(*s, std::move(g));
    return out;
  }
  for (uint32_t s : upper_children_keys(*p.root())) out.emplace_back(s, p.isolate(s));
  return out;
}

std::vector<ReduceBranch> reduce_branches_from_isolated(const GLRTable& table,
                                                        const ParserGSS& stacks,
                                                        uint32_t nonterminal, size_t length) {
  std::vector<ReduceBranch> out;
  if (std::optional<VirtualStack> v = try_virtual_stack(stacks)) {
    if (v->pop(length) == 0) {
      if (std::optional<uint32_t> e = v->top()) {
        if (const ShiftTarget* t = goto_of(table, *e, nonterminal)) {
          out.push_back({std::move(*v).into_gss(), t->target, t->replace_top});
          return out;
        }
      }
    }
  }
  for (auto& [s, p] : reduce_sources_from_isolated(stacks, length)) {
    if (const ShiftTarget* t = goto_of(table, s, nonterminal)) {
      out.push_back({std::move(p), t->target, t->replace_top});
    }
  }
  return out;
}

std::optional<ParserGSS> try_collapse_small_reduce_fanout(const GLRTable& table,
                                                          const ParserGSS& stacks,
                                                          uint32_t terminal) {
  if (try_virtual_stack(stacks)) return std::nullopt;
  std::optional<uint32_t> s = stacks.single_exclusive_top_value();
  if (!s) return std::nullopt;
  const Action* a = action_of(table, *s, terminal);
  if (a == nullptr || a->kind() != ActionKind::Reduce) return std::nullopt;
  const auto& red = a->as<action::Reduce>();
  std::vector<ReduceBranch> branches =
      reduce_branches_from_isolated(table, stacks, red.nonterminal, red.pop);
  if (branches.size() < 2 || branches.size() > 8) return std::nullopt;
  std::optional<ParserGSS> kept;
  for (ReduceBranch& b : branches) {
    AdvancedBranch r =
        advance_reduce_branch(table, std::move(b.stacks), b.target, b.replace, terminal);
    if (!r.done) return std::nullopt;
    ParserGSS g = std::move(r).into_gss();
    if (g.is_empty()) return std::nullopt;
    if (!kept) {
      kept = std::move(g);
    } else if (!kept->eq(g)) {
      return std::nullopt;
    }
  }
  return kept;
}

std::optional<ParserGSS> advance_pure_frontier_shifts(const GLRTable& table,
                                                      const ParserGSS& stacks, uint32_t terminal) {
  if (stacks.is_empty()) return std::nullopt;
  std::vector<uint32_t> tops = upper_children_keys(*stacks.root());
  if (tops.size() < 2) return std::nullopt;
  std::vector<PureShift> shifts;
  for (uint32_t h : tops) {
    const Action* a = action_of(table, h, terminal);
    if (a == nullptr) continue;
    if (const auto* r = a->get_if<action::ReplaceShifts>()) {
      if (!r->states || r->states->size() != 1) return std::nullopt;
      shifts.push_back({h, (*r->states)[0], true});
    } else if (const auto* ss = a->get_if<action::StackShifts>()) {
      if (ss->shifts.size() != 1 || ss->shifts[0].pushes.size() != 1 || ss->shifts[0].pop > 1) {
        return std::nullopt;
      }
      shifts.push_back({h, ss->shifts[0].pushes[0], ss->shifts[0].pop == 1});
    } else if (const auto* sh = a->get_if<action::Shift>()) {
      shifts.push_back({h, sh->target, shift_replaces(table, h, terminal, *sh)});
    } else {
      return std::nullopt;
    }
  }
  if (shifts.empty()) return std::nullopt;
  if (auto r = try_apply_selective_top_pure_shifts(stacks, shifts)) return r;
  return apply_top_pure_shifts(stacks, shifts);
}

std::optional<ParserGSS> try_advance_uniform_deterministic_frontier(const GLRTable& table,
                                                                    const ParserGSS& stacks,
                                                                    uint32_t terminal) {
  constexpr int kMaxReductions = 16;
  std::optional<uint32_t> s0 = stacks.single_exclusive_top_value();
  if (!s0 || *s0 >= table.action.size()) return std::nullopt;
  const Action* a0 = action_of(table, *s0, terminal);
  if (a0 == nullptr || a0->kind() != ActionKind::Reduce) return std::nullopt;
  ParserGSS x = stacks;
  int reductions = 0;
  while (true) {
    std::optional<uint32_t> t = x.single_exclusive_top_value();
    if (!t) return std::nullopt;
    if (*t >= table.action.size()) return ParserGSS();
    const Action* a = action_of(table, *t, terminal);
    if (a == nullptr) return ParserGSS();
    if (const auto* sh = a->get_if<action::Shift>()) {
      return (shift_replaces(table, *t, terminal, *sh) ? x.popn(1) : x).push(sh->target);
    }
    if (const auto* ss = a->get_if<action::StackShifts>()) {
      if (ss->shifts.size() != 1) return std::nullopt;
      return apply_stack_shifts(x, ss->shifts);
    }
    if (const auto* r = a->get_if<action::ReplaceShifts>()) {
      if (!r->states || r->states->size() != 1) return std::nullopt;
      return apply_replace_shifts(x, *r->states);
    }
    const auto* red = a->get_if<action::Reduce>();
    if (red == nullptr) return std::nullopt;
    ParserGSS p = x.popn(red->pop);
    if (p.is_empty()) return ParserGSS();
    std::optional<uint32_t> u = p.single_exclusive_top_value();
    if (!u) return std::nullopt;
    const ShiftTarget* g = goto_of(table, *u, red->nonterminal);
    if (g == nullptr) return ParserGSS();
    x = (g->replace_top ? p.popn(1) : p).push(g->target);
    if (++reductions == kMaxReductions) return std::nullopt;
  }
}

namespace {

struct NondetPass {
  const GLRTable& table;
  uint32_t terminal;
  AdvanceProfile* prof;
  ParserGSS& result;
  ParserGSS& pending;

  void join_result(ParserGSS g) {
    if (prof != nullptr) ++prof->n_nondet_merges;
    merge_into(result, std::move(g));
  }

  void push_result(uint32_t target, const ParserGSS& base) {
    if (prof != nullptr) ++prof->n_nondet_merges;
    result = absorb_push_same_acc(std::move(result), target, base);
  }

  void reduce(const ParserGSS& g, uint32_t nonterminal, uint32_t length) {
    for (ReduceBranch& b : reduce_branches_from_isolated(table, g, nonterminal, length)) {
      if (prof != nullptr) ++prof->n_nondet_reduce_ops;
      Clock::time_point t0 = prof != nullptr ? Clock::now() : Clock::time_point{};
      AdvancedBranch r =
          advance_reduce_branch(table, std::move(b.stacks), b.target, b.replace, terminal);
      if (prof != nullptr) prof->nondet_det_ns += util::ns_since(t0);
      if (prof != nullptr) ++prof->n_nondet_merges;
      if (!r.done) {
        merge_into(pending, std::move(r).into_gss());
      } else if (auto* gss = std::get_if<ParserGSS>(&r.stacks)) {
        merge_into(result, std::move(*gss));
      } else {
        result = absorb_vstack_same_acc_owned(std::move(result),
                                              std::move(std::get<VirtualStack>(r.stacks)));
      }
    }
  }

  void apply(uint32_t s, const Action& a, ParserGSS g) {
    switch (a.kind()) {
      case ActionKind::Shift: {
        const auto& sh = a.as<action::Shift>();
        push_result(sh.target, shift_replaces(table, s, terminal, sh) ? g.popn(1) : g);
        return;
      }
      case ActionKind::StackShifts:
        join_result(apply_stack_shifts(std::move(g), a.as<action::StackShifts>().shifts));
        return;
      case ActionKind::GuardedStackShifts: {
        const auto& list = a.as<action::GuardedStackShifts>().shifts;
        const GuardedShiftCellIndex* index = guarded_cell_index(table, s, terminal);
        if (std::optional<VirtualStack> v = try_virtual_stack(g)) {
          join_result(apply_guarded_stack_shifts_from_vstack(std::move(*v), list, index));
        } else {
          join_result(apply_guarded_stack_shifts(std::move(g), list, index));
        }
        return;
      }
      case ActionKind::ReplaceShifts: {
        const auto& r = a.as<action::ReplaceShifts>();
        std::span<const uint32_t> targets;
        if (r.states) targets = *r.states;
        join_result(apply_replace_shifts(std::move(g), targets));
        return;
      }
      case ActionKind::Reduce: {
        const auto& red = a.as<action::Reduce>();
        reduce(g, red.nonterminal, red.pop);
        return;
      }
      case ActionKind::Split: {
        const auto& sp = a.as<action::Split>();
        ParserGSS work = g;
        Clock::time_point t0 = prof != nullptr ? Clock::now() : Clock::time_point{};
        bool done = advance_deterministically(table, work, terminal);
        if (prof != nullptr) prof->nondet_det_ns += util::ns_since(t0);
        if (done) {
          join_result(std::move(work));
          return;
        }
        if (sp.shift) {
          bool replace = shift_replaces(table, s, terminal,
                                        action::Shift{sp.shift->target, sp.shift->replace_top});
          push_result(sp.shift->target, replace ? g.popn(1) : g);
        }
        for (const ReduceEntry& r : sp.reduces) reduce(g, r.nonterminal, r.pop);
        return;
      }
      case ActionKind::Skip:
        join_result(std::move(g));
        return;
      case ActionKind::Accept:
        return;
    }
  }
};

}  // namespace

ParserGSS advance_nondeterministically(const GLRTable& table, ParserGSS stacks, uint32_t terminal,
                                       AdvanceProfile* prof) {
  uint64_t limit = reduction_step_limit(table, stacks);
  uint64_t passes = 0;
  ParserGSS result;
  ParserGSS processed = stacks;
  std::optional<GssSemanticKeyInterner> keys;
  uint32_t processed_key = 0;
  ParserGSS current = std::move(stacks);
  while (true) {
    if (++passes > limit) fail_reduction_limit(terminal, limit);
    if (current.is_empty()) return result;
    std::vector<uint32_t> tops = upper_children_keys(*current.root());
    if (prof != nullptr) {
      ++prof->n_nondet_waves;
      if (prof->trace) {
        AdvanceTraceWave wave;
        wave.wave_index = prof->n_nondet_waves - 1;
        wave.frontier_states = tops;
        for (uint32_t s : tops) {
          wave.branches.push_back(trace_action_summary(table, s, current.isolate(s),
                                                       action_of(table, s, terminal)));
        }
        prof->trace->nondet_waves.push_back(std::move(wave));
      }
    }
    ParserGSS pending;
    NondetPass pass{table, terminal, prof, result, pending};
    for (uint32_t s : tops) {
      if (prof != nullptr) ++prof->n_nondet_branches;
      const Action* a = action_of(table, s, terminal);
      if (a == nullptr) continue;
      if (prof != nullptr) ++prof->n_nondet_isolates;
      pass.apply(s, *a, current.isolate(s));
    }
    if (pending.is_empty()) return result;
    // A stack's outcome depends on the stack alone, so stacks already taken
    // through a pass of this advance need no second pass. When every pending
    // stack was processed before, the advance is complete; without this test
    // a split that reduces back into stacks it has already shifted from adds
    // the same stacks again at another level on every pass, and their paths
    // multiply.
    if (!keys) {
      keys.emplace();
      processed_key = keys->key(processed);
    }
    merge_into(processed, pending);
    uint32_t key = keys->key(processed);
    if (key == processed_key) return result;
    processed_key = key;
    current = std::move(pending);
  }
}

}  // namespace zorvane::glr

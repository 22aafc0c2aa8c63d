#include "zorvane/glr/parser/advance.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/glr/gss/semantic_key.hpp"
#include "zorvane/glr/parser/advance_modes.hpp"
#include "zorvane/glr/parser/parser_env.hpp"
#include "zorvane/glr/parser/reference.hpp"
#include "zorvane/glr/parser/stack_effect_application.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point now_if(const AdvanceProfile* prof) {
  return prof != nullptr ? Clock::now() : Clock::time_point{};
}

void run_assertions(const GLRTable& table, const ParserGSS& before, uint32_t terminal,
                    const ParserGSS& after, uint8_t flags) {
  if ((flags & kAssertFastPathEquivalence) != 0) {
    assert_advance_matches_concrete_reference(table, before, terminal, after);
  }
  if ((flags & kAssertDistributivity) != 0) {
    assert_advance_distributes_over_concrete_paths(table, before, terminal, after);
  }
}

// The single-top direct cases; nothing when the general chain must run.
std::optional<ParserGSS> direct_single_top(const GLRTable& table, const ParserGSS& stacks,
                                           uint32_t terminal, AdvanceProfile* prof,
                                           Clock::time_point fast_t0) {
  std::optional<uint32_t> s = stacks.single_exclusive_top_value();
  if (!s || *s >= table.action.size()) return std::nullopt;
  const Action* a = action_of(table, *s, terminal);
  if (a == nullptr) return std::nullopt;
  if (prof != nullptr && prof->trace) {
    switch (a->kind()) {
      case ActionKind::Shift:
      case ActionKind::StackShifts:
      case ActionKind::GuardedStackShifts:
      case ActionKind::Reduce:
        prof->trace->det_steps.push_back(trace_action_summary(table, *s, stacks, a));
        break;
      default:
        break;
    }
  }
  auto applied = [&](auto&& f) -> ParserGSS {
    if (prof != nullptr) prof->fast_path_ns = util::ns_since(fast_t0);
    Clock::time_point t0 = now_if(prof);
    ParserGSS r = f();
    if (prof != nullptr) prof->stack_shift_apply_ns = util::ns_since(t0);
    return r;
  };
  switch (a->kind()) {
    case ActionKind::Shift: {
      const auto& sh = a->as<action::Shift>();
      if (prof != nullptr) prof->pure_shift = true;
      return applied([&] {
        return (shift_replaces(table, *s, terminal, sh) ? stacks.popn(1) : stacks).push(sh.target);
      });
    }
    case ActionKind::ReplaceShifts: {
      // The profiled road leaves this cell to the general chain.
      if (prof != nullptr) return std::nullopt;
      const auto& r = a->as<action::ReplaceShifts>();
      std::span<const uint32_t> targets;
      if (r.states) targets = *r.states;
      return apply_replace_shifts(stacks, targets);
    }
    case ActionKind::StackShifts:
      return applied([&] { return apply_stack_shifts(stacks, a->as<action::StackShifts>().shifts); });
    case ActionKind::GuardedStackShifts:
      return applied([&] {
        return apply_guarded_stack_shifts(stacks, a->as<action::GuardedStackShifts>().shifts,
                                          guarded_cell_index(table, *s, terminal));
      });
    case ActionKind::Reduce: {
      std::optional<ParserGSS> r = try_advance_uniform_deterministic_frontier(table, stacks, terminal);
      if (!r) r = try_collapse_small_reduce_fanout(table, stacks, terminal);
      if (r && prof != nullptr) {
        prof->fast_path_ns = util::ns_since(fast_t0);
        prof->stack_shift_apply_ns = prof->fast_path_ns;
      }
      return r;
    }
    default:
      return std::nullopt;
  }
}

std::string control_set_text(const std::set<uint32_t>& controls) {
  return fmt::format("{{{}}}", fmt::join(controls, ", "));
}

}  // namespace

ParserGSS advance_stacks_core_profiled(const GLRTable& table, ParserGSS stacks, uint32_t terminal,
                                       AdvanceProfile* prof) {
  Clock::time_point fast_t0 = now_if(prof);
  if (auto r = direct_single_top(table, stacks, terminal, prof, fast_t0)) return std::move(*r);
  if (prof != nullptr) prof->fast_path_ns = util::ns_since(fast_t0);

  Clock::time_point t0 = now_if(prof);
  if (auto r = advance_pure_frontier_shifts(table, stacks, terminal)) {
    if (prof != nullptr) {
      prof->pure_shift = true;
      prof->stack_shift_apply_ns = util::ns_since(t0);
    }
    return std::move(*r);
  }
  t0 = now_if(prof);
  bool done = advance_deterministically(table, stacks, terminal, prof);
  if (prof != nullptr) prof->det_ns = util::ns_since(t0);
  if (done) {
    if (prof != nullptr) prof->deterministic_finished = true;
    return stacks;
  }
  t0 = now_if(prof);
  if (auto r = advance_pure_frontier_shifts(table, stacks, terminal)) {
    if (prof != nullptr) {
      prof->pure_shift = true;
      prof->stack_shift_apply_ns += util::ns_since(t0);
    }
    return std::move(*r);
  }
  if (prof != nullptr) prof->nondeterministic_entered = true;
  t0 = now_if(prof);
  ParserGSS r = advance_nondeterministically(table, std::move(stacks), terminal, prof);
  if (prof != nullptr) prof->nondet_ns = util::ns_since(t0);
  return r;
}

ParserGSS advance_stacks_core(const GLRTable& table, ParserGSS stacks, uint32_t terminal) {
  return advance_stacks_core_profiled(table, std::move(stacks), terminal, nullptr);
}

ParserGSS control_closure(const GLRTable& table, const ParserGSS& stacks) {
  const std::set<uint32_t>& controls = table.control_terminals;
  if (controls.empty() || stacks.is_empty()) return stacks;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = controls.size();
  uint64_t limit = (n != 0 && table.num_states > kMax / n) ? kMax : n * table.num_states;
  limit = limit > kMax - 2 ? kMax : limit + 2;
  uint64_t passes = 0;
  ParserGSS x = stacks;
  while (true) {
    ParserGSS added;
    for (uint32_t c : controls) merge_into(added, advance_stacks_core(table, x, c));
    if (added.is_empty()) return x;
    ParserGSS next = ParserGSS(merge_upper<TerminalsDisallowed>(x.root(), added.root()));
    // Structural equality can miss a union that added nothing but came back
    // in another shape; comparing the stacks keeps a converged closure from
    // being reported as non-converging.
    if (next.eq(x)) return x;
    GssSemanticKeyInterner keys;
    if (keys.key(next) == keys.key(x)) return x;
    x = std::move(next);
    if (++passes == limit) {
      invariant::fail_compilation_resource_limit(
          fmt::format("linker control closure did not converge: states={} controls={}",
                      table.num_states, control_set_text(controls)));
    }
  }
}

ParserGSS close_control_stacks(const GLRTable& table, const ParserGSS& stacks) {
  return control_closure(table, stacks);
}

ParserGSS advance_stacks_with_control_closure(const GLRTable& table, ParserGSS stacks,
                                              uint32_t terminal) {
  if (table.control_terminals.empty()) return advance_stacks_core(table, std::move(stacks), terminal);
  return control_closure(table,
                         advance_stacks_core(table, control_closure(table, stacks), terminal));
}

ParserGSS advance_stacks(const GLRTable& table, const ParserGSS& stacks, uint32_t terminal) {
  ParserGSS result = advance_stacks_with_control_closure(table, stacks, terminal);
  if (table.control_terminals.empty()) {
    if (uint8_t flags = advance_assertion_flags()) run_assertions(table, stacks, terminal, result, flags);
  }
  return result;
}

ParserGSS advance_stacks_owned(const GLRTable& table, ParserGSS stacks, uint32_t terminal) {
  if (!table.control_terminals.empty()) {
    return advance_stacks_with_control_closure(table, std::move(stacks), terminal);
  }
  uint8_t flags = advance_assertion_flags();
  if (flags == 0) return advance_stacks_core(table, std::move(stacks), terminal);
  ParserGSS before = stacks;
  ParserGSS result = advance_stacks_core(table, std::move(stacks), terminal);
  run_assertions(table, before, terminal, result, flags);
  return result;
}

ParserGSS advance_control_closed_stacks(const GLRTable& table, const ParserGSS& stacks,
                                        uint32_t terminal) {
  ParserGSS r = advance_stacks_core(table, stacks, terminal);
  return table.control_terminals.empty() ? r : control_closure(table, r);
}

ParserGSS advance_control_closed_stacks_owned(const GLRTable& table, ParserGSS stacks,
                                              uint32_t terminal) {
  ParserGSS r = advance_stacks_core(table, std::move(stacks), terminal);
  return table.control_terminals.empty() ? r : control_closure(table, r);
}

Result<ParserGSS> try_advance_stacks(const GLRTable& table, const ParserGSS& stacks,
                                     uint32_t terminal) {
  return error::catch_internal_invariant([&] { return advance_stacks(table, stacks, terminal); });
}

std::pair<ParserGSS, AdvanceProfile> advance_stacks_profiled_core(const GLRTable& table,
                                                                  const ParserGSS& stacks,
                                                                  uint32_t terminal) {
  AdvanceProfile prof;
  Clock::time_point total_t0 = Clock::now();
  Clock::time_point t0 = Clock::now();
  ParserGSS own = stacks;
  prof.clone_ns = util::ns_since(t0);
  if (!own.is_empty()) prof.top_states = static_cast<uint32_t>(upper_children_keys(*own.root()).size());
  prof.gss_depth = own.max_depth();
  if (std::optional<VirtualStack> v = try_virtual_stack(own)) {
    prof.vstack_len = static_cast<uint32_t>(v->concrete_depth());
  }
  if (advance_trace_enabled()) prof.trace.emplace();
  ParserGSS r = advance_stacks_core_profiled(table, std::move(own), terminal, &prof);
  prof.total_ns = util::ns_since(total_t0);
  return {std::move(r), std::move(prof)};
}

std::pair<ParserGSS, AdvanceProfile> advance_stacks_profiled(const GLRTable& table,
                                                             const ParserGSS& stacks,
                                                             uint32_t terminal) {
  if (!table.control_terminals.empty()) {
    auto [r, prof] = advance_stacks_profiled_core(table, control_closure(table, stacks), terminal);
    return {control_closure(table, r), std::move(prof)};
  }
  auto out = advance_stacks_profiled_core(table, stacks, terminal);
  if (uint8_t flags = advance_assertion_flags()) {
    run_assertions(table, stacks, terminal, out.first, flags);
  }
  return out;
}

AdvanceTraceReduce trace_reduce_summary(const GLRTable& table, const ParserGSS& stacks,
                                        uint32_t lhs_nt, uint32_t pop_len) {
  AdvanceTraceReduce out;
  out.lhs_nt = lhs_nt;
  out.pop_len = pop_len;
  for (const auto& [e, g] : reduce_sources_from_isolated(stacks, pop_len)) {
    out.goto_sources.push_back(e);
    if (const ShiftTarget* t = goto_of(table, e, lhs_nt)) {
      out.goto_targets.push_back({e, t->target, t->replace_top});
    }
  }
  std::sort(out.goto_sources.begin(), out.goto_sources.end());
  out.goto_sources.erase(std::unique(out.goto_sources.begin(), out.goto_sources.end()),
                         out.goto_sources.end());
  std::stable_sort(out.goto_targets.begin(), out.goto_targets.end());
  out.goto_targets.erase(std::unique(out.goto_targets.begin(), out.goto_targets.end()),
                         out.goto_targets.end());
  if (lhs_nt < table.nonterminal_display_names.size()) {
    out.lhs_name = table.nonterminal_display_names[lhs_nt];
  }
  return out;
}

AdvanceTraceStep trace_action_summary(const GLRTable& table, uint32_t source_state,
                                      const ParserGSS& stacks, const Action* action) {
  AdvanceTraceStep step;
  step.source_state = source_state;
  if (action == nullptr) {
    step.action_kind = "none";
    return step;
  }
  switch (action->kind()) {
    case ActionKind::Shift: {
      const auto& s = action->as<action::Shift>();
      step.action_kind = "shift";
      step.shift_target = s.target;
      step.shift_replace = s.replace_top;
      break;
    }
    case ActionKind::StackShifts:
      step.action_kind = "stack-shifts";
      break;
    case ActionKind::GuardedStackShifts:
      step.action_kind = "guarded-stack-shifts";
      break;
    case ActionKind::Reduce: {
      const auto& r = action->as<action::Reduce>();
      step.action_kind = "reduce";
      step.reduces.push_back(trace_reduce_summary(table, stacks, r.nonterminal, r.pop));
      break;
    }
    case ActionKind::Split: {
      const auto& sp = action->as<action::Split>();
      step.action_kind = sp.accept ? "split-accept" : "split";
      if (sp.shift) {
        step.shift_target = sp.shift->target;
        step.shift_replace = sp.shift->replace_top;
      }
      for (const ReduceEntry& r : sp.reduces) {
        step.reduces.push_back(trace_reduce_summary(table, stacks, r.nonterminal, r.pop));
      }
      break;
    }
    case ActionKind::Accept:
      step.action_kind = "accept";
      break;
    case ActionKind::ReplaceShifts:
      step.action_kind = "replace-shifts";
      break;
    case ActionKind::Skip:
      step.action_kind = "skip";
      break;
  }
  return step;
}

}  // namespace zorvane::glr

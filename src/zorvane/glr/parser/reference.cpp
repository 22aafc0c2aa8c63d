#include "zorvane/glr/parser/reference.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/parser/advance_modes.hpp"
#include "zorvane/glr/parser/stack_effects.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::glr {

namespace {

ConcreteStacks enumerate(const ParserGSS& gss) {
  auto stacks = gss.to_stacks(kExplicitStackLimit);
  if (!stacks) invariant::fail_compilation_resource_limit("stack enumeration exceeded explicit limit");
  return std::move(*stacks);
}

bool acc_equal(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return a.shares_map_with(b) || (a.is_subset_of(b) && b.is_subset_of(a));
}

void enqueue_reduction(const GLRTable& table, const std::vector<uint32_t>& k,
                       const TerminalsDisallowed& a, uint32_t nonterminal, size_t n,
                       ConcreteStackMap& frontier, std::deque<std::vector<uint32_t>>& queue) {
  if (k.size() <= n) return;
  std::vector<uint32_t> r(k.begin(), k.end() - static_cast<ptrdiff_t>(n));
  const ShiftTarget* t = goto_of(table, r.back(), nonterminal);
  if (t == nullptr) return;
  if (t->replace_top) {
    r.back() = t->target;
  } else {
    r.push_back(t->target);
  }
  if (merge_concrete_path_accumulator(frontier, r, a)) queue.push_back(std::move(r));
}

bool guard_holds(const StackShiftGuard& g, const std::vector<uint32_t>& k) {
  if (k.size() <= g.pop) return false;
  return std::binary_search(g.states.begin(), g.states.end(), k[k.size() - 1 - g.pop]);
}

[[noreturn]] void fail_equality(const std::string& message, const ConcreteStacks& left,
                                const ConcreteStacks& right) {
  invariant::fail_internal_invariant(
      fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message,
                  concrete_stacks_text(left), concrete_stacks_text(right)));
}

bool lists_equal(const ConcreteStacks& a, const ConcreteStacks& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !acc_equal(a[i].second, b[i].second)) return false;
  }
  return true;
}

}  // namespace

ConcreteStacks normalized_concrete_stacks(const ParserGSS& gss) {
  ConcreteStacks out;
  for (auto& [k, a] : enumerate(gss)) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == k; });
    if (it != out.end()) {
      it->second = it->second.merge(a);
    } else {
      out.emplace_back(std::move(k), std::move(a));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second.pairs() < y.second.pairs();
  });
  return out;
}

std::string concrete_stacks_text(const ConcreteStacks& stacks) {
  std::string out = "[";
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("([{}], {})", fmt::join(stacks[i].first, ", "),
                       stacks[i].second.debug_string());
  }
  out += "]";
  return out;
}

std::optional<std::vector<uint32_t>> apply_concrete_stack_effect(std::span<const uint32_t> stack,
                                                                 size_t pop,
                                                                 std::span<const uint32_t> pushes) {
  if (stack.size() < pop) return std::nullopt;
  std::vector<uint32_t> out(stack.begin(), stack.end() - static_cast<ptrdiff_t>(pop));
  out.insert(out.end(), pushes.begin(), pushes.end());
  return out;
}

bool merge_concrete_path_accumulator(ConcreteStackMap& map, std::vector<uint32_t> stack,
                                     TerminalsDisallowed acc) {
  auto it = map.find(stack);
  if (it == map.end()) {
    map.emplace(std::move(stack), std::move(acc));
    return true;
  }
  TerminalsDisallowed m = it->second.merge(acc);
  if (acc_equal(m, it->second)) return false;
  it->second = std::move(m);
  return true;
}

ParserGSS concrete_reference_advance(const GLRTable& table, const ParserGSS& before,
                                     uint32_t terminal) {
  ConcreteStackMap frontier;
  ConcreteStackMap result;
  std::deque<std::vector<uint32_t>> queue;
  for (auto& [k, a] : enumerate(before)) {
    if (merge_concrete_path_accumulator(frontier, k, a)) queue.push_back(std::move(k));
  }
  // Reductions that cycle without shifting would grow the queue for ever.
  uint64_t limit = reduction_step_limit(table, before) * kExplicitStackLimit;
  uint64_t steps = 0;
  while (!queue.empty()) {
    if (++steps > limit) {
      invariant::fail_compilation_resource_limit(fmt::format(
          "concrete reference advance on terminal {} exceeded {} steps", terminal, limit));
    }
    std::vector<uint32_t> k = std::move(queue.front());
    queue.pop_front();
    TerminalsDisallowed a = frontier.at(k);
    if (k.empty()) continue;
    uint32_t top = k.back();
    const Action* act = action_of(table, top, terminal);
    if (act == nullptr) continue;
    auto add = [&](std::optional<std::vector<uint32_t>> r) {
      if (r) merge_concrete_path_accumulator(result, std::move(*r), a);
    };
    switch (act->kind()) {
      case ActionKind::Shift: {
        const auto& s = act->as<action::Shift>();
        uint32_t t[1] = {s.target};
        add(apply_concrete_stack_effect(k, shift_replaces(table, top, terminal, s) ? 1 : 0, t));
        break;
      }
      case ActionKind::StackShifts:
        for (const StackShift& s : act->as<action::StackShifts>().shifts) {
          add(apply_concrete_stack_effect(k, s.pop, s.pushes));
        }
        break;
      case ActionKind::GuardedStackShifts:
        for (const GuardedStackShift& s : act->as<action::GuardedStackShifts>().shifts) {
          bool all = std::all_of(s.guards.begin(), s.guards.end(),
                                 [&](const StackShiftGuard& g) { return guard_holds(g, k); });
          if (all) add(apply_concrete_stack_effect(k, s.pop, s.pushes));
        }
        break;
      case ActionKind::Reduce: {
        const auto& r = act->as<action::Reduce>();
        enqueue_reduction(table, k, a, r.nonterminal, r.pop, frontier, queue);
        break;
      }
      case ActionKind::Split: {
        const auto& sp = act->as<action::Split>();
        if (sp.shift) {
          uint32_t t[1] = {sp.shift->target};
          bool replace = shift_replaces(table, top, terminal,
                                        action::Shift{sp.shift->target, sp.shift->replace_top});
          add(apply_concrete_stack_effect(k, replace ? 1 : 0, t));
        }
        for (const ReduceEntry& r : sp.reduces) {
          enqueue_reduction(table, k, a, r.nonterminal, r.pop, frontier, queue);
        }
        break;
      }
      case ActionKind::Accept:
        break;
      case ActionKind::ReplaceShifts: {
        const auto& r = act->as<action::ReplaceShifts>();
        if (!r.states) break;
        for (uint32_t target : *r.states) {
          uint32_t t[1] = {target};
          add(apply_concrete_stack_effect(k, 1, t));
        }
        break;
      }
      case ActionKind::Skip:
        add(k);
        break;
    }
  }
  if (result.empty()) return ParserGSS();
  ConcreteStacks pairs(result.begin(), result.end());
  return ParserGSS::from_stacks(pairs);
}

void assert_advance_matches_concrete_reference(const GLRTable& table, const ParserGSS& before,
                                               uint32_t terminal, const ParserGSS& after) {
  ConcreteStacks expected = normalized_concrete_stacks(concrete_reference_advance(table, before, terminal));
  ConcreteStacks actual = normalized_concrete_stacks(after);
  if (lists_equal(actual, expected)) return;
  fail_equality(fmt::format("parser fast-path advance mismatch for terminal {}: construction={} before={}",
                            terminal, construction_name(table.construction),
                            concrete_stacks_text(normalized_concrete_stacks(before))),
                actual, expected);
}

void assert_advance_distributes_over_concrete_paths(const GLRTable& table,
                                                    const ParserGSS& before, uint32_t terminal,
                                                    const ParserGSS& after) {
  ConcreteStacks stacks = enumerate(before);
  if (stacks.size() <= 1) return;
  ParserGSS unioned;
  for (auto& [k, a] : stacks) {
    merge_into(unioned, advance_stacks_core(table, ParserGSS::from_single_stack(k, a), terminal));
  }
  ConcreteStacks actual = normalized_concrete_stacks(after);
  ConcreteStacks expected = normalized_concrete_stacks(unioned);
  if (lists_equal(actual, expected)) return;
  fail_equality(
      fmt::format("parser advance is not distributive over GSS path union for terminal {}: "
                  "construction={} before={}",
                  terminal, construction_name(table.construction),
                  concrete_stacks_text(normalized_concrete_stacks(before))),
      actual, expected);
}

}  // namespace zorvane::glr

// Differential support for characterisations: the table's own reaction to a
// terminal on explicit stacks, and the reaction a characterisation predicts.
// A characterisation is right when both give the same stacks on every
// reachable stack.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"

namespace zorvane::parser_dwa::templates::characterize::testing {

using Stack = std::vector<uint32_t>;

// A table with `n` states and no actions or gotos yet.
inline glr::GLRTable blank_table(uint32_t n, uint32_t terminals) {
  glr::GLRTable t;
  t.num_states = n;
  t.num_terminals = terminals;
  t.action.resize(n);
  t.goto_rows.resize(n);
  return t;
}

// Stacks after consuming terminal t from `start` (reductions closed, then one
// consuming action), or nullopt when the closure ran past `max_stacks`.
inline std::optional<std::set<Stack>> table_step(const glr::GLRTable& table, const Stack& start, uint32_t t,
                                                 size_t max_stacks = 2000, size_t max_depth = 40) {
  std::set<Stack> seen{start}, out;
  std::vector<Stack> work{start};
  bool overflow = false;
  auto push_work = [&](Stack s) {
    if (s.size() > max_depth || seen.size() > max_stacks) {
      overflow = true;
      return;
    }
    if (seen.insert(s).second) work.push_back(std::move(s));
  };
  auto reduce = [&](const Stack& s, uint32_t nt, uint32_t pop) {
    if (pop >= s.size()) return;
    Stack r(s.begin(), s.end() - pop);
    if (r.back() >= table.goto_rows.size()) return;
    const glr::ShiftTarget* g = table.goto_rows[r.back()].get(nt);
    if (g == nullptr) return;
    if (g->replace_top) r.pop_back();
    r.push_back(g->target);
    push_work(std::move(r));
  };
  auto effect = [&](const Stack& s, uint32_t pop, const std::vector<uint32_t>& pushes) {
    if (pop > s.size()) return;
    Stack r(s.begin(), s.end() - pop);
    r.insert(r.end(), pushes.begin(), pushes.end());
    out.insert(std::move(r));
  };
  for (size_t i = 0; i < work.size() && !overflow; ++i) {
    const Stack s = work[i];
    const glr::Action* a = s.back() < table.action.size() ? table.action[s.back()].get(t) : nullptr;
    if (a == nullptr) continue;
    using namespace glr::action;
    switch (a->kind()) {
      case glr::ActionKind::Shift:
        effect(s, a->as<Shift>().replace_top ? 1 : 0, {a->as<Shift>().target});
        break;
      case glr::ActionKind::Reduce:
        reduce(s, a->as<Reduce>().nonterminal, a->as<Reduce>().pop);
        break;
      case glr::ActionKind::Split: {
        const auto& sp = a->as<Split>();
        if (sp.shift) effect(s, sp.shift->replace_top ? 1 : 0, {sp.shift->target});
        for (const glr::ReduceEntry& r : sp.reduces) reduce(s, r.nonterminal, r.pop);
        break;
      }
      case glr::ActionKind::ReplaceShifts:
        for (uint32_t x : *a->as<ReplaceShifts>().states) effect(s, 1, {x});
        break;
      case glr::ActionKind::StackShifts:
        for (const glr::StackShift& ss : a->as<StackShifts>().shifts) effect(s, ss.pop, ss.pushes);
        break;
      case glr::ActionKind::GuardedStackShifts:
        for (const glr::GuardedStackShift& gs : a->as<GuardedStackShifts>().shifts) {
          bool holds = true;
          for (const glr::StackShiftGuard& g : gs.guards) {
            holds = holds && g.pop < s.size() &&
                    std::find(g.states.begin(), g.states.end(), s[s.size() - 1 - g.pop]) != g.states.end();
          }
          if (holds) effect(s, gs.pop, gs.pushes);
        }
        break;
      case glr::ActionKind::Skip:
        effect(s, 0, {});
        break;
      case glr::ActionKind::Accept:
        break;
    }
  }
  if (overflow) return std::nullopt;
  return out;
}

// Whether the top entries of `s` (top first) match `pop`.
inline bool matches_top(const Stack& s, const MatcherList& pop) {
  if (pop.size() > s.size()) return false;
  for (size_t i = 0; i < pop.size(); ++i) {
    if (!pop[i].matches(s[s.size() - 1 - i])) return false;
  }
  return true;
}

// The stacks a characterisation predicts for `start`.
inline std::set<Stack> characterization_step(const TerminalCharacterization& c, const Stack& start) {
  std::set<Stack> out;
  std::set<std::pair<Stack, uint32_t>> pending_seen;
  std::vector<std::pair<Stack, uint32_t>> pending;
  auto popped = [](const Stack& s, size_t n) { return Stack(s.begin(), s.end() - static_cast<ptrdiff_t>(n)); };
  auto add_pending = [&](Stack s, uint32_t nt) {
    if (s.empty()) return;  // no exposed state to take the goto from
    if (pending_seen.insert({s, nt}).second) pending.emplace_back(std::move(s), nt);
  };
  for (const InitialEscape& e : c.escapes) {
    if (!matches_top(start, e.pop)) continue;
    Stack r = popped(start, e.pop.size());
    r.insert(r.end(), e.pushes.begin(), e.pushes.end());
    out.insert(std::move(r));
  }
  for (const InitialReduce& e : c.reduces) {
    if (matches_top(start, e.pop)) add_pending(popped(start, e.pop.size()), e.nonterminal);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    const auto [s, nt] = pending[i];
    for (const NtEscape& e : c.nt_escapes) {
      if (e.source_nonterminal != nt || !matches_top(s, e.pop)) continue;
      Stack r = popped(s, e.pop.size());
      r.insert(r.end(), e.pushes.begin(), e.pushes.end());
      out.insert(std::move(r));
    }
    for (const NtRereduce& e : c.nt_rereduces) {
      if (e.source_nonterminal == nt && matches_top(s, e.pop)) {
        add_pending(popped(s, e.pop.size()), e.target_nonterminal);
      }
    }
  }
  return out;
}

// Stacks reachable from [0] by up to `steps` terminals (bounded in number).
inline std::set<Stack> reachable_stacks(const glr::GLRTable& table, uint32_t num_terminals, size_t steps,
                                        size_t max_stacks = 300) {
  std::set<Stack> all{{0}};
  std::vector<Stack> frontier{{0}};
  for (size_t k = 0; k < steps && all.size() < max_stacks; ++k) {
    std::vector<Stack> next;
    for (const Stack& s : frontier) {
      for (uint32_t t = 0; t < num_terminals; ++t) {
        auto r = table_step(table, s, t);
        if (!r) continue;
        for (const Stack& x : *r) {
          if (all.size() < max_stacks && all.insert(x).second) next.push_back(x);
        }
      }
    }
    frontier = std::move(next);
  }
  return all;
}

}  // namespace zorvane::parser_dwa::templates::characterize::testing

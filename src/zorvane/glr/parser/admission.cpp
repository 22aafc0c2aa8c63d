#include "zorvane/glr/parser/admission.hpp"

#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/glr/gss/semantic_key.hpp"
#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/parser/advance_modes.hpp"
#include "zorvane/glr/parser/parser_env.hpp"
#include "zorvane/glr/parser/reference.hpp"
#include "zorvane/glr/parser/stack_effect_application.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::glr {

namespace {

bool advance_rows_complete(const GLRTable& table) {
  return table.advance.size() == table.num_states;
}

uint32_t terminal_of_bit(const GLRTable& table, uint64_t d) {
  return d == table.num_terminals ? kEndOfInput : static_cast<uint32_t>(d);
}

std::vector<uint32_t> tops_of(const ParserGSS& g) {
  if (g.is_empty()) return {};
  return upper_children_keys(*g.root());
}

// Cheap test before a top state is looked at for one terminal.
bool row_filter_single(const GLRTable& table, uint32_t s, uint32_t t) {
  if (s >= table.action.size()) return false;
  if (advance_rows_complete(table)) {
    if (t != kEndOfInput && t >= table.num_terminals) return false;
    uint64_t b = t == kEndOfInput ? table.num_terminals : t;
    return s < table.advance.size() && table.advance[s].contains(b);
  }
  return table.action[s].get(t) != nullptr;
}

bool row_filter_bit(const GLRTable& table, uint32_t s, uint64_t d) {
  if (s >= table.action.size()) return false;
  if (advance_rows_complete(table)) return s < table.advance.size() && table.advance[s].contains(d);
  return table.action[s].get(terminal_of_bit(table, d)) != nullptr;
}

uint64_t engine_step_limit(const GLRTable& table, const ParserGSS& stacks) {
  uint64_t base = reduction_step_limit(table, stacks);
  return base > std::numeric_limits<uint64_t>::max() / 16 ? std::numeric_limits<uint64_t>::max()
                                                          : base * 16;
}

[[noreturn]] void fail_engine_limit(uint64_t limit) {
  invariant::fail_compilation_resource_limit(
      fmt::format("exact admission exceeded {} frontier steps", limit));
}

// Follows one reduction: the frontiers after the goto, in branch order.
template <class F>
void for_each_reduced_frontier(const GLRTable& table, const ParserGSS& frontier,
                               uint32_t nonterminal, uint32_t length, F&& f) {
  for (ReduceBranch& b : reduce_branches_from_isolated(table, frontier, nonterminal, length)) {
    ParserGSS base = b.replace ? pop_exact(b.stacks, 1) : b.stacks;
    if (base.is_empty()) continue;
    f(base.push(b.target));
  }
}

enum class Verdict : uint8_t { kAdmitted, kIgnored, kFollow };

// The admitting-actions rule. `reduces` receives the reductions to follow.
Verdict decide(const ParserGSS& isolated, uint32_t t, const Action& a, bool finish,
               std::vector<ReduceEntry>& reduces) {
  bool eoi = t == kEndOfInput;
  switch (a.kind()) {
    case ActionKind::Shift:
    case ActionKind::ReplaceShifts:
    case ActionKind::Skip:
      return finish ? Verdict::kIgnored : Verdict::kAdmitted;
    case ActionKind::StackShifts:
      if (finish) return Verdict::kIgnored;
      return apply_stack_shifts(isolated, a.as<action::StackShifts>().shifts).is_empty()
                 ? Verdict::kIgnored
                 : Verdict::kAdmitted;
    case ActionKind::GuardedStackShifts:
      if (finish) return Verdict::kIgnored;
      return stack_may_apply_guarded_shifts(isolated, a.as<action::GuardedStackShifts>().shifts)
                 ? Verdict::kAdmitted
                 : Verdict::kIgnored;
    case ActionKind::Reduce: {
      const auto& r = a.as<action::Reduce>();
      reduces.push_back({r.nonterminal, r.pop});
      return Verdict::kFollow;
    }
    case ActionKind::Split: {
      const auto& sp = a.as<action::Split>();
      if (eoi && sp.accept) return Verdict::kAdmitted;
      if (!finish && sp.shift) return Verdict::kAdmitted;
      reduces.insert(reduces.end(), sp.reduces.begin(), sp.reduces.end());
      return Verdict::kFollow;
    }
    case ActionKind::Accept:
      return eoi ? Verdict::kAdmitted : Verdict::kIgnored;
  }
  return Verdict::kIgnored;
}

// Work items of the set engines, deduplicated per graph shape and terminal.
struct SetQueue {
  std::deque<std::pair<ParserGSS, BitSet>> queue;
  std::unordered_map<uint32_t, BitSet> seen;
  GssSemanticKeyInterner interner;

  void enqueue(ParserGSS g, const BitSet& terminals) {
    if (g.is_empty() || terminals.is_empty()) return;
    uint32_t k = interner.key(g);
    auto it = seen.find(k);
    if (it == seen.end()) {
      seen.emplace(k, terminals);
      queue.emplace_back(std::move(g), terminals);
      return;
    }
    BitSet fresh = terminals.difference(it->second);
    if (fresh.is_empty()) return;
    it->second.union_with(fresh);
    queue.emplace_back(std::move(g), std::move(fresh));
  }
};

struct PendingReduce {
  uint32_t nonterminal;
  uint32_t pop;
  BitSet terminals;
};

void add_pending_reduce(std::vector<PendingReduce>& list, uint32_t nonterminal, uint32_t pop,
                        uint64_t bit, uint64_t len) {
  for (PendingReduce& p : list) {
    if (p.nonterminal == nonterminal && p.pop == pop) {
      p.terminals.set(bit);
      return;
    }
  }
  BitSet b(len);
  b.set(bit);
  list.push_back({nonterminal, pop, std::move(b)});
}

// The shared body of the two set engines. `admitted` null: stop at the
// first admitted terminal (returns true then).
bool run_set_engine(const GLRTable& table, const ParserGSS& stacks, const BitSet& candidates,
                    BitSet* admitted) {
  uint64_t len = candidates.len();
  SetQueue q;
  for (uint32_t s : tops_of(stacks)) q.enqueue(stacks.isolate(s), candidates);
  uint64_t limit = engine_step_limit(table, stacks);
  uint64_t steps = 0;
  while (!q.queue.empty()) {
    if (++steps > limit) fail_engine_limit(limit);
    auto [frontier, pending_set] = std::move(q.queue.front());
    q.queue.pop_front();
    BitSet open = admitted != nullptr ? pending_set.difference(*admitted) : pending_set;
    if (open.is_empty()) continue;
    for (uint32_t s : tops_of(frontier)) {
      if (!table.advance_row_intersects(s, open)) continue;
      ParserGSS isolated = frontier.isolate(s);
      std::vector<PendingReduce> pending;
      if (s < table.action.size()) {
        for (uint64_t d : open.iter_ones()) {
          if (d > table.num_terminals) break;
          if (admitted != nullptr && admitted->contains(d)) continue;
          if (!row_filter_bit(table, s, d)) continue;
          uint32_t u = terminal_of_bit(table, d);
          const Action* a = table.action[s].get(u);
          if (a == nullptr) continue;
          std::vector<ReduceEntry> reduces;
          Verdict v = decide(isolated, u, *a, false, reduces);
          if (v == Verdict::kAdmitted) {
            if (admitted == nullptr) return true;
            admitted->set(d);
          } else if (v == Verdict::kFollow) {
            for (const ReduceEntry& r : reduces) {
              add_pending_reduce(pending, r.nonterminal, r.pop, d, len);
            }
          }
        }
      }
      for (PendingReduce& p : pending) {
        BitSet rest = admitted != nullptr ? p.terminals.difference(*admitted) : p.terminals;
        if (rest.is_empty()) continue;
        for_each_reduced_frontier(table, isolated, p.nonterminal, p.pop,
                                  [&](ParserGSS next) { q.enqueue(std::move(next), rest); });
      }
    }
  }
  return false;
}

std::string set_bits_text(const BitSet& set) {
  std::vector<uint64_t> bits;
  for (uint64_t b : set.iter_ones()) bits.push_back(b);
  return fmt::format("[{}]", fmt::join(bits, ", "));
}

[[noreturn]] void fail_row_presence(const std::string& message, bool row, bool exact,
                                    const ParserGSS& stacks) {
  auto listed = stacks.to_stacks(kExplicitStackLimit);
  if (!listed) invariant::fail_internal_invariant("stack enumeration exceeded explicit limit");
  invariant::fail_internal_invariant(
      fmt::format("assertion `left == right` failed: {} stacks={}\n  left: {}\n right: {}", message,
                  concrete_stacks_text(*listed), row, exact));
}

bool row_presence_single(const GLRTable& table, const ParserGSS& stacks, uint32_t t) {
  for (uint32_t s : tops_of(stacks)) {
    if (advance_rows_complete(table)) {
      if (t != kEndOfInput && t >= table.num_terminals) return false;
      uint64_t b = t == kEndOfInput ? table.num_terminals : t;
      if (s < table.advance.size() && table.advance[s].contains(b)) return true;
    } else if (s < table.action.size() && table.action[s].get(t) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool exact_admission_may_advance_on_mode(const GLRTable& table, const ParserGSS& stacks,
                                         uint32_t terminal, bool finish) {
  std::deque<ParserGSS> queue;
  std::unordered_set<uint32_t> seen;
  GssSemanticKeyInterner interner;
  auto enqueue = [&](ParserGSS g) {
    if (g.is_empty()) return;
    if (seen.insert(interner.key(g)).second) queue.push_back(std::move(g));
  };
  for (uint32_t s : tops_of(stacks)) enqueue(stacks.isolate(s));
  uint64_t limit = engine_step_limit(table, stacks);
  uint64_t steps = 0;
  while (!queue.empty()) {
    if (++steps > limit) fail_engine_limit(limit);
    ParserGSS frontier = std::move(queue.front());
    queue.pop_front();
    for (uint32_t s : tops_of(frontier)) {
      if (!row_filter_single(table, s, terminal)) continue;
      const Action* a = table.action[s].get(terminal);
      if (a == nullptr) continue;
      ParserGSS isolated = frontier.isolate(s);
      std::vector<ReduceEntry> reduces;
      Verdict v = decide(isolated, terminal, *a, finish, reduces);
      if (v == Verdict::kAdmitted) return true;
      for (const ReduceEntry& r : reduces) {
        for_each_reduced_frontier(table, isolated, r.nonterminal, r.pop, enqueue);
      }
    }
  }
  return false;
}

bool exact_admission_may_advance_on_any(const GLRTable& table, const ParserGSS& stacks,
                                        const BitSet& terminals) {
  if (terminals.is_empty()) return false;
  return run_set_engine(table, stacks, terminals, nullptr);
}

BitSet exact_admission_admissible_terminals(const GLRTable& table, const ParserGSS& stacks,
                                            const BitSet& candidates) {
  BitSet admitted(candidates.len());
  if (candidates.is_empty()) return admitted;
  run_set_engine(table, stacks, candidates, &admitted);
  return admitted;
}

bool stack_may_advance_on_control_closed(const GLRTable& table, const ParserGSS& stacks,
                                         uint32_t terminal) {
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_may_advance_on_mode(table, stacks, terminal, false);
  }
  bool row = row_presence_single(table, stacks, terminal);
  if (assert_row_presence_exact_enabled()) {
    bool exact = exact_admission_may_advance_on_mode(table, stacks, terminal, false);
    if (row != exact) {
      fail_row_presence(fmt::format("RowPresenceExact mismatch for terminal {}: construction={}",
                                    terminal, construction_name(table.construction)),
                        row, exact, stacks);
    }
  }
  return row;
}

bool stack_may_advance_on(const GLRTable& table, const ParserGSS& stacks, uint32_t terminal) {
  if (table.control_terminals.empty()) {
    return stack_may_advance_on_control_closed(table, stacks, terminal);
  }
  return stack_may_advance_on_control_closed(table, control_closure(table, stacks), terminal);
}

bool stack_may_advance_on_any_control_closed(const GLRTable& table, const ParserGSS& stacks,
                                             const BitSet& terminals) {
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_may_advance_on_any(table, stacks, terminals);
  }
  bool row = false;
  for (uint32_t s : tops_of(stacks)) {
    if (table.advance_row_intersects(s, terminals)) {
      row = true;
      break;
    }
  }
  if (assert_row_presence_exact_enabled()) {
    bool exact = exact_admission_may_advance_on_any(table, stacks, terminals);
    if (row != exact) {
      fail_row_presence(fmt::format("RowPresenceExact mismatch for terminal set {}: construction={}",
                                    set_bits_text(terminals), construction_name(table.construction)),
                        row, exact, stacks);
    }
  }
  return row;
}

bool stack_may_advance_on_any(const GLRTable& table, const ParserGSS& stacks,
                              const BitSet& terminals) {
  if (table.control_terminals.empty()) {
    return stack_may_advance_on_any_control_closed(table, stacks, terminals);
  }
  return stack_may_advance_on_any_control_closed(table, control_closure(table, stacks), terminals);
}

BitSet stack_admissible_terminals(const GLRTable& table, const ParserGSS& stacks,
                                  const BitSet& candidates) {
  ParserGSS closed = table.control_terminals.empty() ? stacks : control_closure(table, stacks);
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_admissible_terminals(table, closed, candidates);
  }
  BitSet result(candidates.len());
  std::vector<uint32_t> tops = tops_of(closed);
  if (advance_rows_complete(table)) {
    for (uint32_t s : tops) {
      if (s >= table.advance.size()) continue;
      for (uint64_t d : table.advance[s].iter_ones()) {
        if (d < candidates.len() && candidates.contains(d)) result.set(d);
      }
    }
  } else {
    for (uint64_t d : candidates.iter_ones()) {
      if (d > table.num_terminals) break;
      uint32_t t = terminal_of_bit(table, d);
      for (uint32_t s : tops) {
        if (s < table.action.size() && table.action[s].get(t) != nullptr) {
          result.set(d);
          break;
        }
      }
    }
  }
  if (assert_row_presence_exact_enabled()) {
    BitSet exact = exact_admission_admissible_terminals(table, closed, candidates);
    if (!(exact.len() == result.len() &&
          std::equal(exact.words().begin(), exact.words().end(), result.words().begin()))) {
      invariant::fail_internal_invariant(
          fmt::format("assertion `left == right` failed: RowPresenceExact admissible-set mismatch\n"
                      "  left: {}\n right: {}",
                      set_bits_text(result), set_bits_text(exact)));
    }
  }
  return result;
}

bool stacks_finished_control_closed(const GLRTable& table, const ParserGSS& stacks) {
  if (stacks.is_empty()) return false;
  if (table.embedded_start_nullable() && stacks.max_depth() == 1) {
    std::vector<uint32_t> tops = tops_of(stacks);
    if (tops.size() == 1 && tops[0] == 0) return true;
  }
  return exact_admission_may_advance_on_mode(table, stacks, kEndOfInput, true);
}

bool stacks_finished(const GLRTable& table, const ParserGSS& stacks) {
  if (stacks.is_empty()) return false;
  if (table.control_terminals.empty()) return stacks_finished_control_closed(table, stacks);
  return stacks_finished_control_closed(table, control_closure(table, stacks));
}

}  // namespace zorvane::glr

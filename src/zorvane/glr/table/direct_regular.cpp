#include "zorvane/glr/table/direct_regular.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMinWideFrontier = 64;

struct RowTriple {
  std::vector<std::pair<uint32_t, Action>> entries;  // ascending, end of input last
  BitSet bits;
  std::optional<std::pair<uint32_t, uint64_t>> widest;  // (terminal, width)
};

struct Workspace {
  std::vector<uint32_t> stamps;
  uint32_t generation = 0;
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::map<std::vector<uint32_t>, std::shared_ptr<const std::vector<uint32_t>>> slices;
};

std::optional<RowTriple> closure_row(const grammar::DirectRegularAutomaton& a, uint32_t num_terminals,
                                     std::span<const uint32_t> seeds, Workspace& ws) {
  const uint64_t s_count = a.states.size();
  if (++ws.generation == 0) {
    std::fill(ws.stamps.begin(), ws.stamps.end(), 0);
    ws.generation = 1;
  }
  ws.stack.assign(seeds.begin(), seeds.end());
  ws.pairs.clear();
  bool accepting = false;
  while (!ws.stack.empty()) {
    const uint32_t s = ws.stack.back();
    ws.stack.pop_back();
    if (s >= s_count) return std::nullopt;
    if (ws.stamps[s] == ws.generation) continue;
    ws.stamps[s] = ws.generation;
    const grammar::DirectRegularState& st = a.states[s];
    ws.stack.insert(ws.stack.end(), st.epsilons.begin(), st.epsilons.end());
    accepting |= st.is_accepting;
    for (const auto& [t, targets] : st.transitions) {
      if (t >= num_terminals) return std::nullopt;
      for (uint32_t target : targets) {
        if (target >= s_count) return std::nullopt;
        ws.pairs.emplace_back(t, target + 1);
      }
    }
  }
  std::sort(ws.pairs.begin(), ws.pairs.end());
  ws.pairs.erase(std::unique(ws.pairs.begin(), ws.pairs.end()), ws.pairs.end());
  RowTriple out;
  out.bits = BitSet(uint64_t{num_terminals} + 1);
  std::vector<std::pair<uint32_t, Action>> entries;
  for (size_t i = 0; i < ws.pairs.size();) {
    size_t j = i;
    while (j < ws.pairs.size() && ws.pairs[j].first == ws.pairs[i].first) ++j;
    const uint32_t t = ws.pairs[i].first;
    if (j - i == 1) {
      entries.emplace_back(t, Action::shift(ws.pairs[i].second, true));
    } else {
      std::vector<uint32_t> targets;
      targets.reserve(j - i);
      for (size_t k = i; k < j; ++k) targets.push_back(ws.pairs[k].second);
      auto [it, fresh] = ws.slices.try_emplace(targets);
      if (fresh) it->second = std::make_shared<const std::vector<uint32_t>>(std::move(targets));
      entries.emplace_back(t, Action(action::ReplaceShifts{it->second}));
    }
    out.bits.set(t);
    if (!out.widest || (j - i) > out.widest->second) out.widest = std::pair<uint32_t, uint64_t>{t, j - i};
    i = j;
  }
  if (accepting) {
    entries.emplace_back(kEndOfInput, Action::accept());
    out.bits.set(num_terminals);
  }
  out.entries = std::move(entries);
  return out;
}

using Slices = std::map<std::vector<uint32_t>, std::shared_ptr<const std::vector<uint32_t>>>;

// One target: a replacing Shift; more: a ReplaceShifts over a shared list.
std::optional<Action> action_from_sorted(std::vector<uint32_t> targets, Slices& slices) {
  if (targets.empty()) return std::nullopt;
  if (targets.size() == 1) return Action::shift(targets[0], true);
  auto [it, fresh] = slices.try_emplace(targets);
  if (fresh) it->second = std::make_shared<const std::vector<uint32_t>>(std::move(targets));
  return Action(action::ReplaceShifts{it->second});
}

void push_entry(RowTriple& row, uint32_t num_terminals, uint32_t terminal, Action action) {
  row.bits.set(terminal == kEndOfInput ? num_terminals : terminal);
  uint64_t width = 0;
  if (const auto* r = action.get_if<action::ReplaceShifts>()) width = r->states->size();
  if (const auto* sh = action.get_if<action::Shift>(); sh && sh->replace_top) width = 1;
  if (width > 0 && (!row.widest || width > row.widest->second)) row.widest = std::pair<uint32_t, uint64_t>{terminal, width};
  row.entries.emplace_back(terminal, std::move(action));
}

std::optional<std::vector<uint32_t>> target_list(const Action& a) {
  if (const auto* r = a.get_if<action::ReplaceShifts>()) return *r->states;
  if (const auto* sh = a.get_if<action::Shift>(); sh && sh->replace_top) return std::vector<uint32_t>{sh->target};
  return std::nullopt;
}

std::optional<RowTriple> merge_direct_regular_rows(const RowTriple& left, const RowTriple& right,
                                                   uint32_t num_terminals, Slices& slices) {
  RowTriple out;
  out.bits = BitSet(uint64_t{num_terminals} + 1);
  out.entries.reserve(left.entries.size() + right.entries.size());
  size_t i = 0, j = 0;
  while (i < left.entries.size() || j < right.entries.size()) {
    if (j == right.entries.size() || (i < left.entries.size() && left.entries[i].first < right.entries[j].first)) {
      push_entry(out, num_terminals, left.entries[i].first, left.entries[i].second);
      ++i;
    } else if (i == left.entries.size() || right.entries[j].first < left.entries[i].first) {
      push_entry(out, num_terminals, right.entries[j].first, right.entries[j].second);
      ++j;
    } else {
      const auto& [t, a] = left.entries[i];
      const Action& b = right.entries[j].second;
      if (a == b) {
        push_entry(out, num_terminals, t, a);
      } else {
        auto la = target_list(a), lb = target_list(b);
        if (!la || !lb) return std::nullopt;
        std::vector<uint32_t> both;
        std::set_union(la->begin(), la->end(), lb->begin(), lb->end(), std::back_inserter(both));
        auto merged = action_from_sorted(std::move(both), slices);
        if (!merged) return std::nullopt;
        push_entry(out, num_terminals, t, std::move(*merged));
      }
      ++i;
      ++j;
    }
  }
  return out;
}

// Rows composed along an acyclic epsilon graph: each state's own shifts,
// merged with the finished rows of its epsilon successors. Nothing when the
// graph has a cycle or the automaton is unusable (the closures decide then).
std::optional<std::vector<RowTriple>> composed_rows(const grammar::DirectRegularAutomaton& a,
                                                    uint32_t num_terminals) {
  const size_t n = a.states.size();
  std::vector<uint64_t> indeg(n, 0);
  for (const auto& st : a.states) {
    for (uint32_t e : st.epsilons) {
      if (e >= n) return std::nullopt;
      ++indeg[e];
    }
  }
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (indeg[s] == 0) queue.push_back(s);
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (uint32_t e : a.states[s].epsilons) {
      if (--indeg[e] == 0) queue.push_back(e);
    }
  }
  if (order.size() != n) return std::nullopt;
  Slices slices;
  std::vector<RowTriple> rows(n + 1);
  for (size_t k = n; k-- > 0;) {
    const uint32_t s = order[k];
    const auto& st = a.states[s];
    RowTriple own;
    own.bits = BitSet(uint64_t{num_terminals} + 1);
    for (const auto& [t, targets] : st.transitions) {
      if (t >= num_terminals) return std::nullopt;
      std::vector<uint32_t> scratch;
      for (uint32_t target : targets) {
        if (target == 0xFFFFFFFFu || target >= n) return std::nullopt;
        scratch.push_back(target + 1);
      }
      std::sort(scratch.begin(), scratch.end());
      scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
      if (auto act = action_from_sorted(std::move(scratch), slices)) push_entry(own, num_terminals, t, std::move(*act));
    }
    if (st.is_accepting) push_entry(own, num_terminals, kEndOfInput, Action::accept());
    for (uint32_t e : st.epsilons) {
      if (own.entries.empty()) {
        own = rows[e + 1];
      } else {
        auto merged = merge_direct_regular_rows(own, rows[e + 1], num_terminals, slices);
        if (!merged) return std::nullopt;
        own = std::move(*merged);
      }
    }
    rows[s + 1] = std::move(own);
  }
  for (size_t i = 0; i < a.start_states.size(); ++i) {
    const uint32_t s = a.start_states[i];
    if (s >= n) return std::nullopt;
    if (i == 0) {
      rows[0] = rows[s + 1];
    } else {
      auto merged = merge_direct_regular_rows(rows[0], rows[s + 1], num_terminals, slices);
      if (!merged) return std::nullopt;
      rows[0] = std::move(*merged);
    }
  }
  return rows;
}

void print_topology(const grammar::DirectRegularAutomaton& a) {
  const size_t n = a.states.size();
  uint64_t accepting = 0, eps = 0, fwd = 0, back = 0, self = 0, zero = 0, one = 0, many = 0, max_out = 0,
           tedges = 0, ttargets = 0;
  std::vector<uint64_t> indeg(n, 0);
  for (size_t s = 0; s < n; ++s) {
    const auto& st = a.states[s];
    accepting += st.is_accepting;
    eps += st.epsilons.size();
    for (uint32_t e : st.epsilons) {
      if (e > s) ++fwd;
      if (e < s) ++back;
      if (e == s) ++self;
      if (e < n) ++indeg[e];
    }
    const size_t d = st.epsilons.size();
    (d == 0 ? zero : d == 1 ? one : many)++;
    max_out = std::max<uint64_t>(max_out, d);
    tedges += st.transitions.size();
    for (const auto& [t, targets] : st.transitions) ttargets += targets.size();
  }
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (indeg[s] == 0) queue.push_back(s);
  }
  uint64_t removed = 0;
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    ++removed;
    for (uint32_t e : a.states[s].epsilons) {
      if (e < n && --indeg[e] == 0) queue.push_back(e);
    }
  }
  util::ProfileLine("direct_regular_topology")
      .kv("states", n)
      .kv("start_states", a.start_states.size())
      .kv("accepting", accepting)
      .kv("epsilon_edges", eps)
      .kv("epsilon_forward", fwd)
      .kv("epsilon_backward", back)
      .kv("epsilon_self", self)
      .kv("epsilon_outdegree_zero", zero)
      .kv("epsilon_outdegree_one", one)
      .kv("epsilon_outdegree_many", many)
      .kv("max_epsilon_outdegree", max_out)
      .kv("terminal_edges", tedges)
      .kv("terminal_targets", ttargets)
      .kv("epsilon_topological_states", removed)
      .kv("epsilon_dag", removed == n)
      .emit();
}

}  // namespace

std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(
    uint32_t source_state, uint32_t terminal, const ActionRow& row) {
  const Action* a = row.get(terminal);
  if (a == nullptr) return std::nullopt;
  std::vector<uint32_t> targets;
  switch (a->kind()) {
    case ActionKind::Shift:
      targets.push_back(a->as<action::Shift>().target);
      break;
    case ActionKind::StackShifts:
      for (const StackShift& s : a->as<action::StackShifts>().shifts) {
        if (s.pop != 1 || s.pushes.size() != 1) return std::nullopt;
        targets.push_back(s.pushes[0]);
      }
      break;
    case ActionKind::ReplaceShifts:
      if (const auto& l = a->as<action::ReplaceShifts>().states) targets = *l;
      break;
    default:
      return std::nullopt;
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return DirectRegularWideFrontierDescriptor{source_state, terminal, std::move(targets)};
}

std::optional<GLRTable> try_build_direct_regular_table(const AnalyzedGrammar& g) {
  if (!g.direct_regular_automaton) return std::nullopt;
  const grammar::DirectRegularAutomaton& a = *g.direct_regular_automaton;
  if (a.states.empty() || a.start_states.empty()) return std::nullopt;
  const bool profiling = util::switches::profile_compile();
  Clock::time_point total0, t0;
  if (profiling) {
    total0 = Clock::now();
    print_topology(a);
    t0 = Clock::now();
  }
  const uint32_t nt = g.num_terminals;
  std::vector<RowTriple> triples;
  std::optional<std::vector<RowTriple>> composed;
  // Presence alone switches the composed rows off; they give the same rows as
  // the closures, built once per state instead of walking every closure.
  if (!util::switches::disable_direct_regular_dag_rows()) composed = composed_rows(a, nt);
  if (composed) {
    triples = std::move(*composed);
  } else {
    Workspace start_ws;
    start_ws.stamps.assign(a.states.size(), 0);
    std::optional<RowTriple> start = closure_row(a, nt, a.start_states, start_ws);
    if (!start) return std::nullopt;
    std::vector<std::optional<RowTriple>> rows(a.states.size());
    auto run_range = [&](size_t lo, size_t hi) {
      Workspace ws;
      ws.stamps.assign(a.states.size(), 0);
      for (size_t s = lo; s < hi; ++s) {
        const uint32_t seed = static_cast<uint32_t>(s);
        rows[s] = closure_row(a, nt, std::span<const uint32_t>(&seed, 1), ws);
      }
    };
    if (a.states.size() > 1 && tbb::this_task_arena::max_concurrency() > 1) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, a.states.size(), 64),
                        [&](const tbb::blocked_range<size_t>& r) { run_range(r.begin(), r.end()); });
    } else {
      run_range(0, a.states.size());
    }
    triples.reserve(a.states.size() + 1);
    triples.push_back(std::move(*start));
    for (auto& r : rows) {
      if (!r) return std::nullopt;
      triples.push_back(std::move(*r));
    }
  }
  if (triples.size() > 0xFFFFFFFFull) return std::nullopt;
  const double rows_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  uint64_t max_frontier = 0;
  for (const RowTriple& r : triples) {
    if (r.widest) max_frontier = std::max(max_frontier, r.widest->second);
  }
  GLRTable table;
  if (max_frontier >= kMinWideFrontier) {
    for (uint32_t s = 0; s < triples.size(); ++s) {
      const auto& w = triples[s].widest;
      if (!w || w->second != max_frontier) continue;
      ActionRow row(SparseRow<Action>::from_sorted(triples[s].entries));
      if (auto d = direct_regular_wide_frontier_descriptor(s, w->first, row)) {
        table.direct_regular_wide_frontiers.push_back(std::move(*d));
      }
    }
  }
  const double descriptor_ms = profiling ? util::elapsed_ms(t0) : 0;
  for (RowTriple& r : triples) {
    table.action.emplace_back(SparseRow<Action>::from_sorted(std::move(r.entries)));
    table.advance.push_back(std::move(r.bits));
  }
  table.goto_rows.resize(table.action.size());
  table.num_states = static_cast<uint32_t>(table.action.size());
  table.num_terminals = nt;
  table.num_rules = 0;
  table.construction = GlrTableConstruction::LegacyRowBisim;
  table.admission_policy = AdmissionPolicy::RowPresenceExact;
  if (profiling) {
    uint64_t entries = 0, shift_targets = 0, stack_shifts = 0, accepts = 0;
    for (const ActionRow& row : table.action) {
      row.for_each([&](uint32_t, const Action& x) {
        ++entries;
        if (x.is<action::Shift>()) ++shift_targets;
        if (const auto* r = x.get_if<action::ReplaceShifts>()) shift_targets += r->states->size();
        if (const auto* r = x.get_if<action::StackShifts>()) {
          ++stack_shifts;
          shift_targets += r->shifts.size();
        }
        if (x.is<action::Accept>()) ++accepts;
      });
    }
    util::ProfileLine("direct_regular_table_shape")
        .kv("rows", table.num_states)
        .kv("action_entries", entries)
        .kv("shift_targets", shift_targets)
        .kv("stack_shift_actions", stack_shifts)
        .kv("accept_actions", accepts)
        .kv("max_frontier", max_frontier)
        .emit();
    util::ProfileLine("direct_regular_table_detail")
        .kv("automaton_states", a.states.size())
        .kv("table_states", table.num_states)
        .ms("rows_ms", rows_ms)
        .ms("descriptor_ms", descriptor_ms)
        .ms("total_ms", util::elapsed_ms(total0))
        .emit();
  }
  return table;
}

}  // namespace zorvane::glr

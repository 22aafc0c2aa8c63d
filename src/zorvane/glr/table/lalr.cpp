#include "zorvane/glr/table/lalr.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/dense_set_budget.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t rule_len(const AnalyzedGrammar& g, uint32_t r) {
  return static_cast<uint32_t>(g.rules[r].rhs.size());
}

struct ClosureWorkspace {
  std::vector<uint32_t> marks;
  uint32_t generation = 0;
  std::deque<uint32_t> queue;
};

std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& g, const std::vector<Item>& kernel,
                                   ClosureWorkspace& ws) {
  if (++ws.generation == 0) {
    std::fill(ws.marks.begin(), ws.marks.end(), 0);
    ws.generation = 1;
  }
  const uint32_t mark_count = static_cast<uint32_t>(ws.marks.size());
  auto visit = [&](uint32_t n) {
    if (n < mark_count && ws.marks[n] != ws.generation) {
      ws.marks[n] = ws.generation;
      ws.queue.push_back(n);
    }
  };
  std::vector<Item> out = kernel;
  for (const Item& it : kernel) {
    const auto& rhs = g.rules[it.rule].rhs;
    if (it.dot < rhs.size() && rhs[it.dot].is_nonterminal()) visit(rhs[it.dot].id);
  }
  while (!ws.queue.empty()) {
    const uint32_t n = ws.queue.front();
    ws.queue.pop_front();
    for (uint32_t q : g.rules_by_lhs[n]) {
      out.push_back(Item{q, 0, rule_len(g, q)});
      const auto& rhs = g.rules[q].rhs;
      if (!rhs.empty() && rhs[0].is_nonterminal()) visit(rhs[0].id);
    }
  }
  if (out.size() >= 2) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// Index of `item` in a state's sorted item list.
std::optional<uint32_t> item_index(const std::vector<Item>& items, const Item& item) {
  auto it = std::lower_bound(items.begin(), items.end(), item);
  if (it == items.end() || !(*it == item)) return std::nullopt;
  return static_cast<uint32_t>(it - items.begin());
}

void add_completed_lr0_reductions(const AnalyzedGrammar& g, const std::vector<Lr0State>& states,
                                  const std::vector<std::vector<BitSet>>* lookaheads,
                                  std::vector<PendingMap>& pending) {
  for (size_t i = 0; i < states.size(); ++i) {
    const auto& items = states[i].items;
    for (size_t j = 0; j < items.size(); ++j) {
      const Item& it = items[j];
      if (it.dot != rule_len(g, it.rule)) continue;
      const uint32_t lhs = g.rules[it.rule].lhs;
      const BitSet& la = lookaheads ? (*lookaheads)[i][j] : g.follow[lhs];
      for (uint64_t b : la.iter_ones()) {
        const uint32_t t = b == g.num_terminals ? kEndOfInput : static_cast<uint32_t>(b);
        PendingAction& cell = pending[i][t];
        if (it.rule == 0) {
          cell.accept = true;
        } else {
          cell.reduces.push_back(ReduceEntry{lhs, it.stack_depth});
        }
      }
    }
  }
}

// Slot claims of the SLR check: 0 = none, 1 = accept, 2 = reduce.
struct Claim {
  uint32_t stamp = 0;
  uint8_t kind = 0;
  ReduceEntry reduce;
};

bool slr_has_conflict(const AnalyzedGrammar& g, const Lr0Automaton& a) {
  std::vector<Claim> claims(uint64_t{g.num_terminals} + 1);
  for (uint32_t s = 0; s < a.states.size(); ++s) {
    const uint32_t stamp = s + 1;
    for (const Item& it : a.states[s].items) {
      if (it.dot != rule_len(g, it.rule)) continue;
      const uint32_t lhs = g.rules[it.rule].lhs;
      for (uint64_t b : g.follow[lhs].iter_ones()) {
        const uint32_t t = b == g.num_terminals ? kEndOfInput : static_cast<uint32_t>(b);
        if (a.transitions[s].contains(Symbol::terminal(t))) return true;
        const uint8_t kind = it.rule == 0 ? 1 : 2;
        const ReduceEntry r{lhs, it.stack_depth};
        Claim& c = claims[b];
        if (c.stamp == stamp) {
          if (c.kind != kind || (kind == 2 && !(c.reduce == r))) return true;
        } else {
          c = Claim{stamp, kind, r};
        }
      }
    }
  }
  return false;
}

struct LookaheadStats {
  uint64_t total_nodes = 0, edges = 0, spontaneous = 0, pops = 0, propagation_updates = 0;
  double suffix_ms = 0, index_ms = 0, alloc_ms = 0, graph_ms = 0, dedup_ms = 0, propagation_ms = 0,
         collect_ms = 0;
};

std::vector<std::vector<BitSet>> compute_lalr_item_lookaheads(const AnalyzedGrammar& g,
                                                              const Lr0Automaton& a,
                                                              bool profiling, LookaheadStats& st) {
  Clock::time_point t0;
  auto lap = [&](double& into) {
    if (profiling) {
      into = util::elapsed_ms(t0);
      t0 = Clock::now();
    }
  };
  if (profiling) t0 = Clock::now();
  const std::vector<RuleSuffixFirst> suffix = rule_suffix_first_sets(g);
  lap(st.suffix_ms);
  std::vector<uint64_t> base(a.states.size() + 1, 0);
  for (size_t s = 0; s < a.states.size(); ++s) base[s + 1] = base[s] + a.states[s].items.size();
  const uint64_t nodes = base.back();
  st.total_nodes = nodes;
  lap(st.index_ms);
  const uint64_t bits = uint64_t{g.num_terminals} + 1;
  lexer::check_dense_set_family(nodes, bits, "LALR(1) lookaheads");
  std::vector<BitSet> la(nodes, BitSet(bits));
  std::vector<std::vector<uint64_t>> succ(nodes);
  std::vector<uint8_t> queued(nodes, 0);
  std::deque<uint64_t> queue;
  lap(st.alloc_ms);
  if (auto start = item_index(a.states[0].items, Item{0, 0, rule_len(g, 0)})) {
    la[base[0] + *start].set(g.num_terminals);
    queued[base[0] + *start] = 1;
    queue.push_back(base[0] + *start);
  }
  for (uint32_t s = 0; s < a.states.size(); ++s) {
    const auto& items = a.states[s].items;
    for (uint32_t j = 0; j < items.size(); ++j) {
      const Item& it = items[j];
      const auto& rhs = g.rules[it.rule].rhs;
      if (it.dot >= rhs.size()) continue;
      const Symbol x = rhs[it.dot];
      const uint64_t node = base[s] + j;
      auto tr = a.transitions[s].find(x);
      if (tr != a.transitions[s].end()) {
        const uint32_t depth =
            tr->second.replace_top ? (it.stack_depth > 0 ? it.stack_depth - 1 : 0) : it.stack_depth;
        if (auto k = item_index(a.states[tr->second.target].items, Item{it.rule, it.dot + 1, depth})) {
          succ[node].push_back(base[tr->second.target] + *k);
        }
      }
      if (x.is_nonterminal() && x.id < g.rules_by_lhs.size()) {
        const RuleSuffixFirst& sf = suffix[it.rule];
        for (uint32_t q : g.rules_by_lhs[x.id]) {
          auto k = item_index(items, Item{q, 0, rule_len(g, q)});
          if (!k) continue;
          const uint64_t target = base[s] + *k;
          if (!sf.suffix_first[it.dot + 1].is_empty() &&
              la[target].union_with_changed(sf.suffix_first[it.dot + 1])) {
            ++st.spontaneous;
            if (!queued[target]) {
              queued[target] = 1;
              queue.push_back(target);
            }
          }
          if (sf.suffix_nullable[it.dot + 1]) succ[node].push_back(target);
        }
      }
    }
  }
  lap(st.graph_ms);
  for (auto& list : succ) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    st.edges += list.size();
  }
  lap(st.dedup_ms);
  while (!queue.empty()) {
    const uint64_t n = queue.front();
    queue.pop_front();
    ++st.pops;
    queued[n] = 0;
    for (uint64_t m : succ[n]) {
      if (m == n) continue;
      if (la[m].union_with_changed(la[n])) {
        ++st.propagation_updates;
        if (!queued[m]) {
          queued[m] = 1;
          queue.push_back(m);
        }
      }
    }
  }
  lap(st.propagation_ms);
  std::vector<std::vector<BitSet>> out(a.states.size());
  for (size_t s = 0; s < a.states.size(); ++s) {
    out[s].assign(std::make_move_iterator(la.begin() + static_cast<ptrdiff_t>(base[s])),
                  std::make_move_iterator(la.begin() + static_cast<ptrdiff_t>(base[s + 1])));
  }
  lap(st.collect_ms);
  return out;
}

uint64_t pending_state_hash(const PendingMap& pending, const GotoMap& gotos) {
  // Sums of per-entry hashes: independent of entry order.
  uint64_t sum = 0;
  for (const auto& [t, p] : pending) {
    util::FxHasher h;
    h.add(t);
    h.add(p.shift ? (uint64_t{p.shift->target} << 1 | (p.shift->replace_top ? 1 : 0)) : ~uint64_t{0});
    for (const ReduceEntry& r : p.reduces) h.add(uint64_t{r.nonterminal} << 32 | r.pop);
    h.add(p.accept);
    sum += h.finish();
  }
  uint64_t gsum = 0;
  for (const auto& [nt, g] : gotos) {
    util::FxHasher h;
    h.add(nt);
    h.add(uint64_t{g.target} << 1 | (g.replace_top ? 1 : 0));
    gsum += h.finish();
  }
  return util::fx_add(util::fx_add(0, sum), gsum);
}

void early_identity_quotient(PendingTable& pt) {
  const size_t n = pt.pending.size();
  for (PendingMap& m : pt.pending) {
    for (auto& [t, p] : m) {
      std::sort(p.reduces.begin(), p.reduces.end());
      p.reduces.erase(std::unique(p.reduces.begin(), p.reduces.end()), p.reduces.end());
    }
  }
  std::vector<uint32_t> rep(n);
  std::unordered_map<uint64_t, std::vector<uint32_t>> filed;
  bool all_own = true;
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<uint32_t>& bucket = filed[pending_state_hash(pt.pending[s], pt.gotos[s])];
    std::optional<uint32_t> found;
    for (uint32_t r : bucket) {
      if (pt.pending[r] == pt.pending[s] && pt.gotos[r] == pt.gotos[s]) {
        found = r;
        break;
      }
    }
    if (found) {
      rep[s] = *found;
      all_own = false;
    } else {
      rep[s] = s;
      bucket.push_back(s);
    }
  }
  if (all_own) return;
  std::vector<uint32_t> number(n);
  std::vector<uint32_t> kept;
  for (uint32_t s = 0; s < n; ++s) {
    if (rep[s] == s) {
      number[s] = static_cast<uint32_t>(kept.size());
      kept.push_back(s);
    }
  }
  for (uint32_t s = 0; s < n; ++s) number[s] = number[rep[s]];
  PendingTable out;
  for (uint32_t s : kept) {
    PendingMap m = std::move(pt.pending[s]);
    for (auto& [t, p] : m) {
      if (p.shift) p.shift->target = number[p.shift->target];
    }
    GotoMap g = std::move(pt.gotos[s]);
    for (auto& [nt, e] : g) e.target = number[e.target];
    out.pending.push_back(std::move(m));
    out.gotos.push_back(std::move(g));
  }
  for (const auto& [s, t] : pt.forwarded) out.forwarded.emplace(number[s], t);
  pt = std::move(out);
}

}  // namespace

Lr0Automaton build_lr0_item_sets(const AnalyzedGrammar& g, uint64_t max_states) {
  ZORVANE_ASSERT(!g.rules.empty(), "LR(0) construction needs at least one rule");
  Lr0Automaton a;
  ClosureWorkspace ws;
  ws.marks.assign(g.rules_by_lhs.size(), 0);
  std::map<std::vector<Item>, uint32_t> kernel_index;
  auto add_state = [&](std::vector<Item> kernel) {
    if (a.states.size() >= max_states) {
      invariant::fail_compilation_resource_limit(
          fmt::format("LR(0) construction exceeded {} states", max_states));
    }
    auto shared = std::make_shared<const std::vector<Item>>(std::move(kernel));
    const uint32_t id = static_cast<uint32_t>(a.states.size());
    a.states.push_back(Lr0State{lr0_closure_fast(g, *shared, ws), shared});
    a.transitions.emplace_back();
    kernel_index.emplace(*shared, id);
    return id;
  };
  add_state({Item{0, 0, rule_len(g, 0)}});
  std::vector<std::pair<Symbol, Item>> pairs;
  for (uint32_t s = 0; s < a.states.size(); ++s) {
    pairs.clear();
    for (const Item& it : a.states[s].items) {
      const auto& rhs = g.rules[it.rule].rhs;
      if (it.dot < rhs.size()) pairs.emplace_back(rhs[it.dot], Item{it.rule, it.dot + 1, it.stack_depth});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (size_t i = 0; i < pairs.size();) {
      size_t j = i;
      bool fresh = false;
      while (j < pairs.size() && pairs[j].first == pairs[i].first) {
        fresh |= pairs[j].second.dot == 1;
        ++j;
      }
      std::vector<Item> kernel;
      kernel.reserve(j - i);
      for (size_t k = i; k < j; ++k) {
        Item it = pairs[k].second;
        if (!fresh) it.stack_depth = it.stack_depth > 0 ? it.stack_depth - 1 : 0;
        kernel.push_back(it);
      }
      std::sort(kernel.begin(), kernel.end());
      kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
      uint32_t target;
      if (auto found = kernel_index.find(kernel); found != kernel_index.end()) {
        target = found->second;
      } else {
        target = add_state(std::move(kernel));
      }
      a.transitions[s][pairs[i].first] = TransitionTarget{target, !fresh, false};
      i = j;
    }
  }
  return a;
}

GLRTable build_lalr_table_impl(const AnalyzedGrammar& g, bool early_identity_quotient_on, uint64_t max_states) {
  const bool profiling = profile_compile();
  const bool try_slr = util::switches::lalr_try_slr_fast_path();
  Clock::time_point total0, t0;
  if (profiling) total0 = t0 = Clock::now();
  Lr0Automaton a = build_lr0_item_sets(g, max_states);
  const double lr0_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  PendingTable pt = initialize_pending_and_goto(a.transitions);
  const double init_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  bool selected_slr = false, slr_conflict = false;
  double lookahead_ms = 0;
  if (try_slr) {
    slr_conflict = slr_has_conflict(g, a);
    if (!slr_conflict) {
      add_completed_lr0_reductions(g, a.states, nullptr, pt.pending);
      selected_slr = true;
    }
  }
  if (!selected_slr) {
    Clock::time_point e0;
    if (profiling) e0 = Clock::now();
    LookaheadStats st;
    auto lookaheads = compute_lalr_item_lookaheads(g, a, profiling, st);
    if (profiling) {
      lookahead_ms = util::elapsed_ms(e0);
      util::ProfileLine("lalr_lookahead")
          .kv("states", a.states.size())
          .kv("total_nodes", st.total_nodes)
          .kv("edges", st.edges)
          .kv("spontaneous_updates", st.spontaneous)
          .kv("propagation_pops", st.pops)
          .kv("propagation_updates", st.propagation_updates)
          .ms("suffix_ms", st.suffix_ms)
          .ms("index_ms", st.index_ms)
          .ms("alloc_ms", st.alloc_ms)
          .ms("graph_ms", st.graph_ms)
          .ms("dedup_ms", st.dedup_ms)
          .ms("propagation_ms", st.propagation_ms)
          .ms("collect_ms", st.collect_ms)
          .ms("total_ms", lookahead_ms)
          .emit();
    }
    add_completed_lr0_reductions(g, a.states, &lookaheads, pt.pending);
  }
  const double reduce_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  const size_t lr0_states = a.states.size();
  if (early_identity_quotient_on) early_identity_quotient(pt);
  GLRTable table = finish_table(g, std::move(pt), GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
  if (profiling) {
    util::ProfileLine("lalr_detail")
        .kv("try_slr", try_slr)
        .kv("selected_slr", selected_slr)
        .kv("slr_conflict", slr_conflict)
        .ms("lr0_ms", lr0_ms)
        .ms("lookahead_ms", lookahead_ms)
        .ms("init_ms", init_ms)
        .ms("reduce_ms", reduce_ms)
        .ms("finish_ms", util::elapsed_ms(t0))
        .ms("total_ms", util::elapsed_ms(total0))
        .kv("states", lr0_states)
        .kv("transitions", lr0_states)
        .emit();
  }
  return table;
}

}  // namespace zorvane::glr

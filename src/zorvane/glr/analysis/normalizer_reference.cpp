#include "zorvane/glr/analysis/normalizer_reference.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvane/glr/analysis/grammar_sets.hpp"
#include "zorvane/glr/analysis/hidden_left_recursion.hpp"
#include "zorvane/glr/analysis/normalizer.hpp"
#include "zorvane/glr/analysis/null_inlining.hpp"
#include "zorvane/glr/analysis/right_recursion.hpp"
#include "zorvane/glr/analysis/rule_dedup.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr::normalization_reference {

namespace {

using Rhs = std::vector<Symbol>;

// Deepest recursion of the reference's expansion walk; the walk follows a
// component of the user's grammar.
constexpr size_t kMaxExpandDepth = 2000;

std::set<uint32_t> nullable_of(const std::vector<Rule>& rules) {
  return compute_nullable(rules, nonterminal_bound(rules));
}

bool is_reflexive_unit(const Rule& r) {
  return r.rhs.size() == 1 && is_nonterminal_id(r.rhs[0], r.lhs);
}

// Every node removed by in-degree elimination (self-edges ignored).
bool acyclic_ignoring_self_edges(const Graph& g) {
  std::map<uint32_t, size_t> indegree;
  for (const auto& [x, succ] : g) {
    indegree[x];
    for (uint32_t y : succ) {
      if (y != x) ++indegree[y];
    }
  }
  std::deque<uint32_t> queue;
  for (const auto& [x, d] : indegree) {
    if (d == 0) queue.push_back(x);
  }
  size_t removed = 0;
  while (!queue.empty()) {
    const uint32_t x = queue.front();
    queue.pop_front();
    ++removed;
    auto it = g.find(x);
    if (it == g.end()) continue;
    for (uint32_t y : it->second) {
      if (y != x && --indegree[y] == 0) queue.push_back(y);
    }
  }
  return removed == indegree.size();
}

Graph boundary_map(const std::vector<Rule>& rules, const std::set<uint32_t>& nullable,
                   bool from_right, bool self_edges) {
  Graph g;
  for (const Rule& r : rules) {
    g[r.lhs];
    const size_t k = r.rhs.size();
    for (size_t step = 0; step < k; ++step) {
      const Symbol& s = r.rhs[from_right ? k - 1 - step : step];
      if (!is_nonterminal(s)) break;
      if (self_edges || s.id != r.lhs) g[r.lhs].insert(s.id);
      if (!nullable.contains(s.id)) break;
    }
  }
  return g;
}

// Depth-first search over the entries in id order; self-edges skipped.
std::optional<std::vector<uint32_t>> find_cycle_ref(const Graph& g) {
  NonterminalGraph copy;
  for (const auto& [x, succ] : g) {
    auto& out = copy[x];
    for (uint32_t y : succ) {
      if (y != x) out.insert(y);
    }
  }
  return find_cycle(copy, 2);
}

void profile_line(bool on, std::string_view stage, std::optional<size_t> iteration,
                  std::chrono::steady_clock::time_point t, size_t before, size_t after,
                  const std::string& suffix) {
  if (!on) return;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  std::string line =
      iteration ? fmt::format("[zorvane-profile] normalize_grammar stage={} iteration={} "
                              "ms={:.3f} rules_before={} rules_after={}{}\n",
                              stage, *iteration, ms, before, after, suffix)
                : fmt::format("[zorvane-profile] normalize_grammar stage={} ms={:.3f} "
                              "rules_before={} rules_after={}{}\n",
                              stage, ms, before, after, suffix);
  std::fputs(line.c_str(), stderr);
}

struct Expander {
  uint32_t a;
  const std::set<uint32_t>& component;
  const std::map<uint32_t, std::set<Rhs>>& alternatives;
  std::vector<uint32_t> path;
  bool hit = false;  // met a nonterminal already on the path

  bool on_path(uint32_t x) const { return std::find(path.begin(), path.end(), x) != path.end(); }

  std::vector<Rhs> expand(uint32_t x) {
    if (on_path(x)) return {};
    if (path.size() >= kMaxExpandDepth) {
      invariant::fail_compilation_resource_limit(fmt::format(
          "reference normalisation nests left-corner expansions deeper than {}", kMaxExpandDepth));
    }
    auto alts = alternatives.find(x);
    if (alts == alternatives.end()) return {};
    path.push_back(x);
    std::vector<Rhs> out;
    size_t symbols = 0;
    for (const Rhs& alt : alts->second) {
      if (!alt.empty() && is_nonterminal(alt[0]) && alt[0].id != a &&
          component.contains(alt[0].id)) {
        if (on_path(alt[0].id)) {
          hit = true;
          continue;
        }
        for (Rhs& e : expand(alt[0].id)) {
          e.insert(e.end(), alt.begin() + 1, alt.end());
          symbols += e.size();
          normalization::check_rewrite_growth(out.size() + 1, symbols);
          out.push_back(std::move(e));
        }
      } else {
        out.push_back(alt);
      }
    }
    path.pop_back();
    return out;
  }
};

struct RuleHash {
  size_t operator()(const Rule& r) const { return hash_rule_key(r.lhs, r.rhs); }
};

// Rules and symbols made during the current iteration, counted as the
// ordered normaliser's edit pool counts them, so both stop at the same
// growth cap.
struct Growth {
  size_t rules = 0;
  size_t symbols = 0;
  void reset(const std::vector<Rule>& initial) {
    rules = initial.size();
    symbols = 0;
    for (const Rule& r : initial) symbols += r.rhs.size();
  }
  void add(const Rule& r) {
    ++rules;
    symbols += r.rhs.size();
    normalization::check_rewrite_growth(rules, symbols);
  }
};
thread_local Growth growth;

void replace_rules_with_resync(std::vector<Rule>& rules, uint32_t& next_fresh,
                               Result<void>& status) {
  auto out = inline_null_productions(rules, next_fresh);
  if (!out) {
    status = std::unexpected(std::move(out.error()));
    return;
  }
  rules = std::move(*out);
  next_fresh = nonterminal_bound(rules);
}

}  // namespace

std::vector<Rule> inline_right_end(const std::vector<Rule>& rules, uint32_t a, uint32_t b,
                                   const std::set<uint32_t>& nullable) {
  std::vector<Rhs> b_rhs;
  for (const Rule& r : rules) {
    if (r.lhs == b) b_rhs.push_back(r.rhs);
  }
  if (b_rhs.empty()) return rules;
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    std::optional<size_t> hit;
    if (r.lhs == a) {
      for (size_t q = r.rhs.size(); q-- > 0;) {
        if (!is_nonterminal(r.rhs[q])) break;
        if (r.rhs[q].id == b) {
          hit = q;
          break;
        }
        if (q == 0 || !nullable.contains(r.rhs[q].id)) break;
      }
    }
    if (!hit) {
      out.push_back(r);
      continue;
    }
    for (const Rhs& inner : b_rhs) {
      Rule w{a, Rhs(r.rhs.begin(), r.rhs.begin() + *hit)};
      w.rhs.insert(w.rhs.end(), inner.begin(), inner.end());
      w.rhs.insert(w.rhs.end(), r.rhs.begin() + *hit + 1, r.rhs.end());
      growth.add(w);
      out.push_back(std::move(w));
    }
  }
  return out;
}

bool eliminate_right_recursion(std::vector<Rule>& rules, uint32_t& next_fresh) {
  bool right_clean = false;
  {
    std::set<uint32_t> nullable = nullable_of(rules);
    if (acyclic_ignoring_self_edges(boundary_map(rules, nullable, true, false))) {
      right_clean = true;
    } else {
      for (size_t step = 0; step < normalization::kMaxRightEndInlinings; ++step) {
        nullable = nullable_of(rules);
        auto cycle = find_cycle_ref(boundary_map(rules, nullable, true, true));
        if (!cycle) {
          right_clean = true;
          break;
        }
        rules = inline_right_end(rules, cycle->at(0), cycle->at(1), nullable);
      }
    }
  }
  // As in the ordered stage: inlining can create A -> A again.
  std::erase_if(rules, is_reflexive_unit);
  // Direct right recursion.
  std::set<uint32_t> direct;
  for (const Rule& r : rules) {
    if (!r.rhs.empty() && is_nonterminal_id(r.rhs.back(), r.lhs)) direct.insert(r.lhs);
  }
  if (!direct.empty()) {
    std::map<uint32_t, uint32_t> prime;
    for (uint32_t a : direct) {
      check_nonterminal_id(next_fresh);
      prime[a] = next_fresh++;
    }
    std::map<uint32_t, std::vector<Rule>> recursive_group;
    std::map<uint32_t, std::vector<Rule>> base_group;
    std::vector<Rule> out;
    for (const Rule& r : rules) {
      if (!direct.contains(r.lhs)) {
        out.push_back(r);
      } else if (!r.rhs.empty() && is_nonterminal_id(r.rhs.back(), r.lhs)) {
        recursive_group[r.lhs].push_back(r);
      } else {
        base_group[r.lhs].push_back(r);
      }
    }
    for (uint32_t a : direct) {
      const uint32_t p = prime.at(a);
      for (const Rule& r : base_group[a]) out.push_back(r);
      for (const Rule& r : base_group[a]) {
        Rule w{a, {nonterminal_symbol(p)}};
        w.rhs.insert(w.rhs.end(), r.rhs.begin(), r.rhs.end());
        growth.add(w);
        out.push_back(std::move(w));
      }
      for (const Rule& r : recursive_group[a]) {
        out.push_back(Rule{p, Rhs(r.rhs.begin(), r.rhs.end() - 1)});
        growth.add(out.back());
      }
      for (const Rule& r : recursive_group[a]) {
        Rule w{p, {nonterminal_symbol(p)}};
        w.rhs.insert(w.rhs.end(), r.rhs.begin(), r.rhs.end() - 1);
        growth.add(w);
        out.push_back(std::move(w));
      }
    }
    rules = std::move(out);
  }
  next_fresh = nonterminal_bound(rules);
  return right_clean;
}

Graph build_left_reachability_graph(const std::vector<Rule>& rules,
                                    const std::set<uint32_t>& nullable) {
  return boundary_map(rules, nullable, false, true);
}

std::vector<std::vector<uint32_t>> find_nontrivial_sccs(const Graph& graph) {
  // Tarjan's algorithm, iterative, over the graph's nodes numbered densely.
  std::vector<uint32_t> ids;
  std::map<uint32_t, uint32_t> number;
  auto num = [&](uint32_t x) {
    auto [it, fresh] = number.emplace(x, static_cast<uint32_t>(ids.size()));
    if (fresh) ids.push_back(x);
    return it->second;
  };
  for (const auto& [x, succ] : graph) {
    num(x);
    for (uint32_t y : succ) num(y);
  }
  const size_t n = ids.size();
  std::vector<std::vector<uint32_t>> adj(n);
  for (const auto& [x, succ] : graph) {
    for (uint32_t y : succ) adj[number[x]].push_back(number[y]);
  }
  constexpr uint32_t kUnset = 0xFFFFFFFFu;
  std::vector<uint32_t> index(n, kUnset), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, size_t>> call;
  uint32_t counter = 0;
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    call.push_back({root, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!call.empty()) {
      auto& [v, i] = call.back();
      if (i < adj[v].size()) {
        const uint32_t w = adj[v][i++];
        if (index[w] == kUnset) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          call.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const uint32_t done = v;
      call.pop_back();
      if (!call.empty()) low[call.back().first] = std::min(low[call.back().first], low[done]);
      if (low[done] == index[done]) {
        std::vector<uint32_t> comp;
        uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp.push_back(ids[w]);
        } while (w != done);
        if (comp.size() >= 2) {
          std::sort(comp.begin(), comp.end());
          out.push_back(std::move(comp));
        }
      }
    }
  }
  return out;
}

bool eliminate_hidden_left_recursion(std::vector<Rule>& rules, bool profile, size_t iteration) {
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const std::set<uint32_t> nullable = nullable_of(rules);
  if (nullable.empty() &&
      acyclic_ignoring_self_edges(boundary_map(rules, nullable, false, false))) {
    return false;
  }
  bool changed = false;
  for (size_t sweep = 0;; ++sweep) {
    auto t = Clock::now();
    const Graph left = build_left_reachability_graph(rules, nullable);
    const double graph_ms = profile ? ms_since(t) : 0.0;
    size_t edges = 0;
    for (const auto& [x, succ] : left) edges += succ.size();
    auto counters = [&](double rhs_ms, size_t buckets, size_t entries) {
      if (!profile) return;
      const std::string line = fmt::format(
          "[zorvane-profile] normalize_grammar stage=hidden_left_recursion_helper_counters "
          "iteration={} ms={:.3f} rules_before={} rules_after={} rules_len={} "
          "build_rhs_by_lhs_ms={:.3f} rhs_lhs_bucket_count={} rhs_total_entries={} "
          "build_left_reachability_graph_ms={:.3f} left_reachability_node_count={} "
          "left_reachability_edge_count={}\n",
          iteration, rhs_ms + graph_ms, rules.size(), rules.size(), rules.size(), rhs_ms, buckets,
          entries, graph_ms, left.size(), edges);
      std::fputs(line.c_str(), stderr);
    };
    const std::vector<std::vector<uint32_t>> sccs = find_nontrivial_sccs(left);
    if (sccs.empty()) {
      counters(0.0, 0, 0);
      return changed;
    }
    if (sweep == normalization::kMaxHiddenLeftSweeps) {
      invariant::fail_compilation_resource_limit(fmt::format(
          "hidden left recursion elimination did not settle within {} sweeps",
          normalization::kMaxHiddenLeftSweeps));
    }
    std::map<uint32_t, size_t> component_of;
    std::vector<std::set<uint32_t>> components;
    for (const auto& scc : sccs) {
      for (uint32_t x : scc) component_of[x] = components.size();
      components.emplace_back(scc.begin(), scc.end());
    }
    t = Clock::now();
    std::map<uint32_t, std::set<Rhs>> alternatives;
    for (const Rule& r : rules) {
      if (component_of.contains(r.lhs)) alternatives[r.lhs].insert(r.rhs);
    }
    {
      size_t entries = 0;
      for (const auto& [x, alts] : alternatives) entries += alts.size();
      counters(profile ? ms_since(t) : 0.0, alternatives.size(), entries);
    }
    struct Proposal {
      std::vector<Rule> candidates;
      bool replace = false;
    };
    std::vector<Proposal> proposals(rules.size());
    std::set<size_t> fallback;  // component indices
    size_t proposed_rules = 0;
    size_t proposed_symbols = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
      const Rule& r = rules[i];
      auto c = component_of.find(r.lhs);
      if (c == component_of.end() || r.rhs.empty()) continue;
      const std::set<uint32_t>& comp = components[c->second];
      const size_t n = r.rhs.size();
      size_t k = 0;
      while (k < n && is_nonterminal(r.rhs[k]) && nullable.contains(r.rhs[k].id)) ++k;
      for (size_t j = 1; j <= k; ++j) {
        if (j < n && is_nonterminal(r.rhs[j]) && comp.contains(r.rhs[j].id)) {
          proposals[i].candidates.push_back(Rule{r.lhs, Rhs(r.rhs.begin() + j, r.rhs.end())});
        }
      }
      if (k < n && is_nonterminal(r.rhs[k]) && r.rhs[k].id != r.lhs &&
          comp.contains(r.rhs[k].id)) {
        Expander ex{r.lhs, comp, alternatives, {}};
        std::vector<Rhs> expansions = ex.expand(r.rhs[k].id);
        if (ex.hit) fallback.insert(c->second);
        for (Rhs& e : expansions) {
          e.insert(e.end(), r.rhs.begin() + k + 1, r.rhs.end());
          proposed_symbols += e.size();
          proposals[i].candidates.push_back(Rule{r.lhs, std::move(e)});
        }
        proposed_rules += expansions.size();
        normalization::check_rewrite_growth(proposed_rules, proposed_symbols);
        // A nullable prefix keeps the rule (see the ordered stage).
        proposals[i].replace = !expansions.empty() && k == 0;
      }
    }
    auto in_fallback = [&](uint32_t x) {
      auto c = component_of.find(x);
      return c != component_of.end() && fallback.contains(c->second);
    };
    std::vector<Rule> candidates;
    std::vector<bool> forced;
    std::unordered_set<Rule, RuleHash> replaced;
    bool remove_fallback = false;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (in_fallback(rules[i].lhs)) {
        remove_fallback = true;
        continue;
      }
      for (Rule& cand : proposals[i].candidates) {
        candidates.push_back(std::move(cand));
        forced.push_back(false);
      }
      if (proposals[i].replace) replaced.insert(rules[i]);
    }
    if (!fallback.empty()) {
      std::map<uint32_t, std::vector<uint32_t>> by_first;
      for (size_t c : fallback) {
        std::vector<uint32_t> members(components[c].begin(), components[c].end());
        by_first[members.front()] = members;
      }
      std::map<uint32_t, std::vector<Rhs>> rules_of;
      for (const Rule& r : rules) {
        if (in_fallback(r.lhs)) rules_of[r.lhs].push_back(r.rhs);
      }
      uint32_t next_fresh = nonterminal_bound(rules);
      for (const auto& [first, members] : by_first) {
        for (Rule& r : normalization::rewrite_component_in_order(members, rules_of, next_fresh)) {
          candidates.push_back(std::move(r));
          forced.push_back(true);
        }
      }
    }
    std::unordered_set<Rule, RuleHash> current(rules.begin(), rules.end());
    std::unordered_set<Rule, RuleHash> accepted;
    std::vector<Rule> survivors;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if ((!forced[i] && current.contains(candidates[i])) || !accepted.insert(candidates[i]).second) {
        continue;
      }
      survivors.push_back(std::move(candidates[i]));
    }
    if (remove_fallback) {
      std::erase_if(rules, [&](const Rule& r) { return in_fallback(r.lhs); });
      changed = true;
    }
    if (!replaced.empty()) {
      std::erase_if(rules, [&](const Rule& r) { return replaced.contains(r); });
      changed = true;
    }
    if (survivors.empty()) return changed;
    for (const Rule& r : survivors) growth.add(r);
    rules.insert(rules.end(), survivors.begin(), survivors.end());
    changed = true;
  }
}

std::vector<Rule> remove_unreachable_rules(const std::vector<Rule>& rules, uint32_t start) {
  std::map<uint32_t, std::vector<const Rule*>> by_lhs;
  for (const Rule& r : rules) by_lhs[r.lhs].push_back(&r);
  std::set<uint32_t> reached;
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    const uint32_t a = stack.back();
    stack.pop_back();
    if (!reached.insert(a).second) continue;
    auto it = by_lhs.find(a);
    if (it == by_lhs.end()) continue;
    for (const Rule* r : it->second) {
      for (const Symbol& s : r->rhs) {
        if (is_nonterminal(s) && !reached.contains(s.id)) stack.push_back(s.id);
      }
    }
  }
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    if (reached.contains(r.lhs)) out.push_back(r);
  }
  return out;
}

Result<void> normalize_grammar(std::vector<Rule>& rules, uint32_t start) {
  using Clock = std::chrono::steady_clock;
  const bool profile = util::switches::profile_compile() ||
                       util::switches::profile_compile_summary();
  auto yes_no = [](bool b) { return b ? "true" : "false"; };
  uint32_t next_fresh = nonterminal_bound(rules);
  bool nullable_eliminated = false;
  for (size_t iteration = 1;; ++iteration) {
    if (iteration > normalization::kMaxNormalizeIterations) {
      invariant::fail_compilation_resource_limit(
          fmt::format("grammar normalisation did not settle within {} iterations",
                      normalization::kMaxNormalizeIterations));
    }
    const auto t_iter = Clock::now();
    auto t = Clock::now();
    const std::vector<Rule> snapshot = rules;
    profile_line(profile, "clone_snapshot", iteration, t, rules.size(), snapshot.size(), "");

    t = Clock::now();
    growth.reset(rules);
    Result<void> status;
    replace_rules_with_resync(rules, next_fresh, status);
    if (!status) {
      rules = snapshot;
      return status;
    }
    if (!rule_lists_equal(rules, snapshot)) {
      for (const Rule& r : rules) growth.add(r);
    }
    std::erase_if(rules, is_reflexive_unit);
    profile_line(profile, "inline_null_productions", iteration, t, snapshot.size(), rules.size(),
                 fmt::format(" phase=fixed_point changed={}",
                             yes_no(!rule_lists_equal(rules, snapshot))));

    t = Clock::now();
    size_t before = rules.size();
    const bool right_clean = eliminate_right_recursion(rules, next_fresh);
    profile_line(profile, "eliminate_right_recursion", iteration, t, before, rules.size(), "");

    t = Clock::now();
    before = rules.size();
    const size_t nullable_count = nullable_of(rules).size();
    const bool hidden_changed = eliminate_hidden_left_recursion(rules, profile, iteration);
    next_fresh = nonterminal_bound(rules);
    profile_line(profile, "compute_nullable_and_eliminate_hidden_left_recursion", iteration, t,
                 before, rules.size(), fmt::format(" nullable_count={}", nullable_count));

    t = Clock::now();
    before = rules.size();
    dedup_rules(rules);
    profile_line(profile, "dedup_rules", iteration, t, before, rules.size(),
                 " phase=fixed_point");

    t = Clock::now();
    const bool converged = rule_lists_equal(rules, snapshot);
    profile_line(profile, "equality_convergence_check", iteration, t, rules.size(),
                 snapshot.size(), fmt::format(" converged={}", yes_no(converged)));
    profile_line(profile, "fixed_point_iteration_total", iteration, t_iter, snapshot.size(),
                 rules.size(), fmt::format(" converged={}", yes_no(converged)));

    if (nullable_of(rules).empty() && right_clean && !hidden_changed) {
      nullable_eliminated = true;
      break;
    }
    if (converged) break;
  }

  auto t = Clock::now();
  size_t before = rules.size();
  bool post_changed = false;
  if (!nullable_eliminated) {
    const std::vector<Rule> snapshot = rules;
    Result<void> status;
    replace_rules_with_resync(rules, next_fresh, status);
    if (!status) return status;
    std::erase_if(rules, is_reflexive_unit);
    post_changed = !rule_lists_equal(rules, snapshot);
    profile_line(profile, "inline_null_productions", std::nullopt, t, before, rules.size(),
                 fmt::format(" phase=post_loop changed={}", yes_no(post_changed)));
  } else {
    profile_line(profile, "inline_null_productions", std::nullopt, t, before, rules.size(),
                 " phase=post_loop skipped=nullable_eliminated");
  }
  t = Clock::now();
  before = rules.size();
  rules = remove_unreachable_rules(rules, start);
  profile_line(profile, "remove_unreachable_rules", std::nullopt, t, before, rules.size(), "");
  t = Clock::now();
  before = rules.size();
  if (post_changed) {
    dedup_rules(rules);
    profile_line(profile, "dedup_rules", std::nullopt, t, before, rules.size(), " phase=final");
  } else {
    profile_line(profile, "dedup_rules", std::nullopt, t, before, rules.size(),
                 " phase=final skipped=post_inline_unchanged");
  }
  return {};
}

}  // namespace zorvane::glr::normalization_reference

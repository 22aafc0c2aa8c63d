// The acyclic DWA minimisation driver and its small direct path.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/coloring.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/minimize.hpp"
#include "zorvane/weighted_automata/minimize_support.hpp"

namespace zorvane::weighted_automata {

namespace {

bool small_direct_disabled() {
  return util::switches::weighted_minimize_disable_small_direct();
}

bool assert_forward_domains_enabled() {
  return util::switches::assert_weighted_minimize_forward_domains();
}

bool monotone_pointwise_disabled() {
  return util::switches::disable_monotone_pointwise();
}

constexpr size_t kSmallDirectMaxStates = 192;
constexpr size_t kSmallDirectMaxBucket = 64;
constexpr uint64_t kIndexInDegree = 8;

using Clock = std::chrono::steady_clock;

// The one-state DWA of the empty language.
DWA empty_language_dwa() { return DWA(std::vector<DWAState>(1), 0); }

// Heights over `targets_of(s, visit)`, in reverse topological order.
template <class ForEachTarget>
std::vector<uint32_t> heights_of(const std::vector<StateId>& order, size_t n,
                                 ForEachTarget&& for_each_target) {
  std::vector<uint32_t> height(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    uint32_t h = 0;
    bool any = false;
    for_each_target(*it, [&](StateId t) {
      if (t >= n) return;
      any = true;
      h = std::max(h, height[t]);
    });
    height[*it] = any ? h + 1 : 0;
  }
  return height;
}

template <class ForEachTarget>
std::vector<char> reachable_from(StateId start, size_t n, ForEachTarget&& for_each_target) {
  std::vector<char> seen(n, 0);
  if (start >= n) return seen;
  std::vector<StateId> stack{start};
  seen[start] = 1;
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for_each_target(s, [&](StateId t) {
      if (t < n && !seen[t]) {
        seen[t] = 1;
        stack.push_back(t);
      }
    });
  }
  return seen;
}

// The small direct path; nullopt when it gives up.
std::optional<DWA> minimize_small_direct(const DWA& dwa) {
  const auto t_start = Clock::now();
  const auto& states = dwa.states();
  const size_t n = states.size();
  std::vector<uint64_t> in_degree(n, 0);
  for (const DWAState& st : states) {
    auto it = st.transitions.entries();
    while (auto e = it.next())
      if (e->target < n) ++in_degree[e->target];
  }
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;

  std::vector<Weight> potentials(n, Weight::empty());
  std::vector<std::vector<ProductiveTransition>> productive(n);
  IntersectionMemo memo;
  absl::flat_hash_map<uintptr_t, std::unique_ptr<weight::WeightIntersectionIndex>> indexes;
  std::vector<Weight> terms;
  for (auto rit = order->rbegin(); rit != order->rend(); ++rit) {
    const StateId s = *rit;
    terms.clear();
    bool full = false;
    const DWAState& st = states[s];
    if (st.final_weight && !st.final_weight->is_empty()) {
      if (st.final_weight->is_full())
        full = true;
      else
        terms.push_back(*st.final_weight);
    }
    auto it = st.transitions.entries();
    while (auto e = it.next()) {
      if (e->target >= n) continue;
      const Weight& p = potentials[e->target];
      if (p.is_empty()) continue;
      Weight restricted;
      if (p.is_full()) {
        restricted = *e->weight;
      } else {
        const weight::WeightIntersectionIndex* index = nullptr;
        if (in_degree[e->target] >= kIndexInDegree) {
          auto& slot = indexes[p.identity()];
          if (!slot)
            slot = std::make_unique<weight::WeightIntersectionIndex>(Weight::intersection_index(p));
          index = slot.get();
        }
        restricted = memoized_intersection(memo, *e->weight, p, index);
      }
      if (restricted.is_empty()) continue;
      if (restricted.is_full()) full = true;
      if (!full) terms.push_back(restricted);
      productive[s].push_back({std::move(restricted), e->label, e->target});
    }
    potentials[s] = full ? Weight::all() : Weight::union_all(terms);
  }
  const StateId start = dwa.start_state();
  if (start >= n || potentials[start].is_empty()) return empty_language_dwa();

  auto over_productive = [&](StateId s, auto&& visit) {
    for (const ProductiveTransition& t : productive[s]) visit(t.target);
  };
  const std::vector<uint32_t> height = heights_of(*order, n, over_productive);
  const std::vector<char> reachable = reachable_from(start, n, over_productive);
  uint32_t max_height = 0;
  for (size_t s = 0; s < n; ++s)
    if (reachable[s]) max_height = std::max(max_height, height[s]);
  std::vector<std::vector<StateId>> buckets(max_height + 1);
  for (size_t s = 0; s < n; ++s)
    if (reachable[s] && !potentials[s].is_empty())
      buckets[height[s]].push_back(static_cast<StateId>(s));
  if (buckets.size() >= 2)
    for (size_t h = 1; h < buckets.size(); ++h)
      if (buckets[h].size() > kSmallDirectMaxBucket) return std::nullopt;

  std::vector<uint32_t> class_of_state(n, kNoClass);
  std::vector<MergedStateBuilder> builders;
  for (size_t h = 0; h < buckets.size(); ++h) {
    const auto& bucket = buckets[h];
    if (bucket.empty()) continue;
    const uint32_t base = static_cast<uint32_t>(builders.size());
    std::vector<uint32_t> colors;
    if (h == 0)
      colors.assign(bucket.size(), 0);
    else
      colors = build_and_color_pairwise_greedy(dwa, bucket, potentials, class_of_state, productive);
    const uint32_t k = colors.empty() ? 0 : *std::max_element(colors.begin(), colors.end()) + 1;
    builders.resize(base + k);
    for (size_t i = 0; i < bucket.size(); ++i) class_of_state[bucket[i]] = base + colors[i];
    for (size_t i = 0; i < bucket.size(); ++i) {
      const StateId s = bucket[i];
      MergedStateBuilder& b = builders[base + colors[i]];
      if (states[s].final_weight) b.final_weights.push_back(*states[s].final_weight);
      for (const ProductiveTransition& t : productive[s]) {
        ZORVANE_ASSERT(class_of_state[t.target] != kNoClass,
                       "productive transition target must be colored first");
        b.add_transition(t.label, class_of_state[t.target], t.weight);
      }
    }
  }
  DWA out = reconstruct_dwa(start, class_of_state, std::move(builders));
  if (weighted_dwa_minimize_profile_enabled()) {
    util::ProfileLine("weighted_dwa_minimize_small_direct")
        .kv("input_states", n)
        .kv("input_transitions", dwa.num_transitions())
        .kv("output_states", out.num_states())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", util::elapsed_ms(t_start))
        .emit();
  }
  return out;
}

// Forward domains, restricting as it goes: every transition and final weight
// of a state is cut to the state's forward domain before the domain of its
// targets is taken. Any word's weight at a state already lies inside that
// state's forward domain, so the cut changes no word's weight; without it a
// state's weights outside its own domain would leak into the words of a
// state it is merged with, since merging compares only where both domains
// hold. nullopt on a cycle.
std::optional<std::vector<Weight>> restrict_to_forward_domains(DWA& dwa) {
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;
  const size_t n = dwa.num_states();
  std::vector<std::vector<Weight>> incoming(n);
  std::vector<Weight> domains(n, Weight::empty());
  const StateId start = dwa.start_state();
  IntersectionMemo memo;
  for (StateId s : *order) {
    if (s == start) {
      domains[s] = Weight::all();
    } else {
      auto& list = incoming[s];
      std::sort(list.begin(), list.end(),
                [](const Weight& a, const Weight& b) { return a.identity() < b.identity(); });
      list.erase(std::unique(list.begin(), list.end(),
                             [](const Weight& a, const Weight& b) { return a.same(b); }),
                 list.end());
      domains[s] = Weight::union_all(list);
      list = {};
    }
    const Weight& d = domains[s];
    const DWAState& st = dwa.states()[s];
    bool rewrite = false;
    std::vector<std::pair<Label, std::optional<Weight>>> changes;
    auto it = st.transitions.entries();
    while (auto e = it.next()) {
      if (e->target >= n) continue;
      Weight w = d.is_full() ? *e->weight : memoized_intersection(memo, *e->weight, d, nullptr);
      if (!w.is_empty()) incoming[e->target].push_back(w);
      if (!(w == *e->weight)) {
        rewrite = true;
        changes.emplace_back(e->label, w.is_empty() ? std::nullopt : std::optional<Weight>(w));
      }
    }
    std::optional<Weight> final_weight = st.final_weight;
    const bool final_changes = final_weight && !d.is_full();
    if (rewrite || final_changes) {
      DWAState& mut = dwa.states_mut()[s];
      if (rewrite) {
        DwaRowMap& row = mut.transitions.deref_mut();
        for (auto& [label, w] : changes) {
          if (w)
            row.find(label)->second.weight = std::move(*w);
          else
            row.erase(label);
        }
      }
      if (final_changes) {
        Weight f = memoized_intersection(memo, *final_weight, d, nullptr);
        if (f.is_empty())
          mut.final_weight.reset();
        else
          mut.final_weight = std::move(f);
      }
    }
  }
  return domains;
}

}  // namespace

DWA minimize_acyclic_owned_impl(DWA dwa, bool pointwise_class_order, bool path_conditioned) {
  const size_t n = dwa.num_states();
  if (n == 0) return dwa;
  if (!small_direct_disabled() && n <= kSmallDirectMaxStates) {
    if (auto out = minimize_small_direct(dwa)) return std::move(*out);
  }
  std::optional<DWA> assertion_copy;
  if (path_conditioned && assert_forward_domains_enabled()) assertion_copy = dwa;
  const bool profile = weighted_dwa_minimize_profile_enabled();
  const auto t_start = Clock::now();
  const size_t input_states = n;
  const size_t input_transitions = dwa.num_transitions();

  auto t = Clock::now();
  std::vector<Weight> domains;
  if (path_conditioned) {
    auto d = restrict_to_forward_domains(dwa);
    if (!d) return dwa;
    domains = std::move(*d);
  } else {
    auto pushed = push_weights(dwa);
    if (!pushed) return dwa;
    domains = std::move(pushed->potentials);
  }
  const double push_ms = util::elapsed_ms(t);

  const StateId start = dwa.start_state();
  if (start >= n || domains[start].is_empty()) return empty_language_dwa();

  const auto& states = dwa.states();
  t = Clock::now();
  std::vector<std::vector<ProductiveTransition>> productive(n);
  for (size_t s = 0; s < n; ++s) {
    auto it = states[s].transitions.entries();
    while (auto e = it.next())
      if (e->target < n && !domains[e->target].is_empty())
        productive[s].push_back({*e->weight, e->label, e->target});
  }
  const double productive_ms = util::elapsed_ms(t);

  auto over_row = [&](StateId s, auto&& visit) {
    auto it = states[s].transitions.entries();
    while (auto e = it.next()) visit(e->target);
  };
  t = Clock::now();
  auto order = compute_topo_order(dwa);
  ZORVANE_ASSERT(order.has_value(), "minimised DWA lost its topological order");
  const std::vector<uint32_t> height = heights_of(*order, n, over_row);
  const uint32_t max_height = n == 0 ? 0 : *std::max_element(height.begin(), height.end());
  const double heights_ms = util::elapsed_ms(t);
  t = Clock::now();
  const std::vector<char> reachable = reachable_from(start, n, over_row);
  const double reachable_ms = util::elapsed_ms(t);

  t = Clock::now();
  std::vector<std::vector<StateId>> buckets(size_t{max_height} + 1);
  size_t active = 0, max_bucket = 0;
  for (size_t s = 0; s < n; ++s)
    if (reachable[s] && !domains[s].is_empty()) {
      buckets[height[s]].push_back(static_cast<StateId>(s));
      ++active;
    }
  for (const auto& b : buckets) max_bucket = std::max(max_bucket, b.size());
  const double group_ms = util::elapsed_ms(t);

  std::vector<uint32_t> class_of_state(n, kNoClass);
  std::vector<MergedStateBuilder> builders;
  double color_total = 0, merge_total = 0;
  for (uint32_t h = 0; h <= max_height; ++h) {
    const auto& cand = buckets[h];
    if (cand.empty()) continue;
    const auto t_height = Clock::now();
    const uint32_t base = static_cast<uint32_t>(builders.size());
    size_t colors = 0;
    bool fast = false;
    double color_ms = 0, merge_ms = 0;
    // Sinks merge without comparison only on potentials: a word reaching a
    // sink then already lies inside the sink's final weight. Forward domains
    // give no such bound, so there sinks are coloured like any height.
    if (h == 0 && !path_conditioned && cand.size() >= 2 &&
        std::all_of(cand.begin(), cand.end(),
                    [&](StateId s) { return states[s].transitions.empty(); })) {
      fast = true;
      colors = 1;
      auto tm = Clock::now();
      builders.emplace_back();
      for (StateId s : cand) class_of_state[s] = base;
      for (StateId s : cand) merge_state_into_builder(s, base, dwa, class_of_state, builders);
      merge_ms = util::elapsed_ms(tm);
    } else {
      const bool monotone = path_conditioned && !monotone_pointwise_disabled();
      auto tc = Clock::now();
      HybridColoring coloring = build_and_color_hybrid(dwa, cand, domains, class_of_state,
                                                       productive, pointwise_class_order, monotone);
      color_ms = util::elapsed_ms(tc);
      ZORVANE_ASSERT(coloring.colors.size() == cand.size(), "colouring size mismatch");
      auto tm = Clock::now();
      const uint32_t k = coloring.colors.empty()
                             ? 0
                             : *std::max_element(coloring.colors.begin(), coloring.colors.end()) + 1;
      colors = k;
      for (size_t i = 0; i < cand.size(); ++i) class_of_state[cand[i]] = base + coloring.colors[i];
      if (coloring.builders) {
        for (auto& b : *coloring.builders) builders.push_back(std::move(b));
      } else {
        builders.resize(base + k);
        for (size_t i = 0; i < cand.size(); ++i)
          merge_state_into_builder(cand[i], base + coloring.colors[i], dwa, class_of_state,
                                   builders);
      }
      merge_ms = util::elapsed_ms(tm);
    }
    color_total += color_ms;
    merge_total += merge_ms;
    if (profile) {
      util::ProfileLine("weighted_dwa_minimize_height")
          .kv("height", h)
          .kv("candidates", cand.size())
          .kv("colors", colors)
          .kv("fast_height0", fast)
          .ms("color_ms", color_ms)
          .ms("merge_ms", merge_ms)
          .ms("total_ms", util::elapsed_ms(t_height))
          .emit();
    }
  }

  t = Clock::now();
  DWA out = reconstruct_dwa(start, class_of_state, std::move(builders));
  const double reconstruct_ms = util::elapsed_ms(t);
  if (profile) {
    util::ProfileLine("weighted_dwa_minimize")
        .kv("input_states", input_states)
        .kv("input_transitions", input_transitions)
        .ms("push_ms", push_ms)
        .ms("productive_transitions_ms", productive_ms)
        .ms("heights_ms", heights_ms)
        .ms("reachable_from_start_ms", reachable_ms)
        .ms("group_by_height_ms", group_ms)
        .ms("color_ms_total", color_total)
        .ms("merge_ms_total", merge_total)
        .ms("reconstruct_ms", reconstruct_ms)
        .kv("max_height", max_height)
        .kv("active_states", active)
        .kv("max_bucket_size", max_bucket)
        .kv("output_states", out.num_states())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", util::elapsed_ms(t_start))
        .emit();
  }
  if (assertion_copy) {
    auto difference = find_difference(out, *assertion_copy);
    ZORVANE_ASSERT(difference.has_value(), "forward-domain minimizer equivalence check failed: {}",
                   difference.has_value() ? std::string() : difference.error().display());
    ZORVANE_ASSERT(!difference->has_value(),
                   "forward-domain minimizer changed weighted language: found {} expected None",
                   difference->has_value() ? format_label_word(**difference) : std::string());
  }
  return out;
}

DWA minimize_acyclic_owned(DWA dwa) { return minimize_acyclic_owned_impl(std::move(dwa), false, false); }

DWA minimize_owned(DWA dwa) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), false, false);
}

DWA minimize(const DWA& dwa) {
  // The flag is computed first so that the copy carries it.
  const bool minimizable = dwa.num_states() > 0 && dwa.is_acyclic();
  DWA copy = dwa;
  if (!minimizable) return copy;
  return minimize_acyclic_owned_impl(std::move(copy), false, false);
}

DWA minimize_owned_path_conditioned(DWA dwa) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), false, true);
}

DWA minimize_owned_with_pointwise_class_order(DWA dwa, bool pointwise_class_order) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), pointwise_class_order, false);
}

}  // namespace zorvane::weighted_automata

// Topological order, the intersection memo and weight pushing.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/minimize_support.hpp"

namespace zorvane::weighted_automata {

bool weighted_dwa_minimize_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

std::optional<std::vector<StateId>> compute_topo_order(const DWA& dwa) {
  const auto& states = dwa.states();
  const size_t n = states.size();
  std::vector<uint32_t> count(n, 0);
  for (size_t s = 0; s < n; ++s) {
    auto it = states[s].transitions.entries();
    while (auto e = it.next())
      if (e->target < n) ++count[e->target];
  }
  std::vector<StateId> order;
  order.reserve(n);
  for (size_t s = 0; s < n; ++s)
    if (count[s] == 0) order.push_back(static_cast<StateId>(s));
  for (size_t head = 0; head < order.size(); ++head) {
    auto it = states[order[head]].transitions.entries();
    while (auto e = it.next())
      if (e->target < n && --count[e->target] == 0) order.push_back(e->target);
  }
  if (order.size() < n) return std::nullopt;
  return order;
}

Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const weight::WeightIntersectionIndex* index) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const uintptr_t x = a.identity(), y = b.identity();
  const std::pair<uintptr_t, uintptr_t> key{std::min(x, y), std::max(x, y)};
  if (auto it = memo.entries_.find(key); it != memo.entries_.end()) return it->second.result;
  Weight result = index != nullptr ? Weight::intersection_with_index(a, *index)
                                   : Weight::intersection(a, b);
  memo.entries_.emplace(key, IntersectionMemo::Entry{a, b, result});
  return result;
}

namespace {

struct ChangeRecord {
  Label label;
  StateId target;
  std::optional<Weight> weight;  // absent: remove the entry
};

// Counters for the push profile line; only touched when profiling.
struct PushProfile {
  uint64_t target_full = 0, target_empty = 0, target_partial = 0;
  double intersection_ms = 0, union_ms = 0, apply_ms = 0;
  uint64_t reachable_parts = 0;
  std::array<uint64_t, 7> union_sizes{};
  uint64_t max_union_size = 0;
  uint64_t union_key_occurrences = 0, union_key_repeats = 0;
  absl::flat_hash_set<std::vector<uintptr_t>> union_keys;

  void count_union(const std::vector<Weight>& terms) {
    const size_t k = terms.size();
    size_t slot = k <= 4 ? k : (k <= 16 ? 5 : 6);
    ++union_sizes[slot];
    max_union_size = std::max<uint64_t>(max_union_size, k);
    if (k < 2) return;
    ++union_key_occurrences;
    std::vector<uintptr_t> key;
    for (const Weight& w : terms) key.push_back(w.identity());
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    if (!union_keys.insert(std::move(key)).second) ++union_key_repeats;
  }
};

}  // namespace

std::optional<WeightPushResult> push_weights(DWA& dwa) {
  using Clock = std::chrono::steady_clock;
  const bool profile = weighted_dwa_minimize_profile_enabled();
  const auto t_topo = Clock::now();
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;
  const double topo_ms = util::elapsed_ms(t_topo);

  const size_t n = dwa.num_states();
  WeightPushResult result;
  result.potentials.assign(n, Weight::empty());
  std::vector<uint64_t> in_degree(n, 0);
  for (const DWAState& st : dwa.states()) {
    auto it = st.transitions.entries();
    while (auto e = it.next())
      if (e->target < n) ++in_degree[e->target];
  }

  IntersectionMemo memo;
  // Index per potential identity; the index holds its weight alive.
  absl::flat_hash_map<uintptr_t, std::unique_ptr<weight::WeightIntersectionIndex>> indexes;
  PushProfile prof;
  std::vector<ChangeRecord> changes;
  std::vector<Weight> terms;
  bool any_rows_changed = false;

  for (auto rit = order->rbegin(); rit != order->rend(); ++rit) {
    const StateId s = *rit;
    terms.clear();
    changes.clear();
    bool full = false;
    auto add_term = [&](const Weight& w) {
      if (full || w.is_empty()) return;
      if (w.is_full()) {
        full = true;
        terms.clear();
        return;
      }
      terms.push_back(w);
    };
    const DWAState& state = dwa.states()[s];
    if (state.final_weight) add_term(*state.final_weight);
    auto it = state.transitions.entries();
    while (auto e = it.next()) {
      if (e->target >= n) continue;
      const Weight& p = result.potentials[e->target];
      if (p.is_full()) {
        ++prof.target_full;
        add_term(*e->weight);
      } else if (p.is_empty()) {
        ++prof.target_empty;
        changes.push_back({e->label, e->target, std::nullopt});
      } else {
        ++prof.target_partial;
        const auto t0 = profile ? Clock::now() : Clock::time_point{};
        const weight::WeightIntersectionIndex* index = nullptr;
        if (in_degree[e->target] >= 8) {
          auto& slot = indexes[p.identity()];
          if (!slot)
            slot = std::make_unique<weight::WeightIntersectionIndex>(Weight::intersection_index(p));
          index = slot.get();
          ++result.stats.indexed_intersection_uses;
        }
        Weight restricted = memoized_intersection(memo, *e->weight, p, index);
        if (profile) prof.intersection_ms += util::elapsed_ms(t0);
        add_term(restricted);
        if (!(restricted == *e->weight)) {
          if (restricted.is_empty())
            changes.push_back({e->label, e->target, std::nullopt});
          else
            changes.push_back({e->label, e->target, std::move(restricted)});
        }
      }
    }
    const auto t_union = profile ? Clock::now() : Clock::time_point{};
    if (full) {
      result.potentials[s] = Weight::all();
    } else {
      if (profile) {
        prof.reachable_parts += terms.size();
        prof.count_union(terms);
      }
      result.potentials[s] = Weight::union_all(terms);
    }
    if (profile) prof.union_ms += util::elapsed_ms(t_union);

    if (!changes.empty()) {
      const auto t_apply = profile ? Clock::now() : Clock::time_point{};
      // Writing through the states' write view drops the cached transition
      // count; the rows stay acyclic because entries only vanish or keep
      // their targets.
      DwaRowMap& row = dwa.states_mut()[s].transitions.deref_mut();
      for (ChangeRecord& c : changes) {
        if (c.weight)
          row.insert_or_assign(c.label, WeightedTarget{c.target, std::move(*c.weight)});
        else
          row.erase(c.label);
      }
      result.stats.pushed_transitions += changes.size();
      any_rows_changed = true;
      if (profile) prof.apply_ms += util::elapsed_ms(t_apply);
    }
  }
  result.changed = any_rows_changed;
  result.stats.intersection_cache_entries = memo.size();
  result.stats.intersection_indexes = indexes.size();

  if (profile) {
    util::ProfileLine line("weighted_dwa_minimize_push");
    line.kv("states", n)
        .ms("topo_ms", topo_ms)
        .kv("target_full", prof.target_full)
        .kv("target_empty", prof.target_empty)
        .kv("target_partial", prof.target_partial)
        .ms("intersection_ms", prof.intersection_ms)
        .kv("intersection_cache_entries", result.stats.intersection_cache_entries)
        .kv("intersection_indexes", result.stats.intersection_indexes)
        .kv("indexed_intersection_uses", result.stats.indexed_intersection_uses)
        .kv("reachable_parts", prof.reachable_parts)
        .ms("union_ms", prof.union_ms)
        .kv("union_sizes", fmt::format("[{},{},{},{},{},{},{}]", prof.union_sizes[0],
                                       prof.union_sizes[1], prof.union_sizes[2],
                                       prof.union_sizes[3], prof.union_sizes[4],
                                       prof.union_sizes[5], prof.union_sizes[6]))
        .kv("max_union_size", prof.max_union_size)
        .kv("union_key_occurrences", prof.union_key_occurrences)
        .kv("union_unique_keys", prof.union_keys.size())
        .kv("union_key_repeats", prof.union_key_repeats)
        .kv("pushed_transitions", result.stats.pushed_transitions)
        .ms("apply_ms", prof.apply_ms);
    line.emit();
  }
  result.order = std::move(*order);
  return result;
}

}  // namespace zorvane::weighted_automata

// The faster routes of the weighted subset determinisation: weight-grouped
// expansion with its single-entry fast path, the direct routes for labels
// whose targets have no epsilon edges, and the preparation of a wave's labels
// (which may run on the pool). Every route gives the same word weights as the
// general route of the driver.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/determinize_internal.hpp"

namespace zorvane::weighted_automata::detail {
namespace {

using RouteClock = std::chrono::steady_clock;

bool is_point_weight(const Weight& w) { return w.single_tsid_shared_entry().has_value(); }

bool all_point_weights(std::span<const Contribution> c) {
  return std::all_of(c.begin(), c.end(), [](const Contribution& k) { return is_point_weight(k.weight); });
}

// Sorts by target and folds each run of equal targets into one union.
SubsetVec fold_by_target(std::span<Contribution> c, bool fold_with_union_all) {
  std::sort(c.begin(), c.end(),
            [](const Contribution& a, const Contribution& b) { return a.target < b.target; });
  SubsetVec out;
  for (size_t i = 0; i < c.size();) {
    size_t j = i + 1;
    while (j < c.size() && c[j].target == c[i].target) ++j;
    if (j - i == 1) {
      out.push_back(SubsetEntry{c[i].target, c[i].weight});
    } else if (fold_with_union_all) {
      absl::InlinedVector<const Weight*, 8> ws;
      for (size_t k = i; k < j; ++k) ws.push_back(&c[k].weight);
      out.push_back(SubsetEntry{c[i].target, Weight::union_all(std::span<const Weight* const>(ws))});
    } else {
      Weight acc = c[i].weight;
      for (size_t k = i + 1; k < j; ++k) acc = Weight::union_(acc, c[k].weight);
      out.push_back(SubsetEntry{c[i].target, std::move(acc)});
    }
    i = j;
  }
  return out;
}

Weight union_of_entries(const SubsetVec& entries) {
  if (entries.size() == 1) return entries.front().residual;
  absl::InlinedVector<const Weight*, 8> ws;
  for (const SubsetEntry& e : entries) ws.push_back(&e.residual);
  return Weight::union_all(std::span<const Weight* const>(ws));
}

// The direct single-target step: one contribution (t, w) from `source`.
void direct_single_target_step(DeterminizeRun& run, StateId source, Label label, StateId t,
                               const Weight& w) {
  auto t0 = run.profile ? RouteClock::now() : RouteClock::time_point{};
  const Weight& key = run.normalize_singletons ? run.full : w;
  auto cache_key = std::make_pair(t, key.identity());
  StateId d;
  auto it = run.singleton_cache.find(cache_key);
  if (it != run.singleton_cache.end()) {
    d = it->second.state;
    if (run.profile) ++run.counters.direct_singleton_cache_hits;
  } else {
    d = run.intern(SubsetVec{SubsetEntry{t, key}});
    run.singleton_cache.emplace(cache_key, DeterminizeRun::SingletonHit{d, key});
    if (run.profile) ++run.counters.direct_singleton_cache_misses;
  }
  if (run.profile) run.counters.subset_lookup_ms += util::ms_since(t0);
  run.dwa.add_transition(source, label, d, w);
}

}  // namespace

GroupedTransitions build_weight_grouped_transitions(const NWA& nwa) {
  GroupedTransitions out(nwa.num_states());
  absl::flat_hash_map<uintptr_t, size_t> group_of;
  for (size_t s = 0; s < nwa.num_states(); ++s) {
    group_of.clear();
    auto& groups = out[s];
    for (const auto& [label, edges] : nwa.states()[s].transitions) {
      bool direct = false;
      if (edges.size() == 1) {
        StateId t = edges.front().target;
        ZORVANE_ASSERT(t < nwa.num_states(),
                       "index out of bounds: the len is {} but the index is {}", nwa.num_states(),
                       t);
        direct = nwa.states()[t].epsilons.empty();
      }
      for (const WeightedTarget& e : edges) {
        auto [it, fresh] = group_of.try_emplace(e.weight.identity(), groups.size());
        if (fresh) groups.push_back(WeightGroupedTransitions{{}, e.weight});
        groups[it->second].entries.push_back(GroupedEntry{label, e.target, direct});
      }
    }
  }
  return out;
}

void expand_subset_grouped(DeterminizeRun& run, StateId id, const SubsetVec& entries) {
  DeterminizeCounters& c = run.counters;
  auto groups_of = [&](StateId s) -> const std::vector<WeightGroupedTransitions>& {
    ZORVANE_ASSERT(s < run.grouped.size(), "index out of bounds: the len is {} but the index is {}",
                   run.grouped.size(), s);
    return run.grouped[s];
  };
  if (entries.size() == 1 && !run.parallel_waves) {
    // Single-entry fast path: direct transitions go to the DWA at once.
    const SubsetEntry& e = entries.front();
    for (const WeightGroupedTransitions& g : groups_of(e.state)) {
      if (run.profile) {
        ++c.weight_group_visits;
        c.raw_transition_visits += g.entries.size();
      }
      Weight i = run.cache.intersection(e.residual, g.weight);
      if (i.is_empty()) continue;
      bool any_direct = false;
      for (const GroupedEntry& ge : g.entries) {
        if (ge.direct) {
          any_direct = true;
          if (run.profile) {
            ++c.labels;
            ++c.target_contributions;
            ++c.single_contribution_labels;
            ++c.single_contribution_no_epsilon_labels;
            ++c.direct_single_target_labels;
            ++c.direct_singleton_fast_path_labels;
          }
          direct_single_target_step(run, id, ge.label, ge.target, i);
        } else {
          run.label_table[ge.label].push_back(Contribution{ge.target, i});
        }
      }
      if (run.profile && any_direct) ++c.direct_singleton_fast_path_groups;
    }
    return;
  }
  for (const SubsetEntry& e : entries) {
    for (const WeightGroupedTransitions& g : groups_of(e.state)) {
      if (run.profile) {
        ++c.weight_group_visits;
        c.raw_transition_visits += g.entries.size();
      }
      Weight i = run.cache.intersection(e.residual, g.weight);
      if (i.is_empty()) continue;
      for (const GroupedEntry& ge : g.entries)
        run.label_table[ge.label].push_back(Contribution{ge.target, i});
    }
  }
}

std::pair<SubsetVec, Weight> aggregate_direct_point_entries(std::span<const Contribution> c) {
  struct Triple {
    StateId target;
    weight::PointEntry point;
  };
  std::vector<Triple> triples;
  triples.reserve(c.size());
  for (const Contribution& k : c) {
    auto p = k.weight.single_tsid_shared_entry();
    ZORVANE_ASSERT(p.has_value(), "point-entry aggregation requires point weights");
    triples.push_back(Triple{k.target, std::move(*p)});
  }
  std::vector<weight::PointEntry> points;
  points.reserve(triples.size());
  for (const Triple& t : triples) points.push_back(t.point);
  std::sort(points.begin(), points.end(),
            [](const weight::PointEntry& a, const weight::PointEntry& b) { return a.tsid < b.tsid; });
  Weight total = Weight::union_sorted_point_entries(points);
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return a.target != b.target ? a.target < b.target : a.point.tsid < b.point.tsid;
  });
  SubsetVec targets;
  for (size_t i = 0; i < triples.size();) {
    size_t j = i;
    points.clear();
    while (j < triples.size() && triples[j].target == triples[i].target)
      points.push_back(triples[j++].point);
    targets.push_back(SubsetEntry{triples[i].target, Weight::union_sorted_point_entries(points)});
    i = j;
  }
  return {std::move(targets), std::move(total)};
}

PreparedDirectLabel prepare_direct_label(const NWA& nwa, WaveEntry entry) {
  PreparedDirectLabel out;
  out.source = entry.source;
  out.label = entry.label;
  auto& c = entry.contributions;
  bool all_direct = std::all_of(c.begin(), c.end(), [&](const Contribution& k) {
    return k.target < nwa.num_states() && nwa.states()[k.target].epsilons.empty();
  });
  if (c.size() < 2 || !all_direct) {
    out.raw = std::move(c);
    return out;
  }
  out.merged = true;
  out.contribution_count = c.size();
  if (all_point_weights(c)) {
    auto [targets, total] = aggregate_direct_point_entries(c);
    out.targets = std::move(targets);
    out.total = std::move(total);
    out.from_points = true;
  } else {
    out.targets = fold_by_target(std::span<Contribution>(c.data(), c.size()), true);
    out.total = union_of_entries(out.targets);
  }
  return out;
}

void handle_merged_label(DeterminizeRun& run, PreparedDirectLabel& p) {
  DeterminizeCounters& c = run.counters;
  if (run.profile) {
    ++c.labels;
    ++c.multi_contribution_all_no_epsilon_labels;
    c.target_contributions += p.contribution_count;
    c.multi_contribution_all_no_epsilon_contributions += p.contribution_count;
    if (p.targets.size() == 1) {
      ++c.multi_contribution_single_target_no_epsilon_labels;
      c.multi_contribution_single_target_no_epsilon_contributions += p.contribution_count;
    }
    if (!p.from_points) ++c.direct_multi_target_labels;
  }
  auto t0 = run.profile ? RouteClock::now() : RouteClock::time_point{};
  // Never normalised: a single-target merged label interns (t, total).
  StateId d = run.intern(std::move(p.targets));
  if (run.profile) c.subset_lookup_ms += util::ms_since(t0);
  run.dwa.add_transition(p.source, p.label, d, std::move(p.total));
}

void handle_direct_raw_label(DeterminizeRun& run, StateId source, Label label,
                             Contributions& contributions) {
  DeterminizeCounters& c = run.counters;
  if (contributions.size() == 1) {
    if (run.profile) ++c.direct_single_target_labels;
    direct_single_target_step(run, source, label, contributions.front().target,
                              contributions.front().weight);
    return;
  }
  std::span<Contribution> span(contributions.data(), contributions.size());
  if (!all_point_weights(span)) {
    if (run.profile) ++c.direct_multi_target_labels;
    auto t0 = run.profile ? RouteClock::now() : RouteClock::time_point{};
    StateId t = contributions.front().target;
    bool one_target = std::all_of(span.begin(), span.end(),
                                  [&](const Contribution& k) { return k.target == t; });
    SubsetVec targets;
    Weight total;
    if (one_target) {
      if (run.profile) {
        ++c.direct_general_single_dst_labels;
        c.direct_general_single_dst_contributions += span.size();
      }
      absl::InlinedVector<const Weight*, 8> ws;
      for (const Contribution& k : span) ws.push_back(&k.weight);
      total = Weight::union_all(std::span<const Weight* const>(ws));
      targets.push_back(SubsetEntry{t, run.normalize_singletons ? run.full : total});
    } else {
      targets = fold_by_target(span, false);
      total = union_of_entries(targets);
    }
    if (run.profile) c.direct_general_aggregate_ms += util::ms_since(t0);
    t0 = run.profile ? RouteClock::now() : RouteClock::time_point{};
    StateId d = run.intern(std::move(targets));
    if (run.profile) c.subset_lookup_ms += util::ms_since(t0);
    run.dwa.add_transition(source, label, d, std::move(total));
    return;
  }
  auto t0 = run.profile ? RouteClock::now() : RouteClock::time_point{};
  auto [targets, total] = aggregate_direct_point_entries(span);
  if (run.profile) {
    ++c.direct_point_aggregate_labels;
    c.direct_point_aggregate_contributions += span.size();
    c.direct_point_aggregate_ms += util::ms_since(t0);
  }
  if (run.normalize_singletons && targets.size() == 1) targets.front().residual = run.full;
  t0 = run.profile ? RouteClock::now() : RouteClock::time_point{};
  StateId d = run.intern(std::move(targets));
  if (run.profile) c.subset_lookup_ms += util::ms_since(t0);
  run.dwa.add_transition(source, label, d, std::move(total));
}

}  // namespace zorvane::weighted_automata::detail

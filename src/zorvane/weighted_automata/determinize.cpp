#include "zorvane/weighted_automata/determinize.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/determinize_internal.hpp"
#include "zorvane/weighted_automata/difference.hpp"

namespace zorvane::weighted_automata {
namespace detail {

// ---- switches ----

bool profile_determinize_enabled() {
  return util::switches::profile_determinize();
}

namespace {

bool validate_determinize_normalize_singletons() {
  return util::switches::validate_determinize_normalize_singletons();
}
bool assert_grouped_determinize_equivalence() {
  return util::switches::assert_grouped_determinize_equivalence();
}
bool disable_determinize_normalize_singletons() {
  return util::switches::disable_determinize_normalize_singletons();
}
bool force_determinize_normalize_singletons() {
  return util::switches::determinize_normalize_singletons();
}
uint64_t determinize_normalize_singleton_min_states() {
  return util::switches::determinize_normalize_singleton_min_states();
}
bool disable_determinize_parallel_direct_waves() {
  return util::switches::disable_determinize_parallel_direct_waves();
}
bool force_determinize_parallel_direct_waves() {
  return util::switches::determinize_parallel_direct_waves();
}
bool determinize_parallel_direct_labels() {
  return util::switches::determinize_parallel_direct_labels();
}
// 0 and unparsable values mean the default.
uint64_t determinize_wave_max() { return util::switches::determinize_wave_max(); }

// Parallel waves start only above this many NWA states (unless forced).
constexpr size_t kParallelWaveMinStates = 128;
// Final weights of at least this many runs get a prepared index ...
constexpr size_t kFinalIndexMinRuns = 32;
// ... used for residuals of at most this many runs.
constexpr size_t kFinalIndexMaxResidualRuns = 8;
// Below this many DWA states the final weights are not worth spreading.
constexpr size_t kParallelFinalWeightStates = 64;

using Clock = std::chrono::steady_clock;

using FinalIndexMap =
    absl::flat_hash_map<uintptr_t, std::shared_ptr<const weight::WeightIntersectionIndex>>;

struct FinalWeightProfile {
  uint64_t final_subsets = 0;
  uint64_t final_subset_entries = 0;
  uint64_t final_entries = 0;
  uint64_t final_nonempty_contributions = 0;
  uint64_t final_max_entries = 0;
  double final_intersection_ms = 0;
  double final_union_ms = 0;

  void add(const FinalWeightProfile& o) {
    final_subsets += o.final_subsets;
    final_subset_entries += o.final_subset_entries;
    final_entries += o.final_entries;
    final_nonempty_contributions += o.final_nonempty_contributions;
    final_max_entries = std::max(final_max_entries, o.final_max_entries);
    final_intersection_ms += o.final_intersection_ms;
    final_union_ms += o.final_union_ms;
  }
};

const NWAState& nwa_state_checked(const NWA& nwa, StateId s) {
  ZORVANE_ASSERT(s < nwa.num_states(),
                 "index out of bounds: the len is {} but the index is {}", nwa.num_states(), s);
  return nwa.states()[s];
}

// The union of residual ∩ final weight over the subset. The parts are joined
// in one multiway union: folding them pairwise costs quadratic work (and one
// interned intermediate per step) on subsets with thousands of final entries.
Weight subset_final_weight(const NWA& nwa, const SubsetVec& entries, const FinalIndexMap& index,
                           size_t max_runs, FinalWeightProfile* prof) {
  absl::InlinedVector<Weight, 4> parts;
  uint64_t final_entries = 0;
  for (const SubsetEntry& e : entries) {
    const NWAState& st = nwa_state_checked(nwa, e.state);
    if (!st.final_weight) continue;
    ++final_entries;
    const Weight& f = *st.final_weight;
    auto t0 = prof ? Clock::now() : Clock::time_point{};
    Weight i;
    auto hit = (!index.empty() && e.residual.run_count() <= max_runs) ? index.find(f.identity())
                                                                        : index.end();
    if (hit != index.end()) {
      i = Weight::intersection_with_index(e.residual, *hit->second);
    } else {
      i = Weight::intersection(e.residual, f);
    }
    if (prof) {
      prof->final_intersection_ms += util::ms_since(t0);
      if (!i.is_empty()) ++prof->final_nonempty_contributions;
    }
    if (!i.is_empty()) parts.push_back(std::move(i));
  }
  auto t0 = prof ? Clock::now() : Clock::time_point{};
  Weight total = parts.size() == 1 ? std::move(parts.front())
                                   : Weight::union_all(std::span<const Weight>(parts));
  if (prof) prof->final_union_ms += util::ms_since(t0);
  if (prof) {
    prof->final_subsets = 1;
    prof->final_subset_entries = entries.size();
    prof->final_entries = final_entries;
    prof->final_max_entries = final_entries;
  }
  return total;
}

void print_final_profile_lines(const DeterminizeRun& run) {
  const NWA& nwa = run.nwa;
  // Final groups: per subset, entries with a final weight grouped by its
  // identity.
  uint64_t entries = 0, groups = 0, reused = 0, max_groups = 0, max_group_entries = 0;
  // Final shape over all entries with a final weight.
  uint64_t pairs = 0, path_ranges = 0, state_ranges = 0, max_path = 0, max_state = 0;
  absl::flat_hash_set<std::pair<uintptr_t, uintptr_t>> unique_pairs;
  absl::flat_hash_set<uintptr_t> unique_paths, unique_states;
  for (const Subset& subset : run.subsets) {
    absl::flat_hash_map<uintptr_t, uint64_t> by_final;
    uint64_t n = 0;
    for (const SubsetEntry& e : *subset) {
      const NWAState& st = nwa_state_checked(nwa, e.state);
      if (!st.final_weight) continue;
      ++n;
      ++by_final[st.final_weight->identity()];
      ++pairs;
      unique_pairs.insert({e.residual.identity(), st.final_weight->identity()});
      unique_paths.insert(e.residual.identity());
      unique_states.insert(st.final_weight->identity());
      path_ranges += e.residual.run_count();
      state_ranges += st.final_weight->run_count();
      max_path = std::max<uint64_t>(max_path, e.residual.run_count());
      max_state = std::max<uint64_t>(max_state, st.final_weight->run_count());
    }
    if (n == 0) continue;
    uint64_t largest = 0;
    for (const auto& [_, c] : by_final) largest = std::max(largest, c);
    entries += n;
    groups += by_final.size();
    if (largest > 1) ++reused;
    max_groups = std::max<uint64_t>(max_groups, by_final.size());
    max_group_entries = std::max(max_group_entries, largest);
  }
  std::string a = fmt::format(
      "[zorvane/profile][determinize_final_groups] entries={} groups={} saved_intersections={} "
      "subsets_with_reused_group={} max_groups_per_subset={} max_entries_per_group={}\n",
      entries, groups, entries > groups ? entries - groups : 0, reused, max_groups,
      max_group_entries);
  std::fputs(a.c_str(), stderr);
  std::string b = fmt::format(
      "[zorvane/profile][determinize_final_shape] pairs={} unique_pairs={} unique_path_weights={} "
      "unique_state_weights={} path_outer_ranges={} state_outer_ranges={} "
      "max_path_outer_ranges={} max_state_outer_ranges={}\n",
      pairs, unique_pairs.size(), unique_paths.size(), unique_states.size(), path_ranges,
      state_ranges, max_path, max_state);
  std::fputs(b.c_str(), stderr);
}

void print_summary_line(const DeterminizeRun& run, const FinalWeightProfile& f) {
  const DeterminizeCounters& c = run.counters;
  size_t max_dim = 0;
  for (const DWAState& st : run.dwa.states())
    if (st.final_weight) max_dim = std::max(max_dim, st.final_weight->run_count());
  std::string line = fmt::format(
      "[zorvane/profile][determinize] nwa_states={} dwa_states={} subset_map_entries={} "
      "max_weight_dim={} subset_entries={} max_subset_entries={} raw_transition_visits={} "
      "weight_grouped_transitions={} weight_group_build_ms={:.3f} weight_group_visits={} labels={} "
      "target_contributions={} single_contribution_labels={} "
      "single_contribution_no_epsilon_labels={} direct_single_target_labels={} "
      "direct_singleton_cache_hits={} direct_singleton_cache_misses={} "
      "direct_singleton_fast_path_groups={} direct_singleton_fast_path_labels={} ",
      run.nwa.num_states(), run.dwa.num_states(), run.table.size(), max_dim, c.subset_entries,
      c.max_subset_entries, c.raw_transition_visits, run.grouped_weights,
      c.weight_group_build_ms, c.weight_group_visits, c.labels, c.target_contributions,
      c.single_contribution_labels, c.single_contribution_no_epsilon_labels,
      c.direct_single_target_labels, c.direct_singleton_cache_hits,
      c.direct_singleton_cache_misses, c.direct_singleton_fast_path_groups,
      c.direct_singleton_fast_path_labels);
  line += fmt::format(
      "multi_contribution_single_target_no_epsilon_labels={} "
      "multi_contribution_single_target_no_epsilon_contributions={} direct_multi_target_labels={} "
      "multi_contribution_all_no_epsilon_labels={} "
      "multi_contribution_all_no_epsilon_contributions={} expand_ms={:.3f} combine_ms={:.3f} "
      "edge_union_ms={:.3f} closure_ms={:.3f} normalize_ms={:.3f} canonicalize_ms={:.3f} "
      "subset_lookup_ms={:.3f} direct_point_aggregate_ms={:.3f} direct_point_aggregate_labels={} "
      "direct_point_aggregate_contributions={} direct_general_aggregate_ms={:.3f} "
      "direct_general_single_dst_labels={} direct_general_single_dst_contributions={} ",
      c.multi_contribution_single_target_no_epsilon_labels,
      c.multi_contribution_single_target_no_epsilon_contributions, c.direct_multi_target_labels,
      c.multi_contribution_all_no_epsilon_labels, c.multi_contribution_all_no_epsilon_contributions,
      c.expand_ms, c.combine_ms, c.edge_union_ms, c.closure_ms, c.normalize_ms,
      c.canonicalize_ms, c.subset_lookup_ms, c.direct_point_aggregate_ms,
      c.direct_point_aggregate_labels, c.direct_point_aggregate_contributions,
      c.direct_general_aggregate_ms, c.direct_general_single_dst_labels,
      c.direct_general_single_dst_contributions);
  line += fmt::format(
      "final_weights_ms={:.3f} final_subsets={} final_subset_entries={} final_entries={} "
      "final_nonempty_contributions={} final_max_entries={} final_intersection_ms={:.3f} "
      "final_union_ms={:.3f}\n",
      c.final_weights_ms, f.final_subsets, f.final_subset_entries, f.final_entries,
      f.final_nonempty_contributions, f.final_max_entries, f.final_intersection_ms,
      f.final_union_ms);
  std::fputs(line.c_str(), stderr);
}

// Final weights of every DWA state, computed per subset (on the pool for
// many subsets) and set in id order on the calling thread.
void set_final_weights(DeterminizeRun& run) {
  auto t0 = Clock::now();
  FinalIndexMap index;
  for (const NWAState& st : run.nwa.states()) {
    if (!st.final_weight || st.final_weight->run_count() < kFinalIndexMinRuns) continue;
    index[st.final_weight->identity()] = std::make_shared<const weight::WeightIntersectionIndex>(
        Weight::intersection_index(*st.final_weight));
  }
  const size_t n = run.subsets.size();
  std::vector<Weight> finals(n);
  std::vector<FinalWeightProfile> profiles(run.profile ? n : 0);
  auto one = [&](size_t i) {
    finals[i] = subset_final_weight(run.nwa, *run.subsets[i], index, kFinalIndexMaxResidualRuns,
                                    run.profile ? &profiles[i] : nullptr);
  };
  if (n >= kParallelFinalWeightStates && pool_is_parallel()) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) one(i);
    });
  } else {
    for (size_t i = 0; i < n; ++i) one(i);
  }
  for (size_t i = 0; i < n; ++i)
    if (!finals[i].is_empty()) run.dwa.set_final_weight(static_cast<StateId>(i), finals[i]);
  if (run.profile) {
    run.counters.final_weights_ms = util::ms_since(t0);
    FinalWeightProfile total;
    for (const auto& p : profiles) total.add(p);
    std::string line = fmt::format(
        "[zorvane/profile][determinize_scoped_weight_cache] intersections={}\n",
        run.cache.intersection_entries());
    std::fputs(line.c_str(), stderr);
    print_final_profile_lines(run);
    print_summary_line(run, total);
  }
}

// Transition-by-transition expansion of one subset into the label table.
void expand_subset_ordinary(DeterminizeRun& run, const SubsetVec& entries) {
  for (const SubsetEntry& e : entries) {
    const NWAState& st = nwa_state_checked(run.nwa, e.state);
    for (const auto& [label, edges] : st.transitions) {
      for (const WeightedTarget& edge : edges) {
        if (run.profile) ++run.counters.raw_transition_visits;
        Weight i = run.cache.intersection(e.residual, edge.weight);
        if (!i.is_empty()) run.label_table[label].push_back(Contribution{edge.target, std::move(i)});
      }
    }
  }
}

// The general route for one label: per-target unions, edge weight, epsilon
// closure, canonical subset.
void general_route(DeterminizeRun& run, StateId source, Label label,
                   const Contributions& contributions) {
  DeterminizeCounters& c = run.counters;
  auto t0 = run.profile ? Clock::now() : Clock::time_point{};
  auto lap = [&](double& into) {
    if (!run.profile) return;
    auto now = Clock::now();
    into += std::chrono::duration<double, std::milli>(now - t0).count();
    t0 = now;
  };
  absl::btree_map<StateId, absl::InlinedVector<const Weight*, 2>> per_target;
  for (const Contribution& k : contributions) per_target[k.target].push_back(&k.weight);
  ResidualMap map;
  for (auto& [t, ws] : per_target)
    map.emplace(t, ws.size() == 1 ? *ws[0] : Weight::union_all(std::span<const Weight* const>(ws)));
  lap(c.combine_ms);
  absl::InlinedVector<const Weight*, 8> values;
  for (const auto& [_, w] : map) values.push_back(&w);
  Weight edge = Weight::union_all(std::span<const Weight* const>(values));
  lap(c.edge_union_ms);
  if (edge.is_empty()) return;
  ResidualMap closure = epsilon_closure(run.nwa, std::move(map));
  lap(c.closure_ms);
  if (closure.empty()) return;
  // The complement of a non-empty weight is empty, so this keeps the closure
  // as it is; it stays for residuals that could widen under a richer
  // complement.
  Weight co = Weight::complement(edge);
  if (!co.is_empty()) {
    for (auto it = closure.begin(); it != closure.end();) {
      it->second = Weight::union_(it->second, co);
      if (it->second.is_empty()) {
        it = closure.erase(it);
      } else {
        ++it;
      }
    }
  }
  lap(c.normalize_ms);
  SubsetVec subset = canonicalize(closure);
  lap(c.canonicalize_ms);
  if (subset.empty()) return;
  StateId target = run.intern(std::move(subset));
  lap(c.subset_lookup_ms);
  run.dwa.add_transition(source, label, target, std::move(edge));
}

void count_raw_label(DeterminizeRun& run, const Contributions& contributions) {
  DeterminizeCounters& c = run.counters;
  ++c.labels;
  c.target_contributions += contributions.size();
  bool all_direct = std::all_of(contributions.begin(), contributions.end(),
                                [&](const Contribution& k) { return run.state_is_direct_target(k.target); });
  if (contributions.size() == 1) {
    ++c.single_contribution_labels;
    if (all_direct) ++c.single_contribution_no_epsilon_labels;
  } else if (all_direct) {
    ++c.multi_contribution_all_no_epsilon_labels;
    c.multi_contribution_all_no_epsilon_contributions += contributions.size();
    bool one_target = std::all_of(contributions.begin(), contributions.end(), [&](const Contribution& k) {
      return k.target == contributions.front().target;
    });
    if (one_target) {
      ++c.multi_contribution_single_target_no_epsilon_labels;
      c.multi_contribution_single_target_no_epsilon_contributions += contributions.size();
    }
  }
}

Result<DWA> run_construction(DeterminizeRun& run) {
  const NWA& nwa = run.nwa;
  if (!nwa.is_acyclic())
    return std::unexpected(
        compilation_error("weighted determinization currently supports only acyclic NWAs"));
  if (run.grouped_weights) {
    auto t0 = Clock::now();
    run.grouped = build_weight_grouped_transitions(nwa);
    if (run.profile) run.counters.weight_group_build_ms = util::ms_since(t0);
  }
  ResidualMap start;
  for (StateId s : nwa.start_states()) start.insert_or_assign(s, run.full);
  ResidualMap closure = epsilon_closure(nwa, std::move(start));
  if (closure.empty()) return std::move(run.dwa);
  {
    auto subset = std::make_shared<const SubsetVec>(canonicalize(closure));
    run.interned_entries += subset->size();
    run.table.emplace(subset, 0);
    run.subsets.push_back(subset);
    run.queue.emplace_back(0, std::move(subset));
  }
  run.parallel_waves = !disable_determinize_parallel_direct_waves() && pool_is_parallel() &&
                       (force_determinize_parallel_direct_waves() ||
                        nwa.num_states() >= kParallelWaveMinStates);
  const size_t wave_max = static_cast<size_t>(determinize_wave_max());

  std::vector<WaveEntry> wave;
  std::vector<PreparedDirectLabel> prepared;
  while (!run.queue.empty()) {
    size_t wave_size = run.parallel_waves ? std::min(wave_max, run.queue.size()) : 1;
    wave.clear();
    for (size_t k = 0; k < wave_size; ++k) {
      auto [id, subset] = std::move(run.queue.front());
      run.queue.pop_front();
      auto t0 = run.profile ? Clock::now() : Clock::time_point{};
      if (run.profile) {
        run.counters.subset_entries += subset->size();
        run.counters.max_subset_entries =
            std::max<uint64_t>(run.counters.max_subset_entries, subset->size());
      }
      if (run.grouped_weights) {
        expand_subset_grouped(run, id, *subset);
      } else {
        expand_subset_ordinary(run, *subset);
      }
      if (run.profile) run.counters.expand_ms += util::ms_since(t0);
      for (auto& [label, contributions] : run.label_table)
        wave.push_back(WaveEntry{id, label, std::move(contributions)});
      run.label_table.clear();
    }

    prepared.clear();
    prepared.resize(wave.size());
    bool on_pool = (run.parallel_waves || determinize_parallel_direct_labels()) &&
                   wave.size() > 1 && pool_is_parallel();
    if (on_pool) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, wave.size()),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i)
                            prepared[i] = prepare_direct_label(nwa, std::move(wave[i]));
                        });
    } else {
      for (size_t i = 0; i < wave.size(); ++i) {
        prepared[i].source = wave[i].source;
        prepared[i].label = wave[i].label;
        prepared[i].raw = std::move(wave[i].contributions);
      }
    }

    for (PreparedDirectLabel& p : prepared) {
      if (p.merged) {
        handle_merged_label(run, p);
        continue;
      }
      if (run.profile) count_raw_label(run, p.raw);
      bool direct = std::all_of(p.raw.begin(), p.raw.end(), [&](const Contribution& k) {
        return run.state_is_direct_target(k.target);
      });
      if (direct) {
        handle_direct_raw_label(run, p.source, p.label, p.raw);
      } else {
        general_route(run, p.source, p.label, p.raw);
      }
    }
  }
  set_final_weights(run);
  return std::move(run.dwa);
}

}  // namespace

size_t SubsetHash::operator()(std::span<const SubsetEntry> s) const {
  uint64_t h = util::fx_add(util::kFxSeed, s.size());
  for (const SubsetEntry& e : s) {
    h = util::fx_add(h, e.state);
    h = util::fx_add(h, weight::cached_structural_weight_hash(e.residual));
  }
  return static_cast<size_t>(h);
}

bool SubsetEq::operator()(std::span<const SubsetEntry> a, std::span<const SubsetEntry> b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].state != b[i].state || !(a[i].residual == b[i].residual)) return false;
  return true;
}

ResidualMap epsilon_closure(const NWA& nwa, ResidualMap map) {
  if (map.size() == 1) {
    StateId s = map.begin()->first;
    if (s < nwa.num_states() && nwa.states()[s].epsilons.empty()) return map;
  }
  std::deque<StateId> fifo;
  for (const auto& [s, _] : map) fifo.push_back(s);
  while (!fifo.empty()) {
    StateId s = fifo.front();
    fifo.pop_front();
    if (s >= nwa.num_states()) continue;
    Weight w = map.at(s);
    for (const WeightedTarget& eps : nwa.states()[s].epsilons) {
      Weight i = Weight::intersection(w, eps.weight);
      if (i.is_empty()) continue;
      auto it = map.find(eps.target);
      Weight c = it == map.end() ? Weight::empty() : it->second;
      if (Weight::is_subset(i, c)) continue;
      map.insert_or_assign(eps.target, Weight::union_(c, i));
      fifo.push_back(eps.target);
    }
  }
  return map;
}

SubsetVec canonicalize(const ResidualMap& map) {
  SubsetVec out;
  out.reserve(map.size());
  // The map is ordered by state id already.
  for (const auto& [s, w] : map)
    if (!w.is_empty()) out.push_back(SubsetEntry{s, w});
  return out;
}

StateId DeterminizeRun::intern(SubsetVec subset) {
  auto it = table.find(std::span<const SubsetEntry>(subset));
  if (it != table.end()) return it->second;
  if (dwa.num_states() >= limits.max_states)
    invariant::fail_compilation_resource_limit(
        fmt::format("weighted determinization exceeds {} DWA states", limits.max_states));
  if (interned_entries + subset.size() > limits.max_subset_entries)
    invariant::fail_compilation_resource_limit(fmt::format(
        "weighted determinization exceeds {} subset entries", limits.max_subset_entries));
  interned_entries += subset.size();
  StateId id = dwa.add_state();
  auto frozen = std::make_shared<const SubsetVec>(std::move(subset));
  table.emplace(frozen, id);
  subsets.push_back(frozen);
  queue.emplace_back(id, std::move(frozen));
  return id;
}

}  // namespace detail

bool normalize_direct_singletons_enabled(size_t nwa_state_count) {
  if (detail::disable_determinize_normalize_singletons()) return false;
  if (detail::force_determinize_normalize_singletons()) return true;
  return nwa_state_count >= detail::determinize_normalize_singleton_min_states();
}

Result<DWA> determinize_impl_with_options(const NWA& nwa, bool grouped_weights, bool profile,
                                          bool normalize_singletons,
                                          const DeterminizeLimits& limits) {
  // A run past its limits unwinds (possibly from a pool task); the run's
  // tables are dropped on the way out and the caller gets an Error.
  auto out = invariant::catch_compilation_resource_limit([&]() -> Result<DWA> {
    detail::DeterminizeRun run(nwa, grouped_weights, profile, normalize_singletons, limits);
    return detail::run_construction(run);
  });
  if (!out) return std::unexpected(compilation_error("resource limit exceeded: " + out.error()));
  return std::move(*out);
}

Result<DWA> determinize(const NWA& nwa, const DeterminizeLimits& limits) {
  const bool profile = detail::profile_determinize_enabled();
  const bool normalize = normalize_direct_singletons_enabled(nwa.num_states());
  auto result = determinize_impl_with_options(nwa, true, profile, normalize, limits);
  if (!result) return result;
  if (normalize && detail::validate_determinize_normalize_singletons()) {
    auto reference = determinize_impl_with_options(nwa, true, false, false, limits);
    if (!reference) return reference;
    auto diff = find_difference(*result, *reference);
    if (!diff) return std::unexpected(diff.error());
    if (*diff)
      return std::unexpected(compilation_error("normalized-singleton determinization differs on labels " +
                                               format_label_word(**diff)));
    if (profile)
      std::fputs("[zorvane/profile][determinize_normalized_singleton_equivalence] result=equivalent\n",
                 stderr);
  }
  if (detail::assert_grouped_determinize_equivalence()) {
    auto reference = determinize_impl_with_options(nwa, false, false, normalize, limits);
    if (!reference) return reference;
    auto diff = find_difference(*result, *reference);
    if (!diff) return std::unexpected(diff.error());
    if (*diff)
      return std::unexpected(compilation_error(
          "grouped-weight determinization differs from the ordinary path on labels " +
          format_label_word(**diff)));
    if (profile)
      std::fputs("[zorvane/profile][determinize_grouped_weight_equivalence] result=equivalent\n",
                 stderr);
  }
  return result;
}

}  // namespace zorvane::weighted_automata

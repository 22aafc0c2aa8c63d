// Internals of the weighted subset determinisation shared by its driver
// (determinize.cpp) and its grouped and direct routes
// (determinize_routes.cpp). Not part of the module's surface.
//
// A run owns every table here; all of them are touched only by the calling
// thread, except that the NWA and the grouped transitions are read by the
// pool tasks that prepare a wave's labels.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/weight/scoped_op_cache.hpp"
#include "zorvane/weighted_automata/determinize.hpp"

namespace zorvane::weighted_automata::detail {

// ---- switches (read through util/env.hpp) ----
// ZORVANE_PROFILE_DETERMINIZE: on only for the exact value "1"; read per call.
bool profile_determinize_enabled();

// ---- subsets ----
struct SubsetEntry {
  StateId state = 0;
  Weight residual;
};
using SubsetVec = std::vector<SubsetEntry>;
// Frozen subsets are one allocation shared by the table key, the work queue
// and the per-state list.
using Subset = std::shared_ptr<const SubsetVec>;
// State id -> residual, ordered so that closures walk in a fixed order.
using ResidualMap = absl::btree_map<StateId, Weight>;

struct SubsetHash {
  using is_transparent = void;
  size_t operator()(std::span<const SubsetEntry> s) const;
  size_t operator()(const Subset& s) const { return (*this)(std::span<const SubsetEntry>(*s)); }
};
struct SubsetEq {
  using is_transparent = void;
  bool operator()(std::span<const SubsetEntry> a, std::span<const SubsetEntry> b) const;
  bool operator()(const Subset& a, const Subset& b) const { return (*this)(*a, *b); }
  bool operator()(const Subset& a, std::span<const SubsetEntry> b) const { return (*this)(*a, b); }
  bool operator()(std::span<const SubsetEntry> a, const Subset& b) const { return (*this)(a, *b); }
};
using SubsetTable = absl::flat_hash_map<Subset, StateId, SubsetHash, SubsetEq>;

// Extends `map` by the epsilon edges of its states (residual ∩ edge weight,
// added only where not already covered).
ResidualMap epsilon_closure(const NWA& nwa, ResidualMap map);
// The non-empty entries in ascending state order.
SubsetVec canonicalize(const ResidualMap& map);

// ---- labels and waves ----
struct Contribution {
  StateId target = 0;
  Weight weight;
};
using Contributions = absl::InlinedVector<Contribution, 1>;
// Label -> contributions for the subset being expanded; ascending labels, so
// the numbering of new DWA states never depends on hashing.
using LabelTable = absl::btree_map<Label, Contributions>;

struct WaveEntry {
  StateId source = 0;
  Label label = 0;
  Contributions contributions;
};

// A wave entry after preparation: raw (contributions unchanged) or merged
// (one weight per target, sorted by target, and their union).
struct PreparedDirectLabel {
  StateId source = 0;
  Label label = 0;
  bool merged = false;
  Contributions raw;
  SubsetVec targets;
  Weight total;
  size_t contribution_count = 0;
  bool from_points = false;
};

// ---- weight-grouped transitions ----
struct GroupedEntry {
  Label label = 0;
  StateId target = 0;
  // The label has one (target, weight) here and the target no epsilon edge.
  bool direct = false;
};
struct WeightGroupedTransitions {
  std::vector<GroupedEntry> entries;
  Weight weight;
};
using GroupedTransitions = std::vector<std::vector<WeightGroupedTransitions>>;

GroupedTransitions build_weight_grouped_transitions(const NWA& nwa);

// ---- profile counters (profile runs only) ----
struct DeterminizeCounters {
  uint64_t subset_entries = 0;
  uint64_t max_subset_entries = 0;
  uint64_t raw_transition_visits = 0;
  double weight_group_build_ms = 0;
  uint64_t weight_group_visits = 0;
  uint64_t labels = 0;
  uint64_t target_contributions = 0;
  uint64_t single_contribution_labels = 0;
  uint64_t single_contribution_no_epsilon_labels = 0;
  uint64_t direct_single_target_labels = 0;
  uint64_t direct_singleton_cache_hits = 0;
  uint64_t direct_singleton_cache_misses = 0;
  uint64_t direct_singleton_fast_path_groups = 0;
  uint64_t direct_singleton_fast_path_labels = 0;
  uint64_t multi_contribution_single_target_no_epsilon_labels = 0;
  uint64_t multi_contribution_single_target_no_epsilon_contributions = 0;
  uint64_t direct_multi_target_labels = 0;
  uint64_t multi_contribution_all_no_epsilon_labels = 0;
  uint64_t multi_contribution_all_no_epsilon_contributions = 0;
  double expand_ms = 0;
  double combine_ms = 0;
  double edge_union_ms = 0;
  double closure_ms = 0;
  double normalize_ms = 0;
  double canonicalize_ms = 0;
  double subset_lookup_ms = 0;
  double direct_point_aggregate_ms = 0;
  uint64_t direct_point_aggregate_labels = 0;
  uint64_t direct_point_aggregate_contributions = 0;
  double direct_general_aggregate_ms = 0;
  uint64_t direct_general_single_dst_labels = 0;
  uint64_t direct_general_single_dst_contributions = 0;
  double final_weights_ms = 0;
};

// ---- one run ----
struct DeterminizeRun {
  DeterminizeRun(const NWA& nwa, bool grouped_weights, bool profile, bool normalize_singletons,
                 const DeterminizeLimits& limits)
      : nwa(nwa),
        grouped_weights(grouped_weights),
        profile(profile),
        normalize_singletons(normalize_singletons),
        limits(limits) {}

  const NWA& nwa;
  const bool grouped_weights;
  const bool profile;
  const bool normalize_singletons;
  const DeterminizeLimits limits;

  DWA dwa;
  Weight full = Weight::all();
  weight::ScopedWeightOpCache cache;
  SubsetTable table;
  // Subset of each DWA state, by id (final weights walk it in id order).
  std::vector<Subset> subsets;
  size_t interned_entries = 0;
  std::deque<std::pair<StateId, Subset>> queue;
  LabelTable label_table;
  // (target, key weight identity) -> DWA state; the weight is held so that
  // its address stays taken while the entry lives.
  struct SingletonHit {
    StateId state;
    Weight key;
  };
  absl::flat_hash_map<std::pair<StateId, uintptr_t>, SingletonHit> singleton_cache;
  GroupedTransitions grouped;
  bool parallel_waves = false;
  DeterminizeCounters counters;

  // The DWA state of `subset`: found in the table, or appended and queued.
  // Past the run's limits it stops with a resource limit.
  StateId intern(SubsetVec subset);
  bool state_is_direct_target(StateId t) const {
    return t < nwa.num_states() && nwa.states()[t].epsilons.empty();
  }
};

// Grouped expansion of one subset (in place of transition-by-transition).
void expand_subset_grouped(DeterminizeRun& run, StateId id, const SubsetVec& entries);
// The wave-list preparation; reads only the NWA.
PreparedDirectLabel prepare_direct_label(const NWA& nwa, WaveEntry entry);
void handle_merged_label(DeterminizeRun& run, PreparedDirectLabel& label);
// A raw label whose targets are all existing, epsilon-free NWA states.
void handle_direct_raw_label(DeterminizeRun& run, StateId source, Label label,
                             Contributions& contributions);
// (targets ascending with one union weight each, total); all weights must be
// point weights (single TSID).
std::pair<SubsetVec, Weight> aggregate_direct_point_entries(std::span<const Contribution> c);

}  // namespace zorvane::weighted_automata::detail

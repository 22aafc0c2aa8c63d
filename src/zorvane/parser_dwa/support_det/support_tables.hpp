// The working tables of one support-mode determinisation that its three
// parts share: the sequential core (determinize_supports.cpp), the parallel
// frontier (support_frontier.cpp) and the final-weight groups
// (final_weight_groups.cpp).
//
// Every key holds weight identities (addresses of shared weight values); the
// call keeps each keyed weight referenced (`keep_alive` or the entry itself)
// until it ends, so an identity never stands for two weights.
//
// The frontier reads these tables from pool tasks while the core waits; the
// core writes them only between waves.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/parser_dwa/support_det/determinize_supports.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"

namespace zorvane::parser_dwa::support_det {

using weighted_automata::Label;

// The default label of parser automata: reads any stack symbol.
inline constexpr Label kDefaultLabel = 0x7FFFFFFE;

using Entry = std::pair<uint32_t, Weight>;
using EntryList = std::vector<Entry>;
using PairKey = std::pair<uint32_t, uintptr_t>;
using ClosureKey = absl::InlinedVector<PairKey, 8>;
using StateKey = std::vector<PairKey>;

// A direct weight, or the index of a deferred union job.
struct DeferredEdgeWeight {
  std::optional<Weight> direct;
  uint32_t job = 0;
};

struct DeferredTransition {
  DeferredEdgeWeight weight;
  uint32_t source = 0;
  Label label = 0;
  uint32_t target = 0;
};

struct CachedClosure {
  DeferredEdgeWeight edge;
  uint32_t target = 0;
};

struct ComponentEdge {
  Label label;
  uint32_t target;
  Weight weight;
};
struct ComponentRow {
  Weight key_weight;  // keeps the key's identity alive
  std::vector<ComponentEdge> edges;
};

// One-pair states: a dense slot per NWA state (its first singleton) on large
// inputs, and a map for every other one.
class SingletonIndex {
 public:
  void init(size_t nwa_states, bool dense);
  std::optional<uint32_t> find(uint32_t q, uintptr_t weight) const;
  void insert(uint32_t q, uintptr_t weight, uint32_t state);

 private:
  struct Slot {
    bool occupied = false;
    uintptr_t weight = 0;
    uint32_t state = 0;
  };
  std::vector<Slot> dense_;
  absl::flat_hash_map<PairKey, uint32_t> sparse_;
};

// What the frontier's prescan reads.
struct SupportTables {
  const NWA* nwa = nullptr;
  uint32_t label_count = 0;
  // Rows for labels 0 .. dense_bound-1: the stack symbols the NWA reads.
  uint32_t dense_bound = 0;
  bool deferring = false;
  bool singleton_normalize = false;
  bool component_cache = false;
  Weight full = Weight::all();
  absl::flat_hash_map<PairKey, ComponentRow> components;
  SingletonIndex singletons;
  absl::flat_hash_map<PairKey, CachedClosure> single_closures;
  absl::flat_hash_map<ClosureKey, CachedClosure> multi_closures;
};

// Component row of (q, w): per label of q ascending, per edge in order, the
// non-empty w ∩ e.
std::vector<ComponentEdge> compute_component_row(const NWA& nwa, uint32_t q, const Weight& w,
                                                 weight::ScopedWeightOpCache& cache);

// Sorts by target (insertion sort up to 20 elements).
void sort_contributions_by_target(TargetContributions& list);

// ---- parallel frontier ----

struct PrescannedSupportState {
  uint32_t state = 0;
  EntryList entries;
  std::vector<DeferredTransition> ready;  // sorted by label
  std::vector<std::pair<Label, TargetContributions>> unresolved;  // sorted by label
  uint64_t parallel_closure_hits = 0;
  uint64_t parallel_subset_hits = 0;
};

class ParallelSupportScanScratch {
 public:
  explicit ParallelSupportScanScratch(uint32_t label_count);
  void push(Label label, uint32_t target, const Weight& weight);
  std::vector<std::pair<Label, TargetContributions>> take_labels();
  const ClosureKey& closure_key_for(const TargetContributions& contributions);
  weight::ScopedWeightOpCache& op_cache() { return op_cache_; }

 private:
  bool sparse_mode_ = false;
  bool flat_mode_ = false;
  TargetContributions default_row_;
  ClosureKey key_buffer_;
  std::vector<ComponentEdge> flat_;
  std::vector<TargetContributions> dense_;
  std::vector<uint8_t> touched_;
  std::vector<Label> touched_list_;
  weight::ScopedWeightOpCache op_cache_;
  absl::flat_hash_map<Label, TargetContributions> sparse_;
};

struct WaveCounters {
  uint64_t component_rows = 0;
  uint64_t component_row_edges = 0;
  double component_key_ms = 0;
  double component_compute_ms = 0;
  double state_aggregate_ms = 0;
};

// Fills the component cache for the wave's entries (parallel), then prescans
// every state of the wave in parallel; results in wave order.
std::vector<PrescannedSupportState> prescan_wave(SupportTables& tables,
                                                 std::vector<std::pair<uint32_t, EntryList>> wave,
                                                 WaveCounters& counters);

// ---- final-weight groups ----

struct FinalListElement {
  uint32_t state = 0;
  absl::InlinedVector<Entry, 4> entries;  // final entries, in entry order
};

// Sets the final weight of every listed state: the union over its final
// entries (q, w) of w ∩ final(q), once per distinct signature.
void apply_interned_final_weights(const NWA& nwa, std::span<const FinalListElement> list, DWA& dwa,
                                  ParserDwaDeterminizeDetail* detail);

}  // namespace zorvane::parser_dwa::support_det

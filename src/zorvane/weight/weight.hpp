// Weight: a relation from tokenizer-state ids (TSIDs) to sets of internal
// token ids, the label of every transition and final state of the weighted
// automata.
//
// Representation. A Weight is one pointer: a strong handle (rc.hpp) to an
// immutable RunMap, a sorted list of disjoint runs [first, last] → shared
// token set. Invariants kept by every constructor and operation here:
//   1. no run carries an empty token set;
//   2. runs built through CompactRangeBuilder never touch with equal sets
//      (touching equal runs are merged), so equal relations have equal runs;
//   3. every weight without runs that comes out of finalisation is the
//      shared empty weight itself;
//   4. TSID and token id 4294967295 are reserved for the full weight, the
//      sentinel run [4294967295, 4294967295] → {4294967295} that stands for
//      every token on every TSID (`Weight::all`).
//
// Identity is the address of the run map (`identity()`); interners and memos
// key by it and hold weak handles, which keep the address from being reused
// while an entry exists. Equality is structural (full weights compare by
// structure), hashing is the structural hash (memoised per thread).
//
// Interning. Every constructor and algebra result goes through
// `finalize_weight_map`, a process-wide weak interner keyed by (first, last,
// token-set identity) per run; equal weights built over interned token sets
// are one shared value while any handle lives. Dead interner entries are
// pruned every 1024th insertion unless a WeightInternerCleanupDeferral is
// alive, in which case the outermost deferral's end prunes.
//
// Cost. Algebra is linear in the runs of the operands; token-set work goes
// through the shared-set operations and their memos. The empty/full/identity
// fast paths and the memo lookups come before any allocation.
//
// Thread-safety. Weights are immutable and may be shared across threads.
// All operations may run on any thread; per-thread memos need no locks.
#pragma once

#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/weight/range_set.hpp"
#include "zorvane/weight/rc.hpp"
#include "zorvane/weight/token_set.hpp"

namespace zorvane::util {
class RecordWriter;
class RecordReader;
}  // namespace zorvane::util

namespace zorvane::weight {

// One run of a weight: every TSID in [first, last] carries `tokens`.
struct Run {
  uint32_t first = 0;
  uint32_t last = 0;
  SharedTokenSet tokens;
};

// A TSID with a shared token set, standing for the run [tsid, tsid].
struct PointEntry {
  uint32_t tsid = 0;
  SharedTokenSet tokens;
};

// One run taken out of a weight for merging (token set, first, last).
struct WeightRangeEntry {
  SharedTokenSet tokens;
  uint32_t first = 0;
  uint32_t last = 0;
};

// Target TSIDs [first, last] take the token set the weight holds at `source`.
struct CoordinateRun {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t source = 0;
};

// The runs of a weight, ascending and disjoint, each with a non-empty set,
// plus the TSIDs they cover (`covered` is recomputed by finalisation).
struct RunMap {
  absl::InlinedVector<Run, 1> runs;
  uint64_t covered = 0;

  // Recomputes `covered` from the runs.
  void recount();
  std::string debug() const;
};

class WeightIntersectionIndex;
struct WeightSerde;

class Weight {
 public:
  // The shared empty weight.
  Weight();

  static Weight empty();
  static Weight all();

  bool is_empty() const { return map_->runs.empty(); }
  // Structure, not identity: exactly the sentinel run.
  bool is_full() const;

  uintptr_t identity() const { return map_.identity(); }
  bool same(const Weight& o) const { return map_.same(o.map_); }
  std::span<const Run> runs() const { return {map_->runs.data(), map_->runs.size()}; }
  size_t run_count() const { return map_->runs.size(); }
  const RunMap& run_map() const { return *map_; }

  // Weight::eq: identity, then fullness, then run-by-run structure.
  friend bool operator==(const Weight& a, const Weight& b);
  // The structural hash through this thread's memo.
  uint64_t structural_hash() const;
  template <class H>
  friend H AbslHashValue(H h, const Weight& w) {
    return H::combine(std::move(h), w.structural_hash());
  }
  // "Weight(" + run map debug form + ")".
  std::string debug() const;

  // ---- constructors (all interned; no token at all gives Weight::empty) ----
  // Point entries in increasing TSID order; empty sets are dropped.
  static Weight from_per_tsid_shared(std::span<const PointEntry> items);
  static Weight from_per_tsid_shared(std::vector<PointEntry>&& items);
  // Position = TSID; absent items skipped.
  static Weight from_per_tsid_shared(std::span<const std::optional<SharedTokenSet>> items);
  // Position = TSID; positions holding 4294967295 are skipped, every other
  // position gets `tokens`.
  static Weight from_per_tsid_shared(std::span<const uint32_t> mapped,
                                     const SharedTokenSet& tokens);

  // Per-TSID plain token data in increasing TSID order.
  static Weight from_per_tsid_token_sets(std::span<const std::pair<uint32_t, TokenSet>> items);
  static Weight from_per_tsid_token_sets(uint32_t tsid, TokenSet tokens);
  static Weight from_per_tsid_token_sets(const std::map<uint32_t, std::vector<uint32_t>>& items);
  static Weight from_per_tsid_token_sets(
      std::span<const std::pair<uint32_t, std::vector<uint32_t>>> items);
  // Position = TSID.
  static Weight from_per_tsid_token_sets(std::span<const std::set<uint32_t>> items);
  // Position = TSID; zero words skipped; bit b of a word is token b when b is
  // below `token_limit`.
  static Weight from_per_tsid_token_sets(std::span<const uint64_t> words, uint32_t token_limit);
  // Ordered TSIDs through the caller's mapping to (TSID, token set).
  template <class F>
  static Weight from_per_tsid_token_sets(const std::set<uint32_t>& tsids, F&& mapping);

  // Runs in increasing TSID order, not overlapping; empty sets dropped.
  static Weight from_tsid_runs_shared(std::span<const Run> runs);
  static Weight from_tsid_runs_shared(std::vector<Run>&& runs);

  // `tokens` on every TSID of [first, last].
  static Weight from_uniform(uint32_t first, uint32_t last, TokenSet tokens);
  static Weight from_token_set_for_tsid(uint32_t tsid, TokenSet tokens);

  // ---- accessors ----
  // nullopt for the full weight; else the covered TSIDs as maximal ranges.
  std::optional<RangeSet> tsid_coverage() const;
  std::optional<uint64_t> tsid_coverage_len() const;
  std::optional<std::vector<Run>> compact_entries() const;
  // A copy of the set at `tsid` ({4294967295} on the full weight).
  TokenSet tokens_for_tsid(uint32_t tsid) const;
  // The shared set at `tsid`, EMPTY_RANGESET when none (sentinel when full).
  SharedTokenSet shared_tokens_for_tsid(uint32_t tsid) const;
  // Borrowed; nullptr when no run holds `tsid` (no full-weight test).
  const SharedTokenSet* token_set_for_tsid_ref(uint32_t tsid) const;
  std::optional<PointEntry> single_tsid_shared_entry() const;
  std::optional<Run> single_compact_entry_parts() const;

  // ---- union ----
  static Weight union_(const Weight& a, const Weight& b);
  static Weight union_uncached(const Weight& a, const Weight& b);

  // Union of a sequence of weights, of pointers to weights, or of optional
  // weights (absent items skipped). Empty sequence gives Weight::empty.
  template <class R>
  static Weight union_all(R&& weights);
  static Weight union_all(std::initializer_list<Weight> weights);
  template <class R>
  static Weight union_all_direct(R&& weights);
  template <class R>
  static Weight union_all_reconstruction(R&& weights);
  static Weight union_single_tsid_shared_entries(std::span<const PointEntry> entries);
  static Weight union_sorted_point_entries(std::span<const PointEntry> entries);

  // ---- intersection ----
  static Weight intersection(const Weight& a, const Weight& b);
  static Weight intersection_uncached(const Weight& a, const Weight& b);
  static Weight intersection_uncached_impl(const Weight& a, const Weight& b);
  static Weight intersect_single_parts(const Weight& w, uint32_t first, uint32_t last,
                                       const SharedTokenSet& tokens);
  static WeightIntersectionIndex intersection_index(const Weight& w);
  static Weight intersection_with_index(const Weight& a, const WeightIntersectionIndex& index);

  // ---- overrides and remapping ----
  static Weight with_sparse_tsid_overrides(const Weight& w,
                                           std::span<const PointEntry> overrides);
  static Weight lift_sorted_coordinate_runs(const Weight& w,
                                            std::span<const CoordinateRun> coordinate_runs);
  static std::vector<SharedTokenSet> shared_tokens_for_sorted_tsids(
      const Weight& w, std::span<const uint32_t> tsids);
  static Weight with_sparse_tsid_range_overrides_intersection(const Weight& w,
                                                              std::span<const Run> overrides,
                                                              const Weight& d);
  static Weight remap_token_sets_preserving_tsid_ranges(
      const Weight& w, absl::FunctionRef<SharedTokenSet(const SharedTokenSet&)> remap);

  // ---- difference and comparisons ----
  static Weight difference(const Weight& a, const Weight& b);
  static Weight difference_uncached(const Weight& a, const Weight& b);
  static bool is_disjoint(const Weight& a, const Weight& b);
  static bool is_subset(const Weight& a, const Weight& b);
  static Weight complement(const Weight& w);

  // ---- record encoding (weight_record.hpp) ----
  // Appends the weight inline or, under this thread's pooled encode context,
  // as its u32 pool index. Serialization error "Weight missing from active
  // pooled serialization context" when that context has no index for it.
  [[nodiscard]] Result<void> serialize(util::RecordWriter& writer) const;
  // Reads a weight in the form this thread's decode context selects; throws
  // util::DecodeError on malformed input.
  static Weight deserialize(util::RecordReader& reader);
  WeightSerde to_serde() const;

  // A moved-from Weight may only be assigned to or destroyed.
  Weight(const Weight&) = default;
  Weight(Weight&&) noexcept = default;
  Weight& operator=(const Weight&) = default;
  Weight& operator=(Weight&&) noexcept = default;

  // ---- internals shared with the module ----
  explicit Weight(Rc<RunMap> map) : map_(std::move(map)) {}
  const Rc<RunMap>& handle() const { return map_; }
  WeakRc<RunMap> downgrade() const { return map_.downgrade(); }

 private:
  Rc<RunMap> map_;  // never null
};

using WeakWeight = WeakRc<RunMap>;

// A weight prepared for many intersections: its runs copied out, plus the
// weight itself. Immutable; may be read from several threads.
class WeightIntersectionIndex {
 public:
  std::vector<WeightRangeEntry> entries;
  Weight weight;
};

// Assembles the run map of a new weight. Runs are pushed in increasing TSID
// order without overlap; a run touching the pending one with the same or an
// equal set extends it. Runs pushed out of order are accepted and sorted at
// `finish`, followed by a merge of touching equal runs, so the result is
// canonical (sorted, interned once) either way.
class CompactRangeBuilder {
 public:
  CompactRangeBuilder() = default;
  void push(uint32_t first, uint32_t last, SharedTokenSet tokens);
  // The interned weight (Weight::empty when nothing was pushed).
  Weight finish() &&;

 private:
  void flush_pending();

  RunMap map_;
  bool pending_ = false;
  Run pending_run_;
  bool sorted_ = true;
};

// ---- interning ----
// Both take a well-formed run map (ascending, disjoint, no empty set); they
// do not repair one. The interned weight equal to `map` (Weight::empty for
// no runs).
Weight finalize_weight_map(RunMap map);
// A new weight outside the interner (Weight::empty for no runs).
Weight finalize_weight_map_artifact_local(RunMap map);
// Prunes dead entries of both interners and resets their counters.
void clear_stale_weights();
// Bumps both memo generations, then clear_stale_weights.
void clear_weight_caches();
// Bumps both memo generations only.
void clear_weight_op_caches();

// Postpones interner cleanup while alive; the outermost one's end prunes.
class WeightInternerCleanupDeferral {
 public:
  WeightInternerCleanupDeferral();
  ~WeightInternerCleanupDeferral() { finish(); }
  WeightInternerCleanupDeferral(const WeightInternerCleanupDeferral&) = delete;
  WeightInternerCleanupDeferral& operator=(const WeightInternerCleanupDeferral&) = delete;
  void finish();

 private:
  bool active = false;
};

// ---- hashing and statistics ----
// The content hash (independent of identities): empty 0, full 0x517CC1B727220A95.
uint64_t structural_weight_hash(const Weight& w);
// The same through this thread's memo.
uint64_t cached_structural_weight_hash(const Weight& w);

struct WeightCacheStats {
  uint64_t token_set_entries = 0;
  uint64_t live_token_set_entries = 0;
  uint64_t weight_buckets = 0;
  uint64_t weight_entries = 0;
  uint64_t live_weight_entries = 0;
  uint64_t current_thread_weight_ops = 0;
  uint64_t current_thread_token_set_ops = 0;
  uint64_t current_thread_public_intersections = 0;
  uint64_t current_thread_weight_hashes = 0;
  uint64_t weight_op_generation = 0;
  uint64_t weight_hash_generation = 0;
};
WeightCacheStats weight_cache_stats();

namespace detail {

uint64_t weight_interner_key(const RunMap& map);
uint64_t weight_inserts_since_cleanup_for_testing();

enum class UnionAllMode { kDefault, kDirect, kReconstruction };
Weight union_all_refs(std::span<const Weight* const> weights, UnionAllMode mode);

template <class T>
struct WeightItem {
  static const Weight* get(const T& item) {
    if constexpr (std::is_convertible_v<const T&, const Weight&>) {
      return &static_cast<const Weight&>(item);
    } else if constexpr (std::is_pointer_v<T>) {
      return item;
    } else {
      return item ? &*item : nullptr;  // optional<Weight>
    }
  }
};

template <class R>
Weight union_all_range(R&& weights, UnionAllMode mode) {
  using Ref = std::ranges::range_reference_t<R>;
  using Item = std::remove_cvref_t<Ref>;
  absl::InlinedVector<const Weight*, 8> ptrs;
  if constexpr (std::is_lvalue_reference_v<Ref>) {
    for (auto&& item : weights)
      if (const Weight* w = WeightItem<Item>::get(item)) ptrs.push_back(w);
    return union_all_refs(ptrs, mode);
  } else {
    // Items are produced on the fly (a mapped view): keep them alive.
    std::vector<Item> held;
    for (auto&& item : weights) held.push_back(std::move(item));
    for (const Item& item : held)
      if (const Weight* w = WeightItem<Item>::get(item)) ptrs.push_back(w);
    return union_all_refs(ptrs, mode);
  }
}

}  // namespace detail

template <class R>
Weight Weight::union_all(R&& weights) {
  return detail::union_all_range(std::forward<R>(weights), detail::UnionAllMode::kDefault);
}
inline Weight Weight::union_all(std::initializer_list<Weight> weights) {
  return detail::union_all_range(std::span<const Weight>(weights.begin(), weights.size()),
                                 detail::UnionAllMode::kDefault);
}
template <class R>
Weight Weight::union_all_direct(R&& weights) {
  return detail::union_all_range(std::forward<R>(weights), detail::UnionAllMode::kDirect);
}
template <class R>
Weight Weight::union_all_reconstruction(R&& weights) {
  return detail::union_all_range(std::forward<R>(weights),
                                 detail::UnionAllMode::kReconstruction);
}

template <class F>
Weight Weight::from_per_tsid_token_sets(const std::set<uint32_t>& tsids, F&& mapping) {
  std::vector<std::pair<uint32_t, TokenSet>> items;
  items.reserve(tsids.size());
  for (uint32_t t : tsids) items.push_back(mapping(t));
  return from_per_tsid_token_sets(std::span<const std::pair<uint32_t, TokenSet>>(items));
}

// The intersection of the one-run weight {[entry.first, entry.last] →
// entry.tokens} with w, without building that weight; w is not full.
Weight intersect_single_entry_with_weight(const WeightRangeEntry& entry, const Weight& w);
// The merge of a's runs against an index's entries (no fast paths, no memo);
// a is neither empty nor full.
Weight intersect_weight_with_index(const Weight& a, std::span<const WeightRangeEntry> entries);

// The union of single-TSID weights (each exactly one run over one TSID other
// than 4294967295), or nullopt when any input is not of that shape.
std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight* const> weights);

}  // namespace zorvane::weight

template <>
struct std::hash<zorvane::weight::Weight> {
  size_t operator()(const zorvane::weight::Weight& w) const noexcept {
    return static_cast<size_t>(w.structural_hash());
  }
};

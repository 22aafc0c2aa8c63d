// DenseMaskAcc: the accumulator that the static mask strategies carry on the
// upper nodes of a leveled GSS. For each internal TSID of the lexer state it
// holds the dense set of internal tokens still possible along the stacks
// that reach the node (bit i of word i / 64 is internal token i).
//
// Entries are sorted by TSID, TSIDs unique; entries may have different word
// counts (a missing word reads as 0). Word arrays are shared between
// accumulators and GSS nodes and never changed while shared: an in-place
// change copies a shared array first. Operations that can remove every entry
// answer nothing rather than an empty accumulator.
//
// The GSS `Merge` interface (`merge`, `subsumes`), equality and hashing are
// over TSIDs and word contents.
//
// The dense map: dense words of interned token sets keyed by identity (the
// constraint's `weight_token_dense_masks`), consulted before a set's ranges.
//
// Threads: values are immutable once shared and may be read anywhere; every
// operation runs on the caller's thread.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/static_mask/static_weight_ref.hpp"

namespace zorvane::runtime::static_mask {

using SharedWords = std::shared_ptr<const std::vector<uint64_t>>;
// Keyed by the identity of an interned token set (the constraint's
// `weight_token_dense_masks`).
using DenseMap = decltype(ConstraintStaticRoadFields::weight_token_dense_masks);

struct DenseAccEntry {
  uint32_t tsid = 0;
  SharedWords words;
};

// The per-fill cache of intersections: (source words, token-set key) to the
// result; at most 8 entries, never evicted. An entry keeps its source words
// alive so that their address cannot be reused for a false hit.
struct SmallIntersectionCache {
  struct Entry {
    SharedWords source;
    TokenSetIdentity key = nullptr;
    SharedWords result;  // null: the intersection is empty
  };
  static constexpr size_t kCapacity = 8;
  absl::InlinedVector<Entry, kCapacity> entries;
};

class DenseMaskAcc {
 public:
  using Entries = absl::InlinedVector<DenseAccEntry, 2>;

  DenseMaskAcc() = default;

  const Entries& entries() const { return entries_; }
  bool is_empty() const { return entries_.empty(); }

  // Nothing when every word is 0, else the single entry (tsid, words).
  static std::optional<DenseMaskAcc> from_dense(uint32_t tsid, std::vector<uint64_t> words);
  // One entry per TSID (ascending list), all sharing `words`; nothing when
  // the list is empty or every word is 0.
  static std::optional<DenseMaskAcc> from_dense_arc_for_tsids(std::span<const uint32_t> tsids,
                                                             const SharedWords& words);
  // Entries as given (sorted, unique TSIDs); for tests and the strategies.
  static DenseMaskAcc from_entries(Entries entries);

  // The union.
  static DenseMaskAcc merge(const DenseMaskAcc& a, const DenseMaskAcc& b);
  DenseMaskAcc merge(const DenseMaskAcc& other) const { return merge(*this, other); }
  void merge_in_place(const DenseMaskAcc& other);
  // Every token of `other` at every TSID of `other` is also here.
  bool subsumes(const DenseMaskAcc& other) const;
  // ORs every entry's words into `out` (TSIDs ignored).
  void or_into_merged(std::span<uint64_t> out) const;

  // Intersections with a weight: per entry, the words AND the weight's set
  // at the entry's TSID; entries left empty are dropped.
  std::optional<DenseMaskAcc> intersect_with_weight_reuse(const StaticWeightRef& w,
                                                          const DenseMap* dense) const;
  std::optional<DenseMaskAcc> intersect_with_weight_small_cached(const StaticWeightRef& w,
                                                                 const DenseMap* dense,
                                                                 SmallIntersectionCache& cache) const;

  // Same TSIDs in the same order, each with the same storage or equal words.
  bool same_as(const DenseMaskAcc& other) const;

  bool operator==(const DenseMaskAcc& other) const;
  size_t hash() const;
  std::string debug_string() const;

 private:
  Entries entries_;
};

// ---- word helpers over token-set views ----

// Calls action(word index, range mask) for every 64-bit word that a range of
// `set` touches below `limit` words; ranges past the limit are skipped, a
// range ending past it is clamped.
void for_each_runtime_token_range_word(const StaticTokenSetRef& set, size_t limit,
                                       const std::function<void(size_t, uint64_t)>& action);
// src AND set, as a new array of src's length; nothing when empty.
SharedWords intersect_dense_with_runtime_token_set(std::span<const uint64_t> src,
                                                   const StaticTokenSetRef& set, const DenseMap* dense);
// dst |= src AND set over the shorter of src and dst.
void or_dense_and_runtime_token_set_into(std::span<const uint64_t> src, const StaticTokenSetRef& set,
                                         const DenseMap* dense, std::span<uint64_t> dst);

using DenseGss = glr::LeveledGSS<DenseMaskAcc>;

}  // namespace zorvane::runtime::static_mask

namespace zorvane::glr {
extern template class LeveledGSS<runtime::static_mask::DenseMaskAcc>;
extern template LeveledGSS<runtime::static_mask::DenseMaskAcc>
LeveledGSS<TerminalsDisallowed>::apply_and_prune<runtime::static_mask::DenseMaskAcc>(
    const std::function<std::optional<runtime::static_mask::DenseMaskAcc>(const TerminalsDisallowed&)>&)
    const;
}  // namespace zorvane::glr

// Planning and applying an id compaction over the weights of an artifact.
//
// Planning reads an artifact's weight references and its id map and decides
// the new numbering of both id dimensions (merged ids, laid out so token sets
// and tsid runs fall into few ranges). Application rewrites every referenced
// weight and the id map by a plan. A plan is a value: one plan made from one
// artifact can be applied to every artifact stated over the same id map, and
// references to one shared weight all receive the same new weight.
//
// Weight references are given as spans of pointers, in the order an
// artifact's weight listing produces them; one weight may be referenced many
// times. Nothing here reports an error: a plan applied to an id map it was
// not made for fails as an internal invariant violation.
//
// Thread-safety: both entry points run on the caller's thread; with
// `expensive_layout` the build moves to the compaction pool (the caller
// blocks) and the weight transform of application is data-parallel on the
// caller's pool. Results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/artifact/compaction/compaction_records.hpp"
#include "zorvane/artifact/id_map.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::artifact::compaction {

// Statistics are taken only for lists of at most this many references.
inline constexpr size_t kMaxStatsWeightRefs = 4096;

struct CompactStats {
  size_t tsids_before = 0;
  size_t tsids_after = 0;
  size_t tokens_before = 0;
  size_t tokens_after = 0;
  uint64_t token_ranges_before = 0;
  uint64_t token_ranges_after = 0;
  bool operator==(const CompactStats&) const = default;
};

struct CompactReport {
  std::optional<CompactStats> stats;
  std::vector<uint32_t> tsid_perm;
  std::vector<uint32_t> token_perm;
};

struct StorageCounts {
  uint64_t entries = 0;       // tsid runs over the distinct weights
  uint64_t token_ranges = 0;  // ranges over the distinct token sets
  bool operator==(const StorageCounts&) const = default;
};

CompactPlan plan_compaction_for_weight_refs(std::span<const weight::Weight* const> refs,
                                            const InternalIdMap& id_map, bool expensive_layout,
                                            bool reorder, bool fuse_tokens, bool keep_tsids);

CompactReport apply_compaction_plan_to_weight_refs(std::span<weight::Weight* const> refs,
                                                   InternalIdMap& id_map, bool collect_stats,
                                                   const CompactPlan& plan);

StorageCounts count_unique_storage_for_weight_refs(std::span<const weight::Weight* const> refs);
StorageCounts count_interned_ranges_for_weight_refs(std::span<const weight::Weight* const> refs);

// Replaces the deferred singleton token list of `id_map` by an explicit token
// map renumbered by `token_perm` (the list is cleared).
void materialize_deferred_tokens_with_perm(InternalIdMap& id_map,
                                           std::span<const uint32_t> token_perm,
                                           size_t tokens_after);

}  // namespace zorvane::artifact::compaction

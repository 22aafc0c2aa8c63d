// Reconciliation: bringing weights stated over different id maps onto one.
//
// Three layers, lowest first:
//
// Common id maps. The common refinement of maps M1..Mk of one dimension puts
// two originals in one class only when they share a class in every input.
// Each original's membership key is (class in M1, ..., class in Mk), with
// kUnmapped past the end of a map; classes are numbered in lexicographic key
// order (kUnmapped after every class), members ascend and the smallest member
// represents its class. With `preserve_unmapped`, originals unmapped in every
// input stay unmapped; otherwise they form one class, which the key order puts
// last. The vocabulary dimension always preserves unmapped tokens. Deferred
// singleton lists are not consulted: callers hand in materialised maps.
//
// Weight remapping. `remap_weights_with_maps` restates weights through a TSID
// table and a token table (per local id, the ascending common ids it becomes):
// the new weight holds (c, u) exactly when the old one holds some (s, t) with
// c in the list of s (below the common TSID count) and u in the list of t.
// Work is done once per distinct weight (by identity) and once per distinct
// token set; identity tables leave every slot untouched; injective and
// run-shaped tables take cheaper routes with the same results.
//
// Reconciliation. Two weight listings (mapped_artifact.hpp) with their maps are brought onto one map: one side's
// map is reused when it refines the other's, else a common map is built.
//
// Errors: none are returned; broken invariants (a class id past its map's
// class count where a sparse construction reads it) unwind as internal
// invariant violations.
//
// Threads: everything runs on the calling thread, except the optional
// fork-join of the two dimensions of a common map, of the two rewrites of a
// forced common reconciliation, and the parallel rewrite of many distinct
// weights; results never depend on the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/artifact/parser_top_accept.hpp"

namespace zorvane::artifact {

// Per local id, the ascending distinct common ids it maps to.
using LocalToCommonTable = std::vector<std::vector<uint32_t>>;

// ---- common id maps ----
InternalIdMap build_common_internal_id_map_impl(std::span<const InternalIdMap* const> maps,
                                                bool preserve_unmapped_tokenizer);
InternalIdMap common_internal_id_map(std::span<const InternalIdMap* const> maps);
InternalIdMap build_common_internal_id_map_preserving_unmapped_tokenizer(
    std::span<const InternalIdMap* const> maps);

// The common map of one dimension of `maps` over originals 0..n-1.
ManyToOneIdMap build_common_many_to_one_id_map(std::span<const ManyToOneIdMap* const> maps,
                                               size_t n, bool preserve_unmapped);
ManyToOneIdMap build_common_many_to_one_id_map_pair(const ManyToOneIdMap& left,
                                                    const ManyToOneIdMap& right, size_t n,
                                                    bool preserve_unmapped);
ManyToOneIdMap build_common_many_to_one_id_map_pair_sparse_unmapped(const ManyToOneIdMap& left,
                                                                    const ManyToOneIdMap& right,
                                                                    size_t n);

// True when every class of `fine` lies within one class of `coarse` (or
// wholly among originals `coarse` leaves unmapped). `fine` must be at least
// as long as `coarse` and, unless `ignore_unmapped` skips originals unmapped
// in both, map every original.
bool many_to_one_id_map_refines(const ManyToOneIdMap& fine,
                                const std::vector<uint32_t>& coarse_original_to_internal,
                                bool ignore_unmapped);
// Tokenizer states strictly, then vocabulary tokens ignoring originals
// unmapped in both.
bool internal_id_map_refines(const InternalIdMap& fine, const InternalIdMap& coarse);

// Per local TSID, the common TSIDs of its originals.
LocalToCommonTable build_local_to_common_tsid_map(
    const InternalIdMap& local, const std::vector<uint32_t>& common_tsid_original_to_internal);
// Per local internal token, the common classes whose first member it holds.
LocalToCommonTable build_local_to_common_token_map_from_common_classes(
    const InternalIdMap& local,
    const std::vector<std::vector<uint32_t>>& common_vocab_internal_to_originals);

// ---- weight remapping ----
void remap_weights_with_maps(std::span<Weight* const> weights, const LocalToCommonTable& tsids,
                             const LocalToCommonTable& tokens, uint32_t common_tsid_count);

// A table in which every non-empty list has one entry and no common id
// repeats.
struct InjectiveLocalMap {
  std::vector<uint32_t> local_to_common;  // kUnmapped for an empty list
  bool increasing = true;                 // common ids ascend with local ids
  static std::optional<InjectiveLocalMap> from_local_to_common(const LocalToCommonTable& table,
                                                               uint32_t count);
};

// A table in which no common id repeats, cut into runs of consecutive ids.
struct DisjointRunLocalMap {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs;
  bool monotone = true;
  // Present when the runs tile one contiguous stretch in local order: the
  // image of local range [lo, hi] is [next_start[lo], prev_end[hi]].
  struct Contiguous {
    std::vector<uint32_t> next_start;
    std::vector<uint32_t> prev_end;
  };
  std::optional<Contiguous> contiguous;
  static std::optional<DisjointRunLocalMap> from_local_to_common(const LocalToCommonTable& table,
                                                                 uint32_t count);
};

// ---- reconciliation ----
void remap_weights_into_existing_common(std::span<Weight* const> weights,
                                        const InternalIdMap& local, const InternalIdMap& common);
// Both maps equal the common map afterwards.
void reconcile_weight_id_maps(std::span<Weight* const> left, InternalIdMap& left_map,
                              std::span<Weight* const> right, InternalIdMap& right_map);
// Maps unchanged; returns the map both listings are now stated over.
InternalIdMap reconcile_weight_id_maps_into_common(std::span<Weight* const> left,
                                                   const InternalIdMap& left_map,
                                                   std::span<Weight* const> right,
                                                   const InternalIdMap& right_map);
// Always builds a fresh common map; maps unchanged.
InternalIdMap reconcile_weight_id_maps_into_forced_common(std::span<Weight* const> left,
                                                          const InternalIdMap& left_map,
                                                          std::span<Weight* const> right,
                                                          const InternalIdMap& right_map);

}  // namespace zorvane::artifact

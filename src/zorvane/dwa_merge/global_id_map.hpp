// The global id map of several partitions: the common refinement of their
// `InternalIdMap`s. Every global TSID class lies inside one local TSID class
// of every partition that maps it, and likewise for token classes.
//
// An id's signature is the tuple of its local classes in the inputs, in input
// order (kUnmapped where an input leaves it out); global classes are the
// distinct signatures.
//
// `build_unified_global_id_map` numbers classes in signature order (unmapped
// components last). When no token is mapped by two inputs it skips token
// signatures: token classes are the inputs' non-empty local classes, input by
// input, and it returns the one-to-one local-to-global arrays.
//
// `build_unified_global_id_map_fast` numbers TSID classes by first appearance
// (or by a source order) and returns the per-input local-to-global lists
// ready-made. Its token classes come from one of four builders (direct for
// proven-disjoint inputs; packed, two-wide or sparse otherwise) that agree
// wherever they all apply.
//
// Deferred singleton token lists are not consulted. Index failures (a lexer
// state beyond an input's array, a token above the largest token id) unwind
// as internal invariant violations. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/dwa_merge/weight_remap.hpp"

namespace zorvane::dwa_merge {

using artifact::InternalIdMap;
using artifact::ManyToOneIdMap;

// Per input, indexed by local token class: its one global class, or
// kUnmapped for a class with no token.
using OneToOneTokenArrays = std::vector<std::vector<uint32_t>>;

struct UnifiedGlobalIdMap {
  InternalIdMap id_map;
  // Present only when the inputs' token domains are disjoint.
  std::optional<OneToOneTokenArrays> one_to_one;
};

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const InternalIdMap* const> maps,
                                               uint64_t tokenizer_state_count,
                                               uint32_t largest_token_id);

// The global map only. One map comes back as a copy; none unwinds with
// "merge_internal_id_maps_only called with empty inputs".
InternalIdMap merge_internal_id_maps_only(std::span<const InternalIdMap* const> maps,
                                          uint64_t tokenizer_state_count,
                                          uint32_t largest_token_id);

// ---- fast builder ----
struct DirectTokenMaps {
  OneToOneTokenArrays per_input;
};
struct ListTokenMaps {
  std::vector<LocalToGlobalMap> per_input;
};
using FastGlobalTokenMaps = std::variant<DirectTokenMaps, ListTokenMaps>;

struct FastGlobalIdMap {
  FastGlobalTokenMaps token_maps;
  InternalIdMap id_map;
  // Per input, per local TSID class: the ascending global TSID classes inside.
  std::vector<LocalToGlobalMap> local_to_global_tsids;
};

FastGlobalIdMap build_unified_global_id_map_fast(std::span<const InternalIdMap* const> maps,
                                                 uint64_t tokenizer_state_count,
                                                 uint32_t largest_token_id,
                                                 std::optional<size_t> preferred_source,
                                                 bool proven_disjoint);

// The token side of a global map and the per-input lists it implies.
struct GlobalTokenSide {
  ManyToOneIdMap vocab_tokens;
  std::vector<LocalToGlobalMap> per_input;
};
// Nothing when a token has a third claim or an input index reaches 65535.
std::optional<GlobalTokenSide> build_unified_global_token_id_map_at_most_two_wide(
    std::span<const InternalIdMap* const> maps, uint32_t largest_token_id);
// The packed form of the above: nothing when a token has a third claim, an
// input index reaches 255 or a class index reaches 2^24 - 1.
std::optional<GlobalTokenSide> build_unified_global_token_id_map_at_most_two_packed(
    std::span<const InternalIdMap* const> maps, uint32_t largest_token_id);
GlobalTokenSide build_unified_global_token_id_map_sparse_generic(
    std::span<const InternalIdMap* const> maps, uint32_t largest_token_id);

}  // namespace zorvane::dwa_merge

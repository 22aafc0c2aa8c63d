// Applying many-to-one id maps (old id -> new id) to token sets, weights,
// sets of weights and ManyToOneIdMaps.
//
// Maps are applied through their runs: maximal stretches of consecutive old
// ids with one new id. The image of a range of old ids is a binary search for
// the first overlapping run plus one step per overlapping run. Old ids that
// no run covers drop out of images.
//
// Caches are keyed by the identity of the shared source object and keep a
// strong handle to it, so an address cannot be reused while its entry lives.
// Renumbered sets and weights go through the process-wide interners, except
// the plain values of `permute_rangeset_with_runs` and
// `collect_token_sets_after_permutation`.
//
// Thread-safety: only `build_missing_global_permuted_token_cache` runs in
// parallel (on the pool of the calling thread). Contexts and caches are only
// read while weights are renumbered, so they may serve many threads at once.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/artifact/compaction/compaction_records.hpp"
#include "zorvane/artifact/id_map.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::artifact::compaction {

using weight::SharedTokenSet;
using weight::TokenSet;
using weight::Weight;

struct PermRun {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  uint32_t target = 0;
  bool operator==(const PermRun&) const = default;
};

struct PermutationContext {
  std::vector<PermRun> tsid_runs;
  std::vector<PermRun> token_runs;
  size_t tsid_count = 0;  // largest tsid map entry + 1 (0 for an empty map)
  bool tsid_identity = true;
  bool tsid_bijective = true;
  bool token_identity = true;

  static PermutationContext make(std::span<const uint32_t> tsid_map,
                                 std::span<const uint32_t> token_map);
};

// Source token set (kept alive) and its renumbered, interned image.
struct TokenSetRemap {
  SharedTokenSet source;
  SharedTokenSet target;
};
using TokenSetCache = absl::flat_hash_map<uintptr_t, TokenSetRemap>;

struct WeightRemap {
  Weight source;
  Weight target;
};
using WeightRemaps = absl::flat_hash_map<uintptr_t, WeightRemap>;

struct PrecomputedTokenCompaction {
  TokenSetCache token_sets;     // source set identity -> image under token_perm
  WeightRemaps weight_remaps;   // source weight identity -> tokens renumbered, tsids kept
};

bool is_identity_map(std::span<const uint32_t> map);
std::vector<PermRun> permutation_runs(std::span<const uint32_t> map);

// The runs overlapping [lo, hi]: [first, last) indices into `runs`.
std::pair<size_t, size_t> overlapping_runs(std::span<const PermRun> runs, uint32_t lo, uint32_t hi);

TokenSet permute_rangeset_with_runs(const TokenSet& set, std::span<const PermRun> runs);

SharedTokenSet lookup_permuted_token_set(const SharedTokenSet& set, uintptr_t identity,
                                         std::span<const PermRun> token_runs,
                                         const TokenSetCache& first, const TokenSetCache& second);

Weight permute_weight_with_caches(const Weight& weight, const PermutationContext& context,
                                  const TokenSetCache& first, const TokenSetCache& second);

TokenSetCache build_missing_global_permuted_token_cache(std::span<const Weight> weights,
                                                        const PermutationContext& context,
                                                        const TokenSetCache& known);

struct PermutedWeightSet {
  std::vector<Weight> weights;  // distinct results, by identity, in order
  TokenSetCache token_sets;
  WeightRemaps weight_remaps;
};

PermutedWeightSet apply_permutations_to_weight_set_with_token_remaps(
    std::span<const Weight> weights, std::span<const uint32_t> tsid_map,
    std::span<const uint32_t> token_map, TokenSetCache cache);
PermutedWeightSet apply_permutations_to_weight_set_with_cache(std::span<const Weight> weights,
                                                              std::span<const uint32_t> tsid_map,
                                                              std::span<const uint32_t> token_map);
std::vector<Weight> apply_permutations_to_weight_set(std::span<const Weight> weights,
                                                     std::span<const uint32_t> tsid_map,
                                                     std::span<const uint32_t> token_map);

std::vector<TokenSet> collect_token_sets_after_permutation(std::span<const Weight> weights,
                                                           std::span<const uint32_t> token_map);

// Renumbers the classes of `id_map`: old class c becomes class_map[c].
void apply_perm_to_id_map(ManyToOneIdMap& id_map, std::span<const uint32_t> class_map,
                          size_t new_count);

// Weights that take part in no renumbering of their contents.
inline bool is_full_or_empty(const Weight& w) { return w.is_empty() || w.is_full(); }

}  // namespace zorvane::artifact::compaction

// Token-behaviour regions: what the states of one class do at every token
// of one TSID run, interned so that equal behaviour compares as an integer
// and equal regions as one object.
//
// A behaviour is what happens at one (TSID, token) point: which labelled
// transitions (with their target classes) contain the point, and whether the
// final weight does. Behaviours get dense ids from a PointwiseBehaviorInterner.
// A region is the sorted list of token ranges of one domain token set with
// the behaviour id of each; touching ranges with one id are always
// coalesced, so equal behaviour gives equal lists, and one
// PointwiseRegionInterner holds one object per list. The overlay of two
// compatible regions (equal ids wherever both cover a token) is their union;
// a direct-mapped cache keyed by the unordered pair of compact region ids
// answers repeated overlays.
//
// Everything lives for one colouring call on one thread. Caches keyed by
// token-set identities hold those sets alive.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/weight/token_set.hpp"
#include "zorvane/weighted_automata/dwa_row.hpp"

namespace zorvane::weighted_automata {

struct PointwiseBehavior {
  bool is_final = false;
  std::vector<std::pair<Label, uint32_t>> transitions;  // (label, target class)

  friend bool operator==(const PointwiseBehavior&, const PointwiseBehavior&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PointwiseBehavior& b) {
    return H::combine(std::move(h), b.is_final, b.transitions);
  }
};

struct PointwiseBehaviorInterner {
  std::vector<PointwiseBehavior> behaviors;  // index = id
  absl::flat_hash_map<PointwiseBehavior, uint32_t> ids;

  uint32_t intern(const PointwiseBehavior& behavior);
};

struct TokenBehaviorRange {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  uint32_t behavior = 0;
  friend bool operator==(const TokenBehaviorRange&, const TokenBehaviorRange&) = default;
};

using PointwiseRegion = std::shared_ptr<const std::vector<TokenBehaviorRange>>;

struct DirectOverlaySlot {
  bool occupied = false;
  uint64_t pair_key = 0;
  uint32_t region_id = 0;
};

struct DirectOverlayCache {
  std::vector<PointwiseRegion> regions_by_id;
  absl::flat_hash_map<const void*, uint32_t> region_ids;
  std::vector<DirectOverlaySlot> slots;  // a power of two
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t replacements = 0;
};

class PointwiseRegionInterner {
 public:
  static PointwiseRegionInterner with_direct_overlay_slots(size_t slots);
  // Slots from ZORVANE_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS (read on every
  // call): a positive value rounded up to a power of two, else none.
  static PointwiseRegionInterner from_environment();

  PointwiseRegion intern(std::vector<TokenBehaviorRange>&& ranges);
  PointwiseRegion overlay_compatible(const PointwiseRegion& a, const PointwiseRegion& b);

  size_t region_count() const { return region_count_; }
  const std::optional<DirectOverlayCache>& direct_overlay() const { return direct_overlay_; }

 private:
  absl::flat_hash_map<uint64_t, std::vector<PointwiseRegion>> regions_;  // by content hash
  size_t region_count_ = 0;
  std::optional<DirectOverlayCache> direct_overlay_;
};

// The slot count of a ZORVANE_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS value
// (nullopt: unset); 0 for no cache.
size_t direct_overlay_slots_from(const std::optional<std::string>& value);

// The overlay of two range lists (left's behaviour where both cover a token).
std::vector<TokenBehaviorRange> overlay_compatible_token_behavior_ranges(
    std::span<const TokenBehaviorRange> left, std::span<const TokenBehaviorRange> right);

struct PointwiseRegionBuildKey {
  uintptr_t domain_tokens = 0;
  std::optional<uintptr_t> final_tokens;
  absl::InlinedVector<std::tuple<Label, uint32_t, uintptr_t>, 4> entries;
  friend bool operator==(const PointwiseRegionBuildKey&, const PointwiseRegionBuildKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PointwiseRegionBuildKey& k) {
    return H::combine(std::move(h), k.domain_tokens, k.final_tokens, k.entries);
  }
};

struct RegionBuildCache {
  struct Entry {
    std::optional<PointwiseRegion> region;
    std::vector<weight::SharedTokenSet> keys_alive;  // the sets the key names
  };
  absl::flat_hash_map<PointwiseRegionBuildKey, Entry> entries;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// One transition of a class at one TSID: (label, target class) and its tokens.
struct RegionEntry {
  Label label;
  uint32_t target_class;
  weight::SharedTokenSet tokens;
};

// The region of the domain token set, or nullopt when some domain token has
// no behaviour (or the domain has no token).
std::optional<PointwiseRegion> build_token_behavior_region(
    const weight::SharedTokenSet& domain, const weight::SharedTokenSet* final_tokens,
    std::span<const RegionEntry> entries, PointwiseBehaviorInterner& behaviors,
    PointwiseRegionInterner& regions, RegionBuildCache& cache);

// A region holding for every TSID of [start, end].
struct PointwiseTsidRange {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  PointwiseRegion region;
};

// Appends [start, end] → region, extending the last range instead when it
// holds the same region object and touches; nothing for start > end.
void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& ranges, uint32_t start,
                               uint32_t end, PointwiseRegion region);

// The accumulated TSID-range profile of a group of classes.
struct PointwiseRangeBehaviorMap {
  std::vector<PointwiseTsidRange> ranges;

  // Overlays `other` (compatible) into the map.
  void merge_profile(const std::vector<PointwiseTsidRange>& other,
                     PointwiseRegionInterner& regions);
};

}  // namespace zorvane::weighted_automata

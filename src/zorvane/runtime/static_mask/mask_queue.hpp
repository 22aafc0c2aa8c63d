// MaskQueue: the work list of the static mask walk. An item is (target DWA
// state, GSS of stacks still to be read from that state). Work that reaches
// one target is merged so that the walk below it runs once, and deeper GSSs
// come out first so that shallower arrivals have time to merge.
//
// Modes (ZORVANE_MASK_QUEUE_MODE, read once per process; trimmed, ASCII
// case-insensitive; unset or unknown gives DepthMerge):
//   Target       one pending GSS per target; a repeat merges and fuses;
//   Depth        GSSs grouped by (depth, target), never merged;
//   DepthMerge   as Depth, a repeat for the same depth and target merges;
//   DepthBatch4  as Depth, a fourth pending GSS of one depth and target
//                merges the list into one.
// The depth of a GSS is the level of its top node; an empty GSS (no stacks)
// is never queued.
//
// Counters are always kept; timers only when the inner mask profile is on.
// A queue belongs to one mask computation on the caller's thread.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/runtime/static_mask/dense_mask_acc.hpp"

namespace zorvane::runtime::static_mask {

enum class MaskQueueMode : uint8_t { Target = 0, Depth = 1, DepthMerge = 2, DepthBatch4 = 3 };

std::string_view mask_queue_mode_name(MaskQueueMode mode);
// The mode a variable value selects (nullopt: unset).
MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> value);
// The process-wide mode, read once.
MaskQueueMode mask_queue_mode();

struct MaskQueueCounters {
  uint64_t enqueue_calls = 0;
  uint64_t merge_hits = 0;
  uint64_t insert_without_merge_count = 0;
  uint64_t fuse_calls = 0;
  uint64_t fuse_changed_depth = 0;
  uint64_t stale_skips = 0;
  uint64_t popped_items = 0;
  uint64_t enqueue_merge_ns = 0;
  uint64_t queue_pop_ns = 0;
  uint64_t fuse_ns = 0;
  uint64_t queue_lookup_ns = 0;
  uint64_t queue_merge_ns = 0;
  uint64_t queue_insert_ns = 0;
  // Advanced by the walk, carried here.
  uint64_t seed_decompose_callbacks = 0;
  uint64_t loop_decompose_callbacks = 0;
  uint64_t parser_dwa_transitions_enqueued = 0;
};

class MaskQueue {
 public:
  explicit MaskQueue(MaskQueueMode mode);

  MaskQueueMode mode() const { return mode_; }
  void enqueue(uint32_t target, DenseGss gss);
  std::optional<std::pair<uint32_t, DenseGss>> pop_next();

  MaskQueueCounters counters;

 private:
  static DenseGss merge_pending(const DenseGss& existing, const DenseGss& incoming);
  void emit_merge_line(std::string_view mode, uint32_t target, const DenseGss& existing,
                       const DenseGss& incoming, uint32_t merged_depth, uint64_t merge_ns);

  MaskQueueMode mode_;
  // Target mode.
  absl::flat_hash_map<uint32_t, DenseGss> by_target_;
  std::map<uint32_t, absl::InlinedVector<uint32_t, 4>> targets_by_depth_;
  // Depth modes. The targets of one bucket keep their first-arrival order,
  // so that the walk is deterministic.
  struct Bucket {
    absl::flat_hash_map<uint32_t, absl::InlinedVector<DenseGss, 2>> lists;
    std::vector<uint32_t> order;
  };
  std::map<uint32_t, Bucket> depth_buckets_;
};

}  // namespace zorvane::runtime::static_mask

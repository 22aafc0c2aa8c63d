// The static walk's work queue: deepest first, merging per mode, counters,
// and the mode names the variable selects.
#include <gtest/gtest.h>

#include <vector>

#include "zorvane/runtime/static_mask/mask_queue.hpp"

namespace zorvane::runtime::static_mask {
namespace {

DenseMaskAcc acc_of(uint64_t word) { return *DenseMaskAcc::from_dense(0, {word}); }

// One stack of `depth` states (bottom first 1, 2, ...) with one token bit.
DenseGss gss(uint32_t depth, uint64_t word) {
  std::vector<uint32_t> states;
  for (uint32_t i = 0; i < depth; ++i) states.push_back(i + 1);
  return DenseGss::from_single_stack(states, acc_of(word));
}

uint64_t acc_bits(const DenseGss& g) {
  uint64_t out = 0;
  g.for_each_acc([&](const DenseMaskAcc& a) {
    std::vector<uint64_t> w(1, 0);
    a.or_into_merged(w);
    out |= w[0];
  });
  return out;
}

TEST(MaskQueue, ModeNamesFromTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    MaskQueueMode mode;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, MaskQueueMode::DepthMerge},
                                         {"target", MaskQueueMode::Target},
                                         {"DEPTH", MaskQueueMode::Depth},
                                         {" Depth-Batch4 ", MaskQueueMode::DepthBatch4},
                                         {"depth-merge", MaskQueueMode::DepthMerge},
                                         {"batch", MaskQueueMode::DepthMerge},
                                         {"", MaskQueueMode::DepthMerge}}) {
    EXPECT_EQ(parse_mask_queue_mode(c.value), c.mode) << (c.value ? *c.value : "(unset)");
  }
}

TEST(MaskQueue, EmptyQueueAndEmptyGssChangeNothing) {
  for (MaskQueueMode mode : {MaskQueueMode::Target, MaskQueueMode::DepthMerge}) {
    MaskQueue q(mode);
    EXPECT_FALSE(q.pop_next());
    q.enqueue(3, DenseGss());
    EXPECT_FALSE(q.pop_next());
    EXPECT_EQ(q.counters.enqueue_calls, 0u);
    EXPECT_EQ(q.counters.popped_items, 0u);
  }
}

TEST(MaskQueue, DeeperItemsComeFirstInEveryMode) {
  for (MaskQueueMode mode : {MaskQueueMode::Target, MaskQueueMode::Depth, MaskQueueMode::DepthMerge,
                             MaskQueueMode::DepthBatch4}) {
    MaskQueue q(mode);
    q.enqueue(1, gss(1, 1));
    q.enqueue(2, gss(4, 2));
    q.enqueue(3, gss(2, 4));
    std::vector<uint32_t> order;
    while (auto item = q.pop_next()) order.push_back(item->first);
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1})) << mask_queue_mode_name(mode);
  }
}

TEST(MaskQueue, RepeatsOfOneTargetMergePerMode) {
  struct Case {
    MaskQueueMode mode;
    int enqueues;
    size_t items;
    uint64_t merge_hits;
  };
  // Depth keeps every item; DepthMerge keeps one per depth and target;
  // DepthBatch4 stores three apart and merges all four on the fourth (two
  // merges inside the batch, one with the newcomer); Target keeps one.
  for (const Case& c : std::vector<Case>{{MaskQueueMode::Depth, 3, 3, 0},
                                         {MaskQueueMode::DepthMerge, 3, 1, 2},
                                         {MaskQueueMode::DepthBatch4, 3, 3, 0},
                                         {MaskQueueMode::DepthBatch4, 4, 1, 3},
                                         {MaskQueueMode::Target, 3, 1, 2}}) {
    MaskQueue q(c.mode);
    uint64_t all = 0;
    for (int i = 0; i < c.enqueues; ++i) {
      q.enqueue(7, gss(2, uint64_t{1} << i));
      all |= uint64_t{1} << i;
    }
    size_t items = 0;
    uint64_t seen = 0;
    while (auto item = q.pop_next()) {
      ++items;
      EXPECT_EQ(item->first, 7u);
      seen |= acc_bits(item->second);
    }
    EXPECT_EQ(items, c.items) << mask_queue_mode_name(c.mode) << " x" << c.enqueues;
    EXPECT_EQ(q.counters.merge_hits, c.merge_hits) << mask_queue_mode_name(c.mode);
    EXPECT_EQ(seen, all) << "no work may be lost";
    EXPECT_EQ(q.counters.popped_items, c.items);
  }
}

TEST(MaskQueue, TargetModeSkipsStaleIndexEntries) {
  MaskQueue q(MaskQueueMode::Target);
  q.enqueue(5, gss(3, 1));
  q.enqueue(5, gss(3, 2));  // merged and fused: one pending item
  auto item = q.pop_next();
  ASSERT_TRUE(item);
  EXPECT_EQ(acc_bits(item->second), 3u);
  EXPECT_FALSE(q.pop_next());
  EXPECT_EQ(q.counters.fuse_calls, 1u);
  EXPECT_EQ(q.counters.stale_skips, 1u);
}

}  // namespace
}  // namespace zorvane::runtime::static_mask

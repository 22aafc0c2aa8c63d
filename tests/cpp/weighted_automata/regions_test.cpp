#include "zorvane/weighted_automata/regions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvane/weight/token_set.hpp"

namespace zorvane::weighted_automata {
namespace {

using weight::RangeSet;
using weight::shared_rangeset;
using R = TokenBehaviorRange;

struct Fixture {
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions = PointwiseRegionInterner::with_direct_overlay_slots(0);
  RegionBuildCache cache;
};

TEST(TokenBehaviorRegion, BuildsCoalescesAndCaches) {
  Fixture f;
  // Domain {0..9, 20..21}; final {0..4}; label 1 on {3..9, 20..21}.
  const auto domain = shared_rangeset(RangeSet::from_ranges({{0, 9}, {20, 21}}));
  const auto final_tokens = shared_rangeset(RangeSet::range(0, 4));
  std::vector<RegionEntry> entries{{1, 7, shared_rangeset(RangeSet::from_ranges({{3, 9}, {20, 21}}))}};
  auto region = build_token_behavior_region(domain, &final_tokens, entries, f.behaviors, f.regions,
                                            f.cache);
  ASSERT_TRUE(region.has_value());
  // final only: 0..2; final + label: 3..4; label only: 5..9 and (after the
  // gap outside the domain, not coalesced) 20..21.
  EXPECT_EQ(**region, (std::vector<R>{{0, 2, 0}, {3, 4, 1}, {5, 9, 2}, {20, 21, 2}}));
  EXPECT_EQ(f.behaviors.behaviors[0], (PointwiseBehavior{true, {}}));
  EXPECT_EQ(f.behaviors.behaviors[1], (PointwiseBehavior{true, {{1, 7}}}));
  EXPECT_EQ(f.cache.misses, 1u);
  auto again = build_token_behavior_region(domain, &final_tokens, entries, f.behaviors, f.regions,
                                           f.cache);
  EXPECT_EQ(again->get(), region->get());
  EXPECT_EQ(f.cache.hits, 1u);

  // A domain token where nothing happens: absent, and not cached.
  const auto wider = shared_rangeset(RangeSet::range(0, 10));
  for (uint64_t misses : {2u, 3u}) {
    EXPECT_FALSE(build_token_behavior_region(wider, &final_tokens, entries, f.behaviors,
                                             f.regions, f.cache)
                     .has_value());
    EXPECT_EQ(f.cache.misses, misses);
  }
}

TEST(TokenBehaviorRegion, OverlayRanges) {
  struct Case {
    const char* name;
    std::vector<R> left, right, expected;
  } cases[] = {
      {"interleaved", {{0, 1, 0}, {6, 7, 0}}, {{3, 4, 1}}, {{0, 1, 0}, {3, 4, 1}, {6, 7, 0}}},
      {"touching equal behaviours coalesce", {{0, 1, 0}}, {{2, 5, 0}}, {{0, 5, 0}}},
      {"overlap keeps the left behaviour", {{0, 5, 0}}, {{3, 9, 0}}, {{0, 9, 0}}},
      {"right sticks out on both sides", {{3, 4, 1}}, {{0, 9, 1}}, {{0, 9, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overlay_compatible_token_behavior_ranges(c.left, c.right), c.expected);
    EXPECT_EQ(overlay_compatible_token_behavior_ranges(c.right, c.left), c.expected);
  }
}

TEST(TokenBehaviorRegion, InternedOverlaysAndTheDirectCache) {
  auto interner = PointwiseRegionInterner::with_direct_overlay_slots(8);
  auto a = interner.intern({{0, 4, 0}});
  auto b = interner.intern({{6, 9, 1}});
  auto sub = interner.intern({{1, 2, 0}});
  EXPECT_EQ(interner.intern({{0, 4, 0}}).get(), a.get());
  EXPECT_EQ(interner.overlay_compatible(a, a).get(), a.get());
  EXPECT_EQ(interner.direct_overlay()->misses, 0u);
  // A subset with equal behaviours gives the first region itself.
  EXPECT_EQ(interner.overlay_compatible(a, sub).get(), a.get());
  auto ab = interner.overlay_compatible(a, b);
  auto ba = interner.overlay_compatible(b, a);
  EXPECT_EQ(ab.get(), ba.get());
  EXPECT_EQ(*ab, (std::vector<R>{{0, 4, 0}, {6, 9, 1}}));
  EXPECT_EQ(interner.direct_overlay()->misses, 2u);
  EXPECT_EQ(interner.direct_overlay()->hits, 1u);

  // One slot: two pairs asked alternately replace each other.
  auto one = PointwiseRegionInterner::with_direct_overlay_slots(1);
  auto x = one.intern({{0, 0, 0}});
  auto y = one.intern({{2, 2, 0}});
  auto z = one.intern({{4, 4, 0}});
  for (int round = 0; round < 2; ++round) {
    one.overlay_compatible(x, y);
    one.overlay_compatible(x, z);
  }
  EXPECT_EQ(one.direct_overlay()->misses, 4u);
  EXPECT_EQ(one.direct_overlay()->replacements, 3u);
  EXPECT_EQ(one.direct_overlay()->hits, 0u);
}

TEST(TokenBehaviorRegion, DirectOverlaySlotsSwitch) {
  struct Case {
    std::optional<std::string> value;
    size_t slots;
  } cases[] = {{"+8", 8}, {" 5 ", 8}, {"1", 1}, {"100", 128}, {"0", 0},
               {"-1", 0}, {"x", 0},   {"", 0},  {std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(direct_overlay_slots_from(c.value), c.slots);
  }
}

TEST(TokenBehaviorRegion, TsidRangesCoalesceAndMerge) {
  auto interner = PointwiseRegionInterner::with_direct_overlay_slots(0);
  auto a = interner.intern({{0, 4, 0}});
  auto b = interner.intern({{6, 9, 1}});
  std::vector<PointwiseTsidRange> list;
  push_pointwise_tsid_range(list, 3, 2, a);  // empty: nothing
  push_pointwise_tsid_range(list, 0, 1, a);
  push_pointwise_tsid_range(list, 2, 4, a);  // touches, same region: extends
  push_pointwise_tsid_range(list, 6, 7, a);  // gap: new range
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].end, 4u);

  // Merging [3, 8] → b into {[0, 4], [6, 7]} → a: the common TSIDs hold the
  // overlay, the rest keep their own region.
  PointwiseRangeBehaviorMap map{list};
  map.merge_profile({{3, 8, b}}, interner);
  auto ab = interner.overlay_compatible(a, b);
  std::vector<std::tuple<uint32_t, uint32_t, const void*>> got;
  for (const auto& r : map.ranges) got.emplace_back(r.start, r.end, r.region.get());
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, uint32_t, const void*>>{
                     {0, 2, a.get()}, {3, 4, ab.get()}, {5, 5, b.get()}, {6, 7, ab.get()},
                     {8, 8, b.get()}}));
}

}  // namespace
}  // namespace zorvane::weighted_automata

// The dense accumulator: unions that share storage, intersections with
// weights that drop emptied entries, range words clamped to a limit, and
// the per-fill intersection cache.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "zorvane/runtime/static_mask/dense_mask_acc.hpp"

namespace zorvane::runtime::static_mask {
namespace {

using weight::Weight;

SharedWords words(std::vector<uint64_t> w) { return std::make_shared<const std::vector<uint64_t>>(std::move(w)); }

DenseMaskAcc acc(std::vector<std::pair<uint32_t, SharedWords>> entries) {
  DenseMaskAcc::Entries e;
  for (auto& [t, w] : entries) e.push_back({t, w});
  return DenseMaskAcc::from_entries(std::move(e));
}

TEST(DenseMaskAcc, MergeSharesEqualWordsAndWidensShorterOnes) {
  SharedWords a = words({0b1010});
  SharedWords a2 = words({0b1010});
  DenseMaskAcc same = DenseMaskAcc::merge(acc({{3, a}}), acc({{3, a2}}));
  ASSERT_EQ(same.entries().size(), 1u);
  EXPECT_EQ(same.entries()[0].words, a) << "equal words: no new array";

  DenseMaskAcc wide = DenseMaskAcc::merge(acc({{3, words({1})}}), acc({{3, words({2, 5})}}));
  ASSERT_EQ(wide.entries().size(), 1u);
  EXPECT_EQ(*wide.entries()[0].words, (std::vector<uint64_t>{3, 5}));

  DenseMaskAcc two = DenseMaskAcc::merge(acc({{5, a}}), acc({{1, a2}}));
  ASSERT_EQ(two.entries().size(), 2u);
  EXPECT_EQ(two.entries()[0].tsid, 1u);

  DenseMaskAcc in_place = acc({{1, words({1})}, {4, words({8})}});
  SharedWords held = in_place.entries()[1].words;  // shared: must not change
  in_place.merge_in_place(acc({{2, words({2})}, {4, words({1})}}));
  ASSERT_EQ(in_place.entries().size(), 3u);
  EXPECT_EQ(*in_place.entries()[2].words, (std::vector<uint64_t>{9}));
  EXPECT_EQ(*held, (std::vector<uint64_t>{8}));
  EXPECT_TRUE(in_place.subsumes(acc({{4, words({1})}})));
  EXPECT_FALSE(in_place.subsumes(acc({{4, words({2})}})));
}

TEST(DenseMaskAcc, IntersectionsDropEmptiedEntries) {
  DenseMaskAcc a = acc({{0, words({0xF0, 1})}, {1, words({0x0F})}});
  // TSID 0 keeps tokens 4..5 and 64; TSID 1 keeps nothing.
  Weight w = Weight::from_per_tsid_token_sets(
      std::map<uint32_t, std::vector<uint32_t>>{{0, {4, 5, 64}}, {1, {40}}});
  SmallIntersectionCache cache;
  for (bool cached : {false, true}) {
    std::optional<DenseMaskAcc> r = cached ? a.intersect_with_weight_small_cached(StaticWeightRef(w), nullptr, cache)
                                           : a.intersect_with_weight_reuse(StaticWeightRef(w), nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries().size(), 1u);
    EXPECT_EQ(*r->entries()[0].words, (std::vector<uint64_t>{0x30, 1}));
  }
  Weight none = Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{7, {1}}});
  EXPECT_FALSE(a.intersect_with_weight_reuse(StaticWeightRef(none), nullptr));
  std::optional<DenseMaskAcc> full = a.intersect_with_weight_reuse(StaticWeightRef(Weight::all()), nullptr);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->same_as(a));
  // Unchanged words keep their storage.
  Weight keeps = Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{1, {0, 1, 2, 3}}});
  std::optional<DenseMaskAcc> kept = a.intersect_with_weight_reuse(StaticWeightRef(keeps), nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->entries()[0].words, a.entries()[1].words);
}

TEST(DenseMaskAcc, RangeWordsAreClampedToTheLimit) {
  Weight w = Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{
      {0, {3, 4, 5, 62, 63, 64, 65, 127, 128, 129, 200}}});
  std::optional<StaticTokenSetRef> set = StaticWeightRef(w).token_set_for_tsid(0);
  ASSERT_TRUE(set);
  std::vector<uint64_t> seen(4, 0);
  for_each_runtime_token_range_word(*set, 2, [&](size_t i, uint64_t m) { seen[i] |= m; });
  EXPECT_EQ(seen[0], (uint64_t{0b111} << 3) | (uint64_t{3} << 62));
  EXPECT_EQ(seen[1], uint64_t{0b11} | (uint64_t{1} << 63)) << "128.. lie past the limit";
  EXPECT_EQ(seen[2], 0u);
}

TEST(DenseMaskAcc, TheNinthPairIsComputedButNotCached) {
  SmallIntersectionCache cache;
  std::vector<Weight> weights;
  for (uint32_t i = 0; i < 9; ++i) {
    weights.push_back(Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{0, {i}}}));
  }
  DenseMaskAcc a = acc({{0, words({0x1FF})}});
  for (uint32_t i = 0; i < 9; ++i) {
    std::optional<DenseMaskAcc> r = a.intersect_with_weight_small_cached(StaticWeightRef(weights[i]), nullptr, cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->entries()[0].words, (std::vector<uint64_t>{uint64_t{1} << i}));
  }
  EXPECT_EQ(cache.entries.size(), SmallIntersectionCache::kCapacity);
  // A hit answers the stored result.
  std::optional<DenseMaskAcc> again = a.intersect_with_weight_small_cached(StaticWeightRef(weights[0]), nullptr, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries()[0].words, cache.entries[0].result);
}

}  // namespace
}  // namespace zorvane::runtime::static_mask

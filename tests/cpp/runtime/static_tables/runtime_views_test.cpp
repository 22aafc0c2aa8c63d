// Runtime weight and token-set views over every form a weight can take, the
// sparse OR of a token set, and the dense word conversions.
#include <gtest/gtest.h>

#include <random>

#include "runtime/static_tables/static_tables_fixture.hpp"
#include "zorvane/runtime/static_tables/dense_words.hpp"
#include "zorvane/runtime/static_tables/runtime_views.hpp"
#include "zorvane/weight/weight_pool.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::testing {
namespace {

using runtime::RuntimeTokenSetRef;
using runtime::RuntimeWeightRef;
using weight::RangeSet;
using weight::Weight;
using PackedSet = weighted_automata::PackedRuntimeDwaTokenSetRef;

TEST(RuntimeTokenSetRef, PackedEncodingsDecodeInPlace) {
  const std::vector<uint16_t> short_codes = {0x2005};
  const std::vector<uint16_t> long_code = {0xE005, 0x0001};
  const std::vector<uint16_t> overflow = {3};
  const std::vector<uint8_t> varint = {3, 1, 1, 2};  // gaps 3 and 1, lengths 1 and 2
  const std::vector<uint8_t> code_bytes = {0x05, 0x20, 0x09, 0x00};
  struct Case {
    PackedSet set;
    std::string ranges;
    bool empty;
  };
  const Case cases[] = {
      {PackedSet(0, 0, PackedSet::Compact{short_codes, {}}), "{5..6}", false},
      {PackedSet(0, 0, PackedSet::Compact{long_code, overflow}), "{1, 5..8}", false},
      // The long code finds no overflow length: the walk ends there.
      {PackedSet(0, 0, PackedSet::Compact{long_code, {}}), "{}", false},
      {PackedSet(0, 0, PackedSet::CompactBytes{code_bytes, {}}), "{5..6, 9}", false},
      {PackedSet(0, 0, PackedSet::Varint{2, varint}), "{3..4, 6..8}", false},
      {PackedSet(0, 0, PackedSet::Varint{0, varint}), "{}", true},
  };
  for (const Case& c : cases) {
    const RuntimeTokenSetRef r = RuntimeTokenSetRef::packed_dwa(c.set);
    EXPECT_EQ(r.to_range_set().debug(), c.ranges);
    EXPECT_EQ(r.is_empty(), c.empty) << c.ranges;
  }
}

TEST(RuntimeTokenSetRef, PooledSetsDecodeUntilTheirBytesEnd) {
  const std::vector<uint8_t> truncated_count = {0x80};
  const std::vector<uint8_t> truncated_ranges = {2, 1, 0};  // [1, 1], then nothing
  const RuntimeTokenSetRef a = RuntimeTokenSetRef::pooled({truncated_count, 0});
  EXPECT_TRUE(a.is_empty());
  EXPECT_TRUE(a.to_range_set().is_empty());
  const RuntimeTokenSetRef b = RuntimeTokenSetRef::pooled({truncated_ranges, 1});
  EXPECT_EQ(b.to_range_set().debug(), "{1}");
  EXPECT_EQ(b.key().kind, runtime::RuntimeTokenSetKey::Kind::Pooled);
}

// A weight over TSIDs 0..4 with three token sets, and the full weight.
Weight sample_weight() {
  return Weight::from_per_tsid_token_sets(std::vector<std::pair<uint32_t, weight::TokenSet>>{
      {0, RangeSet::from_values({1, 2})}, {1, RangeSet::from_values({1, 2})}, {3, RangeSet::single(5)},
      {4, RangeSet::range(100, 300)}});
}

TEST(RuntimeWeightRef, EveryFormAnswersLikeTheWeight) {
  const Weight w = sample_weight();
  const std::vector<Weight> pool_weights = {w, Weight::all()};
  const std::vector<uint8_t> bytes = weight::pack_pooled_weights(pool_weights);
  auto pool = std::make_shared<const weight::PackedRuntimeWeightPool>(
      *weight::PackedRuntimeWeightPool::from_packed_bytes(bytes));

  weighted_automata::DWA dwa;
  dwa.set_final_weight(0, w);
  auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(dwa);
  ASSERT_TRUE(packed);

  runtime::PackedWeightIndex index{pool, {}};
  for (const auto& e : pool->weight(0).entries()) index.entries.push_back({e.tsids.first, e.tsids.second, e.tokens.index});

  const RuntimeWeightRef views[] = {
      RuntimeWeightRef::interned(w),
      RuntimeWeightRef::packed_dwa(*packed->final_weight(0)),
      RuntimeWeightRef::pool(pool->weight(0)),
      RuntimeWeightRef::indexed(index),
  };
  for (const RuntimeWeightRef& v : views) {
    SCOPED_TRACE(v.form.index());
    EXPECT_FALSE(v.is_full());
    for (uint32_t tsid = 0; tsid < 7; ++tsid) {
      std::optional<RuntimeTokenSetRef> s = v.token_set_for_tsid(tsid);
      const weight::SharedTokenSet* want = w.token_set_for_tsid_ref(tsid);
      ASSERT_EQ(s.has_value(), want != nullptr) << tsid;  // TSIDs 2, 5, 6 have none
      if (s) EXPECT_EQ(s->to_range_set(), **want);
    }
    EXPECT_TRUE(v.to_weight() == w);
    size_t runs = 0;
    v.for_each_entry([&](uint32_t, uint32_t, const RuntimeTokenSetRef&) { ++runs; });
    EXPECT_EQ(runs, 3u);
  }
  EXPECT_TRUE(RuntimeWeightRef::pool(pool->weight(1)).is_full());
  // The full interned weight visits nothing but converts back to itself.
  const Weight all = Weight::all();
  const RuntimeWeightRef full = RuntimeWeightRef::interned(all);
  size_t visited = 0;
  full.for_each_entry([&](uint32_t, uint32_t, const RuntimeTokenSetRef&) { ++visited; });
  EXPECT_EQ(visited, 0u);
  EXPECT_TRUE(full.to_weight().is_full());
  EXPECT_TRUE(RuntimeWeightRef::interned(Weight::empty()).to_weight().is_empty());
}

TEST(DenseWords, RangesAreCutAtTheArrayEnd) {
  struct Case {
    size_t words;
    uint32_t s, e;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {2, 60, 200, {0xF000000000000000ull, ~uint64_t{0}}},
      {2, 128, 130, {0, 0}},
      {2, 64, 64, {0, 1}},
      {3, 0, 191, {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}},
      {1, 3, 2, {0}},  // an inverted range sets nothing
      {0, 0, 5, {}},
  };
  for (const Case& c : cases) {
    auto got = runtime::Constraint::dense_words_from_internal_set_with_words(
        c.s <= c.e ? RangeSet::range(c.s, c.e) : RangeSet(), c.words);
    EXPECT_EQ(*got, c.want) << c.s << ".." << c.e;
  }
}

TEST(DenseWords, ConversionsRoundTripThroughEveryView) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t n = 1 + rng() % 500;
    const size_t words = (n + 63) / 64;
    std::vector<uint32_t> values;
    for (size_t t = 0; t < n; ++t) {
      if (rng() % (1 + round % 5) == 0) values.push_back(static_cast<uint32_t>(t));
    }
    const RangeSet set = RangeSet::from_values(values);
    auto dense = runtime::Constraint::dense_words_from_internal_set_with_words(set, words);
    // Back from the bits.
    std::vector<uint32_t> back;
    for (size_t t = 0; t < 64 * words; ++t) {
      if (((*dense)[t / 64] >> (t % 64)) & 1) back.push_back(static_cast<uint32_t>(t));
    }
    ASSERT_EQ(RangeSet::from_values(back), set);
    // Through a pooled view and a constraint sized for n.
    const Weight w = Weight::from_per_tsid_token_sets(0, set);
    const std::vector<Weight> ws = {w};
    auto pool = weight::PackedRuntimeWeightPool::from_packed_bytes(weight::pack_pooled_weights(ws));
    ASSERT_TRUE(pool);
    std::optional<RuntimeTokenSetRef> pooled;
    if (!set.is_empty()) pooled = RuntimeWeightRef::pool(pool->weight(0)).token_set_for_tsid(0);
    runtime::Constraint c;
    c.static_road().internal_token_dense_words = words;
    const RuntimeTokenSetRef shared = RuntimeTokenSetRef::shared(set);
    EXPECT_EQ(*c.dense_words_from_runtime_token_set(shared), *dense);
    if (pooled) EXPECT_EQ(*c.dense_words_from_runtime_token_set(*pooled), *dense);
  }
}

TEST(DenseWords, IndexedDagMasksCarryTheirNonZeroWindowAndShareCachedArrays) {
  runtime::Constraint c;
  c.static_road().internal_token_dense_words = 3;
  const runtime::IndexedDagDenseMask m = c.indexed_dag_dense_mask_for_tokens(RangeSet::single(70));
  ASSERT_NE(m.dense(), nullptr);
  EXPECT_EQ(m.dense()->start, 1u);
  EXPECT_EQ(m.dense()->end, 2u);
  EXPECT_TRUE(c.indexed_dag_dense_mask_for_tokens(RangeSet::single(500)).is_empty());
  EXPECT_FALSE(c.indexed_dag_dense_mask_for_tokens(RangeSet::single(500)).dense());
  // A prepared array for this very set is shared, not rebuilt.
  const weight::SharedTokenSet set = weight::shared_rangeset(RangeSet::from_values({3, 130}));
  auto prepared = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{8, 0, 4});
  c.static_road().weight_token_dense_masks[runtime::token_set_key_of(set)] = prepared;
  const runtime::IndexedDagDenseMask shared = c.indexed_dag_dense_mask_for_tokens(*set);
  EXPECT_EQ(shared.dense()->words, prepared);
  EXPECT_EQ(shared.dense()->end, 3u);
  // A weight's masks: one per covered TSID, equal sets sharing one array.
  std::unordered_map<const void*, runtime::IndexedDagDenseMask> memo;
  const Weight w = Weight::from_uniform(2, 4, RangeSet::single(70));
  const runtime::IndexedDagDenseTransitionMasks masks = c.indexed_dag_dense_masks_for_weight(w, memo);
  EXPECT_EQ(masks.get(2).dense()->words, masks.get(4).dense()->words);
  EXPECT_TRUE(masks.get(1).is_empty());
  EXPECT_TRUE(c.indexed_dag_dense_masks_for_weight(Weight::all(), memo).is_full());
}

TEST(SparseTokenSetOr, OrsTheSelectedTokensOnly) {
  std::mt19937_64 rng(11);
  const size_t n = 300;
  const std::vector<uint32_t> map = random_token_map(rng, 900, n);
  StaticTablesCase k = make_static_tables_case(map, n, TableShape{});
  std::vector<uint64_t> filter(5, 0), both(5, 0);
  std::vector<uint32_t> values;
  for (uint32_t t = 0; t < n + 40; ++t) {
    const bool in_set = rng() % 3 == 0, in_filter = rng() % 2 == 0;
    if (in_set) values.push_back(t);
    if (in_filter && t < 320) filter[t / 64] |= uint64_t{1} << (t % 64);
    if (in_set && in_filter && t < n) both[t / 64] |= uint64_t{1} << (t % 64);
  }
  const RangeSet set = RangeSet::from_values(values);
  std::vector<uint32_t> buf(k.mask_words + 1, 0), want(k.mask_words + 1, 0);
  bool touched = false;
  const size_t size = k.constraint.or_runtime_token_set_to_buf_sparse(RuntimeTokenSetRef::shared(set), filter, buf, touched);
  EXPECT_EQ(size, values.size());
  brute_force_expand(map, both, want);
  EXPECT_EQ(buf, want);
  EXPECT_TRUE(touched);
  // No internal tokens: nothing changes, the flag stays as it was.
  runtime::Constraint empty;
  bool untouched = false;
  std::vector<uint32_t> other = {5};
  (void)empty.or_runtime_token_set_to_buf_sparse(RuntimeTokenSetRef::shared(set), filter, other, untouched);
  EXPECT_FALSE(untouched);
  EXPECT_EQ(other, std::vector<uint32_t>{5});
}

}  // namespace
}  // namespace zorvane::testing

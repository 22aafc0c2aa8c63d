// Saved forms of weights: the inline/pooled record encoding with its
// per-thread contexts, the weight-pool images and the in-place pool reader.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "weight_test_util.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/record.hpp"
#include "zorvane/weight/packed_runtime_weight_pool.hpp"
#include "zorvane/weight/weight_pool.hpp"
#include "zorvane/weight/weight_record.hpp"

namespace zorvane::weight {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::RandomWeights;
using testing::S;
using testing::V;

Bytes write_inline(const Weight& w) {
  Bytes out;
  util::RecordWriter writer(out);
  EXPECT_TRUE(w.serialize(writer).has_value());
  return out;
}

Result<Weight> read_weight(const Bytes& in) {
  return util::read_record(in, [](util::RecordReader& r) { return Weight::deserialize(r); });
}

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// The weight of the worked pool example: TSIDs 0..1 → A, 4 → B, 6..9 → A
// (A the same shared value both times).
struct PoolExample {
  SharedTokenSet a = V({3, 4, 5});
  SharedTokenSet b = V({0, 10, 11});
  Weight w = testing::W({{0, 1, a}, {4, 4, b}, {6, 9, a}});
  Bytes bytes = hex({0x57, 0x50, 0x4C, 0x33, 0x02, 0x03, 0x01, 0x03, 0x02, 0x05, 0x02,
                     0x00, 0x00, 0x09, 0x01, 0x03, 0x01, 0x01, 0x02, 0x00, 0x00, 0x0B,
                     0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01, 0x03, 0x00});
};

// ---------------------------------------------------------------------------
// Inline record form

TEST(WeightRecord, GoldenInlineForms) {
  EXPECT_EQ(write_inline(Weight::empty()), Bytes(9, 0));
  Bytes full(9, 0);
  full[0] = 1;
  EXPECT_EQ(write_inline(Weight::all()), full);
  // One run [2, 3] → {7..9, 20}.
  const Weight w = testing::W({{2, 3, S({{7, 9}, {20, 20}})}});
  EXPECT_EQ(write_inline(w),
            hex({0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                 7, 0, 0, 0, 9, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0}));

  auto empty = read_weight(Bytes(9, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->same(Weight::empty()));
  auto all = read_weight(full);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->is_full());
}

TEST(WeightRecord, RandomRoundTripsAreInterned) {
  RandomWeights gen(52);
  for (int i = 0; i < 300; ++i) {
    const Weight w = i % 50 == 0 ? Weight::all() : gen.weight();
    auto back = read_weight(write_inline(w));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, w) << w.debug();
    // Inline reads go through the interner: the very same shared value.
    if (!w.is_full()) {
      EXPECT_TRUE(back->same(w)) << w.debug();
    }
  }
}

TEST(WeightRecord, ReaderNormalisesAndRejects) {
  auto put_u32 = [](Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  auto put_u64 = [&](Bytes& b, uint64_t v) {
    put_u32(b, static_cast<uint32_t>(v));
    put_u32(b, static_cast<uint32_t>(v >> 32));
  };
  struct Entry {
    uint32_t first, last;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  auto record = [&](uint8_t flag, std::vector<Entry> entries) {
    Bytes b{flag};
    put_u64(b, entries.size());
    for (const Entry& e : entries) {
      put_u32(b, e.first);
      put_u32(b, e.last);
      put_u64(b, e.ranges.size());
      for (auto [lo, hi] : e.ranges) {
        put_u32(b, lo);
        put_u32(b, hi);
      }
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;  // debug form of the weight, or the error text
  };
  const Weight two = testing::W({{0, 0, V({1, 2, 3, 7})}, {5, 6, V({4})}});
  const std::vector<Case> cases = {
      {"full flag ignores its entries", record(1, {{0, 3, {{1, 2}}}}), Weight::all().debug()},
      {"overlapping ranges merge, empty entries vanish",
       record(0, {{0, 0, {{2, 3}, {1, 2}, {7, 7}}}, {2, 3, {}}, {5, 6, {{4, 4}}}}), two.debug()},
      {"all entries empty", record(0, {{1, 2, {}}}), Weight::empty().debug()},
      {"flag 2", record(2, {}), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"first above last", record(0, {{3, 2, {{1, 1}}}}),
       "invalid Weight record: TSID runs must be ascending and disjoint"},
      {"overlapping runs", record(0, {{0, 4, {{1, 1}}}, {4, 5, {{2, 2}}}}),
       "invalid Weight record: TSID runs must be ascending and disjoint"},
      {"huge entry count", [&] {
         Bytes b{0};
         put_u64(b, ~uint64_t{0});
         return b;
       }(),
       "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto got = read_weight(c.bytes);
    EXPECT_EQ(got ? got->debug() : got.error().message(), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Pooled contexts

TEST(WeightRecordContext, IdentityMode) {
  const Weight a = testing::W({{0, 0, V({1})}});
  const Weight b = testing::W({{1, 1, V({2})}});
  begin_pooled_weight_serde_encode({a, b, a});  // a listed twice: later position wins
  Bytes out;
  util::RecordWriter writer(out);
  ASSERT_TRUE(a.serialize(writer));
  ASSERT_TRUE(b.serialize(writer));
  // An equal weight held as another shared value is not found.
  const Weight copy = finalize_weight_map_artifact_local(a.run_map());
  auto missing = copy.serialize(writer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            Error::serialization("Weight missing from active pooled serialization context"));
  EXPECT_TRUE(pooled_weight_serde_encode_enabled());
  EXPECT_THROW(begin_pooled_weight_serde_encode({}), invariant::InternalInvariantViolation);
  end_pooled_weight_serde_encode();
  EXPECT_FALSE(pooled_weight_serde_encode_enabled());
  end_pooled_weight_serde_encode();  // ending again does nothing
  EXPECT_EQ(out, hex({2, 0, 0, 0, 1, 0, 0, 0}));

  // Reading the indexes back under a decode context.
  begin_pooled_weight_serde_decode({b, a});
  auto read = util::read_record(out, [](util::RecordReader& r) {
    Weight x = Weight::deserialize(r);
    Weight y = Weight::deserialize(r);
    return std::pair{x, y};
  });
  end_pooled_weight_serde_decode();
  EXPECT_FALSE(read);  // index 2 is past a pool of two
  if (!read) {
    EXPECT_EQ(read.error(), Error::serialization("invalid pooled Weight index"));
  }
}

TEST(WeightRecordContext, SequenceMode) {
  begin_pooled_weight_serde_encode_ids({5, 5, 2});
  Bytes out;
  util::RecordWriter writer(out);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Weight::all().serialize(writer));
  EXPECT_FALSE(Weight::empty().serialize(writer));
  end_pooled_weight_serde_encode();
  EXPECT_EQ(out, hex({5, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0}));

  begin_pooled_weight_serde_encode_ids({1, 2, 3});
  Bytes two;
  util::RecordWriter w2(two);
  ASSERT_TRUE(Weight::all().serialize(w2));
  ASSERT_TRUE(Weight::all().serialize(w2));
  EXPECT_THROW(end_pooled_weight_serde_encode(), invariant::InternalInvariantViolation);
  EXPECT_FALSE(pooled_weight_serde_encode_enabled());
}

TEST(WeightRecordContext, DeferredDecoding) {
  const Weight a = testing::W({{0, 0, V({1})}});
  begin_pooled_weight_serde_decode({a});
  begin_pooled_weight_serde_deferred_decode(3);
  EXPECT_THROW(begin_pooled_weight_serde_deferred_decode(1),
               invariant::InternalInvariantViolation);
  auto read = util::read_record(hex({2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}),
                                [](util::RecordReader& r) {
                                  std::vector<Weight> out;
                                  for (int i = 0; i < 4; ++i) out.push_back(Weight::deserialize(r));
                                  return out;
                                });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), Error::serialization("invalid deferred pooled Weight index"));
  // Deferred decoding wins over the decode context; the failed index is not recorded.
  EXPECT_EQ(take_pooled_weight_serde_deferred_ids(), (std::vector<uint32_t>{2, 0, 2}));
  EXPECT_TRUE(take_pooled_weight_serde_deferred_ids().empty());
  end_pooled_weight_serde_decode();
  EXPECT_FALSE(pooled_weight_serde_decode_enabled());
}

TEST(WeightRecordContext, ContainersFollowTheContext) {
  RandomWeights gen(7);
  std::map<int32_t, Weight> by_i32{{-3, gen.weight()}, {9, Weight::all()}};
  std::map<uint32_t, Weight> by_u32{{4, gen.weight()}};
  std::map<int32_t, std::vector<Weight>> lists{{1, {gen.weight(), Weight::empty()}}, {2, {}}};
  std::optional<Weight> some = gen.weight();
  std::vector<std::pair<uint32_t, Weight>> pairs{{8, gen.weight()}, {8, Weight::all()}};
  auto write_all = [&](Bytes& out) {
    util::RecordWriter w(out);
    EXPECT_TRUE(write_weight_map(w, by_i32));
    EXPECT_TRUE(write_weight_map(w, by_u32));
    EXPECT_TRUE(write_weight_list_map(w, lists));
    EXPECT_TRUE(write_optional_weight(w, some));
    EXPECT_TRUE(write_optional_weight(w, std::nullopt));
    EXPECT_TRUE(write_u32_weight_pairs(w, pairs));
  };
  auto read_all = [&](const Bytes& in) {
    auto got = util::read_record(in, [](util::RecordReader& r) {
      auto a = read_weight_map_i32(r);
      auto b = read_weight_map_u32(r);
      auto c = read_weight_list_map(r);
      auto d = read_optional_weight(r);
      auto e = read_optional_weight(r);
      auto f = read_u32_weight_pairs(r);
      EXPECT_TRUE(r.at_end());
      return std::tuple{a, b, c, d, e, f};
    });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::get<0>(*got), by_i32);
    EXPECT_EQ(std::get<1>(*got), by_u32);
    EXPECT_EQ(std::get<2>(*got), lists);
    EXPECT_EQ(std::get<3>(*got), some);
    EXPECT_EQ(std::get<4>(*got), std::nullopt);
    EXPECT_EQ(std::get<5>(*got), pairs);
  };
  Bytes inline_bytes;
  write_all(inline_bytes);
  read_all(inline_bytes);

  // The same record pooled: every distinct weight listed once.
  std::vector<Weight> pool{by_i32.at(-3), Weight::all(), by_u32.at(4), lists.at(1)[0],
                           Weight::empty(), *some, pairs[0].second};
  begin_pooled_weight_serde_encode(pool);
  Bytes pooled_bytes;
  write_all(pooled_bytes);
  end_pooled_weight_serde_encode();
  EXPECT_LT(pooled_bytes.size(), inline_bytes.size());
  begin_pooled_weight_serde_decode(std::vector<Weight>(pool));
  read_all(pooled_bytes);
  end_pooled_weight_serde_decode();
}

// ---------------------------------------------------------------------------
// Weight pools

TEST(WeightPool, GoldenImages) {
  EXPECT_EQ(pack_pooled_weights({}), hex({0x57, 0x50, 0x4C, 0x33, 0, 0}));
  auto none = unpack_pooled_weights(hex({0x57, 0x50, 0x4C, 0x33, 0, 0}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  PoolExample ex;
  const std::vector<Weight> weights{Weight::all(), Weight::empty(), ex.w};
  EXPECT_EQ(pack_pooled_weights(weights), ex.bytes);
  auto back = unpack_pooled_weights(ex.bytes);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_TRUE((*back)[0].same(Weight::all()));
  EXPECT_TRUE((*back)[1].same(Weight::empty()));
  EXPECT_EQ((*back)[2], ex.w);
  EXPECT_FALSE((*back)[2].same(ex.w));  // outside the interner
  const auto runs = (*back)[2].runs();
  EXPECT_TRUE(runs[0].tokens.same(runs[2].tokens));  // one set per pool entry

  // Equal but distinct token sets get entries of their own.
  const Weight x = testing::W({{0, 0, V({1})}});
  const Weight y = Weight::from_tsid_runs_shared(
      std::vector<weight::Run>{{3, 3, shared_rangeset_artifact_local(RangeSet::single(1))}});
  EXPECT_EQ(pack_pooled_weights(std::vector<Weight>{x, y}),
            hex({0x57, 0x50, 0x4C, 0x33, 2, 3, 1, 1, 0, 3, 1, 1, 0, 2, 5, 0, 1, 0, 0, 0, 5, 0,
                 1, 3, 0, 1}));
}

TEST(WeightPool, RandomRoundTrips) {
  RandomWeights gen(3110);
  for (size_t n : {1u, 17u, 300u}) {  // 300 takes the parallel decode when threads exist
    std::vector<Weight> weights;
    for (size_t i = 0; i < n; ++i)
      weights.push_back(i % 13 == 5 ? Weight::all() : gen.weight());
    const Bytes bytes = pack_pooled_weights(weights);
    auto back = unpack_pooled_weights(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, weights);
  }
}

TEST(WeightPool, OlderImagesAndBodyDefects) {
  const Bytes wpl1 = hex({'W', 'P', 'L', '1', 1, 1, 3, 2, 3, 1, 0, 0, 0, 1, 2, 1, 0});
  auto v1 = unpack_pooled_weights(wpl1);
  ASSERT_TRUE(v1) << v1.error();
  ASSERT_EQ(v1->size(), 3u);
  EXPECT_TRUE((*v1)[0].is_full());
  EXPECT_TRUE((*v1)[1].same(Weight::empty()));
  EXPECT_EQ((*v1)[2], testing::W({{2, 3, V({3, 4, 5})}}));
  // WPL2: one set {3..5}, geometry [(0,1),(4,4)], weights: full, via geometry 0, via empty geometry 1.
  const Bytes wpl2 = hex({'W', 'P', 'L', '2', 1, 3, 1, 3, 2, 2, 5, 2, 0, 1, 2, 0, 1, 0, 3, 1, 1,
                          4, 0, 0, 0, 0, 2, 0, 1});
  auto v2 = unpack_pooled_weights(wpl2);
  ASSERT_TRUE(v2) << v2.error();
  ASSERT_EQ(v2->size(), 3u);
  EXPECT_TRUE((*v2)[0].is_full());
  EXPECT_EQ((*v2)[1], testing::W({{0, 1, V({3, 4, 5})}, {4, 4, V({3, 4, 5})}}));
  EXPECT_TRUE((*v2)[2].same(Weight::empty()));

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short header", hex({'W', 'P', 'L'}), "invalid packed Weight-pool header"},
      {"other magic", hex({'W', 'P', 'L', '4', 0, 0}), "invalid packed Weight-pool header"},
      {"trailing token-set byte", hex({'W', 'P', 'L', '3', 1, 4, 1, 5, 0, 9, 0}),
       "trailing bytes in packed token set"},
      {"trailing empty weight", hex({'W', 'P', 'L', '3', 0, 1, 3, 0, 0, 0}),
       "trailing bytes in packed empty weight"},
      {"tag 2", hex({'W', 'P', 'L', '3', 0, 1, 1, 2}), "invalid packed Weight-pool tag"},
      {"zero-length weight", hex({'W', 'P', 'L', '3', 0, 1, 0}), "truncated packed Weight-pool tag"},
      {"full weight with more", hex({'W', 'P', 'L', '3', 0, 1, 2, 1, 0}),
       "trailing bytes in packed full weight"},
      {"set index T", hex({'W', 'P', 'L', '3', 1, 1, 0, 1, 5, 0, 1, 0, 0, 1}),
       "invalid packed Weight-pool token-set index"},
      {"start 2^32", hex({'W', 'P', 'L', '3', 1, 1, 0, 1, 9, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0}),
       "overflowing packed weight start"},
      {"end past u32",
       hex({'W', 'P', 'L', '3', 1, 1, 0, 1, 9, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0}),
       "overflowing packed weight end"},
      {"u32 varint fifth byte 0x10", hex({'W', 'P', 'L', '3', 0x80, 0x80, 0x80, 0x80, 0x10}),
       "overflowing packed Weight-pool u32 varint"},
      {"u64 varint tenth byte 2",
       hex({'W', 'P', 'L', '3', 1, 11, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
            0x02, 0}),
       "overflowing packed Weight-pool u64 varint"},
      {"trailing byte after WPL3", [] {
         Bytes b = pack_pooled_weights(std::vector<Weight>{Weight::all()});
         b.push_back(0);
         return b;
       }(),
       "trailing bytes in packed Weight pool"},
      {"trailing byte after WPL1", hex({'W', 'P', 'L', '1', 0, 1, 1, 7}),
       "trailing bytes in packed Weight pool"},
      {"WPL1 count past the end", hex({'W', 'P', 'L', '1', 0, 0x80, 0x80, 0x80, 0x80, 0x0F}),
       "truncated packed Weight-pool tag"},
      {"huge slice count", hex({'W', 'P', 'L', '3', 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       "truncated packed Weight-pool varint"},
      {"slice past the end", hex({'W', 'P', 'L', '3', 1, 9, 0}),
       "truncated packed Weight-pool token set"},
      {"WPL2 geometry index", hex({'W', 'P', 'L', '2', 0, 0, 1, 2, 0, 0}),
       "invalid packed Weight-pool geometry index"},
  };
  for (const Case& c : cases) {
    auto got = unpack_pooled_weights(c.bytes);
    EXPECT_EQ(got ? "<ok>" : got.error(), c.error) << c.name;
  }
}

TEST(WeightPool, VarintLimits) {
  struct Case {
    Bytes bytes;
    bool wide;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false, "4294967295"},
      {hex({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), false, "overflowing packed Weight-pool u32 varint"},
      {hex({0x80, 0x00}), false, "0"},
      {hex({0x80}), false, "truncated packed Weight-pool varint"},
      {hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true,
       "18446744073709551615"},
      {hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), true,
       "overflowing packed Weight-pool u64 varint"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    std::string got;
    if (c.wide) {
      auto v = pooled_take_var_u64(c.bytes, pos);
      got = v ? std::to_string(*v) : v.error();
    } else {
      auto v = pooled_take_var_u32(c.bytes, pos);
      got = v ? std::to_string(*v) : v.error();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ---------------------------------------------------------------------------
// Packed runtime pool

std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const PackedRuntimePoolTokenSetRef& ref) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ref.for_each_range([&](uint32_t lo, uint32_t hi) { out.emplace_back(lo, hi); });
  return out;
}

TEST(PackedRuntimeWeightPool, ReadsTheExampleInPlace) {
  PoolExample ex;
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(ex.bytes);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(pool->token_set_count(), 2u);
  ASSERT_EQ(pool->weight_count(), 3u);
  EXPECT_EQ(PackedRuntimeWeightPool::peek_weight_count(ex.bytes), 3u);
  const uint32_t counts[] = {0, 0, 3};
  const bool full[] = {true, false, false};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pool->weight_spans[i].entry_count, counts[i]);
    EXPECT_EQ(pool->weight_spans[i].full, full[i]);
  }
  const auto w = pool->weight(2);
  const std::pair<uint32_t, int> lookups[] = {{4, 1}, {7, 0}, {2, -1}, {3, -1}, {5, -1}, {10, -1}};
  for (auto [tsid, set] : lookups) {
    auto ref = w.token_set_for_tsid(tsid);
    EXPECT_EQ(ref ? static_cast<int>(ref->index) : -1, set) << tsid;
  }
  auto entries = w.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].tsids, (std::pair<uint32_t, uint32_t>{0, 1}));
  EXPECT_EQ(entries[1].tokens.index, 1u);
  EXPECT_EQ(entries[2].tsids, (std::pair<uint32_t, uint32_t>{6, 9}));
  EXPECT_TRUE(pool->weight(0).entries().empty());
  EXPECT_TRUE(pool->weight(1).entries().empty());
  EXPECT_EQ(ranges_of(entries[1].tokens),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {10, 11}}));
  EXPECT_THROW((void)pool->weight(3).entries(), invariant::InternalInvariantViolation);
}

TEST(PackedRuntimeWeightPool, FramingAndBadBodies) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  Bytes trailing = PoolExample().bytes;
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"WPL1", hex({'W', 'P', 'L', '1', 0, 0}), "packed runtime Weight pool requires WPL3"},
      {"WPL2", hex({'W', 'P', 'L', '2', 0, 0, 0}), "packed runtime Weight pool requires WPL3"},
      {"zero-length weight", hex({'W', 'P', 'L', '3', 0, 1, 0}), "truncated packed Weight-pool tag"},
      {"full 01 00", hex({'W', 'P', 'L', '3', 0, 1, 2, 1, 0}), "trailing bytes in packed full weight"},
      {"body 00 alone", hex({'W', 'P', 'L', '3', 0, 1, 1, 0}), "truncated packed Weight-pool varint"},
      {"trailing", trailing, "trailing bytes in packed Weight pool"},
      {"empty weight with extra bytes", hex({'W', 'P', 'L', '3', 0, 1, 3, 0, 0, 0}), "<ok>"},
  };
  for (const Case& c : cases) {
    auto got = PackedRuntimeWeightPool::from_packed_bytes(c.bytes);
    EXPECT_EQ(got ? "<ok>" : got.error(), c.error) << c.name;
  }
  EXPECT_EQ(PackedRuntimeWeightPool::peek_weight_count(hex({'W', 'P', 'L', '1', 0, 0})).error(),
            "packed runtime Weight pool requires WPL3");
  EXPECT_EQ(PackedRuntimeWeightPool::peek_weight_count(trailing), 3u);

  // Four runs, the third naming token set T (= 1): entries stop before it,
  // lookups still find the other runs. The one token set is cut short.
  const Bytes bad = hex({'W', 'P', 'L', '3', 1, 4, 2, 1, 0, 0x7F, 1, 14, 0, 4, 0, 0, 0, 0, 0, 0,
                         0, 0, 1, 0, 0, 0});
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(bad);
  ASSERT_TRUE(pool) << pool.error();
  const auto w = pool->weight(0);
  EXPECT_EQ(w.entries().size(), 2u);
  EXPECT_FALSE(w.token_set_for_tsid(2));
  EXPECT_TRUE(w.token_set_for_tsid(0));
  EXPECT_TRUE(w.token_set_for_tsid(3));
  EXPECT_EQ(ranges_of(*w.token_set_for_tsid(0)),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
}

// ---------------------------------------------------------------------------
// Truncation and corruption sweeps: every prefix of a valid image and a few
// thousand seeded byte flips end in a value or an error, never a crash or an
// out-of-bounds read (the sanitizer build checks the latter).

TEST(WeightWireSweep, EveryReaderSurvivesDamage) {
  RandomWeights gen(99);
  std::vector<Weight> weights{Weight::all(), Weight::empty()};
  for (int i = 0; i < 12; ++i) weights.push_back(gen.weight());
  Bytes inline_record;
  {
    util::RecordWriter w(inline_record);
    for (const Weight& x : weights) ASSERT_TRUE(x.serialize(w));
  }
  const Bytes pool = pack_pooled_weights(weights);

  struct Reader {
    const char* name;
    Bytes valid;
    std::function<void(const Bytes&)> read;  // must not crash
  };
  const std::vector<Reader> readers = {
      {"inline record", inline_record,
       [&](const Bytes& b) {
         (void)util::read_record(b, [&](util::RecordReader& r) {
           for (size_t i = 0; i < weights.size(); ++i) (void)Weight::deserialize(r);
           return 0;
         });
       }},
      {"unpack WPL3", pool, [](const Bytes& b) { (void)unpack_pooled_weights(b); }},
      {"unpack as WPL1",
       [&] {
         Bytes b = pool;
         b[3] = '1';
         return b;
       }(),
       [](const Bytes& b) { (void)unpack_pooled_weights(b); }},
      {"runtime pool", pool,
       [](const Bytes& b) {
         (void)PackedRuntimeWeightPool::peek_weight_count(b);
         auto p = PackedRuntimeWeightPool::from_packed_bytes(b);
         if (!p) return;
         for (uint32_t i = 0; i < p->weight_count(); ++i) {
           for (const auto& e : p->weight(i).entries())
             e.tokens.for_each_range([](uint32_t, uint32_t) {});
           for (uint32_t t = 0; t < 64; t += 3) (void)p->weight(i).token_set_for_tsid(t);
         }
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (size_t len = 0; len <= reader.valid.size(); ++len)
      reader.read(Bytes(reader.valid.begin(), reader.valid.begin() + static_cast<ptrdiff_t>(len)));
    std::mt19937 rng(1234);
    for (int i = 0; i < 3000; ++i) {
      Bytes b = reader.valid;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      reader.read(b);
    }
  }
}

}  // namespace
}  // namespace zorvane::weight

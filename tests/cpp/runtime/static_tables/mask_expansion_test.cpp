// The expansion of internal token sets into the caller's vocabulary mask:
// every route (word loop, runs, prefix rows, complement fill, scratch
// complement, delta replay, final mask mapping) must give the brute-force
// union of the vocabulary tokens of the set's internal tokens.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "runtime/static_tables/static_tables_fixture.hpp"
#include "zorvane/runtime/static_tables/expansion_stats.hpp"
#include "zorvane/runtime/static_tables/runtime_views.hpp"

namespace zorvane::testing {
namespace {

using runtime::InternalDenseToBufStats;

// Sets of several shapes over n internal tokens: empty, sparse, dense,
// nearly full (few missing), full, and runs of whole words.
std::vector<uint64_t> random_dense(std::mt19937_64& rng, size_t n, int kind) {
  const size_t words = (n + 63) / 64;
  std::vector<uint64_t> d(words, 0);
  auto set = [&](size_t t) { d[t / 64] |= uint64_t{1} << (t % 64); };
  auto clear = [&](size_t t) { d[t / 64] &= ~(uint64_t{1} << (t % 64)); };
  switch (kind) {
    case 0:
      break;
    case 1:
      for (size_t t = 0; t < n; ++t) if (rng() % 50 == 0) set(t);
      break;
    case 2:
      for (size_t t = 0; t < n; ++t) if (rng() % 2 == 0) set(t);
      break;
    case 3:  // nearly full: a handful missing
      for (size_t t = 0; t < n; ++t) set(t);
      for (int k = 0; k < 1 + static_cast<int>(rng() % 40) && n > 0; ++k) clear(rng() % n);
      break;
    case 4:
      for (size_t t = 0; t < n; ++t) set(t);
      break;
    case 6:  // nearly full with a whole word and a byte group missing
      for (size_t t = 0; t < n; ++t) set(t);
      if (words > 2) d[rng() % (words - 1)] = 0;
      if (n >= 8) {
        const size_t g = rng() % (n / 8);
        for (size_t t = 8 * g; t < 8 * g + 8; ++t) clear(t);
      }
      break;
    default:  // whole words on or off, some ragged, whole byte groups
      for (size_t w = 0; w < words; ++w) {
        const int r = static_cast<int>(rng() % 5);
        d[w] = r == 0 ? 0 : r <= 2 ? ~uint64_t{0} : r == 3 ? (rng() | 0xFFFF00000000FF00ull) : rng() & 0xFF00FF;
      }
      break;
  }
  if (n % 64 != 0 && words > 0) d.back() &= (uint64_t{1} << (n % 64)) - 1;
  return d;
}

TableShape random_shape(std::mt19937_64& rng) {
  TableShape s;
  auto coin = [&](int one_in) { return rng() % one_in == 0; };
  s.op_costs = !coin(3);
  s.word_groups = !coin(5);
  s.partial_word_groups = coin(5);
  s.prefix_rows = !coin(4);
  s.run_rows = !coin(4);
  s.small_groups = !coin(4);
  s.group_dense_rows = !coin(3);
  s.heavy_tokens = !coin(3);
  s.all_tokens = !coin(5);
  s.backed_flat = coin(4);
  s.row_storage = static_cast<int>(rng() % 3);
  if (!s.word_groups) s.prefix_rows = s.run_rows = false;
  return s;
}

std::string show(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t x : v) s += std::to_string(x) + " ";
  return s;
}

TEST(MaskExpansion, EveryRouteEqualsBruteForceOnRandomTablesAndSets) {
  std::mt19937_64 rng(20261218);
  // Which routes the random cases reached, so that the property cannot
  // quietly stop covering one of them.
  InternalDenseToBufStats reached;
  for (int round = 0; round < 120; ++round) {
    const size_t n = round % 10 == 0 ? rng() % 8 : rng() % 900;
    // Small vocabularies make tokens share words, large ones make heavy
    // tokens and dense rows rare; both matter.
    const size_t vocab = n + rng() % (round % 2 ? 4 * n + 40 : 2000);
    const std::vector<uint32_t> map = random_token_map(rng, vocab, n);
    const TableShape shape = random_shape(rng);
    StaticTablesCase k = make_static_tables_case(map, n, shape);
    const runtime::Constraint& c = k.constraint;
    // The buffer is longer than the body (end tokens past the vocabulary).
    const size_t L = k.mask_words + 1 + rng() % 2;
    for (int kind = 0; kind < 7; ++kind) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " vocab " << vocab << " kind " << kind);
      const std::vector<uint64_t> dense = random_dense(rng, n, kind);
      std::vector<uint32_t> want(L, 0);
      brute_force_expand(map, dense, want);

      std::vector<uint32_t> got(L, 0);
      const InternalDenseToBufStats st = c.or_internal_dense_to_buf(dense, got, true);
      ASSERT_EQ(show(got), show(want)) << "statistics instance, clear buffer";
      reached.complement_path_used |= st.complement_path_used;
      reached.normal_group_complement_hits += st.normal_group_complement_hits;
      reached.normal_full_word_hits += st.normal_full_word_hits;
      reached.complement_full_word_hits += st.complement_full_word_hits;
      reached.complement_full_byte_groups += st.complement_full_byte_groups;
      reached.normal_token_iterations += st.normal_token_iterations;
      reached.complement_token_iterations += st.complement_token_iterations;

      std::vector<uint32_t> fast(L, 0);
      (void)c.or_internal_dense_to_buf_impl<false>(dense, fast, true, nullptr);
      ASSERT_EQ(show(fast), show(want)) << "fast instance, clear buffer";

      // A buffer that already holds other bits (an end token past the
      // body, some vocabulary bits): OR, through the scratch route too.
      std::vector<uint32_t> prior(L, 0);
      prior[L - 1] |= 0x80000000u;
      if (k.mask_words > 0) prior[rng() % k.mask_words] |= 1u << (rng() % 32);
      std::vector<uint32_t> want_or = prior;
      brute_force_expand(map, dense, want_or);
      std::vector<uint32_t> scratch(3, 0xFFFFFFFFu);
      std::vector<uint32_t> dirty = prior;
      (void)c.or_internal_dense_to_buf_impl<false>(dense, dirty, false, &scratch);
      ASSERT_EQ(show(dirty), show(want_or)) << "fast instance, dirty buffer with scratch";
      std::vector<uint32_t> dirty_stats = prior;
      (void)c.or_internal_dense_to_buf(dense, dirty_stats, false);
      ASSERT_EQ(show(dirty_stats), show(want_or)) << "statistics instance, dirty buffer";

      if (shape.all_tokens && n > 0) {
        std::vector<uint32_t> cmp(L, 0);
        InternalDenseToBufStats st;
        c.fill_internal_dense_complement_to_buf<true>(dense, n, cmp, st);
        ASSERT_EQ(show(cmp), show(want)) << "complement fill";
      }

      // Delta replay from another set: the buffer first holds the other
      // set's expansion and an end-token bit, which must survive.
      const std::vector<uint64_t> prev = random_dense(rng, n, static_cast<int>(rng() % 7));
      std::vector<uint32_t> delta(L, 0);
      delta[L - 1] |= 0x80000000u;
      brute_force_expand(map, prev, delta);
      (void)c.apply_internal_dense_delta_to_buf(prev, dense, delta);
      std::vector<uint32_t> want_delta = want;
      want_delta[L - 1] |= 0x80000000u;
      ASSERT_EQ(show(delta), show(want_delta)) << "delta replay";
    }
  }
  EXPECT_TRUE(reached.complement_path_used);
  EXPECT_GT(reached.normal_group_complement_hits, 0u);
  EXPECT_GT(reached.normal_full_word_hits, 0u);
  EXPECT_GT(reached.complement_full_word_hits, 0u);
  EXPECT_GT(reached.complement_full_byte_groups, 0u);
  EXPECT_GT(reached.normal_token_iterations, 0u);
  EXPECT_GT(reached.complement_token_iterations, 0u);
}

TEST(MaskExpansion, PopulatedFinalMaskMappingTakesOverAndAgrees) {
  std::mt19937_64 rng(51);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 700;
    const std::vector<uint32_t> map = random_token_map(rng, n + rng() % (round % 2 ? 3 * n : 3000), n);
    // The constraint's own tables are left out: only the mapping can give
    // the right answer.
    TableShape none;
    none.word_groups = none.prefix_rows = none.run_rows = none.small_groups = false;
    none.all_tokens = none.heavy_tokens = false;
    StaticTablesCase k = make_static_tables_case(map, n, none);
    auto& sr = k.constraint.static_road();
    std::vector<std::vector<runtime::FinalMaskSparseEntry>> token_masks(n);
    for (size_t t = 0; t < n; ++t) {
      for (const auto& [w, bits] : sr.internal_token_buf_masks[t]) token_masks[t].push_back({w, bits});
    }
    sr.final_mask_mapping = runtime::FinalMaskMapping::from_token_masks(token_masks, k.mask_words);
    // Wipe the per-token entries the kernels would otherwise use.
    sr.internal_token_buf_flat.assign(sr.internal_token_buf_flat.size(), runtime::PackedInternalTokenBufMask{});
    const size_t L = k.mask_words + 1;
    for (int kind = 0; kind < 7; ++kind) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " kind " << kind);
      const std::vector<uint64_t> dense = random_dense(rng, n, kind);
      std::vector<uint32_t> want(L, 0);
      brute_force_expand(map, dense, want);
      std::vector<uint32_t> got(L, 0);
      (void)k.constraint.or_internal_dense_to_buf(dense, got, true);
      ASSERT_EQ(show(got), show(want));
      std::vector<uint32_t> fast(L, 0);
      (void)k.constraint.or_internal_dense_to_buf_impl<false>(dense, fast, true, nullptr);
      ASSERT_EQ(show(fast), show(want));
      std::vector<uint32_t> prior(L, 0);
      prior[L - 1] = 0x80000000u;
      std::vector<uint32_t> want_or = prior;
      brute_force_expand(map, dense, want_or);
      (void)k.constraint.or_internal_dense_to_buf(dense, prior, false);
      ASSERT_EQ(show(prior), show(want_or));
    }
  }
}

// n = 640 internal tokens, one vocabulary token each.
StaticTablesCase one_to_one(size_t n, TableShape shape = {}) {
  std::vector<uint32_t> map(n);
  for (size_t t = 0; t < n; ++t) map[t] = static_cast<uint32_t>(t);
  return make_static_tables_case(map, n, shape);
}

// Internal token i is original token 32·i alone: every token has its own
// buffer word, so a word group has 64 entries.
StaticTablesCase spread(size_t n) {
  std::vector<uint32_t> map(32 * n, kNoInternal);
  for (size_t t = 0; t < n; ++t) map[32 * t] = static_cast<uint32_t>(t);
  return make_static_tables_case(map, n, TableShape{});
}

std::vector<uint64_t> first_set(size_t n, size_t count) {
  std::vector<uint64_t> d((n + 63) / 64, 0);
  for (size_t t = 0; t < count; ++t) d[t / 64] |= uint64_t{1} << (t % 64);
  return d;
}

TEST(MaskExpansion, ComplementRouteThresholds) {
  struct Case {
    size_t n, present;
    bool clear;
    bool complement;
  };
  const Case cases[] = {
      {640, 512, true, true},    // 5·p = 4·n and 128 missing
      {645, 516, true, false},   // 129 missing
      {640, 512, false, false},  // not a clear buffer
      {640, 511, true, false},   // below four fifths
  };
  for (const Case& cs : cases) {
    StaticTablesCase k = one_to_one(cs.n);
    std::vector<uint32_t> buf(k.mask_words, 0);
    const InternalDenseToBufStats st = k.constraint.or_internal_dense_to_buf(first_set(cs.n, cs.present), buf, cs.clear);
    EXPECT_EQ(st.complement_path_used, cs.complement) << cs.n << " " << cs.present << " " << cs.clear;
    std::vector<uint32_t> want(k.mask_words, 0);
    brute_force_expand(k.map, first_set(cs.n, cs.present), want);
    EXPECT_EQ(show(buf), show(want));
  }
}

TEST(MaskExpansion, FullSetCopiesTheAllTokensMaskAndCountsNothing) {
  StaticTablesCase k = one_to_one(100);
  const std::vector<uint64_t> all = first_set(100, 100);
  // A buffer longer than the mask keeps its tail; a clear buffer is copied
  // into, a dirty one OR-ed.
  std::vector<uint32_t> buf(6, 0);
  buf[5] = 7;
  const InternalDenseToBufStats st = k.constraint.or_internal_dense_to_buf(all, buf, true);
  EXPECT_EQ(st, InternalDenseToBufStats{});
  EXPECT_EQ(show(buf), "4294967295 4294967295 4294967295 15 0 7 ");
  // Without the all-tokens mask the word loop gives the same bits.
  TableShape no_all;
  no_all.all_tokens = false;
  StaticTablesCase k2 = one_to_one(100, no_all);
  std::vector<uint32_t> buf2(6, 0);
  buf2[5] = 7;
  (void)k2.constraint.or_internal_dense_to_buf(all, buf2, true);
  EXPECT_EQ(show(buf2), show(buf));
}

TEST(MaskExpansion, EmptyInputsLeaveTheBufferAlone) {
  StaticTablesCase k = one_to_one(70);
  std::vector<uint32_t> buf = {1, 2, 3};
  EXPECT_EQ(k.constraint.or_internal_dense_to_buf({}, buf, false), InternalDenseToBufStats{});
  EXPECT_EQ(k.constraint.or_internal_dense_to_buf(std::vector<uint64_t>(2, 0), buf, false), InternalDenseToBufStats{});
  runtime::Constraint empty;
  EXPECT_EQ(empty.or_internal_dense_to_buf(std::vector<uint64_t>(1, ~uint64_t{0}), buf, false),
            InternalDenseToBufStats{});
  EXPECT_EQ(show(buf), "1 2 3 ");
}

TEST(MaskExpansion, WholeWordsPastTheWordGroupTablesAreNotDropped) {
  // The word-group tables cover only the first half of the words; a run of
  // whole words past them must still reach the buffer.
  TableShape shape;
  shape.partial_word_groups = true;
  StaticTablesCase k = one_to_one(512, shape);
  std::vector<uint64_t> dense(8, ~uint64_t{0});
  dense[0] = 1;  // not full: no all-tokens copy, no complement route
  std::vector<uint32_t> want(k.mask_words, 0), got(k.mask_words, 0);
  brute_force_expand(k.map, dense, want);
  (void)k.constraint.or_internal_dense_to_buf(dense, got, false);
  EXPECT_EQ(show(got), show(want));
}

TEST(MaskExpansion, EntriesReadInPlaceCountAsTheFlatList) {
  // With the per-token entries only in saved bytes, the internal token
  // count still comes from the offsets, and expansion reads the bytes.
  std::vector<uint32_t> map(32 * 70, kNoInternal);
  for (size_t t = 0; t < 70; ++t) map[32 * t] = static_cast<uint32_t>(t);
  TableShape shape;
  shape.backed_flat = true;
  StaticTablesCase k = make_static_tables_case(map, 70, shape);
  k.constraint.static_road().internal_token_buf_masks.clear();
  k.constraint.original_token_to_internal.clear();
  EXPECT_EQ(k.constraint.internal_token_count(), 70u);
  std::vector<uint64_t> dense = {0x5, 0x20};
  std::vector<uint32_t> buf(k.mask_words, 0), want(k.mask_words, 0);
  (void)k.constraint.or_internal_dense_to_buf(dense, buf, false);
  brute_force_expand(map, dense, want);
  EXPECT_EQ(buf, want);
}

TEST(ExpansionCost, EstimatesOfEmptyFullAndNearlyFullSets) {
  StaticTablesCase k = spread(640);
  const runtime::Constraint& c = k.constraint;
  ASSERT_EQ(k.mask_words, 640u);
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(std::vector<uint64_t>(10, 0)), 0u);
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost({}), 0u);
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(first_set(640, 640)), 640u);
  // 512 present, the 128 missing in words 8 and 9: the body copy plus the
  // entries of those two word groups.
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(first_set(640, 512)), 640u + 128u);
  // Below four fifths: the present words at their groups' entry counts.
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(first_set(640, 256)), 256u);
  // A heavy token is priced at the body's word count.
  StaticTablesCase h = one_to_one(64);
  h.constraint.static_road().internal_token_buf_op_costs.clear();
  h.constraint.static_road().heavy_token_dense_masks[5] = std::vector<uint32_t>(2, 0);
  std::vector<uint64_t> one(1, uint64_t{1} << 5);
  EXPECT_EQ(h.constraint.estimate_internal_dense_to_buf_cost(one), h.mask_words);
  EXPECT_EQ(h.constraint.internal_dense_buf_replay_cost(one, 64, 9, false), 9u);
}

TEST(ExpansionCost, ReplayCostOfARunUsesThePrefixRowOnlyWhenItIsCheaper) {
  StaticTablesCase k = spread(640);
  const runtime::Constraint& c = k.constraint;
  const std::vector<uint64_t> two_words = first_set(640, 128);
  // 128 entries against a buffer of 20 words: one prefix difference.
  EXPECT_EQ(c.internal_dense_buf_replay_cost(two_words, 640, 20, false), 20u);
  // Against 1000 words: the pair row (640 words) is dearer than its 128
  // entries, so two single-word steps of 64 entries.
  EXPECT_EQ(c.internal_dense_buf_replay_cost(two_words, 640, 1000, false), 128u);
  // The complement walk prices the missing words only.
  EXPECT_EQ(c.internal_dense_buf_replay_cost(first_set(640, 640), 640, 20, true), 0u);
  EXPECT_EQ(c.internal_dense_buf_replay_cost(first_set(640, 576), 640, 1000, true), 64u);
}

TEST(ExpansionCost, DirectSparseWorkAndWordSpans) {
  using runtime::Constraint;
  using weight::RangeSet;
  // Limit 0 and a first range of one token with no entries: the token
  // charge alone passes the limit.
  const std::vector<uint64_t> prefix = {0, 0, 3, 3};
  EXPECT_EQ(Constraint::direct_sparse_expanded_work_at_most(RangeSet::single(0), prefix, 0),
            (std::pair<bool, uint64_t>{false, 0}));
  EXPECT_EQ(Constraint::direct_sparse_expanded_work_at_most(RangeSet::range(0, 2), prefix, 100),
            (std::pair<bool, uint64_t>{true, 6}));
  // Ranges past the prefix add nothing.
  EXPECT_EQ(Constraint::direct_sparse_expanded_work_at_most(RangeSet::range(5, 9), prefix, 0),
            (std::pair<bool, uint64_t>{true, 0}));
  const RangeSet two = RangeSet::from_ranges({{0, 63}, {65, 65}});
  EXPECT_TRUE(Constraint::token_set_dense_word_spans_at_least(two, 2, 2));
  EXPECT_FALSE(Constraint::token_set_dense_word_spans_at_least(two, 1, 2));
  EXPECT_TRUE(Constraint::token_set_dense_word_spans_at_least(two, 0, 0));
  EXPECT_FALSE(Constraint::token_set_dense_word_spans_at_least(two, 0, 1));

  StaticTablesCase k = one_to_one(10);
  // One entry per token, L = 8: each token costs its single entry.
  EXPECT_EQ(k.constraint.direct_sparse_work_prefix_current(8), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(ExpansionCost, DeltaReplayPaysOnlyForLargeSavingsUnderHalfTheCost) {
  struct Case {
    uint64_t scratch, delta;
    bool pays;
  };
  const Case cases[] = {
      {5000, 2500, false},  // saves 2500 but costs exactly half
      {5000, 2499, true},
      {4000, 1952, false},  // under half, but saves only 2048
      {4000, 1951, true},
      {100, 200, false},
      {UINT64_MAX, UINT64_MAX / 2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime::InternalDenseDeltaEstimate::delta_replay_pays(c.scratch, c.delta), c.pays)
        << c.scratch << " " << c.delta;
  }
}

TEST(ExpansionCost, DeltaDecisionAndDeltaCounters) {
  StaticTablesCase k = spread(640);
  const runtime::Constraint& c = k.constraint;
  // cur adds word 1 whole and drops the byte group of tokens 8..15.
  std::vector<uint64_t> prev(10, 0), cur(10, 0);
  prev[0] = 0xFFFF;
  cur[0] = 0x00FF;
  cur[1] = ~uint64_t{0};
  std::vector<uint32_t> buf(k.mask_words, 0);
  brute_force_expand(k.map, prev, buf);
  const runtime::InternalDenseDeltaStats st = c.apply_internal_dense_delta_to_buf(prev, cur, buf);
  EXPECT_EQ(st.added_word_group_hits, 1u);
  EXPECT_EQ(st.added_word_group_entries, 64u);
  EXPECT_EQ(st.removed_byte_group_hits, 1u);
  EXPECT_EQ(st.removed_byte_group_entries, 8u);
  EXPECT_EQ(st.added_token_iterations + st.removed_token_iterations, 0u);
  std::vector<uint32_t> want(k.mask_words, 0);
  brute_force_expand(k.map, cur, want);
  EXPECT_EQ(show(buf), show(want));
  // The change costs a body copy plus 64 + 8 entries against 8 + 64
  // from scratch: no delta.
  const runtime::InternalDenseDeltaEstimate d = c.estimate_internal_dense_delta(prev, cur);
  EXPECT_EQ(d.copy, k.mask_words);
  EXPECT_FALSE(d.use_delta);
}

}  // namespace
}  // namespace zorvane::testing

namespace zorvane::testing {
namespace {

// 128 internal tokens, token t alone on original token 32·t: every token
// owns a buffer word.
runtime::FinalMaskMapping spread_mapping(size_t n) {
  std::vector<std::vector<runtime::FinalMaskSparseEntry>> masks(n);
  for (size_t t = 0; t < n; ++t) masks[t].push_back({static_cast<uint16_t>(t), 1u});
  return runtime::FinalMaskMapping::from_token_masks(masks, n);
}

TEST(FinalMaskMapping, GroupComplementNeedsFortyEightPresentTokens) {
  const runtime::FinalMaskMapping m = spread_mapping(128);
  // Tokens that own their words: the whole group costs as much as its
  // tokens, so clearing the missing ones never pays.
  EXPECT_FALSE(m.group_complement_bits(0, (uint64_t{1} << 60) - 1));
  // Tokens that share words (three entries each, six for a word group):
  // from 48 present tokens on, OR-ing the group and clearing the rest wins.
  std::vector<std::vector<runtime::FinalMaskSparseEntry>> heavy(128);
  for (size_t t = 0; t < 128; ++t) {
    for (uint16_t k = 0; k < 3; ++k) heavy[t].push_back({static_cast<uint16_t>(3 * (t / 32) + k), 1u << (t % 32)});
  }
  const runtime::FinalMaskMapping h = runtime::FinalMaskMapping::from_token_masks(heavy, 384);
  EXPECT_FALSE(h.group_complement_bits(0, (uint64_t{1} << 47) - 1));
  auto yes = h.group_complement_bits(0, (uint64_t{1} << 48) - 1);
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->first, 0u);
  EXPECT_EQ(yes->second, ~((uint64_t{1} << 48) - 1));
  // The last word must be whole.
  const runtime::FinalMaskMapping short_map = spread_mapping(100);
  EXPECT_FALSE(short_map.group_complement_bits(64, ~uint64_t{0}));
}

TEST(FinalMaskMapping, NibblePatternsRunsAndClears) {
  runtime::FinalMaskMapping m = spread_mapping(128);
  // Tokens 0 and 2 (pattern 0b0101 of quad 0): one lookup of index 5.
  std::vector<uint32_t> buf(128, 0);
  runtime::InternalDenseToBufStats st;
  m.or_selected_dense(std::vector<uint64_t>{0b0101, 0}, buf, true, st);
  EXPECT_EQ(buf[0], 1u);
  EXPECT_EQ(buf[1], 0u);
  EXPECT_EQ(buf[2], 1u);
  EXPECT_EQ(st.group_or_sparse_entries, m.quad_pattern_entries.group_len(5));
  // A single-word run with a dense row, overwriting: words past the row
  // keep their contents.
  m.word_group_dense[0] = runtime::FinalMaskDenseRow(64, 1u);
  std::vector<uint32_t> longer(130, 9);
  EXPECT_TRUE(m.or_full_group_run(0, 1, longer, true));
  EXPECT_EQ(longer[63], 1u);
  EXPECT_EQ(longer[64], 9u);
  // Clearing word groups that have no entries reports nothing.
  const runtime::FinalMaskMapping empty_groups = runtime::FinalMaskMapping::from_token_masks(
      std::vector<std::vector<runtime::FinalMaskSparseEntry>>(128), 128);
  std::vector<uint32_t> kept(128, 1);
  EXPECT_FALSE(empty_groups.andnot_word_group_run(0, 2, kept));
  EXPECT_EQ(kept, std::vector<uint32_t>(128, 1));
  // An empty mapping is never delegated to.
  EXPECT_FALSE(runtime::FinalMaskMapping{}.is_populated());
  EXPECT_EQ(m.estimate_dense_to_buf_cost(std::vector<uint64_t>{~uint64_t{0}, ~uint64_t{0}}), m.buf_words);
}

TEST(MaskExpansion, ThreeWholeWordsUseThePairRowThenOneWord) {
  // 256 tokens each on its own buffer word, L = 256: a run of words 0..2 has
  // 192 entries, more than L/4 = 64, so without prefix rows the pair row
  // (256 words; 128 entries > 64) covers words 0 and 1 and word 2 takes the
  // single-word step through its entries.
  TableShape shape;
  shape.prefix_rows = false;
  shape.all_tokens = false;
  StaticTablesCase k = [&] {
    std::vector<uint32_t> map(32 * 256, kNoInternal);
    for (size_t t = 0; t < 256; ++t) map[32 * t] = static_cast<uint32_t>(t);
    return make_static_tables_case(map, 256, shape);
  }();
  std::vector<uint64_t> dense = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, 1};
  std::vector<uint32_t> buf(k.mask_words, 0), want(k.mask_words, 0);
  const runtime::InternalDenseToBufStats st = k.constraint.or_internal_dense_to_buf(dense, buf, false);
  brute_force_expand(k.map, dense, want);
  EXPECT_EQ(buf, want);
  EXPECT_EQ(st.normal_full_word_hits, 3u);
  EXPECT_EQ(st.group_or_sparse_entries, k.mask_words + 64);
  EXPECT_EQ(st.normal_token_iterations, 1u);
}

}  // namespace
}  // namespace zorvane::testing

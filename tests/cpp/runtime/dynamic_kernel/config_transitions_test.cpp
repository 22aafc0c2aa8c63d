#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>

#include "runtime/dynamic_kernel/config_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using test_support::ScopedEnv;
using testing::StateSpec;

DynamicNfaScanCache cache_for(const Constraint& c,
                              std::optional<DynamicNfaScanCache::Deadline> deadline = std::nullopt) {
  return DynamicNfaScanCache::new_with_tokenizer(c, *c.tokenizer, deadline, true);
}

// A chain 0 -a-> 1 -a-> ... -a-> n-1 of epsilon-free states; the last one
// matches terminal 0. State n is an epsilon hub into 0.
std::shared_ptr<Constraint> chain_constraint(uint32_t n) {
  std::vector<StateSpec> specs(n + 1);
  for (uint32_t s = 0; s + 1 < n; ++s) {
    specs[s].moves = {{'a', s + 1}};
    specs[s].futures = {0};
  }
  specs[n - 1].finals = {0};
  specs[n].eps = {0};
  specs[n].futures = {0};
  return testing::constraint_with(lexer::testing::make_tokenizer(1, specs));
}

TEST(TaggedMemo, DirectMappedSlotsEvictOnCollision) {
  TaggedMemo<256> memo;
  EXPECT_EQ(memo.get(5), std::nullopt);
  memo.insert(5, 50);
  EXPECT_EQ(memo.get(5), std::optional<uint64_t>(50));
  // Same low 32 bits, different key: same slot, no false hit, then eviction.
  const uint64_t twin = (uint64_t{1} << 32) | 5;
  EXPECT_EQ(TaggedMemo<256>::slot(twin), TaggedMemo<256>::slot(5));
  EXPECT_EQ(memo.get(twin), std::nullopt);
  memo.insert(twin, 7);
  EXPECT_EQ(memo.get(twin), std::optional<uint64_t>(7));
  EXPECT_EQ(memo.get(5), std::nullopt);
  // The slot formula: ((x ^ x>>8 ^ x>>24) * M) mod N.
  const uint64_t x = 0x12345678;
  EXPECT_EQ(TaggedMemo<64>::slot(x), ((x ^ (x >> 8) ^ (x >> 24)) * 49) % 64);
}

TEST(FullWalkConfigTransitions, CellsFollowTheLexerWithFinalizerFlags) {
  auto c = testing::two_terminal_constraint();
  auto cache = cache_for(*c);
  FullWalkConfigTransitions table(cache, 8, 0);
  const uint32_t root = table.root_state(0).value();
  const FullWalkCell a = table.cell(root, 'a');
  EXPECT_TRUE(a.finalizer);
  EXPECT_EQ(table.matched_terminals(a.target), (SmallTerminals{0, 1}));
  EXPECT_EQ(table.finalizer_code(a.target), 0xFFFFFFFEu);
  // b reaches raw state 4, which matches terminal 1: finalizing, never hot.
  const FullWalkCell b = table.cell(root, 'b');
  EXPECT_EQ(b, (FullWalkCell{0x80000004u, true}));
  EXPECT_EQ(table.finalizer_code(b.target), 1u);
  EXPECT_EQ(table.cell(root, 'z').target, kNoCellTarget);
  EXPECT_EQ(table.cell(b.target, 'a').target, kNoCellTarget);
  EXPECT_TRUE(table.validate_mask_result().has_value());
  EXPECT_TRUE(FullWalkConfigTransitions::finish(std::move(table)).has_value());
}

TEST(FullWalkConfigTransitions, HotCacheIsOffByDefault) {
  auto c = chain_constraint(4);
  auto cache = cache_for(*c);
  FullWalkConfigTransitions table(cache, 8, 0);
  EXPECT_FALSE(table.hot_enabled());
  EXPECT_EQ(table.cell(0x80000000u, 'a'), (FullWalkCell{0x80000001u, false}));
  EXPECT_FALSE(table.is_hot(kHotConfigBase));
}

TEST(FullWalkConfigTransitions, HotCacheNamesEpsilonFreeStatesUpTo253) {
  ScopedEnv hot_on("ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE", "1");
  auto c = chain_constraint(300);
  auto cache = cache_for(*c);
  ASSERT_FALSE(cache.scalar());
  FullWalkConfigTransitions table(cache, 8, 0);
  uint32_t coord = table.root_state(0).value();  // raw: state 0 has no epsilon edge
  EXPECT_EQ(coord, 0x80000000u);
  std::vector<uint32_t> seen;
  for (uint32_t i = 0; i < 299; ++i) {
    const FullWalkCell cell = table.cell(coord, 'a');
    ASSERT_NE(cell.target, kNoCellTarget) << i;
    seen.push_back(cell.target);
    coord = cell.target;
  }
  // The first 253 successors are hot coordinates 0x7FFFFF00 + k.
  for (uint32_t k = 0; k < 253; ++k) EXPECT_EQ(seen[k], kHotConfigBase + k) << k;
  EXPECT_EQ(table.hot().states.size(), 253u);
  // The 254th stays raw, and the hot cell that led to it is marked slow.
  EXPECT_EQ(seen[253], 0x80000000u + 254);
  EXPECT_EQ(table.hot().rows[252]['a'], kHotSlow);
  // The last state matches terminal 0: finalizing.
  EXPECT_EQ(table.translate(seen[0]), 0x80000001u);
  // A hot cell without a transition is marked dead.
  EXPECT_EQ(table.cell(kHotConfigBase, 'b').target, kNoCellTarget);
  EXPECT_EQ(table.hot().rows[0]['b'], kHotDead);
  // Hot coordinates answer queries through their raw state.
  EXPECT_TRUE(table.future_contains(kHotConfigBase, 0));
  EXPECT_EQ(table.next_bytes(kHotConfigBase), U8Set::from_bytes({'a'}));
}

TEST(FullWalkConfigTransitions, ErrorsLatchAndStoredAnswersStay) {
  auto c = testing::two_terminal_constraint();
  auto cache = cache_for(*c);
  FullWalkConfigTransitions table(cache, 8, 0);
  const uint32_t root = table.root_state(0).value();
  const FullWalkCell before = table.cell(root, 'a');
  const FullWalkCell raw_before = table.cell(0x80000003u, 'a');
  EXPECT_EQ(raw_before, (FullWalkCell{0x80000004u, true}));
  // An id past the end in a merge latches an error.
  const uint32_t unknown = 1000;
  EXPECT_EQ(table.merge_states(std::vector<uint32_t>{0x80000001u, unknown}), std::nullopt);
  EXPECT_EQ(table.error(),
            std::optional<Error>(Error::internal_invariant("dynamic NFA config union referenced an unknown config")));
  // Stored raw cells remain; cells of interned ids (stored only in the scan
  // cache) and new raw cells answer no transition.
  EXPECT_EQ(table.cell(root, 'a').target, kNoCellTarget);
  EXPECT_TRUE(before.finalizer);
  EXPECT_EQ(table.cell(0x80000003u, 'a'), raw_before);
  EXPECT_EQ(table.cell(0x80000003u, 'b').target, kNoCellTarget);
  EXPECT_EQ(table.cell(root, 'b').target, kNoCellTarget);
  // The first error stays latched.
  table.latch_error(Error::internal_invariant("second"));
  EXPECT_EQ(FullWalkConfigTransitions::finish(std::move(table)).error(),
            Error::internal_invariant("dynamic NFA config union referenced an unknown config"));
  // A fresh table over the same cache answers those cells.
  FullWalkConfigTransitions again(cache, 8, 0);
  EXPECT_EQ(again.cell(0x80000003u, 'b').target, 0x80000004u);
}

TEST(FullWalkConfigTransitions, BudgetErrorsLatchFromTheCache) {
  auto c = testing::two_terminal_constraint();
  auto cache = cache_for(*c, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  FullWalkConfigTransitions table(cache, 8, 0);
  EXPECT_EQ(table.root_state(0).error(), Error::internal_invariant("zorvane_dynamic mask generation timed out"));
  // The root's error is returned, not latched; a narrowed restart latches
  // it and falls back to the default.
  EXPECT_FALSE(table.has_error());
  EXPECT_EQ(table.parser_initial_state(77, BitSet::all(2)), 77u);
  EXPECT_EQ(FullWalkConfigTransitions::finish(std::move(table)).error(),
            Error::internal_invariant("zorvane_dynamic mask generation timed out"));
}

TEST(FullWalkConfigTransitions, MergeStates) {
  auto c = testing::two_terminal_constraint();
  auto cache = cache_for(*c);
  FullWalkConfigTransitions table(cache, 8, 0);
  const uint32_t a = 0x80000001u, b = 0x80000003u;
  EXPECT_EQ(table.merge_states(std::vector<uint32_t>{a, a}), std::optional<uint32_t>(a));
  const auto ab = table.merge_states(std::vector<uint32_t>{a, b});
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(cache.config_states(*ab).size(), 2u);
  EXPECT_EQ(table.merge_states(std::vector<uint32_t>{}), std::nullopt);
  // A fresh-reset member never merges.
  const uint32_t fresh = cache.fresh_reset_config(*ab).value();
  EXPECT_EQ(table.merge_states(std::vector<uint32_t>{fresh, a}), std::nullopt);
  // Restricted with unrestricted: none.
  BitSet only1 = BitSet::from_sparse_u32(2, std::vector<uint32_t>{1});
  ASSERT_TRUE(cache.config_for_parser_admitted(0, only1).has_value());
  const uint32_t restricted = cache.intern_admitted_config({6, 3}, 0).value();
  ASSERT_EQ(cache.config_admitted(restricted), std::optional<uint32_t>(0));
  EXPECT_EQ(table.merge_states(std::vector<uint32_t>{restricted, *ab}), std::nullopt);
  EXPECT_EQ(table.merge_states(std::vector<uint32_t>{a, restricted}), std::nullopt);
  EXPECT_FALSE(table.error().has_value());
}

TEST(FullWalkConfigTransitions, FutureQueries) {
  // State 0 fans out to 1 (futures 0..15) and 2 (futures 0..16).
  std::vector<StateSpec> specs(3);
  specs[0].eps = {1, 2};
  for (uint32_t t = 0; t < 16; ++t) specs[1].futures.push_back(t);
  specs[2].futures = specs[1].futures;
  specs[2].futures.push_back(16);
  specs[1].moves = {{'x', 1}};
  specs[2].moves = {{'y', 2}};
  specs[0].futures = specs[2].futures;
  auto c = testing::constraint_with(lexer::testing::make_tokenizer(17, specs));
  auto cache = cache_for(*c);
  FullWalkConfigTransitions table(cache, 8, 0);
  const auto sixteen = table.small_future_terminals(0x80000001u);
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->size(), 16u);
  EXPECT_EQ(table.small_future_terminals(0x80000002u), std::nullopt);
  const uint32_t root = table.root_state(0).value();
  EXPECT_EQ(table.small_future_terminals(root), std::nullopt);
  EXPECT_TRUE(table.future_contains(root, 16));
  EXPECT_FALSE(table.future_contains(0x80000001u, 16));
  BitSet t16 = BitSet::from_sparse_u32(17, std::vector<uint32_t>{16});
  EXPECT_TRUE(table.future_intersects(root, t16));
  EXPECT_FALSE(table.future_intersects(0x80000001u, t16));
  // No state here is a virtual residual state: a terminal that can still be
  // produced makes coordinate pruning impossible; one that cannot gives an
  // empty list.
  EXPECT_EQ(table.direct_prune_coordinates(0x80000001u, 3), std::nullopt);
  EXPECT_EQ(table.direct_prune_coordinates(0x80000001u, 16), std::optional<DirectCoordinates>(DirectCoordinates{}));
}

TEST(FullWalkConfigTransitions, FutureMemoIsSharedByHotAndRawCoordinates) {
  ScopedEnv prof("ZORVANE_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", "");
  ScopedEnv hot_on("ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE", "yes");
  auto c = chain_constraint(4);
  auto cache = cache_for(*c);
  FullWalkConfigTransitions table(cache, 8, 0);
  const uint32_t hot = table.cell(0x80000000u, 'a').target;
  ASSERT_TRUE(table.is_hot(hot));
  EXPECT_TRUE(table.future_contains(hot, 0));
  EXPECT_TRUE(table.future_contains(table.translate(hot), 0));
  EXPECT_EQ(table.profile_state().future_contains_calls, 1u);
  // Not finished: finishing would print the profile lines.
}

TEST(FullWalkConfigTransitions, HotCachePersistsPerThreadAndKey) {
  auto c = chain_constraint(6);
  auto walk = [&](uint64_t key) {
    auto cache = cache_for(*c);
    FullWalkConfigTransitions table(cache, 8, key);
    const size_t before = table.hot().states.size();
    (void)table.cell(0x80000000u, 'a');
    EXPECT_TRUE(FullWalkConfigTransitions::finish(std::move(table)).has_value());
    return before;
  };
  {
    ScopedEnv hot_on("ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE", "1");
    ScopedEnv persist("ZORVANE_EXPERIMENT_HOT_SCALAR_PERSIST", "1");
    EXPECT_EQ(walk(41), 0u);
    EXPECT_EQ(walk(41), 1u);
    EXPECT_EQ(walk(42), 0u);
  }
  EXPECT_EQ(walk(41), 0u);
}

// Random lexers with epsilon edges: walking cells (hot, raw and interned
// coordinates alike) follows the tokenizer's own state sets, and the
// finalizer flag says whether they match a terminal.
TEST(FullWalkConfigTransitions, CellsAgreeWithTheTokenizerOnRandomLexers) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    // Every other round with the hot scalar cache on.
    ScopedEnv hot("ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE", round % 2 ? "1" : nullptr);
    const uint32_t n = 2 + rng() % 8;
    std::vector<StateSpec> specs(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (char b : {'a', 'b'}) {
        if (rng() % 3 != 0) specs[s].moves.emplace_back(b, rng() % n);
      }
      if (rng() % 4 == 0) specs[s].eps.push_back(rng() % n);
      if (rng() % 3 == 0) specs[s].finals.push_back(rng() % 2);
      specs[s].futures = {0, 1};
    }
    auto c = testing::constraint_with(lexer::testing::make_tokenizer(2, specs));
    const auto& tok = *c->tokenizer;
    auto cache = cache_for(*c);
    FullWalkConfigTransitions table(cache, 8, 0);
    for (int trial = 0; trial < 20; ++trial) {
      const uint32_t src = rng() % n;
      uint32_t coord = table.root_state(src).value();
      const uint32_t start[1] = {src};
      auto states = tok.epsilon_closure_states(start);
      for (int step = 0; step < 8; ++step) {
        const uint8_t b = static_cast<uint8_t>("ab"[rng() % 2]);
        const FullWalkCell cell = table.cell(coord, b);
        states = tok.step_all(std::vector<uint32_t>(states.begin(), states.end()), b);
        if (cell.target == kNoCellTarget) {
          EXPECT_TRUE(states.empty());
          break;
        }
        coord = cell.target;
        PhysicalStateList got;
        ASSERT_TRUE(cache.physical_states_for_config(table.translate(coord), got).has_value());
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
                  std::vector<uint32_t>(states.begin(), states.end()));
        bool matches = false;
        for (uint32_t s : states) matches |= !tok.matched_terminal_bitset(s).is_empty();
        EXPECT_EQ(cell.finalizer, matches);
      }
    }
    EXPECT_TRUE(FullWalkConfigTransitions::finish(std::move(table)).has_value());
  }
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel

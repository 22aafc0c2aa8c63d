#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "runtime/dynamic_kernel/config_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using testing::two_terminal_constraint;

DynamicNfaScanCache cache_for(const Constraint& c,
                              std::optional<DynamicNfaScanCache::Deadline> deadline = std::nullopt) {
  return DynamicNfaScanCache::new_with_tokenizer(c, *c.tokenizer, deadline, true);
}

std::vector<uint32_t> members_of(const DynamicNfaScanCache& cache, uint32_t c) {
  PhysicalStateList out;
  EXPECT_TRUE(cache.physical_states_for_config(c, out).has_value());
  return {out.begin(), out.end()};
}

TEST(DynamicNfaScanCache, InterningSortsDeduplicatesAndShortcutsSingleStates) {
  auto c = two_terminal_constraint();
  auto cache = cache_for(*c);
  ASSERT_FALSE(cache.scalar());
  const uint32_t a = cache.intern_config({5, 3, 5}).value();
  const uint32_t b = cache.intern_config({3, 5}).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(members_of(cache, a), (std::vector<uint32_t>{3, 5}));
  const size_t before = cache.config_count();
  // One epsilon-free state is a raw coordinate and creates nothing.
  EXPECT_EQ(cache.intern_config({3}).value(), 0x80000003u);
  EXPECT_EQ(cache.config_count(), before);
  // One state with an epsilon edge is interned like any list.
  const uint32_t five = cache.intern_config({5}).value();
  EXPECT_FALSE(is_raw_config(five));
  EXPECT_EQ(cache.config_count(), before + 1);
}

TEST(DynamicNfaScanCache, FreshResetCopiesHaveTheirOwnIdentity) {
  auto c = two_terminal_constraint();
  auto cache = cache_for(*c);
  const uint32_t src = cache.intern_config({1, 3}).value();
  const uint32_t fresh = cache.fresh_reset_config(src).value();
  EXPECT_NE(fresh, src);
  EXPECT_EQ(cache.fresh_reset_config(src).value(), fresh);
  EXPECT_TRUE(cache.config_fresh_reset(fresh));
  EXPECT_FALSE(cache.config_fresh_reset(src));
  EXPECT_EQ(members_of(cache, fresh), members_of(cache, src));
  // Interning the same states still answers the original id.
  EXPECT_EQ(cache.intern_config({3, 1}).value(), src);
  // A raw coordinate gets a one-state copy.
  const uint32_t raw_fresh = cache.fresh_reset_config(0x80000002u).value();
  EXPECT_EQ(members_of(cache, raw_fresh), (std::vector<uint32_t>{2}));
  EXPECT_EQ(cache.config_matched_terminals(raw_fresh), (TerminalList{0}));
  // The empty configuration's copy.
  const uint32_t empty_fresh = cache.fresh_empty_reset_config().value();
  EXPECT_TRUE(members_of(cache, empty_fresh).empty());
  EXPECT_NE(empty_fresh, cache.intern_config({}).value());
}

TEST(DynamicNfaScanCache, StepsAndStoresDeadSuccessors) {
  auto c = two_terminal_constraint();
  auto cache = cache_for(*c);
  const uint32_t start = cache.config_for_raw_start(0).value();
  EXPECT_EQ(members_of(cache, start), (std::vector<uint32_t>{0, 1, 3}));
  const uint32_t after_a = cache.step_config(start, 'a').value().value();
  EXPECT_EQ(members_of(cache, after_a), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(cache.config_matched_terminals(after_a), (TerminalList{0, 1}));
  EXPECT_TRUE(cache.config_has_finalizer(after_a));
  // b leaves only state 4: a single epsilon-free state, a raw coordinate.
  EXPECT_EQ(cache.step_config(start, 'b').value(), std::optional<uint32_t>(0x80000004u));
  const uint64_t hits = cache.counters().step_cache_hits;
  EXPECT_EQ(cache.step_config(start, 'z').value(), std::nullopt);
  EXPECT_EQ(cache.step_config(start, 'z').value(), std::nullopt);
  EXPECT_EQ(cache.counters().step_cache_hits, hits + 1);
  EXPECT_EQ(cache.config_next_bytes(start), U8Set::from_bytes({'a', 'b'}));
}

TEST(DynamicNfaScanCache, AdmittedRestriction) {
  auto c = two_terminal_constraint();
  auto cache = cache_for(*c);
  // Only terminal 1 admitted: the a+ branch (states 1, 2) and the moveless
  // hub 0 are dropped; state 3 alone is already within the restriction, so
  // it is its raw coordinate.
  BitSet only1 = BitSet::from_sparse_u32(2, std::vector<uint32_t>{1});
  const auto narrowed = cache.config_for_parser_admitted(0, only1).value();
  EXPECT_EQ(narrowed, std::optional<uint32_t>(0x80000003u));
  // State 6 could still produce terminal 0: a restricted configuration.
  const uint32_t restricted = cache.intern_admitted_config({6, 3}, 0).value();
  ASSERT_FALSE(is_raw_config(restricted));
  EXPECT_EQ(cache.config_admitted(restricted), std::optional<uint32_t>(0));
  EXPECT_EQ(cache.config_future(restricted), only1);
  EXPECT_EQ(cache.intern_admitted_config({3, 6, 3}, 0).value(), restricted);
  // Its successors are restricted too (here down to raw state 4).
  EXPECT_EQ(cache.step_config(restricted, 'a').value(), std::optional<uint32_t>(0x80000004u));
  // A restriction that changes nothing answers the unrestricted id.
  BitSet both = BitSet::all(2);
  ASSERT_TRUE(cache.config_for_parser_admitted(1, both).has_value());  // set index 1
  EXPECT_EQ(cache.intern_admitted_config({3, 1}, 1).value(), cache.intern_config({1, 3}).value());
  // Nothing live: none from the start query, dead from the interner.
  BitSet none(2);
  EXPECT_EQ(cache.config_for_parser_admitted(0, none).value(), std::nullopt);  // set index 2
  EXPECT_EQ(cache.intern_admitted_config({1, 2, 3}, 2).value(), kDeadConfig);
}

TEST(DynamicNfaScanCache, ProjectionSwitchAndScalarMode) {
  auto c = two_terminal_constraint();
  {
    test_support::ScopedEnv off("ZORVANE_DISABLE_PARSER_LEXER_PROJECTION", "");
    auto cache = cache_for(*c);
    EXPECT_FALSE(cache.projection_enabled());
    BitSet only1 = BitSet::from_sparse_u32(2, std::vector<uint32_t>{1});
    // A start without epsilon edges is never narrowed on this path.
    EXPECT_EQ(cache.config_for_parser_admitted(3, only1).value(), std::nullopt);
    // With epsilon edges, states that cannot reach an admitted terminal go.
    EXPECT_EQ(cache.config_for_parser_admitted(0, only1).value(), std::optional<uint32_t>(0x80000003u));
    EXPECT_EQ(cache.admitted_set_count(), 0u);
  }
  // A lexer without epsilon edges: coordinates are plain states.
  auto scalar = testing::constraint_with(lexer::testing::make_tokenizer(
      1, {{{{'a', 1}}, {}, {}, {0}}, {{{'a', 1}}, {}, {0}, {0}}}));
  auto cache = cache_for(*scalar);
  EXPECT_TRUE(cache.scalar());
  EXPECT_EQ(cache.config_for_raw_start(1).value(), 1u);
  EXPECT_EQ(cache.step_config(0, 'a').value(), std::optional<uint32_t>(1));
  EXPECT_EQ(cache.counters().step_cache_hits + cache.counters().step_cache_misses, 0u);
  EXPECT_EQ(cache.fresh_empty_reset_config().error(),
            Error::internal_invariant("empty fresh reset is only valid in the NFA-config coordinate"));
}

TEST(DynamicNfaScanCache, BudgetsAndRangeErrors) {
  auto c = two_terminal_constraint();
  auto free = cache_for(*c);
  EXPECT_TRUE(free.check_growth(10'000'000, 10'000'000).has_value());
  auto later = cache_for(*c, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(later.check_growth(4'999'999, 1).has_value());
  EXPECT_EQ(later.check_growth(4'999'999, 2).error(),
            Error::internal_invariant("zorvane_dynamic mask generation exceeded its work ceiling"));
  EXPECT_EQ(later.check_growth(SIZE_MAX, 2).error(),
            Error::internal_invariant("zorvane_dynamic mask generation exceeded its work ceiling"));
  auto past = cache_for(*c, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.intern_config({1, 3}).error(),
            Error::internal_invariant("zorvane_dynamic mask generation timed out"));
  EXPECT_EQ(past.config_count(), 0u);

  PhysicalStateList out{9, 9};
  EXPECT_EQ(free.physical_states_for_config(42, out).error(),
            Error::internal_invariant("dynamic lexer config index out of range"));
  EXPECT_TRUE(out.empty());
}

// Random lexers with epsilon edges: stepping interned configurations byte by
// byte gives exactly the tokenizer's own epsilon-closed state sets and their
// matched terminals.
TEST(DynamicNfaScanCache, AgreesWithTheTokenizerOnRandomLexers) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 2 + rng() % 7;
    const uint32_t groups = 3;
    std::vector<testing::StateSpec> specs(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (char b : {'a', 'b', 'c'}) {
        if (rng() % 2) specs[s].moves.emplace_back(b, rng() % n);
      }
      if (rng() % 3 == 0) specs[s].eps.push_back(rng() % n);
      if (rng() % 3 == 0) specs[s].finals.push_back(rng() % groups);
      specs[s].futures = {0, 1, 2};
    }
    auto c = testing::constraint_with(lexer::testing::make_tokenizer(groups, specs));
    const auto& tok = *c->tokenizer;
    auto cache = cache_for(*c);
    for (int trial = 0; trial < 20; ++trial) {
      const uint32_t src = rng() % n;
      uint32_t coord = cache.config_for_raw_start(src).value();
      const uint32_t start[1] = {src};
      auto states = tok.epsilon_closure_states(start);
      for (int step = 0; step < 6; ++step) {
        const char b = "abc"[rng() % 3];
        auto next = cache.step_config(coord, static_cast<uint8_t>(b)).value();
        states = tok.step_all(std::vector<uint32_t>(states.begin(), states.end()), static_cast<uint8_t>(b));
        if (!next) {
          EXPECT_TRUE(states.empty());
          break;
        }
        coord = *next;
        EXPECT_EQ(members_of(cache, coord), std::vector<uint32_t>(states.begin(), states.end()));
        std::set<uint32_t> matched;
        for (uint32_t s : states) {
          for (uint64_t t : tok.matched_terminal_bitset(s).iter_ones()) matched.insert(static_cast<uint32_t>(t));
        }
        const auto got = cache.config_matched_terminals(coord);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
                  std::vector<uint32_t>(matched.begin(), matched.end()));
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel

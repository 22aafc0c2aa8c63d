// Group layouts, switch readers and the compaction pool.
#include "zorvane/artifact/compaction/default_layout.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "artifact/compaction_test_util.hpp"
#include "weight/weight_test_util.hpp"
#include "zorvane/artifact/compaction/compaction_records.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

using testing::ScopedEnv;
using weight::testing::V;
using weight::testing::W;
using Ids = std::vector<uint32_t>;

TEST(CompactionSwitches, EnvFlag) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"", false},     {"0", false},   {" FALSE ", false},
      {"False", false},      {"no", true},    {"off", true},  {"1", true},
      {"yes", true},         {"00", true},    {" 0 ", false}, {"falsey", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_flag_value(c.value), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
    // A boolean switch of the compaction reads the environment by this rule.
    ScopedEnv env(util::switches::names::force_exact_profile_layout, c.value);
    EXPECT_EQ(util::switches::force_exact_profile_layout(), c.on);
  }
}

TEST(CompactionSwitches, ThreadCount) {
  struct Case {
    std::optional<std::string> value;
    unsigned parallelism;
    CompactionThreadCount expected;
  } cases[] = {
      {"1", 8, {false, 1}},       {" +8 ", 4, {true, 8}},    {"0", 32, {true, 16}},
      {"abc", 6, {true, 6}},      {"-4", 1, {false, 1}},     {std::nullopt, 0, {false, 0}},
      {std::nullopt, 2, {true, 2}}, {"99999999999999999999", 3, {true, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_thread_count_for(c.value, c.parallelism), c.expected)
        << (c.value ? *c.value : "unset") << " / " << c.parallelism;
  }
}

TEST(CompactionPool, RunsOnNamedWorkersOrInline) {
  ScopedEnv env("ZORVANE_COMPACTION_THREADS", "2");
  if (compaction_pool_size() == 0) GTEST_SKIP() << "pool created earlier without workers";
  std::string name;
  run_with_compaction_thread_pool([&] {
    // Run a parallel loop so a pool worker certainly joins; the caller may
    // itself execute the task, so look at every thread that ran an item.
    std::atomic<bool> named{false};
    tbb::parallel_for(0, 64, [&](int) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      if (std::string(buf).starts_with("zorvane-compact")) named = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    name = named ? "named" : "unnamed";
    return DimensionCompaction{};
  });
  EXPECT_EQ(name, "named");

  // From inside a worker of another pool the task runs inline on that worker.
  tbb::task_arena other(3);
  std::atomic<int> inline_runs{0}, worker_calls{0};
  other.execute([&] {
    tbb::parallel_for(0, 32, [&](int) {
      if (tbb::this_task_arena::current_thread_index() <= 0) return;
      ++worker_calls;
      const auto caller = std::this_thread::get_id();
      run_with_compaction_thread_pool([&] {
        if (std::this_thread::get_id() == caller) ++inline_runs;
        return DimensionCompaction{};
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  EXPECT_EQ(inline_runs.load(), worker_calls.load());

  // An exception of the task reaches the caller.
  EXPECT_THROW(run_with_compaction_thread_pool([]() -> DimensionCompaction {
                 invariant::fail_internal_invariant("boom");
               }),
               invariant::InternalInvariantViolation);
}

TEST(GroupLayout, ComposeAndInvariants) {
  EXPECT_EQ(compose_group_layout(Ids{0, 1, 1, 2}, std::vector<size_t>{2, 0, 1}), (Ids{1, 2, 2, 0}));
  EXPECT_EQ(compose_group_layout(Ids{}, std::vector<size_t>{}), Ids{});
  EXPECT_THROW(compose_group_layout(Ids{0, 3}, std::vector<size_t>{1, 0}),
               invariant::InternalInvariantViolation);
  EXPECT_THROW(compose_group_layout(Ids{0}, std::vector<size_t>{5}),
               invariant::InternalInvariantViolation);
}

TEST(GroupLayout, SketchOrderTieBreaks) {
  const GroupSketch same{1, 2, 3, 4};
  const std::vector<GroupSketch> sketches{same, {0, 9, 9, 9}, same, same};
  const std::vector<uint64_t> counts{1, 1, 3, 1};
  // Smallest sketch first; equal sketches by larger cover count, then index.
  EXPECT_EQ(sketch_layout_from_group_sketches(sketches, counts),
            (std::vector<size_t>{1, 2, 0, 3}));
  const std::vector<std::vector<uint32_t>> profiles{{1}, {}, {0, 2}, {0}, {1}};
  EXPECT_EQ(exact_profile_layout_from_group_profiles(profiles),
            (std::vector<size_t>{1, 3, 2, 0, 4}));
}

TEST(GroupLayout, SmallGroupCountsAndUncoveredWeightsKeepTheMerge) {
  const std::vector<Weight> none;
  const std::vector<Weight> trivial{Weight::all(), Weight::empty()};
  const Ids merge{1, 0, 1, 2};
  for (const auto* weights : {&none, &trivial}) {
    EXPECT_EQ(order_tsid_groups_sketch(*weights, merge, 3, 4), merge);
    EXPECT_EQ(order_tsid_groups_exact_profile(*weights, merge, 3, 4), merge);
    EXPECT_EQ(order_token_groups_sketch(*weights, merge, 3), merge);
    EXPECT_EQ(order_token_groups_exact_profile(*weights, merge, 3), merge);
  }
  const std::vector<Weight> some{W({{0, 3, V({0, 1})}})};
  EXPECT_EQ(order_token_groups_sketch(some, Ids{0, 0}, 1), (Ids{0, 0}));
  EXPECT_EQ(order_tsid_groups_sketch(some, Ids{0, 0, 0, 0}, 1, 2), (Ids{0, 0, 0, 0}));
}

TEST(GroupLayout, ExactProfilePlacesOverlappingGroupsBetween) {
  // Token groups: {0} only in P, {1} only in Q, {2} in both, {3} in none.
  // Sorted by class lists ([], [P], [P, Q], [Q]) both sets become intervals.
  const std::vector<Weight> weights{W({{0, 0, V({0, 2})}, {1, 1, V({1, 2})}})};
  const Ids token_map = order_token_groups_exact_profile(weights, Ids{0, 1, 2, 3}, 4);
  EXPECT_EQ(token_map, (Ids{1, 3, 2, 0}));

  // Tsid groups restated over token groups: classes per weight.
  const std::vector<Weight> tsid_weights{W({{0, 0, V({0})}, {1, 1, V({1})}, {2, 2, V({0})}}),
                                         W({{1, 2, V({1})}})};
  const Ids tsid_map = order_tsid_groups_exact_profile(tsid_weights, Ids{0, 1, 2, 3}, 4, 2);
  // Profiles: g0 [0], g1 [1, 2], g2 [0, 2], g3 [] -> order g3, g0, g2, g1.
  EXPECT_EQ(tsid_map, (Ids{1, 3, 2, 0}));
}

TEST(GroupLayout, MappedRangesetKey) {
  const auto runs = permutation_runs(Ids{0, 0, 2, 1, 3, 5});
  EXPECT_EQ(mapped_rangeset_key_with_runs(TokenSet::range(0, 3), runs),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
  EXPECT_EQ(mapped_rangeset_key_with_runs(TokenSet::from_values({1, 5, 9}), runs),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {5, 5}}));
  EXPECT_TRUE(mapped_rangeset_key_with_runs(TokenSet::single(6), runs).empty());
}

TEST(GroupLayout, TwoOptSettingsAndMoves) {
  struct Case {
    std::optional<std::string> text;
    size_t window, passes;
  } cases[] = {{std::nullopt, 32, 2}, {"1", 32, 1}, {" 8 ", 8, 8}, {"+8", 8, 8},
               {"-8", 32, 2},         {"0", 32, 2}, {"x", 32, 2}, {"2", 2, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(local_profile_2opt_window(c.text), c.window) << (c.text ? *c.text : "unset");
    EXPECT_EQ(local_profile_2opt_passes(c.text), c.passes) << (c.text ? *c.text : "unset");
  }

  // 4 groups: only j = 0, k = 2 is tried. Order a c b d with a~b, c~d gains.
  const std::vector<std::vector<uint32_t>> profiles{{0}, {0}, {1}, {1}};
  std::vector<size_t> order{0, 2, 1, 3};
  auto [reversals, gain] = local_profile_2opt(order, profiles, 32, 2);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(reversals, 1u);
  EXPECT_EQ(gain, 2u);
  // Three groups or fewer are never touched.
  std::vector<size_t> three{0, 2, 1};
  EXPECT_EQ(local_profile_2opt(three, profiles, 32, 2), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(GroupLayout, TwoOptSwitchRefinesTheTokenSketch) {
  // Many tokens in alternating sets; the 2-opt may only improve adjacency,
  // and "off" counts as on.
  std::vector<Weight> weights;
  for (uint32_t i = 0; i < 12; ++i) weights.push_back(W({{i, i, V({i % 6, (i + 3) % 6 + 6})}}));
  Ids merge(12);
  std::iota(merge.begin(), merge.end(), 0u);
  const Ids plain = order_token_groups_sketch(weights, merge, 12);
  ScopedEnv on("ZORVANE_LOCAL_PROFILE_2OPT", "off");
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const Ids refined = order_token_groups_sketch(weights, merge, 12);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[zorvane/profile][local_profile_2opt] groups=12 window=32 passes=2 "))
      << err;
  auto bijective = [](Ids m) {
    std::sort(m.begin(), m.end());
    for (uint32_t i = 0; i < m.size(); ++i)
      if (m[i] != i) return false;
    return true;
  };
  EXPECT_TRUE(bijective(plain));
  EXPECT_TRUE(bijective(refined));
}

}  // namespace
}  // namespace zorvane::artifact::compaction

// The globally exact layouts and the almost-optimal adjacency layout: exact
// solvers against brute force, the local search's guarantees, tie rules,
// budgets, settings and profile lines.
#include "zorvane/artifact/compaction/exact_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "artifact/compaction_test_util.hpp"
#include "weight/weight_test_util.hpp"
#include "zorvane/artifact/compaction/almost_optimal_layout.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::artifact::compaction {
namespace {

using testing::ScopedEnv;
using weight::testing::V;
using weight::testing::W;
using Ids = std::vector<uint32_t>;
using Order = std::vector<size_t>;
using Table = std::vector<uint64_t>;

// Symmetric table with a zero diagonal from (x, y, weight) edges.
Table table_of(size_t n, std::initializer_list<std::tuple<size_t, size_t, uint64_t>> edges) {
  Table t(n * n, 0);
  for (auto [x, y, w] : edges) t[x * n + y] = t[y * n + x] = w;
  return t;
}

Table random_table(std::mt19937& rng, size_t n, unsigned density_percent, uint64_t max_weight) {
  Table t(n * n, 0);
  for (size_t x = 0; x < n; ++x) {
    for (size_t y = x + 1; y < n; ++y) {
      if (rng() % 100 < density_percent) t[x * n + y] = t[y * n + x] = 1 + rng() % max_weight;
    }
  }
  return t;
}

bool is_permutation_of_n(Order o, size_t n) {
  std::sort(o.begin(), o.end());
  Order want(n);
  std::iota(want.begin(), want.end(), size_t{0});
  return o == want;
}

// The maximum path score, and the lexicographically first order reaching it.
std::pair<uint64_t, Order> brute_force(const Table& t, size_t n) {
  Order o(n);
  std::iota(o.begin(), o.end(), size_t{0});
  uint64_t best = 0;
  Order best_order = o;
  do {
    const uint64_t s = path_score(t, n, o);
    if (s > best) best = s, best_order = o;
  } while (std::next_permutation(o.begin(), o.end()));
  return {best, best_order};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(AlmostOptimalLayout, TinyTablesAreProvenAtOnce) {
  struct Case {
    size_t n;
    Table table;
    Order order;
    const char* line;
  } cases[] = {
      // Both orders of two groups score table(0, 1): the greedy path meets the bound.
      {2, table_of(2, {{0, 1, 3}}), {0, 1},
       "[zorvane/profile][almost_optimal_compaction] groups=2 score=3 upper_bound=3 "
       "proven=upper_bound_tight\n"},
      {5, Table(25, 0), {0, 1, 2, 3, 4},
       "[zorvane/profile][almost_optimal_compaction] groups=5 score=0 upper_bound=0 "
       "proven=upper_bound_tight\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(almost_optimal_adjacency_layout(c.table, c.n, 16, 1), c.order);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  EXPECT_EQ(almost_optimal_adjacency_layout(Table{}, 0, 16, 1), Order{});
  EXPECT_EQ(almost_optimal_adjacency_layout(Table{0}, 1, 16, 1), Order{0});
  EXPECT_THROW(almost_optimal_adjacency_layout(Table(8, 0), 3, 16, 1),
               invariant::InternalInvariantViolation);
}

TEST(AlmostOptimalLayout, BuildingBlockEdgeCases) {
  // Three groups: no 2-opt move exists, perturbation draws nothing.
  const Table t3 = table_of(3, {{0, 2, 9}, {1, 2, 1}});
  Order o{0, 1, 2};
  improve_layout_2opt(t3, o, 3);
  EXPECT_EQ(o, (Order{0, 1, 2}));
  uint64_t state = 42;
  perturb_layout(o, state, 5);
  EXPECT_EQ(o, (Order{0, 1, 2}));
  EXPECT_EQ(state, 42u);
  // Reinsertion needs three groups; on three the first best move takes 0 to
  // the end (gain 9).
  Order two{1, 0};
  improve_layout_reinsert(table_of(2, {{0, 1, 4}}), two, 2);
  EXPECT_EQ(two, (Order{1, 0}));
  improve_layout_reinsert(t3, o, 3);
  EXPECT_EQ(o, (Order{1, 2, 0}));
  // 2-opt on four groups reverses the middle when the cross edges weigh more.
  const Table t4 = table_of(4, {{0, 2, 5}, {1, 3, 5}, {0, 1, 1}, {2, 3, 1}});
  Order four{0, 1, 2, 3};
  improve_layout_2opt(t4, four, 4);
  EXPECT_EQ(four, (Order{0, 2, 1, 3}));

  const std::vector<uint64_t> strengths{3, 7, 7, 1};
  EXPECT_EQ(top_weighted_vertices(strengths, 4, 0), (Order{1}));
  EXPECT_EQ(top_weighted_vertices(strengths, 4, 9), (Order{1, 2, 0, 3}));
  EXPECT_TRUE(top_weighted_vertices({}, 0, 3).empty());

  // Perturbation is a permutation of the order and consumes three draws per move.
  Order big(10);
  std::iota(big.begin(), big.end(), size_t{0});
  uint64_t s = 7, replay = 7;
  perturb_layout(big, s, 9);  // 9 mod 7 + 1 = 3 moves
  for (int i = 0; i < 9; ++i) splitmix64_next(replay);
  EXPECT_EQ(s, replay);
  EXPECT_TRUE(is_permutation_of_n(big, 10));
}

TEST(AlmostOptimalLayout, UpperBound) {
  // Path 0-1-2-3 with weights 1, 2, 3: the best path is the chain itself.
  const Table chain = table_of(4, {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}});
  const std::vector<uint8_t> none(4, 0);
  EXPECT_EQ(remaining_path_score_upper_bound(chain, 4, false, 0, none), 6u);
  // With 0 and 1 placed and 1 last: at most table(1, 2) + table(2, 3).
  const std::vector<uint8_t> placed{1, 1, 0, 0};
  EXPECT_EQ(remaining_path_score_upper_bound(chain, 4, true, 1, placed), 5u);
  EXPECT_EQ(remaining_path_score_upper_bound(chain, 4, true, 3, std::vector<uint8_t>(4, 1)), 0u);

  // Never below what a completion can reach: from every prefix of random
  // orders the bound covers the best completion.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 60; ++trial) {
    const size_t n = 2 + rng() % 6;
    const Table t = random_table(rng, n, 60, 5);
    EXPECT_GE(remaining_path_score_upper_bound(t, n, false, 0, std::vector<uint8_t>(n, 0)),
              brute_force(t, n).first);
    Order o(n);
    std::iota(o.begin(), o.end(), size_t{0});
    std::shuffle(o.begin(), o.end(), rng);
    const size_t k = 1 + rng() % (n - 1);
    std::vector<uint8_t> flags(n, 0);
    for (size_t i = 0; i < k; ++i) flags[o[i]] = 1;
    Order rest(o.begin() + static_cast<std::ptrdiff_t>(k), o.end());
    std::sort(rest.begin(), rest.end());
    uint64_t best_tail = 0;
    do {
      Order tail{o[k - 1]};
      tail.insert(tail.end(), rest.begin(), rest.end());
      best_tail = std::max(best_tail, path_score(t, n, tail));
    } while (std::next_permutation(rest.begin(), rest.end()));
    EXPECT_GE(remaining_path_score_upper_bound(t, n, true, o[k - 1], flags), best_tail);
  }
}

TEST(AlmostOptimalLayout, SearchIsDeterministicAndNeverWorseThanItsStart) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t n = 4 + rng() % 6;
    const Table t = random_table(rng, n, 50, 6);
    ::testing::internal::CaptureStderr();
    const Order a = almost_optimal_adjacency_layout(t, n, 16, 5);
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    ::testing::internal::CaptureStderr();
    const Order b = almost_optimal_adjacency_layout(t, n, 16, 5);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(a, b);
    ASSERT_TRUE(is_permutation_of_n(a, n));
    const uint64_t score = path_score(t, n, a);
    Order greedy = greedy_adjacency_layout(t, vertex_strengths(t, n), n);
    polish_layout(t, greedy, n);
    EXPECT_GE(score, path_score(t, n, greedy));
    EXPECT_LE(score, brute_force(t, n).first);
    // Either proven at once (one line), or improvements with ascending passes
    // counted from 0 and a final line that reports the returned score.
    ASSERT_FALSE(lines.empty());
    if (lines.size() == 1 && lines[0].find("final_score=") == std::string::npos) {
      EXPECT_NE(lines[0].find(" score=" + std::to_string(score) + " "), std::string::npos);
      EXPECT_NE(lines[0].find("proven=upper_bound_tight"), std::string::npos);
      continue;
    }
    EXPECT_NE(lines.back().find("final_score=" + std::to_string(score) + " "), std::string::npos)
        << lines.back();
    long previous_pass = -1;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const size_t at = lines[i].find(" pass=");
      if (at == std::string::npos) {
        // Only the proven line may sit between the improvements and the end.
        EXPECT_EQ(i + 2, lines.size());
        EXPECT_NE(lines[i].find("proven=upper_bound_tight"), std::string::npos);
        continue;
      }
      const long pass = std::stol(lines[i].substr(at + 6));
      EXPECT_GT(pass, previous_pass);
      EXPECT_LT(pass, 16);
      previous_pass = pass;
    }
  }
}

TEST(AlmostOptimalLayout, BoundedFormOnLargeTables) {
  std::mt19937 rng(5);
  const size_t n = 600;
  const Table t = random_table(rng, n, 2, 4);
  ::testing::internal::CaptureStderr();
  const Order a = almost_optimal_adjacency_layout(t, n, 4, 9);
  const Order b = almost_optimal_adjacency_layout(t, n, 4, 9);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(is_permutation_of_n(a, n));
  // No worse than the first deterministic start it begins from.
  const std::vector<uint64_t> strengths = vertex_strengths(t, n);
  const auto neighbours = top_neighbors_by_vertex(t, strengths, n);
  const Order starts = top_weighted_vertices(strengths, n, n);
  uint64_t state = 0;
  Order first = bounded_greedy_adjacency_layout(strengths, n, neighbours, starts, starts[0], false,
                                                state);
  EXPECT_EQ(state, 0u);  // the deterministic form draws nothing
  ASSERT_TRUE(is_permutation_of_n(first, n));
  polish_layout_bounded(t, first, n);
  EXPECT_GE(path_score(t, n, a), path_score(t, n, first));
  EXPECT_NE(err.find("[zorvane/profile][almost_optimal_compaction] groups=600 "), std::string::npos);
}

TEST(AlmostOptimalLayout, Settings) {
  struct Case {
    std::optional<std::string> text;
    size_t passes;
    uint64_t seed;
  } cases[] = {
      {std::nullopt, 16, kDefaultAlmostOptimalSeed},
      {"0", 16, 0},
      {" +5 ", 5, 5},
      {"-1", 16, kDefaultAlmostOptimalSeed},
      {"abc", 16, kDefaultAlmostOptimalSeed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(almost_optimal_passes_from(c.text), c.passes) << c.text.value_or("unset");
    EXPECT_EQ(almost_optimal_seed_from(c.text), c.seed) << c.text.value_or("unset");
  }
}

TEST(ExactLayout, ExactSolversMatchBruteForce) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 80; ++trial) {
    const size_t n = 2 + rng() % 6;
    const Table t = random_table(rng, n, 30 + rng() % 70, trial % 2 == 0 ? 1 : 4);
    const auto [best, first_best] = brute_force(t, n);
    const Order dp = exact_layout_subset_dp(t, n);
    ASSERT_TRUE(is_permutation_of_n(dp, n));
    EXPECT_EQ(path_score(t, n, dp), best) << "trial " << trial;
    ::testing::internal::CaptureStderr();
    const Order bnb = exact_max_adjacency_layout_branch_and_bound(t, n);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(path_score(t, n, bnb), best) << "trial " << trial;
    // Among equal best orders the search returns the lexicographically
    // smallest, unless its starting path already met the bound.
    if (err.find("proven=upper_bound_tight") == std::string::npos) {
      EXPECT_EQ(bnb, first_best) << "trial " << trial;
    }
  }
}

TEST(ExactLayout, ComponentsAndTieRules) {
  struct Case {
    size_t n;
    Table table;
    Order order;
  } cases[] = {
      {4, Table(16, 0), {0, 1, 2, 3}},
      // Components {0, 3} and {1, 2}; each pair ends on its smaller index.
      {4, table_of(4, {{0, 3, 1}, {1, 2, 2}}), {3, 0, 2, 1}},
      // Isolated groups keep their place among the components.
      {5, table_of(5, {{1, 4, 1}}), {0, 4, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exact_layout_from_pair_weights(c.table, c.n, "token", 20), c.order);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(positive_pair_weight_components(table_of(4, {{0, 3, 1}, {1, 2, 2}}), 4),
            (std::vector<Order>{{0, 3}, {1, 2}}));
  EXPECT_THROW(positive_pair_weight_components(Table(3, 0), 2),
               invariant::InternalInvariantViolation);
}

// A chain 0-1-...-(n-1) of weight 1: one component of n groups.
Table chain(size_t n) {
  Table t(n * n, 0);
  for (size_t i = 0; i + 1 < n; ++i) t[i * n + i + 1] = t[(i + 1) * n + i] = 1;
  return t;
}

TEST(ExactLayout, LargeComponentsGoToBranchAndBound) {
  ::testing::internal::CaptureStderr();
  const Order order = exact_layout_from_pair_weights_or_panic(chain(21), 21, "TSID");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(path_score(chain(21), 21, order), 20u);
  EXPECT_EQ(err,
            "[zorvane/profile][globally_exact_compaction] dimension=TSID component_groups=21 "
            "dp_limit=20 using=branch_and_bound_exact\n"
            "[zorvane/profile][globally_exact_compaction_bnb] groups=21 incumbent_score=20 "
            "initial_upper_bound=20\n"
            "[zorvane/profile][globally_exact_compaction_bnb] groups=21 proven=upper_bound_tight\n");
  // A setting beyond what the subset programme can hold is capped, so a
  // 30-group component is searched instead of needing 30 * 2^30 states.
  ::testing::internal::CaptureStderr();
  exact_layout_from_pair_weights(chain(30), 30, "token", 64);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "component_groups=30 dp_limit=22 using=branch_and_bound_exact"),
            std::string::npos);

  EXPECT_EQ(globally_exact_max_component_groups_from(std::nullopt), 20u);
  EXPECT_EQ(globally_exact_max_component_groups_from("0"), 20u);
  EXPECT_EQ(globally_exact_max_component_groups_from("abc"), 20u);
  EXPECT_EQ(globally_exact_max_component_groups_from("+5"), 5u);
}

TEST(ExactLayout, BranchAndBoundStopsAtItsBudget) {
  std::mt19937 rng(23);
  const size_t n = 40;
  const Table t = random_table(rng, n, 70, 9);
  ::testing::internal::CaptureStderr();
  const Order order = exact_max_adjacency_layout_branch_and_bound(t, n, 200000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(is_permutation_of_n(order, n));
  Order incumbent = greedy_adjacency_layout(t, vertex_strengths(t, n), n);
  improve_layout_2opt(t, incumbent, n);
  improve_layout_reinsert(t, incumbent, n);
  EXPECT_GE(path_score(t, n, order), path_score(t, n, incumbent));
  EXPECT_NE(err.find("proven=false work_limit=200000"), std::string::npos) << err;
}

TEST(ExactLayout, AlmostOptimalSwitchTakesEveryComponent) {
  ScopedEnv on("ZORVANE_ALMOST_OPTIMAL_COMPACTION", "off");  // any value but 0/false/empty
  const Table t = table_of(6, {{0, 3, 1}, {1, 2, 2}, {4, 5, 1}});
  ::testing::internal::CaptureStderr();
  const Order order = exact_layout_from_pair_weights(t, 6, "token", 20);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_permutation_of_n(order, 6));
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("using=iterated_local_search", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(err.find("[zorvane/profile][almost_optimal_compaction] dimension=token "
                     "component_groups=2 passes="),
            std::string::npos);
}

TEST(ExactLayout, EntryPoints) {
  const std::vector<Weight> none;
  const std::vector<Weight> trivial{Weight::all(), Weight::empty()};
  const Ids merge{1, 0, 1, 2};
  for (const auto* weights : {&none, &trivial}) {
    EXPECT_EQ(order_tsid_groups_globally_exact(*weights, merge, 3, 4), merge);
    EXPECT_EQ(order_token_groups_globally_exact(*weights, merge, 3), merge);
  }
  EXPECT_EQ(order_token_groups_globally_exact(none, Ids{0, 0}, 1), (Ids{0, 0}));

  // Tsids: X on 0 and 2, Y on 1 and 3 -> components {0, 2}, {1, 3}, laid
  // out 2, 0, 3, 1, so each set covers one run.
  const std::vector<Weight> tsid_weights{
      W({{0, 0, V({0})}, {1, 1, V({1})}, {2, 2, V({0})}, {3, 3, V({1})}})};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(order_tsid_groups_globally_exact(tsid_weights, Ids{0, 1, 2, 3}, 4, 2),
            (Ids{1, 3, 0, 2}));
  // Tokens: groups of the merge vector, not tokens, are laid out.
  const std::vector<Weight> token_weights{W({{0, 0, V({0, 1, 4})}, {1, 1, V({2, 4})}})};
  // Groups: {0, 1} -> 0, {2} -> 1, {3} -> 2, {4} -> 3; classes {0, 3} and
  // {1, 3} give the component {0, 1, 3}, laid out 1, 3, 0, then group 2.
  EXPECT_EQ(order_token_groups_globally_exact(token_weights, Ids{0, 0, 1, 2, 3}, 4),
            (Ids{2, 2, 0, 3, 1}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zorvane::artifact::compaction

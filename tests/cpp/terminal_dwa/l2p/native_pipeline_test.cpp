// The native L2P pipeline: weight pool algebra, the sparse minimiser, the
// boundary compile against the ordinary determinise + minimise road, the
// event sink, and the structural comparison of DWAs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <random>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/native/boundary_compile.hpp"
#include "zorvane/terminal_dwa/l2p/native/identity.hpp"
#include "zorvane/terminal_dwa/l2p/native/native_sink.hpp"
#include "zorvane/terminal_dwa/l2p/native/pool.hpp"
#include "zorvane/terminal_dwa/l2p/native/sparse_minimize.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/minimize.hpp"

namespace zorvane::terminal_dwa::l2p {
namespace {

using native_detail::PoolCore;
using PoolRun = native_detail::Run;
using native_detail::RunList;
using native_pipeline::TokenBits;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;

TokenBits bits_of(std::initializer_list<uint32_t> tokens) {
  TokenBits b;
  for (uint32_t t : tokens) b.set(t);
  return b;
}

uint32_t weight_of(PoolCore& pool, std::initializer_list<std::tuple<uint32_t, uint32_t, TokenBits>> runs) {
  RunList list;
  for (const auto& [s, e, b] : runs) PoolCore::emit(list, s, e, pool.intern_bits(b));
  return pool.intern(std::move(list));
}

Weight uniform(uint32_t first, uint32_t last, std::initializer_list<uint32_t> tokens) {
  return Weight::from_uniform(first, last, weight::RangeSet::from_values(tokens));
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(NativePool, IdentitiesOfJoinAndMeet) {
  for (bool bulk : {true, false}) {
    ScopedEnv env("ZORVANE_BOUNDARY_NATIVE_BULK_ALGEBRA", bulk ? "1" : "0");
    native_pipeline::Pool pool;
    ASSERT_EQ(pool.bulk_algebra(), bulk);
    const uint32_t x = weight_of(pool, {{2, 4, bits_of({1, 2})}});
    EXPECT_EQ(pool.join(x, 0), x);
    EXPECT_EQ(pool.join(0, x), x);
    EXPECT_EQ(pool.join(x, x), x);
    EXPECT_EQ(pool.join(x, 1), 1u);
    EXPECT_EQ(pool.meet(x, 0), 0u);
    EXPECT_EQ(pool.meet(x, 1), x);
    EXPECT_EQ(pool.meet(1, x), x);

    const TokenBits a = bits_of({3, 511});
    const uint32_t left = weight_of(pool, {{0, 4, a}});
    const uint32_t right = weight_of(pool, {{5, 9, a}});
    EXPECT_EQ(pool.join(left, right), weight_of(pool, {{0, 9, a}}));
    const uint32_t wide = weight_of(pool, {{5, 20, a}});
    EXPECT_EQ(pool.meet(weight_of(pool, {{0, 9, a}}), wide), right);
    const uint32_t disjoint = weight_of(pool, {{0, 9, bits_of({4})}});
    EXPECT_EQ(pool.meet(disjoint, wide), 0u);

    // A run ending at the last tsid merges with nothing and does not wrap.
    const uint32_t top = weight_of(pool, {{UINT32_MAX - 1, UINT32_MAX, a}});
    const uint32_t low = weight_of(pool, {{0, 0, a}});
    EXPECT_EQ(pool.runs(pool.join(top, low)),
              (RunList{PoolRun{0, 0, pool.intern_bits(a)}, PoolRun{UINT32_MAX - 1, UINT32_MAX, pool.intern_bits(a)}}));
    EXPECT_FALSE(pool.overflowed());
  }
}

TEST(NativePool, BulkAndGeneralJoinExportEqualWeights) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<std::tuple<uint32_t, uint32_t, TokenBits>>> specs(2);
    for (auto& spec : specs) {
      uint32_t at = rng() % 3;
      for (int r = 0, n = 1 + rng() % 4; r < n; ++r) {
        const uint32_t len = rng() % 4;
        spec.emplace_back(at, at + len, bits_of({static_cast<uint32_t>(rng() % 5), static_cast<uint32_t>(rng() % 5)}));
        at += len + 1 + rng() % 2;
      }
    }
    std::vector<Weight> results;
    for (const char* bulk : {"1", "0"}) {
      ScopedEnv env("ZORVANE_BOUNDARY_NATIVE_BULK_ALGEBRA", bulk);
      native_pipeline::Pool pool;
      RunList lists[2];
      for (int k = 0; k < 2; ++k) {
        for (const auto& [s, e, b] : specs[k]) PoolCore::emit(lists[k], s, e, pool.intern_bits(b));
      }
      const uint32_t a = pool.intern(lists[0]);
      const uint32_t b = pool.intern(lists[1]);
      results.push_back(pool.export_weight(pool.join(a, b)));
      // The union agrees with the ordinary weight algebra.
      EXPECT_EQ(results.back(), Weight::union_(pool.export_weight(a), pool.export_weight(b)));
      EXPECT_EQ(pool.export_weight(pool.meet(a, b)),
                Weight::intersection(pool.export_weight(a), pool.export_weight(b)));
    }
    EXPECT_EQ(results[0], results[1]) << "round " << round;
  }
}

TEST(NativePool, HashConsesEqualSetsAndWeights) {
  native_boundary::Pool pool;
  const uint32_t s1 = pool.intern_bits(bits_of({1, 9}));
  EXPECT_EQ(pool.intern_bits(bits_of({9, 1})), s1);
  EXPECT_NE(pool.intern_bits(bits_of({1})), s1);
  // Two equal weights held as distinct values import to one id.
  const Weight w1 = Weight::from_tsid_runs_shared(std::vector<weight::Run>{
      {0, 3, weight::shared_rangeset_artifact_local(weight::RangeSet::from_values({1, 9}))}});
  const Weight w2 = uniform(0, 3, {1, 9});
  ASSERT_FALSE(w1.same(w2));
  const auto id1 = pool.import_weight(w1);
  const auto id2 = pool.import_weight(w2);
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(*id1, *id2);
  EXPECT_EQ(pool.runs(*id1), (RunList{PoolRun{0, 3, s1}}));
  // Export gives back the very weight first imported under the id.
  EXPECT_TRUE(pool.export_weight(*id1).same(w1));
  EXPECT_TRUE(pool.export_weight(0).same(Weight::empty()));
  EXPECT_TRUE(pool.export_weight(1).is_full());
  // Token 511 is the last one a pool represents.
  EXPECT_TRUE(pool.import_weight(uniform(0, 0, {511})).has_value());
  EXPECT_FALSE(pool.import_weight(uniform(0, 0, {512})).has_value());
}

TEST(NativePool, StructuralHashMatchesTheWeightHash) {
  native_pipeline::Pool pool;
  EXPECT_EQ(pool.structural_hash(0), 0u);
  EXPECT_EQ(pool.structural_hash(1), 0x517cc1b727220a95ULL);
  const uint32_t w = weight_of(pool, {{3, 3, bits_of({5, 6, 7})}});
  uint64_t h = 0;
  for (uint64_t x : {3, 3, 0, 3, 1, 5, 7}) h = (std::rotl(h, 5) ^ x) * 0x517cc1b727220a95ULL;
  EXPECT_EQ(pool.structural_hash(w), h);
  const uint32_t v = weight_of(pool, {{0, 2, bits_of({1, 4, 5})}, {7, 9, bits_of({0})}});
  EXPECT_EQ(pool.structural_hash(v), weight::structural_weight_hash(pool.export_weight(v)));
}

TEST(NativePool, LimitsSetTheOverflowFlag) {
  native_boundary::Pool pool;
  // Token set 0 counts: 99,999 more sets fill the pool.
  for (uint32_t i = 1; i < 100000; ++i) {
    TokenBits b;
    b.words[0] = i;
    b.words[1] = i >> 16;
    ASSERT_NE(pool.intern_bits(b), 0u);
  }
  TokenBits extra;
  extra.words[7] = 1;
  EXPECT_EQ(pool.intern_bits(extra), 0u);
  EXPECT_TRUE(pool.overflowed());

  native_boundary::Pool runs_pool;
  const uint32_t set = runs_pool.intern_bits(bits_of({1}));
  RunList big;
  for (uint32_t i = 0; i < 1999999; ++i) big.push_back(PoolRun{2 * i, 2 * i, set});
  EXPECT_NE(runs_pool.intern(big), 0u);
  RunList one{PoolRun{5000000, 5000000, set}};
  RunList two{PoolRun{5000000, 5000000, set}, PoolRun{5000002, 5000002, set}};
  EXPECT_NE(runs_pool.intern(one), 0u);  // exactly 2,000,000 runs
  EXPECT_FALSE(runs_pool.overflowed());
  EXPECT_EQ(runs_pool.intern(two), 0u);
  EXPECT_TRUE(runs_pool.overflowed());
}

TEST(NativePool, JoinOfManyWeightsAgreesAcrossMethods) {
  // 9 single-tsid weights take the per-position method, wide ones the
  // pairwise passes; the dense rows method serves join_terms; all agree.
  struct Case {
    uint32_t count;
    uint32_t width;
  };
  for (const Case c : {Case{9, 1}, Case{9, 2000}, Case{7, 3}, Case{8, 1024}, Case{12, 700}}) {
    native_pipeline::Pool pool;
    std::vector<uint32_t> ids{0};
    std::vector<Weight> weights;
    for (uint32_t i = 0; i < c.count; ++i) {
      ids.push_back(weight_of(pool, {{i * 3, i * 3 + c.width - 1, bits_of({i % 4, 10 + i})}}));
      weights.push_back(pool.export_weight(ids.back()));
    }
    const Weight expected = Weight::union_all(weights);
    EXPECT_EQ(pool.export_weight(pool.join_all_reference(ids)), expected) << c.count << "x" << c.width;
    EXPECT_EQ(pool.export_weight(pool.join_terms(ids)), expected) << c.count << "x" << c.width;
  }
  native_pipeline::Pool pool;
  EXPECT_EQ(pool.join_all_reference({}), 0u);
  EXPECT_EQ(pool.join_all_reference({0, 0}), 0u);
  const uint32_t five = weight_of(pool, {{1, 1, bits_of({2})}});
  EXPECT_EQ(pool.join_all_reference({five}), five);
  EXPECT_EQ(pool.join_all_reference({five, 1}), 1u);
}

TEST(NativePool, RowMapAndRegions) {
  using native_detail::RowMap;
  const std::vector<RowMap::Entry> entries{{1, 10}, {3, 30}};
  const RowMap dense = RowMap::from_entries(true, 4, entries);
  EXPECT_EQ(dense.get(3), 30u);
  EXPECT_EQ(dense.get(2), std::nullopt);
  EXPECT_EQ(dense.get(4), std::nullopt);
  const RowMap sparse = RowMap::from_entries(false, 0, entries);
  EXPECT_EQ(sparse.get(1), 10u);
  EXPECT_EQ(sparse.get(7), std::nullopt);

  native_pipeline::Pool pool;
  native_detail::Regions regions;
  const uint32_t a = pool.intern_bits(bits_of({1}));
  const uint32_t b = pool.intern_bits(bits_of({2}));
  const uint32_t r = regions.intern({{3, a}, {5, b}}, pool);
  EXPECT_EQ(regions.intern({{3, a}, {5, b}}, pool), r);
  EXPECT_EQ(pool.bits(regions.record(r).tokens), bits_of({1, 2}));
  EXPECT_EQ(regions.intern({}, pool), 1u);
  for (int32_t label = 0; regions.size() < native_detail::Regions::kMaxRegions; ++label) {
    ASSERT_NE(regions.intern({{label, a}}, pool), 0u);
  }
  EXPECT_FALSE(pool.overflowed());
  EXPECT_EQ(regions.intern({{-1, a}}, pool), 0u);
  EXPECT_TRUE(pool.overflowed());
}

// ---- sparse minimiser ----

struct Edge {
  int32_t label;
  uint32_t target;
  uint32_t weight;
};

native_detail::SparseGraph graph_of(std::vector<std::pair<uint32_t, std::vector<Edge>>> states) {
  native_detail::SparseGraph g;
  for (auto& [final_weight, edges] : states) {
    native_detail::SparseState s;
    s.final_weight = final_weight;
    for (const Edge& e : edges) s.edges.push_back({e.label, e.target, e.weight});
    g.push_back(std::move(s));
  }
  return g;
}

TEST(NativeMinimize, SlicesMergeOnlyWhereNoCommonTokenDisagrees) {
  native_boundary::Pool pool;
  const uint32_t fin = weight_of(pool, {{0, 0, bits_of({0, 1, 2})}});
  const uint32_t a = weight_of(pool, {{0, 0, bits_of({0})}});
  const uint32_t b = weight_of(pool, {{0, 0, bits_of({1})}});
  // Start 0 reaches 1 and 2 (label 1, 2); 1: [(3, {a})], 2: [(3, {b})]; both
  // go to the accepting sink 3.
  auto merged = native_boundary::minimize_sparse_graph(
      graph_of({{0, {{1, 1, fin}, {2, 2, fin}}}, {0, {{3, 3, a}}}, {0, {{3, 3, b}}}, {fin, {}}}), pool);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->first.size(), 3u);  // sink, merged middle, start
  EXPECT_EQ(merged->second, 2u);

  // [(3, {a}), (5, {b})] against [(3, {b})]: token b takes label 5 in one and 3
  // in the other, so the two stay apart.
  auto apart = native_boundary::minimize_sparse_graph(
      graph_of({{0, {{1, 1, fin}, {2, 2, fin}}}, {0, {{3, 3, a}, {5, 3, b}}}, {0, {{3, 3, b}}}, {fin, {}}}),
      pool);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->first.size(), 4u);
  EXPECT_EQ(apart->second, 3u);
}

TEST(NativeMinimize, RefusalsAndTrivialGraphs) {
  native_boundary::Pool pool;
  const uint32_t w = weight_of(pool, {{0, 1, bits_of({4})}});
  struct Case {
    const char* name;
    native_detail::SparseGraph graph;
    bool gives;
    size_t states;
  };
  const Case cases[] = {
      {"one accepting state", graph_of({{w, {}}}), true, 1},
      {"empty start residual", graph_of({{0, {{1, 1, w}}}, {0, {}}}), true, 1},
      {"target out of range", graph_of({{0, {{1, 1, w}}}}), false, 0},
      {"self loop", graph_of({{w, {{1, 0, w}}}}), false, 0},
      {"longer cycle", graph_of({{0, {{1, 1, w}}}, {w, {{1, 0, w}}}}), false, 0},
      {"full final weight, unreachable", graph_of({{w, {}}, {1, {}}}), false, 0},
  };
  for (const Case& c : cases) {
    auto out = native_boundary::minimize_sparse_graph(c.graph, pool);
    ASSERT_EQ(out.has_value(), c.gives) << c.name;
    if (out) {
      EXPECT_EQ(out->first.size(), c.states) << c.name;
      EXPECT_EQ(out->second, 0u) << c.name;
    }
  }
}

TEST(NativeMinimize, ProfileLines) {
  native_boundary::Pool pool;
  const uint32_t w = weight_of(pool, {{0, 1, bits_of({4})}});
  for (const char* value : {"0", ""}) {
    ScopedEnv env("ZORVANE_PROFILE_BOUNDARY_NATIVE_TERMINAL", value);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(native_boundary::minimize_sparse_graph(graph_of({{0, {{1, 1, w}}}, {w, {}}}), pool));
    const std::string full = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(full.starts_with("MIN push_ms=")) << full;
    EXPECT_NE(full.find("\nMIN height=0 candidates=1 groups=1 class_ms="), std::string::npos) << full;
    EXPECT_NE(full.find("\nMIN height=1 candidates=1 groups=1 "), std::string::npos) << full;
    EXPECT_NE(full.find("\nMIN afterpush_ms="), std::string::npos) << full;
    // An empty start residual prints the push line only.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(native_boundary::minimize_sparse_graph(graph_of({{0, {{1, 1, w}}}, {0, {}}}), pool));
    const std::string early = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(early.starts_with("MIN push_ms=")) << early;
    EXPECT_EQ(std::count(early.begin(), early.end(), '\n'), 1) << early;
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(native_boundary::minimize_sparse_graph(graph_of({{w, {}}}), pool));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- boundary compile against the ordinary road ----

// A random acyclic NWA: labelled edges only go forward; the start may have
// epsilon edges, nothing leads back into it.
NWA random_nwa(std::mt19937& rng, uint32_t states, uint32_t labels, uint32_t tsids, uint32_t tokens) {
  NWA nwa;
  for (uint32_t i = 0; i < states; ++i) nwa.add_state();
  const auto random_weight = [&]() {
    std::vector<std::pair<uint32_t, weight::TokenSet>> items;
    for (uint32_t t = 0; t < tsids; ++t) {
      if (rng() % 5 == 0) continue;
      std::vector<uint32_t> values;
      for (uint32_t k = 0; k < tokens; ++k) {
        if (rng() % 4 != 0) values.push_back(k);
      }
      if (!values.empty()) items.emplace_back(t, weight::RangeSet::from_values(values));
    }
    return Weight::from_per_tsid_token_sets(std::span<const std::pair<uint32_t, weight::TokenSet>>(items));
  };
  for (uint32_t s = 1; s < states; ++s) {
    if (rng() % 3 != 0) nwa.set_final_weight(s, random_weight());
  }
  for (uint32_t s = 0; s < states; ++s) {
    for (uint32_t k = 0, n = 1 + rng() % 4; k < n && s + 1 < states; ++k) {
      const uint32_t t = s + 1 + rng() % (states - s - 1);
      if (s == 0 && rng() % 3 == 0) {
        nwa.add_epsilon(0, t, random_weight());
      } else {
        nwa.add_transition(s, static_cast<int32_t>(rng() % labels), t, random_weight());
      }
    }
  }
  nwa.set_start_states({0});
  // Labelled edges must not lead into states with epsilon edges: only the
  // start has epsilon edges, and nothing leads into it.
  return nwa;
}

// The terminal shape of the L2P builder: a start row with one epsilon edge
// per seed tsid, label paths of length 1 to 4 and one common accepting end.
NWA terminal_nwa(std::mt19937& rng, uint32_t seeds, uint32_t labels, uint32_t tokens) {
  NWA nwa;
  const uint32_t end = nwa.add_state();
  const uint32_t start = nwa.add_state();
  nwa.set_final_weight(end, Weight::all());
  for (uint32_t s = 0; s < seeds; ++s) {
    const uint32_t row = nwa.add_state();
    std::vector<uint32_t> all;
    for (uint32_t k = 0; k < tokens; ++k) all.push_back(k);
    nwa.add_epsilon(start, row, Weight::from_token_set_for_tsid(s, weight::RangeSet::from_values(all)));
    std::vector<uint32_t> frontier{row};
    for (uint32_t depth = 0; depth < 4 && !frontier.empty(); ++depth) {
      std::vector<uint32_t> next;
      for (uint32_t from : frontier) {
        for (uint32_t k = 0, n = 1 + rng() % 2; k < n; ++k) {
          std::vector<uint32_t> values;
          for (uint32_t t = 0; t < tokens; ++t) {
            if (rng() % 3 == 0) values.push_back(t);
          }
          if (values.empty()) values.push_back(rng() % tokens);
          const Weight w = Weight::from_uniform(0, seeds - 1, weight::RangeSet::from_values(values));
          const auto label = static_cast<int32_t>(rng() % labels);
          if (depth >= 2 && rng() % 2 == 0) {
            nwa.add_transition(from, label, end, w);
          } else {
            const uint32_t to = nwa.add_state();
            nwa.add_transition(from, label, to, w);
            next.push_back(to);
          }
        }
      }
      frontier = std::move(next);
    }
    for (uint32_t from : frontier) nwa.add_transition(from, 0, end, Weight::from_uniform(0, seeds - 1, weight::RangeSet::range(0, tokens - 1)));
  }
  nwa.set_start_states({start});
  return nwa;
}

DWA ordinary(const NWA& nwa) {
  auto det = weighted_automata::determinize(nwa);
  EXPECT_TRUE(det.has_value());
  return weighted_automata::minimize_owned(std::move(*det));
}

TEST(NativeBoundaryCompile, IsomorphicToTheOrdinaryRoadOnRandomNwas) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const NWA nwa = random_nwa(rng, 3 + seed % 18, 1 + seed % 4, 1 + seed % 5, 2 + seed % 7);
    auto native = native_boundary::compile_sparse(nwa);
    ASSERT_TRUE(native.has_value()) << "seed " << seed;
    const DWA reference = ordinary(nwa);
    auto iso = native_boundary::graph_isomorphism(native->first, reference);
    EXPECT_TRUE(iso.has_value()) << "seed " << seed << ": " << iso.error();
    EXPECT_EQ(native->second.states, native->first.num_states());
  }
}

TEST(NativeBoundaryCompile, IsomorphicToTheOrdinaryRoadOnTerminalShapedNwas) {
  for (uint32_t seed = 0; seed < 100; ++seed) {
    std::mt19937 rng(1000 + seed);
    const NWA nwa = terminal_nwa(rng, 1 + seed % 6, 2 + seed % 5, 3 + seed % 40);
    auto native = native_boundary::compile_sparse(nwa);
    ASSERT_TRUE(native.has_value()) << "seed " << seed;
    auto iso = native_boundary::graph_isomorphism(native->first, ordinary(nwa));
    EXPECT_TRUE(iso.has_value()) << "seed " << seed << ": " << iso.error();
  }
}

TEST(NativeBoundaryCompile, RefusesWhatTheNativeRoadCannotRepresent) {
  const Weight w = uniform(0, 1, {2});
  NWA base;
  base.add_state();
  base.add_state();
  base.add_transition(0, 1, 1, w);
  base.set_final_weight(1, w);
  base.set_start_states({0});
  ASSERT_TRUE(native_boundary::compile_sparse(base).has_value());

  struct Case {
    const char* name;
    std::function<void(NWA&)> edit;
  };
  const Case cases[] = {
      {"no start state", [](NWA& n) { n.set_start_states({}); }},
      {"negative label", [&](NWA& n) { n.add_transition(0, -1, 1, w); }},
      {"cycle", [&](NWA& n) { n.add_transition(1, 2, 0, w); }},
      {"token 512", [](NWA& n) { n.set_final_weight(1, uniform(0, 0, {512})); }},
      {"labelled edge into epsilon state", [&](NWA& n) { n.add_epsilon(1, 0, w); }},
      {"start out of range", [](NWA& n) { n.set_start_states({5}); }},
  };
  for (const Case& c : cases) {
    NWA nwa = base;
    c.edit(nwa);
    EXPECT_FALSE(native_boundary::compile_sparse(nwa).has_value()) << c.name;
  }
  {
    ScopedEnv env("ZORVANE_WEIGHTED_MINIMIZE_ANYTHING", "0");
    EXPECT_FALSE(native_pipeline::policy_supported());
    EXPECT_FALSE(native_boundary::compile_sparse(base).has_value());
  }
  {
    ScopedEnv env("ZORVANE_DISABLE_MONOTONE_POINTWISE", "");
    EXPECT_FALSE(native_boundary::compile_sparse(base).has_value());
  }
  EXPECT_TRUE(native_pipeline::policy_supported());
}

TEST(NativeBoundaryCompile, StartClosureCollectsEpsilonFinals) {
  // 0 -eps {0:{1,2}}-> 1 (final {0:{2,3}}), 0 -eps {0:{5}}-> 2 (final {0:{6}}).
  NWA nwa;
  for (int i = 0; i < 3; ++i) nwa.add_state();
  nwa.add_epsilon(0, 1, uniform(0, 0, {1, 2}));
  nwa.add_epsilon(0, 2, uniform(0, 0, {5}));
  nwa.set_final_weight(1, uniform(0, 0, {2, 3}));
  nwa.set_final_weight(2, uniform(0, 0, {6}));
  nwa.set_start_states({0});
  auto native = native_boundary::compile_sparse(nwa);
  ASSERT_TRUE(native.has_value());
  const DWA& dwa = native->first;
  ASSERT_EQ(dwa.num_states(), 1u);
  ASSERT_TRUE(dwa.states()[dwa.start_state()].final_weight.has_value());
  EXPECT_EQ(*dwa.states()[dwa.start_state()].final_weight, uniform(0, 0, {2}));
}

// ---- graph isomorphism ----

DWA dwa_of(uint32_t start, std::vector<std::pair<bool, std::vector<std::tuple<int32_t, uint32_t, Weight>>>> rows) {
  std::vector<weighted_automata::DWAState> states;
  for (auto& [accepting, edges] : rows) {
    weighted_automata::DWAState s;
    weighted_automata::DwaRowMap row;
    for (auto& [label, target, w] : edges) row.emplace(label, weighted_automata::WeightedTarget{target, w});
    s.transitions = weighted_automata::DwaTransitionMap::owned(std::move(row));
    if (accepting) s.final_weight = uniform(0, 0, {1});
    states.push_back(std::move(s));
  }
  return DWA(std::move(states), start);
}

TEST(NativeGraphIsomorphism, ReportsTheFirstDifference) {
  const Weight w = uniform(0, 0, {1});
  const Weight v = uniform(0, 0, {2});
  // A -1-> B, A -2-> C, B and C accepting, in two numberings.
  const DWA abc = dwa_of(0, {{false, {{1, 1, w}, {2, 2, w}}}, {true, {}}, {true, {}}});
  const DWA renumbered = dwa_of(2, {{true, {}}, {true, {}}, {false, {{1, 1, w}, {2, 0, w}}}});
  struct Case {
    const char* name;
    DWA first;
    DWA second;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"identical", abc, abc, ""},
      {"renumbered", abc, renumbered, ""},
      {"state counts", dwa_of(0, {{true, {}}, {true, {}}, {true, {}}}),
       dwa_of(0, {{true, {}}, {true, {}}, {true, {}}, {true, {}}}), "state counts 3 != 4"},
      {"unreachable", dwa_of(0, {{true, {}}, {true, {}}}), dwa_of(0, {{true, {}}, {true, {}}}),
       "unmatched unreachable states"},
      {"target map", abc, dwa_of(0, {{false, {{1, 1, w}, {2, 1, w}}}, {true, {}}, {true, {}}}),
       "nonbijective target map"},
      {"source map", dwa_of(0, {{false, {{1, 1, w}, {2, 1, w}}}, {true, {}}, {true, {}}}), abc,
       "nonbijective source map"},
      {"missing label", abc, dwa_of(0, {{false, {{1, 1, w}, {3, 2, w}}}, {true, {}}, {true, {}}}),
       "missing label 2"},
      {"label sets", abc, dwa_of(0, {{false, {{1, 1, w}}}, {true, {}}, {true, {}}}),
       "label sets differ at 0/0"},
      {"final weights", abc, dwa_of(0, {{true, {{1, 1, w}, {2, 2, w}}}, {true, {}}, {true, {}}}),
       "final weights differ at 0/0"},
      {"edge weight", abc, dwa_of(0, {{false, {{1, 1, w}, {2, 2, v}}}, {true, {}}, {true, {}}}),
       "edge weight differs at 0/0, label 2"},
  };
  for (const Case& c : cases) {
    auto r = native_boundary::graph_isomorphism(c.first, c.second);
    if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.first.num_states()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
  }
}

// ---- native sink ----

TEST(NativeSink, AppendsRefuseWhatTheSinkCannotRepresent) {
  const TokenBits some = bits_of({3});
  struct Case {
    const char* name;
    uint32_t last_tsid;
    bool uniform;
    TokenBits tokens;
    bool fails;
  };
  const Case cases[] = {
      {"exact", 3, true, some, false},
      {"empty set, wrong tsid range", 1, true, TokenBits{}, false},
      {"not uniform", 3, false, some, true},
      {"wrong tsid range", 2, true, some, true},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> seeds{0, 2};
    auto sink = NativeSink::from_ordered_singleton_seeds(4, 7, seeds);
    ASSERT_TRUE(sink);
    const uint32_t row = sink->add_row();
    sink->append_transition(2, 5, row, c.last_tsid, c.uniform, c.tokens);
    EXPECT_EQ(sink->failed(), c.fails) << c.name;
    EXPECT_EQ(sink->export_raw().has_value(), !c.fails) << c.name;
    EXPECT_EQ(sink->edge_count(), 3u) << c.name;
  }
  auto sink = NativeSink::from_ordered_singleton_seeds(4, 7, std::vector<uint32_t>{0});
  sink->append_transition(2, -1, 0, 3, true, some);
  EXPECT_TRUE(sink->failed());
}

TEST(NativeSink, SingletonSeedsAndRowLimit) {
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(8, 7, std::vector<uint32_t>{3, 3}));
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(8, 7, std::vector<uint32_t>{5, 2}));
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(8, 512, std::vector<uint32_t>{1}));
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(0, 7, std::vector<uint32_t>{}));
  auto empty = NativeSink::from_ordered_singleton_seeds(8, 7, std::vector<uint32_t>{});
  ASSERT_TRUE(empty);
  auto raw = empty->export_raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->num_states(), 2u);
  EXPECT_EQ(raw->start_states(), std::vector<uint32_t>{1});
  EXPECT_TRUE(raw->states()[0].final_weight->is_full());

  while (empty->row_count() < NativeSink::kMaxRows) ASSERT_NE(empty->add_row(), 0u);
  EXPECT_FALSE(empty->failed());
  EXPECT_EQ(empty->add_row(), 0u);
  EXPECT_TRUE(empty->failed());
}

TEST(NativeSink, FinishMatchesTheOrdinaryRoadOnCrossingGraphs) {
  // Random terminal-shaped graphs written as events; every label lies in
  // another component than the start, so every labelled path crosses and
  // the finished DWA equals the ordinary determinise + minimise of the raw
  // graph.
  // Early leaves, single-class layers, the direct-successor policy and the
  // minimiser's scratch reuse change intermediate shapes only.
  struct Config {
    const char* name;
    const char* value;
  };
  const Config configs[] = {{"ZORVANE_BOUNDARY_NATIVE_EARLY_LEAVES", "1"},
                            {"ZORVANE_BOUNDARY_NATIVE_EARLY_LEAVES", "off"},
                            {"ZORVANE_BOUNDARY_NATIVE_SINGLE_CLASS", "0"},
                            {"ZORVANE_BOUNDARY_NATIVE_MIN_SCRATCH", "no"},
                            {"ZORVANE_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES", ""},
                            {"ZORVANE_BOUNDARY_NATIVE_BULK_ALGEBRA", "false"}};
  const uint32_t labels = 6;
  const std::vector<uint32_t> components(labels, 1);
  int finished = 0;
  for (uint32_t seed = 0; seed < 120; ++seed) {
    const Config& config = configs[seed % std::size(configs)];
    ScopedEnv env(config.name, config.value);
    std::mt19937 rng(500 + seed);
    const uint32_t tsids = seed % 7 == 0 ? 40 + seed % 30 : 1 + seed % 5;
    const NWA shape = terminal_nwa(rng, tsids, labels, 3 + seed % 20);
    auto sink = NativeSink::from_seed(shape, tsids);
    ASSERT_TRUE(sink) << "seed " << seed;
    auto raw = sink->export_raw();
    ASSERT_TRUE(raw);
    const DWA reference = ordinary(*raw);
    auto done = std::move(*sink).finish({}, labels, std::nullopt, nullptr, components, 0);
    if (!done) continue;  // accepted paths of fewer than 3 labels
    ++finished;
    auto iso = native_pipeline::graph_isomorphism(done->dwa, reference);
    EXPECT_TRUE(iso.has_value()) << "seed " << seed << " " << config.name << ": " << iso.error();
    EXPECT_EQ(done->post.import_ms, 0.0);
    EXPECT_EQ(done->post.export_ms, 0.0);
    EXPECT_EQ(done->post.follow_states, done->post.input_states);
  }
  EXPECT_GT(finished, 0);
}

TEST(NativeSink, FollowConstraintsDropDisallowedPairs) {
  // 1 -eps-> 2 -a-> 3 -b-> 4 -c-> 0 (accepting end) and 2 -a-> 5 -c-> 6 -c-> 0.
  // With b not allowed after a, only a c c survives.
  NWA nwa;
  for (int i = 0; i < 7; ++i) nwa.add_state();
  const Weight w = uniform(0, 0, {1});
  nwa.set_final_weight(0, Weight::all());
  nwa.add_epsilon(1, 2, w);
  nwa.add_transition(2, 0, 3, w);
  nwa.add_transition(3, 1, 4, w);
  nwa.add_transition(4, 2, 0, w);
  nwa.add_transition(2, 0, 5, w);
  nwa.add_transition(5, 2, 6, w);
  nwa.add_transition(6, 2, 0, w);
  nwa.set_start_states({1});
  std::map<uint32_t, lexer::BitSet> follows;
  follows.emplace(0, lexer::BitSet(3));
  follows.at(0).set(1);
  const std::vector<uint32_t> components{1, 1, 1};
  auto sink = NativeSink::from_seed(nwa, 1);
  ASSERT_TRUE(sink);
  auto done = std::move(*sink).finish(follows, 3, std::nullopt, nullptr, components, 0);
  ASSERT_TRUE(done);
  const DWA& dwa = done->dwa;
  EXPECT_TRUE(dwa.eval_word(std::vector<int32_t>{0, 1, 2}).is_empty());
  EXPECT_EQ(dwa.eval_word(std::vector<int32_t>{0, 2, 2}), w);
  // Declaring b always allowed keeps the context, so a b c survives again.
  lexer::BitSet always(3);
  always.set(1);
  auto again = NativeSink::from_seed(nwa, 1);
  auto kept = std::move(*again).finish(follows, 3, std::nullopt, &always, components, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dwa.eval_word(std::vector<int32_t>{0, 1, 2}), w);
  // Paths that never leave the start component give nothing.
  const std::vector<uint32_t> home{0, 0, 0};
  auto inside = NativeSink::from_seed(nwa, 1);
  EXPECT_FALSE(std::move(*inside).finish({}, 3, std::nullopt, nullptr, home, 0));
}

// A chain start -eps-> seed -l1-> ... -ln-> end (full final weight); one
// chain per label path.
NWA chains(std::vector<std::vector<int32_t>> paths, const Weight& w) {
  NWA nwa;
  const uint32_t end = nwa.add_state();
  const uint32_t start = nwa.add_state();
  nwa.set_final_weight(end, Weight::all());
  for (const auto& path : paths) {
    uint32_t at = nwa.add_state();
    nwa.add_epsilon(start, at, w);
    for (size_t i = 0; i < path.size(); ++i) {
      const uint32_t to = i + 1 == path.size() ? end : nwa.add_state();
      nwa.add_transition(at, path[i], to, w);
      at = to;
    }
  }
  nwa.set_start_states({start});
  return nwa;
}

TEST(NativeSink, SeedChecks) {
  const Weight w = uniform(0, 1, {2});
  const NWA good = chains({{0, 1, 2}}, w);
  ASSERT_TRUE(NativeSink::from_seed(good, 2));
  struct Case {
    const char* name;
    std::function<void(NWA&)> edit;
  };
  const Case cases[] = {
      {"accepting end missing", [&](NWA& n) { n.set_final_weight(0, w); }},
      {"accepting end doubled", [](NWA& n) { n.set_final_weight(2, Weight::all()); }},
      {"accepting end with an edge",
       [&](NWA& n) {
         const uint32_t extra = n.add_state();
         n.add_transition(0, 1, extra, w);
       }},
      {"edge of full weight", [](NWA& n) { n.add_transition(2, 4, 3, Weight::all()); }},
      {"cycle", [&](NWA& n) { n.add_transition(3, 1, 2, w); }},
      {"token 512", [](NWA& n) { n.add_transition(2, 4, 3, uniform(0, 1, {512})); }},
      {"negative label", [&](NWA& n) { n.add_transition(2, -3, 3, w); }},
      {"target out of range", [&](NWA& n) { n.add_transition(2, 3, 40, w); }},
  };
  for (const Case& c : cases) {
    NWA nwa = good;
    c.edit(nwa);
    EXPECT_FALSE(NativeSink::from_seed(nwa, 2)) << c.name;
  }
  EXPECT_FALSE(NativeSink::from_seed(good, 0));
  EXPECT_FALSE(NativeSink::from_seed(NWA(), 2));
}

TEST(NativeSink, EdgeLimit) {
  auto sink = NativeSink::from_ordered_singleton_seeds(1, 7, std::vector<uint32_t>{0});
  ASSERT_TRUE(sink);
  const TokenBits some = bits_of({1});
  while (sink->edge_count() < NativeSink::kMaxEdges) sink->append_epsilon(1, 2, 0, true, some);
  EXPECT_FALSE(sink->failed());
  sink->append_epsilon(1, 2, 0, true, some);
  EXPECT_TRUE(sink->failed());
  EXPECT_EQ(sink->edge_count(), NativeSink::kMaxEdges);
}

TEST(NativeSink, DepthCanonicalFormAndTransparentLabel) {
  const Weight w = uniform(0, 0, {1, 2});
  const std::vector<uint32_t> components{1, 1, 1, 1};
  const auto finish = [&](const NWA& nwa, const std::map<uint32_t, lexer::BitSet>& follows,
                          std::optional<uint32_t> transparent) {
    auto sink = NativeSink::from_seed(nwa, 1);
    EXPECT_TRUE(sink);
    return std::move(*sink).finish(follows, components.size(), transparent, nullptr, components, 0);
  };
  // Accepted paths of at most 2 labels are left to the ordinary road.
  EXPECT_FALSE(finish(chains({{0, 1}, {2}}, w), {}, std::nullopt));
  auto three = finish(chains({{0, 1, 2}, {2}}, w), {}, std::nullopt);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->dwa.eval_word(std::vector<int32_t>{2}), w);

  // Two identical chains become one before determinisation.
  auto twins = finish(chains({{0, 1, 2}, {0, 1, 2}}, w), {}, std::nullopt);
  ASSERT_TRUE(twins);
  EXPECT_LT(twins->post.canonical_states, twins->post.pruned_states);
  EXPECT_EQ(twins->dwa.eval_word(std::vector<int32_t>{0, 1, 2}), w);

  // 3 may not follow 0; label 1 between them is transparent, so 0 1 3 is
  // dropped while 0 2 3 (2 is an ordinary label) survives.
  std::map<uint32_t, lexer::BitSet> follows;
  follows.emplace(0, lexer::BitSet(4));
  follows.at(0).set(3);
  auto product = finish(chains({{0, 1, 3}, {0, 2, 3}}, w), follows, 1u);
  ASSERT_TRUE(product);
  EXPECT_TRUE(product->dwa.eval_word(std::vector<int32_t>{0, 1, 3}).is_empty());
  EXPECT_EQ(product->dwa.eval_word(std::vector<int32_t>{0, 2, 3}), w);
  auto plain = finish(chains({{0, 1, 3}, {0, 2, 3}}, w), follows, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dwa.eval_word(std::vector<int32_t>{0, 1, 3}), w);
}

TEST(NativeIdentity, ValidateComparesIdMapsAndGraphs) {
  const Weight w = uniform(0, 0, {1});
  const Weight v = uniform(0, 0, {2});
  l1::LocalIdMapTerminalDwa first;
  first.id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 1}, 2);
  first.dwa = dwa_of(0, {{false, {{1, 1, w}, {2, 2, w}}}, {true, {}}, {true, {}}});
  l1::LocalIdMapTerminalDwa renumbered = first;
  renumbered.dwa = dwa_of(2, {{true, {}}, {true, {}}, {false, {{1, 1, w}, {2, 0, w}}}});
  EXPECT_NO_THROW(native_identity::validate(first, renumbered));

  const auto message = [&](const l1::LocalIdMapTerminalDwa& second) -> std::string {
    try {
      native_identity::validate(first, second);
    } catch (const invariant::InternalInvariantViolation& e) {
      return e.message;
    }
    return "";
  };
  l1::LocalIdMapTerminalDwa changed = renumbered;
  changed.dwa = dwa_of(2, {{true, {}}, {true, {}}, {false, {{1, 1, w}, {2, 0, v}}}});
  EXPECT_EQ(message(changed),
            "direct identity changed the ordinary terminal graph: \"edge weight differs at 0/2, label 2\"");
  l1::LocalIdMapTerminalDwa other_map = first;
  other_map.id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 1}, 2);
  const std::string text = message(other_map);
  EXPECT_NE(text.find("0, 1, 1"), std::string::npos) << text;
  EXPECT_NE(text.find("0, 0, 1"), std::string::npos) << text;
  l1::LocalIdMapTerminalDwa deferred = first;
  deferred.id_map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<uint32_t>>(
      std::vector<uint32_t>{4, 5});
  EXPECT_NE(message(deferred).find("Some([4, 5])"), std::string::npos);
}

TEST(NativeProfiles, TextForms) {
  native_boundary::Profile p;
  p.import_ms = 1.5;
  p.states = 3;
  EXPECT_EQ(p.debug(),
            "Profile { import_ms: 1.5, min_ms: 0.0, compute_ms: 0.0, export_ms: 0.0, states: 3, "
            "weights: 0, token_sets: 0, runs: 0 }");
  native_pipeline::PostProfile q;
  q.follows_ms = 2.0;
  EXPECT_EQ(q.debug(),
            "PostProfile { import_ms: 0.0, follows_ms: 2.0, prune_ms: 0.0, canonical_ms: 0.0, "
            "crossing_ms: 0.0, export_ms: 0.0, input_states: 0, follow_states: 0, pruned_states: 0, "
            "canonical_states: 0, output_states: 0 }");
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p

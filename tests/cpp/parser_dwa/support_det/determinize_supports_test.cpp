// Support-mode determinisation: the DWA gives every label word the NWA's
// weight on every road (modes, closures, caches, deferral, the parallel
// frontier at 1 and 8 threads, the final-weight groups), the supports name
// the NWA states each DWA state stands for, and on real grammars the DWA
// accepts exactly the stacks the resolved parser NWA accepts.
#include "zorvane/parser_dwa/support_det/determinize_supports.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/characterize/characterization_sim.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/parser_nwa.hpp"
#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"

namespace zorvane::parser_dwa {
namespace {

using test_support::ScopedEnv;
using weighted_automata::Label;
using Stack = std::vector<uint32_t>;
namespace cz = templates::characterize;
namespace tl = templates::compile_dfa;

constexpr Label kDefault = 0x7FFFFFFE;
Label push(uint32_t s) { return static_cast<Label>(s | 0x80000000u); }

// Weights over two tokenizer states and four tokens: bit i is token i % 4 of
// tokenizer state i / 4.
Weight W(uint32_t mask) {
  std::map<uint32_t, std::vector<uint32_t>> items;
  for (uint32_t i = 0; i < 8; ++i) {
    if (mask & (1u << i)) items[i / 4].push_back(i % 4);
  }
  return Weight::from_per_tsid_token_sets(items);
}

// Empty when the two DWAs give every word the same weight.
std::string language_difference(const DWA& a, const DWA& b) {
  auto diff = weighted_automata::find_difference(a, b);
  if (!diff) return "find_difference failed";
  if (!diff->has_value()) return "";
  return "differ on " + weighted_automata::format_label_word(**diff);
}

DWA reference(const NWA& nwa) {
  auto dwa = weighted_automata::determinize(nwa);
  EXPECT_TRUE(dwa.has_value());
  return dwa ? std::move(*dwa) : DWA();
}

// An acyclic parser-like NWA (edges go forward in a shuffled order), its
// pushes resolved away. Labels: stack symbols below `symbols`, the default
// label, and one label past the symbol count.
NWA random_parser_nwa(std::mt19937& rng, uint32_t n, uint32_t symbols) {
  NWA nwa;
  for (uint32_t i = 0; i < n; ++i) nwa.add_state();
  std::vector<uint32_t> id(n);
  for (uint32_t i = 0; i < n; ++i) id[i] = i;
  std::shuffle(id.begin(), id.end(), rng);
  const uint32_t masks[] = {0xFF, 0x0F, 0xF0, 0x33, 0x55, 0x3C, 0x01, 0xFF};
  auto weight = [&] { return rng() % 10 == 0 ? Weight::all() : W(masks[rng() % 8]); };
  for (uint32_t s = 0; s + 1 < n; ++s) {
    const uint32_t edges = 1 + rng() % 3;
    for (uint32_t e = 0; e < edges; ++e) {
      const uint32_t t = id[s + 1 + rng() % std::min<uint32_t>(3, n - s - 1)];
      switch (rng() % 8) {
        case 0: nwa.add_epsilon(id[s], t, weight()); break;
        case 1: nwa.add_transition(id[s], push(rng() % symbols), t, weight()); break;
        case 2: nwa.add_transition(id[s], kDefault, t, weight()); break;
        case 3: nwa.add_transition(id[s], static_cast<Label>(symbols), t, weight()); break;
        default: nwa.add_transition(id[s], static_cast<Label>(rng() % symbols), t, weight()); break;
      }
    }
    if (rng() % 4 == 0) nwa.set_final_weight(id[s], weight());
  }
  nwa.set_final_weight(id[n - 1], weight());
  if (rng() % 3 == 0) {
    nwa.set_start_states({id[0], id[1 % n]});
  } else {
    nwa.set_start_states({id[0]});
  }
  resolve_negative_codes_in_nwa(nwa, false);
  return nwa;
}

// The supports must list, ascending, NWA states of the automaton.
void expect_supports_well_formed(const DeterminizedDwaWithSupports& r, size_t nwa_states) {
  ASSERT_EQ(r.supports.size(), r.dwa.num_states());
  for (const auto& s : r.supports) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    EXPECT_EQ(std::adjacent_find(s.begin(), s.end()), s.end());
    for (uint32_t q : s) EXPECT_LT(q, nwa_states);
  }
}

std::vector<std::vector<uint32_t>> sorted_supports(const DeterminizedDwaWithSupports& r) {
  auto s = r.supports;
  std::sort(s.begin(), s.end());
  return s;
}

struct ModeCase {
  const char* name;
  std::optional<bool> defer, singleton, subset;
  std::vector<std::pair<const char*, const char*>> env;
};

TEST(SupportDeterminize, GivesEveryWordTheNwaWeightOnEveryRoad) {
  const std::vector<ModeCase> cases = {
      {"plain", false, false, false, {}},
      {"deferred", true, false, false, {}},
      {"singletons", false, true, false, {}},
      {"subsets", false, false, true, {}},
      {"all normalised, deferred", true, true, true, {}},
      {"map closure", true, true, false, {{"ZORVANE_DISABLE_FLAT_CANONICAL_EPSILON_CLOSURE", "1"}}},
      {"plain closure operations", false, false, false, {{"ZORVANE_DISABLE_PARSER_EPSILON_CLOSURE_WEIGHT_CACHE", ""}}},
      {"sorted union keys, direct unions", false, false, false,
       {{"ZORVANE_DISABLE_ORDERED_UNION_CACHE_KEY", ""}, {"ZORVANE_PARSER_SUPPORT_DIRECT_UNION", ""}}},
      {"pairwise unions", false, true, false, {{"ZORVANE_DISABLE_PARSER_SUPPORT_DIRECT_UNION", ""}}},
      {"component cache, dense singletons", true, true, false,
       {{"ZORVANE_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "0"},
        {"ZORVANE_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", "0"}}},
      {"switches decide", std::nullopt, std::nullopt, std::nullopt,
       {{"ZORVANE_PARSER_SUPPORT_NORMALIZE_SINGLETONS", ""}, {"ZORVANE_PARSER_SUPPORT_NORMALIZE_SUBSETS", ""}}},
      {"interned finals validated in parallel", true, false, false,
       {{"ZORVANE_VALIDATE_INTERNED_FINAL_GROUPS", "1"},
        {"ZORVANE_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", "0"},
        {"ZORVANE_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", "0"}}},
  };
  std::mt19937 rng(103);
  tbb::task_arena eight(8);
  for (int round = 0; round < 25; ++round) {
    const NWA nwa = random_parser_nwa(rng, 12 + round * 3, 3);
    const DWA expected = reference(nwa);
    for (const ModeCase& c : cases) {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
      const auto r = eight.execute([&] { return determinize_with_supports_mode(nwa, 3, c.defer, c.singleton, c.subset); });
      expect_supports_well_formed(r, nwa.num_states());
      ASSERT_EQ(language_difference(r.dwa, expected), "") << c.name << ", round " << round;
    }
  }
}

TEST(SupportDeterminize, DeferredAndEagerRunsShareSupports) {
  std::mt19937 rng(5);
  tbb::task_arena eight(8);
  for (int round = 0; round < 10; ++round) {
    const NWA nwa = random_parser_nwa(rng, 40, 3);
    auto run = [&](bool defer) {
      return eight.execute([&] { return determinize_with_supports_mode(nwa, 3, defer, false, false); });
    };
    const auto eager = run(false);
    const auto deferred = run(true);
    EXPECT_EQ(eager.supports, deferred.supports) << "round " << round;
    EXPECT_EQ(language_difference(eager.dwa, deferred.dwa), "");
  }
}

TEST(SupportDeterminize, StartStates) {
  // One start state without epsilon edges: state 0 is (start, full weight),
  // so its final weight is the start's own.
  NWA one;
  one.add_state();
  one.set_final_weight(0, W(0x0F));
  one.set_start_states({0});
  const auto r = determinize_with_supports_mode(one, 2, false, false, false);
  ASSERT_EQ(r.dwa.num_states(), 1u);
  EXPECT_EQ(r.supports, (std::vector<std::vector<uint32_t>>{{0}}));
  ASSERT_TRUE(r.dwa.states()[0].final_weight);
  EXPECT_EQ(*r.dwa.states()[0].final_weight, W(0x0F));

  // No start state: one state, no transition, no final weight, empty support.
  NWA none;
  none.add_state();
  none.add_transition(0, 0, 0, W(0xFF));
  none.set_final_weight(0, W(0xFF));
  const auto e = determinize_with_supports_mode(none, 2, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(e.dwa.num_states(), 1u);
  EXPECT_TRUE(e.dwa.states()[0].transitions.empty());
  EXPECT_FALSE(e.dwa.states()[0].final_weight);
  EXPECT_EQ(e.supports, (std::vector<std::vector<uint32_t>>{{}}));
}

TEST(SupportDeterminize, EqualContributionsShareTheirTargetAndFullWeightsGiveFullEdges) {
  // 0 -0-> 1 and 0 -1-> 1 with one weight; 1 has an epsilon edge, so both
  // labels go through the closure and meet one cached target. Label 2 has a
  // full contribution beside another: its edge is full.
  NWA nwa;
  for (int i = 0; i < 4; ++i) nwa.add_state();
  nwa.add_transition(0, 0, 1, W(0x0F));
  nwa.add_transition(0, 1, 1, W(0x0F));
  nwa.add_transition(0, 2, 1, Weight::all());
  nwa.add_transition(0, 2, 3, W(0x01));
  nwa.add_epsilon(1, 2, W(0x03));
  nwa.set_final_weight(2, W(0xFF));
  nwa.set_final_weight(3, W(0xFF));
  nwa.set_start_states({0});
  for (bool defer : {false, true}) {
    const auto r = tbb::task_arena(2).execute([&] { return determinize_with_supports_mode(nwa, 3, defer, false, false); });
    const auto& row = r.dwa.states()[0].transitions;
    ASSERT_EQ(row.len(), 3u);
    EXPECT_EQ(row.find(0)->target, row.find(1)->target);
    EXPECT_EQ(row.find(0)->weight, row.find(1)->weight);
    EXPECT_EQ(r.supports[row.find(0)->target], (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(row.find(2)->weight.is_full());
    EXPECT_EQ(language_difference(r.dwa, reference(nwa)), "");
  }
}

TEST(SupportDeterminize, SingletonNormalisationSharesOneStatePerNwaState) {
  // Two labels reach NWA state 1 (no epsilon edges) with different weights.
  NWA nwa;
  for (int i = 0; i < 2; ++i) nwa.add_state();
  nwa.add_transition(0, 0, 1, W(0x0F));
  nwa.add_transition(0, 1, 1, W(0x3C));
  nwa.set_final_weight(1, W(0xFF));
  nwa.set_start_states({0});
  const std::vector<std::pair<const char*, bool>> modes = {{"normalised", true}, {"plain", false}};
  for (const auto& [name, normalise] : modes) {
    const auto r = determinize_with_supports_mode(nwa, 2, false, normalise, false);
    const auto& row = r.dwa.states()[0].transitions;
    EXPECT_EQ(row.find(0)->weight, W(0x0F)) << name;
    EXPECT_EQ(row.find(1)->weight, W(0x3C)) << name;
    EXPECT_EQ(row.find(0)->target == row.find(1)->target, normalise) << name;
    EXPECT_EQ(r.dwa.num_states(), normalise ? 2u : 3u) << name;
    EXPECT_EQ(language_difference(r.dwa, reference(nwa)), "") << name;
  }
}

TEST(SupportDeterminize, FinalWeightsOfSharedFinalsAndEmptyComponents) {
  // Label 0 reaches 1 and 2, which share one final weight: (w1 ∪ w2) ∩ f.
  // Label 1 reaches 3 and 4 whose finals miss their weights: no final weight.
  NWA nwa;
  for (int i = 0; i < 5; ++i) nwa.add_state();
  const Weight f = W(0x33);
  nwa.add_transition(0, 0, 1, W(0x01));
  nwa.add_transition(0, 0, 2, W(0x06));
  nwa.set_final_weight(1, f);
  nwa.set_final_weight(2, f);
  nwa.add_transition(0, 1, 3, W(0x0F));
  nwa.add_transition(0, 1, 4, W(0x0F));
  nwa.set_final_weight(3, W(0xF0));
  nwa.set_final_weight(4, W(0xF0));
  nwa.set_start_states({0});
  ScopedEnv validate("ZORVANE_VALIDATE_INTERNED_FINAL_GROUPS", "1");
  const auto r = determinize_with_supports_mode(nwa, 2, false, false, false);
  const auto& row = r.dwa.states()[0].transitions;
  const auto& shared = r.dwa.states()[row.find(0)->target].final_weight;
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, W(0x03));
  EXPECT_FALSE(r.dwa.states()[row.find(1)->target].final_weight);
}

TEST(SupportDeterminize, ProfileLinesFollowTheirSwitches) {
  std::mt19937 rng(9);
  const NWA nwa = random_parser_nwa(rng, 30, 3);
  const DWA expected = reference(nwa);
  struct Case {
    const char* name;
    const char* variable;
    std::vector<const char*> present, absent;
  };
  const std::vector<Case> cases = {
      {"summary", "ZORVANE_PROFILE_COMPILE_SUMMARY",
       {"[zorvane/profile][parser_support_fast] nwa_states=", "[zorvane/profile][parser_final_group_intern] signatures="},
       {"parser_dwa_determinize_detail"}},
      {"detail", "ZORVANE_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL",
       {"[zorvane/profile][parser_dwa_determinize_detail] name=support states_processed=",
        "[zorvane/profile][parser_dwa_determinize_fine] name=support",
        "[zorvane/profile][parser_support_components] component_entries="},
       {"parser_support_fast"}},
  };
  for (const Case& c : cases) {
    ScopedEnv on(c.variable, "1");
    ScopedEnv compile("ZORVANE_PROFILE_COMPILE", "");
    for (bool defer : {false, true}) {
      ::testing::internal::CaptureStderr();
      const auto r = tbb::task_arena(4).execute([&] { return determinize_with_supports_mode(nwa, 3, defer, true, false); });
      const std::string err = ::testing::internal::GetCapturedStderr();
      for (const char* line : c.present) EXPECT_NE(err.find(line), std::string::npos) << c.name << ": " << line;
      for (const char* line : c.absent) EXPECT_EQ(err.find(line), std::string::npos) << c.name << ": " << line;
      EXPECT_EQ(language_difference(r.dwa, expected), "") << c.name;
    }
  }
}

TEST(SupportDeterminize, OutOfRangeStatesAreBrokenInvariants) {
  NWA edge;
  edge.add_state();
  edge.add_transition(0, 0, 7, W(0xFF));
  edge.set_start_states({0});
  NWA epsilon;
  epsilon.add_state();
  epsilon.add_state();
  epsilon.add_transition(0, 0, 1, W(0xFF));
  epsilon.add_epsilon(1, 9, W(0xFF));
  epsilon.set_start_states({0});
  NWA start;
  start.add_state();
  start.set_start_states({3});
  for (const NWA* nwa : {&edge, &epsilon, &start}) {
    for (bool defer : {false, true}) {
      EXPECT_THROW(determinize_with_supports_mode(*nwa, 2, defer, false, false), invariant::InternalInvariantViolation);
    }
  }
}

TEST(ContributionLists, AddAndMerge) {
  TargetContributions list;
  add_target_contribution(list, 3, W(0x01));
  add_target_contribution(list, 1, W(0x02));
  add_target_contribution(list, 3, W(0x04));
  add_target_contribution(list, 2, Weight::empty());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, 3u);
  EXPECT_EQ(list[0].second, W(0x05));

  ParserDwaDeterminizeDetail detail;
  add_target_contribution_profiled(list, 1, W(0x08), &detail);
  add_target_contribution_profiled(list, 7, W(0x08), &detail);
  EXPECT_EQ(detail.target_contribution_merges, 1u);
  EXPECT_EQ(detail.target_contribution_pushes, 1u);
  EXPECT_EQ(detail.target_contrib_len_after_max, 3u);

  TargetContributions sorted{{1, W(0x01)}, {1, W(0x02)}, {2, W(0x04)}, {5, W(0x08)}, {5, W(0x10)}, {5, W(0x20)}};
  uint64_t merges = 0;
  merge_sorted_target_contributions(sorted, &merges);
  EXPECT_EQ(merges, 3u);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].second, W(0x03));
  EXPECT_EQ(sorted[1].second, W(0x04));
  EXPECT_EQ(sorted[2].second, W(0x38));

  const std::vector<std::pair<uintptr_t, uintptr_t>> pairs = {{2, 1}, {1, 5}, {2, 1}, {1, 4}};
  const auto sig = final_weight_signature(pairs);
  EXPECT_EQ(std::vector(sig.begin(), sig.end()),
            (std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 4}, {1, 5}, {2, 1}}));
}

TEST(SupportDeterminize, DeferralDefault) {
  tbb::task_arena one(1);
  tbb::task_arena two(2);
  EXPECT_FALSE(one.execute([] { return parser_support_defer_edge_unions_enabled(100000); }));
  EXPECT_TRUE(two.execute([] { return parser_support_defer_edge_unions_enabled(512); }));
  EXPECT_FALSE(two.execute([] { return parser_support_defer_edge_unions_enabled(511); }));
  {
    ScopedEnv on("ZORVANE_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "");
    EXPECT_TRUE(two.execute([] { return parser_support_defer_edge_unions_enabled(1); }));
    ScopedEnv off("ZORVANE_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "0");
    EXPECT_FALSE(two.execute([] { return parser_support_defer_edge_unions_enabled(100000); }));
  }
}

// ---- the parallel frontier ----

// A wide layered NWA: every state of a layer reaches states of the next one
// on a few of `symbols` labels (and the default label), some through
// epsilon edges inside the next layer; all of layer 0 starts. Its
// determinisation keeps a long worklist, so waves run.
NWA layered_nwa(std::mt19937& rng, uint32_t layers, uint32_t width, uint32_t symbols) {
  NWA nwa;
  for (uint32_t i = 0; i < layers * width; ++i) nwa.add_state();
  const uint32_t masks[] = {0xFF, 0x0F, 0xF0, 0x33, 0x55, 0x3C, 0x01, 0x80, 0xC3, 0x7E};
  auto weight = [&] { return rng() % 12 == 0 ? Weight::all() : W(masks[rng() % 10]); };
  for (uint32_t layer = 0; layer + 1 < layers; ++layer) {
    for (uint32_t k = 0; k < width; ++k) {
      const uint32_t s = layer * width + k;
      for (int e = 0; e < 3; ++e) {
        const uint32_t t = (layer + 1) * width + rng() % width;
        const Label label = rng() % 10 == 0 ? kDefault : static_cast<Label>(rng() % symbols);
        nwa.add_transition(s, label, t, weight());
      }
      if (layer > 0 && k + 1 < width && rng() % 6 == 0) {
        nwa.add_epsilon(s, s + 1 + rng() % (width - k - 1), weight());  // forward only: acyclic
      }
      if (rng() % 5 == 0) nwa.set_final_weight(s, weight());
    }
  }
  for (uint32_t k = 0; k < width; ++k) nwa.set_final_weight((layers - 1) * width + k, weight());
  std::vector<uint32_t> starts(width);
  for (uint32_t k = 0; k < width; ++k) starts[k] = k;
  nwa.set_start_states(starts);
  return nwa;
}

TEST(SupportFrontier, EqualsTheSequentialRoadAtOneAndEightThreads) {
  std::mt19937 rng(125);
  const NWA nwa = layered_nwa(rng, 30, 300, 24);
  DeterminizedDwaWithSupports sequential;
  {
    ScopedEnv off("ZORVANE_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER", "");
    sequential = tbb::task_arena(8).execute([&] { return determinize_with_supports_mode(nwa, 24, true, std::nullopt, std::nullopt); });
  }
  ASSERT_EQ(language_difference(sequential.dwa, reference(nwa)), "");
  const std::vector<ModeCase> cases = {
      {"deferred", true, std::nullopt, std::nullopt, {}},
      {"eager", false, std::nullopt, std::nullopt, {}},
      {"component cache, small waves", true, std::nullopt, std::nullopt,
       {{"ZORVANE_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "0"},
        {"ZORVANE_PARSER_SUPPORT_PARALLEL_WAVE", "+7"},
        {"ZORVANE_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "1"}}},
      {"flat scan", true, true, std::nullopt, {{"ZORVANE_EXPERIMENT_PARSER_SUPPORT_PARALLEL_FLAT_SCAN", ""}}},
      {"sparse scan", true, false, std::nullopt, {{"ZORVANE_EXPERIMENT_PARSER_SUPPORT_SPARSE_SCAN", "0"}}},
  };
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    for (const ModeCase& c : cases) {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
      const auto r = arena.execute([&] { return determinize_with_supports_mode(nwa, 24, c.defer, c.singleton, c.subset); });
      expect_supports_well_formed(r, nwa.num_states());
      EXPECT_EQ(language_difference(r.dwa, sequential.dwa), "") << c.name << " at " << threads;
      if (!c.singleton) EXPECT_EQ(sorted_supports(r), sorted_supports(sequential)) << c.name << " at " << threads;
    }
  }
}

// ---- real grammars ----

// Tokens: token t alone makes terminal t; token 32 + i makes the pair i.
struct Vocabulary {
  std::vector<std::vector<uint32_t>> sequences;  // by token
};

Vocabulary vocabulary(uint32_t terminals, std::mt19937& rng) {
  Vocabulary v;
  for (uint32_t t = 0; t < terminals; ++t) v.sequences.push_back({t});
  v.sequences.resize(32);
  for (int i = 0; i < 12; ++i) {
    v.sequences.push_back({static_cast<uint32_t>(rng() % terminals), static_cast<uint32_t>(rng() % terminals)});
  }
  return v;
}

Weight T(uint32_t token) {
  return Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{0, {token}}});
}
uint64_t tokens_of(const Weight& w) {
  if (w.is_full()) return ~uint64_t{0};
  uint64_t m = 0;
  const auto set = w.tokens_for_tsid(0);
  for (uint32_t k = 0; k < 64; ++k) {
    if (set.contains(k)) m |= uint64_t{1} << k;
  }
  return m;
}

weighted_automata::TerminalAutomaton terminal_automaton(const Vocabulary& v) {
  NWA ta;
  ta.add_state();
  const uint32_t accept = ta.add_state();
  ta.set_final_weight(accept, Weight::all());
  for (uint32_t token = 0; token < v.sequences.size(); ++token) {
    const auto& seq = v.sequences[token];
    if (seq.empty()) continue;
    uint32_t from = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
      const uint32_t to = i + 1 == seq.size() ? accept : ta.add_state();
      ta.add_transition(from, static_cast<Label>(seq[i]), to, T(token));
      from = to;
    }
  }
  ta.set_start_states({0});
  return weighted_automata::TerminalAutomaton(std::move(ta));
}

// The tokens with which an automaton accepts a whole stack (top first);
// default reads may go below it, as the stack's context is unbounded there.
uint64_t accepted(const NWA& nwa, const Stack& top_first) {
  uint64_t result = 0;
  const auto& states = nwa.states();
  std::vector<std::map<size_t, uint64_t>> seen(states.size());
  auto walk = [&](auto&& self, uint32_t s, size_t pos, uint64_t w) -> void {
    if (w == 0) return;
    uint64_t& had = seen[s][pos];
    if ((had | w) == had) return;
    had |= w;
    if (states[s].final_weight) result |= w & tokens_of(*states[s].final_weight);
    for (const auto& [t, x] : states[s].epsilons) self(self, t, pos, w & tokens_of(x));
    for (const auto& [label, edges] : states[s].transitions) {
      const bool reads =
          label == kDefault || (pos < top_first.size() && static_cast<uint32_t>(label) == top_first[pos]);
      if (!reads) continue;
      for (const auto& [t, x] : edges) self(self, t, std::min(pos + 1, top_first.size()), w & tokens_of(x));
    }
  };
  for (uint32_t start : nwa.start_states()) walk(walk, start, 0, ~uint64_t{0});
  return result;
}

// Returns whether the grammar could be checked.
bool check_grammar(const std::string& name, const std::string& text, uint32_t terminals, std::mt19937& rng) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(text, terminals),
                                                           glr::GlrTableConstruction::Lalr, false);
  if (!table || !table->forwarded_shifts.empty()) return false;
  const auto index = cz::build_characterization_index_for_terminal_count(*table, terminals);
  tl::CharacterizationMap records;
  for (uint32_t t = 0; t < terminals; ++t) {
    auto r = cz::try_characterize_terminal(*table, index, t);
    if (!r) return false;
    records.emplace(t, std::move(*r));
  }
  const Templates templates = Templates::from_characterizations(records);
  const Vocabulary v = vocabulary(terminals, rng);
  auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(terminal_automaton(v), terminals, templates, false);
  if (!built) return false;
  NWA nwa = std::move(built->nwa);
  resolve_negative_codes_in_nwa(nwa, false);
  for (int threads : {1, 8}) {
    const auto r = tbb::task_arena(threads).execute(
        [&] { return determinize_with_supports_mode(nwa, table->num_states, std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(language_difference(r.dwa, reference(nwa)), "") << name;
    const NWA as_nwa = r.dwa.to_nwa();
    for (const Stack& stack : cz::testing::reachable_stacks(*table, terminals, 4, 120)) {
      const Stack top_first(stack.rbegin(), stack.rend());
      EXPECT_EQ(accepted(as_nwa, top_first), accepted(nwa, top_first)) << name << " stack size " << stack.size();
    }
  }
  return true;
}

TEST(SupportDeterminize, AcceptsTheResolvedStackLanguageOfTextbookGrammars) {
  std::mt19937 rng(59);
  size_t checked = 0;
  for (const auto& g : templates::testing::textbook_and_json()) {
    checked += check_grammar(g.name, g.text, g.terminals, rng) ? 1 : 0;
  }
  EXPECT_GE(checked, 4u);
}

TEST(SupportDeterminize, AcceptsTheResolvedStackLanguageOfRandomGrammars) {
  std::mt19937 rng(220);
  for (int round = 0; round < 10; ++round) {
    (void)check_grammar("random " + std::to_string(round), glr::testing::random_grammar(rng), 3, rng);
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa

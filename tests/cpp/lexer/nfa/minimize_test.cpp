// Lexer DFA minimisation: numbering, mappings and the variant that keeps
// unreachable states.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nfa_test_util.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

using testing::DfaSpec;
using testing::make_dfa;
using testing::to_set;
using Groups = std::set<uint32_t>;
using Map = StateMapping;
constexpr uint32_t X = kDroppedState;

using EnvGuard = test_support::ScopedEnv;

std::vector<std::pair<uint8_t, uint32_t>> row(const DFA& d, uint32_t s) {
  auto e = d.states()[s].transitions.entries();
  return {e.begin(), e.end()};
}

TEST(Minimize, EmptyAndSingleState) {
  DFA empty = DFA::new_(0);
  EXPECT_EQ(minimize(empty), empty);
  auto [e2, m0] = minimize_impl(empty);
  EXPECT_TRUE(m0.empty());

  DFA one = make_dfa({.rows = {{{'a', 0}}}, .finals = {{0}}});
  auto [m1, map1] = minimize_with_state_mapping(one);
  EXPECT_EQ(map1, Map{0});
  EXPECT_EQ(to_set(m1.states()[0].possible_future_group_ids), Groups{0});
}

TEST(Minimize, UnreachableStatesAreDropped) {
  // 0 -a-> 2; 1 is unreachable; 3 is reachable only from 1.
  DFA dfa = make_dfa({.rows = {{{'a', 2}}, {{'a', 3}}, {}, {}}, .finals = {{}, {}, {0}, {0}}});
  auto [m, map] = minimize_with_state_mapping(dfa);
  EXPECT_EQ(map, (Map{0, X, 1, X}));
  ASSERT_EQ(m.states().size(), 2u);
  EXPECT_EQ(row(m, 0), (decltype(row(m, 0)){{'a', 1}}));

  auto [kept, reach] =
      remove_unreachable_states_with_roots_with_mapping(dfa, std::vector<uint32_t>{0, 1});
  EXPECT_EQ(reach, (Map{0, 1, 2, 3}));
  EXPECT_EQ(kept, dfa);
}

TEST(Minimize, EpsilonAutomataComeBackUnchanged) {
  DFA dfa = make_dfa({.rows = {{{'a', 1}}, {}, {}}, .finals = {{}, {0}, {0}}});
  dfa.add_epsilon_transition(0, 2);
  EXPECT_EQ(minimize(dfa), dfa);
  auto [m, map] = minimize_with_state_mapping(dfa);
  EXPECT_EQ(m, dfa);
  EXPECT_EQ(map, (Map{0, 1, 2}));
  auto [p, pmap] = minimize_with_state_mapping_preserve_unreachable(dfa);
  EXPECT_EQ(p, dfa);
  EXPECT_EQ(pmap, (Map{0, 1, 2}));
}

TEST(Minimize, MergesAndKeepsApart) {
  BitSet short_set(1), long_set(2);
  short_set.set(0);
  long_set.set(0);
  struct Case {
    const char* name;
    DfaSpec spec;
    size_t want_states;
    Map want_map;
  };
  const Case cases[] = {
      // Acyclic: 1 and 2 are equal leaves.
      {"acyclic merge", {.rows = {{{'a', 1}, {'b', 2}}, {}, {}}, .finals = {{}, {0}, {0}}}, 2,
       {0, 1, 1}},
      // Self-loop at 0; 1 and 2 loop alike into the same place.
      {"self-loop merge",
       {.rows = {{{'a', 0}, {'b', 1}, {'c', 2}}, {{'a', 0}}, {{'a', 0}}},
        .finals = {{}, {0}, {0}}},
       2,
       {0, 1, 1}},
      // 1 moves into the non-accepting 3, 2 has no move: kept apart.
      {"dead end differs",
       {.rows = {{{'a', 1}, {'b', 2}}, {{'x', 3}}, {}, {}}, .finals = {{}, {0}, {0}, {}}},
       4,
       {0, 1, 2, 3}},
      // Self-loop, all states differ by finalizers: identity.
      {"self-loop identity",
       {.rows = {{{'a', 1}}, {{'a', 2}}, {{'a', 2}}}, .finals = {{}, {0}, {1}}, .groups = 2},
       3,
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    auto [m, map] = minimize_with_state_mapping(make_dfa(c.spec));
    EXPECT_EQ(m.states().size(), c.want_states) << c.name;
    EXPECT_EQ(map, c.want_map) << c.name;
  }

  // Equal groups but different set lengths are never merged.
  DFA lens = make_dfa({.rows = {{{'a', 1}, {'b', 2}}, {}, {}}, .finals = {}, .groups = 2});
  lens.overwrite_state_metadata(1, short_set, BitSet(1));
  lens.overwrite_state_metadata(2, long_set, BitSet(2));
  EXPECT_EQ(minimize(lens).states().size(), 3u);
}

TEST(Minimize, AcyclicNumberingIsPostOrderWithStartSwapped) {
  // 0 -a-> 2 -a-> 3, 0 -b-> 1; post-order 1, 3, 2, 0.
  DFA dfa = make_dfa({.rows = {{{'a', 2}, {'b', 1}}, {}, {{'a', 3}}, {}},
                      .finals = {{}, {0}, {}, {1}},
                      .groups = 2});
  auto [m, map] = minimize_with_state_mapping(dfa);
  EXPECT_EQ(map, (Map{0, 3, 2, 1}));
  EXPECT_EQ(row(m, 0), (decltype(row(m, 0)){{'a', 2}, {'b', 3}}));
  EXPECT_EQ(row(m, 2), (decltype(row(m, 0)){{'a', 1}}));
  EXPECT_EQ(to_set(m.states()[3].finalizers), Groups{0});
  EXPECT_EQ(to_set(m.states()[0].possible_future_group_ids), (Groups{0, 1}));
}

TEST(Minimize, TopologyPassKeepsCycleEquivalentsApart) {
  // 0 -x-> w, 0 -y-> u, u -a-> v, v -a-> u, w -a-> v, only v accepts; u and
  // w are equivalent, but the topology pass settles on four classes.
  enum : uint32_t { W = 1, U = 2, V = 3 };
  DfaSpec spec{.rows = {{{'x', W}, {'y', U}}, {{'a', V}}, {{'a', V}}, {{'a', U}}},
               .finals = {{}, {}, {}, {0}}};
  DFA dfa = make_dfa(spec);
  EXPECT_EQ(minimize(dfa).states().size(), 4u);
  StatePartition p = partition_by_finalizers(dfa);
  EXPECT_EQ(p.blocks, (std::vector<StateBlock>{{0, 1, 2}, {3}}));
  auto t = topology_prerefine_partition(dfa, p.state_to_block);
  EXPECT_TRUE(std::holds_alternative<TopologyFinal>(t));
  // The refinement alone would merge u and w.
  EXPECT_EQ(hopcroft_refine_partition(dfa, p.state_to_block, p.blocks).size(), 3u);
}

TEST(Minimize, StartStaysStateZeroWhenItsBlockIsCreatedLate) {
  // 0 -a-> 1 (self-loop on a), 0 -b-> 2 (final): {0} is split off {0, 1}
  // last, as block 2, and is swapped to the front.
  DFA dfa = make_dfa({.rows = {{{'a', 1}, {'b', 2}}, {{'a', 1}}, {}}, .finals = {{}, {}, {0}}});
  auto [m, map] = minimize_with_state_mapping(dfa);
  EXPECT_EQ(map, (Map{0, 2, 1}));
  ASSERT_EQ(m.states().size(), 3u);
  EXPECT_EQ(row(m, 0), (decltype(row(m, 0)){{'a', 2}, {'b', 1}}));

  DFA owned = make_dfa({.rows = {{{'a', 1}}, {{'a', 1}}, {{'a', 1}}}, .finals = {{}, {0}, {}}});
  DFA r = minimize_owned_reachable(owned);
  // 0 and 2 merge (unreachable 2 is kept and merged); start first.
  ASSERT_EQ(r.states().size(), 2u);
  EXPECT_TRUE(r.states()[0].finalizers.is_empty());
}

TEST(Minimize, DedupAdjacencyAndComposeMappings) {
  DFA dfa = make_dfa({.rows = {{{'a', 2}, {'b', 1}, {'c', 2}}, {}, {}}, .finals = {}});
  auto adj = dedup_adjacency(dfa);
  EXPECT_EQ(adj[0], (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(adj[1].empty());
  EXPECT_EQ(compose_mappings(std::vector<uint32_t>{1, X, 0}, std::vector<uint32_t>{5, 6}),
            (Map{6, X, 5}));
  EXPECT_THROW(compose_mappings(std::vector<uint32_t>{2}, std::vector<uint32_t>{0}),
               invariant::InternalInvariantViolation);
}

TEST(Minimize, OwnedRebuildNeedsARepresentativePerBlock) {
  DFA dfa = make_dfa({.rows = {{}, {}}, .finals = {}});
  try {
    // Block 1 names no state of its own: state 1 lies in no block.
    (void)rebuild_owned_from_blocks_with_mapping_impl(dfa, {{0}, {0}}, nullptr);
    FAIL();
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "partition representative missing");
  }
}

// ---- Preserving unreachable states ----

const char* kDisable = "ZORVANE_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE";
const char* kTiming = "ZORVANE_PROFILE_TOKENIZER_TIMING";

TEST(MinimizePreserve, EarlyReturns) {
  EnvGuard timing(kTiming, "");
  ::testing::internal::CaptureStderr();
  auto [e, em] = minimize_with_state_mapping_preserve_unreachable(DFA::new_(0));
  EXPECT_TRUE(em.empty());
  DFA one = make_dfa({.rows = {{{'a', 0}}}, .finals = {{0}}});
  auto [o, om] = minimize_with_state_mapping_preserve_unreachable(one);
  EXPECT_EQ(om, Map{0});
  EXPECT_EQ(to_set(o.states()[0].possible_future_group_ids), Groups{0});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MinimizePreserve, UnreachableStatesMergeOrSurvive) {
  // 0 -a-> 1 (final); unreachable 2 equals 1; unreachable 3 -b-> 0 is unique.
  DfaSpec spec{.rows = {{{'a', 1}}, {}, {}, {{'b', 0}}}, .finals = {{}, {0}, {0}, {}}};
  for (const char* disable : {static_cast<const char*>(nullptr), ""}) {
    EnvGuard env(kDisable, disable);
    auto [m, map] = minimize_with_state_mapping_preserve_unreachable(make_dfa(spec));
    EXPECT_EQ(map, (Map{0, 1, 1, 2}));
    ASSERT_EQ(m.states().size(), 3u);
    EXPECT_EQ(row(m, 2), (decltype(row(m, 2)){{'b', 0}}));
    EXPECT_EQ(m.states()[0].possible_future_group_ids.len(), 1u);
    EXPECT_EQ(to_set(m.states()[0].possible_future_group_ids), Groups{0});
    EXPECT_EQ(to_set(m.states()[1].possible_future_group_ids), Groups{});
    EXPECT_EQ(to_set(m.states()[2].possible_future_group_ids), Groups{0});
  }
}

TEST(MinimizePreserve, FastPathMatchesGeneralPathAndKeepsDeadStates) {
  // Acyclic, one group. 3 and 4 are non-final without moves (they merge and
  // are not live); 2 leads only to them.
  DfaSpec spec{.rows = {{{'a', 1}, {'b', 2}}, {{'c', 5}}, {{'a', 3}, {'b', 4}}, {}, {}, {}},
               .finals = {{}, {}, {}, {}, {}, {0}}};
  auto [fast, fast_map] = minimize_with_state_mapping_preserve_unreachable(make_dfa(spec));
  DFA general;
  Map general_map;
  {
    EnvGuard env(kDisable, "");
    std::tie(general, general_map) =
        minimize_with_state_mapping_preserve_unreachable(make_dfa(spec));
  }
  EXPECT_EQ(fast_map, (Map{0, 1, 2, 3, 3, 4}));
  EXPECT_EQ(fast, general);
  EXPECT_EQ(fast_map, general_map);
  const Groups want[] = {{0}, {0}, {}, {}, {}};
  for (uint32_t s = 0; s < 5; ++s) {
    EXPECT_EQ(to_set(fast.states()[s].possible_future_group_ids), want[s]) << s;
  }
}

TEST(MinimizePreserve, SelfLoopAndTwoGroupsUseTheGeneralPath) {
  EnvGuard timing(kTiming, "");
  // One group with a self-loop at 1: live-mask futures.
  DFA looped = make_dfa({.rows = {{{'a', 1}}, {{'a', 1}, {'b', 2}}, {}}, .finals = {{}, {}, {0}}});
  ::testing::internal::CaptureStderr();
  auto [m1, map1] = minimize_with_state_mapping_preserve_unreachable(looped);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[zorvane/profile][lexer_minimize_preserve] states=3 partition_ms=", 0), 0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(map1, (Map{0, 1, 2}));
  EXPECT_EQ(to_set(m1.states()[0].possible_future_group_ids), Groups{0});
  EXPECT_EQ(to_set(m1.states()[2].possible_future_group_ids), Groups{});

  // Two groups, acyclic: futures recomputed with group-count length.
  DFA two = make_dfa({.rows = {{{'a', 1}, {'b', 2}}, {}, {}}, .finals = {{}, {0}, {1}},
                      .groups = 2});
  ::testing::internal::CaptureStderr();
  auto [m2, map2] = minimize_with_state_mapping_preserve_unreachable(two);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[zorvane/profile][lexer_minimize_preserve] ", 0), 0u) << err;
  EXPECT_EQ(to_set(m2.states()[0].possible_future_group_ids), (Groups{0, 1}));
  EXPECT_EQ(m2.states()[0].possible_future_group_ids.len(), 2u);

  // Acyclic one group: the fast path's line.
  DFA acyclic = make_dfa({.rows = {{{'a', 1}}, {}}, .finals = {{}, {0}}});
  ::testing::internal::CaptureStderr();
  (void)minimize_with_state_mapping_preserve_unreachable(acyclic);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with(
      "[zorvane/profile][lexer_minimize_preserve_acyclic] states=2 partition_ms="))
      << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_NE(err.find(" total_ms="), std::string::npos);
}

}  // namespace
}  // namespace zorvane::lexer

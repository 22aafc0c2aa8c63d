// Root seeding, the ignore terminal's edges, the empty flush and the root
// task count of the trie-walk driver.
#include <gtest/gtest.h>

#include "terminal_dwa/l2p/nwa_builder/nwa_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using nwa_builder::NodesByTokenizerState;
using test_support::ScopedEnv;

weighted_automata::NWA two_state_nwa() {
  weighted_automata::NWA nwa;
  nwa.add_state();
  nwa.add_state();
  nwa.set_final_weight(0, weight::Weight::all());
  nwa.set_start_states({1});
  return nwa;
}

// Five raw states in classes {0, 1}, {2}, {3, 4} and a fourth class without
// members (no state to start from, so never a root); three tokens.
artifact::InternalIdMap three_classes() {
  artifact::InternalIdMap map = identity_id_map(0, 3);
  map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 1, 2, 2}, 4);
  return map;
}

TEST(L2pRootSeeding, OneRootPerClass) {
  const auto tok = tokenizer_of({"a", "b", "ab", "c+", "d"});
  ASSERT_GE(tok.num_states(), 5u);
  const auto ids = three_classes();
  std::vector<uint8_t> filter(tok.num_states(), 1);
  filter[0] = filter[1] = 0;
  filter[3] = 0;
  struct Case {
    const char* name;
    std::optional<std::span<const uint8_t>> filter;
    NodesByTokenizerState want_roots;
    std::vector<uint32_t> want_tsids;  // TSID of each root node 2, 3, ...
  };
  const Case cases[] = {
      {"representatives", std::nullopt, {{0, {2}}, {2, {3}}, {3, {4}}}, {0, 1, 2}},
      // Class 0 is filtered out whole; class 2 starts in its first flagged member.
      {"filtered", filter, {{2, {2}}, {4, {3}}}, {1, 2}},
  };
  for (const auto& c : cases) {
    auto nwa = two_state_nwa();
    const auto roots = nwa_builder::seed_root_nodes_inner(tok, nwa, 1, ids, c.filter);
    EXPECT_EQ(roots, c.want_roots) << c.name;
    ASSERT_EQ(nwa.num_states(), 2 + c.want_tsids.size()) << c.name;
    const auto& eps = nwa.states()[1].epsilons;
    ASSERT_EQ(eps.size(), c.want_tsids.size()) << c.name;
    for (size_t i = 0; i < eps.size(); ++i) {
      EXPECT_EQ(eps[i].target, 2 + i) << c.name;
      EXPECT_EQ(eps[i].weight, weight::Weight::from_token_set_for_tsid(c.want_tsids[i], weight::TokenSet::range(0, 2)))
          << c.name;
    }
  }
}

TEST(L2pRootSeeding, FilteredNeedsTheWholeStateDomain) {
  const auto tok = tokenizer_of({"a", "b"});
  auto nwa = two_state_nwa();
  const std::vector<uint8_t> short_filter(tok.num_states() - 1, 1);
  try {
    nwa_builder::seed_root_nodes_filtered(tok, nwa, 1, identity_id_map(tok.num_states(), 1), short_filter);
    ADD_FAILURE() << "short filter accepted";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_NE(e.message.find("seed filter must cover the raw tokenizer-state domain"), std::string::npos);
  }
  const std::vector<uint8_t> full(tok.num_states(), 1);
  EXPECT_EQ(nwa_builder::seed_root_nodes_filtered(tok, nwa, 1, identity_id_map(tok.num_states(), 1), full).size(),
            tok.num_states());
}

TEST(L2pRootSeeding, StartStateUnderDispatchRoots) {
  const auto tok = nfa_tokenizer_of({"a", "b", "c"});
  const auto dispatch = tok.deterministic_dispatch_roots();
  ASSERT_TRUE(dispatch.has_value());
  auto nwa = two_state_nwa();
  const auto ids = identity_id_map(tok.num_states(), 1);
  const auto roots = nwa_builder::seed_root_nodes_inner(tok, nwa, 1, ids, std::nullopt);
  EXPECT_FALSE(roots.contains(0));
  for (uint32_t d : *dispatch) {
    ASSERT_TRUE(roots.contains(d));
    EXPECT_EQ(roots.at(d).front(), 2u) << d;  // the root node of class 0
  }
}

// An ignore terminal keeps its label from a root node and becomes an epsilon
// edge from a boundary node, both for leaves and for terminal edges.
TEST(L2pNwaBuilder, IgnoreTerminalEdges) {
  const auto tok = tokenizer_of({"a", " +"});
  NwaBuildSetup setup;
  setup.tokenizer = &tok;
  setup.tokens = {" ", "a ", "a a"};
  setup.ignore_terminal = 1;
  setup.active = {1, 1};
  const auto built = build_terminal_nwa(setup);
  const auto& states = built.nwa.states();
  const uint32_t root0 = 2;  // raw state 0 is class 0
  const auto all_tsids = [&](std::vector<uint32_t> tokens) {
    return weight::Weight::from_uniform(0, tok.num_states() - 1, weight::TokenSet::from_values(tokens));
  };
  // " " from the root: a labelled leaf into the final state.
  const auto& ignore_edges = states[root0].transitions.at(1);
  ASSERT_EQ(ignore_edges.size(), 1u);
  EXPECT_EQ(ignore_edges[0].target, 0u);
  EXPECT_EQ(ignore_edges[0].weight, all_tsids({0}));
  // "a" then the ignore terminal: after the boundary node the ignore edges
  // are epsilon edges (to the final state for "a ", to the next boundary
  // node for "a a").
  const auto& a_edges = states[root0].transitions.at(0);
  const auto boundary = std::find_if(a_edges.begin(), a_edges.end(), [](const auto& e) { return e.target != 0; });
  ASSERT_NE(boundary, a_edges.end());
  const auto& b = states[boundary->target];
  EXPECT_FALSE(b.transitions.contains(1));
  bool to_final = false, to_boundary = false;
  for (const auto& e : b.epsilons) {
    to_final = to_final || (e.target == 0 && e.weight == all_tsids({1}));
    to_boundary = to_boundary || (e.target != 0 && e.weight == all_tsids({2}));
  }
  EXPECT_TRUE(to_final);
  EXPECT_TRUE(to_boundary);
}

TEST(L2pNwaBuilder, EmptyVocabularyLeavesTheAutomatonAlone) {
  const auto tok = tokenizer_of({"a", "b"});
  auto nwa = two_state_nwa();
  const auto ids = identity_id_map(tok.num_states(), 1);
  const auto roots = nwa_builder::seed_root_nodes_inner(tok, nwa, 1, ids, std::nullopt);
  const auto before = nwa;
  const auto tree = tree_of({});
  compiler::possible_matches::PossibleMatchesComputer pm(tok);
  const std::vector<uint8_t> active{1, 1};
  const auto profile = nwa_builder::build_nwa_via_trie_walk(tok, classify::TerminalColoring{}, false, std::nullopt, nwa,
                                                            0, tok.num_states(), tree.root, roots, pm, std::nullopt,
                                                            active);
  EXPECT_EQ(nwa.states(), before.states());
  EXPECT_EQ(profile.nwa_match_transition_additions, 0u);
}

TEST(L2pTrieWalk, RootTaskCount) {
  const std::pair<const char*, size_t> cases[] = {
      {"0", 6}, {" 3 ", 3}, {"+3", 3}, {"-3", 6}, {"x", 6}, {"", 6}, {"12", 12},
  };
  for (const auto& [text, want] : cases) {
    ScopedEnv env("ZORVANE_L2P_ROOT_TRIE_TASKS", text);
    EXPECT_EQ(nwa_builder::root_trie_task_count(6), want) << "'" << text << "'";
  }
  ScopedEnv unset("ZORVANE_L2P_ROOT_TRIE_TASKS", nullptr);
  EXPECT_EQ(nwa_builder::root_trie_task_count(6), 6u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing

#include <gtest/gtest.h>

#include <cstdlib>

#include "tokenizer_test_support.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

using testing::make_tokenizer;
using testing::StateSpec;
using V = std::vector<uint32_t>;
using OptV = std::optional<V>;

// Ten states; state 0 fans out by `roots`; 5 -a-> 6 (accepts 0), 9 -b-> 8
// (accepts 1); the rest are idle. `extra` adds specs by state id.
Tokenizer rooted(V roots, std::vector<std::pair<uint32_t, StateSpec>> extra = {}) {
  std::vector<StateSpec> specs(10);
  specs[0].eps = roots;
  specs[5] = {{{'a', 6}}, {}, {}, {0}};
  specs[6] = {{}, {}, {0}, {}};
  specs[9] = {{{'b', 8}}, {}, {}, {1}};
  specs[8] = {{}, {}, {1}, {}};
  for (auto& [s, spec] : extra) specs[s] = spec;
  return make_tokenizer(2, specs);
}

TEST(DispatchRoots, WhichStatesQualify) {
  struct Case {
    const char* name;
    Tokenizer t;
    OptV roots;
    OptV sorted;
  };
  std::vector<Case> cases;
  cases.push_back({"two roots", rooted({5, 9}), V{5, 9}, V{5, 9}});
  cases.push_back({"as stored", rooted({9, 5, 9}), V{9, 5, 9}, V{5, 9}});
  cases.push_back({"one root", rooted({5}), std::nullopt, std::nullopt});
  cases.push_back({"state 0 reads a byte",
                   rooted({5, 9}, {{0, {{{'a', 6}}, {5, 9}, {}, {}}}}), std::nullopt, std::nullopt});
  cases.push_back({"root with epsilon edges", rooted({5, 9}, {{5, {{}, {6}, {}, {}}}}),
                   std::nullopt, std::nullopt});
  cases.push_back({"no states", Tokenizer::from_parts(DFA(), 0, nullptr), std::nullopt,
                   std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = c.t.deterministic_dispatch_roots();
    EXPECT_EQ(roots ? OptV(V(roots->begin(), roots->end())) : std::nullopt, c.roots);
    auto sorted = c.t.sorted_deterministic_dispatch_roots();
    EXPECT_EQ(sorted ? OptV(**sorted) : std::nullopt, c.sorted);
    V reset = testing::vec(c.t.deterministic_reset_states());
    EXPECT_EQ(reset, c.roots.value_or(V{}));
  }
}

TEST(DispatchRoots, ScalarDispatchAndTerminalRoots) {
  Tokenizer t = rooted({5, 9});
  EXPECT_TRUE(t.has_scalar_deterministic_dispatch());
  EXPECT_EQ(t.terminal_dispatch_root_candidate(0), 5u);
  EXPECT_EQ(t.terminal_dispatch_root_candidate(1), 9u);
  EXPECT_EQ(t.terminal_scalar_dispatch_root(0), 5u);
  EXPECT_EQ(t.terminal_scalar_dispatch_root(1), 9u);
  EXPECT_EQ(t.scalar_physical_component_states(5), (V{5, 6}));
  EXPECT_EQ(t.disjoint_dispatch_components(), (std::optional<std::vector<V>>({{5, 6}, {8, 9}})));

  // A component below a root that reaches an epsilon state is not scalar.
  Tokenizer eps = rooted({5, 9}, {{6, {{}, {7}, {0}, {}}}});
  EXPECT_FALSE(eps.has_scalar_deterministic_dispatch());
  EXPECT_EQ(eps.scalar_physical_component_states(5), std::nullopt);
  EXPECT_EQ(eps.terminal_scalar_dispatch_root(0), std::nullopt);
  EXPECT_EQ(eps.terminal_scalar_dispatch_root(1), 9u);

  // A terminal in the futures of two roots has no candidate.
  Tokenizer shared = rooted({5, 9}, {{9, {{{'b', 8}}, {}, {}, {0, 1}}}});
  EXPECT_EQ(shared.terminal_dispatch_root_candidate(0), std::nullopt);

  // A terminal accepted at state 0 has no root, even without epsilon edges.
  Tokenizer flat = make_tokenizer(2, {{{{'a', 1}}, {}, {1}, {0}}, {{}, {}, {0}, {}}});
  EXPECT_EQ(flat.terminal_dispatch_root_candidate(1), std::nullopt);
  EXPECT_EQ(flat.terminal_dispatch_root_candidate(0), 0u);
  EXPECT_EQ(flat.terminal_scalar_dispatch_root(0), 0u);
  EXPECT_EQ(flat.scalar_physical_component_states(0), (V{0, 1}));
  EXPECT_FALSE(flat.has_scalar_deterministic_dispatch());  // no roots
}

// The two proof switches are read once per process, so each setting runs in
// a fresh child process. The child exits 0 when every scalar root is as
// expected: the checked and the traversal-only roads answer like the proof.
TEST(DispatchRoots, ProofSwitchesAgreeWithTraversal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto roots_as_expected = [] {
    Tokenizer flat = make_tokenizer(2, {{{{'a', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}});
    Tokenizer eps = rooted({5, 9}, {{6, {{}, {7}, {0}, {}}}});
    bool ok = flat.terminal_scalar_dispatch_root(0) == 0u &&
              eps.terminal_scalar_dispatch_root(0) == std::nullopt &&
              eps.terminal_scalar_dispatch_root(1) == 9u;
    std::exit(ok ? 0 : 1);
  };
  for (const char* name : {"ZORVANE_ASSERT_GLOBAL_SCALAR_PROOF", "ZORVANE_DISABLE_GLOBAL_SCALAR_PROOF"}) {
    EXPECT_EXIT(
        {
          setenv(name, "", 1);  // presence alone switches it on
          roots_as_expected();
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

TEST(DispatchRoots, BoundedComponentTraversal) {
  Tokenizer t = rooted({5, 9}, {{5, {{{'a', 6}, {'b', 5}}, {}, {}, {0}}}});
  struct Case {
    uint32_t root;
    size_t max_states;
    size_t max_transitions;
    OptV expected;
  };
  const std::vector<Case> cases = {
      {5, 0, 10, std::nullopt},  {5, 1, 10, std::nullopt}, {5, 2, 10, V{5, 6}},
      {5, 2, 0, std::nullopt},   {5, 2, 1, std::nullopt},  {5, 2, 2, V{5, 6}},
      {6, 1, 0, V{6}},           {1, 1, 0, V{1}},          {12, 4, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.scalar_physical_component_states_bounded(c.root, c.max_states, c.max_transitions),
              c.expected)
        << c.root << " " << c.max_states << " " << c.max_transitions;
  }
  // A self-loop alone is a transition to examine.
  Tokenizer loop = rooted({5, 9}, {{6, {{{'a', 6}}, {}, {0}, {0}}}});
  EXPECT_EQ(loop.scalar_physical_component_states_bounded(6, 4, 0), std::nullopt);
  EXPECT_EQ(loop.scalar_physical_component_states_bounded(6, 1, 1), V{6});
}

TEST(DispatchRoots, DisjointComponents) {
  using Comps = std::optional<std::vector<V>>;
  EXPECT_EQ(rooted({5, 9}).disjoint_dispatch_components(), (Comps{{{5, 6}, {8, 9}}}));
  // Two roots whose components share state 6.
  EXPECT_EQ(rooted({5, 9}, {{9, {{{'b', 6}}, {}, {}, {0}}}}).disjoint_dispatch_components(),
            std::nullopt);
  // A root that reaches the start state.
  EXPECT_EQ(rooted({5, 9}, {{6, {{{'a', 0}}, {}, {0}, {}}}}).disjoint_dispatch_components(),
            std::nullopt);
  // Repeated roots claim the same component twice.
  EXPECT_EQ(rooted({5, 9, 5}).disjoint_dispatch_components(), std::nullopt);
}

}  // namespace
}  // namespace zorvane::lexer

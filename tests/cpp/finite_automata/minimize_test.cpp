// Acyclic and cyclic minimisation and the canonical renumbering.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "zorvane/finite_automata/determinize.hpp"
#include "zorvane/finite_automata/minimize_acyclic.hpp"
#include "zorvane/finite_automata/minimize_cyclic.hpp"
#include "label_test_support.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::finite_automata::unweighted_u32 {
namespace {

using dfa::DFA;
using minimize_acyclic::minimize_acyclic;
using minimize_acyclic::reindex_minimized_acyclic_dfa;
using minimize_acyclic::reindex_minimized_acyclic_order;
using minimize_acyclic::reverse_topological_order;
using minimize_cyclic::minimize_cyclic;
using testing::invariant_message;

DFA dfa_of(std::vector<std::pair<bool, std::map<Label, StateId>>> states, StateId start = 0) {
  DFA d;
  for (auto& [acc, tr] : states) d.states.push_back({acc, std::move(tr)});
  d.start_state = start;
  return d;
}

// Number of distinct behaviours among the reachable states, words up to
// `bound` long. With `accept_only`, behaviour is the accepted language and
// the empty language (dead states) is not counted; otherwise it is the
// per-word outcome (no path / rejects / accepts).
size_t distinct_classes(const DFA& d, size_t bound, bool accept_only) {
  std::set<std::vector<uint8_t>> seen;
  for (uint32_t s : testing::reachable(d)) {
    auto o = testing::dfa_outcomes(d, s, bound);
    if (accept_only) {
      auto lang = testing::language_of(o);
      if (std::find(lang.begin(), lang.end(), true) == lang.end()) continue;
      o.assign(lang.begin(), lang.end());
    }
    seen.insert(o);
  }
  return seen.size();
}

TEST(ReverseTopologicalOrder, PostOrderByAscendingLabel) {
  //   0 -(-1)-> 1 -(0)-> 3, 0 -(1)-> 2 -(0)-> 3, 4 unreachable, 1 -(2)-> 9 (out of range)
  const DFA d = dfa_of({{false, {{-1, 1}, {1, 2}}}, {false, {{0, 3}, {2, 9}}}, {false, {{0, 3}}},
                        {true, {}}, {true, {{0, 3}}}});
  EXPECT_EQ(reverse_topological_order(d), (std::vector<size_t>{3, 1, 2, 0}));
  DFA bad = d;
  bad.start_state = 5;
  EXPECT_EQ(invariant_message([&] { (void)reverse_topological_order(bad); }),
            "index out of bounds: the len is 5 but the index is 5");
  EXPECT_EQ(invariant_message([&] { (void)reverse_topological_order(DFA()); }),
            "index out of bounds: the len is 0 but the index is 0");
  // A deep chain needs no deep call stack.
  DFA chain;
  chain.states.resize(200000);
  for (StateId i = 0; i + 1 < chain.states.size(); ++i) chain.add_transition(i, 1, i + 1);
  chain.states.back().is_accepting = true;
  const auto order = reverse_topological_order(chain);
  ASSERT_EQ(order.size(), chain.states.size());
  EXPECT_EQ(order.front(), chain.states.size() - 1);
  EXPECT_EQ(order.back(), 0u);
}

TEST(MinimizeAcyclic, Examples) {
  struct Case {
    const char* name;
    DFA input;
    DFA expected;
  };
  const Case cases[] = {
      {"no states", DFA(), DFA()},
      {"start reaches no accepting state",
       dfa_of({{false, {{1, 1}, {2, 2}}}, {false, {}}, {false, {{3, 1}}}}), DFA::new_()},
      {"two accepting leaves merge; the dead leaf's edge goes",
       dfa_of({{false, {{1, 1}, {2, 2}, {3, 3}}}, {true, {}}, {true, {}}, {false, {}}}),
       dfa_of({{true, {}}, {false, {{1, 0}, {2, 0}}}}, 1)},
      {"unreachable states vanish",
       dfa_of({{true, {{4, 0}}}, {false, {{5, 2}}}, {true, {}}}, 1), dfa_of({{true, {}}, {false, {{5, 0}}}}, 1)},
      {"out-of-range target is dropped", dfa_of({{true, {{1, 7}}}}), dfa_of({{true, {}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimize_acyclic(c.input), c.expected) << c.name << "\n" << minimize_acyclic(c.input).debug();
  }
}

TEST(MinimizeAcyclic, GoldenPipeline) {
  const DFA determinized = dfa_of({{false, {{-1, 1}, {1, 2}}}, {false, {{0, 3}}}, {true, {{0, 3}}}, {true, {}}});
  const DFA minimized = minimize_acyclic(determinized);
  EXPECT_EQ(minimized.debug(),
            "DFA { states: [DFAState { is_accepting: true, transitions: {} }, "
            "DFAState { is_accepting: false, transitions: {0: 0} }, "
            "DFAState { is_accepting: true, transitions: {0: 0} }, "
            "DFAState { is_accepting: false, transitions: {-1: 1, 1: 2} }], start_state: 3 }");
  EXPECT_EQ(reindex_minimized_acyclic_dfa(minimized), minimized);
}

// "[zorvane/profile][minimize_acyclic] states=1024 transitions=1023
// classes=1024 topo_ms=D.DDD classify_ms=D.DDD build_ms=D.DDD total_ms=D.DDD\n"
bool is_minimize_profile_line(std::string_view text) {
  const std::string_view head =
      "[zorvane/profile][minimize_acyclic] states=1024 transitions=1023 classes=1024";
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  for (std::string_view key : {" topo_ms=", " classify_ms=", " build_ms=", " total_ms="}) {
    if (!text.starts_with(key)) return false;
    text.remove_prefix(key.size());
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0 || text.size() < digits + 4 || text[digits] != '.') return false;
    for (size_t k = 1; k <= 3; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(text[digits + k]))) return false;
    }
    text.remove_prefix(digits + 4);
  }
  return text == "\n";
}

TEST(MinimizeAcyclic, ProfileLineFromThe1024thState) {
  auto chain = [](size_t n) {
    DFA d;
    d.states.resize(n);
    for (StateId i = 0; i + 1 < n; ++i) d.add_transition(i, static_cast<Label>(i % 3), i + 1);
    d.states.back().is_accepting = true;
    return d;
  };
  std::string quiet, loud;
  {
    test_support::ScopedEnv env("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    (void)minimize_acyclic(chain(1023));
    quiet = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    (void)minimize_acyclic(chain(1024));
    loud = ::testing::internal::GetCapturedStderr();
  }
  ::testing::internal::CaptureStderr();
  (void)minimize_acyclic(chain(1024));
  const std::string unset = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(quiet, "");
  EXPECT_EQ(unset, "");
  EXPECT_TRUE(is_minimize_profile_line(loud)) << loud;
}

TEST(ReindexMinimizedAcyclic, StartLastAndSmallestLabelLeafFirst) {
  // start 2: -(3)-> 0 (leaf), -(-5)-> 1 -(0)-> 3 (leaf)
  const DFA d = dfa_of({{true, {}}, {false, {{0, 3}}}, {false, {{3, 0}, {-5, 1}}}, {true, {}}}, 2);
  const auto r = reindex_minimized_acyclic_order(d);
  EXPECT_EQ(r.order, (std::vector<size_t>{3, 1, 0, 2}));
  EXPECT_EQ(r.old_to_new, (std::vector<StateId>{2, 1, 3, 0}));
  EXPECT_EQ(r.new_start, 3u);
  const DFA out = reindex_minimized_acyclic_dfa(d);
  EXPECT_EQ(out, dfa_of({{true, {}}, {false, {{0, 0}}}, {true, {}}, {false, {{-5, 1}, {3, 2}}}}, 3));

  DFA with_unreachable = d;
  with_unreachable.states.push_back({true, {{1, 0}}});
  const auto r2 = reindex_minimized_acyclic_order(with_unreachable);
  EXPECT_EQ(r2.old_to_new.back(), kNoState);
  EXPECT_EQ(reindex_minimized_acyclic_dfa(with_unreachable), out);

  const auto empty = reindex_minimized_acyclic_order(DFA());
  EXPECT_TRUE(empty.order.empty());
  EXPECT_TRUE(empty.old_to_new.empty());
  EXPECT_EQ(empty.new_start, 0u);
  EXPECT_EQ(reindex_minimized_acyclic_dfa(DFA()), DFA());
}

TEST(MinimizeCyclic, Examples) {
  struct Case {
    const char* name;
    DFA input;
    DFA expected;
  };
  const Case cases[] = {
      {"no states", DFA(), DFA()},
      {"start out of range", dfa_of({{true, {{1, 0}}}}, 1), DFA::new_()},
      {"self-loop kept apart from a state without transitions",
       dfa_of({{false, {{1, 1}, {2, 2}}}, {false, {{0, 1}}}, {false, {}}}),
       dfa_of({{false, {{1, 1}, {2, 2}}}, {false, {{0, 1}}}, {false, {}}})},
      {"two states without transitions merge",
       dfa_of({{false, {{1, 1}, {2, 2}}}, {false, {}}, {false, {}}}),
       dfa_of({{false, {{1, 1}, {2, 1}}}, {false, {}}})},
      {"unreachable states vanish, the start becomes 0",
       dfa_of({{true, {}}, {true, {}}, {false, {{4, 1}, {8, 9}}}}, 2), dfa_of({{false, {{4, 1}}}, {true, {}}})},
      {"a cycle folds onto itself", dfa_of({{true, {{1, 1}}}, {true, {{1, 0}}}}), dfa_of({{true, {{1, 0}}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimize_cyclic(c.input), c.expected) << c.name << "\n" << minimize_cyclic(c.input).debug();
  }
}

TEST(MinimizeCyclic, OtherClassesFollowTheirSmallestMember) {
  // start 3; classes: {3}, {0, 2} (accepting, equivalent), {1}.
  const DFA d = dfa_of({{true, {}}, {false, {{0, 2}}}, {true, {}}, {false, {{1, 2}, {2, 1}, {3, 0}}}}, 3);
  EXPECT_EQ(minimize_cyclic(d), dfa_of({{false, {{1, 1}, {2, 2}, {3, 1}}}, {true, {}}, {false, {{0, 1}}}}));
}

// Random acyclic DFAs: the result accepts the same language and has exactly
// as many states as there are distinct non-empty languages among reachable
// states (one state when the start's language is empty).
TEST(MinimizeAcyclicProperty, LanguageAndMinimalStateCount) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 800; ++iter) {
    // Copies add states, not behaviours, so the base size bounds the word
    // length that tells two states apart.
    const DFA base = testing::random_acyclic_dfa(rng, 6);
    const DFA d = iter % 2 == 1 ? testing::with_redundant_copies(rng, base) : base;
    const size_t bound = base.states.size() + 1;
    ASSERT_TRUE(d.compute_is_acyclic());
    const DFA m = minimize_acyclic(d);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << "\ninput " << d.debug() << "\nresult "
                                      << m.debug());
    EXPECT_EQ(testing::language_of(testing::dfa_outcomes(m, m.start_state, bound)),
              testing::language_of(testing::dfa_outcomes(d, d.start_state, bound)));
    const size_t want = std::max<size_t>(1, distinct_classes(d, bound, /*accept_only=*/true));
    EXPECT_EQ(m.states.size(), want);
    EXPECT_TRUE(m.compute_is_acyclic());
    EXPECT_EQ(minimize_acyclic(m), m);
  }
}

// Canonical numbering: inputs of one language, however numbered and padded,
// end in the same DFA after minimisation and renumbering.
TEST(MinimizeAcyclicProperty, CanonicalNumberingIgnoresTheInputsShape) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 400; ++iter) {
    const DFA d = testing::random_acyclic_dfa(rng, 8);
    // Same language: permute ids, split a state into two copies, add junk.
    const size_t n = d.states.size();
    const auto perm = testing::random_permutation(rng, n + 2);
    DFA shaped;
    shaped.states.resize(n + 2);
    for (size_t s = 0; s < n; ++s) {
      auto& to = shaped.states[perm[s]];
      to.is_accepting = d.states[s].is_accepting;
      for (const auto& [label, target] : d.states[s].transitions) to.transitions[label] = perm[target];
    }
    // State perm[n] is a copy of the start; perm[n + 1] is unreachable junk
    // pointing into the automaton.
    shaped.states[perm[n]] = shaped.states[perm[d.start_state]];
    shaped.states[perm[n + 1]] = {true, {{0, perm[d.start_state]}}};
    shaped.start_state = perm[n];

    const DFA a = reindex_minimized_acyclic_dfa(minimize_acyclic(d));
    const DFA b = reindex_minimized_acyclic_dfa(minimize_acyclic(shaped));
    EXPECT_EQ(a, b) << "iteration " << iter << "\n" << d.debug() << "\n" << shaped.debug();
    EXPECT_EQ(reindex_minimized_acyclic_dfa(a), a);
  }
}

// Determinise then minimise, end to end, against the NFA's language.
TEST(MinimizeAcyclicProperty, DeterminizeThenMinimizeKeepsTheNfaLanguage) {
  std::mt19937 rng(31337);
  for (int iter = 0; iter < 400; ++iter) {
    const auto n = testing::random_acyclic_nfa(rng, 7);
    const DFA m = minimize_acyclic(determinize::determinize(n));
    const size_t bound = n.states.size() + 1;
    EXPECT_EQ(testing::language_of(testing::dfa_outcomes(m, m.start_state, bound)),
              testing::language_of(testing::nfa_outcomes(n, bound)))
        << "iteration " << iter << "\n" << m.debug();
  }
}

// Random DFAs with cycles, self-loops, out-of-range targets and starts: the
// result behaves like the input on every word (no path / rejects / accepts)
// and has one state per distinct behaviour among reachable states.
TEST(MinimizeCyclicProperty, BehaviourAndMinimalStateCount) {
  std::mt19937 rng(424242);
  for (int iter = 0; iter < 800; ++iter) {
    // Copies add states, not behaviours, so the base size bounds the word
    // length that tells two states apart.
    const DFA base = testing::random_dfa(rng, 6);
    const DFA d = iter % 2 == 1 ? testing::with_redundant_copies(rng, base) : base;
    const size_t bound = base.states.size() + 1;
    const DFA m = minimize_cyclic(d);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << "\ninput " << d.debug() << "\nresult "
                                      << m.debug());
    EXPECT_EQ(m.start_state, 0u);
    if (d.start_state >= d.states.size()) {
      EXPECT_EQ(m, DFA::new_());
      continue;
    }
    EXPECT_EQ(testing::dfa_outcomes(m, m.start_state, bound), testing::dfa_outcomes(d, d.start_state, bound));
    EXPECT_EQ(m.states.size(), distinct_classes(d, bound, /*accept_only=*/false));
    EXPECT_EQ(minimize_cyclic(m), m);
    EXPECT_EQ(minimize_cyclic(d), m);
  }
}

}  // namespace
}  // namespace zorvane::finite_automata::unweighted_u32

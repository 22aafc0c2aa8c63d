// The fused native program compiler against the established road.
#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include "parser_dwa/templates/compile_dfa/characterization_test_support.hpp"
#include "parser_dwa/templates/compile_dfa/template_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/default_specialization.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"

namespace zorvane::parser_dwa::templates::native::program {
namespace {

using namespace compile_dfa::testing;
using Table = artifact::HandOverTable;
constexpr std::nullopt_t N = std::nullopt;
constexpr ProgramCompiler kChecked{true, true};

StackMatcher S(uint32_t s) { return StackMatcher::single(s); }
const StackMatcher kAny = StackMatcher::any();

TEST(ProgramCompiler, SmallCharacterizations) {
  TerminalCharacterization none;
  auto empty = kChecked.compile(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (CommitTemplateDfas{DFA::new_(), DFA(), DFA(), {N}, {N}, {}}));

  TerminalCharacterization accept_now;
  accept_now.escapes = {{{}, {}}};
  EXPECT_EQ(kChecked.compile(accept_now)->pop, dfa_of(1, {0}, {}));

  // States([]) contributes nothing; a reduce to a nonterminal without state
  // is ignored: both compile like no entries at all.
  TerminalCharacterization dead;
  dead.escapes = {{{StackMatcher{StackMatcher::Kind::States, 0, {}}}, {1}}};
  dead.reduces = {{{S(1)}, 7}};
  EXPECT_EQ(kChecked.compile(dead), empty);

  // A READ of 3 beside a pop of 5; with a DEFAULT pop instead, 3 may also
  // push 4 (wildcard reading), so it is no READ.
  TerminalCharacterization read;
  read.escapes = {{{S(3)}, {3}}, {{S(5)}, {4}}};
  auto r = kChecked.compile(read);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read.transition_count(), 1u);
  EXPECT_EQ(r->pop.states[0].transitions.size(), 1u);
  read.escapes[1].pop = {kAny};
  r = kChecked.compile(read);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read.transition_count(), 0u);
  EXPECT_EQ(r->pop.states[0].transitions.size(), 2u);  // 3 and DEFAULT
}

TEST(ProgramCompiler, NativeNfaSharesSuffixes) {
  TerminalCharacterization c;
  c.escapes = {{{}, {1, 2}}, {{}, {3, 2}}};
  auto nfa = build_native_template_nfa(c);
  ASSERT_TRUE(nfa.has_value());
  // 0 start, 1 accept, 2 pushes 2 (shared), 3 pushes 1, 4 pushes 3.
  EXPECT_EQ(nfa->states.size(), 5u);
  EXPECT_EQ(nfa->states[2].transitions.at(P(2)), std::vector<StateId>{1});

  // Pop chains share (target, matcher) suffixes; the first matcher never is.
  TerminalCharacterization pops;
  pops.escapes = {{{S(1), kAny, S(9)}, {}}, {{S(2), kAny, S(9)}, {}}};
  EXPECT_EQ(build_native_template_nfa(pops)->states.size(), 4u);
}

TEST(ProgramCompiler, ReservedCoordinates) {
  const std::vector<std::pair<TerminalCharacterization, std::string>> cases = {
      {{{{{}, {0x7FFFFFFE}}}, {}, {}, {}, {}}, "template stack symbol 2147483646 uses a reserved coordinate"},
      {{{{{S(0x7FFFFFFE)}, {}}}, {}, {}, {}, {}}, "template stack symbol 2147483646 uses a reserved coordinate"},
      {{{{{StackMatcher::many({1, 0xFFFFFFFF})}, {}}}, {}, {}, {}, {}},
       "template stack symbol 4294967295 uses a reserved coordinate"},
  };
  for (const auto& [c, message] : cases) EXPECT_EQ(kChecked.compile(c).error(), message);
  TerminalCharacterization top;
  top.escapes = {{{S(0x7FFFFFFD)}, {0x7FFFFFFD}}};
  EXPECT_TRUE(kChecked.compile(top).has_value());
}

TEST(ProgramCompiler, CyclicCharacterizationIsRefusedNotFatal) {
  TerminalCharacterization c;
  c.reduces = {{{S(1)}, 0}};
  c.nt_rereduces = {{0, {}, 1}, {1, {}, 0}};
  c.all_nts = {0, 1};
  EXPECT_EQ(kChecked.compile(c).error(), "native template NFA is cyclic");
  const NativeCompileError e{3, "native template NFA is cyclic"};
  EXPECT_EQ(to_error(e).display(),
            "Compilation error: terminal 3 template compilation failed: native template NFA is cyclic; refusing "
            "table fallback");
}

TEST(ProgramCompiler, SubsetConstructionReadsDefaultAsFallback) {
  // 0 --DEFAULT--> 1 (accepting), 0 --5--> 2 --push 1--> 1, 0 --push 7--> 1.
  LabelNfa nfa = LabelNfa::new_();
  for (int i = 0; i < 2; ++i) nfa.add_state();
  nfa.states[1].is_accepting = true;
  nfa.add_transition(0, D, 1);
  nfa.add_transition(0, 5, 2);
  nfa.add_transition(2, P(1), 1);
  nfa.add_transition(0, P(7), 1);
  auto d = bounded_fallback_subset_construction(nfa);
  ASSERT_TRUE(d.has_value());
  // push 7 -> {1}; 5 -> {1, 2} (DEFAULT joins the pop); DEFAULT -> {1}.
  EXPECT_EQ(*d, dfa_of(3, {1, 2}, {{0, P(7), 1}, {0, 5, 2}, {0, D, 1}, {2, P(1), 1}}));
  EXPECT_FALSE(bounded_fallback_subset_construction(nfa, 5).has_value());
}

TEST(ProgramCompiler, ReductionKeepsDeadOverrides) {
  // Symbol 5 leads nowhere but must still override DEFAULT after reduction.
  const DFA d = dfa_of(3, {2}, {{0, 5, 1}, {0, D, 2}});
  EXPECT_EQ(reduce_fallback_acyclic(d).value(), dfa_of(3, {0}, {{1, 5, 2}, {1, D, 0}}, 1));
  EXPECT_EQ(reduce_fallback_acyclic(DFA()).value(), DFA::new_());
  EXPECT_EQ(reduce_fallback_acyclic(dfa_of(2, {}, {{0, 1, 1}})).value(), DFA::new_());
  EXPECT_EQ(reduce_fallback_acyclic(dfa_of(1, {}, {{0, 1, 0}})).error(), "native template DFA is cyclic");
}

// Positions j and j + n of 2n pops are both symbol 0: after n pops the
// subset construction must remember which positions held 0 (2^n sets), so
// it exhausts its budget and hands over to the general road.
TEST(ProgramCompiler, BudgetExhaustionTakesTheGeneralRoad) {
  TerminalCharacterization c;
  const size_t n = 12;
  for (size_t j = 0; j < n; ++j) {
    MatcherList pop(2 * n, kAny);
    pop[j] = pop[j + n] = S(0);
    c.escapes.push_back({pop, {1}});
  }
  auto nfa = build_native_template_nfa(c);
  ASSERT_TRUE(nfa.has_value());
  EXPECT_FALSE(bounded_fallback_subset_construction(*nfa).has_value());
  auto checked = kChecked.compile(c);  // validation compares with the reference
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(ProgramCompiler({false, true}).compile(c), checked);
}

TEST(ProgramCompiler, CompileRaw) {
  EXPECT_EQ(kChecked.compile_raw(dfa_of(2, {}, {{0, 1, 1}, {1, 2, 0}})).error(), "native template DFA is cyclic");
  // Already in the scalar reading: split as it stands.
  const DFA scalar = dfa_of(3, {2}, {{0, 4, 1}, {1, P(4), 2}});
  EXPECT_EQ(kChecked.compile_raw(scalar), dense_split(scalar));
  const DFA wildcard = dfa_of(3, {1}, {{0, D, 1}, {0, 5, 2}});
  EXPECT_EQ(kChecked.compile_raw(wildcard),
            dense_split(compile_dfa::specialize_template_dfa_defaults_for_commit_determinized(wildcard)));
  EXPECT_EQ(kChecked.compile_raw(dfa_of(3, {2}, {{0, P(1), 1}, {1, 4, 2}})).error(),
            "template violates POP/READ/PUSH phase discipline");
}

// Differential on random characterizations: with validation every compile is
// checked against the established road (language, then split equality);
// with and without reduction; and a parallel run equals a sequential one.
TEST(ProgramCompiler, MatchesTheEstablishedRoad) {
  std::mt19937 rng(99);
  std::vector<TerminalCharacterization> cs;
  for (int i = 0; i < 300; ++i) cs.push_back(random_characterization(rng, 5));
  for (const ProgramCompiler pc : {ProgramCompiler{true, true}, ProgramCompiler{true, false}}) {
    std::vector<std::expected<CommitTemplateDfas, std::string>> parallel(cs.size());
    tbb::parallel_for(size_t{0}, cs.size(), [&](size_t i) { parallel[i] = pc.compile(cs[i]); });
    for (size_t i = 0; i < cs.size(); ++i) {
      auto sequential = pc.compile(cs[i]);
      ASSERT_TRUE(sequential.has_value()) << i << ": " << sequential.error();
      EXPECT_EQ(parallel[i], sequential) << i;
      // The established road's split of the compiled automaton's language.
      auto reference = compile_dfa::Templates::dfas_from_characterizations({{0, cs[i]}});
      const auto r = compile_dfa::specialize_template_dfa_defaults_for_commit_determinized(reference.at(0));
      EXPECT_TRUE(compile_dfa::try_split_commit_template_dfas(r).has_value()) << i;
    }
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::native::program

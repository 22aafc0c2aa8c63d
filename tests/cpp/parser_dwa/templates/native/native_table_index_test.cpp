// The native pipeline: the table index, the characterisation context (equal
// to the reference engine on textbook, JSON and random grammars, whatever
// the thread count) and selected-terminal program compilation.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <random>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/characterize/characterization_sim.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/characterize/completion.hpp"
#include "zorvane/parser_dwa/templates/native/compile_selected.hpp"

namespace zorvane::parser_dwa::templates::native {
namespace {

using characterize::InitialEscape;
using glr::Action;
using glr::GLRTable;
using M = characterize::StackMatcher;
using test_support::ScopedEnv;

using characterize::testing::blank_table;
GLRTable blank(uint32_t n, uint32_t terminals) { return blank_table(n, terminals); }

NativeTableIndex index_of(const GLRTable& t) {
  auto ix = NativeTableIndex::create(t, std::vector<bool>(t.num_terminals, true));
  EXPECT_TRUE(ix) << ix.error();
  return std::move(*ix);
}

TEST(NativeTableIndexTest, RefusesMalformedTables) {
  GLRTable t = blank(3, 2);
  EXPECT_EQ(NativeTableIndex::create(t, {true}).error(), "selected template mask must cover the terminal domain");
  EXPECT_EQ(NativeTableIndex::create(t, {true, true, true}).error(),
            "selected template mask must cover the terminal domain");
  GLRTable rows = t;
  rows.action.resize(4);
  EXPECT_EQ(NativeTableIndex::create(rows, {true, true}).error(),
            "compiler table contains rows outside its state coordinate");
  GLRTable go = t;
  go.goto_rows[1].insert(0, glr::ShiftTarget{3, false});
  EXPECT_EQ(NativeTableIndex::create(go, {true, true}).error(), "compiler GOTO from state 1 targets missing state 3");
  GLRTable fwd = t;
  fwd.forwarded_shifts.insert({3, 0});
  EXPECT_EQ(NativeTableIndex::create(fwd, {true, true}).error(),
            "forwarded shift lies outside the compiler state coordinate");
  GLRTable eof_fwd = t;
  eof_fwd.forwarded_shifts.insert({1, glr::kEndOfInput});
  NativeTableIndex ix = index_of(eof_fwd);
  EXPECT_EQ(ix.finish({std::nullopt, 1}).error(),
            "finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit");
}

TEST(NativeTableIndexTest, SignaturesGroupsAndPlainTerminals) {
  // Terminals 0 and 1: equal shifts from distinct action objects; 2: a split
  // with both sides; 3: acts nowhere but has a forwarded cell; 4: nowhere.
  GLRTable t = blank(4, 5);
  t.action[1].insert(0, Action::shift(2, false));
  t.action[1].insert(1, Action::shift(2, false));
  t.action[2].insert(2, glr::action::Split{glr::ShiftTarget{3, false}, {{0, 1}}, false});
  t.action[2].insert(glr::kEndOfInput, Action::accept());
  t.forwarded_shifts.insert({2, 3});
  NativeTableIndex ix = index_of(t);
  EXPECT_EQ(ix.action_groups(), (std::vector<std::vector<uint32_t>>{{0, 1}, {2}, {3}, {4}}));
  EXPECT_EQ(ix.sparse_signature(3), (std::vector<SignatureCell>{{2, kNoActionId, true}}));
  EXPECT_EQ(ix.plain_terminals(), (std::set<uint32_t>{0, 1, 4}));
  EXPECT_EQ(ix.eof_states(), std::vector<uint32_t>{2});
  EXPECT_EQ(ix.eof_accept_states(), std::vector<uint32_t>{2});
  EXPECT_EQ(ix.unique_actions(), 2u);
  EXPECT_EQ(ix.logical_actions(), 3u);
  for (uint32_t term = 0; term < 5; ++term) ix.validate_sparse_signature(term);
  ScopedEnv off("ZORVANE_DISABLE_CHARACTERIZATION_QUOTIENT", "1");
  EXPECT_EQ(ix.action_groups().size(), 5u);
}

TEST(NativeContextTest, ShiftSkipAndFinish) {
  GLRTable t = blank(6, 2);
  t.action[1].insert(0, Action::shift(4, false));
  t.action[2].insert(0, Action::shift(5, true));
  t.action[3].insert(1, Action::skip());
  t.action[1].insert(glr::kEndOfInput, Action::accept());
  t.action[2].insert(glr::kEndOfInput, Action::reduce(0, 1));
  NativeTableIndex ix = index_of(t);
  EXPECT_EQ(ix.characterize_terminal(0)->escapes,
            (std::vector<InitialEscape>{{{M::single(1)}, {1, 4}}, {{M::single(2)}, {5}}}));
  EXPECT_EQ(ix.characterize_terminal(1)->escapes, (std::vector<InitialEscape>{{{M::single(3)}, {3}}}));

  auto two = ix.finish({std::nullopt, 2});
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->characterization.escapes, (std::vector<InitialEscape>{{{M::single(1), M::any()}, {}}}));
  EXPECT_EQ(two->characterization.reduces, (std::vector<characterize::InitialReduce>{{{M::single(2)}, 0}}));
  EXPECT_FALSE(two->eof_non_reduction);
  // A nullable start without an end-of-input action may finish at once.
  auto nullable = ix.finish({4u, 1});
  ASSERT_TRUE(nullable) << nullable.error();
  EXPECT_EQ(nullable->characterization.escapes,
            (std::vector<InitialEscape>{{{M::single(1)}, {}}, {{M::single(4)}, {}}}));
  {
    ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");  // the reference agrees
    EXPECT_EQ(ix.finish({4u, 2})->characterization.escapes.size(), 2u);
  }
  EXPECT_EQ(ix.finish({std::nullopt, 3}).error(), "finish transfer requires canonical return_pop 1|2, got 3");
  EXPECT_EQ(ix.finish({6u, 1}).error(), "finish transfer nullable child start 6 outside 6 states");
  // Completion: an accepting state is an escape that keeps it.
  auto done = ix.completion();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->escapes, (std::vector<InitialEscape>{{{M::single(1)}, {1}}}));
  EXPECT_EQ(done, characterize::characterize_completion_domain(t));

  GLRTable mixed = t;
  mixed.action[2].insert(glr::kEndOfInput, glr::action::Split{std::nullopt, {{0, 1}}, true});
  EXPECT_EQ(index_of(mixed).finish({std::nullopt, 1}).error(),
            "finish transfer unsupported: child state 2 has a mixed accepting EOF Split");
}

using templates::testing::GrammarCase;

std::vector<GrammarCase> grammars() {
  std::vector<GrammarCase> out = templates::testing::textbook_and_json();
  std::mt19937 rng(32111);
  for (int i = 0; i < 20; ++i) out.push_back({"random " + std::to_string(i), glr::testing::random_grammar(rng), 3});
  return out;
}

// Native characterisations, the completion and compiled selections equal the
// reference ones, and 1 and 4 threads agree.
TEST(NativeDifferentialTest, NativeEqualsReference) {
  size_t compared = 0;
  for (const GrammarCase& g : grammars()) {
    auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals),
                                                             glr::GlrTableConstruction::LegacyRowBisim, false);
    ASSERT_TRUE(table) << table.error().display();
    NativeTableIndex ix = index_of(*table);
    const auto reference_index = characterize::build_characterization_index_for_terminal_count(*table, g.terminals);
    for (uint32_t t = 0; t < g.terminals; ++t) {
      auto native = ix.characterize_terminal(t);
      auto reference = characterize::try_characterize_terminal(*table, reference_index, t);
      ASSERT_EQ(native, reference) << g.name << " terminal " << t << ": "
                                   << (native ? native->debug() : native.error()) << " vs "
                                   << (reference ? reference->debug() : reference.error());
      ++compared;
    }
    EXPECT_EQ(ix.completion(), characterize::characterize_completion_domain(*table)) << g.name;
    for (uint32_t pop : {1u, 2u}) {
      for (std::optional<uint32_t> start : {std::optional<uint32_t>{}, std::optional<uint32_t>{0u}}) {
        auto native = ix.finish({start, pop});
        auto reference = characterize::characterize_finish_transfer(*table, {start.has_value(), start.value_or(0), pop});
        ASSERT_EQ(native.has_value(), reference.has_value()) << g.name << (native ? reference.error() : native.error());
        if (!native) {
          EXPECT_EQ(native.error(), reference.error()) << g.name;
          continue;
        }
        EXPECT_EQ(native->characterization, reference->first) << g.name << " pop " << pop;
        EXPECT_EQ(native->eof_non_reduction, reference->second) << g.name;
      }
    }

    auto count_escapes = [](const characterize::TerminalCharacterization& c) -> std::expected<size_t, std::string> {
      return c.escapes.size() + c.nt_escapes.size();
    };
    tbb::task_arena one(1), four(4);
    auto a = one.execute([&] { return compile_selected<size_t>(ix, count_escapes); });
    auto b = four.execute([&] { return compile_selected<size_t>(ix, count_escapes); });
    ASSERT_EQ(a.has_value(), b.has_value()) << g.name;
    if (!a) {
      EXPECT_EQ(a.error(), b.error()) << g.name;
      continue;
    }
    ASSERT_EQ(a->groups.size(), b->groups.size()) << g.name;
    for (size_t i = 0; i < a->groups.size(); ++i) {
      EXPECT_EQ(a->groups[i].terminals, b->groups[i].terminals) << g.name;
      EXPECT_EQ(*a->groups[i].program, *b->groups[i].program) << g.name;
    }
  }
  EXPECT_EQ(compared, 5 + 3 + 2 + 2 + 5 + 9 + 20 * 3u);
}

// A synthetic table with 320 states acting on one terminal, so the
// continuations run in chunks: the result equals the reference engine's with
// one thread and with four.
TEST(NativeDifferentialTest, ChunkedContinuationsMatch) {
  constexpr uint32_t kStates = 320;
  GLRTable t = blank(kStates, 1);
  // State s reduces to nonterminal s % 6 and gotos on A lead only to states
  // reducing to a larger nonterminal, so re-reductions cannot cycle.
  std::mt19937 rng(256);
  std::uniform_int_distribution<uint32_t> state(0, kStates - 1), len(0, 3), kind(0, 3);
  auto target_above = [&](uint32_t a) {
    uint32_t s = state(rng);
    while (s % 6 <= a) s = (s + 1) % kStates;
    return s;
  };
  for (uint32_t s = 0; s < kStates; ++s) {
    switch (kind(rng)) {
      case 0:
        t.action[s].insert(0, Action::shift(state(rng), s % 2 == 0));
        break;
      case 1:
        t.action[s].insert(0, Action::reduce(s % 6, len(rng)));
        break;
      case 2:
        t.action[s].insert(0, glr::action::Split{glr::ShiftTarget{state(rng), false}, {{s % 6, 1}}, false});
        break;
      default:
        t.action[s].insert(0, Action::skip());
        break;
    }
    for (uint32_t a = 0; a < 5; a += 2) t.goto_rows[s].insert(a, glr::ShiftTarget{target_above(a), a == 2});
  }
  NativeTableIndex ix = index_of(t);
  ASSERT_GE(ix.terminal_states(0).size(), 256u);
  const auto reference = characterize::try_characterize_terminal(
      t, characterize::build_characterization_index_for_terminal_count(t, 1), 0);
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_GT(reference->nt_escapes.size(), 100u);
  tbb::task_arena one(1), four(4);
  EXPECT_EQ(one.execute([&] { return ix.characterize_terminal(0); }), reference);
  EXPECT_EQ(four.execute([&] { return ix.characterize_terminal(0); }), reference);
}

// A split of 17 unit and 3 longer reductions with five gotos into its
// state: the native search applies only the unit reductions the exposed
// state has gotos for, with the same records as the reference.
TEST(NativeDifferentialTest, LargeUnitSplitMatches) {
  GLRTable t = blank(40, 1);
  glr::action::Split split;
  split.shift = glr::ShiftTarget{39, false};
  for (uint32_t nt = 0; nt < 17; ++nt) split.reduces.push_back({nt, 1});
  for (uint32_t nt = 17; nt < 20; ++nt) split.reduces.push_back({nt, 2});
  t.action[1].insert(0, split);
  for (uint32_t u = 2; u < 7; ++u) {
    t.goto_rows[u].insert(20 + u, glr::ShiftTarget{1, false});
    // Each exposed state has gotos for a few of the unit nonterminals.
    for (uint32_t nt = u; nt < 17; nt += 5) t.goto_rows[u].insert(nt, glr::ShiftTarget{10 + nt, nt % 2 == 0});
  }
  for (uint32_t s = 10; s < 27; ++s) t.action[s].insert(0, Action::shift(38, s % 3 == 0));
  NativeTableIndex ix = index_of(t);
  const auto reference = characterize::try_characterize_terminal(
      t, characterize::build_characterization_index_for_terminal_count(t, 1), 0);
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_GT(reference->nt_escapes.size(), 10u);
  EXPECT_EQ(ix.characterize_terminal(0), reference);
}

TEST(CompileSelectedTest, SharesProgramsAndReportsTheSmallestFailure) {
  // Terminals 0 and 1 differ by an Accept that contributes nothing, so they
  // form two action groups with one characterisation; 2 acts nowhere.
  GLRTable t = blank(4, 3);
  t.action[1].insert(0, Action::shift(2, false));
  t.action[1].insert(1, Action::shift(2, false));
  t.action[2].insert(1, Action::accept());
  NativeTableIndex ix = index_of(t);
  std::atomic<int> compiles = 0;
  auto compile = [&](const characterize::TerminalCharacterization& c) -> std::expected<int, std::string> {
    ++compiles;
    return static_cast<int>(c.escapes.size());
  };
  auto r = compile_selected<int>(ix, compile);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->action_groups, 3u);
  EXPECT_EQ(r->characterization_groups, 2u);
  ASSERT_EQ(r->groups.size(), 2u);
  EXPECT_EQ(r->groups[0].terminals, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(*r->groups[0].program, 1);
  EXPECT_EQ(r->groups[1].terminals, std::vector<uint32_t>{2});
  EXPECT_EQ(compiles.load(), 2);
  {
    ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");
    EXPECT_TRUE(compile_selected<int>(ix, compile));
  }

  auto failing = [](const characterize::TerminalCharacterization& c) -> std::expected<int, std::string> {
    if (c.escapes.empty()) return std::unexpected("no escape");
    return 0;
  };
  GLRTable u = blank(4, 3);
  u.action[1].insert(2, Action::shift(2, false));
  auto e = compile_selected<int>(index_of(u), failing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "terminal 0 template compilation failed: no escape; refusing table fallback");

  auto none = NativeTableIndex::create(u, {false, false, false});
  auto empty = compile_selected<int>(*none, failing);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->groups.empty());
  EXPECT_EQ(empty->action_groups, 0u);
}

TEST(CompileSelectedTest, ReductionCycleBecomesACompileError) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed("S -> a S | a S b S | c", 3),
                                                           glr::GlrTableConstruction::LegacyRowBisim, false);
  ASSERT_TRUE(table);
  NativeTableIndex ix = index_of(*table);
  auto program = program::ProgramCompiler::default_();
  auto r = compile_selected<artifact::CommitTemplateDfas>(ix, [&](const characterize::TerminalCharacterization& c) {
    return program.compile(c);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("terminal 1 template compilation failed: terminal characterization "
                                              "for terminal 1 contains a reduction cycle: ["))
      << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with("; refusing table fallback"));
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::native

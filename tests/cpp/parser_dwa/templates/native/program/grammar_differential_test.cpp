// Native commit programs of real GLR tables: textbook grammars, a JSON
// grammar and random grammars. With validation on, every compile is checked
// against the established road inside the compiler; here the programs also
// run on explicit stacks and must give the stacks the characterization
// predicts, and compiling on one or four threads gives the same programs.
#include <gtest/gtest.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <random>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/characterize/characterization_sim.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"

namespace zorvane::parser_dwa::templates::native::program {
namespace {

using characterize::testing::Stack;
using test_support::ScopedEnv;

// The stacks a commit program leaves when run on `start` (bottom first):
// pop with DEFAULT as fallback, hand over to READ or PUSH where the tables
// say, accept in accepting POP or PUSH states.
std::set<Stack> run_program(const CommitTemplateDfas& p, const Stack& start) {
  std::set<Stack> out;
  auto push_from = [&](auto&& self, StateId k, Stack s) -> void {
    const auto& state = p.push.states.at(k);
    if (state.is_accepting) out.insert(s);
    for (const auto& [label, target] : state.transitions) {
      Stack next = s;
      next.push_back(compile_dfa::pushed_symbol(label));
      self(self, target, std::move(next));
    }
  };
  StateId q = p.pop.start_state;
  for (size_t depth = 0;; ++depth) {
    const Stack base(start.begin(), start.end() - depth);
    if (p.pop.states.at(q).is_accepting) out.insert(base);
    if (auto k = p.pop_to_push.at(q)) push_from(push_from, *k, base);
    if (depth == start.size()) break;
    const uint32_t top = start[start.size() - 1 - depth];
    if (auto r = p.pop_to_read.at(q)) {
      const auto& edges = p.read.states.at(*r).transitions;
      if (auto e = edges.find(static_cast<Label>(top)); e != edges.end()) {
        if (auto k = p.read_to_push.at(e->second)) push_from(push_from, *k, base);
      }
    }
    const auto& edges = p.pop.states.at(q).transitions;
    auto e = edges.find(static_cast<Label>(top));
    if (e == edges.end()) e = edges.find(compile_dfa::kDefaultLabel);
    if (e == edges.end()) break;
    q = e->second;
  }
  return out;
}

using templates::testing::GrammarCase;

std::vector<GrammarCase> grammars() {
  std::vector<GrammarCase> out = templates::testing::textbook_and_json();
  std::mt19937 rng(3434);
  for (int i = 0; i < 20; ++i) out.push_back({"random " + std::to_string(i), glr::testing::random_grammar(rng), 3});
  return out;
}

TEST(NativeProgramsOfTables, RunLikeTheirCharacterizations) {
  ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");
  const ProgramCompiler compiler = ProgramCompiler::default_();
  ASSERT_TRUE(compiler.validate);
  size_t programs = 0, runs = 0;
  for (const auto& g : grammars()) {
    for (auto construction : {glr::GlrTableConstruction::LegacyRowBisim, glr::GlrTableConstruction::Lalr}) {
      auto table =
          glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals), construction, false);
      ASSERT_TRUE(table) << table.error().display();
      const auto index = characterize::build_characterization_index_for_terminal_count(*table, g.terminals);
      std::vector<std::optional<characterize::TerminalCharacterization>> records(g.terminals);
      for (uint32_t t = 0; t < g.terminals; ++t) {
        // Terminals with a reduction cycle are refused by the characterization.
        if (auto r = characterize::try_characterize_terminal(*table, index, t)) records[t] = std::move(*r);
      }
      auto compile_all = [&] {
        std::vector<std::optional<std::expected<CommitTemplateDfas, std::string>>> out(g.terminals);
        tbb::parallel_for(uint32_t{0}, g.terminals, [&](uint32_t t) {
          if (records[t]) out[t] = compiler.compile(*records[t]);
        });
        return out;
      };
      tbb::task_arena one(1), four(4);
      const auto serial = one.execute(compile_all);
      ASSERT_EQ(four.execute(compile_all), serial) << g.name;
      const auto stacks = characterize::testing::reachable_stacks(*table, g.terminals, 4);
      for (uint32_t t = 0; t < g.terminals; ++t) {
        if (!records[t]) continue;
        ASSERT_TRUE(serial[t]->has_value()) << g.name << " terminal " << t << ": " << serial[t]->error();
        ++programs;
        for (const Stack& s : stacks) {
          ++runs;
          ASSERT_EQ(run_program(**serial[t], s), characterize::testing::characterization_step(*records[t], s))
              << g.name << " terminal " << t << "\n" << (*serial[t])->debug();
        }
      }
    }
  }
  EXPECT_GT(programs, 100u);
  EXPECT_GT(runs, 1000u);
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::native::program

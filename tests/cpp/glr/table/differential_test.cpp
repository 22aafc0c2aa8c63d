// Differential: for random small grammars, a reference GLR recogniser over
// the table of every construction accepts exactly the strings the grammar
// derives, up to a small length.
#include <gtest/gtest.h>

#include <random>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/core_merged.hpp"
#include "zorvane/glr/table/lalr.hpp"
#include "zorvane/glr/table/lr1.hpp"
#include "zorvane/glr/table/table_driver.hpp"

namespace zorvane::glr {
namespace {

using namespace testing;

constexpr uint32_t kTerminals = 3;
constexpr size_t kMaxLen = 5;

TEST(DifferentialTest, TablesRecogniseTheGrammarsLanguage) {
  std::mt19937 rng(20261217);
  const std::vector<std::string> inputs = all_strings(kTerminals, kMaxLen);
  int checked = 0, skipped = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string text = random_grammar(rng);
    AnalyzedGrammar g = analyzed(text, kTerminals);
    const std::set<std::string> language = enumerate_strings(parse_rules(text), 0, kMaxLen);
    LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
    std::vector<std::pair<std::string, GLRTable>> tables;
    tables.emplace_back("lalr", build_lalr_table_impl(g, true));
    tables.emplace_back("lalr-no-quotient", build_lalr_table_impl(g, false));
    tables.emplace_back("lr1", build_lr1_table(g, a.item_sets, a.transitions));
    tables.emplace_back("legacy", build_legacy_row_bisim_table(g, a.item_sets, a.transitions));
    if (auto c = build_experimental_core_merged_table(g, a.item_sets, a.transitions)) {
      tables.emplace_back("core-merged", std::move(*c));
    }
    for (GlrTableConstruction c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr,
                                   GlrTableConstruction::ExperimentalCoreMerged}) {
      auto t = build_table_with_direct_regular_policy(g, c, false);
      ASSERT_TRUE(t) << t.error().display();
      t->validate_structure("driver");
      tables.emplace_back(std::string("driver-") + construction_name(c), std::move(*t));
    }
    for (const auto& [name, table] : tables) {
      bool bounded = true;
      for (const std::string& s : inputs) {
        std::optional<bool> got = recognise(table, word(s));
        if (!got) {
          bounded = false;
          break;
        }
        ASSERT_EQ(*got, language.contains(s))
            << name << " on \"" << s << "\" for grammar " << text << "\n" << table.debug_rows();
      }
      bounded ? ++checked : ++skipped;
    }
  }
  // Grammars whose recogniser passes the bounds (hidden left recursion
  // through empty rules grows stacks) are skipped; most are checked.
  EXPECT_GT(checked, 3 * skipped) << checked << " checked, " << skipped << " skipped";
}

TEST(DifferentialTest, DirectRegularTablesRecogniseTheAutomatonsLanguage) {
  std::mt19937 rng(7);
  const std::vector<std::string> inputs = all_strings(2, 5);
  for (int round = 0; round < 80; ++round) {
    grammar::DirectRegularAutomaton a;
    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 4)(rng);
    std::uniform_int_distribution<uint32_t> st(0, n - 1), coin(0, 3);
    for (uint32_t s = 0; s < n; ++s) {
      grammar::DirectRegularState state;
      state.is_accepting = coin(rng) == 0;
      for (uint32_t t = 0; t < 2; ++t) {
        if (coin(rng) < 2) state.transitions[t] = {st(rng), st(rng)};
      }
      // Mostly forward epsilons, so most automata take the composed rows.
      if (coin(rng) == 0) {
        const uint32_t e = st(rng);
        if (e > s || coin(rng) == 0) state.epsilons.push_back(e);
      }
      a.states.push_back(state);
    }
    a.start_states = {st(rng)};
    grammar::GrammarDef def;
    def.terminals = {grammar::Terminal::literal(0, {'a'}), grammar::Terminal::literal(1, {'b'})};
    def.direct_regular_automaton = a;
    auto table = build_table_with_direct_regular_policy(AnalyzedGrammar::from_grammar_def(def),
                                                        GlrTableConstruction::LegacyRowBisim, true);
    ASSERT_TRUE(table);
    {
      // The closure rows (cycles force them anyway) give the same table.
      test_support::ScopedEnv off("ZORVANE_DISABLE_DIRECT_REGULAR_DAG_ROWS", "");
      auto closures = build_table_with_direct_regular_policy(AnalyzedGrammar::from_grammar_def(def),
                                                             GlrTableConstruction::LegacyRowBisim, true);
      ASSERT_TRUE(closures);
      EXPECT_EQ(closures->debug_rows(), table->debug_rows());
      EXPECT_EQ(closures->direct_regular_wide_frontiers, table->direct_regular_wide_frontiers);
    }
    // NFA simulation with epsilon closures.
    auto closure = [&](std::set<uint32_t> s) {
      std::vector<uint32_t> work(s.begin(), s.end());
      while (!work.empty()) {
        uint32_t x = work.back();
        work.pop_back();
        for (uint32_t e : a.states[x].epsilons) {
          if (s.insert(e).second) work.push_back(e);
        }
      }
      return s;
    };
    for (const std::string& w : inputs) {
      std::set<uint32_t> cur = closure({a.start_states.begin(), a.start_states.end()});
      for (char c : w) {
        std::set<uint32_t> next;
        for (uint32_t x : cur) {
          auto it = a.states[x].transitions.find(static_cast<uint32_t>(c - 'a'));
          if (it != a.states[x].transitions.end()) next.insert(it->second.begin(), it->second.end());
        }
        cur = closure(next);
      }
      bool accepts = false;
      for (uint32_t x : cur) accepts |= a.states[x].is_accepting;
      ASSERT_EQ(recognise(*table, word(w)), std::optional<bool>(accepts)) << w;
    }
  }
}

}  // namespace
}  // namespace zorvane::glr

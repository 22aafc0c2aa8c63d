#include "zorvane/glr/analysis/analyzed_grammar.hpp"

#include <gtest/gtest.h>

#include "glr/analysis/grammar_text.hpp"

namespace zorvane::glr {
namespace {

using testing::parse_rules;

std::vector<uint64_t> ones(const BitSet& s) {
  std::vector<uint64_t> out;
  for (uint64_t p : s.iter()) out.push_back(p);
  return out;
}

grammar::GrammarDef def_with(std::vector<Rule> rules, uint32_t start, uint32_t terminals) {
  grammar::GrammarDef def;
  def.rules = std::move(rules);
  def.start = start;
  for (uint32_t t = 0; t < terminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  return def;
}

TEST(AnalyzedGrammarTest, FirstFollowAndNullableOfTheWorkedExample) {
  // S -> A b ; A -> ε   (S = 0, A = 1, terminal b = 1; augmented start 2)
  auto g = AnalyzedGrammar::from_grammar_def(def_with(parse_rules("S -> A b; A -> "), 0, 2));
  ASSERT_EQ(g.num_nonterminals, 3u);
  EXPECT_EQ(g.rules[0], (Rule{2, {nonterminal_symbol(0)}}));
  EXPECT_EQ(g.nullable, (std::set<uint32_t>{1}));
  EXPECT_EQ(ones(g.first[0]), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(g.first[1].is_empty());
  EXPECT_EQ(ones(g.follow[2]), (std::vector<uint64_t>{2}));  // end of input
  EXPECT_EQ(ones(g.follow[0]), (std::vector<uint64_t>{2}));
  EXPECT_EQ(ones(g.follow[1]), (std::vector<uint64_t>{1}));
  EXPECT_EQ(g.rules_by_lhs, (std::vector<std::vector<uint32_t>>{{1}, {2}, {0}}));
  EXPECT_EQ(g.nonterminal_names, (std::vector<std::string>{"N0", "N1", "<augmented-start>"}));
  EXPECT_EQ(g.terminal_names, (std::vector<std::string>{"a", "b"}));
}

TEST(AnalyzedGrammarTest, FirstWalksPastNullablesAndEndOfInputBit) {
  // S -> A B c | $ ; A -> a | ε ; B -> b | ε ; plus a terminal id past the table.
  auto rules = parse_rules("S -> A B c | $; A -> a | ; B -> b | ");
  rules.push_back(Rule{1, {terminal_symbol(40)}});
  auto g = AnalyzedGrammar::from_grammar_def(def_with(rules, 0, 3));
  EXPECT_EQ(ones(g.first[0]), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(ones(g.first[1]), (std::vector<uint64_t>{0}));
  EXPECT_EQ(ones(g.follow[1]), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ones(g.follow[2]), (std::vector<uint64_t>{2}));
}

TEST(AnalyzedGrammarTest, NamesEmptyGrammarAndDirectRegular) {
  auto def = def_with({}, 5, 1);
  auto g = AnalyzedGrammar::from_grammar_def(def);
  EXPECT_EQ(g.num_nonterminals, 1u);
  EXPECT_EQ(g.rules, (std::vector<Rule>{Rule{0, {nonterminal_symbol(5)}}}));
  EXPECT_EQ(g.nonterminal_names, std::vector<std::string>{"<augmented-start>"});
  EXPECT_EQ(g.reachable_nonterminals(), (std::set<uint32_t>{0, 5}));

  auto named = def_with(parse_rules("N3 -> a; N0 -> N3"), 0, 2);
  named.nonterminal_names[0] = "root";
  named.terminals.push_back(grammar::Terminal::special_token(2, 7));
  auto h = AnalyzedGrammar::from_grammar_def(named);
  EXPECT_EQ(h.nonterminal_names[0], "root");
  EXPECT_EQ(h.nonterminal_names[3], "N3");
  EXPECT_EQ(ones(h.special_token_terminals), (std::vector<uint64_t>{2}));

  named.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  auto d = AnalyzedGrammar::from_grammar_def(named);
  EXPECT_EQ(d.num_nonterminals, 0u);
  EXPECT_TRUE(d.rules.empty());
  EXPECT_TRUE(d.direct_regular_automaton.has_value());
  EXPECT_EQ(d.num_terminals, 3u);
}

TEST(AnalyzedGrammarTest, ComposedRulesUseTheirOwnStart) {
  auto g = AnalyzedGrammar::from_composed_rules(parse_rules("S -> A b; A -> a"), 2, {"a", "b"},
                                                {"S", "A"}, 0);
  EXPECT_EQ(g.num_nonterminals, 2u);
  EXPECT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(ones(g.follow[0]), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(g.requires_global_terminal_observation);
}

TEST(GrammarSetsTest, FindCycle) {
  EXPECT_EQ(find_cycle({{1, {1}}}, 1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(find_cycle({{1, {1}}}, 2), std::nullopt);
  EXPECT_EQ(find_cycle({{1, {2}}, {2, {3}}, {3, {2}}}, 1), (std::vector<uint32_t>{2, 3}));
  // A long chain does not exhaust the call stack.
  NonterminalGraph chain;
  for (uint32_t i = 0; i < 100000; ++i) chain[i] = {i + 1};
  chain[100000] = {0};
  EXPECT_EQ(find_cycle(chain, 2)->size(), 100001u);
}

TEST(GrammarSetsTest, FlattenRhsSymbols) {
  std::map<uint32_t, std::vector<Symbol>> prods{
      {1, {nonterminal_symbol(2), terminal_symbol(2)}}, {2, {terminal_symbol(3)}}};
  FlattenMemo memo;
  const std::vector<Symbol> rhs{terminal_symbol(0), nonterminal_symbol(1)};
  EXPECT_EQ(flatten_rhs_symbols(rhs, prods, {1, 2}, memo),
            (std::vector<Symbol>{terminal_symbol(0), terminal_symbol(3), terminal_symbol(2)}));
  // 3 -> 5000 terminals: too long, stays; 2 still expands beside it.
  prods[3] = std::vector<Symbol>(5000, terminal_symbol(1));
  FlattenMemo memo2;
  const std::vector<Symbol> mixed{nonterminal_symbol(3), nonterminal_symbol(2)};
  EXPECT_EQ(flatten_rhs_symbols(mixed, prods, {1, 2, 3}, memo2),
            (std::vector<Symbol>{nonterminal_symbol(3), terminal_symbol(3)}));
  // A memoised expansion that no longer fits stays as the nonterminal ...
  prods[4] = std::vector<Symbol>(3000, terminal_symbol(1));
  FlattenMemo memo3;
  const std::vector<Symbol> twice{nonterminal_symbol(4), nonterminal_symbol(4)};
  auto flat = flatten_rhs_symbols(twice, prods, {4}, memo3);
  ASSERT_EQ(flat.size(), 3001u);
  EXPECT_EQ(flat.back(), nonterminal_symbol(4));
  // ... while a fresh expansion that pushes the whole past 4096 abandons it.
  prods[5] = std::vector<Symbol>(2000, terminal_symbol(1));
  FlattenMemo memo4;
  const std::vector<Symbol> both{nonterminal_symbol(5), nonterminal_symbol(4)};
  EXPECT_EQ(flatten_rhs_symbols(both, prods, {4, 5}, memo4), both);
}

TEST(NormalFormChecksTest, Messages) {
  const std::string nullable1 =
      "nullable nonterminals reachable at the table-build boundary: [1]. Rules with "
      "epsilon-productions or all-nullable RHS create reduce chains that the characterisation "
      "stage cannot handle when combined with recursion.";
  const std::string right0 =
      "right-recursive cycle detected: [0]. Right recursion causes unbounded reduce chains in "
      "terminal characterisation. Convert to left recursion or inline the cycle.";
  const std::string left01 =
      "indirect left-recursive cycle detected: [0, 1]. Indirect left recursion may create "
      "unbounded GSS growth. Inline or rewrite the cycle.";
  const std::string zero = "zero-length productions reachable at the table-build boundary: ";
  struct Case {
    std::string rules;
    bool dynamic;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"N0 -> N1 a; N1 -> ; N1 -> b", false, nullable1 + "\n" + zero + "rule#2: lhs=N1"},
      {"N0 -> a N0 | b", false, right0},
      {"N0 -> a N0 | b", true, std::nullopt},
      {"N0 -> N0 a | b", false, std::nullopt},
      {"N0 -> N1 a; N1 -> N0 b | c", false, left01},
      {"N0 -> a N1 c; N1 -> b | ", false,
       nullable1 + "\n" + zero + "rule#3: lhs=N1"},  // no right-end edge past c
      {"N0 -> a; N5 -> ; N5 -> N5 b", false, std::nullopt},  // unreachable
      {"N0 -> a N0 | N1 N0 b; N1 -> N0 c | ", false,
       nullable1 + "\n" + zero + "rule#4: lhs=N1\n" + right0 + "\n" + left01},
  };
  for (const Case& c : cases) {
    auto g = AnalyzedGrammar::from_grammar_def(def_with(parse_rules(c.rules), 0, 3));
    auto got = c.dynamic ? g.check_dynamic_table_build_normal_form()
                         : g.check_table_build_normal_form();
    EXPECT_EQ(got, c.expected) << c.rules << (c.dynamic ? " (dynamic)" : "");
  }
}

TEST(NormalFormChecksTest, NullableStartIsReportedButNotTheAugmentedStart) {
  auto g = AnalyzedGrammar::from_grammar_def(def_with(parse_rules("N0 -> a | "), 0, 1));
  auto msg = g.check_no_nullable_nonterminals();
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find(": [0]."), std::string::npos) << *msg;
}

}  // namespace
}  // namespace zorvane::glr

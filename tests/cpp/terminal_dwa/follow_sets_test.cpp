// Terminal follow sets against brute force over bounded sentences, the
// automaton road and IGNORE transparency.
#include <gtest/gtest.h>

#include <random>

#include "glr/analysis/grammar_text.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"

namespace zorvane::terminal_dwa {
namespace {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

GrammarDef grammar_of(std::vector<Rule> rules, size_t terminals) {
  GrammarDef g;
  g.rules = std::move(rules);
  for (size_t i = 0; i < terminals; ++i) {
    g.terminals.push_back(grammar::Terminal::literal(static_cast<uint32_t>(i),
                                                     {static_cast<uint8_t>('a' + i)}));
  }
  return g;
}

// Random grammars whose nonterminals are all reachable and all derive a
// short string, so bounded sentences show every adjacent pair.
GrammarDef random_grammar(std::mt19937& rng) {
  const uint32_t nts = 2 + rng() % 3;
  std::vector<Rule> rules;
  for (uint32_t a = 0; a < nts; ++a) {
    rules.push_back(Rule{a, {Symbol::terminal(rng() % 4)}});
    if (rng() % 3 == 0) rules.push_back(Rule{a, {}});
    if (a + 1 < nts) {
      rules.push_back(Rule{a, {Symbol::terminal(rng() % 4), Symbol::nonterminal(a + 1)}});
    }
    for (int k = 0, extra = rng() % 3; k < extra; ++k) {
      Rule r{a, {}};
      for (int i = 0, len = 1 + rng() % 3; i < len; ++i) {
        r.rhs.push_back(rng() % 2 ? Symbol::terminal(rng() % 4) : Symbol::nonterminal(rng() % nts));
      }
      rules.push_back(std::move(r));
    }
  }
  return grammar_of(std::move(rules), 4);
}

// Adjacent terminal pairs of the sentences, bottom-up: per nonterminal the
// terminals that may start and end its non-empty strings, whether it derives
// the empty string, and the pairs inside its strings; all nonterminals are
// productive in the generated grammars, so the start's inner pairs are
// exactly the pairs of its sentences.
std::vector<std::set<uint32_t>> bottom_up_pairs(const std::vector<Rule>& rules, uint32_t nts) {
  std::vector<std::set<uint32_t>> first(nts), last(nts);
  std::vector<std::set<std::pair<uint32_t, uint32_t>>> inner(nts);
  std::vector<bool> nullable(nts, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      // Walk the right-hand side keeping the terminals that may end the
      // prefix read so far (through nullable symbols).
      std::set<uint32_t> ends;
      std::set<uint32_t> starts;
      bool prefix_nullable = true;
      std::set<std::pair<uint32_t, uint32_t>> pairs;
      for (const Symbol& s : r.rhs) {
        std::set<uint32_t> f, l;
        bool n = false;
        if (s.is_terminal()) {
          f = l = {s.id};
        } else {
          f = first[s.id];
          l = last[s.id];
          n = nullable[s.id];
          pairs.insert(inner[s.id].begin(), inner[s.id].end());
        }
        for (uint32_t a : ends) {
          for (uint32_t b : f) pairs.insert({a, b});
        }
        if (prefix_nullable) starts.insert(f.begin(), f.end());
        if (!n) ends.clear();
        ends.insert(l.begin(), l.end());
        prefix_nullable = prefix_nullable && n;
      }
      const uint32_t x = r.lhs;
      auto grow = [&](auto& dst, const auto& src) {
        for (const auto& v : src) changed |= dst.insert(v).second;
      };
      grow(first[x], starts);
      grow(last[x], ends);
      grow(inner[x], pairs);
      if (prefix_nullable && !nullable[x]) nullable[x] = changed = true;
    }
  }
  std::vector<std::set<uint32_t>> out(4);
  for (auto [a, b] : inner[0]) out[a].insert(b);
  return out;
}

TEST(FollowSets, EverAllowedMatchesBruteForce) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const GrammarDef g = random_grammar(rng);
    const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(g);
    const FollowTable ever = compute_ever_allowed_follows(analyzed);
    const auto exact = bottom_up_pairs(g.rules, g.num_nonterminals());
    // Short sentences show a subset of the pairs.
    std::vector<std::set<uint32_t>> seen(4);
    for (const std::string& s : glr::testing::enumerate_strings(g.rules, 0, 5)) {
      for (size_t i = 0; i + 1 < s.size(); ++i) seen[s[i] - 'a'].insert(s[i + 1] - 'a');
    }
    for (uint32_t a = 0; a < 4; ++a) {
      const std::set<uint32_t> got(ever[a].begin(), ever[a].end());
      EXPECT_EQ(got, exact[a]) << "round " << round << " terminal " << a << "\n"
                               << glr::debug_rules(g.rules);
      EXPECT_TRUE(std::includes(got.begin(), got.end(), seen[a].begin(), seen[a].end()));
    }
    const auto [ever2, always] = compute_allowed_follow_sets(analyzed);
    EXPECT_EQ(ever2, ever);
    for (uint32_t a = 0; a < 4; ++a) {
      EXPECT_TRUE(std::includes(ever[a].begin(), ever[a].end(), always[a].begin(), always[a].end()));
    }
  }
}

TEST(FollowSets, AlwaysAllowedAndOccurrences) {
  // S -> a B c | a d; B -> b | (empty)
  const GrammarDef g = grammar_of(glr::testing::parse_rules("S -> a B c | a d; B -> b | "), 4);
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(g);
  const auto [ever, always] = compute_allowed_follow_sets(analyzed);
  EXPECT_EQ(ever[0], (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(always[0], (std::vector<uint32_t>{}));
  EXPECT_EQ(always[1], (std::vector<uint32_t>{2}));
  EXPECT_TRUE(ever[2].empty());  // only the end of input follows c
  const auto& rule = g.rules[0];
  EXPECT_EQ(occurrence_follow_set(analyzed, rule.lhs, rule.rhs, 0), (std::set<uint32_t>{1, 2}));
}

// A terminal at the end of a rule is always followed only by what follows
// its rule in every context, not by the union FOLLOW gives: b is followed
// by c under S -> a B c and by e under S -> d B e, so nothing always follows
// b; a unit rule used in two contexts must not add both.
TEST(FollowSets, AlwaysAllowedAtTheEndOfARuleIsPerContext) {
  const GrammarDef g = grammar_of(glr::testing::parse_rules("S -> a B c | d B e | a C; B -> b; C -> B"), 5);
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(g);
  const auto [ever, always] = compute_allowed_follow_sets(analyzed);
  EXPECT_EQ(ever[1], (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(always[1], (std::vector<uint32_t>{}));
  EXPECT_EQ(always[0], (std::vector<uint32_t>{1}));  // a B c and a C both start with b
  // With one context left, b is always followed by c.
  const GrammarDef one = grammar_of(glr::testing::parse_rules("S -> a B c | d C c; B -> b; C -> B"), 5);
  EXPECT_EQ(compute_always_allowed_follows(glr::AnalyzedGrammar::from_grammar_def(one))[1],
            (std::vector<uint32_t>{2}));
}

TEST(FollowSets, AutomatonRoad) {
  GrammarDef g = grammar_of({}, 3);
  grammar::DirectRegularAutomaton a;
  a.states.resize(4);
  a.start_states = {0};
  a.states[0].transitions = {{0, {1}}, {7, {0}}};  // 7 is out of range
  a.states[1].epsilons = {2, 9};
  a.states[2].epsilons = {1, 3};                     // 1 and 2 form a component
  a.states[2].transitions = {{1, {0}}};
  a.states[3].transitions = {{2, {3}}, {0, {0}}};
  a.states[3].is_accepting = true;
  g.direct_regular_automaton = a;
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(g);
  auto d = direct_regular_follow_sets(analyzed);
  ASSERT_TRUE(d.has_value());
  const auto& [ever, always] = *d;
  EXPECT_EQ(ever[0], (std::vector<uint32_t>{0, 1, 2}));  // after 0: from {1,2} -> 1, 3 -> 0, 2
  EXPECT_EQ(always[0], (std::vector<uint32_t>{0}));     // target 0 reads only 0
  EXPECT_EQ(ever[1], (std::vector<uint32_t>{0}));
  EXPECT_EQ(ever[2], (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(compute_ever_allowed_follows(analyzed), ever);
}

TEST(FollowSets, DisallowedAndIgnoreTransparency) {
  const FollowTable ever = {{0, 1}, {2}, {0, 1, 2}};
  const DisallowedFollows map = disallowed_follows_from_ever_allowed(ever, 3);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.at(0).contains(2));
  EXPECT_TRUE(map.at(1).contains(0) && map.at(1).contains(1));
  const DisallowedFollows without = ignore_transparent_disallowed_follows(map, 2);
  EXPECT_EQ(without.size(), 1u);  // terminal 0 lost its only entry
  EXPECT_FALSE(without.at(1).contains(2));
  const DisallowedFollows ignore_first = ignore_transparent_disallowed_follows(map, 1);
  EXPECT_FALSE(ignore_first.contains(1));
  EXPECT_EQ(ignore_transparent_disallowed_follows(map, std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa

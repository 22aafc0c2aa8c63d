// Passes of the grammar transform chains: nullable-terminal expansion,
// pruning, single-use inlining, the reduction bound and terminal compaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "glr/analysis/grammar_text.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/transforms/nullable_expansion.hpp"
#include "zorvane/compiler/transforms/reduction_bound.hpp"
#include "zorvane/compiler/transforms/single_use_inlining.hpp"
#include "zorvane/compiler/transforms/terminal_compaction.hpp"

namespace zorvane::compiler {
namespace {

using glr::testing::parse_rules;
using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;
using test_support::ScopedEnv;

Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

GrammarDef with_rules(std::string_view text, uint32_t start = 0) {
  GrammarDef g;
  g.rules = parse_rules(text);
  g.start = start;
  return g;
}

std::string show(const std::vector<Rule>& rules) { return glr::debug_rules(rules); }

// ---- Nullable-terminal expansion and pruning ----

TEST(NullableExpansion, FreshIdsFollowHighestIdAndStart) {
  GrammarDef g;
  g.rules = {Rule{0, {T(3), N(5)}}, Rule{5, {T(7), T(1), T(3)}}};
  expand_nullable_terminals(g, 0, {3, 7});
  EXPECT_EQ(g.rules, (std::vector<Rule>{Rule{0, {N(6), N(5)}}, Rule{5, {N(7), T(1), N(6)}},
                                        Rule{6, {}}, Rule{6, {T(3)}}, Rule{7, {}},
                                        Rule{7, {T(7)}}}));

  GrammarDef h;
  h.rules = {Rule{0, {T(3)}}, Rule{5, {T(1)}}};
  expand_nullable_terminals(h, 10, {3});
  EXPECT_EQ(h.rules[0].rhs, std::vector<Symbol>{N(11)});

  GrammarDef same = with_rules("S -> a b");
  const auto before = same.rules;
  expand_nullable_terminals(same, 0, {});
  EXPECT_EQ(same.rules, before);
}

TEST(NullableExpansion, TerminalsMatchingEmptyAreFound) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, {}), Terminal::literal(1, {'x'}),
                 Terminal::pattern(2, "a*", false), Terminal::special_token(3, 7)};
  EXPECT_EQ(nullable_terminals_for_grammar(g), (std::set<uint32_t>{0, 2}));
}

TEST(PruneUnreachable, KeepsOrderAndDanglingMentions) {
  const auto rules = parse_rules("S -> A x; B -> y; A -> C z | a");
  EXPECT_EQ(show(prune_unreachable_rules(rules, 0)), show(parse_rules("S -> A x; A -> C z | a")));
  EXPECT_TRUE(prune_unreachable_rules(rules, 9).empty());
}

// ---- Single-use inlining ----

struct InlineCase {
  const char* name;
  const char* rules;
  const char* expected;
};

TEST(SingleUseInlining, PreBoundCases) {
  const InlineCase cases[] = {
      {"inline once", "S -> B c; B -> d e", "S -> d e c"},
      {"chain in one iteration", "S -> B x; B -> C y; C -> z", "S -> z y x"},
      {"unit rule used thrice", "S -> N N | N; N -> x", "S -> x x | x"},
      {"cycle stays", "S -> a | b; A -> x B; B -> y A", "S -> a | b; A -> x B; B -> y A"},
      {"left corner pair", "S -> N; N -> M p; M -> N q | r",
       "S -> N; N -> M p; M -> N q | r"},
      {"two rules, empty rule, unused", "S -> A B; A -> x | y; B -> ; C -> z",
       "S -> A B; A -> x | y; B -> ; C -> z"},
  };
  for (const auto& c : cases) {
    GrammarDef g = with_rules(c.rules);
    inline_single_use_nonterminals(g, {0}, 0);
    EXPECT_EQ(show(g.rules), show(parse_rules(c.expected))) << c.name;
  }
}

TEST(SingleUseInlining, ProtectedSwitch) {
  for (const char* off : {"0", "OFF", ""}) {
    ScopedEnv env("ZORVANE_INLINE_PROTECTED_NONTERMINALS", off);
    GrammarDef g = with_rules("S -> A c; A -> d e");
    inline_single_use_nonterminals(g, {0, 1}, 0);
    EXPECT_EQ(g.rules.size(), 2u) << off;
  }
  for (const char* on : {"1", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("ZORVANE_INLINE_PROTECTED_NONTERMINALS", on);
    GrammarDef g = with_rules("S -> A c; A -> d e");
    inline_single_use_nonterminals(g, {0, 1}, 0);
    EXPECT_EQ(show(g.rules), show(parse_rules("S -> d e c")));
  }
}

TEST(SingleUseInlining, PostBoundRespectsBoundAndSingleUse) {
  // U is nonterminal 0 ("S" in the text form), N is 1 ("A").
  GrammarDef g = with_rules("S -> a A b; A -> c d e");
  EXPECT_TRUE(inline_post_bound_single_use_nonterminals(g, {0}, 5, 0));
  EXPECT_EQ(show(g.rules), show(parse_rules("S -> a c d e b")));

  GrammarDef h = with_rules("S -> a A b; A -> c d e f");
  EXPECT_FALSE(inline_post_bound_single_use_nonterminals(h, {0}, 5, 0));
  EXPECT_EQ(h.rules.size(), 2u);

  GrammarDef unit = with_rules("S -> A A | A; A -> x");
  EXPECT_FALSE(inline_post_bound_single_use_nonterminals(unit, {0}, 5, 0));
}

TEST(SingleUseInlining, SccAndReachabilityPruningAgree) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    InlineCandidates cands;
    const uint32_t n = 1 + rng() % 8;
    for (uint32_t a = 0; a < n; ++a) {
      if (rng() % 4 == 0) continue;
      std::vector<Symbol> rhs;
      const uint32_t len = 1 + rng() % 3;
      for (uint32_t k = 0; k < len; ++k) {
        rhs.push_back(rng() % 3 == 0 ? T(0) : N(rng() % n));
      }
      cands.emplace(a, std::make_pair(a, rhs));
    }
    InlineCandidates by_scc = cands;
    remove_cyclic_inline_candidates_by_scc(by_scc);
    remove_cyclic_inline_candidates_by_reachability(cands);
    EXPECT_EQ(by_scc, cands) << round;
  }
  ScopedEnv validate("ZORVANE_VALIDATE_INLINE_CANDIDATE_SCC", "");
  GrammarDef g = with_rules("S -> A; A -> x B; B -> y A | z");
  inline_single_use_nonterminals(g, {0}, 0);
}

// ---- Reduction bound ----

GrammarDef named_grammar(std::vector<Rule> rules, std::map<uint32_t, std::string> names) {
  GrammarDef g;
  g.rules = std::move(rules);
  g.nonterminal_names = std::move(names);
  return g;
}

// "name -> a b" text of every rule, with names or N<id>.
std::string named_rules(const GrammarDef& g) {
  std::string out;
  auto nt = [&](uint32_t id) {
    auto it = g.nonterminal_names.find(id);
    return it == g.nonterminal_names.end() ? fmt::format("N{}", id) : it->second;
  };
  for (const Rule& r : g.rules) {
    out += nt(r.lhs) + " ->";
    for (const Symbol& s : r.rhs) {
      out += " " + (s.is_terminal() ? std::string(1, static_cast<char>('a' + s.id)) : nt(s.id));
    }
    out += "; ";
  }
  return out;
}

TEST(ReductionBound, NamesAndShapes) {
  struct Case {
    uint64_t bound;
    std::vector<Symbol> rhs;
    const char* expected;
  } cases[] = {
      {3, {T(0), T(1), T(2), T(3), T(4), T(5), T(6)},
       "expr__prefix_1 -> a b c; expr__prefix_2 -> expr__prefix_1 d e; expr -> expr__prefix_2 f g; "},
      {3, {N(0), T(0), T(1), T(2), T(3)},
       "expr -> expr expr__tail; expr__prefix_1 -> a b c; expr__tail -> expr__prefix_1 d; "},
      {3, {N(0), T(0), T(1), T(2)}, "expr -> expr expr__tail; expr__tail -> a b c; "},
      {2, {T(0), T(1), T(2), T(3)},
       "expr__prefix_1 -> a b; expr__prefix_2 -> expr__prefix_1 c; expr -> expr__prefix_2 d; "},
      {5, {T(0), T(1), T(2), T(3), T(4), T(5)},
       "expr__prefix_1 -> a b c d e; expr -> expr__prefix_1 f; "},
  };
  for (const auto& c : cases) {
    GrammarDef g = named_grammar({Rule{0, c.rhs}}, {{0, "expr"}});
    EXPECT_TRUE(bound_runtime_reduction_length(g, c.bound));
    EXPECT_EQ(named_rules(g), c.expected) << c.bound;
  }
}

TEST(ReductionBound, IdsNamesAndNoOps) {
  GrammarDef g = named_grammar({Rule{12, {N(12), T(0), T(1), T(2), T(3)}},
                                Rule{12, {T(0), T(1), T(2), T(3)}}},
                               {{14, "kept"}});
  EXPECT_TRUE(bound_runtime_reduction_length(g, 3));
  // Tail 13, prefix 14 (keeps its name), then the second rule's prefix 15.
  EXPECT_EQ(g.nonterminal_names.at(13), "N12__tail");
  EXPECT_EQ(g.nonterminal_names.at(14), "kept");
  EXPECT_EQ(g.nonterminal_names.at(15), "N12__prefix_1");
  EXPECT_EQ(g.rules.back(), (Rule{12, {N(15), T(3)}}));

  // A start symbol above every rule id is never handed out as an auxiliary.
  GrammarDef s = named_grammar({Rule{0, {T(0), T(1), T(2), T(3)}}}, {});
  s.start = 1;
  EXPECT_TRUE(bound_runtime_reduction_length(s, 3));
  EXPECT_EQ(s.rules.front().lhs, 2u);

  for (uint64_t bound : {0, 1, 9}) {
    GrammarDef same = named_grammar({Rule{0, {T(0), T(1), T(2), T(3)}}}, {{0, "x"}});
    const GrammarDef before = same;
    EXPECT_FALSE(bound_runtime_reduction_length(same, bound));
    EXPECT_EQ(same, before);
  }
}

// ---- Terminal compaction ----

GrammarDef literals(std::vector<std::string> words) {
  GrammarDef g;
  for (size_t i = 0; i < words.size(); ++i) {
    g.terminals.push_back(Terminal::literal(static_cast<uint32_t>(i),
                                            std::vector<uint8_t>(words[i].begin(), words[i].end())));
  }
  return g;
}

TEST(TerminalCompaction, DropsUnusedAndRenumbers) {
  GrammarDef g = literals({"x", "y", "z"});
  g.rules = {Rule{0, {T(0), T(2)}}};
  g.terminal_names = {{0, "X"}, {1, "Y"}, {2, "Z"}};
  ASSERT_EQ(compact_unused_terminals(g), true);
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{T(0), T(1)}));
  EXPECT_EQ(g.terminals.size(), 2u);
  EXPECT_EQ(g.terminals[1].id(), 1u);
  EXPECT_EQ(g.terminal_names, (std::map<uint32_t, std::string>{{0, "X"}, {1, "Z"}}));
}

TEST(TerminalCompaction, MergesIdenticalOnly) {
  GrammarDef g = literals({"x", "x"});
  g.rules = {Rule{0, {T(0), T(1)}}};
  g.terminal_names = {{0, "first"}, {1, "second"}};
  ASSERT_EQ(compact_unused_terminals(g), true);
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{T(0), T(0)}));
  EXPECT_EQ(g.terminal_names.at(0), "second");

  struct Variant {
    const char* name;
    std::function<void(GrammarDef&)> setup;
  } variants[] = {
      {"ignore", [](GrammarDef& d) { d.ignore_terminal = 1; }},
      {"partitions", [](GrammarDef& d) { d.lexer_partitions = {{0, "a"}, {1, "b"}}; }},
      {"classes", [](GrammarDef& d) { d.residual_isolation_classes = {{0, 1}, {1, 2}}; }},
      {"utf8", [](GrammarDef& d) {
         d.terminals = {Terminal::pattern(0, "a", true), Terminal::pattern(1, "a", false)};
       }},
  };
  for (const auto& v : variants) {
    GrammarDef d = literals({"x", "x"});
    d.rules = {Rule{0, {T(0), T(1)}}};
    v.setup(d);
    ASSERT_EQ(compact_unused_terminals(d), false) << v.name;
    EXPECT_EQ(d.terminals.size(), 2u) << v.name;
  }
}

TEST(TerminalCompaction, KeepsIgnoreAndAutomatonReferencesAndMergesTargets) {
  GrammarDef g = literals({"w", "x", "x", "y"});
  g.ignore_terminal = 0;
  grammar::DirectRegularAutomaton a;
  a.states.resize(1);
  a.states[0].transitions = {{1, {4, 2}}, {2, {2, 7}}};
  a.start_states = {0};
  g.direct_regular_automaton = a;
  ASSERT_EQ(compact_unused_terminals(g), true);
  EXPECT_EQ(g.terminals.size(), 2u);  // w (ignore) and the merged x; y is dropped
  EXPECT_EQ(g.direct_regular_automaton->states[0].transitions,
            (std::map<uint32_t, std::vector<uint32_t>>{{1, {2, 4, 7}}}));
}

TEST(TerminalCompaction, StoredIdsAndFastExit) {
  GrammarDef g = literals({"x", "y"});
  g.terminals[1] = Terminal::literal(5, {'y'});
  g.rules = {Rule{0, {T(0), T(1)}}};
  ASSERT_EQ(compact_unused_terminals(g), true);
  EXPECT_EQ(g.terminals[1].id(), 1u);
  const GrammarDef compact = g;
  ASSERT_EQ(compact_unused_terminals(g), false);
  EXPECT_EQ(g, compact);
}

TEST(TerminalCompaction, DanglingReferencesAreErrors) {
  struct Case {
    std::function<void(GrammarDef&)> setup;
    const char* message;
  } cases[] = {
      {[](GrammarDef& d) { d.rules = {Rule{0, {T(4)}}}; },
       "terminal id 4 referenced by a rule but missing from grammar.terminals"},
      {[](GrammarDef& d) { d.ignore_terminal = 9; },
       "ignore terminal id 9 missing from grammar.terminals"},
      {[](GrammarDef& d) {
         d.direct_regular_automaton.emplace();
         d.direct_regular_automaton->states.resize(1);
         d.direct_regular_automaton->states[0].transitions[3] = {0};
       },
       "direct regular terminal id 3 missing from grammar.terminals"},
  };
  for (const auto& c : cases) {
    GrammarDef d = literals({"x"});
    c.setup(d);
    const GrammarDef before = d;
    auto r = compact_unused_terminals(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::internal_invariant(c.message));
    EXPECT_EQ(d, before);
  }
}

}  // namespace
}  // namespace zorvane::compiler

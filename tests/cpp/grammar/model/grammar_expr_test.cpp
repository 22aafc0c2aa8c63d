#include "zorvane/grammar/model/grammar_expr.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar {
namespace {

using G = GrammarExpr;

std::shared_ptr<const lexer::DFA> small_dfa() {
  lexer::DFA d = lexer::DFA::new_(2);
  d.add_transition(0, 'a', 1);
  return std::make_shared<const lexer::DFA>(std::move(d));
}

TEST(GrammarExpr, VariantOrderAndNames) {
  EXPECT_EQ(G::ref("x").kind(), GrammarExprKind::Ref);
  EXPECT_EQ(static_cast<uint32_t>(G::exclude(G::ref("a"), G::ref("b")).kind()), 5u);
  EXPECT_EQ(static_cast<uint32_t>(G::special_token(3).kind()), 9u);
  EXPECT_EQ(static_cast<uint32_t>(G::regex("a+").kind()), 11u);
  EXPECT_EQ(static_cast<uint32_t>(G::expr_nfa(ExprNFA()).kind()), 15u);
  EXPECT_EQ(G::exclude(G::ref("a"), G::ref("b")).kind_name(), "Exclude");
  EXPECT_EQ(G::special_token(1).kind_name(), "SpecialToken");
  EXPECT_EQ(G::regex("x").kind_name(), "Regex");
}

TEST(GrammarExpr, QuantifierPostfixAndEquality) {
  EXPECT_EQ(Quantifier::optional().postfix(), "?");
  EXPECT_EQ(Quantifier::zero_or_more().postfix(), "*");
  EXPECT_EQ(Quantifier::one_or_more().postfix(), "+");
  EXPECT_EQ(Quantifier::range(2, 2).postfix(), "{2}");
  EXPECT_EQ(Quantifier::range(2, std::nullopt).postfix(), "{2,}");
  EXPECT_EQ(Quantifier::range(2, 5).postfix(), "{2,5}");
  EXPECT_NE(Quantifier::range(2, 2), Quantifier::range(2, std::nullopt));
  EXPECT_NE(Quantifier::zero_or_more(), Quantifier::range(0, std::nullopt));
}

// Pairs that must compare (and hash) apart, and pairs that must be equal.
TEST(GrammarExpr, StructuralEqualityAndHash) {
  auto x = G::literal("x");
  auto item = [](std::optional<Quantifier> q) {
    std::vector<G::SeparatedItem> items;
    items.push_back({G::ref("a"), q});
    return items;
  };
  struct Case {
    G a, b;
    bool equal;
  };
  std::vector<Case> cases;
  cases.push_back({G::repeat(x, Quantifier::zero_or_more()),
                   G::repeat(x, Quantifier::range(0, std::nullopt)), false});
  cases.push_back({G::repeat(x, Quantifier::range(2, 2)),
                   G::repeat(x, Quantifier::range(2, std::nullopt)), false});
  cases.push_back({G::group(x), x, false});
  cases.push_back({G::separated_sequence(item(std::nullopt), G::literal(","), true),
                   G::separated_sequence(item(std::nullopt), G::literal(","), false), false});
  cases.push_back({G::separated_sequence(item(std::nullopt), G::literal(","), true),
                   G::separated_sequence(item(Quantifier::optional()), G::literal(","), true),
                   false});
  cases.push_back({G::char_class("a-z", false, true), G::char_class("a-z", true, true), false});
  cases.push_back({G::ref("ab"), G::sequence({G::ref("a"), G::ref("b")}), false});
  cases.push_back({G::sequence({G::ref("a"), G::choice({x, G::any_byte()})}),
                   G::sequence({G::ref("a"), G::choice({x, G::any_byte()})}), true});
  cases.push_back({G::exclude(G::ref("a"), x), G::intersect(G::ref("a"), x), false});
  // Distinct but equal automata.
  cases.push_back({G::lexer_dfa(small_dfa()), G::lexer_dfa(small_dfa()), true});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.a == c.b, c.equal) << "case " << i;
    if (c.equal) EXPECT_EQ(c.a.hash(), c.b.hash()) << "case " << i;
    else EXPECT_NE(c.a.hash(), c.b.hash()) << "case " << i;
  }
}

// Records the feed as text: words as numbers, bytes as "b<value>".
class RecordingSink final : public GrammarExprHashSink {
 public:
  void word(uint64_t w) override { out += std::to_string(w) + " "; }
  void bytes(std::span<const uint8_t> b) override {
    for (uint8_t x : b) out += "b" + std::to_string(x) + " ";
  }
  std::string out;
};

TEST(GrammarExpr, HashFeedFollowsTheFields) {
  auto feed = [](const G& e) {
    RecordingSink sink;
    e.hash_into(sink);
    return sink.out;
  };
  EXPECT_EQ(feed(G::repeat(G::literal("a"), Quantifier::range(2, std::nullopt))),
            "7 8 1 b97 3 2 0 ");
  EXPECT_EQ(feed(G::repeat(G::ref("r"), Quantifier::range(1, 4))), "7 0 b114 b255 3 1 1 4 ");
  std::vector<G::SeparatedItem> items;
  items.push_back({G::any_byte(), Quantifier::optional()});
  items.push_back({G::epsilon(), std::nullopt});
  EXPECT_EQ(feed(G::separated_sequence(std::move(items), G::special_token(9), true)),
            "14 2 13 1 0 4 0 9 9 b1 ");
  EXPECT_EQ(feed(G::char_class("a", true, false)), "10 b97 b255 b1 b0 ");
  EXPECT_EQ(feed(G::choice({G::exclude(G::any_byte(), G::epsilon())})), "3 1 5 13 4 ");
}

TEST(GrammarExpr, CopyIsDeepButSharesTheDfa) {
  auto dfa = small_dfa();
  G original = G::sequence({G::lexer_dfa(dfa), G::repeat(G::ref("a"), Quantifier::optional())});
  EXPECT_EQ(dfa.use_count(), 2);
  G copy = original.clone();
  EXPECT_EQ(dfa.use_count(), 3);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.as<G::SequenceNode>()->items[0].as<G::LexerDfaNode>()->dfa, dfa);
  // Changing the copy leaves the original alone.
  copy.as_mut<G::SequenceNode>()->items[1] = G::epsilon();
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.as<G::SequenceNode>()->items[1].kind(), GrammarExprKind::Repeat);
}

// Trees come from outside text: copying, comparing, hashing and dropping a
// very deep one must not exhaust the stack.
TEST(GrammarExpr, DeepTreesCostNoStack) {
  auto deep = [](std::string_view leaf) {
    G e = G::literal(leaf);
    for (int i = 0; i < 200000; ++i) {
      switch (i % 4) {
        case 0: e = G::group(std::move(e)); break;
        case 1: e = G::repeat(std::move(e), Quantifier::optional()); break;
        case 2: e = G::exclude(std::move(e), G::any_byte()); break;
        default: {
          std::vector<G::SeparatedItem> items;
          items.push_back({std::move(e), std::nullopt});
          e = G::separated_sequence(std::move(items), G::literal(","), true);
        }
      }
    }
    return e;
  };
  G a = deep("x");
  G b = a.clone();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  G c = deep("y");
  EXPECT_NE(a, c);
  EXPECT_NE(a.hash(), c.hash());
}

TEST(ExprNFA, EqualityIgnoresNamesFlagsAndCache) {
  ExprNFA a(finite_automata::unweighted_u32::nfa::NFA::new_(), {G::literal("x")});
  a.nfa.add_transition(0, 0, 0);
  a.nfa.states[0].is_accepting = true;
  ExprNFA b = a.clone();
  b = std::move(b).with_state_names({"s0"});
  b.direct_emit = true;
  b.minimized_dfa = finite_automata::unweighted_u32::dfa::DFA::new_();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(G::expr_nfa(a.clone()), G::expr_nfa(b.clone()));
  b.symbols[0] = G::literal("y");
  EXPECT_NE(a, b);
  ExprNFA c = a.clone();
  c.nfa.add_epsilon(0, 0);
  EXPECT_NE(a, c);
  EXPECT_NE(a.hash(), c.hash());
}

NamedRule rule(std::string name, G expr, bool terminal = false) {
  return NamedRule{std::move(name), std::move(expr), terminal, false};
}

std::set<std::vector<uint8_t>> literals(std::initializer_list<std::string_view> texts) {
  std::set<std::vector<uint8_t>> out;
  for (auto t : texts) out.insert(std::vector<uint8_t>(t.begin(), t.end()));
  return out;
}

TEST(NamedGrammar, TerminalNamesAndEmittedLiterals) {
  NamedGrammar empty;
  EXPECT_TRUE(empty.terminal_names_set().empty());
  EXPECT_TRUE(empty.emitted_anonymous_literals().empty());

  NamedGrammar g;
  g.rules.push_back(rule("s", G::choice({G::literal("x"), G::literal(""), G::literal("x")})));
  g.rules.push_back(rule("T", G::literal("in_terminal"), true));
  g.rules.push_back(NamedRule{"I", G::literal("internal"), true, true});
  g.rules.push_back(rule("T", G::literal("dup"), true));
  g.rules.push_back(rule("r", G::repeat(G::group(G::literal("rep")), Quantifier::one_or_more())));
  g.rules.push_back(rule("e", G::sequence({G::exclude(G::literal("ex"), G::literal("cl")),
                                           G::intersect(G::literal("in"), G::ref("T"))})));
  std::vector<G::SeparatedItem> items;
  items.push_back({G::literal("item"), Quantifier::optional()});
  g.rules.push_back(rule("sep", G::separated_sequence(std::move(items), G::literal(","), true)));
  ExprNFA nfa(finite_automata::unweighted_u32::nfa::NFA::new_(), {G::literal("sym")});
  g.rules.push_back(rule("fa", G::expr_nfa(std::move(nfa))));

  auto names = g.terminal_names_set();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains("T") && names.contains("I"));
  EXPECT_EQ(g.emitted_anonymous_literals(), literals({",", "item", "rep", "sym", "x"}));
}

TEST(NamedGrammar, SetLiteralLexerPartitionLastWins) {
  NamedGrammar g;
  g.set_literal_lexer_partition(literals({"a", "b"}), "A");
  g.set_literal_lexer_partition(literals({"a"}), "B");
  g.set_literal_lexer_partition({}, "C");
  ASSERT_EQ(g.literal_lexer_partitions.size(), 2u);
  EXPECT_EQ(g.literal_lexer_partitions.at({'a'}), "B");
  EXPECT_EQ(g.literal_lexer_partitions.at({'b'}), "A");
}

}  // namespace
}  // namespace zorvane::grammar

#include "zorvane/grammar/zorv/printer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorvane/grammar/zorv/entry.hpp"

namespace zorvane::grammar::zorv {
namespace {

using E = GrammarExpr;

E R(const char* n) { return E::ref(n); }

TEST(ZorvPrinter, Layout) {
  NamedGrammar g;
  g.start = "S";
  g.rules.push_back({"S", E::sequence({}), false, false});
  g.rules.push_back({"e", E::epsilon(), false, false});
  g.rules.push_back({"t1", E::literal("a\"b"), true, false});
  g.rules.push_back({"t2", E::literal(std::string_view("\0\x7F\xC3\t", 4)), true, true});
  EXPECT_EQ(to_zorv(g),
            "start S;\n\n"
            "nt S ::= ;\n"
            "nt e ::= eps;\n"
            "t t1 ::= \"a\\\"b\";\n"
            "internal t t2 ::= \"\\x00\\x7F\\xC3\\t\";\n");
  g.ignore_terminal = "t1";
  g.default_lexer_partition = "main";
  EXPECT_EQ(to_zorv(g).substr(0, 47), "start S;\nignore t1;\nlexer group main ::= *;\n\nnt");
}

TEST(ZorvPrinter, Expressions) {
  struct Case {
    E expr;
    const char* want;
  };
  const Case cases[] = {
      {E::exclude(R("x"), E::choice({R("y"), R("z")})), "x - y - z"},
      {E::exclude(R("x"), E::choice({})), "x - ()"},
      {E::choice({R("a"), E::choice({R("b"), R("c")})}), "a | (b | c)"},
      {E::repeat(E::repeat(R("x"), Quantifier::zero_or_more()), Quantifier::one_or_more()), "(x*)+"},
      {E::regex("a/b"), "/a\\/b/"},
      {E::regex("a\\/b"), "/a\\\\/b/"},
      {E::intersect(E::choice({R("a"), R("b")}), R("c")), "(a | b) & c"},
      {E::sequence({E::exclude(R("a"), R("b")), E::repeat(R("c"), Quantifier::range(2, 5)),
                    E::repeat(R("d"), Quantifier::range(2, std::nullopt)),
                    E::repeat(R("e"), Quantifier::range(3, 3)), E::any_byte()}),
       "(a - b) c{2,5} d{2,} e{3} ."},
      {E::sequence({E::char_class("a-z", true, true), E::special_token(7), E::group(R("g"))}),
       "[^a-z]/utf8 @token(7) (g)"},
      {E::separated_sequence({{R("a"), Quantifier::optional()}, {R("b"), std::nullopt}},
                             E::literal(","), false),
       "\",\" ~+ ( a? b )"},
      {E::separated_sequence({{R("a"), std::nullopt}}, R("s"), true), "s ~ ( a )"},
      {E::lexer_dfa(nullptr), "LexerDfa"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_nt_expr_with_flavor(c.expr), c.want);
}

TEST(ZorvPrinter, FaBodies) {
  finite_automata::unweighted_u32::nfa::NFA nfa;
  for (int i = 0; i < 3; ++i) nfa.add_state();
  nfa.start_states = {0};
  nfa.states[2].is_accepting = true;
  nfa.add_epsilon(0, 1);
  nfa.add_transition(0, 1, 2);
  nfa.add_transition(1, 0, 2);
  nfa.add_transition(1, 5, 0);
  nfa.add_transition(2, -1, 0);
  ExprNFA a(nfa, {E::literal("x"), E::group(E::sequence({}))});
  NamedGrammar g;
  g.start = "f";
  g.rules.push_back({"f", E::expr_nfa(a), false, false});
  g.rules.push_back({"t", E::expr_nfa(ExprNFA(a).with_state_names({"p", "q"})), true, false});
  EXPECT_EQ(to_zorv(g),
            "start f;\n\n"
            "fa f ::= {\n  start 0;\n  accept 2;\n\n"
            "  0 --> 1;\n  0 --> 2;\n  1 -- \"x\" --> 2;\n"
            "  1 -- /*invalid-symbol-5*/ eps --> 0;\n  2 -- /*invalid-symbol--1*/ eps --> 0;\n};\n"
            "t t ::= fa {\n  start p;\n  accept 2;\n\n"
            "  p --> q;\n  p --> 2;\n  q -- \"x\" --> 2;\n"
            "  q -- /*invalid-symbol-5*/ eps --> p;\n  2 -- /*invalid-symbol--1*/ eps --> p;\n};\n");
  EXPECT_EQ(dump_nt_atom(E::expr_nfa(a)), "ExprNFA(states=3, symbols=2)");
}

TEST(ZorvPrinter, LexerGroups) {
  NamedGrammar g;
  g.start = "s";
  g.rules.push_back({"s", E::sequence({E::literal("a"), E::literal("b"), E::literal("c")}), false, false});
  g.lexer_partitions = {{"z", "g1"}, {"y", "literals"}};
  g.literal_lexer_partitions = {{{'a'}, "g1"}, {{'b'}, "g1"}, {{'c'}, "literals"}, {{'q'}, "literals"}};
  g.default_lexer_partition = "g1";
  auto groups = lexer_groups_for_dump(g);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "g1");
  EXPECT_EQ(groups[0].second, (std::vector<std::string>{"z", "\"a\"", "\"b\"", "*"}));
  EXPECT_EQ(groups[1].first, "literals");
  EXPECT_EQ(groups[1].second, (std::vector<std::string>{"y", "\"q\"", "@literals"}));
  // One anonymous literal without a group: no @literals at all.
  g.literal_lexer_partitions.erase({'c'});
  groups = lexer_groups_for_dump(g);
  EXPECT_EQ(groups[1].second, (std::vector<std::string>{"y", "\"q\""}));
}

TEST(ZorvPrinter, DeepTreesPrintAPlaceholder) {
  E e = R("x");
  for (int i = 0; i < 3000; ++i) e = E::group(std::move(e));
  std::string text = dump_nt_expr_with_flavor(e);
  EXPECT_NE(text.find("/*nesting-too-deep*/ eps"), std::string::npos);
}

// Grammars that must survive parse -> print -> parse unchanged.
const char* const kCorpus[] = {
    // JSON.
    R"zv(zorv 1;
start value;
ignore ws;
t ws = [ \t\n\r]+;
nt value = object | array | string | number | "true" | "false" | "null";
nt object = "{" (member ("," member)*)? "}";
nt member = string ":" value;
nt array = "[" "," ~ ( value* ) "]";
t string = "\"" ([^"\\] | "\\" ["\\/bfnrt] | "\\u" [0-9a-fA-F]{4})* "\"";
t number = "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+\-]? [0-9]+)?;
pragma zorvane { lexer group json = *; lexer group lits = @literals; }
)zv",
    // Arithmetic.
    R"zv(start expr;
ignore ws;
t ws ::= /[ \t]+/;
nt expr ::= expr "+" term | expr "-" term | term;
nt term ::= term "*" factor | term "/" factor | factor;
nt factor ::= number | "(" expr ")" | "-" factor;
t number ::= digits ("." digits)? - ("0" digits);
internal t digits ::= [0-9]+;
t ident ::= [a-z]+ & /[a-z]{1,8}/;
)zv",
    // Scopes, lexer groups and a scope-local ignore.
    R"zv(zorv 1;
start doc;
extern token eos;
nt doc = header body eos;
t header = "#" [^\n]* "\n";
pragma zorvane { lexer group top = header, "x"; }
nt body = kv+ | "x";
subgrammar kv = {
  start pair;
  ignore sp;
  t sp = " "+;
  t key = [a-z]+;
  nt pair = key "=" val ";";
  pragma zorvane { lexer group vals = *; lexer group kw = "="; }
  g val = {
    start v;
    t num = [0-9]+;
    nt v = num | "[" num ("," num)* "]";
    pragma zorvane { lexer group vals = num; }
  };
};
)zv",
    // Legacy dialect: FA bodies, special tokens, empty alternatives, groups.
    R"zv(start s;
lexer group punct ::= ",", ";";
nt s ::= items | @token(42) | ;
nt items ::= "," ~ ( item (item item)? ) | | item - ("a" "b") - "c";
t item ::= [a-z\]]/utf8+ | "\xC3\xA9";
fa walk ::= {
  start a;
  accept b;
  a -- "x" | item --> b;
  b -- ";" --> b;
  b --> a;
};
t tfa ::= fa { start p; accept q; p -- /[0-9]/ --> q; };
nt sep ::= item{2,} item{0,3} item{1};
)zv",
};

// Binds eos when the text declares it.
Result<NamedGrammar> parse_with_eos(const std::string& src, std::vector<uint32_t> ids) {
  std::vector<TerminalBinding> binds;
  if (src.find("extern token eos;") != std::string::npos) binds.push_back({"eos", std::move(ids)});
  return from_zorv_with_external_terminals(src, binds);
}

NamedGrammar parse_corpus(const char* src) {
  auto g = parse_with_eos(src, {2, 1});
  EXPECT_TRUE(g) << src << "\n" << (g ? "" : g.error().message());
  return g ? *g : NamedGrammar{};
}

TEST(ZorvPrinter, RoundTripCorpus) {
  for (const char* src : kCorpus) {
    NamedGrammar first = parse_corpus(src);
    std::string printed = to_zorv(first);
    auto second = from_zorv(printed);
    ASSERT_TRUE(second) << printed << "\n" << second.error().message();
    EXPECT_EQ(first, *second) << printed;
    EXPECT_EQ(to_zorv(*second), printed);
  }
}

// Every mutated text ends in a grammar or a grammar parse error; grammars
// print and parse again.
TEST(ZorvFuzz, MutatedCorpus) {
  std::mt19937 rng(20261216);
  const std::string alphabet = "(){}[]|&-~*+?,.;:=@/\\\"' \nabz019^";
  int parsed = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    std::string text = kCorpus[iter % std::size(kCorpus)];
    int edits = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < edits && !text.empty(); ++k) {
      size_t pos = rng() % text.size();
      switch (rng() % 4) {
        case 0: text.erase(pos, 1 + rng() % 6); break;
        case 1: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: text[pos] = alphabet[rng() % alphabet.size()]; break;
        default: {
          size_t from = rng() % text.size();
          text.insert(pos, text.substr(from, rng() % 12));
        }
      }
    }
    auto g = parse_with_eos(text, {1});
    if (!g) {
      EXPECT_EQ(g.error().kind(), ErrorKind::GrammarParse);
      EXPECT_FALSE(g.error().message().empty());
      continue;
    }
    ++parsed;
    std::string printed = to_zorv(*g);
    auto again = from_zorv(printed);
    EXPECT_TRUE(again) << text << "\n---\n" << printed << "\n" << again.error().message();
  }
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace zorvane::grammar::zorv

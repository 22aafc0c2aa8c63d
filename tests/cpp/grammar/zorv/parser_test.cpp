#include "zorvane/grammar/zorv/parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/grammar/zorv/printer.hpp"

namespace zorvane::grammar::zorv {
namespace {

using E = GrammarExpr;

E R(const char* n) { return E::ref(n); }
E seq(std::vector<E> v) { return E::sequence(std::move(v)); }
E alt(std::vector<E> v) { return E::choice(std::move(v)); }

// The parse message of `src`, or "" when it parses.
std::string parse_error(const std::string& src) {
  auto s = parse_zorv_scope(src);
  if (s) return "";
  EXPECT_EQ(s.error().kind(), ErrorKind::GrammarParse);
  return s.error().message();
}

// The body of the first rule of `src`.
E body_of(const std::string& src) {
  auto s = parse_zorv_scope(src);
  EXPECT_TRUE(s.has_value()) << src << ": " << (s ? "" : s.error().message());
  if (!s || s->rules.empty()) return E::epsilon();
  return s->rules[0].expr;
}

struct MsgCase {
  const char* src;
  const char* want;
};

void check_messages(const std::vector<MsgCase>& cases) {
  for (const MsgCase& c : cases) EXPECT_EQ(parse_error(c.src), c.want) << "source: " << c.src;
}

TEST(ZorvParser, LegacyMessages) {
  check_messages({
      {"", "grammar has no 'start' declaration"},
      {"zorv", "unexpected keyword 'zorv' in grammar"},
      {"zorv x;", "unexpected keyword 'zorv' in grammar"},
      {"start s; }", "unexpected '}' at top level"},
      {"start s; ;", "unexpected token Semi in grammar"},
      {"start s; nt a = x;", "legacy unversioned ZORV declarations require '::='"},
      {"start s; nt a ::= x", "expected Semi, got Eof"},
      {"start s; nt ::= x;", "expected identifier, got DeclEq"},
      {"start s; start t;", "grammar has more than one 'start' declaration"},
      {"start s; start s;", "grammar has more than one 'start' declaration"},
      {"start s; ignore a; ignore b;", "grammar has more than one 'ignore' declaration"},
      {"start s; internal nt a ::= x;", "expected 't' after 'internal', got Ident(\"nt\")"},
      {"start s; extern token a;", "extern token declarations require a leading 'zorv 1;' header"},
      {"start s; extern foo a;", "expected 'token' or 'grammar' after 'extern', got Ident(\"foo\")"},
      {"start s; g a ::= { t x ::= 'x';", "unterminated subgrammar 'a'"},
      {"start s; g a ::= { t x ::= 'x'; };", "subgrammar 'a' has no 'start' declaration"},
      {"start s; g a ::= { start x; }", "expected Semi, got Eof"},
      {"start s; pragma zorvane { }", "unexpected keyword 'pragma' in grammar"},
      {"start s; lexer grp g ::= a;", "expected 'group' after 'lexer', got Ident(\"grp\")"},
      {"start s; lexer group g ::= a, a;", "terminal 'a' is assigned to more than one lexer group"},
      {"start s; lexer group g ::= a; lexer group h ::= a;",
       "terminal 'a' is assigned to more than one lexer group"},
      {"start s; lexer group g ::= 'x', \"x\";", "literal \"x\" is assigned to more than one lexer group"},
      {"start s; lexer group g ::= *; lexer group h ::= *;",
       "the catch-all '*' is assigned to more than one lexer group"},
      {"start s; lexer group g ::= @lits;", "expected 'literals' after '@', got Ident(\"lits\")"},
      {"start s; lexer group g ::= @literals, @literals;",
       "'@literals' is assigned to more than one lexer group"},
      {"start s; lexer group g ::= 3;", "expected terminal name, literal, or '*', got Int(3)"},
      {"start s; nt a ::= x - y z;", "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {"start s; nt a ::= x & ;", "expected at least one expression item"},
      {"start s; nt a ::= x{3,2};", "repetition upper bound 2 is smaller than lower bound 3"},
      {"start s; nt a ::= x{a};", "expected integer, got Ident(\"a\")"},
      {"start s; nt a ::= x+*;", "expected Semi, got Star"},
      {"start s; nt a ::= /x/;", "raw regex literals are only allowed in terminal (`t`) rules"},
      // The legacy dialect checks regexes too, quoting the pattern and its rule;
      // each of these used to be read as other text (or as nothing).
      {"start s; t a ::= /a\\/b(/;", "invalid regex /a/b(/ in rule a: unterminated '(' group in regex"},
      {"start s; t a ::= /\\b/;", "invalid regex /\\b/ in rule a: unsupported regex escape \\b"},
      {"start s; t a ::= /^a$/;",
       "invalid regex /^a$/ in rule a: regex anchors are not supported; ZORV regexes already use "
       "full-match semantics"},
      {"start s; t a ::= /a{2,1}/;",
       "invalid regex /a{2,1}/ in rule a: regex repetition upper bound 1 is smaller than lower bound 2"},
      {"start s; t a ::= /[z-a]/;", "invalid regex /[z-a]/ in rule a: invalid range z-a in regex character class"},
      {"start s; t a ::= /a{99999999999999999999}/;",
       "invalid regex /a{99999999999999999999}/ in rule a: regex repetition bound is too large"},
      // Class tokens are checked in both dialects.
      {"start s; t a ::= [z-a];", "invalid character class [z-a] in rule a: invalid range z-a in regex character class"},
      {"start s; nt a ::= x | [^\\b];", "invalid character class [^\\b] in rule a: unsupported regex escape \\b"},
      {"zorv 1; start s; t a = [a-\\d];",
       "invalid character class [a-\\d] in rule a: invalid range a-\\d in regex character class"},
      {"start s; nt a ::= @tok(1);", "expected 'token' after '@' in expression, got Ident(\"tok\")"},
      {"start s; nt a ::= @token(4294967296);", "special LLM token id does not fit in u32"},
      {"start s; nt a ::= @token(16777216);", "token ID 16777216 is out of range: token IDs must be below 16777216"},
      {"start s; nt a ::= x{99999999999999999999};",
       "integer literal 99999999999999999999 does not fit in an unsigned 64-bit value"},
      {"start s; nt a ::= (x;", "expected RParen, got Semi"},
      {"start s; nt a ::= x ~ ( y+? );",
       "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, "
       "e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator"},
      {"start s; nt a ::= x ~ ( y )*;",
       "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead"},
      {"start s; nt a ::= x ~ ( );", "unexpected token RParen in NT expression"},
      {"start s; nt a ::= x , y;", "expected Semi, got Comma"},
      // FA bodies.
      {"start s; fa a ::= { accept q; };", "FA definition has no start state"},
      {"start s; fa a ::= { start p; p -- --> q; };",
       "FA transition expression cannot be empty; use epsilon transition syntax"},
      {"start s; fa a ::= { start p; p -- ; };",
       "expected FA transition expression item before '-->', got Semi"},
      {"start s; fa a ::= { start p; p -- eps --> q; };",
       "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"},
      {"start s; fa a ::= { start p; p -> q; };",
       "expected '--' or '-->' after FA transition source, got ThinArrow"},
      {"start s; fa a ::= { start p; ; };", "unexpected token Semi in FA definition"},
      {"start s; fa a ::= { start p;", "unexpected token Eof in FA definition"},
      {"start s; fa a ::= { start 'p'; };", "expected FA state name or integer, got StringLit([112])"},
  });
}

TEST(ZorvParser, VersionedMessages) {
  check_messages({
      {"zorv 1;", "grammar has no 'start' declaration"},
      {"zorv 2;", "unsupported or malformed ZORV version header: zorv 2; only zorv 1; is supported"},
      {"zorv 1 start s;",
       "unsupported or malformed ZORV version header: zorv 1; only zorv 1; is supported"},
      {"zorv 1; start s; nt a ::= x;", "ZORV v1 declarations require '='; '::=' is legacy syntax"},
      {"zorv 1; start s; nt a = ;", "ZORV v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {"zorv 1; start s; nt a = | x;", "ZORV v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {"zorv 1; start s; nt a = x | ;", "ZORV v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {"zorv 1; start s; nt a = x | | y;",
       "ZORV v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {"zorv 1; start s; nt a = ();",
       "ZORV v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {"zorv 1; start s; nt a = @token(3);",
       "ZORV v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind "
       "it by name"},
      {"zorv 1; start s; t a = /^x/;",
       "invalid ZORV v1 regex: regex anchors are not supported; ZORV regexes already use "
       "full-match semantics"},
      {"zorv 1; start s; t a = /(x/;", "invalid ZORV v1 regex: unterminated '(' group in regex"},
      {"zorv 1; start s; nt a = /x/;", "raw regex literals are only allowed in terminal (`t`) rules"},
      {"zorv 1; start s; lexer group g = a;",
       "ZORV v1 lexer groups must be inside 'pragma zorvane { ... }'"},
      {"zorv 1; start s; pragma other { }", "unsupported ZORV v1 pragma namespace \"other\""},
      {"zorv 1; start s; pragma zorvane { group g = a; }",
       "unexpected token Ident(\"group\") in pragma zorvane"},
      {"zorv 1; start s; pragma zorvane { };", "unexpected token Semi in grammar"},
      {"zorv 1; start s; fa a ::= { };",
       "ZORV v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"},
      {"zorv 1; start s; g a = { start x; }", "expected Semi, got Eof"},
      // FA bodies.
      {"zorv 1; start s; nt a = fa { start p; };", "FA definition has no accept state"},
      {"zorv 1; start s; nt a = fa { accept q; };", "FA definition has no start state"},
      {"zorv 1; start s; nt a = fa { start p; accept ; };",
       "ZORV v1 FA must declare at least one accept state"},
      {"zorv 1; start s; nt a = fa { start p; accept p; p -> p: ; };",
       "ZORV v1 FA edge expression cannot be empty; use 'eps'"},
      {"zorv 1; start s; nt a = fa { start p; accept p; p -> p 'x'; };",
       "expected Colon, got StringLit([120])"},
      {"zorv 1; start s; nt a = fa { start p;", "unterminated ZORV v1 FA body"},
      {"zorv 1; start s; nt a = fa { start p; accept p; | };",
       "unexpected token Pipe in ZORV v1 FA body"},
  });
}

TEST(ZorvParser, DeepNestingIsAParseError) {
  for (const char* header : {"", "zorv 1; "}) {
    std::string src = std::string(header) + "start s; nt s " + (*header ? "=" : "::=") + " ";
    src += std::string(100000, '(') + "x" + std::string(100000, ')') + ";";
    EXPECT_EQ(parse_error(src), nesting_limit_message());
  }
  std::string deep_scopes = "start s;";
  for (int i = 0; i < 5000; ++i) deep_scopes += " g a ::= { start s;";
  EXPECT_EQ(parse_error(deep_scopes), nesting_limit_message());
  // Nesting well inside the limit parses, and lowers.
  std::string ok = "start s; nt s ::= ";
  for (int i = 0; i < 200; ++i) ok += "x | (";
  ok += "x" + std::string(200, ')') + ";";
  for (int i = 0; i < 150; ++i) ok += " g x ::= { start s; nt s ::= x;";
  ok += " nt x ::= 'x';";
  for (int i = 0; i < 150; ++i) ok += " };";
  auto g = from_zorv(ok);
  EXPECT_TRUE(g) << g.error().message();
}

TEST(ZorvParser, SetOperationPrecedence) {
  auto x = R("x"), y = R("y"), z = R("z");
  EXPECT_EQ(body_of("start s; nt s ::= x - y - z;"), E::exclude(x, alt({y, z})));
  EXPECT_EQ(body_of("start s; nt s ::= x - y & z;"), E::exclude(x, E::intersect(y, z)));
  EXPECT_EQ(body_of("start s; nt s ::= x & y - z;"), E::exclude(E::intersect(x, y), z));
  EXPECT_EQ(body_of("start s; nt s ::= x y - z;"), E::exclude(seq({x, y}), z));
  EXPECT_EQ(body_of("start s; nt s ::= x - (y z);"), E::exclude(x, E::group(seq({y, z}))));
  EXPECT_EQ(body_of("start s; nt s ::= x y & z | w;"),
            alt({E::intersect(seq({x, y}), z), R("w")}));
  EXPECT_EQ(body_of("start s; nt s ::= (x | y) z;"), seq({alt({x, y}), z}));
}

TEST(ZorvParser, PostfixAndAtoms) {
  auto x = R("x");
  EXPECT_EQ(body_of("start s; nt s ::= x{3};"), E::repeat(x, Quantifier::range(3, 3)));
  EXPECT_EQ(body_of("start s; nt s ::= x{3,};"), E::repeat(x, Quantifier::range(3, std::nullopt)));
  EXPECT_EQ(body_of("start s; nt s ::= x{0,0};"), E::repeat(x, Quantifier::range(0, 0)));
  EXPECT_EQ(body_of("start s; nt s ::= x? x* x+;"),
            seq({E::repeat(x, Quantifier::optional()), E::repeat(x, Quantifier::zero_or_more()),
                 E::repeat(x, Quantifier::one_or_more())}));
  EXPECT_EQ(body_of("start s; nt s ::= [^a];"), E::char_class("a", true, false));
  EXPECT_EQ(body_of("start s; nt s ::= [^];"), E::char_class("", true, false));
  EXPECT_EQ(body_of("start s; nt s ::= [a-z]/utf8 . eps 'q';"),
            seq({E::char_class("a-z", false, true), E::any_byte(), E::epsilon(), E::literal("q")}));
  EXPECT_EQ(body_of("start s; nt s ::= @token(16777215);"), E::special_token(16777215u));
  EXPECT_EQ(body_of("start s; t s ::= /a\\/b(c)/;"), E::regex("a/b(c)"));
  std::vector<E::SeparatedItem> items;
  items.push_back({E::group(E::repeat(R("y"), Quantifier::one_or_more())), Quantifier::optional()});
  items.push_back({R("z"), std::nullopt});
  EXPECT_EQ(body_of("start s; nt s ::= ',' ~+ ( (y+)? z );"),
            E::separated_sequence(items, E::literal(","), false));
  // Keywords are plain names inside expressions.
  EXPECT_EQ(body_of("start s; nt s ::= start t;"), seq({R("start"), R("t")}));
}

TEST(ZorvParser, EmptyAlternativesInLegacyDialect) {
  E empty = seq({});
  EXPECT_EQ(body_of("start s; nt s ::= | x;"), alt({empty, R("x")}));
  EXPECT_EQ(body_of("start s; nt s ::= x | | y;"), alt({R("x"), empty, R("y")}));
  EXPECT_EQ(body_of("start s; nt s ::= x |;"), alt({R("x"), empty}));
  EXPECT_EQ(body_of("start s; nt s ::= ();"), empty);
  EXPECT_EQ(body_of("start s; nt s ::= ;"), empty);
}

TEST(ZorvParser, Declarations) {
  auto s = parse_zorv_scope(
      "zorv 1; start s; ignore ws; extern token tok; extern grammar ext;\n"
      "nt s = a; t a = 'a'; internal t i = 'i';\n"
      "pragma zorvane { lexer group g = a, \"b\", *; } pragma zorvane { }\n"
      "pragma zorvane { lexer group h = @literals; }\n"
      "subgrammar inner = { start q; t q = 'q'; }; g other = { start r; nt r = eps; };");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->start, "s");
  EXPECT_EQ(s->ignore_terminal, "ws");
  ASSERT_EQ(s->rules.size(), 3u);
  EXPECT_TRUE(s->rules[2].is_terminal && s->rules[2].is_internal);
  ASSERT_EQ(s->external_terminals.size(), 1u);
  EXPECT_TRUE(s->external_terminals[0].token_ids.empty());
  ASSERT_EQ(s->subgrammars.size(), 3u);
  EXPECT_EQ(s->subgrammars[0].name, "ext");
  EXPECT_FALSE(s->subgrammars[0].scope);
  EXPECT_EQ(s->subgrammars[1].scope->start, "q");
  EXPECT_EQ(s->subgrammars[2].name, "other");
  EXPECT_EQ(s->lexer_partitions.at("a"), "g");
  EXPECT_EQ(s->literal_lexer_partitions.at({'b'}), "g");
  EXPECT_EQ(s->default_lexer_partition, "g");
  EXPECT_EQ(s->anonymous_literal_lexer_partition, "h");
}

TEST(ZorvParser, LegacyFaLookAhead) {
  // fa { 3 } is a repetition of a rule named fa; fa { p --> q; ... } a body.
  EXPECT_EQ(body_of("start s; nt s ::= fa{3};"), E::repeat(R("fa"), Quantifier::range(3, 3)));
  E fa = body_of("start s; nt s ::= fa { p --> q; start p; };");
  ASSERT_EQ(fa.kind(), GrammarExprKind::ExprNFA);
}

const ExprNFA& nfa_of(const E& e) { return *e.as<E::ExprNfaNode>()->nfa; }

TEST(ZorvParser, VersionedFaBody) {
  E e = body_of(
      "zorv 1; start s; nt s = fa { start s0; t1 -> s0: 'a' | 'b'; start t1, t1; accept t1, 7;"
      " t1 -> 007: 'a' | 'b'; 7 -> s0: eps; start -> s0: 'c'; };");
  const ExprNFA& a = nfa_of(e);
  ASSERT_TRUE(a.state_names);
  EXPECT_EQ(*a.state_names, (std::vector<std::string>{"s0", "t1", "7", "start"}));
  EXPECT_EQ(a.nfa.start_states, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(a.nfa.states[1].is_accepting && a.nfa.states[2].is_accepting);
  EXPECT_FALSE(a.nfa.states[0].is_accepting);
  ASSERT_EQ(a.symbols.size(), 2u);  // 'a' | 'b' interned once
  EXPECT_EQ(a.symbols[1], E::literal("c"));
  EXPECT_EQ(a.nfa.states[1].transitions.at(0), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(a.nfa.states[2].epsilons, (std::vector<uint32_t>{0}));
  EXPECT_FALSE(a.is_minimized || a.direct_emit || a.direct_regular_parser || a.minimized_dfa);
}

TEST(ZorvParser, LegacyFaBody) {
  auto s = parse_zorv_scope(
      "start s; fa s ::= { start a; a -- 'x' --> b; b --> a; start -- 'y' --> a; accept ; };"
      "t w ::= fa { start a; a -- /x+/ --> a; };");
  ASSERT_TRUE(s) << s.error().message();
  const ExprNFA& a = nfa_of(s->rules[0].expr);
  EXPECT_FALSE(s->rules[0].is_terminal);
  EXPECT_EQ(*a.state_names, (std::vector<std::string>{"a", "b", "start"}));
  for (const auto& st : a.nfa.states) EXPECT_FALSE(st.is_accepting);
  EXPECT_EQ(a.nfa.states[1].epsilons, (std::vector<uint32_t>{0}));
  // Terminal rules pass is_terminal to their edges, so regexes are allowed.
  EXPECT_TRUE(s->rules[1].is_terminal);
  EXPECT_EQ(nfa_of(s->rules[1].expr).symbols[0], E::regex("x+"));
}

}  // namespace
}  // namespace zorvane::grammar::zorv

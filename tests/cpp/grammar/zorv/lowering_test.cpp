#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/grammar/zorv/lexer_groups.hpp"
#include "zorvane/grammar/zorv/printer.hpp"
#include "zorvane/grammar/zorv/scope_symbols.hpp"

namespace zorvane::grammar::zorv {
namespace {

// One line per rule: "kind name = body".
std::vector<std::string> rule_lines(const NamedGrammar& g) {
  std::vector<std::string> out;
  for (const auto& r : g.rules) {
    const char* k = !r.is_terminal ? "nt" : r.is_internal ? "it" : "t";
    out.push_back(std::string(k) + " " + r.name + " = " + dump_nt_expr_with_flavor(r.expr));
  }
  return out;
}

NamedGrammar lower_ok(const std::string& src) {
  auto g = from_zorv(src);
  EXPECT_TRUE(g) << src << "\n" << (g ? "" : g.error().message());
  return g ? *g : NamedGrammar{};
}

std::string lower_error(const std::string& src) {
  auto g = from_zorv(src);
  if (g) return "";
  EXPECT_EQ(g.error().kind(), ErrorKind::GrammarParse);
  return g.error().message();
}

TEST(ZorvFlatten, WorkedExample) {
  NamedGrammar g = lower_ok("start S; nt S ::= A 'x'; g A ::= { start B; t B ::= 'b'; };");
  EXPECT_EQ(rule_lines(g), (std::vector<std::string>{
                               "t __zorv_subgrammar_1_B = \"b\"",
                               "nt __zorv_subgrammar_1___zorv_scope_entry = __zorv_subgrammar_1_B",
                               "nt A = __zorv_subgrammar_1___zorv_scope_entry",
                               "nt S = A \"x\"",
                               "nt __zorv_scope_entry = S",
                           }));
  EXPECT_EQ(g.start, "__zorv_scope_entry");
  EXPECT_FALSE(g.ignore_terminal);
}

TEST(ZorvFlatten, ScopeIndicesAndEmissionOrder) {
  NamedGrammar g = lower_ok(
      "start s; nt s ::= A B;"
      "g A ::= { start a; nt a ::= C; g C ::= { start r; nt r ::= 'r'; nt r ::= 'q'; }; };"
      "g B ::= { start b; t b ::= 'b'; nt __zorv_scope_entry ::= b; };");
  EXPECT_EQ(rule_lines(g),
            (std::vector<std::string>{
                "nt __zorv_subgrammar_2_r = \"r\"",
                "nt __zorv_subgrammar_2_r = \"q\"",
                "nt __zorv_subgrammar_2___zorv_scope_entry = __zorv_subgrammar_2_r",
                "nt __zorv_subgrammar_1_C = __zorv_subgrammar_2___zorv_scope_entry",
                "nt __zorv_subgrammar_1_a = __zorv_subgrammar_1_C",
                "nt __zorv_subgrammar_1___zorv_scope_entry = __zorv_subgrammar_1_a",
                "nt A = __zorv_subgrammar_1___zorv_scope_entry",
                "t __zorv_subgrammar_3_b = \"b\"",
                "nt __zorv_subgrammar_3___zorv_scope_entry = __zorv_subgrammar_3_b",
                "nt __zorv_subgrammar_3___zorv_scope_entry_1 = __zorv_subgrammar_3_b",
                "nt B = __zorv_subgrammar_3___zorv_scope_entry_1",
                "nt s = A B",
                "nt __zorv_scope_entry = s",
            }));
}

TEST(ZorvScopes, SymbolAndVisibilityMessages) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"start s; nt s ::= x; g i ::= { start y; nt y ::= s; };",
       "definition 's' is not visible in grammar::i; definitions are scope-local"},
      {"start s; nt s ::= y; g i ::= { start y; nt y ::= 'y'; };",
       "definition 'y' is not visible in grammar; definitions are scope-local"},
      {"start s; nt s ::= 'a'; t s ::= 'b';", "definition 's' has conflicting kinds in grammar"},
      {"start x; nt s ::= 'a';", "start 'x' is not defined in grammar; definitions are scope-local"},
      {"start s; internal t s ::= 'a';", "start 's' in grammar is an internal terminal"},
      {"start s; nt s ::= 'a'; g s ::= { start x; t x ::= 'x'; };",
       "subgrammar 's' conflicts with another definition in grammar"},
      {"start s; nt s ::= i; g i ::= { start x; nt x ::= 'x'; g j ::= { start y; nt y ::= q; }; };",
       "definition 'q' is not visible in grammar::i::j; definitions are scope-local"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_error(c.src), c.want) << c.src;
  // The symbol table is checked without binding through external_declarations.
  EXPECT_EQ(external_declarations("zorv 1; start s; nt s = 'a'; extern token s;").error().message(),
            "duplicate definition 's' in grammar");
  EXPECT_EQ(external_declarations("zorv 1; start s; nt s = tok; t u = tok 'x'; extern token tok;")
                .error()
                .message(),
            "external terminal 'tok' cannot be referenced from terminal body 'u' in grammar");
  EXPECT_EQ(external_declarations("zorv 1; start s; nt s = i; g i = { start j; g j = { start k; "
                                  "nt k = 'k'; t k = 'k'; }; };")
                .error()
                .message(),
            "definition 'k' has conflicting kinds in grammar::i::j");
}

TEST(ZorvScopes, Helpers) {
  std::unordered_set<std::string> used{"x", "x_1"};
  EXPECT_EQ(fresh_local_name(used, "x"), "x_2");
  EXPECT_EQ(fresh_local_name(used, "y"), "y");
  ParsedExternalTerminal two{"t", {3, 5}}, one{"u", {7}};
  auto rules = external_terminal_rules({two, one});
  EXPECT_EQ(rules[0].expr, GrammarExpr::choice({GrammarExpr::special_token(3),
                                                GrammarExpr::special_token(5)}));
  EXPECT_EQ(rules[1].expr, GrammarExpr::special_token(7));
  EXPECT_FALSE(rules[0].is_terminal);
  // @literals completes the literal groups, explicit assignments win, and
  // literals inside terminal bodies or set operations are not collected.
  auto scope = parse_zorv_scope(
      "start s; nt s ::= 'a' 'b' ('c' - 'd'); t k ::= 'e';"
      "lexer group lits ::= @literals; lexer group other ::= 'b';");
  ASSERT_TRUE(scope);
  NamedGrammar ng = named_grammar_for_scope(*scope);
  EXPECT_EQ(ng.literal_lexer_partitions,
            (std::map<std::vector<uint8_t>, std::string>{{{'a'}, "lits"}, {{'b'}, "other"}}));
}

TEST(ZorvIgnore, Messages) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"start s; ignore w; nt s ::= 'a'; nt w ::= ' ';",
       "ignore 'w' in grammar must name a local emitting terminal"},
      {"start s; ignore w; nt s ::= 'a'; internal t w ::= ' ';",
       "ignore 'w' in grammar must name a local emitting terminal"},
      {"start s; ignore w; nt s ::= 'a';",
       "ignore terminal 'w' is not defined in grammar; definitions are scope-local"},
      {"start s; ignore w; nt s ::= 'a'; t w ::= @token(3);",
       "a special LLM token terminal cannot be the ignore terminal"},
      {"start s; ignore w; nt s ::= 'a'; t w ::= ' '*;",
       "ignore terminal 'w' in grammar must consume at least one byte"},
      {"start s; ignore w; nt s ::= 'a' w; t w ::= ' ';",
       "ignore terminal 'w' is referenced explicitly by parser rule 's' in grammar; ignored "
       "terminals are implicit at grammar boundaries and between lexical atoms"},
      {"start s; nt s ::= i; t w ::= ' '; g i ::= { start x; ignore w; nt x ::= 'x'; };",
       "ignore terminal 'w' is not defined in grammar::i; definitions are scope-local"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_error(c.src), c.want) << c.src;
  // A terminal body may use the ignore terminal.
  EXPECT_EQ(lower_error("start s; ignore w; nt s ::= t2; t w ::= ' '; t t2 ::= w 'x';"), "");
}

TEST(ZorvIgnore, UniformIgnoreStaysGlobal) {
  NamedGrammar g = lower_ok(
      "start s; ignore ws; t ws ::= [ \\t]+; nt s ::= i;"
      "g i ::= { start x; ignore sp; t sp ::= [ \\t]+; nt x ::= 'x'; };");
  EXPECT_EQ(g.ignore_terminal, "ws");
  for (const auto& r : g.rules) EXPECT_EQ(r.name.find("__zorv_ignore"), std::string::npos);
}

TEST(ZorvIgnore, ScopeLocalIgnoreIsRewritten) {
  NamedGrammar g = lower_ok(
      "start s; nt s ::= i; "
      "g i ::= { start x; ignore sp; t sp ::= ' '+; t a ::= 'a'; t b ::= 'b'; nt x ::= a b a; };");
  EXPECT_FALSE(g.ignore_terminal);
  EXPECT_EQ(rule_lines(g),
            (std::vector<std::string>{
                "t __zorv_subgrammar_1_sp = \" \"+",
                "t __zorv_subgrammar_1_a = \"a\"",
                "t __zorv_subgrammar_1_b = \"b\"",
                "nt __zorv_subgrammar_1_x = __zorv_subgrammar_1___zorv_ignored_atom "
                "__zorv_subgrammar_1___zorv_ignored_atom_1 __zorv_subgrammar_1___zorv_ignored_atom",
                "nt __zorv_subgrammar_1___zorv_ignore_skip = eps | __zorv_subgrammar_1___zorv_ignore_skip "
                "__zorv_subgrammar_1_sp",
                "nt __zorv_subgrammar_1___zorv_ignored_atom = __zorv_subgrammar_1___zorv_ignore_skip "
                "__zorv_subgrammar_1_a",
                "nt __zorv_subgrammar_1___zorv_ignored_atom_1 = __zorv_subgrammar_1___zorv_ignore_skip "
                "__zorv_subgrammar_1_b",
                "nt __zorv_subgrammar_1___zorv_scope_entry = __zorv_subgrammar_1_x "
                "__zorv_subgrammar_1___zorv_ignore_skip",
                "nt i = __zorv_subgrammar_1___zorv_scope_entry",
                "nt s = i",
                "nt __zorv_scope_entry = s",
            }));
}

TEST(ZorvLexerGroups, CatchAllPromotesAtoms) {
  NamedGrammar g = lower_ok(
      "start s; nt s ::= i;"
      "g i ::= { start x; lexer group json ::= *; lexer group kw ::= 'k';"
      "  nt x ::= 'q' [0-9] 'q' ('q' - x) 'k'; };");
  std::vector<std::string> lines = rule_lines(g);
  EXPECT_EQ(lines[1], "t __zorv_subgrammar_1___zorv_lexer_atom = \"q\"");
  EXPECT_EQ(lines[2], "t __zorv_subgrammar_1___zorv_lexer_atom_1 = [0-9]");
  EXPECT_EQ(lines[3], "t __zorv_subgrammar_1___zorv_lexer_atom_2 = \"k\"");
  EXPECT_EQ(lines[0],
            "nt __zorv_subgrammar_1_x = __zorv_subgrammar_1___zorv_lexer_atom "
            "__zorv_subgrammar_1___zorv_lexer_atom_1 __zorv_subgrammar_1___zorv_lexer_atom "
            "(__zorv_subgrammar_1___zorv_lexer_atom - __zorv_subgrammar_1_x) "
            "__zorv_subgrammar_1___zorv_lexer_atom_2");
  EXPECT_EQ(g.lexer_partitions,
            (std::map<std::string, std::string>{
                {"__zorv_subgrammar_1___zorv_lexer_atom", "__zorv_subgrammar_1_lexer_json"},
                {"__zorv_subgrammar_1___zorv_lexer_atom_1", "__zorv_subgrammar_1_lexer_json"},
                {"__zorv_subgrammar_1___zorv_lexer_atom_2", "__zorv_subgrammar_1_lexer_kw"}}));
  EXPECT_TRUE(g.literal_lexer_partitions.empty());
  EXPECT_FALSE(g.default_lexer_partition);
}

TEST(ZorvLexerGroups, EqualTerminalsMergeGroups) {
  NamedGrammar g = lower_ok(
      "start s; nt s ::= num i 'z'; t num ::= [0-9]+; lexer group json ::= num, 'z';"
      "g i ::= { start n; t n ::= [0-9]+; t other ::= 'o'; nt unused ::= other 'z';"
      "  lexer group json ::= n, 'z'; lexer group solo ::= other; };");
  EXPECT_EQ(g.lexer_partitions.at("num"), "__zorv_subgrammar_1_lexer_json");
  EXPECT_EQ(g.lexer_partitions.at("__zorv_subgrammar_1_n"), "__zorv_subgrammar_1_lexer_json");
  EXPECT_EQ(g.lexer_partitions.at("__zorv_subgrammar_1_other"), "__zorv_subgrammar_1_lexer_solo");
  EXPECT_EQ(g.literal_lexer_partitions.at({'z'}), "__zorv_subgrammar_1_lexer_json");
}

TEST(ZorvLexerGroups, NonLocalMemberIsRefused) {
  for (const char* member : {"it", "x", "s"}) {
    std::string src = std::string("start s; nt s ::= i; g i ::= { start x; nt x ::= 'x'; ") +
                      "internal t it ::= 'i'; lexer group grp ::= " + member + "; };";
    EXPECT_EQ(lower_error(src),
              std::string("lexer group in grammar::i references non-local or non-emitting terminal '") +
                  member + "'");
  }
}

TEST(ZorvLowering, NoSubgrammarsPassThrough) {
  NamedGrammar g = lower_ok(
      "start s; ignore ws; nt s ::= a; t a ::= 'a'; t ws ::= ' '; lexer group main ::= *;");
  EXPECT_EQ(g.start, "s");
  EXPECT_EQ(g.default_lexer_partition, "main");
  EXPECT_EQ(g.ignore_terminal, "ws");
}

TEST(ZorvLowering, IgnoreAndGroupsAcrossScopes) {
  // Every subgrammar ignores the same terminal but the root ignores nothing:
  // no global ignore, each scope rewritten with its own skip rule.
  NamedGrammar g = lower_ok(
      "start s; nt s ::= i; g i ::= { start x; ignore w; t w ::= ' '; nt x ::= 'x'; };");
  EXPECT_FALSE(g.ignore_terminal);
  EXPECT_EQ(g.rules[1].name, "__zorv_subgrammar_1_x");
  // Only extern grammars below a root with an ignore: the ignore stays global.
  auto r = from_zorv_with_bindings_and_external_subgrammars(
      "start s; ignore w; t w ::= ' '; nt s ::= e; extern grammar e;", 100, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->grammar.ignore_terminal, "w");
  EXPECT_EQ(r->grammar.start, "__zorv_scope_entry");
  // Nested groups get global names in ascending local order; a special-token
  // terminal never gets a group; a start may name a subgrammar.
  g = lower_ok(
      "start i; g i ::= { start x; t b1 ::= 'b'; t a1 ::= 'a'; t sp ::= @token(5);"
      "  nt x ::= a1 b1 sp; lexer group b ::= b1; lexer group a ::= a1, sp; };");
  EXPECT_EQ(g.lexer_partitions,
            (std::map<std::string, std::string>{{"__zorv_subgrammar_1_a1", "__zorv_subgrammar_1_lexer_a"},
                                                {"__zorv_subgrammar_1_b1", "__zorv_subgrammar_1_lexer_b"}}));
  // A placeholder map without the nested extern grammar's path.
  auto scope = parse_zorv_scope("start s; nt s ::= o; g o ::= { start x; nt x ::= ext; extern grammar ext; };");
  ASSERT_TRUE(scope);
  auto low = lower_parsed_grammar(std::move(*scope), {{"ext", 1}});
  EXPECT_EQ(low.error().message(), "external subgrammar 'o::ext' has no allocated placeholder token");
}

TEST(ZorvEntry, ExternalTerminals) {
  const std::string src =
      "zorv 1; start s; extern token tok; nt s = tok o;"
      "g o = { start x; extern token tok; nt x = tok; g in = { start y; extern token deep; nt y = deep; }; };";
  auto decl = external_declarations(src);
  ASSERT_TRUE(decl) << decl.error().message();
  EXPECT_EQ(decl->terminals, (std::vector<std::string>{"tok", "o::tok", "o::in::deep"}));

  auto bind = [&](std::vector<TerminalBinding> b) -> std::string {
    auto g = from_zorv_with_external_terminals(src, b);
    return g ? "" : g.error().message();
  };
  EXPECT_EQ(bind({{"tok", {7, 3, 5}}, {"o::tok", {1}}, {"o::in::deep", {2}}}), "");
  EXPECT_EQ(bind({{"tok", {3, 3}}}), "external terminal binding \"tok\" contains a duplicate token ID");
  EXPECT_EQ(bind({{"tok", {}}}), "external terminal binding \"tok\" must contain at least one token ID");
  EXPECT_EQ(bind({{"tok", {1}}, {"tok", {2}}}),
            "external terminal binding \"tok\" was supplied more than once");
  EXPECT_EQ(bind({{"tok", {1}}, {"o::tok", {1}}, {"deep", {2}}}),
            "exact-token binding was supplied for unknown external terminal \"deep\"");
  EXPECT_EQ(bind({{"tok", {1}}, {"o::tok", {1}}}),
            "ZORV declares external terminal \"o::in::deep\", but no exact-token binding was supplied");
  EXPECT_EQ(lower_error(src),
            "ZORV declares external terminal \"o::in::deep\", but no exact-token binding was supplied");

  auto g = from_zorv_with_external_terminals(
      "zorv 1; start s; extern token tok; nt s = tok;", std::vector<TerminalBinding>{{"tok", {7, 3, 5}}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rules.back().expr,
            GrammarExpr::choice({GrammarExpr::special_token(3), GrammarExpr::special_token(5),
                                 GrammarExpr::special_token(7)}));
  EXPECT_FALSE(g->rules.back().is_terminal);
}

TEST(ZorvEntry, Placeholders) {
  const std::string src =
      "start s; nt s ::= a b o; extern grammar a; extern grammar b;"
      "g o ::= { start x; nt x ::= ext; extern grammar ext; };";
  auto decl = external_declarations(src);
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->grammars, (std::vector<std::string>{"a", "b", "o::ext"}));
  EXPECT_EQ(lower_error(src),
            "external subgrammars require from_zorv_with_external_subgrammars and explicit bindings");

  const uint32_t reserved[] = {10, 11};
  auto r = from_zorv_with_bindings_and_external_subgrammars(src, 10, reserved, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->placeholders, (std::vector<ExternalSubgrammarPlaceholder>{
                                 {"a", 12}, {"b", 13}, {"o::ext", 14}}));
  r = from_zorv_with_bindings_and_external_subgrammars(src + "nt q ::= @token(12);", 10, reserved, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->placeholders, (std::vector<ExternalSubgrammarPlaceholder>{
                                 {"a", 13}, {"b", 14}, {"o::ext", 15}}));
  // The rule standing for an extern grammar is its placeholder token.
  EXPECT_EQ(r->grammar.rules.front().name, "a");
  EXPECT_EQ(r->grammar.rules.front().expr, GrammarExpr::special_token(13));
  EXPECT_EQ(r->grammar.rules[2].name, "__zorv_subgrammar_1_ext");
  EXPECT_EQ(r->grammar.rules[2].expr, GrammarExpr::special_token(15));

  const std::string one = "start s; nt s ::= a; extern grammar a;";
  r = from_zorv_with_bindings_and_external_subgrammars(one, 4294967295u, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->placeholders[0].token_id, 4294967295u);
  r = from_zorv_with_bindings_and_external_subgrammars(one + "extern grammar b;", 4294967295u, {}, {});
  EXPECT_EQ(r.error().message(), "no token ID is available for another external subgrammar placeholder");
  const uint32_t top[] = {4294967295u};
  r = from_zorv_with_bindings_and_external_subgrammars(one, 4294967295u, top, {});
  EXPECT_EQ(r.error().message(), "no token ID is available for an external subgrammar placeholder");
}

TEST(ZorvEntry, NamedSubgrammars) {
  const std::string src = "start s; nt s ::= a 'x'; extern grammar a;";
  auto child = from_zorv("start b; t b ::= 'b';");
  ASSERT_TRUE(child);
  std::vector<NamedSubgrammarBinding> binds{{"a", *child}};
  auto g = from_zorv_with_named_subgrammars_and_external_terminals(src, binds, {});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(rule_lines(*g).front(), "t __zorv_subgrammar_1_b = \"b\"");

  auto msg = [&](std::vector<NamedSubgrammarBinding> b, const std::string& text) {
    auto r = from_zorv_with_named_subgrammars_and_external_terminals(text, b, {});
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(msg({{"a", *child}, {"a", *child}}, src),
            "inline subgrammar binding \"a\" was supplied more than once");
  EXPECT_EQ(msg({}, src), "external subgrammar \"a\" has no inline binding");
  EXPECT_EQ(msg({{"a", *child}, {"zz", *child}}, src),
            "inline subgrammar binding \"zz\" did not match any external grammar occurrence");
  std::string deep = "start s; nt s ::= x;";
  for (int i = 0; i < 65; ++i) deep += " g x ::= { start s; nt s ::= x;";
  deep += " t x ::= 'x';";
  for (int i = 0; i < 65; ++i) deep += " };";
  EXPECT_EQ(msg({}, deep), "inline subgrammar nesting exceeded the maximum supported depth");
}

TEST(ZorvEntry, SpecialTokenIdsSkipLowering) {
  const std::string src =
      "start missing; nt s ::= @token(9) @token(2) | fa; g o ::= { start y; nt y ::= @token(2); };"
      "nt f ::= fa { start p; p -- @token(5) --> p; };";
  auto ids = special_token_ids(src);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<uint32_t>{2, 5, 9}));
  EXPECT_EQ(external_declarations(src).error().message(),
            "start 'missing' is not defined in grammar; definitions are scope-local");
}

}  // namespace
}  // namespace zorvane::grammar::zorv

#include "zorvane/grammar/model/grammar_def_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::grammar {
namespace {

// S -> a S | (empty), with a the byte 97 named A.
constexpr std::string_view kExampleJson =
    R"({"rules":[{"lhs":0,"rhs":[{"Terminal":0},{"Nonterminal":0}]},{"lhs":0,"rhs":[]}],)"
    R"("start":0,"terminals":[{"Literal":{"id":0,"bytes":[97]}}],"nonterminal_names":{},)"
    R"("terminal_names":{"0":"A"},"ignore_terminal":null,"lexer_partitions":{},)"
    R"("residual_isolation_classes":{},"requires_global_terminal_observation":false,)"
    R"("direct_regular_automaton":null})";

GrammarDef example() {
  GrammarDef g;
  g.rules = {Rule{0, {Symbol::terminal(0), Symbol::nonterminal(0)}}, Rule{0, {}}};
  g.terminals = {Terminal::literal(0, {97})};
  g.terminal_names[0] = "A";
  return g;
}

std::string read_error(std::string_view text) {
  auto r = grammar_def_from_json(text);
  if (r) return "(read)";
  return r.error().display();
}

TEST(GrammarDefJson, GoldenExampleRoundTrips) {
  auto written = grammar_def_to_json(example());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, kExampleJson);
  auto back = grammar_def_from_json(kExampleJson);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, example());
}

TEST(GrammarDefJson, EveryFieldRoundTripsByteForByte) {
  GrammarDef g = example();
  g.terminals.push_back(Terminal::pattern(1, "[a-z]+\"\\\n", true));
  g.terminals.push_back(Terminal::special_token(2, 128000));
  g.terminals.push_back(Terminal::expr(
      3, lexer::Expr::seq({lexer::Expr::repeat(lexer::Expr::u8seq("ab"), 1, std::nullopt),
                           lexer::Expr::exclude(lexer::Expr::u8class(lexer::U8Set::from_range(0, 255)),
                                                lexer::Expr::choice({lexer::Expr::epsilon()})),
                           lexer::Expr::intersect(lexer::Expr::repeat(lexer::Expr(), 2, 3),
                                                  lexer::Expr::shared(lexer::Expr::u8seq("x")))})));
  g.rules.push_back(Rule{1, {Symbol::terminal(3), Symbol::terminal(2), Symbol::terminal(1)}});
  g.nonterminal_names = {{0, "S"}, {1, "caf\xC3\xA9"}};
  g.ignore_terminal = 1;
  g.lexer_partitions = {{1, "ws"}};
  g.residual_isolation_classes = {{3, 7}};
  g.requires_global_terminal_observation = true;
  DirectRegularAutomaton a;
  a.states.resize(2);
  a.states[0].transitions[0] = {0, 1};
  a.states[0].epsilons = {1};
  a.states[1].is_accepting = true;
  a.start_states = {0};
  g.direct_regular_automaton = a;

  auto written = grammar_def_to_json(g);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto back = grammar_def_from_json(*written);
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << *written;
  EXPECT_EQ(*back, g);
  EXPECT_EQ(grammar_def_to_json(*back).value(), *written);
}

TEST(GrammarDefJson, DefaultsAndForms) {
  auto minimal = grammar_def_from_json(R"({"rules":[],"start":0,"terminals":[],"x":{"y":[1]}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_EQ(*minimal, GrammarDef{});

  // Array form with the three required fields; explicit null optionals.
  auto array = grammar_def_from_json(R"([[{"lhs":0,"rhs":[]}], 0, [], {}, {}, null])");
  ASSERT_TRUE(array.has_value()) << array.error().display();
  EXPECT_FALSE(array->ignore_terminal.has_value());
  EXPECT_EQ(array->rules.size(), 1u);

  // Records inside may be arrays as well; a repeated map key keeps the later value.
  auto nested = grammar_def_from_json(
      R"({"rules":[[0,[{"Terminal":4}]]],"start":0,"terminals":[{"SpecialToken":[4,9]}],)"
      R"("terminal_names":{"4":"a","4":"b"}})");
  ASSERT_TRUE(nested.has_value()) << nested.error().display();
  EXPECT_EQ(nested->terminals[0], Terminal::special_token(4, 9));
  EXPECT_EQ(nested->terminal_names.at(4), "b");
}

TEST(GrammarDefJson, MessageTable) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `rules` at line 1 column 2"},
      {R"({"rules":[],"terminals":[]})", "missing field `start` at line 1 column 27"},
      {R"({"rules":[],"start":0,"start":1,"terminals":[]})",
       "duplicate field `start` at line 1 column 29"},
      {R"([[],0])",
       "invalid length 2, expected struct GrammarDef with 10 elements at line 1 column 6"},
      {R"([[],0,[],{},{},null,{},{},false,null,1])", "trailing characters at line 1 column 38"},
      {R"("x")", "invalid type: string \"x\", expected struct GrammarDef at line 1 column 3"},
      {R"({"rules":[{"lhs":0}],"start":0,"terminals":[]})",
       "missing field `rhs` at line 1 column 19"},
      {R"({"rules":[[0]],"start":0,"terminals":[]})",
       "invalid length 1, expected struct Rule with 2 elements at line 1 column 13"},
      {R"({"rules":[{"lhs":0,"rhs":["Terminal"]}],"start":0,"terminals":[]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 36"},
      {R"({"rules":[{"lhs":0,"rhs":[{"Term":0}]}],"start":0,"terminals":[]})",
       "unknown variant `Term`, expected `Terminal` or `Nonterminal` at line 1 column 33"},
      {R"({"rules":[{"lhs":0,"rhs":[{"Terminal":0,"Nonterminal":1}]}],"start":0,"terminals":[]})",
       "expected value at line 1 column 39"},
      {R"({"rules":[],"start":0,"terminals":[{"Lit":{}}]})",
       "unknown variant `Lit`, expected one of `Literal`, `Pattern`, `Expr`, `SpecialToken` "
       "at line 1 column 41"},
      {R"({"rules":[],"start":0,"terminals":["Literal"]})",
       "invalid type: unit variant, expected struct variant at line 1 column 44"},
      {R"({"rules":[],"start":0,"terminals":[{"Literal":{"id":0}}]})",
       "missing field `bytes` at line 1 column 54"},
      {R"({"rules":[],"start":0,"terminals":[{"Pattern":[0,"a"]}]})",
       "invalid length 2, expected struct variant Terminal::Pattern with 3 elements "
       "at line 1 column 53"},
      {R"({"rules":[],"start":0,"terminals":[{"Literal":{"id":0,"bytes":[256]}}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 66"},
      {R"({"rules":[],"start":4294967296,"terminals":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"rules":[],"start":-1,"terminals":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"rules":[],"start":1.5,"terminals":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"rules":{},"start":0,"terminals":[]})",
       "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"rules":[],"start":0,"terminals":[],"terminal_names":{"a":"x"}})",
       "invalid value: expected key to be a number in quotes at line 1 column 58"},
      {R"({"rules":[],"start":0,"terminals":[],"terminal_names":{"1x":"x"}})",
       "expected `\"` at line 1 column 59"},
      {R"({"rules":[],"start":0,"terminals":[],"terminal_names":{"1":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 60"},
      {R"({"rules":[],"start":0,"terminals":[{"Expr":{"id":0,"expr":{"Nope":1}}}]})",
       "unknown variant `Nope`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, `Seq`, "
       "`Choice`, `Exclude`, `Repeat`, `Shared`, `Epsilon` at line 1 column 65"},
      {R"({"rules":[],"start":0,"terminals":[]} x)", "trailing characters at line 1 column 39"},
      {"{\"rules\":[],\n\"start\":0,\n\"terminals\":[],\n\"start\":0}",
       "duplicate field `start` at line 4 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  // Map keys: one number and nothing else inside the quotes.
  const std::vector<std::pair<std::string_view, std::string_view>> keys = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1 ", "expected `\"`"},
      {" 1", "invalid value: expected key to be a number in quotes"},
      {"", "invalid value: expected key to be a number in quotes"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"-", "invalid number"},
  };
  for (const auto& [key, message] : keys) {
    std::string text = R"({"rules":[],"start":0,"terminals":[],"terminal_names":{")" +
                       std::string(key) + R"(":"x"}})";
    std::string error = read_error(text);
    EXPECT_EQ(error.substr(0, error.find(" at line")), message) << key;
  }
  auto big = grammar_def_from_json(
      R"({"rules":[],"start":0,"terminals":[],"terminal_names":{"4294967295":"x","0":"y"}})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->terminal_names.at(4294967295u), "x");
  // A comma before a closing bracket.
  EXPECT_EQ(read_error(R"([[],0,[],])"), "trailing comma at line 1 column 10");
}

TEST(GrammarDefJson, NestingIsBoundedAt127Levels) {
  auto nested_expr = [](size_t shared_levels) {
    std::string expr;
    for (size_t i = 0; i < shared_levels; ++i) expr += R"({"Shared":)";
    expr += R"("Epsilon")";
    expr += std::string(shared_levels, '}');
    return R"({"rules":[],"start":0,"terminals":[{"Expr":{"id":0,"expr":)" + expr + "}}]}";
  };
  // Object, terminal list, variant object and payload hold four levels.
  EXPECT_EQ(read_error(nested_expr(123)), "(read)");
  EXPECT_EQ(read_error(nested_expr(124)).substr(0, 24), "recursion limit exceeded");
  EXPECT_EQ(read_error(std::string(100000, '[')).substr(0, 24), "recursion limit exceeded");

  // The writer refuses exactly what the reader could not read back.
  auto shared_terminal = [](size_t levels) {
    GrammarDef g;
    lexer::Expr e;
    for (size_t i = 0; i < levels; ++i) e = lexer::Expr::shared(std::move(e));
    g.terminals = {Terminal::expr(0, std::move(e))};
    return g;
  };
  auto deepest = grammar_def_to_json(shared_terminal(123));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(*deepest, nested_expr(123).substr(0, nested_expr(123).size() - 1) +
                          R"(,"nonterminal_names":{},"terminal_names":{},"ignore_terminal":null,)"
                          R"("lexer_partitions":{},"residual_isolation_classes":{},)"
                          R"("requires_global_terminal_observation":false,)"
                          R"("direct_regular_automaton":null})");
  EXPECT_EQ(grammar_def_from_json(*deepest).value(), shared_terminal(123));
  auto too_deep = grammar_def_to_json(shared_terminal(124));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), Error::serialization("expression nested too deeply for JSON"));
}

// Ids and state indices that point nowhere are refused at the offending value.
TEST(GrammarDefJson, DanglingReferencesAreRefused) {
  const std::string base = R"("terminals":[{"Literal":{"id":0,"bytes":[97]}}])";
  struct Case {
    std::string text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {R"({"rules":[{"lhs":0,"rhs":[{"Terminal":3}]}],"start":0,)" + base + "}",
       "invalid value: integer `3`, expected the id of a terminal in `terminals` "
       "at line 1 column 39"},
      {R"({"rules":[],"start":0,"ignore_terminal":1,)" + base + "}",
       "invalid value: integer `1`, expected the id of a terminal in `terminals` "
       "at line 1 column 41"},
      {R"({"rules":[{"lhs":0,"rhs":[]}],"start":1,)" + base + "}",
       "invalid value: integer `1`, expected a nonterminal id below 1 at line 1 column 39"},
      {R"({"rules":[{"lhs":4294967295,"rhs":[]}],"start":0,)" + base + "}",
       "invalid value: integer `4294967295`, expected a nonterminal id below 4294967295 "
       "at line 1 column 27"},
      {R"({"rules":[],"start":0,"terminals":[{"Literal":{"id":4294967295,"bytes":[]}}]})",
       "invalid value: integer `4294967295`, expected a terminal id below 4294967295 "
       "at line 1 column 62"},
      {R"({"rules":[],"start":0,)" + base +
           R"(,"direct_regular_automaton":{"states":[{"is_accepting":true,)"
           R"("transitions":{"0":[1]},"epsilons":[]}],"start_states":[0]}})",
       "invalid value: integer `1`, expected a state index below 1 at line 1 column 150"},
      {R"({"rules":[],"start":0,)" + base +
           R"(,"direct_regular_automaton":{"states":[{"is_accepting":true,)"
           R"("transitions":{"5":[0]},"epsilons":[]}],"start_states":[0]}})",
       "invalid value: integer `5`, expected the id of a terminal in `terminals` "
       "at line 1 column 147"},
      {R"({"rules":[],"start":0,)" + base +
           R"(,"direct_regular_automaton":{"states":[],"start_states":[0]}})",
       "invalid value: integer `0`, expected a state index below 0 at line 1 column 127"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // Without rules the start is not checked (no nonterminal exists at all).
  EXPECT_EQ(read_error(R"({"rules":[],"start":5,"terminals":[]})"), "(read)");
}

}  // namespace
}  // namespace zorvane::grammar

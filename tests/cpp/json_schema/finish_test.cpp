// The lowering's registry and helpers, raw-regex hoisting, the pre-walks,
// terminal-expression analyses and simplification, partition classes and
// the repeated single-byte terminal audit.
#include <gtest/gtest.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/json_schema/finish.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/prewalk.hpp"
#include "zorvane/json_schema/single_byte_audit.hpp"
#include "zorvane/json_schema/terminal_expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"

namespace zorvane::json_schema {
namespace {

using grammar::Quantifier;
using lexer::Expr;

SchemaDocument empty_document() { return {Schema::make_true("#"), {}, {}}; }

TEST(JsonSchemaRegistry, FreshNamesClassesAndHelpers) {
  auto doc = empty_document();
  Lowerer l(doc, JsonSchemaConfig{});
  EXPECT_EQ(l.fresh_rule_name("schema_root"), "schema_root_0");
  EXPECT_EQ(l.fresh_rule_name("x"), "x_1");
  l.add_nonterminal_rule("x_3", lit("a"));
  l.next_rule_id = 3;
  EXPECT_EQ(l.fresh_rule_name("x"), "x_4");
  EXPECT_EQ(l.next_rule_id, 5u);

  using C = JsonTerminalPartitionClass;
  l.current_terminal_class = C::Literal;
  l.add_terminal_rule("T", lit("t"));
  l.current_terminal_class = C::Pattern;
  l.add_terminal_rule("T", lit("t"));
  l.current_terminal_class = C::Other;
  l.add_terminal_rule("U", lit("u"));
  l.current_terminal_class = C::Literal;
  l.add_terminal_rule("U", lit("u"));
  l.add_internal_terminal_rule("I", lit("i"));
  l.add_pattern_terminal_rule_with_partition_key("P", GrammarExpr::regex("[a-z]+"),
                                                 {0, 5, std::string("^a"), std::nullopt});
  EXPECT_EQ(l.terminal_classes.at("T"), C::Pattern);
  EXPECT_EQ(l.terminal_classes.at("U"), C::Literal);
  EXPECT_EQ(l.terminal_classes.at("P"), C::Pattern);
  EXPECT_EQ(l.current_terminal_class, C::Literal);
  EXPECT_FALSE(l.terminal_classes.contains("I"));
  EXPECT_EQ(l.pattern_partition_keys.at("P").max_length, 5u);

  EXPECT_EQ(choice({r("JSON_INTEGER"), r("JSON_NUMBER"), r("JSON_INTEGER_ATOM_3")}),
            r("JSON_NUMBER"));
  EXPECT_EQ(choice({r("JSON_INTEGER")}), r("JSON_INTEGER"));
  EXPECT_EQ(choice({}), GrammarExpr::choice({}));
  EXPECT_EQ(choice({r("a"), r("a")}), GrammarExpr::choice({r("a"), r("a")}));
  EXPECT_EQ(seq({}), GrammarExpr::epsilon());
  EXPECT_EQ(seq({r("a")}), r("a"));
  EXPECT_EQ(format_warning_bytes("A\t\xff\\\""), "A\\t\\xff\\\"");
  std::set<std::string> names{"T"};
  EXPECT_NE(direct_terminal_ref(GrammarExpr::group(GrammarExpr::group(r("T"))), names), nullptr);
  EXPECT_EQ(direct_terminal_ref(r("N"), names), nullptr);
}

TEST(JsonSchemaRegistry, ReferencesNormalizeAndWalk) {
  EXPECT_EQ(normalize_local_ref("#/$defs/a").value_or("?"), "#/$defs/a");
  EXPECT_EQ(normalize_local_ref("https://x.org/s#").value_or("?"), "https://x.org/s#");
  EXPECT_EQ(normalize_local_ref("other.json#/a").error(),
            "only local JSON pointer $ref values are supported, got \"other.json#/a\"");
  EXPECT_FALSE(normalize_local_ref("").has_value());

  auto v = parse_schema_json(R"({"anyOf": [{"$ref": "#/$defs/a"}],
                                 "$defs": {"a": {"items": {"$ref": "#/$defs/b"}},
                                           "b": {"anyOf": [{"$ref": "#/$defs/a"}]}}})");
  ASSERT_TRUE(v.has_value());
  auto doc = load_document(*v);
  ASSERT_TRUE(doc.has_value());
  Lowerer l(*doc, JsonSchemaConfig{});
  for (const auto& d : doc->definitions) l.ref_target_index[d.pointer] = &d.schema;
  std::set<std::string> visited;
  auto yes = l.schema_transitively_refs_pointer(doc->root, "#/$defs/b", visited);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  visited.clear();
  auto no = l.schema_transitively_refs_pointer(doc->root, "#/$defs/zzz", visited);
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);
  EXPECT_EQ(visited, (std::set<std::string>{"#/$defs/a", "#/$defs/b"}));
}

TEST(JsonSchemaRegistry, RawRegexHoisting) {
  auto doc = empty_document();
  Lowerer l(doc, JsonSchemaConfig{});
  GrammarExpr hoisted = l.hoist_raw_regexes_out_of_expr_nfa_symbol(
      GrammarExpr::sequence({lit("k"), GrammarExpr::regex("[0-9]"), GrammarExpr::regex("[0-9]"),
                             GrammarExpr::char_class("a-z", false, true)}));
  EXPECT_EQ(hoisted, GrammarExpr::sequence({lit("k"), r("json_fa_regex_symbol_0"),
                                            r("json_fa_regex_symbol_1"),
                                            GrammarExpr::char_class("a-z", false, true)}));
  EXPECT_EQ(l.rules.size(), 2u);
  EXPECT_TRUE(l.rules[0].is_terminal);
  EXPECT_TRUE(Lowerer::expr_contains_raw_regex(GrammarExpr::repeat(
      GrammarExpr::regex("a"), Quantifier::zero_or_more())));
  EXPECT_FALSE(Lowerer::expr_contains_raw_regex(hoisted));

  // A nonterminal that is not an automaton keeps its raw regex.
  l.add_nonterminal_rule("n", GrammarExpr::regex("z"));
  EXPECT_EQ(l.rules.back().expr, GrammarExpr::regex("z"));
  EXPECT_EQ(l.wrap_programmatic_value_expr(r("v")), r("v"));
}

TEST(JsonSchemaPrewalk, ExclusionsAndKeyCounts) {
  auto v = parse_schema_json(R"({
    "properties": {
      "a": {"type": "string", "pattern": "^x"},
      "b": {"type": "string", "pattern": "^x"},
      "c": {"type": "string", "pattern": "^x", "maxLength": 3},
      "d": {"type": "string", "format": "date"},
      "e": {"$ref": "#/$defs/s"},
      "closed": {"properties": {"in": true}, "additionalProperties": false},
      "closed_pat": {"properties": {"q": true}, "required": ["r"], "additionalProperties": false,
                     "patternProperties": {"^p": true}}
    },
    "required": ["undeclared"],
    "not": {"properties": {"hidden": {"type": "string", "pattern": "^x"}}},
    "$defs": {"s": {"type": "string", "pattern": "^x"}}
  })");
  ASSERT_TRUE(v.has_value());
  auto doc = load_document(*v);
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  std::set<std::string> keys;
  std::set<std::string> patterns;
  collect_shared_ap_exclusions_from_schema(doc->root, keys, patterns);
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b", "c", "closed", "closed_pat", "d", "e", "q", "r",
                                         "undeclared"}));
  EXPECT_EQ(patterns, (std::set<std::string>{"^p"}));
  std::map<JsonPatternPartitionKey, uint64_t> counts;
  collect_pattern_property_key_counts(doc->root, counts);
  JsonPatternPartitionKey x{0, std::nullopt, std::string("^x"), std::nullopt};
  JsonPatternPartitionKey x3{0, 3, std::string("^x"), std::nullopt};
  // a, b and the property inside "not"; never the $ref.
  EXPECT_EQ(counts, (std::map<JsonPatternPartitionKey, uint64_t>{{x, 3}, {x3, 1}}));
}

Expr rx(std::string_view pattern) { return lexer::parse_regex(pattern, false); }

TEST(JsonSchemaTerminalExpr, LengthBoundsAndMatchEnds) {
  Expr digit = rx("[0-9]");
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(Expr::epsilon(), 0, std::nullopt)), 0u);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(digit, 0, std::nullopt)), std::nullopt);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(digit, 0, 4)), 4u);
  EXPECT_EQ(expr_max_byte_len(Expr::choice({})), 0u);
  EXPECT_EQ(expr_min_byte_len(Expr::choice({digit, Expr::epsilon()})), 0u);
  EXPECT_EQ(expr_min_byte_len(Expr::repeat(Expr::u8seq("ab"), 3, std::nullopt)), 6u);
  EXPECT_EQ(expr_min_byte_len(Expr::choice({})), 0u);

  const std::string input = "12a";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  auto ends = expr_match_ends_small(Expr::repeat(digit, 1, std::nullopt), bytes, 0);
  ASSERT_TRUE(ends.has_value());
  EXPECT_EQ(*ends, (std::vector<size_t>{1, 2}));
  auto none = expr_match_ends_small(Expr::repeat(digit, 1, std::nullopt), {}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(expr_match_ends_small(Expr::repeat(Expr::choice({digit, Expr::epsilon()}), 0,
                                                  std::nullopt),
                                     bytes, 0)
                   .has_value());
  auto excl = expr_match_ends_small(Expr::exclude(Expr::repeat(digit, 0, std::nullopt).clone(),
                                                  Expr::u8seq("1")),
                                    bytes, 0);
  ASSERT_TRUE(excl.has_value());
  EXPECT_EQ(*excl, (std::vector<size_t>{0, 2}));
  auto seq = expr_match_ends_small(Expr::seq({Expr::u8seq("1"), Expr::repeat(digit, 0, 5)}), bytes, 0);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, (std::vector<size_t>{1, 2}));
}

TEST(JsonSchemaTerminalExpr, Simplification) {
  struct Case {
    std::string pattern;
    GrammarExpr expected;
  };
  const Case cases[] = {
      {"\\-", lit("-")},   {"a", lit("a")},
      {"\\.", lit(".")},   {"\\d", GrammarExpr::regex("\\d")},
      {"\\1", GrammarExpr::regex("\\1")}, {".", GrammarExpr::regex(".")},
      {"{", GrammarExpr::regex("{")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simplify_terminal_expr(GrammarExpr::regex(c.pattern)), c.expected) << c.pattern;
  }
  GrammarExpr s = GrammarExpr::sequence(
      {lit("ab"), GrammarExpr::epsilon(), GrammarExpr::sequence({lit("c"), r("R")}), lit("d")});
  EXPECT_EQ(simplify_terminal_expr(s), GrammarExpr::sequence({lit("abc"), r("R"), lit("d")}));
  EXPECT_EQ(simplify_terminal_expr(GrammarExpr::sequence({lit("a"), GrammarExpr::regex("b")})),
            lit("ab"));
  EXPECT_EQ(simplify_terminal_expr(GrammarExpr::sequence({GrammarExpr::epsilon(), lit("")})),
            GrammarExpr::epsilon());
  EXPECT_EQ(simplify_terminal_expr(GrammarExpr::choice({GrammarExpr::regex("\\,")})), lit(","));
}

NamedGrammar audit_grammar(GrammarExpr terminal, GrammarExpr body) {
  NamedGrammar g;
  g.start = "start";
  g.rules = {{"T", std::move(terminal), true, false}, {"start", std::move(body), false, false}};
  return g;
}

std::vector<RepeatedSingleByteTerminalHazard> audit(GrammarExpr terminal, GrammarExpr body) {
  NamedGrammar g = audit_grammar(std::move(terminal), std::move(body));
  auto resolved = grammar::resolved_named_terminal_exprs(g);
  EXPECT_TRUE(resolved.has_value());
  return find_repeated_single_byte_terminal_hazards(g, *resolved);
}

TEST(JsonSchemaAudit, RepeatedSingleByteTerminals) {
  auto star = [](GrammarExpr e) { return GrammarExpr::repeat(std::move(e), Quantifier::zero_or_more()); };
  auto digits = audit(GrammarExpr::regex("[0-9]"), star(r("T")));
  ASSERT_EQ(digits.size(), 1u);
  EXPECT_EQ(digits[0].alphanumeric_bytes.size(), 10u);
  EXPECT_EQ(repeated_single_byte_warning_line(digits[0]),
            "[zorvane/warn][json_schema_repeated_single_byte_terminal] nonterminal=\"start\" "
            "terminal=\"T\" repeat=* alphanumeric_single_byte_count=10 "
            "alphanumeric_bytes=\"0123456789\" problematic_bytes=\"\" warning=\"repeating a "
            "single-byte-like terminal at grammar level can create pathological token-internal "
            "terminal paths; prefer a wider terminal or grammar-level chunking\"\n");
  EXPECT_TRUE(audit(GrammarExpr::regex("[0-9]"),
                    GrammarExpr::repeat(r("T"), Quantifier::range(0, 9)))
                  .empty());
  EXPECT_EQ(audit(GrammarExpr::regex("[0-9]"), GrammarExpr::repeat(r("T"), Quantifier::range(2, std::nullopt)))
                .size(),
            1u);
  EXPECT_EQ(audit(GrammarExpr::regex("[0-9a-f]"), star(GrammarExpr::group(r("T")))).size(), 1u);
  EXPECT_TRUE(audit(GrammarExpr::regex("[1-9]"), star(r("T"))).empty());
  EXPECT_TRUE(audit(GrammarExpr::regex("[a-z]+"), star(r("T"))).empty());
  EXPECT_TRUE(audit(GrammarExpr::regex("ab"), star(r("T"))).empty());
  auto comma = audit(lit(","), GrammarExpr::repeat(r("T"), Quantifier::one_or_more()));
  ASSERT_EQ(comma.size(), 1u);
  EXPECT_EQ(comma[0].problematic_bytes, std::vector<uint8_t>{','});
  EXPECT_TRUE(comma[0].alphanumeric_bytes.empty());
  // A repeat of a sequence is no site; two sites give two hazards in order.
  EXPECT_TRUE(audit(lit(","), star(GrammarExpr::sequence({r("T"), r("T")}))).empty());
  EXPECT_EQ(audit(lit(","), GrammarExpr::sequence({star(r("T")), star(r("T"))})).size(), 2u);
  // Long or unbounded terminals go through the automaton walk: a digit, or
  // a run of 20 'x' (matched once alone, never doubled).
  auto long_terminal = audit(GrammarExpr::regex("[0-9]|x{20}"), star(r("T")));
  ASSERT_EQ(long_terminal.size(), 1u);
  EXPECT_EQ(long_terminal[0].alphanumeric_bytes.size(), 10u);
}

TEST(JsonSchemaFinish, PruningAndPartitionFamilies) {
  std::vector<NamedRule> rules = {
      {"start", r("a"), false, false},
      {"a", GrammarExpr::sequence({r("T"), GrammarExpr::repeat(r("b"), Quantifier::optional())}),
       false, false},
      {"b", r("a"), false, false},
      {"T", lit("t"), true, false},
      {"unused", r("U"), false, false},
      {"U", lit("u"), true, false},
  };
  prune_generated_rules_in_place(rules, "start");
  std::vector<std::string> kept;
  for (const auto& rule : rules) kept.push_back(rule.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"start", "a", "b", "T"}));

  // Eleven keys: families 0..10; an expression shared by families 2 and 10
  // takes "json_pattern_family_10", the smaller text.
  NamedGrammar g;
  std::map<std::string, JsonPatternPartitionKey> keys;
  std::map<std::string, JsonTerminalPartitionClass> classes;
  for (int i = 0; i < 11; ++i) {
    std::string name = "P" + std::to_string(i);
    std::string pattern = (i == 2 || i == 10) ? "shared" : "p" + std::to_string(i);
    g.rules.push_back({name, GrammarExpr::regex(pattern), true, false});
    keys[name] = {static_cast<uint64_t>(i), std::nullopt, std::nullopt, std::nullopt};
    classes[name] = JsonTerminalPartitionClass::Pattern;
  }
  g.rules.push_back({"L", GrammarExpr::regex("p3"), true, false});
  classes["L"] = JsonTerminalPartitionClass::Literal;
  g.rules.push_back({"O", GrammarExpr::regex("o"), true, false});
  auto resolved = grammar::resolved_named_terminal_exprs(g);
  ASSERT_TRUE(resolved.has_value());
  auto map = build_json_lexer_partition_classes(g, *resolved, classes, keys);
  EXPECT_EQ(map.at("P0"), "json_pattern_family_0");
  EXPECT_EQ(map.at("P2"), "json_pattern_family_10");
  EXPECT_EQ(map.at("P10"), "json_pattern_family_10");
  EXPECT_EQ(map.at("L"), "json_pattern_family_3");  // equal to P3's expression
  EXPECT_EQ(map.at("O"), "json_other");
}

}  // namespace
}  // namespace zorvane::json_schema

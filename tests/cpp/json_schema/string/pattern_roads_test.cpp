#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json_schema/string/body_language.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/pattern_roads.hpp"
#include "zorvane/json_schema/string/pattern_terminals.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::json_schema {
namespace {

using grammar::Quantifier;
using grammar::QuantifierKind;
using regex::Hir;

Hir parsed(std::string_view p) { return *regex::parse(preprocess_ascii_shorthand(p)); }

struct LowererFixture {
  SchemaDocument doc{Schema::make_true("#"), {}, {}};
  Lowerer lowerer{doc, JsonSchemaConfig{}};
  LowererFixture() { lowerer.install_json_builtins(); }

  const NamedRule* rule(std::string_view name) const {
    for (const auto& r : lowerer.rules) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  size_t count_named(std::string_view prefix) const {
    return static_cast<size_t>(std::count_if(lowerer.rules.begin(), lowerer.rules.end(),
                                             [&](const NamedRule& r) { return r.name.starts_with(prefix); }));
  }
  // The language of an expression with every reference inlined.
  lexer::Expr resolve(const GrammarExpr& e, int depth = 0) const {
    if (depth > 64) {
      ADD_FAILURE() << "reference cycle";
      return lexer::Expr::choice({});
    }
    if (const auto* ref = e.as<GrammarExpr::RefNode>()) {
      const NamedRule* r = rule(ref->name);
      if (r == nullptr) {
        ADD_FAILURE() << "no rule " << ref->name;
        return lexer::Expr::choice({});
      }
      return resolve(r->expr, depth + 1);
    }
    if (const auto* l = e.as<GrammarExpr::LiteralNode>()) return lexer::Expr::u8seq(l->bytes);
    if (e.as<GrammarExpr::EpsilonNode>() != nullptr) return lexer::Expr::seq({});
    if (const auto* x = e.as<GrammarExpr::RegexNode>()) return lexer::parse_regex(x->pattern, true);
    if (const auto* c = e.as<GrammarExpr::CharClassNode>()) {
      return lexer::parse_regex(std::string(c->negated ? "[^" : "[") + c->body + "]", true);
    }
    if (const auto* x = e.as<GrammarExpr::ExcludeNode>()) {
      return lexer::Expr::exclude(resolve(*x->left, depth), resolve(*x->right, depth));
    }
    if (const auto* rep = e.as<GrammarExpr::RepeatNode>()) {
      auto inner = resolve(*rep->expr, depth);
      switch (rep->quantifier.kind) {
        case QuantifierKind::Optional: return lexer::Expr::repeat(std::move(inner), 0, 1);
        case QuantifierKind::ZeroOrMore: return lexer::Expr::repeat(std::move(inner), 0, std::nullopt);
        case QuantifierKind::OneOrMore: return lexer::Expr::repeat(std::move(inner), 1, std::nullopt);
        case QuantifierKind::Range:
          return lexer::Expr::repeat(std::move(inner), rep->quantifier.min, rep->quantifier.max);
      }
    }
    std::vector<lexer::Expr> parts;
    if (const auto* sq = e.as<GrammarExpr::SequenceNode>()) {
      for (const auto& i : sq->items) parts.push_back(resolve(i, depth));
      return lexer::Expr::seq(std::move(parts));
    }
    if (const auto* ch = e.as<GrammarExpr::ChoiceNode>()) {
      for (const auto& i : ch->alternatives) parts.push_back(resolve(i, depth));
      return lexer::Expr::choice(std::move(parts));
    }
    ADD_FAILURE() << "unexpected node " << e.kind_name();
    return lexer::Expr::choice({});
  }
};

TEST(PatternClassRules, SharedAndMadeOnce) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  auto ws = lower_decoded_class_to_json_body_expr(f.lowerer, parsed("\\s"));
  auto ws2 = lower_decoded_class_to_json_body_expr(f.lowerer, parsed("\\s"));
  ASSERT_TRUE(ws && ws2);
  EXPECT_EQ(*ws, r("JSON_STRING_PATTERN_WHITESPACE_CHAR"));
  EXPECT_EQ(f.count_named("JSON_STRING_PATTERN_WHITESPACE_CHAR"), 1u);
  EXPECT_EQ(f.lowerer.terminal_classes.at("JSON_STRING_PATTERN_WHITESPACE_CHAR"), JsonTerminalPartitionClass::Pattern);
  EXPECT_EQ(f.lowerer.current_terminal_class, JsonTerminalPartitionClass::Other);

  LowererFixture g;
  EXPECT_EQ(*lower_decoded_class_to_json_body_expr(g.lowerer, parsed("\\S")),
            r("JSON_STRING_PATTERN_NON_WHITESPACE_CHAR"));
  EXPECT_NE(g.rule("JSON_STRING_PATTERN_WHITESPACE_CHAR"), nullptr);
  // \d admits the ASCII digits only; \D is the rest of the characters.
  EXPECT_EQ(*lower_decoded_class_to_json_body_expr(g.lowerer, *regex::parse("\\d")),
            r("JSON_STRING_PATTERN_DIGIT_CHAR"));
  EXPECT_EQ(*lower_decoded_class_to_json_body_expr(g.lowerer, parsed("\\D")),
            GrammarExpr::exclude(r("JSON_STRING_CHAR"),
                                 GrammarExpr::choice({r("JSON_STRING_PATTERN_DIGIT_CHAR"),
                                                      GrammarExpr::regex("\\\\u003[0-9]")})));
  EXPECT_EQ(g.rule("JSON_STRING_PATTERN_DIGIT_CHAR")->expr, GrammarExpr::regex("[0-9]"));
  // Near misses of the shapes are not taken for them.
  EXPECT_FALSE(lower_decoded_class_to_json_body_expr(g.lowerer, parsed("[\\s\\x01]")).has_value());
  EXPECT_FALSE(lower_decoded_class_to_json_body_expr(g.lowerer, parsed("[^0-9\\n]")).has_value());
  EXPECT_FALSE(lower_decoded_class_to_json_body_expr(g.lowerer, parsed("[a-z]")).has_value());
  CompatModeScope compat(JsonStringCompatMode::Compat);
  EXPECT_EQ(*lower_decoded_class_to_json_body_expr(g.lowerer, parsed("[a-z]")), GrammarExpr::regex("[a-z]"));
  EXPECT_EQ(*lower_decoded_class_to_json_body_expr(g.lowerer, parsed(".")), r("JSON_STRING_PATTERN_DOT_CHAR"));
  EXPECT_FALSE(lower_decoded_class_to_json_body_expr(g.lowerer, parsed("[^\\s\\S]")).has_value());
}

TEST(PatternTerminals, Shapes) {
  LowererFixture f;
  EXPECT_EQ(f.rule(add_string_pattern_end_terminal(f.lowerer, true).as<GrammarExpr::RefNode>()->name)->expr,
            lit("\""));
  auto open = add_string_pattern_end_terminal(f.lowerer, false);
  EXPECT_EQ(f.rule(open.as<GrammarExpr::RefNode>()->name)->expr,
            seq({GrammarExpr::repeat(r("JSON_STRING_CHAR"), Quantifier::zero_or_more()), lit("\"")}));
  auto a = add_string_pattern_prefix_chunk_terminal(f.lowerer);
  auto b = add_string_pattern_prefix_chunk_terminal(f.lowerer);
  EXPECT_NE(a, b);
  EXPECT_EQ(f.rule(a.as<GrammarExpr::RefNode>()->name)->expr,
            GrammarExpr::repeat(r("JSON_STRING_CHAR"), Quantifier::range(8, 8)));
  auto part = add_string_pattern_anchored_start_terminal(f.lowerer, "x", true);
  const auto* body = f.lowerer.rules[f.lowerer.rules.size() - 2].name.c_str();
  EXPECT_EQ(f.rule(part.as<GrammarExpr::RefNode>()->name)->expr, seq({lit("\""), r(body), lit("\"")}));
  EXPECT_EQ(f.lowerer.terminal_classes.at(body), JsonTerminalPartitionClass::Pattern);
}

TEST(PatternExpr, NodesAndDeclines) {
  CompatModeScope mode(JsonStringCompatMode::Compat);
  LowererFixture f;
  auto lower = [&](std::string_view p) { return lower_decoded_regex_hir_to_json_body_expr_at_start(f.lowerer, parsed(p)); };
  EXPECT_EQ(**lower("a{3,}"), seq({GrammarExpr::repeat(GrammarExpr::regex("a"), Quantifier::range(3, 3)),
                                   GrammarExpr::repeat(GrammarExpr::regex("a"), Quantifier::zero_or_more())}));
  EXPECT_EQ(**lower("a{0}"), GrammarExpr::epsilon());
  EXPECT_EQ(**lower("a??"), GrammarExpr::repeat(GrammarExpr::regex("a"), Quantifier::optional()));
  EXPECT_EQ(**lower("(?:a){2,5}"), GrammarExpr::repeat(GrammarExpr::regex("a"), Quantifier::range(2, 5)));
  auto wb = lower("a\\b");
  ASSERT_FALSE(wb.has_value());
  EXPECT_TRUE(wb.error().text.starts_with("unsupported zero-width assertion in string pattern: "));

  CompatModeScope standard(JsonStringCompatMode::Standard);
  EXPECT_FALSE(lower("^[a-z]$")->has_value());
  auto large = lower_large_ordinary_pattern_hir_expr(f.lowerer, parsed("[a-z]"));
  ASSERT_TRUE(large.has_value());
  EXPECT_NE(large->as<GrammarExpr::RegexNode>(), nullptr);
  EXPECT_FALSE(lower_string_pattern_hir_branch_expr_parts(f.lowerer, parsed("^a$|^[a-z]$"))->has_value());
  auto parts = lower_string_pattern_hir_branch_expr_parts(f.lowerer, parsed("^a|b\\s$"));
  ASSERT_TRUE(parts && *parts);
  ASSERT_EQ((*parts)->size(), 2u);
  EXPECT_TRUE((**parts)[0].start_anchored);
  EXPECT_FALSE((**parts)[0].end_anchored);
  EXPECT_TRUE((**parts)[1].end_anchored);
  // Inner anchors that cannot be honoured are refused, not dropped.
  auto inner = lower_string_pattern_hir_branch_expr_parts(f.lowerer, parsed("^a(?:$|b)c$"));
  ASSERT_FALSE(inner.has_value());
  EXPECT_TRUE(inner.error().text.starts_with("unsupported anchor inside string pattern: "));
}

// The expression of a fully anchored pattern against the engine, on JSON
// forms of short strings: the canonical form exactly, others only when the
// engine matches.
TEST(PatternExpr, LanguageAgainstEngine) {
  const std::vector<uint32_t> alphabet = {'a', 'b', ' ', '1', '\n', '"', 0xA0, 0x661};
  const struct {
    const char* pattern;
    bool compat;
    const char* engine = nullptr;  // when the engine reads it differently
  } cases[] = {
      {"^a\\s*b?$", false},      {"^\\S{1,2}$", false},   {"^(?:ab|\\s)+$", false},
      // \D is all but the ASCII digits, as \d is those digits.
      {"^\\D(?:ab)?$", false, "^[^0-9](?:ab)?$"}, {"^\\D$", true, "^[^0-9]$"},
      {"^[a-b1]*\\s$", true},    {"^.\\S?$", true},       {"^(?:a|[^a])b$", true},
      {"^[\\s\"]{2}$", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    CompatModeScope mode(c.compat ? JsonStringCompatMode::Compat : JsonStringCompatMode::Standard);
    LowererFixture f;
    auto e = lower_decoded_regex_hir_to_json_body_expr_at_start(f.lowerer, strip_outer_anchors(parsed(c.pattern)).tree);
    ASSERT_TRUE(e.has_value() && e->has_value());
    BodyLanguage lang(f.resolve(**e));
    check_against_engine([&](std::string_view t) { return lang.accepts(t); },
                         c.engine ? std::string(c.engine) : preprocess_ascii_shorthand(c.pattern), alphabet, 2,
                         false);
  }
}

TEST(PatternRoads, UnanchoredSplit) {
  CompatModeScope mode(JsonStringCompatMode::Compat);
  LowererFixture f;
  StringSchema s;
  s.pattern = "abc";
  auto n = try_lower_string_unanchored_split(f.lowerer, s);
  ASSERT_TRUE(n.has_value() && n->has_value());
  // Legacy mode: open middle (quote, any characters, body) then the end.
  const auto* items = (*n)->as<GrammarExpr::SequenceNode>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items.size(), 2u);
  const auto& open = f.rule(items->items[0].as<GrammarExpr::RefNode>()->name)->expr;
  EXPECT_TRUE(f.rule(items->items[0].as<GrammarExpr::RefNode>()->name)->name.starts_with("json_string_pattern_open_middle"));
  ASSERT_EQ(open.as<GrammarExpr::SequenceNode>()->items.size(), 3u);
  BodyLanguage lang(f.resolve(**n));
  EXPECT_TRUE(lang.accepts("\"xxabcyy\""));
  EXPECT_TRUE(lang.accepts("\"abc\""));
  EXPECT_FALSE(lang.accepts("\"ab\""));
  s.pattern = "^a|^b";
  EXPECT_FALSE(try_lower_string_unanchored_split(f.lowerer, s)->has_value());
  s.pattern = "a";
  s.max_length = 3;
  EXPECT_FALSE(try_lower_string_unanchored_split(f.lowerer, s)->has_value());
  s.max_length.reset();
  s.pattern = "(";
  EXPECT_FALSE(try_lower_string_unanchored_split(f.lowerer, s).has_value());
}

TEST(PatternRoads, SplitFromBodyExpr) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  GrammarExpr n = lower_string_pattern_split_expr_from_expr_branches(
      f.lowerer, {{lit("ab"), true, false}, {lit("c"), false, true}});
  BodyLanguage lang(f.resolve(n));
  for (const char* yes : {"\"ab\"", "\"abz\"", "\"c\"", "\"zzc\""}) EXPECT_TRUE(lang.accepts(yes)) << yes;
  for (const char* no : {"\"zab\"", "\"cz\"", "\"\""}) EXPECT_FALSE(lang.accepts(no)) << no;
}

TEST(PatternRoads, ComplexPattern) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  f.lowerer.config.split_complex_patterns = true;
  StringSchema s;
  s.pattern = "^x(?:\\S+ ){0,100}$";
  auto n = try_lower_string_complex_pattern(f.lowerer, s, false);
  ASSERT_TRUE(n.has_value() && n->has_value()) << (n ? "" : n.error().text);
  // N = 100, c = 8: 0 to 11 chunks then the full tail, and 12 chunks then
  // the final tail whose unit repeats 0 to 4 times.
  const auto* alts = (*n)->as<GrammarExpr::ChoiceNode>();
  ASSERT_NE(alts, nullptr);
  ASSERT_EQ(alts->alternatives.size(), 13u);
  EXPECT_EQ(alts->alternatives.back().as<GrammarExpr::SequenceNode>()->items.size(), 14u);
  EXPECT_EQ(f.count_named("json_string_complex_pattern_final_tail"), 1u);
  EXPECT_EQ(f.lowerer.pattern_partition_keys.size(), 4u);
  // Off by default, and in compatibility mode; a class without expression
  // form abandons the road.
  LowererFixture g;
  EXPECT_FALSE(try_lower_string_complex_pattern(g.lowerer, s, false)->has_value());
  g.lowerer.config.split_complex_patterns = true;
  s.pattern = "^x(?:[a-z]+ ){0,100}$";
  EXPECT_FALSE(try_lower_string_complex_pattern(g.lowerer, s, false)->has_value());
  EXPECT_TRUE(try_lower_string_complex_pattern(g.lowerer, s, true)->has_value());
}

TEST(PatternRoads, ComplexPatternLanguage) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  f.lowerer.config.split_complex_patterns = true;
  StringSchema s;
  // 14 unit nodes x 24 > 255: N = 24, c = 8, three chunks at most.
  s.pattern = "^x(?:a+\\s|b|c|d|e|f|g|h|i|j){0,24}y$";
  auto n = try_lower_string_complex_pattern(f.lowerer, s, false);
  ASSERT_TRUE(n.has_value() && n->has_value()) << (n ? "" : n.error().text);
  ASSERT_EQ((*n)->as<GrammarExpr::ChoiceNode>()->alternatives.size(), 4u);
  BodyLanguage lang(f.resolve(**n));
  std::string units;
  for (int i = 0; i < 24; ++i) units += i % 2 ? "b" : "aa\\u0020";
  EXPECT_TRUE(lang.accepts("\"x" + units + "y\""));
  EXPECT_FALSE(lang.accepts("\"x" + units + "by\""));
  for (const char* yes : {"\"xy\"", "\"x\\u0061 y\"", "\"xa\\tbcy\""}) EXPECT_TRUE(lang.accepts(yes)) << yes;
  for (const char* no : {"\"x\"", "\"xay\"", "\"xy\\\"\""}) EXPECT_FALSE(lang.accepts(no)) << no;
}

TEST(PatternRoads, AnchoredPrefixPlan) {
  JsonSchemaConfig config;
  StringSchema s;
  s.pattern = "^ab.*";
  s.max_length = 1000;
  auto plan = anchored_prefix_any_suffix_bounded_pattern_plan(config, s);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ((*plan)->prefix, parsed("ab"));
  EXPECT_EQ((*plan)->tail_min, 0u);
  EXPECT_EQ((*plan)->tail_max, 998u);
  s.max_length = 60;
  EXPECT_FALSE(anchored_prefix_any_suffix_bounded_pattern_plan(config, s)->has_value());
  s.max_length = 1000;
  s.pattern = "^ab.*$";
  EXPECT_FALSE(anchored_prefix_any_suffix_bounded_pattern_plan(config, s)->has_value());
  s.pattern = "^" + std::string(100, 'a') + ".*";
  s.max_length = 80;
  plan = anchored_prefix_any_suffix_bounded_pattern_plan(config, s);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_GT((*plan)->tail_min, (*plan)->tail_max);
  LowererFixture f;
  StringTailBuilders tails{[](uint64_t) { return GrammarExpr::epsilon(); },
                           [](uint64_t) { return GrammarExpr::epsilon(); }};
  EXPECT_EQ(**try_lower_string_anchored_prefix(f.lowerer, s, tails), choice({}));
  s.pattern = "^a.*";
  s.max_length = 1000;
  s.min_length = 3;
  auto n = try_lower_string_anchored_prefix(
      f.lowerer, s,
      {[](uint64_t k) { return GrammarExpr::repeat(r("JSON_STRING_CHAR"), Quantifier::range(k, k)); },
       [](uint64_t k) { return seq({GrammarExpr::repeat(r("JSON_STRING_CHAR"), Quantifier::range(0, k)), lit("\"")}); }});
  ASSERT_TRUE(n.has_value() && n->has_value());
  BodyLanguage lang(f.resolve(**n));
  EXPECT_TRUE(lang.accepts("\"abc\""));
  EXPECT_TRUE(lang.accepts("\"\\u0061bc\""));
  EXPECT_FALSE(lang.accepts("\"ab\""));
  EXPECT_FALSE(lang.accepts("\"bcd\""));
}

}  // namespace
}  // namespace zorvane::json_schema

// String schema lowering: the counted-chunk forms of minLength/maxLength
// (golden shapes and, against a brute-force length count, their language),
// the road each string schema takes, the constrained terminal's
// intersection chain, string literals and array string items.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json_schema/lowerer_language.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/string/length_bounded.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"

namespace zorvane::json_schema {
namespace {

StringSchema lengths(uint64_t min, std::optional<uint64_t> max) { return {min, max, {}, {}}; }

// The rules a lowering added after the builtins, as "name = body" lines.
std::string added_rules(const Lowerer& l, size_t from) {
  std::string out;
  for (size_t i = from; i < l.rules.size(); ++i) {
    out += fmt::format("{} = {}\n", l.rules[i].name, dump(l.rules[i].expr));
  }
  return out;
}

TEST(LengthBoundedString, ChunkedShapes) {
  struct Case {
    StringSchema schema;
    uint64_t chunk;
    const char* expr;
    const char* rules;
  };
  const Case cases[] = {
      {lengths(0, 0), 64, "json_string_char_bounded_wrapped_0_0_0",
       "json_string_char_bounded_wrapped_0_0_0 = \"\\\"\" JSON_STRING_CHAR{0} \"\\\"\"\n"},
      {lengths(3, std::nullopt), 64, "\"\\\"\" json_string_char_unbounded_3_close_0",
       "json_string_char_unbounded_3_close_0 = JSON_STRING_CHAR{3,} \"\\\"\"\n"},
      {lengths(65, std::nullopt), 64,
       "\"\\\"\" (json_string_char_exact_64_0{1} json_string_char_exact_1_1) "
       "json_string_char_unbounded_0_close_2",
       "json_string_char_exact_64_0 = JSON_STRING_CHAR{64}\n"
       "json_string_char_exact_1_1 = JSON_STRING_CHAR{1}\n"
       "json_string_char_unbounded_0_close_2 = JSON_STRING_CHAR{0,} \"\\\"\"\n"},
      // q = 3: the wrapped road, registered as a rule.
      {lengths(0, 200), 64, "json_string_bounded_split_7",
       "json_string_char_upto_64_1 = JSON_STRING_CHAR{0,64}\n"
       "json_string_char_upto_wrapped_64_0 = \"\\\"\" json_string_char_upto_64_1 \"\\\"\"\n"
       "json_string_char_exact_64_3 = JSON_STRING_CHAR{64}\n"
       "json_string_char_exact_open_64_2 = \"\\\"\" json_string_char_exact_64_3\n"
       "json_string_char_upto_close_64_4 = json_string_char_upto_64_1 \"\\\"\"\n"
       "json_string_char_upto_8_6 = JSON_STRING_CHAR{0,8}\n"
       "json_string_char_upto_close_8_5 = json_string_char_upto_8_6 \"\\\"\"\n"
       "json_string_bounded_split_7 = json_string_char_upto_wrapped_64_0 | "
       "json_string_char_exact_open_64_2 json_string_char_exact_64_3{0,1} "
       "json_string_char_upto_close_64_4 | json_string_char_exact_open_64_2 "
       "json_string_char_exact_64_3{2} json_string_char_upto_close_8_5\n"},
      // q = 1: the split road, returned without a rule of its own.
      {lengths(10, 100), 64,
       "json_string_char_exact_open_10_0 (json_string_char_upto_close_63_3 | "
       "json_string_char_exact_64_2{1} json_string_char_upto_close_26_5)",
       "json_string_char_exact_10_1 = JSON_STRING_CHAR{10}\n"
       "json_string_char_exact_open_10_0 = \"\\\"\" json_string_char_exact_10_1\n"
       "json_string_char_exact_64_2 = JSON_STRING_CHAR{64}\n"
       "json_string_char_upto_63_4 = JSON_STRING_CHAR{0,63}\n"
       "json_string_char_upto_close_63_3 = json_string_char_upto_63_4 \"\\\"\"\n"
       "json_string_char_upto_26_6 = JSON_STRING_CHAR{0,26}\n"
       "json_string_char_upto_close_26_5 = json_string_char_upto_26_6 \"\\\"\"\n"},
      // The maximum is within the chunk as set: one small terminal.
      {lengths(0, 12000), 20000, "json_string_char_bounded_wrapped_0_12000_0",
       "json_string_char_bounded_wrapped_0_12000_0 = \"\\\"\" JSON_STRING_CHAR{0,12000} \"\\\"\"\n"},
  };
  for (const Case& c : cases) {
    JsonSchemaConfig config;
    config.string_repeat_chunk = c.chunk;
    LowererFixture f(config);
    const size_t before = f->rules.size();
    GrammarExpr e = f->lower_string_expr(c.schema);
    SCOPED_TRACE(fmt::format("min {} max {}", c.schema.min_length, c.schema.max_length.value_or(0)));
    EXPECT_EQ(dump(e), c.expr);
    EXPECT_EQ(added_rules(*f, before), c.rules);
  }
}

TEST(LengthBoundedString, RepeatedCountsShareOneRule) {
  LowererFixture f;
  GrammarExpr first = f->lower_string_expr(lengths(130, std::nullopt));
  const size_t rules = f->rules.size();
  EXPECT_EQ(dump(f->lower_string_expr(lengths(130, std::nullopt))), dump(first));
  EXPECT_EQ(f->rules.size(), rules);
  EXPECT_EQ(dump(f->string_char_exact_ref(64)), "json_string_char_exact_64_0");
}

// One JSON string of `n` body characters, cycling through raw and escaped
// forms of one- to four-byte characters.
std::string json_string_of_length(size_t n) {
  static const char* const kChars[] = {"a", "\\n", "\xC3\xA9", "\\u00e9", "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80", "\\\"", "/"};
  std::string out = "\"";
  for (size_t i = 0; i < n; ++i) out += kChars[i % std::size(kChars)];
  return out + "\"";
}

// The chunked forms accept exactly the strings whose character count lies
// within the bounds, for every placement of the quotes.
TEST(LengthBoundedString, LanguageMatchesCharacterCount) {
  const std::pair<uint64_t, std::optional<uint64_t>> bounds[] = {
      {0, 70}, {5, 70}, {70, 70}, {9, 100}, {0, 130}, {66, 67}, {3, std::nullopt}, {65, std::nullopt}};
  for (const bool open : {false, true}) {
    for (const bool close : {false, true}) {
      for (const auto& [min, max] : bounds) {
        JsonSchemaConfig config;
        config.string_repeat_chunk = 8;
        config.terminalize_bounded_string_max = 0;
        config.value_merge_open = open;
        config.value_merge_close = close;
        LowererFixture f(config);
        const CompiledLanguage language(language_of(*f, f->lower_string_expr(lengths(min, max))));
        const uint64_t top = max.value_or(min + 20);
        for (uint64_t n : {min, min + 1, min + 7, top - 1, top, top + 1, uint64_t{0}}) {
          if (min > 0 && n == min - 1) continue;
          const bool expected = n >= min && (!max || n <= *max);
          EXPECT_EQ(language.matches(json_string_of_length(n)), expected)
              << "min " << min << " max " << top << " length " << n << " open " << open
              << " close " << close;
        }
        if (min > 0) {
          EXPECT_FALSE(language.matches(json_string_of_length(min - 1))) << min;
        }
        EXPECT_FALSE(language.matches("\"a\"b\"")) << min;
      }
    }
  }
}

StringSchema string_schema(uint64_t min, std::optional<uint64_t> max, std::optional<std::string> pattern,
                           std::optional<std::string> format) {
  return {min, max, std::move(pattern), std::move(format)};
}

// The road each string schema takes: the expression returned, the rule it
// registers under the value's name and that rule's partition class.
TEST(StringSchemaLowering, Roads) {
  struct Case {
    StringSchema schema;
    const char* expr;
    const char* rule;  // body of the rule `expr` names, or "" when none
    JsonTerminalPartitionClass cls;
  };
  using enum JsonTerminalPartitionClass;
  const Case cases[] = {
      {string_schema(0, std::nullopt, {}, {}), "JSON_STRING", "", Other},
      // An unrecognised format constrains nothing.
      {string_schema(0, std::nullopt, {}, "color"), "JSON_STRING", "", Other},
      {string_schema(5, 3, {}, {}), "", "", Other},
      // 100 is above 64: the counted chunks, no rule for the value.
      {string_schema(0, 100, {}, {}),
       "\"\\\"\" (json_string_char_upto_close_63_1 | json_string_char_exact_64_0{1} "
       "json_string_char_upto_close_36_3)",
       "", Other},
      {string_schema(0, 60, {}, {}), "json_string_constrained_bounded_0",
       "/\"(?:(?:(?:[\\x20-\\x21", Other},
      {string_schema(2, std::nullopt, {}, {}), "json_string_constrained_0", "/\"(?:(?:(?:[\\x20-\\x21",
       Other},
      {string_schema(0, std::nullopt, {}, "date"), "json_string_constrained_0",
       "/\"(?:[0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01]))\"/", Pattern},
  };
  for (const Case& c : cases) {
    LowererFixture f;
    const size_t before = f->rules.size();
    auto e = f->lower_string(c.schema);
    ASSERT_TRUE(e.has_value()) << e.error().text;
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(dump(*e), c.expr);
    if (*c.rule == '\0') {
      if (dump(*e) == "JSON_STRING" || dump(*e).empty()) { EXPECT_EQ(f->rules.size(), before); }
      continue;
    }
    EXPECT_TRUE(rule_text(*f, c.expr).starts_with(c.rule)) << rule_text(*f, c.expr);
    EXPECT_EQ(f->terminal_classes.at(c.expr), c.cls);
    EXPECT_EQ(f->current_terminal_class, Other);
  }
}

// A plain fully anchored literal pattern takes the literal road: a quote,
// one character expression per byte, a quote. With minLength it does not.
TEST(StringSchemaLowering, PlainLiteralPattern) {
  LowererFixture f;
  auto e = f->lower_string(string_schema(0, std::nullopt, "^abc$", {}));
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ(dump(*e), "json_string_constrained_0");
  const lexer::Expr language = language_of(*f, *e);
  EXPECT_TRUE(full_match(language, "\"abc\""));
  EXPECT_FALSE(full_match(language, "\"abcd\""));
  EXPECT_EQ(f->terminal_classes.at("json_string_constrained_0"), JsonTerminalPartitionClass::Pattern);

  auto bounded = f->lower_string(string_schema(1, std::nullopt, "^abc$", {}));
  ASSERT_TRUE(bounded.has_value());
  const std::string body = rule_text(*f, dump(*bounded));
  EXPECT_TRUE(body.starts_with("/\"(?:")) << body;  // a regex, not a literal sequence
  EXPECT_TRUE(full_match(language_of(*f, *bounded), "\"abc\""));
}

TEST(StringSchemaLowering, RuntimeDynamicCountsEveryBoundAsSmall) {
  JsonSchemaConfig config;
  config.runtime_dynamic = true;
  LowererFixture f(config);
  auto e = f->lower_string(string_schema(0, 5000, {}, {}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(dump(*e), "json_string_constrained_bounded_0");
  const auto* rule = find_rule(*f, "json_string_constrained_bounded_0");
  ASSERT_NE(rule, nullptr);
  EXPECT_NE(rule->expr.as<GrammarExpr::IntersectNode>(), nullptr);  // the lazy intersection
}

// The constrained terminal: one whole-string regex per constraint, joined by
// intersections of two operands; longer chains are cut into named parts.
TEST(ConstrainedStringTerminal, IntersectionChain) {
  LowererFixture f;
  auto plain = f->lower_constrained_string_terminal_expr_with_pattern_split(StringSchema{}, true);
  ASSERT_TRUE(plain.has_value());
  ASSERT_NE(plain->as<GrammarExpr::RegexNode>(), nullptr);
  EXPECT_EQ(plain->as<GrammarExpr::RegexNode>()->pattern,
            fmt::format("\"(?:(?:{})*)\"", json_string_char_regex()));

  auto uuid = f->lower_constrained_string_terminal_expr_with_pattern_split(
      string_schema(0, 10, {}, "uuid"), true);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_NE(uuid->as<GrammarExpr::IntersectNode>(), nullptr);
  EXPECT_EQ(f->rules.size(), LowererFixture().lowerer->rules.size());

  // pattern, length bound and format: the first intersection becomes a part.
  auto chain = f->lower_constrained_string_terminal_expr_with_pattern_split(
      string_schema(3, std::nullopt, "^[0-9-]+$", "date"), false);
  ASSERT_TRUE(chain.has_value()) << chain.error().text;
  const std::string text = dump(*chain);
  EXPECT_TRUE(text.starts_with("json_string_constrained_part_0 &")) << text;
  const lexer::Expr language = language_of(*f, *chain);
  EXPECT_TRUE(full_match(language, "\"2024-02-30\""));
  EXPECT_FALSE(full_match(language, "\"2024-13-01\""));
  EXPECT_FALSE(full_match(language, "\"20x4-01-01\""));
}

TEST(ConstrainedStringTerminal, InvalidPatternIsTheSchemasError) {
  LowererFixture f;
  auto e = f->lower_string(string_schema(0, std::nullopt, "a(b", {}));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().text.starts_with("invalid string pattern \"a(b\": ")) << e.error().text;
  EXPECT_EQ(f->current_terminal_class, JsonTerminalPartitionClass::Other);
}

TEST(StringLiterals, JsonTextAndQuoteSplitting) {
  struct Case {
    bool open, close, split;
    const char* text;
    const char* expr;
  };
  const Case cases[] = {
      {true, true, false, "a\"b", "\"\\\"a\\\\\\\"b\\\"\""},
      {false, true, true, "ab", "JSON_QUOTE \"ab\\\"\""},
      {false, false, false, "", "\"\\\"\" \"\\\"\""},
      {true, true, false, "\n\x01", "\"\\\"\\\\n\\\\u0001\\\"\""},
  };
  for (const Case& c : cases) {
    JsonSchemaConfig config;
    config.literal_value_merge_open = c.open;
    config.literal_value_merge_close = c.close;
    set_split_literal_terminals_override(c.split);
    LowererFixture f(config);
    EXPECT_EQ(dump(f->lower_string_literal(c.text)), c.expr) << c.text;
    set_split_literal_terminals_override(std::nullopt);
  }
}

TEST(StringLiterals, ArrayStringItems) {
  auto item = [](std::vector<SchemaType> types, StringSchema s) {
    SchemaAssertions a;
    a.types = std::move(types);
    a.string = std::move(s);
    return Schema::assertions("#/items", std::move(a));
  };
  const auto str = std::vector<SchemaType>{SchemaType::String};
  LowererFixture f;
  // Only maxLength: the bounded-wrapped terminal, class other.
  auto inline_bounded = f->lower_inline_bounded_array_string_item_expr(item(str, string_schema(0, 10, {}, {})));
  ASSERT_TRUE(inline_bounded.has_value() && inline_bounded->has_value());
  EXPECT_EQ(dump((*inline_bounded)->first), "json_string_char_bounded_wrapped_0_10_0");
  EXPECT_EQ((*inline_bounded)->second, JsonTerminalPartitionClass::Other);
  // A format with minLength: not inline.
  auto date = f->lower_inline_bounded_array_string_item_expr(item(str, string_schema(1, std::nullopt, {}, "date")));
  ASSERT_TRUE(date.has_value());
  EXPECT_FALSE(date->has_value());
  // A pattern with minLength: not inline, isolated with the pattern's score.
  const Schema patterned = item(str, string_schema(1, std::nullopt, "^[a-z]+$", {}));
  auto not_inline = f->lower_inline_bounded_array_string_item_expr(patterned);
  ASSERT_TRUE(not_inline.has_value());
  EXPECT_FALSE(not_inline->has_value());
  auto isolated = f->lower_isolated_array_string_item_expr(patterned);
  ASSERT_TRUE(isolated.has_value() && isolated->has_value());
  EXPECT_EQ((*isolated)->score, pattern_array_repeat_complexity_score("^[a-z]+$", std::nullopt));
  EXPECT_FALSE((*isolated)->bounded_format);
  // "string" or "null": neither form.
  const Schema nullable = item({SchemaType::String, SchemaType::Null}, string_schema(0, 10, {}, {}));
  EXPECT_FALSE(f->lower_inline_bounded_array_string_item_expr(nullable)->has_value());
  EXPECT_FALSE(f->lower_isolated_array_string_item_expr(nullable)->has_value());
}

// Patterns that the multi-terminal roads take become the value's
// nonterminal; their language is still exactly the schema's.
TEST(StringSchemaLowering, MultiTerminalRoads) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  auto prefix = f->lower_string(string_schema(0, 200, "^ab.*", {}));
  ASSERT_TRUE(prefix.has_value()) << prefix.error().text;
  const NamedRule* rule = find_rule(*f, dump(*prefix));
  ASSERT_NE(rule, nullptr);
  EXPECT_FALSE(rule->is_terminal);
  const CompiledLanguage bounded(language_of(*f, *prefix));
  EXPECT_TRUE(bounded.matches("\"ab" + std::string(198, 'x') + "\""));
  EXPECT_FALSE(bounded.matches("\"ab" + std::string(199, 'x') + "\""));
  EXPECT_FALSE(bounded.matches("\"ac\""));

  auto unanchored = f->lower_string(string_schema(0, std::nullopt, "[0-9]{3}", {}));
  ASSERT_TRUE(unanchored.has_value()) << unanchored.error().text;
  EXPECT_FALSE(find_rule(*f, dump(*unanchored))->is_terminal);
  const CompiledLanguage digits(language_of(*f, *unanchored));
  EXPECT_TRUE(digits.matches("\"SKU-123\""));
  EXPECT_FALSE(digits.matches("\"SKU-12\""));

  // With minLength the constrained terminal splits the branches itself.
  auto split = f->lower_string(string_schema(4, std::nullopt, "x|^y", {}));
  ASSERT_TRUE(split.has_value()) << split.error().text;
  const CompiledLanguage branches(language_of(*f, *split));
  EXPECT_TRUE(branches.matches("\"aaxa\""));
  EXPECT_TRUE(branches.matches("\"yaaa\""));
  EXPECT_FALSE(branches.matches("\"ayaa\""));
  EXPECT_FALSE(branches.matches("\"ax\""));
  EXPECT_EQ(f->current_terminal_class, JsonTerminalPartitionClass::Other);
}

// Length bounds against the pattern's own lengths: bounds no match can meet
// give the empty choice; a product above the hard limit is refused, never
// dropped; a clamped repetition keeps exactly the bounded lengths.
TEST(ConstrainedStringTerminal, BoundsAgainstPatternLengths) {
  JsonSchemaConfig config;
  config.pattern_max_length_hard_complexity_limit = 1;
  LowererFixture f(config);
  auto disjoint = f->lower_constrained_string_terminal_expr_with_pattern_split(
      string_schema(0, 2, "^[a-z]{3}$", {}), true);
  ASSERT_TRUE(disjoint.has_value()) << disjoint.error().text;
  EXPECT_EQ(dump(*disjoint), "");

  auto refused = f->lower_constrained_string_terminal_expr_with_pattern_split(
      string_schema(0, 10, "^(ab|c)+x(y|zz)*$", {}), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with(
      "pattern/maxLength requires an exact tokenizer product above the compiler structural budget "
      "(estimated complexity "))
      << refused.error().text;
  EXPECT_TRUE(refused.error().text.ends_with(", limit 1); the length constraint was not dropped"));

  auto clamped = f->lower_constrained_string_terminal_expr_with_pattern_split(
      string_schema(2, 4, "^[a-z]+$", {}), false);
  ASSERT_TRUE(clamped.has_value()) << clamped.error().text;
  const CompiledLanguage language(language_of(*f, *clamped));
  EXPECT_FALSE(language.matches("\"a\""));
  EXPECT_TRUE(language.matches("\"ab\""));
  EXPECT_TRUE(language.matches("\"abcd\""));
  EXPECT_FALSE(language.matches("\"abcde\""));
}

}  // namespace
}  // namespace zorvane::json_schema

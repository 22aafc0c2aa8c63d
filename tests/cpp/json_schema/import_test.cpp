// The import entries' helpers: oneOf coercion, the writer's texts, and the
// grammar preparation's lexer partitions.
#include "zorvane/json_schema/import.hpp"

#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {
namespace {

using test_support::ScopedEnv;

JsonValue parse(std::string_view text) {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

TEST(JsonSchemaImport, OneOfCoercionTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"oneOf":[{"type":"null"},{"oneOf":[true]}]})",
       R"({"anyOf":[{"type":"null"},{"anyOf":[true]}]})"},
      {R"({"anyOf":[{"oneOf":[1]}],"oneOf":[{"a":1}]})",
       R"({"anyOf":[{"anyOf":[1]}],"allOf":[{"anyOf":[{"a":1}]}]})"},
      {R"({"anyOf":[true],"allOf":[{"oneOf":[false]}],"oneOf":[{}]})",
       R"({"anyOf":[true],"allOf":[{"anyOf":[false]},{"anyOf":[{}]}]})"},
      {R"({"anyOf":[true],"allOf":7,"oneOf":[{}]})", R"({"anyOf":[true],"allOf":[{"anyOf":[{}]}]})"},
      {R"({"oneOf":5,"type":"x"})", R"({"type":"x","oneOf":5})"},
      {R"({"const":{"oneOf":[1]},"enum":[{"oneOf":[]}],"default":{"oneOf":[]},"examples":[{"oneOf":[]}]})",
       R"({"const":{"oneOf":[1]},"enum":[{"oneOf":[]}],"default":{"oneOf":[]},"examples":[{"oneOf":[]}]})"},
      {R"({"properties":{"a":{"oneOf":[1]}},"items":{"oneOf":[2]},"x-custom":{"oneOf":[3]},"y":[{"oneOf":[4]},5]})",
       R"({"properties":{"a":{"anyOf":[1]}},"items":{"anyOf":[2]},"x-custom":{"anyOf":[3]},"y":[{"anyOf":[4]},5]})"},
      {R"({"allOf":{"oneOf":[1]}})", R"({"allOf":{"oneOf":[1]}})"},
      {R"([{"oneOf":[1]}])", R"([{"oneOf":[1]}])"},
      {R"({"n":[1.5,1e2,-3,18446744073709551616]})", R"({"n":[1.5,100.0,-3,18446744073709551616]})"},
  };
  for (const Case& c : cases) {
    auto out = coerce_one_of_to_any_of_schema_node(parse(c.in));
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(write_json(*out).value_or("?"), c.out) << c.in;
  }
}

TEST(JsonSchemaImport, NumberAndStringTexts) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.0, "0.0"},       {1.5, "1.5"},         {12.25, "12.25"},
                        {100.0, "100.0"},   {5.0, "5.0"},         {0.001, "0.001"},
                        {0.00001, "0.00001"}, {1.5e-7, "1.5e-7"}, {1e21, "1e+21"},
                        {1e16, "1e+16"},    {1e15, "1000000000000000.0"}, {-2.5, "-2.5"},
                        {123456.789, "123456.789"}, {0.1, "0.1"},  {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const Case& c : cases) EXPECT_EQ(json_double_text(c.value).value_or("?"), c.text) << c.value;
  EXPECT_FALSE(json_double_text(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_EQ(json_number_text(parse("18446744073709551615")).value_or("?"), "18446744073709551615");
  EXPECT_EQ(json_number_text(parse("-9223372036854775808")).value_or("?"), "-9223372036854775808");
  EXPECT_EQ(json_string_text("a\"\\/\x7f\b\f\n\r\t\x01\xC3\xA9"),
            "\"a\\\"\\\\/\x7f\\b\\f\\n\\r\\t\\u0001\xC3\xA9\"");
}

// A small grammar with terminals of every class, as a lowering leaves it.
NamedGrammar partition_grammar() {
  NamedGrammar g;
  g.start = "start";
  g.rules = {
      {"LIT", GrammarExpr::literal("ab"), true, false},
      {"PAT1", GrammarExpr::regex("[0-9]+"), true, false},
      {"PAT2", GrammarExpr::regex("[0-9]+"), true, false},
      {"SAME_AS_PAT", GrammarExpr::regex("[0-9]+"), true, false},
      {"OTHER", GrammarExpr::regex("x+"), true, false},
      {"INTERNAL", GrammarExpr::regex("y"), true, true},
      {"start", GrammarExpr::sequence({lit("{"), r("LIT"), r("PAT1"), r("PAT2"), r("SAME_AS_PAT"),
                                       r("OTHER")}),
       false, false},
  };
  g.lexer_partitions = {{"LIT", "json_literals"},
                        {"PAT1", "json_pattern_family_2"},
                        {"PAT2", "json_pattern_family_10"},
                        {"SAME_AS_PAT", "json_literals"}};
  return g;
}

TEST(JsonSchemaImport, FinalizedPartitions) {
  auto g = partition_grammar();
  auto resolved = finalize_lexer_partitions_with_options(g, true);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->size(), 5u);
  const std::map<std::string, std::string> singletons = {
      {"LIT", "json_literals"},
      {"PAT1", "json_pattern_family_10"},
      {"PAT2", "json_pattern_family_10"},
      {"SAME_AS_PAT", "json_pattern_family_10"},
      {"OTHER", "json_other"}};
  EXPECT_EQ(g.lexer_partitions, singletons);
  EXPECT_EQ(g.literal_lexer_partitions.at(std::vector<uint8_t>{'{'}), "json_literals");

  auto plain = partition_grammar();
  ASSERT_TRUE(finalize_lexer_partitions_with_options(plain, false).has_value());
  EXPECT_EQ(plain.lexer_partitions.at("PAT1"), "json_patterns");
  EXPECT_EQ(plain.lexer_partitions.at("SAME_AS_PAT"), "json_patterns");

  // Pattern terminals without a family get one partition per expression,
  // named after the first terminal carrying it.
  auto named = partition_grammar();
  named.lexer_partitions = {{"PAT1", "json_patterns"}, {"PAT2", "json_pattern_x"}};
  ASSERT_TRUE(finalize_lexer_partitions_with_options(named, true).has_value());
  EXPECT_EQ(named.lexer_partitions.at("PAT1"), "json_pattern_PAT1");
  EXPECT_EQ(named.lexer_partitions.at("SAME_AS_PAT"), "json_pattern_PAT1");
  EXPECT_EQ(named.lexer_partitions.at("LIT"), "json_other");
}

TEST(JsonSchemaImport, PrepareReusesOrFinalizes) {
  // The lowering's partitions name no "json_patterns": reused as they are.
  auto g = partition_grammar();
  auto before = g.lexer_partitions;
  ASSERT_TRUE(prepare_named_grammar(g).has_value());
  EXPECT_EQ(g.lexer_partitions, before);
  EXPECT_EQ(g.literal_lexer_partitions.size(), 1u);

  struct Case {
    const char* reuse;
    bool reused;
  };
  const Case cases[] = {{"", false}, {"0", false}, {"off", false}, {"maybe", false},
                        {" TRUE ", true}, {"1", true}};
  for (const Case& c : cases) {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", c.reuse);
    auto h = partition_grammar();
    ASSERT_TRUE(prepare_named_grammar(h).has_value());
    EXPECT_EQ(h.lexer_partitions == before, c.reused) << c.reuse;
  }
  {
    ScopedEnv env("ZORVANE_JSON_PATTERN_SINGLETONS", "0");
    auto h = partition_grammar();
    ASSERT_TRUE(prepare_named_grammar(h).has_value());
    EXPECT_EQ(h.lexer_partitions.at("PAT1"), "json_patterns");
  }
  {
    ScopedEnv env("ZORVANE_JSON_PATTERN_SINGLETONS", "");
    auto h = partition_grammar();
    auto r = prepare_named_grammar(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "invalid ZORVANE_JSON_PATTERN_SINGLETONS=\"\"; expected one of 1/0, true/false, "
              "yes/no, or on/off");
  }
  // An empty map never takes the reuse path: every terminal ends in json_other.
  auto empty = partition_grammar();
  empty.lexer_partitions.clear();
  ASSERT_TRUE(prepare_named_grammar(empty).has_value());
  EXPECT_EQ(empty.lexer_partitions.at("PAT1"), "json_other");
  EXPECT_FALSE(empty.lexer_partitions.contains("INTERNAL"));
}

TEST(JsonSchemaImport, NameProvenance) {
  JsonNameProvenanceBuilder b;
  JsonNamePredicateProvenance a{JsonNamePredicateProvenance::Kind::Literal, "a", {}};
  JsonNamePredicateProvenance p{JsonNamePredicateProvenance::Kind::Pattern, "^x", {1}};
  EXPECT_EQ(b.intern_json_name_predicate(a), 0u);
  EXPECT_EQ(b.intern_json_name_predicate(p), 1u);
  EXPECT_EQ(b.intern_json_name_predicate(a), 0u);
  EXPECT_TRUE(b.record_json_name_rule("K", JsonNameRuleSingle{0}).has_value());
  EXPECT_TRUE(b.record_json_name_rule("K", JsonNameRuleSingle{0}).has_value());
  auto conflict = b.record_json_name_rule("K", JsonNameRuleSingle{1});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "conflicting JSON name provenance for rule \"K\"");
  EXPECT_TRUE(b.record_json_name_rule("GONE", JsonNameRuleList{{0, 1}, 2}).has_value());
  NamedGrammar g;
  g.rules = {{"K", lit("a"), true, false}};
  auto projected = b.snapshot().projected_to_named_grammar(g);
  EXPECT_EQ(projected.predicates.size(), 2u);
  EXPECT_EQ(projected.rules.size(), 1u);
  EXPECT_TRUE(projected.rules.contains("K"));
}

}  // namespace
}  // namespace zorvane::json_schema

// allOf schemas lowered to grammars: each row's valid instances must be
// accepted and its invalid ones rejected by the whole grammar; conjunctions
// with no exact single-schema form are refused, never widened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_schema/schema_language_cases.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/combinators/intersection.hpp"

namespace zorvane::json_schema {
namespace {

const LanguageCase kLanguageCases[] = {
    {"string keywords meet",
     R"({"allOf": [{"type": "string"}, {"minLength": 2}, {"maxLength": 3}]})",
     {R"("ab")", R"("abc")"}, {R"("a")", R"("abcd")", "12"}},
    {"number meets integer at integer",
     R"({"allOf": [{"type": "number", "minimum": 1}, {"type": "integer", "maximum": 5}]})",
     {"1", "5"}, {"0", "6", "2.5", R"("3")"}},
    {"exclusive bound wins at an equal limit",
     R"({"allOf": [{"type": "integer", "minimum": 3}, {"exclusiveMinimum": 3}]})",
     {"4"}, {"3"}},
    {"disjoint types match nothing",
     R"({"allOf": [{"type": "string"}, {"type": "number"}]})", {}, {R"("a")", "1", "null"}},
    {"a false branch matches nothing", R"({"allOf": [{"type": "string"}, false]})", {}, {R"("a")"}},
    {"enum filtered by the other branch",
     R"({"allOf": [{"enum": ["a", "bb", "ccc", 4]}, {"type": "string", "minLength": 2}]})",
     {R"("bb")", R"("ccc")"}, {R"("a")", "4"}},
    {"const against the other branch's keywords",
     R"({"properties": {"a": {"allOf": [{"const": "x"}, {"type": "integer"}]},
                        "b": {"allOf": [{"const": "x"}, {"const": "y"}]},
                        "c": {"allOf": [{"const": 3}, {"enum": [1, 3]}, {"minimum": 2}]}}})",
     {"{}", R"({"c": 3})"}, {R"({"a": "x"})", R"({"b": "x"})", R"({"b": "y"})", R"({"c": 1})"}},
    {"objects: property schemas meet, closed side wins",
     R"({"allOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"]},
                   {"properties": {"a": {"minLength": 2}}, "additionalProperties": false}]})",
     {R"({"a": "xy"})"}, {R"({"a": "x"})", R"({})", R"({"a": "xy", "b": 1})", R"({"a": 1})"}},
    {"a property only the open side declares is still forbidden by the closed side",
     R"({"allOf": [{"properties": {"a": {}}, "additionalProperties": false},
                   {"properties": {"b": {"type": "integer"}}}]})",
     {"{}", R"({"a": 1})"}, {R"({"b": 1})", R"({"a": 1, "b": 2})"}},
    {"closed sides requiring each other's undeclared names contradict",
     R"({"allOf": [{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
                   {"properties": {"b": {}}, "required": ["b"], "additionalProperties": false}]})",
     {}, {"{}", R"({"a": 1})", R"({"b": 1})", R"({"a": 1, "b": 2})"}},
    {"additionalProperties schemas meet",
     R"({"allOf": [{"additionalProperties": {"type": "integer"}},
                   {"additionalProperties": {"minimum": 0}}], "type": "object"})",
     {R"({"a": 1})", "{}"}, {R"({"a": -1})", R"({"a": "x"})"}},
    {"minProperties and maxProperties of both sides hold",
     R"({"allOf": [{"type": "object", "minProperties": 1}, {"maxProperties": 2}]})",
     {R"({"a": 1})", R"({"a": 1, "b": 2})"}, {"{}", R"({"a": 1, "b": 2, "c": 3})"}},
    {"the second side's propertyNames holds",
     R"({"allOf": [{"type": "object"}, {"propertyNames": {"pattern": "^[a-z]+$"}}]})",
     {R"({"ab": 1})"}, {R"({"AB": 1})"}},
    {"siblings of the allOf hold too",
     R"({"type": "object", "required": ["b"],
         "allOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]}]})",
     {R"({"a": 1, "b": 2})"}, {R"({"a": 1})", R"({"b": 2})", R"({"a": "x", "b": 2})"}},
    {"anyOf beside allOf is applied",
     R"({"allOf": [{"type": "integer"}], "anyOf": [{"minimum": 10}, {"maximum": 0}]})",
     {"10", "0", "-3"}, {"5", R"("x")"}},
    {"nested anyOf is distributed, not flattened away",
     R"({"allOf": [{"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"]},
                   {"allOf": [{"anyOf": [{"required": ["x"]}, {"required": ["y"]}]}]}]})",
     {R"({"kind": "k", "x": 1})", R"({"kind": "k", "y": 1})"},
     {R"({"kind": "k"})", R"({"x": 1})"}},
    {"references are inlined",
     R"({"$defs": {"named": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}},
         "allOf": [{"$ref": "#/$defs/named"}, {"properties": {"age": {"type": "integer"}}, "required": ["age"]}]})",
     {R"({"name": "n", "age": 3})"}, {R"({"name": "n"})", R"({"age": 3})", R"({"name": "n", "age": "3"})"}},
    {"two patterns meet in the lexer",
     R"({"allOf": [{"type": "string", "pattern": "^a"}, {"pattern": "^[a-z]*b$"}]})",
     {R"("ab")", R"("axxb")"}, {R"("a")", R"("b")", R"("ba")", R"("aXb")", "1"}},
    {"patterns under an anyOf meet in every alternative",
     R"({"type": "string", "pattern": "^[a-z]+$",
         "allOf": [{"anyOf": [{"pattern": "^x"}, {"pattern": "^y"}]}, {"pattern": "^.*z$"}]})",
     {R"("xz")", R"("yabz")"}, {R"("az")", R"("xa")", R"("xZ")", R"("x1z")"}},
    {"a recursive reference alone in an allOf stays a reference",
     R"({"$defs": {"node": {"type": "object", "properties": {"next": {"allOf": [{"$ref": "#/$defs/node"}]}},
                            "additionalProperties": false}},
         "allOf": [{"$ref": "#/$defs/node"}]})",
     {"{}", R"({"next": {}})", R"({"next": {"next": {}}})"}, {R"({"next": 1})", R"({"x": {}})"}},
    {"a property matching a pattern meets the pattern's schema",
     R"({"properties": {"x-a": {"type": "integer"}}, "patternProperties": {"^x-": {"minimum": 5}}})",
     {R"({"x-a": 5})", R"({"x-a": 9, "x-b": 7})"}, {R"({"x-a": 4})", R"({"x-a": "s"})"}},
};

TEST(AllOfLowering, AcceptsExactlyTheValuesOfEveryBranch) {
  expect_languages(kLanguageCases);
}

TEST(AllOfLowering, RefusesWhatHasNoExactMerge) {
  const char* kNoMerge =
      "allOf branches cannot be merged into one schema (their keywords have no exact "
      "intersection, e.g. two different patterns, formats, multipleOf values or array schemas); "
      "such allOf schemas are not supported";
  const std::pair<const char*, std::string> cases[] = {
      // An unanchored pattern lowers to a nonterminal, which the lexer cannot intersect.
      {R"({"allOf": [{"type": "string", "pattern": "^a"}, {"pattern": "b$"}]})",
       std::string("#: ") + kNoMerge},
      // Array items would need their own intersection; arrays are not terminals.
      {R"({"allOf": [{"type": "array", "items": {"type": "integer"}}, {"maxItems": 2}]})",
       std::string("#: ") + kNoMerge},
      // The closed side's verdict on names matching the other's pattern is unknown.
      {R"({"allOf": [{"additionalProperties": false}, {"patternProperties": {"^x": {}}}]})",
       std::string("#: ") + kNoMerge},
      {R"({"allOf": [{"type": "integer"}, {"not": {"const": 3}}]})",
       "#: allOf branches cannot be merged into one schema (oneOf, not or a recursive $ref beside "
       "other branches); such allOf schemas are not supported"},
  };
  for (const auto& [schema, error] : cases) {
    auto g = lower_text(schema);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_EQ(g.error().text, error) << schema;
  }
  // A oneOf beside an allOf is not dropped: left a oneOf, it refuses the schema.
  {
    test_support::ScopedEnv off("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0");
    auto g = lower_text(R"({"allOf": [{"type": "integer"}], "oneOf": [{"minimum": 1}, {"maximum": 5}]})");
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().text,
              "#: allOf branches cannot be merged into one schema (oneOf, not or a recursive $ref "
              "beside other branches); such allOf schemas are not supported");
  }
  // Seven two-way anyOfs would distribute into 128 alternatives.
  std::string many = R"({"allOf": [)";
  for (int i = 0; i < 7; ++i) {
    many += fmt::format(R"({}{{"anyOf": [{{"required": ["a{}"]}}, {{"required": ["b{}"]}}]}})",
                        i ? ", " : "", i, i);
  }
  many += "]}";
  auto g = lower_text(many);
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().text.find("more than 64 alternatives"), std::string::npos) << g.error().text;
}

TEST(AllOfLowering, ReferenceFanOutIsBounded) {
  // d0 names d1 twice, d1 names d2 twice, ...: 2^30 nodes if expanded.
  std::string defs;
  for (int i = 0; i < 30; ++i) {
    defs += fmt::format(R"("d{}": {{"allOf": [{{"$ref": "#/$defs/d{}"}}, {{"$ref": "#/$defs/d{}"}}]}}, )", i,
                        i + 1, i + 1);
  }
  defs += R"("d30": {"type": "integer"})";
  auto g = lower_text(fmt::format(R"({{"$defs": {{{}}}, "$ref": "#/$defs/d0"}})", defs));
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().text.find("allOf expands to more than 4096 schema nodes"), std::string::npos)
      << g.error().text;
}

TEST(AllOfLowering, NestedDistributionsAreBounded) {
  // Every level's anyOf holds two allOfs naming the next level: 2^25 paths.
  std::string defs;
  for (int i = 0; i < 25; ++i) {
    defs += fmt::format(
        R"("d{}": {{"anyOf": [{{"allOf": [{{"$ref": "#/$defs/d{}"}}, {{"minimum": 0}}]}},
                             {{"allOf": [{{"$ref": "#/$defs/d{}"}}, {{"maximum": 100}}]}}]}}, )",
        i, i + 1, i + 1);
  }
  defs += R"("d25": {"type": "integer"})";
  // Each distribution is a rule of its own, so the grammar stays small.
  auto g = lower_text(fmt::format(R"({{"$defs": {{{}}}, "$ref": "#/$defs/d0"}})", defs));
  ASSERT_TRUE(g.has_value()) << g.error().text;
  EXPECT_LT(g->rules.size(), 2000u);
  testing::GrammarMatcher m(std::move(*g));
  EXPECT_TRUE(m.accepts("5"));
  EXPECT_TRUE(m.accepts("-7"));
  EXPECT_FALSE(m.accepts("1.5"));
}

TEST(SchemaIntersection, TypeListsMeet) {
  using T = SchemaType;
  using List = std::optional<std::vector<T>>;
  const std::tuple<List, List, List> cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {List{{T::String}}, std::nullopt, List{{T::String}}},
      {List{{T::Number}}, List{{T::Integer}}, List{{T::Integer}}},
      {List{{T::Integer, T::Null}}, List{{T::Number}}, List{{T::Integer}}},
      {List{{T::String}}, List{{T::Number}}, List{std::vector<T>{}}},
      {List{{T::Number, T::Integer}}, List{{T::Integer}}, List{{T::Integer}}},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(combinators::intersect_types(a, b), want);
}

TEST(SchemaIntersection, ObjectMergeKeepsBothSidesKeywords) {
  ObjectSchema a;
  a.properties.push_back({"a", Schema::make_true("#/a")});
  a.required = {"a"};
  a.required_order = {"a"};
  a.min_properties = 2;
  ObjectSchema b;
  b.properties.push_back({"a", Schema::ref("#/b/a", "#/$defs/s")});
  b.properties.push_back({"b", Schema::make_true("#/b/b")});
  b.required = {"b", "a"};
  b.required_order = {"b"};
  b.max_properties = 7;
  b.dependent_required["a"] = {"b"};
  b.additional_properties = AdditionalForbidden{};
  auto m = combinators::merge_two_objects(a, b);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->properties.size(), 2u);
  EXPECT_EQ(m->properties[0].schema, Schema::ref("#/b/a", "#/$defs/s"));  // vacuous side yields
  EXPECT_EQ(m->required_order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->min_properties, 2u);
  EXPECT_EQ(m->max_properties, 7u);
  EXPECT_EQ(m->dependent_required["a"], (std::set<std::string>{"b"}));
  EXPECT_TRUE(std::holds_alternative<AdditionalForbidden>(m->additional_properties));
}

}  // namespace
}  // namespace zorvane::json_schema

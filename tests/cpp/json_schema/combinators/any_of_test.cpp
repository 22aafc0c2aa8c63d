// anyOf schemas lowered to grammars: each row's valid instances must be
// accepted and its invalid ones rejected, whichever shortcut of the cascade
// takes the node (factorings, one branch merged with its siblings, the
// whole-object collapse, closed-variant factoring, the plain choice); and
// the schemas the cascade refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "json_schema/schema_language_cases.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {
namespace {

const LanguageCase kLanguageCases[] = {
    {"keywords beside the anyOf hold in every branch",
     R"({"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"],
         "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
     {R"({"id": 1, "a": 0})", R"({"id": 1, "b": 0})", R"({"id": 1, "a": 0, "b": 0})"},
     {R"({"a": 0})", R"({"id": 1})", R"({"id": "x", "a": 0})", "1"}},
    {"required-property factoring, typed object",
     R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
         "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
     {R"({"a": 1})", R"({"b": "x"})", R"({"a": 1, "b": "x"})", R"({"a": 1, "c": null})"},
     {"{}", R"({"a": "x"})", R"({"c": 1})", "5", R"("s")"}},
    // Untyped object keywords and untyped members say nothing about
    // non-object values: they stay accepted beside the factored object.
    {"required-property factoring, untyped",
     R"({"properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
         "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
     {R"({"a": 1})", R"({"b": "x"})", "5", R"("s")", "null", "[1]"}, {"{}", R"({"a": "x"})"}},
    {"one branch merged with the object keywords beside it",
     R"({"type": "object", "properties": {"a": {"type": "integer"}},
         "anyOf": [{"properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
     {R"({"b": "x"})", R"({"b": "y", "a": 1})"},
     {R"({"a": 1})", R"({"b": 1})", R"({"b": "y", "a": "x"})", "5"}},
    {"one untyped branch merged with untyped siblings keeps non-objects",
     R"({"properties": {"a": {"type": "integer"}}, "anyOf": [{"required": ["a"]}]})",
     {R"({"a": 1})", "5", R"("s")"}, {"{}", R"({"a": "x"})"}},
    {"a branch allowing every object makes the union every object",
     R"({"type": "object", "anyOf": [{"type": "object"}, {"properties": {"a": {"type": "string"}}}]})",
     {"{}", R"({"a": 1})", R"({"b": [true]})"}, {"5", "null", "[]"}},
    // Every closed variant accepts {} (nothing is required), so the factored
    // object lets at most one - not exactly one - of x and y appear.
    {"closed variants sharing a property factor into one closed object",
     R"({"anyOf": [
          {"type": "object", "properties": {"a": {"type": "integer"}, "x": {"type": "string"}},
           "additionalProperties": false},
          {"type": "object", "properties": {"a": {"type": "integer"}, "y": {"type": "boolean"}},
           "additionalProperties": false}]})",
     {"{}", R"({"a": 1})", R"({"a": 1, "x": "s"})", R"({"y": true})"},
     {R"({"x": "s", "y": true})", R"({"z": 1})", R"({"x": 1})", R"({"a": "1"})", "5"}},
    {"untyped closed variants keep non-objects",
     R"({"anyOf": [{"properties": {"x": {"type": "string"}}, "additionalProperties": false},
                   {"properties": {"y": {"type": "string"}}, "additionalProperties": false}]})",
     {"{}", R"({"x": "s"})", R"({"y": "s"})", "5", R"("s")"}, {R"({"x": "s", "y": "t"})", R"({"z": 1})"}},
    {"a closed variant with a property count is not factored away",
     R"({"anyOf": [
          {"type": "object", "properties": {"x": {}}, "additionalProperties": false, "minProperties": 1},
          {"type": "object", "properties": {"y": {}}, "additionalProperties": false, "minProperties": 1}]})",
     {R"({"x": 1})", R"({"y": 1})"}, {"{}", R"({"x": 1, "y": 1})"}},
    {"each branch declares one property and forbids the other's",
     R"({"anyOf": [{"properties": {"a": {"type": "integer"}}, "not": {"required": ["b"]}},
                   {"properties": {"b": {"type": "string"}}, "not": {"required": ["a"]}}]})",
     {"{}", R"({"a": 1})", R"({"b": "x"})", R"({"c": true})"},
     {R"({"a": 1, "b": "x"})", R"({"a": "x"})", R"({"b": 1})", "5"}},
    {"the plain choice keeps every branch's keywords",
     R"({"anyOf": [{"type": "string", "maxLength": 2}, {"type": "integer", "minimum": 10}]})",
     {R"("ab")", "10", "12"}, {R"("abc")", "9", "null"}},
    {"referenced branches are inlined",
     R"({"$defs": {"cat": {"type": "object", "properties": {"meow": {"type": "boolean"}}, "required": ["meow"]},
                   "dog": {"type": "object", "properties": {"bark": {"type": "integer"}}, "required": ["bark"]}},
         "anyOf": [{"$ref": "#/$defs/cat"}, {"$ref": "#/$defs/dog"}]})",
     {R"({"meow": true})", R"({"bark": 3})", R"({"meow": false, "bark": 1})"},
     {"{}", R"({"meow": 1})", R"({"bark": "x"})"}},
    {"a recursive branch stays a reference",
     R"({"$defs": {"node": {"type": "object", "properties": {"kids": {"type": "array", "items": {"$ref": "#/$defs/node"}}},
                            "additionalProperties": false}},
         "anyOf": [{"$ref": "#/$defs/node"}, {"type": "null"}]})",
     {"null", "{}", R"({"kids": [{}, {"kids": []}]})"}, {R"({"kids": [1]})", R"({"x": 1})", "1"}},
    {"branches with siblings that say only object",
     R"({"type": "object", "anyOf": [{"required": ["a"]}, {"properties": {"b": {"const": 1}}, "required": ["b"]}]})",
     {R"({"a": 0})", R"({"b": 1})", R"({"a": 0, "b": 2})"}, {"{}", R"({"b": 2})", "1"}},
    {"closed objects beside a string",
     R"({"anyOf": [
          {"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
           "required": ["kind", "x"], "additionalProperties": false},
          {"type": "object", "properties": {"kind": {"const": "b"}, "y": {"type": "string"}},
           "required": ["kind", "y"], "additionalProperties": false},
          {"type": "string", "minLength": 1}]})",
     {R"({"kind": "a", "x": 1})", R"({"kind": "b", "y": "s"})", R"("s")"},
     {R"({"kind": "a", "y": "s"})", R"({"kind": "b", "x": 1})", R"("")", R"({"kind": "a"})"}},
};

TEST(AnyOfLowering, AcceptsExactlyTheValuesOfSomeBranch) { expect_languages(kLanguageCases); }

TEST(AnyOfLowering, RefusesWhatItWouldDrop) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"anyOf": [{"type": "integer"}, {"type": "string"}], "not": {"const": 3}})",
       "#: anyOf beside oneOf or not on the same schema is not supported"},
      {R"({"anyOf": [{"type": "integer"}, {"type": "string"}], "oneOf": [{"minimum": 1}, {"maximum": 5}]})",
       "#: anyOf beside oneOf or not on the same schema is not supported"},
      // A branch that reaches its own definition again under additionalProperties.
      {R"({"$defs": {"r": {"anyOf": [{"$ref": "#/$defs/r"}, {"type": "string"}]}},
           "type": "object", "additionalProperties": {"anyOf": [{"$ref": "#/$defs/r"}, {"type": "null"}]}})",
       "#/additionalProperties: recursive additionalProperties anyOf schemas are unsupported"},
      // A referenced target copied into a branch keeps its `not` (merging its
      // single anyOf branch into one object would drop it).
      {R"({"$defs": {"t": {"type": "object", "properties": {"a": {"type": "integer"}},
                           "anyOf": [{"required": ["a"]}], "not": {"required": ["b"]}}},
           "anyOf": [{"$ref": "#/$defs/t"}, {"type": "null"}]})",
       "#/$defs/t: anyOf beside oneOf or not on the same schema is not supported"},
      {R"({"type": "object", "anyOf": [{"$ref": "#/$defs/missing"}, {"type": "object"}]})",
       "unsupported or unresolved local $ref \"#/$defs/missing\""},
  };
  test_support::ScopedEnv keep("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0");
  for (const auto& [schema, error] : cases) {
    auto g = lower_text(schema);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_EQ(g.error().text, error) << schema;
  }
}

// A chain of definitions that each name the next one twice: copying the
// targets into the branches is bounded (the deep ones stay references), so
// the lowering ends quickly with the right language.
TEST(AnyOfLowering, SharedReferenceChainsAreNotCopiedExponentially) {
  std::string defs;
  for (int i = 0; i < 24; ++i) {
    defs += fmt::format(R"("d{}": {{"allOf": [{{"$ref": "#/$defs/d{}"}}, {{"$ref": "#/$defs/d{}"}}]}}, )", i, i + 1,
                        i + 1);
  }
  defs += R"("d24": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]})";
  auto g = lower_text(fmt::format(R"({{"$defs": {{{}}}, "anyOf": [{{"$ref": "#/$defs/d0"}}, {{"type": "null"}}]}})", defs));
  if (!g) {
    // The allOf lowering has its own bound on what one allOf expands to.
    EXPECT_NE(g.error().text.find("more than"), std::string::npos) << g.error().text;
    return;
  }
  ::zorvane::json_schema::testing::GrammarMatcher m(std::move(*g));
  EXPECT_TRUE(m.accepts(R"({"a": 1})"));
  EXPECT_TRUE(m.accepts("null"));
  EXPECT_FALSE(m.accepts("{}"));
}

// Profile lines only for anyOfs of at least 32 branches.
TEST(AnyOfLowering, ProfileLineForLargeSites) {
  auto branches = [](int n) {
    std::string out = R"({"anyOf": [)";
    for (int i = 0; i < n; ++i) out += fmt::format(R"({}{{"const": {}}})", i ? ", " : "", i);
    return out + "]}";
  };
  test_support::ScopedEnv summary("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
  for (int n : {31, 32}) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(lower_text(branches(n)).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = fmt::format("[zorvane/profile][json_schema_anyof] branches={} path=fallback", n);
    EXPECT_EQ(err.find(line) != std::string::npos, n == 32) << err;
  }
}

TEST(AnyOfLowering, ClosedVariantFactoring) {
  auto factor = [](std::string_view text) {
    auto value = parse_schema_json(text);
    auto doc = load_document(*value);
    EXPECT_TRUE(doc.has_value());
    return try_factor_closed_object_variant_any_of(*doc->root.as_assertions());
  };
  const char* ax = R"({"properties": {"a": {"type": "integer"}, "x": {}}, "additionalProperties": false})";
  const char* ay = R"({"properties": {"a": {"type": "integer"}, "y": {}}, "additionalProperties": false})";
  auto two = factor(fmt::format(R"({{"anyOf": [{}, {}]}})", ax, ay));
  ASSERT_TRUE(two.has_value());
  std::vector<std::string> names;
  for (const auto& p : two->first.properties) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "x", "y"}));
  EXPECT_EQ(two->second.names, (std::set<std::string>{"x", "y"}));
  EXPECT_FALSE(two->second.one_required);
  // A variant adding two names, two variants adding the same name, or
  // different schemas for the shared name: no factoring.
  const char* axz = R"({"properties": {"a": {"type": "integer"}, "x": {}, "z": {}}, "additionalProperties": false})";
  const char* a_str = R"({"properties": {"a": {"type": "string"}, "y": {}}, "additionalProperties": false})";
  EXPECT_FALSE(factor(fmt::format(R"({{"anyOf": [{}, {}]}})", axz, ay)));
  EXPECT_FALSE(factor(fmt::format(R"({{"anyOf": [{}, {}]}})", ax, ax)));
  EXPECT_FALSE(factor(fmt::format(R"({{"anyOf": [{}, {}]}})", ax, a_str)));
}

}  // namespace
}  // namespace zorvane::json_schema

// Object schemas lowered to grammars: accepted and rejected member lists
// (checked on the grammar as lowered, expression automata included), the
// refusals with their texts, and the member-symbol helpers.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/core.h>

#include "json_schema/schema_language_cases.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {
namespace {

const LanguageCase kLanguageCases[] = {
    {"required and optional, closed",
     R"({"type": "object", "properties": {"id": {"type": "integer"}, "name": {"type": "string"},
         "tags": {"type": "array", "items": {"type": "string"}}}, "required": ["id"],
         "additionalProperties": false})",
     {R"({"id": 1})", R"({"id": 1, "name": "x"})", R"({"id": 1, "tags": ["a"]})",
      R"({"id": 1, "name": "x", "tags": []})"},
     {"{}", R"({"name": "x"})", R"({"name": "x", "id": 1})", R"({"id": 1, "extra": 2})",
      R"({"id":1})", R"({"id": 1,"name": "x"})", R"({"id": "1"})"}},
    {"required after optional",
     R"({"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}, "c": {"type": "integer"}},
         "required": ["c"], "additionalProperties": false})",
     {R"({"c": 3})", R"({"a": 1, "c": 3})", R"({"b": 2, "c": 3})", R"({"a": 1, "b": 2, "c": 3})"},
     {"{}", R"({"a": 1})", R"({"a": 1, "b": 2})", R"({"c": 3, "a": 1})"}},
    {"additionalProperties absent",
     R"({"properties": {"a": {"type": "integer"}}})",
     {"{}", R"({"a": 1})", R"({"a": 1, "z": true})", R"({"z": [1]})", R"({"z": 1, "y": null})"},
     {R"({"a": "s"})", R"({"z": 1, "a": 1})", R"({"a": 1, "a": 2})"}},
    {"additionalProperties schema",
     R"({"properties": {"a": {"type": "string"}}, "additionalProperties": {"type": "integer"}})",
     {R"({"a": "x", "b": 2})", R"({"b": 2, "c": 3})", "{}"},
     {R"({"b": "x"})", R"({"a": 1})"}},
    {"patternProperties closed",
     R"({"patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false})",
     {"{}", R"({"x-a": "v"})", R"({"x-a": "v", "x-b": "w"})"},
     {R"({"y": "v"})", R"({"x-a": 1})"}},
    {"patternProperties beside declared properties",
     R"({"properties": {"id": {"type": "integer"}}, "required": ["id"],
         "patternProperties": {"^n_": {"type": "number"}}, "additionalProperties": false})",
     {R"({"id": 1})", R"({"id": 1, "n_a": 2.5, "n_b": 3})"},
     {R"({"n_a": 1})", R"({"id": 1, "n_a": "x"})", R"({"id": 1, "z": 1})"}},
    {"propertyNames pattern",
     R"({"type": "object", "propertyNames": {"pattern": "^[a-z]+$"}})",
     {"{}", R"({"abc": 1})", R"({"abc": 1, "d": "x"})"},
     {R"({"ABC": 1})", R"({"abc": 1, "a1": 2})"}},
    {"propertyNames keeps declared names on their own route",
     R"({"properties": {"ab": {"type": "integer"}}, "propertyNames": {"pattern": "^[a-z]+$"}})",
     {R"({"ab": 1})", R"({"ab": 1, "cd": "x"})", R"({"cd": "x"})"},
     {R"({"ab": "x"})", R"({"cd": 1, "ab": 1})"}},
    {"dependentRequired a -> b",
     R"({"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
         "dependentRequired": {"a": ["b"]}, "additionalProperties": false})",
     {"{}", R"({"b": 2})", R"({"a": 1, "b": 2})"},
     {R"({"a": 1})", R"({"b": 2, "a": 1})"}},
    {"dependency on an undeclared name forbids its trigger",
     R"({"properties": {"a": {}, "b": {}}, "dependentRequired": {"a": ["zz"], "q": ["b"]},
         "additionalProperties": false})",
     {"{}", R"({"b": 1})"},
     {R"({"a": 1})", R"({"a": 1, "b": 2})"}},
    {"pair list counts",
     R"({"additionalProperties": {"type": "integer"}, "minProperties": 1, "maxProperties": 2})",
     {R"({"a": 1})", R"({"a": 1, "b": 2})"},
     {"{}", R"({"a": 1, "b": 2, "c": 3})", R"({"a": "x"})"}},
    {"exactly three pairs",
     R"({"type": "object", "minProperties": 3, "maxProperties": 3})",
     {R"({"a": 1, "b": 2, "c": 3})"},
     {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2, "c": 3, "d": 4})"}},
    {"counted: two of an open object with declared properties",
     R"({"properties": {"a": {"type": "integer"}, "b": {}}, "minProperties": 2, "maxProperties": 2})",
     {R"({"a": 1, "b": 2})", R"({"a": 1, "z": 2})", R"({"y": 1, "z": 2})"},
     {R"({"a": 1})", "{}", R"({"a": 1, "b": 2, "z": 3})", R"({"a": "x", "b": 2})"}},
    {"counted: at most two of three closed",
     R"({"properties": {"a": {}, "b": {}, "c": {}}, "maxProperties": 2, "additionalProperties": false})",
     {"{}", R"({"a": 1, "c": 3})", R"({"b": 1})"},
     {R"({"a": 1, "b": 2, "c": 3})"}},
    {"counted: declared and pattern members",
     R"({"properties": {"id": {"type": "integer"}}, "patternProperties": {"^x": {}}, "minProperties": 2,
         "maxProperties": 3, "additionalProperties": false})",
     {R"({"id": 1, "xa": 2})", R"({"xa": 1, "xb": 2})", R"({"id": 1, "xa": 2, "xb": 3})"},
     {R"({"id": 1})", R"({"xa": 1})", R"({"id": 1, "xa": 2, "xb": 3, "xc": 4})"}},
    {"maxProperties 0", R"({"type": "object", "maxProperties": 0})", {"{}"}, {R"({"a": 1})"}},
    {"maxProperties equal to the required count leaves no additional pair",
     R"({"properties": {"a": {"type": "integer"}, "o": {}}, "required": ["a"], "maxProperties": 1,
         "additionalProperties": {"type": "integer"}})",
     {R"({"a": 1})"},
     {R"({"a": 1, "b": 2})", R"({"a": 1, "o": 2})"}},
    {"at most one optional",
     R"({"properties": {"a": {}, "b": {}, "c": {}}, "maxProperties": 1, "additionalProperties": false})",
     {"{}", R"({"a": 1})", R"({"c": 1})"},
     {R"({"a": 1, "b": 2})", R"({"a": 1, "c": 2})"}},
    {"at least one optional",
     R"({"properties": {"r": {}, "a": {}, "b": {}}, "required": ["r"], "minProperties": 2,
         "additionalProperties": false})",
     {R"({"r": 1, "a": 1})", R"({"r": 1, "b": 1})", R"({"r": 1, "a": 1, "b": 2})"},
     {R"({"r": 1})", "{}"}},
    {"maxProperties below the required count", R"({"required": ["a", "b"], "maxProperties": 1})",
     {}, {"{}", R"({"a": 1})", R"({"a": 1, "b": 2})"}},
    {"undeclared required name, closed", R"({"required": ["b"], "additionalProperties": false})",
     {}, {"{}", R"({"b": 1})"}},
    {"undeclared required name, open", R"({"type": "object", "required": ["b"]})",
     {R"({"b": 1})", R"({"b": 1, "c": 2})"}, {"{}", R"({"c": 2})"}},
    {"undeclared required name takes its pattern's schema",
     R"({"required": ["x-a"], "patternProperties": {"^x-": {"type": "integer"}}})",
     {R"({"x-a": 1})", R"({"x-a": 1, "x-b": 2})"}, {R"({"x-a": "s"})", "{}"}},
    {"values fused with their key",
     R"({"properties": {"o": {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"]},
         "l": {"type": "array", "items": {"type": "integer"}}, "n": {"type": ["string", "null"]},
         "p": {"type": "string", "pattern": "^[0-9]+$"}, "s": {"minLength": 2}},
         "required": ["o"], "additionalProperties": false})",
     {R"({"o": {"x": 1}})", R"({"o": {"x": 1}, "l": [1, 2], "n": null, "p": "12", "s": "ab"})",
      R"({"o": {"x": 1}, "n": "v", "s": 5})"},
     {R"({"o": {}})", R"({"o": {"x": 1}, "n": 1})", R"({"o": {"x": 1}, "p": "1a"})",
      R"({"o": {"x": 1}, "s": "a"})"}},
};

TEST(ObjectLowering, AcceptsExactlyTheAllowedMemberLists) {
  expect_languages(kLanguageCases);
}

std::string properties(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}\"p{}\": {{}}", i ? ", " : "", i);
  return out;
}

TEST(ObjectLowering, Refusals) {
  const std::string twelve = fmt::format(
      R"({{"properties": {{{}}}, "dependentRequired": {{"p0": ["p1"]}}, "additionalProperties": false}})",
      properties(12));
  const std::string thirteen = fmt::format(
      R"({{"properties": {{{}}}, "dependentRequired": {{"p0": ["p1"]}}, "additionalProperties": false}})",
      properties(13));
  ASSERT_TRUE(lower_text(twelve).has_value());
  const std::pair<std::string, std::string> cases[] = {
      {thirteen, "property dependencies support at most 12 fixed properties"},
      {R"({"properties": {"a": {}}, "dependentRequired": {"a": ["b"]}})",
       "property dependencies are only supported for fixed-property objects"},
      {R"({"patternProperties": {"^a": {}}, "dependentRequired": {"a1": ["a2"]}})",
       "property dependencies are only supported for fixed-property objects"},
      {R"({"type": "object", "dependentRequired": {"x": ["y"]}})",
       "property dependencies are only supported for fixed-property objects"},
      {R"({"type": "object", "propertyNames": {"maxLength": 3}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"type": "object", "propertyNames": {"$ref": "#/$defs/n"}, "$defs": {"n": {"enum": ["a"]}}})",
       "#/$defs/n: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"properties": {"b": {}, "a": {}}, "propertyNames": {"pattern": "^x"}})",
       R"(propertyNames pattern "^x" does not allow fixed property "a")"},
      {R"({"patternProperties": {"^a": {}}, "propertyNames": {"pattern": "^a"}})",
       "#/propertyNames: propertyNames is not supported together with patternProperties"},
      {R"({"properties": {"a": {}}, "maxProperties": 40000})",
       "#: minProperties/maxProperties would need more than 65536 states"},
      {R"({"properties": {"a": {}, "b": {}}, "dependentRequired": {"a": ["b"]}, "minProperties": 2,
           "additionalProperties": false})",
       "#: minProperties/maxProperties are not supported together with property dependencies"},
  };
  for (const auto& [schema, text] : cases) {
    auto g = lower_text(schema);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_TRUE(g.error().text.starts_with(text)) << g.error().text;
  }
}

// 200 members, more than 63 of them optional, closed and open: the body
// keeps declared order, skips optional members and demands required ones.
TEST(ObjectLowering, LargeObjects) {
  std::string props;
  std::string required;
  for (int i = 0; i < 200; ++i) {
    props += fmt::format("{}\"p{}\": {{\"type\": \"integer\"}}", i ? ", " : "", i);
    if (i % 3 == 0) required += fmt::format("{}\"p{}\"", required.empty() ? "" : ", ", i);
  }
  auto instance = [](auto keep) {
    std::string out = "{";
    for (int i = 0; i < 200; ++i) {
      if (!keep(i)) continue;
      out += fmt::format("{}\"p{}\": {}", out.size() > 1 ? ", " : "", i, i);
    }
    return out + "}";
  };
  const std::string all = instance([](int) { return true; });
  const std::string required_only = instance([](int i) { return i % 3 == 0; });
  const std::string some = instance([](int i) { return i % 3 == 0 || i % 7 == 1; });
  const std::string missing = instance([](int i) { return i % 3 == 0 && i != 99; });
  for (const char* extra : {"false", "{\"type\": \"string\"}"}) {
    SCOPED_TRACE(extra);
    auto g = lower_text(fmt::format(R"({{"properties": {{{}}}, "required": [{}], "additionalProperties": {}}})",
                                    props, required, extra));
    ASSERT_TRUE(g.has_value()) << g.error().text;
    testing::GrammarMatcher m(std::move(*g));
    EXPECT_TRUE(m.accepts(all));
    EXPECT_TRUE(m.accepts(required_only));
    EXPECT_TRUE(m.accepts(some));
    EXPECT_FALSE(m.accepts(missing));
    EXPECT_FALSE(m.accepts("{}"));
  }
}

// Bodies of one shape are built once: the second object copies the first's
// automaton with its own keys and values, and keeps its own language.
TEST(ObjectLowering, SameShapeSharesTheBody) {
  auto g = lower_text(R"({"type": "array", "prefixItems": [
      {"properties": {"a": {"type": "integer"}, "b": {"type": "boolean"}}, "required": ["b"],
       "additionalProperties": false},
      {"properties": {"c": {"type": "boolean"}, "d": {"type": "integer"}}, "required": ["d"],
       "additionalProperties": false}], "items": false, "minItems": 2})");
  ASSERT_TRUE(g.has_value()) << g.error().text;
  testing::GrammarMatcher m(std::move(*g));
  EXPECT_TRUE(m.accepts(R"([{"a": 1, "b": true}, {"d": 2}])"));
  EXPECT_TRUE(m.accepts(R"([{"b": false}, {"c": true, "d": 2}])"));
  EXPECT_FALSE(m.accepts(R"([{"a": 1, "b": true}, {"c": 1, "d": 2}])"));
  EXPECT_FALSE(m.accepts(R"([{"b": true}, {"c": true}])"));
  EXPECT_FALSE(m.accepts(R"([{"d": 2}, {"b": true}])"));

  SchemaDocument document{Schema::make_true("#"), {}, {}};
  Lowerer l(document, {});
  l.install_json_builtins();
  ObjectSchema first;
  first.properties = {{"a", Schema::make_true("#/a")}, {"b", Schema::make_true("#/b")}};
  first.required = {"b"};
  first.additional_properties = AdditionalForbidden{};
  ObjectSchema second = first;
  second.properties = {{"x", Schema::make_true("#/x")}, {"y", Schema::make_true("#/y")}};
  second.required = {"y"};
  ASSERT_TRUE(l.lower_object_internal(first, "#").has_value());
  ASSERT_TRUE(l.lower_object_internal(second, "#").has_value());
  ASSERT_NE(l.fixed_object_templates, nullptr);
  EXPECT_EQ(l.fixed_object_templates->misses, 1u);
  EXPECT_EQ(l.fixed_object_templates->hits, 1u);
}

TEST(ObjectMemberSymbols, SplitsAndParallelKeys) {
  using G = GrammarExpr;
  const G a = G::ref("A"), b = G::ref("B"), c = G::ref("C");
  auto one = split_object_pair_symbols(a);
  EXPECT_EQ(one[0], a);
  EXPECT_EQ(one[1], G::epsilon());
  auto three = split_object_pair_symbols(G::sequence({a, b, c}));
  EXPECT_EQ(three[0], a);
  EXPECT_EQ(three[1], G::sequence({b, c}));

  auto keys = [](size_t n) {
    std::vector<G> alts{G::ref("JSON_ADDITIONAL_KEY_COLON_SHARED")};
    for (size_t i = 1; i < n; ++i) alts.push_back(G::ref(fmt::format("K{}", i)));
    return G::choice(std::move(alts));
  };
  EXPECT_EQ(split_additional_key_colon_transition(keys(32)).size(), 32u);
  EXPECT_EQ(split_additional_key_colon_transition(keys(33)).size(), 1u);
  EXPECT_TRUE(split_additional_key_colon_transition(G::choice({})).empty());
  EXPECT_EQ(split_additional_key_colon_transition(G::choice({a, b})).size(), 1u);
  EXPECT_EQ(split_literal_key_symbol(G::literal("ab")),
            (std::vector<G>{G::literal("a"), G::literal("b")}));
}

}  // namespace
}  // namespace zorvane::json_schema

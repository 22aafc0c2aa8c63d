// allOf schemas lowered to grammars: each row's valid instances must be
// accepted and its invalid ones rejected by the whole grammar; conjunctions
// with no exact single-schema form are refused, never widened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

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
    {"an unanchored pattern meets another in one string terminal",
     R"({"allOf": [{"type": "string", "pattern": "^a"}, {"pattern": "b$"}]})",
     {R"("ab")", R"("a-b")"}, {R"("a")", R"("ba")", R"("abc")", "1"}},
    {"untyped patterns constrain strings only",
     R"({"allOf": [{"pattern": "^a"}, {"pattern": "b$", "minLength": 3}]})",
     {R"("axb")", "1", "null", "[]", R"({"k": 1})"}, {R"("ab")", R"("xab")", R"("axbc")"}},
    {"patterns and formats under a type union keep the union's other types",
     R"({"allOf": [{"type": ["string", "integer"], "pattern": "^[0-9]+$"}, {"pattern": "^.{1,3}$"}]})",
     {R"("123")", "12345", "-1"}, {R"("1234")", R"("a")", "1.5", "null"}},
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

// Object merges: each row's schema against the instances the validator
// judges, including the places where a keyword-level merge would widen.
const LanguageCase kObjectMergeCases[] = {
    {"a property declared true on one side takes the other side's schema",
     R"({"allOf": [{"properties": {"a": true}}, {"properties": {"a": {"type": "integer"}}}], "type": "object"})",
     {R"({"a": 1})", "{}"}, {R"({"a": "x"})"}},
    {"minProperties 2 and 5 meet at 5; maxProperties absent and 7 at 7",
     R"({"allOf": [{"type": "object", "minProperties": 2}, {"minProperties": 5, "maxProperties": 7}]})",
     {R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5})"},
     {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8})"}},
    {"two bare object types are any object",
     R"({"allOf": [{"type": "object"}, {"type": "object"}]})", {"{}", R"({"a": [1]})"}, {"[]", "1"}},
    {"required of both sides, dependentRequired of the second",
     R"({"allOf": [{"type": "object", "required": ["a"]},
                   {"required": ["b"], "dependentRequired": {"a": ["c"]},
                    "properties": {"a": {}, "b": {}, "c": {}}, "additionalProperties": false}]})",
     {R"({"a": 1, "b": 2, "c": 3})"}, {R"({"a": 1, "b": 2})", R"({"b": 2, "c": 3})"}},
    {"a closed side forbids what only the other side's patterns allow",
     R"({"allOf": [{"type": "object", "properties": {"id": {"type": "integer"}}, "additionalProperties": false},
                   {"properties": {"id": {"minimum": 1}, "x-note": {"type": "string"}}}]})",
     {R"({"id": 1})", "{}"}, {R"({"id": 0})", R"({"x-note": "n"})"}},
    {"nested anyOf inside a property survives the merge",
     R"({"allOf": [{"type": "object", "properties": {"v": {"anyOf": [{"type": "integer"}, {"type": "null"}]}}},
                   {"properties": {"v": {"minimum": 0}}, "required": ["v"]}]})",
     {R"({"v": 3})", R"({"v": null})"}, {R"({"v": -1})", R"({"v": "x"})", "{}"}},
    {"a choice member behind a chain of five references is distributed",
     R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/c"}, "c": {"$ref": "#/$defs/d"},
                   "d": {"$ref": "#/$defs/e"}, "e": {"properties": {"x": {"type": "integer"}}, "required": ["x"]}},
         "allOf": [{"type": "object", "properties": {"k": {"type": "string"}}},
                   {"anyOf": [{"$ref": "#/$defs/a"}, {"required": ["k"]}]}]})",
     {R"({"x": 1})", R"({"k": "s"})", R"({"k": "s", "x": 1})"}, {"{}", R"({"x": "1"})", R"({"k": 1})"}},
    {"a nested oneOf is not flattened away",
     R"({"allOf": [{"type": "object", "properties": {"n": {"type": "integer"}}},
                   {"allOf": [{"oneOf": [{"properties": {"n": {"minimum": 5}}, "required": ["n"]},
                                         {"properties": {"n": {"maximum": -5}}, "required": ["n"]}]}]}]})",
     {R"({"n": 5})", R"({"n": -5})"}, {R"({"n": 0})", "{}"}},
    {"one pattern on both sides holds both schemas",
     R"({"allOf": [{"type": "object", "patternProperties": {"^x": {"minimum": 1}}},
                   {"patternProperties": {"^x": {"type": "integer"}}}]})",
     {R"({"x1": 2})", "{}"}, {R"({"x1": "s"})", R"({"x1": 0})"}},
    // A schema holding only a `not` is no vacuous side: not {} is false.
    {"a property schema that is only a not is not vacuous",
     R"({"allOf": [{"type": "object", "properties": {"a": {"not": {}}}}, {"properties": {"a": {"type": "integer"}}}]})",
     {"{}"}, {R"({"a": 1})"}},
    {"not false constrains nothing", R"({"allOf": [{"type": "integer"}, {"not": false}]})", {"1"}, {R"("1")"}},
};

TEST(AllOfLowering, ObjectMerges) { expect_languages(kObjectMergeCases); }

// Strings, arrays and finite sets of literals.
const LanguageCase kValueMergeCases[] = {
    // Strings.
    {"crossing length bounds match no string",
     R"({"allOf": [{"type": "string", "minLength": 5}, {"maxLength": 3}]})", {}, {R"("ab")", R"("abcdef")", "1"}},
    {"a string-or-null branch keeps null beside a length bound",
     R"({"allOf": [{"type": ["string", "null"]}, {"minLength": 1}]})", {R"("a")", "null"}, {R"("")", "1"}},
    {"untyped string keywords leave other types alone",
     R"({"allOf": [{"minLength": 2}, {"maxLength": 3}]})", {R"("ab")", "7", "[]"}, {R"("a")", R"("abcd")"}},
    // Arrays.
    {"shaped array with bounds from another branch",
     R"({"allOf": [{"type": "array", "items": {"type": "string"}}, {"minItems": 2}]})",
     {R"(["a", "b"])", R"(["a", "b", "c"])"}, {R"(["a"])", R"([1, 2])", R"("ab")"}},
    {"items of both sides hold, untyped arrays leave other types alone",
     R"({"allOf": [{"items": {"type": "integer"}}, {"items": {"minimum": 0}, "maxItems": 2}]})",
     {"[]", "[0, 7]", R"("s")"}, {"[-1]", "[1.5]", "[1, 2, 3]"}},
    {"prefix items meet the other side's items",
     R"({"allOf": [{"type": "array", "prefixItems": [{"type": "string"}], "items": {"type": "integer"}},
                   {"items": {"maxLength": 1, "maximum": 9}}]})",
     {R"(["a"])", R"(["a", 3, 9])", "[]"}, {R"(["ab"])", R"(["a", 10])", R"([1])", R"(["a", "b"])"}},
    {"bounds alone", R"({"allOf": [{"type": "array", "minItems": 1}, {"maxItems": 2}]})",
     {"[1]", R"([1, "x"])"}, {"[]", "[1, 2, 3]"}},
    // Finite sets of literals.
    {"anchored literal pattern picks from an enum, in either order",
     R"({"properties": {"a": {"allOf": [{"type": "string", "pattern": "^abc$"}, {"enum": ["abc", "d"]}]},
                        "b": {"allOf": [{"enum": ["abc", "d"]}, {"type": "string", "pattern": "^abc$"}]},
                        "c": {"allOf": [{"type": "string", "pattern": "^abc$"}, {"enum": ["d"]}]}}})",
     {R"({"a": "abc"})", R"({"b": "abc"})", "{}"}, {R"({"a": "d"})", R"({"b": "d"})", R"({"c": "d"})", R"({"c": "abc"})"}},
    {"a non-literal pattern filters an enum",
     R"({"allOf": [{"type": "string", "pattern": "^a.c$"}, {"enum": ["abc", "d", "axc"]}]})",
     {R"("abc")", R"("axc")"}, {R"("d")", R"("aXcd")"}},
    {"length bounds filter an enum",
     R"({"allOf": [{"enum": ["a", "bb", "ccc"]}, {"maxLength": 2}]})", {R"("a")", R"("bb")"}, {R"("ccc")"}},
    {"no literal survives", R"({"allOf": [{"enum": ["a"]}, {"minLength": 2}]})", {}, {R"("a")"}},
    {"two enums meet", R"({"allOf": [{"enum": ["a", "b", "c"]}, {"enum": ["b", "c", "d"]}]})",
     {R"("b")", R"("c")"}, {R"("a")", R"("d")"}},
    {"an enum under a string type keeps all its strings",
     R"({"allOf": [{"enum": ["a", "b"]}, {"type": "string"}]})", {R"("a")", R"("b")"}, {R"("c")"}},
    {"an enum under a string-or-null type keeps strings and null",
     R"({"allOf": [{"enum": ["a", null, 1]}, {"type": ["string", "null"]}]})", {R"("a")", "null"}, {"1"}},
    {"two different patterns and an anyOf of literals",
     R"({"allOf": [{"anyOf": [{"const": "x"}, {"const": "yy"}, {"enum": ["zzz", "w"]}]},
                   {"pattern": "^[xyw]"}, {"pattern": "^.$"}]})",
     {R"("x")", R"("w")"}, {R"("yy")", R"("zzz")", R"("y")"}},
    {"object and array literals beside a not and a recursive reference",
     R"({"$defs": {"n": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n"}}, "additionalProperties": false}},
         "allOf": [{"enum": [{"next": {}}, {"next": {"next": {"x": 1}}}, {"next": {"next": {}}}, [1]]},
                   {"$ref": "#/$defs/n"}, {"not": {"const": {"next": {}}}}]})",
     {R"({"next": {"next": {}}})"}, {R"({"next": {}})", R"({"next": {"next": {"x": 1}}})", "[1]"}},
    {"an enum beside a not and an anyOf",
     R"({"allOf": [{"enum": ["a", "b", "c", "d"]}, {"not": {"const": "b"}},
                   {"anyOf": [{"enum": ["a", "c"]}, {"enum": ["c", "d"]}]}]})",
     {R"("a")", R"("c")", R"("d")"}, {R"("b")", R"("e")"}},
};

TEST(AllOfLowering, StringArrayAndLiteralMerges) {
  expect_languages(kValueMergeCases);
  // Left a oneOf, a literal in both branches is out.
  test_support::ScopedEnv off("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0");
  const LanguageCase one_of[] = {
      {"an enum beside a oneOf", R"({"allOf": [{"enum": ["a", "b", "c", "d"]},
                                               {"oneOf": [{"enum": ["a", "c"]}, {"enum": ["c", "d"]}]}]})",
       {R"("a")", R"("d")"}, {R"("b")", R"("c")"}},
      {"a oneOf of literals as the only finite set", R"({"allOf": [{"oneOf": [{"const": 1}, {"const": 2}, {"enum": [2, 3, "x"]}]},
                                                                  {"type": "integer"}]})",
       {"1", "3"}, {"2", R"("x")", "4"}},
  };
  expect_languages(one_of);
}

TEST(AllOfLowering, LargeLiteralChoiceMeetsPatternWithoutDistributing) {
  // 100 alternatives would pass the distribution bound; the literals are
  // filtered instead.
  std::string members;
  for (int i = 0; i < 100; ++i) members += fmt::format(R"({}{{"const": "v{}"}})", i ? ", " : "", i);
  auto g = lower_text(fmt::format(R"({{"allOf": [{{"anyOf": [{}]}}, {{"pattern": "^v[0-9]$"}}, {{"pattern": "^.*[13579]$"}}]}})",
                                  members));
  ASSERT_TRUE(g.has_value()) << g.error().text;
  testing::GrammarMatcher m(std::move(*g));
  EXPECT_TRUE(m.accepts(R"("v3")"));
  EXPECT_FALSE(m.accepts(R"("v4")"));
  EXPECT_FALSE(m.accepts(R"("v13")"));
}

TEST(AllOfLowering, RefusesWhatHasNoExactMerge) {
  const char* kBeside =
      "#: allOf branches cannot be merged into one schema (not or a recursive $ref beside other "
      "branches); such allOf schemas are not supported";
  const char* kNoMerge =
      "allOf branches cannot be merged into one schema (their keywords have no exact "
      "intersection, e.g. two different patterns, formats or multipleOf values); such allOf "
      "schemas are not supported";
  const std::pair<const char*, std::string> cases[] = {
      // Two formats have no single-node merge, and a format terminal beside a
      // pattern is not intersected without an exact proof.
      {R"({"allOf": [{"type": "string", "format": "date"}, {"format": "email"}, {"not": {"const": "x"}}]})",
       std::string("#: ") + kNoMerge},
      // Patterns on one side against a closed other side: the closed side's
      // verdict on the pattern's names is not known here.
      {R"({"allOf": [{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false,
                      "patternProperties": {"^b": {}}},
                     {"properties": {"b": {}}, "required": ["b"], "additionalProperties": false}]})",
       std::string("#: ") + kNoMerge},
      // The closed side's verdict on names matching the other's pattern is unknown.
      {R"({"allOf": [{"additionalProperties": false}, {"patternProperties": {"^x": {}}}]})",
       std::string("#: ") + kNoMerge},
      {R"({"allOf": [{"type": "integer"}, {"not": {"const": 3}}]})", kBeside},
      // A not nested in an allOf, or beside an anyOf in one node, is not dropped.
      {R"({"allOf": [{"type": "integer"}, {"allOf": [{"not": {"const": 3}}]}]})", kBeside},
      {R"({"allOf": [{"type": "integer"}], "not": {"const": 3}})", kBeside},
      {R"({"allOf": [{"type": "integer"}, {"anyOf": [{"minimum": 1}, {"maximum": -1}], "not": {"const": 3}}]})",
       "#/allOf/1/anyOf/0: allOf branches cannot be merged into one schema (not or a recursive $ref "
       "beside other branches); such allOf schemas are not supported"},
  };
  for (const auto& [schema, error] : cases) {
    auto g = lower_text(schema);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_EQ(g.error().text, error) << schema;
  }
  // An additionalProperties that is only a not is no "any" side: the
  // merged object keeps it (and its lowering refuses the not).
  EXPECT_FALSE(lower_text(R"({"allOf": [{"type": "object", "additionalProperties": {"not": {"type": "string"}}},
                                        {"properties": {"b": {}}}]})")
                   .has_value());
  // A oneOf beside an allOf is not dropped: left a oneOf, it is distributed
  // into a oneOf of the merged alternatives, which only the oneOf lowering
  // may accept (or refuse at the oneOf).
  {
    test_support::ScopedEnv off("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0");
    auto g = lower_text(R"({"allOf": [{"type": "integer"}], "oneOf": [{"minimum": 1}, {"maximum": 5}]})");
    if (g.has_value()) {
      testing::GrammarMatcher m(std::move(*g));
      EXPECT_TRUE(m.accepts("7"));
      EXPECT_TRUE(m.accepts("0"));
      EXPECT_FALSE(m.accepts("3"));  // both branches
      EXPECT_FALSE(m.accepts("1.5"));
    } else {
      EXPECT_TRUE(g.error().text.starts_with("#: ")) << g.error().text;
      EXPECT_NE(g.error().text.find("oneOf"), std::string::npos) << g.error().text;
    }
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

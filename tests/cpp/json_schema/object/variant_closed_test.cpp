// Closed object variants (additionalProperties false) as one body: member
// lists accepted and rejected, the shared and side-by-side explorations
// checked against the branches lowered one by one, collection through
// references and allOf, and the cases where the road declines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json_schema/object/variant_fixture.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::json_schema::testing {
namespace {

constexpr const char* kSharedId = R"({"anyOf": [
  {"type": "object", "properties": {"id": {"type": "integer"}, "a": {"type": "string"}},
   "required": ["id", "a"], "additionalProperties": false},
  {"type": "object", "properties": {"id": {"type": "integer"}, "b": {"type": "boolean"}},
   "required": ["id"], "additionalProperties": false}]})";

constexpr const char* kTagged = R"({"anyOf": [
  {"type": "object", "properties": {"kind": {"enum": ["a"]}, "x": {"type": "integer"}},
   "required": ["kind"], "additionalProperties": false},
  {"type": "object", "properties": {"kind": {"enum": ["b"]}, "y": {"type": "string"}},
   "required": ["kind", "y"], "additionalProperties": false}]})";

const VariantCase kCases[] = {
    {"shared leading id, then apart", Road::Closed, kSharedId,
     {R"({"id": 1, "a": "x"})", R"({"id": 1})", R"({"id": 1, "b": true})"},
     {"{}", R"({"a": "x"})", R"({"id": 1, "a": 1})", R"({"id": 1, "a": "x", "b": true})",
      R"({"id": 1, "c": 1})", R"({"b": true, "id": 1})", R"({"id": 1,"b": true})", "1", "null"}},
    {"side by side: tags differ", Road::Closed, kTagged,
     {R"({"kind": "a"})", R"({"kind": "a", "x": 3})", R"({"kind": "b", "y": "s"})"},
     {R"({"kind": "b"})", R"({"kind": "a", "y": "s"})", R"({"kind": "b", "x": 3})", R"({"kind": "c"})",
      R"({"x": 3})"}},
    {"all optional accepts the empty object", Road::Closed,
     R"({"anyOf": [{"type": "object", "properties": {"p": {"type": "null"}}, "additionalProperties": false},
                   {"type": "object", "properties": {"q": {"type": "null"}}, "required": ["q"],
                    "additionalProperties": false}]})",
     {"{}", R"({"p": null})", R"({"q": null})"},
     {R"({"p": null, "q": null})", R"({"q": 1})"}},
    {"untyped branches let non-objects through", Road::Closed,
     R"({"anyOf": [{"properties": {"p": {"type": "null"}}, "additionalProperties": false},
                   {"type": "object", "properties": {"q": {"type": "null"}}, "additionalProperties": false}]})",
     {"{}", R"({"q": null})", "null", "1.5", R"("s")", "true", "[1]"},
     {R"({"r": null})"}},
    {"object_only keeps non-objects out", Road::ClosedObjectOnly,
     R"({"anyOf": [{"properties": {"p": {"type": "null"}}, "additionalProperties": false},
                   {"type": "object", "properties": {"q": {"type": "null"}}, "additionalProperties": false}]})",
     {"{}", R"({"p": null})"},
     {"null", "1.5", R"("s")", "[1]"}},
    {"references followed, allOf merged", Road::Closed,
     R"({"$defs": {"A": {"$ref": "#/$defs/A2"},
                   "A2": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"],
                          "additionalProperties": false}},
         "anyOf": [{"$ref": "#/$defs/A"},
                   {"type": "object", "allOf": [
                      {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"],
                       "additionalProperties": false},
                      {"type": "object", "properties": {"b": {"minimum": 0}}}]}]})",
     {R"({"a": 1})", R"({"b": 2})"},
     {R"({"b": -2})", R"({"a": "x"})", R"({"a": 1, "b": 2})", "{}"}},
};

TEST(ClosedObjectVariants, AcceptsExactlyTheVariantsMembers) { expect_variant_languages(kCases); }

// Differential: the road against the branches lowered one by one, over every
// member list of up to three keys.
TEST(ClosedObjectVariants, AgreesWithTheBranchUnion) {
  const std::vector<std::string> keys{"id", "a", "b", "kind"};
  const std::vector<std::string> values{"1", R"("a")", "true"};
  const auto instances = member_lists(keys, values, 3);
  expect_same_as_branch_union(Road::Closed, kSharedId, instances);
  expect_same_as_branch_union(Road::Closed, kTagged, instances);
  expect_same_as_branch_union(
      Road::Closed,
      R"({"anyOf": [
        {"type": "object", "properties": {"id": {"type": "integer"}, "a": {"enum": ["a"]}, "b": {}},
         "required": ["a"], "additionalProperties": false},
        {"type": "object", "properties": {"id": {"type": "integer"}, "a": {"type": "string", "enum": ["a"]},
         "kind": {"type": "boolean"}}, "additionalProperties": false},
        {"type": "object", "properties": {"kind": {"type": "integer"}, "id": {"type": "integer"}},
         "required": ["id"], "additionalProperties": false}]})",
      instances);
}

TEST(ClosedObjectVariants, Declines) {
  for (const char* schema : {
           // One branch.
           R"({"anyOf": [{"type": "object", "properties": {}, "additionalProperties": false}]})",
           // A required name that is not declared.
           R"({"anyOf": [{"type": "object", "required": ["a"], "additionalProperties": false},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
           // patternProperties, or an open branch.
           R"({"anyOf": [{"type": "object", "patternProperties": {"^x": {}}, "additionalProperties": false},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
           R"({"anyOf": [{"type": "object", "properties": {"a": {}}},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
           // Keywords a variant cannot carry are not dropped.
           R"({"anyOf": [{"type": "object", "properties": {"a": {}}, "additionalProperties": false,
                          "not": {"required": ["a"]}},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
           R"({"anyOf": [{"type": "object", "properties": {"a": {}, "b": {}}, "additionalProperties": false,
                          "maxProperties": 1},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
           R"({"anyOf": [{"type": "object", "properties": {"a": {}, "b": {}}, "additionalProperties": false,
                          "dependentRequired": {"a": ["b"]}},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
           // A non-object branch.
           R"({"anyOf": [{"type": "string"}, {"type": "object", "additionalProperties": false}]})",
           // Two references to one self-referring definition.
           R"({"$defs": {"T": {"type": "object", "properties": {"next": {"$ref": "#/$defs/T"}},
                               "additionalProperties": false}},
               "anyOf": [{"$ref": "#/$defs/T"}, {"$ref": "#/$defs/T"}]})",
           // A chain of five references.
           R"({"$defs": {"R1": {"$ref": "#/$defs/R2"}, "R2": {"$ref": "#/$defs/R3"},
                         "R3": {"$ref": "#/$defs/R4"}, "R4": {"$ref": "#/$defs/R5"},
                         "R5": {"type": "object", "properties": {"a": {}}, "additionalProperties": false}},
               "anyOf": [{"$ref": "#/$defs/R1"},
                         {"type": "object", "properties": {}, "additionalProperties": false}]})",
       }) {
    expect_declines(Road::Closed, schema);
  }
}

TEST(ClosedObjectVariants, ReferenceChains) {
  // Four references are followed; two references to a target that does not
  // refer back are collected.
  const VariantCase cases[] = {
      {"four hops", Road::Closed,
       R"({"$defs": {"R1": {"$ref": "#/$defs/R2"}, "R2": {"$ref": "#/$defs/R3"},
                     "R3": {"$ref": "#/$defs/R4"},
                     "R4": {"type": "object", "properties": {"a": {}}, "additionalProperties": false}},
           "anyOf": [{"$ref": "#/$defs/R1"},
                     {"type": "object", "properties": {"b": {}}, "additionalProperties": false}]})",
       {R"({"a": 1})", R"({"b": 1})", "{}"},
       {R"({"c": 1})"}},
      {"same target twice, not recursive", Road::Closed,
       R"({"$defs": {"T": {"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false}},
           "anyOf": [{"$ref": "#/$defs/T"}, {"$ref": "#/$defs/T"}]})",
       {R"({"a": 1})"},
       {R"({"a": "x"})"}},
  };
  expect_variant_languages(cases);
}

AnyOfFixedObjectItem item(std::string name, bool required) {
  return {std::move(name), Schema::make_true("#"), std::nullopt, r("json_value"), required};
}

// Variant and item indices are 16-bit: a union past 65535 of either must not
// wrap them; it takes the general road.
TEST(ClosedObjectVariants, SixteenBitIndicesAreNeverTruncated) {
  VariantLowering v("{}");
  ASSERT_TRUE(v.ok());
  std::vector<AnyOfFixedObjectVariant> many(65536, AnyOfFixedObjectVariant{{item("a", true)}});
  EXPECT_FALSE(lower_closed_any_of_object_variants_expr_nfa(v.lowerer(), many, false).has_value());
  many.resize(65535);
  many.front().items.front().name = "z";  // nothing shared: one state pair per variant, past the limit
  EXPECT_FALSE(lower_closed_any_of_object_variants_expr_nfa(v.lowerer(), many, false).has_value());

  AnyOfFixedObjectVariant wide;
  for (size_t i = 0; i < 65536; ++i) wide.items.push_back(item("k", false));
  std::vector<AnyOfFixedObjectVariant> one_wide{wide};
  EXPECT_FALSE(lower_closed_any_of_object_variants_expr_nfa(v.lowerer(), one_wide, false).has_value());
}

// The state limit: two variants of n required items with nothing in common
// take 2 (n + 1) states side by side; 4096 are lowered, 4098 are not.
TEST(ClosedObjectVariants, StateLimit) {
  VariantLowering v("{}");
  ASSERT_TRUE(v.ok());
  auto variants_of = [](int n) {
    AnyOfFixedObjectVariant a, b;
    for (int i = 0; i < n; ++i) {
      a.items.push_back(item("a" + std::to_string(i), true));
      b.items.push_back(item("b" + std::to_string(i), true));
    }
    return std::vector<AnyOfFixedObjectVariant>{a, b};
  };
  EXPECT_FALSE(lower_closed_any_of_object_variants_expr_nfa(v.lowerer(), variants_of(2048), false));
  EXPECT_TRUE(lower_closed_any_of_object_variants_expr_nfa(v.lowerer(), variants_of(2047), false));
}

TEST(ClosedObjectVariants, SharedKeyTransition) {
  auto with_value = [](std::string name, std::optional<std::string> identity, const char* rule) {
    return AnyOfFixedObjectItem{std::move(name), Schema::make_true("#"), std::move(identity), r(rule), true};
  };
  const std::vector<AnyOfFixedObjectVariant> variants{
      {{with_value("id", std::nullopt, "json_value"), with_value("t", "string:\"a\"", "A")}},
      {{with_value("id", std::nullopt, "json_value"), with_value("t", "string:\"b\"", "B")}},
  };
  const std::vector<AnyOfFixedObjectCursor> start{{0, 0}, {1, 0}};
  auto id = shared_closed_any_of_key_transition(variants, start, "id");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->cursors, (std::vector<AnyOfFixedObjectCursor>{{0, 1}, {1, 1}}));
  // Different fixed values part the cursors; a required item cannot be skipped.
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, id->cursors, "t").has_value());
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, start, "t").has_value());
  // One cursor alone is never shared.
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, {{0, 0}}, "id").has_value());
  EXPECT_TRUE(closed_any_of_variants_have_shareable_property(variants));
  EXPECT_FALSE(closed_any_of_variants_have_shareable_property(
      {variants[0], AnyOfFixedObjectVariant{{with_value("t", "string:\"a\"", "A")}},
       AnyOfFixedObjectVariant{{with_value("t", "string:\"b\"", "B")}}}));
}

// Unions of 32 branches or more print one profile line; smaller ones read
// neither the environment nor a clock.
TEST(ClosedObjectVariants, ProfileLineFrom32Branches) {
  for (size_t n : {31, 32}) {
    std::string branches;
    for (size_t i = 0; i < n; ++i) {
      branches += fmt::format(R"({}{{"type": "object", "properties": {{"k{}": {{"type": "null"}}}},
                                  "required": ["k{}"], "additionalProperties": false}})",
                              i == 0 ? "" : ", ", i, i);
    }
    VariantLowering v(fmt::format(R"({{"anyOf": [{}]}})", branches));
    ASSERT_TRUE(v.ok());
    test_support::ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    auto expr = v.lowerer().try_lower_closed_object_any_of_variants(v.branches(), false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(expr.has_value() && expr->has_value());
    const std::string head = fmt::format(
        "[zorvane/profile][json_schema_closed_anyof] branches={} variants={} outcome=true collect_ms=", n, n);
    EXPECT_EQ(err.find(head) != std::string::npos, n == 32) << err;
  }
}

}  // namespace
}  // namespace zorvane::json_schema::testing

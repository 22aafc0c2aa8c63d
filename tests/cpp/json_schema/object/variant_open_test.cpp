// Open object variants as one body: member order (declared, then pattern,
// then additional members), shadow owners that must never cost a valid
// object its path, non-object values, and the limits that decline the road.
#include <gtest/gtest.h>

#include "json_schema/object/variant_fixture.hpp"

namespace zorvane::json_schema::testing {
namespace {

// A (all optional, open) has B (required string "kind") as shadow owner.
constexpr const char* kShadowed = R"({"anyOf": [
  {"type": "object", "properties": {"kind": {}, "n": {}}},
  {"type": "object", "properties": {"kind": {"type": "string"}, "x": {"type": "integer"}},
   "required": ["kind"]}]})";

// B's optional "x" (an integer: no residual) comes before its required kind.
constexpr const char* kShadowedOptionalFirst = R"({"anyOf": [
  {"type": "object", "properties": {"x": {}}},
  {"type": "object", "properties": {"x": {"type": "integer"}, "kind": {"type": "string"}},
   "required": ["kind"]}]})";

const VariantCase kCases[] = {
    {"required then optional, additional after them", Road::Open,
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                    "required": ["a"]},
                   {"type": "object", "properties": {"k": {"type": "null"}}, "required": ["k"]}]})",
     {R"({"a": 1})", R"({"a": 1, "b": 2})", R"({"a": 1, "z": "q"})", R"({"a": 1, "b": 2, "z": [1]})",
      R"({"k": null, "a": "x"})"},
     {R"({"b": 2, "a": 1})", R"({"z": 1, "a": 1})", R"({"b": 2})", "{}", R"({"a": 1, "z": 1, "b": 2})",
      R"({"a": "x"})", "null"}},
    {"pattern members after declared ones, not after additional ones", Road::Open,
     R"({"anyOf": [{"type": "object", "properties": {"id": {"type": "integer"}},
                    "patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": {"type": "null"}},
                   {"type": "object", "properties": {"k": {"type": "null"}}, "required": ["k"],
                    "additionalProperties": false}]})",
     {"{}", R"({"id": 1, "x-a": "s"})", R"({"x-a": "s", "x-b": "t", "z": null})", R"({"id": 1, "z": null})",
      R"({"k": null})"},
     {R"({"x-a": 1})", R"({"z": null, "x-a": "s"})", R"({"z": 1})", R"({"k": 1})"}},
    {"a shadowed variant keeps every object it accepts", Road::Open, kShadowed,
     {"{}", R"({"kind": 5})", R"({"kind": "s"})", R"({"kind": "s", "x": 1})", R"({"kind": "s", "x": "t"})",
      R"({"kind": null, "n": 1})", R"({"kind": "s", "n": 1, "z": 2})", R"({"n": 1})", R"({"x": "t"})"},
     {R"({"n": 1, "kind": 5})", "null"}},
    {"an owner value the shadowed variant does not share", Road::Open, kShadowedOptionalFirst,
     {R"({"x": "s", "kind": "k"})", R"({"x": 1, "kind": "k"})", R"({"kind": 1})", R"({"x": [], "kind": 2})"},
     {R"({"kind": "k", "x": 1, "x": 2})"}},
    {"untyped branches let non-objects through", Road::Open,
     R"({"anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
                   {"type": "object", "properties": {"b": {"type": "null"}}, "required": ["b"]}]})",
     {R"({"a": 1})", R"({"b": null})", "null", "1", R"("s")", "false", "[]"},
     {"{}", R"({"a": null})"}},
};

TEST(OpenObjectVariants, AcceptsExactlyTheVariantsMembers) { expect_variant_languages(kCases); }

TEST(OpenObjectVariants, ShadowOwners) {
  VariantLowering v(kShadowed);
  ASSERT_TRUE(v.ok());
  std::vector<AnyOfObjectVariant> variants;
  for (const Schema& b : v.branches()) {
    auto c = collect_open_any_of_object_variant_inner(v.lowerer(), b, 0);
    ASSERT_TRUE(c.has_value() && c->has_value());
    variants.push_back((*c)->variant);
  }
  // The owner is picked, so the mend above is exercised.
  EXPECT_EQ(select_shadow_owner_for_variant(variants, 0), std::optional<size_t>(1));
  EXPECT_EQ(select_shadow_owner_for_variant(variants, 1), std::nullopt);
  // Two candidates: no owner.
  auto three = variants;
  three.push_back(variants[1]);
  EXPECT_EQ(select_shadow_owner_for_variant(three, 0), std::nullopt);
  // A required value without a residual is no candidate.
  auto plain = variants;
  plain[1].items[0].value_expr = r("JSON_NUMBER");
  EXPECT_EQ(select_shadow_owner_for_variant(plain, 0), std::nullopt);

  EXPECT_EQ(invalid_residual_value_for_owner(r("JSON_STRING")), non_string_json_value_expr());
  EXPECT_TRUE(invalid_residual_value_for_owner(r("json_string_constrained_part_7")).has_value());
  EXPECT_FALSE(invalid_residual_value_for_owner(r("json_string_other")).has_value());
  EXPECT_FALSE(invalid_residual_value_for_owner(r("JSON_NUMBER")).has_value());
}

// Differential: the road against the branches lowered one by one.
TEST(OpenObjectVariants, AgreesWithTheBranchUnion) {
  const std::vector<std::string> values{"1", R"("s")", "null"};
  expect_same_as_branch_union(Road::Open, kShadowed, member_lists({"kind", "x", "n", "z"}, values, 3));
  expect_same_as_branch_union(Road::Open, kShadowedOptionalFirst, member_lists({"kind", "x", "z"}, values, 3));
  expect_same_as_branch_union(
      Road::Open,
      R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "null"}},
                     "required": ["a"], "additionalProperties": {"type": "string"}},
                    {"type": "object", "properties": {"b": {"type": "null"}, "a": {}}, "required": ["b"],
                     "additionalProperties": false}]})",
      member_lists({"a", "b", "z"}, values, 3));
}

// Key terminals cut into quote, name and suffix parts: the roads lay the
// parts as paths and still agree with the branches.
TEST(OpenObjectVariants, SplitLiteralKeys) {
  const std::optional<bool> saved = split_literal_terminals_override();
  set_split_literal_terminals_override(true);
  const std::vector<std::string> values{"1", R"("s")"};
  expect_same_as_branch_union(Road::Open, kShadowed, member_lists({"kind", "x", "n", "z"}, values, 2));
  expect_same_as_branch_union(
      Road::Closed,
      R"({"anyOf": [{"type": "object", "properties": {"id": {"type": "integer"}, "a": {"type": "string"}},
                     "required": ["id"], "additionalProperties": false},
                    {"type": "object", "properties": {"id": {"type": "integer"}, "b": {}},
                     "additionalProperties": false}]})",
      member_lists({"id", "a", "b"}, values, 3));
  set_split_literal_terminals_override(saved);
}

// The string compatibility mode (its own key strings for undeclared keys).
TEST(OpenObjectVariants, CompatibilityMode) {
  CompatModeScope scope(JsonStringCompatMode::Compat);
  JsonSchemaConfig config;
  config.compat_mode = JsonStringCompatMode::Compat;
  expect_same_as_branch_union(
      Road::Open,
      R"({"anyOf": [{"type": "object", "additionalProperties": {"type": "integer"}},
                    {"type": "object", "properties": {"k": {"type": "string"}}, "required": ["k"]}]})",
      member_lists({"k", "x", "y"}, {"1", R"("s")"}, 2), config);
}

AnyOfObjectVariant chain(const std::string& prefix, size_t n) {
  AnyOfObjectVariant v;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    v.items.push_back({name, Schema::make_true("#"), std::nullopt, r("json_value"), true});
    v.property_names.insert(name);
  }
  return v;
}

TEST(OpenObjectVariants, LimitsDeclineTheRoad) {
  VariantLowering v("{}");
  ASSERT_TRUE(v.ok());
  // 2 (n + 1) states: 4096 fit, 4098 do not.
  auto lowered = [&](std::vector<AnyOfObjectVariant> variants) {
    auto e = lower_open_any_of_object_variants_expr_nfa(v.lowerer(), variants, false);
    EXPECT_TRUE(e.has_value());
    return e.has_value() && e->has_value();
  };
  EXPECT_TRUE(lowered({chain("a", 2047), chain("b", 2047)}));
  EXPECT_FALSE(lowered({chain("a", 2048), chain("b", 2048)}));
  // 16-bit indices are never wrapped.
  EXPECT_FALSE(lowered(std::vector<AnyOfObjectVariant>(65536, chain("a", 1))));
  EXPECT_FALSE(lowered({chain("a", 65536)}));
}

TEST(OpenObjectVariants, Declines) {
  for (const char* schema : {
           R"({"anyOf": [{"type": "object", "properties": {"a": {}}}]})",
           R"({"anyOf": [{"type": "object", "propertyNames": {"pattern": "^a"}}, {"type": "object"}]})",
           R"({"anyOf": [{"type": "object", "minProperties": 1}, {"type": "object"}]})",
           R"({"anyOf": [{"type": "object", "not": {"required": ["a"]}}, {"type": "object"}]})",
           R"({"anyOf": [{"type": "object", "properties": {"a": {}}, "allOf": [{"type": "object"}]},
                         {"type": "object"}]})",
           R"({"anyOf": [true, {"type": "object"}]})",
           // Keywords of an allOf item that the merged object may not carry.
           R"({"anyOf": [{"allOf": [{"type": "object", "properties": {"a": {}}},
                                    {"type": "object", "propertyNames": {"pattern": "^a$"}}]},
                         {"type": "object"}]})",
           R"({"anyOf": [{"allOf": [{"type": "object", "properties": {"a": {}}},
                                    {"type": "object", "minProperties": 1}]},
                         {"type": "object"}]})",
       }) {
    expect_declines(Road::Open, schema);
  }
}

}  // namespace
}  // namespace zorvane::json_schema::testing

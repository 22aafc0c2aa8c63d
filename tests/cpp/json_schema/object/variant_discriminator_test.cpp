// Tagged unions of objects: the closed road (one state per tag) with its
// payloads lowered in fragments from 64 branches on, the open road (tag and
// payload first, then any members), the shapes that decline, and grammars
// that do not depend on the pool's thread count or the caller's string mode.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "json_schema/object/variant_fixture.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::json_schema::testing {
namespace {

// Branch i: {"type": "t{i}", "data": payload}, payloads cycling through an
// integer with a minimum, a short string and a closed object.
std::string tagged_union(size_t n, const char* ref_payload_at = nullptr) {
  std::string branches;
  for (size_t i = 0; i < n; ++i) {
    std::string payload;
    switch (i % 3) {
      case 0: payload = fmt::format(R"({{"type": "integer", "minimum": {}}})", i); break;
      case 1: payload = fmt::format(R"({{"type": "string", "maxLength": {}}})", i % 5 + 1); break;
      default:
        payload = fmt::format(
            R"({{"type": "object", "properties": {{"v{}": {{"type": "boolean"}}}}, "required": ["v{}"],
                 "additionalProperties": false}})",
            i, i);
    }
    if (ref_payload_at != nullptr && i == 1) payload = ref_payload_at;
    branches += fmt::format(
        R"({}{{"type": "object", "properties": {{"type": {{"type": "string", "enum": ["t{}"]}}, "data": {}}},
             "required": ["type", "data"], "additionalProperties": false}})",
        i == 0 ? "" : ", ", i, payload);
  }
  return fmt::format(R"({{"$defs": {{"Flag": {{"type": "boolean"}}}}, "anyOf": [{}]}})", branches);
}

void expect_tagged_union_language(size_t n) {
  SCOPED_TRACE(n);
  const std::string schema = tagged_union(n);
  const VariantCase c{"tagged union", Road::Discriminator, schema.c_str(),
                      {R"({"type": "t0", "data": 0})", R"({"type": "t1", "data": "ab"})",
                       R"({"type": "t2", "data": {"v2": true}})", R"({"type": "t3", "data": 7})",
                       R"({"type": "t63", "data": 63})"},
                      {R"({"type": "t3", "data": 2})", R"({"type": "t1", "data": "abc"})",
                       R"({"type": "t2", "data": {"v5": true}})", R"({"type": "t2", "data": 1})",
                       R"({"type": "tx", "data": 1})", R"({"data": 0, "type": "t0"})", R"({"type": "t0"})",
                       R"({"type": "t0", "data": 0, "more": 1})", "{}"}};
  expect_variant_languages(std::span(&c, 1));
}

TEST(OrderedDiscriminator, PayloadChunks) {
  using Chunks = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(discriminator_payload_chunks(64), (Chunks{{0, 16}, {16, 32}, {32, 48}, {48, 64}}));
  EXPECT_EQ(discriminator_payload_chunks(65), (Chunks{{0, 17}, {17, 34}, {34, 51}, {51, 65}}));
  EXPECT_EQ(discriminator_payload_chunks(100), (Chunks{{0, 25}, {25, 50}, {50, 75}, {75, 100}}));
  EXPECT_EQ(discriminator_payload_chunks(3), (Chunks{{0, 1}, {1, 2}, {2, 3}}));
}

// 63 branches are lowered in order, 64 and 65 in fragments (4 x 16 and
// 17/17/17/14): the same language either way.
TEST(OrderedDiscriminator, TaggedUnionsSmallAndLarge) {
  for (size_t n : {3, 63, 64, 65}) {
    if (n < 64) {
      const std::string schema = tagged_union(n);
      const VariantCase c{"small tagged union", Road::Discriminator, schema.c_str(),
                          {R"({"type": "t0", "data": 0})", R"({"type": "t2", "data": {"v2": false}})"},
                          {R"({"type": "t1", "data": 1})", R"({"type": "t0"})"}};
      expect_variant_languages(std::span(&c, 1));
    } else {
      expect_tagged_union_language(n);
    }
  }
}

// The grammar is the same whatever the pool's size, and whatever string
// mode the calling thread has (fragments on pool threads take the caller's
// mode, so the builtins they make merge without a conflict).
TEST(OrderedDiscriminator, GrammarIndependentOfThreadsAndMode) {
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    CompatModeScope scope(mode);
    std::vector<std::vector<NamedRule>> results;
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      tbb::task_arena arena(threads);
      arena.execute([&] {
        VariantLowering v(tagged_union(65));
        ASSERT_TRUE(v.ok());
        auto expr = v.lowerer().try_lower_ordered_string_discriminator_closed_anyof(v.branches());
        ASSERT_TRUE(expr.has_value()) << expr.error().text;
        ASSERT_TRUE(expr->has_value());
        results.push_back(v.lowerer().rules);
      });
    }
    ASSERT_EQ(results.size(), 3u);
    // The payloads were lowered in fragments (their rules carry the
    // fragments' numbers).
    EXPECT_TRUE(std::any_of(results[0].begin(), results[0].end(), [](const NamedRule& rule) {
      return rule.name.ends_with("_1000000001") || rule.name.ends_with("_1003000001");
    }));
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_TRUE(results[0] == results[2]);
  }
}

// From 32 branches: the timing line and the 20 slowest payloads, each as
// (time, "tag", shape) with the shape Some((properties, required)) or None.
TEST(OrderedDiscriminator, ProfileLines) {
  VariantLowering v(tagged_union(32));
  ASSERT_TRUE(v.ok());
  test_support::ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  auto expr = v.lowerer().try_lower_ordered_string_discriminator_closed_anyof(v.branches());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(expr.has_value() && expr->has_value());
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[zorvane/profile\]\[ordered_discriminator\] branches=32 )"
                                                R"(validation_ms=\d+\.\d{3} payload_lower_ms=\d+\.\d{3} )"
                                                R"(nfa_finalize_ms=\d+\.\d{3} elapsed_ms=\d+\.\d{3}\n)")))
      << err;
  const std::string record = R"(\((\d+\.\d+|\d+(\.\d+)?e-?\d+), "t\d+", (None|Some\(\(1, 1\)\))\))";
  std::string records = record;
  for (int i = 1; i < 20; ++i) records += ", " + record;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[zorvane/profile\]\[ordered_discriminator_slowest_payloads\] payloads=\[)" + records +
                      R"(\]\n)")))
      << err;
}

TEST(OrderedDiscriminator, PayloadsWithReferencesStayInOrder) {
  EXPECT_TRUE(schema_contains_any_ref(
      Schema::assertions("#", SchemaAssertions{.not_ = Schema::ref("#/not", "#/$defs/Flag")})));
  const std::string schema = tagged_union(100, R"({"type": "array", "items": {"$ref": "#/$defs/Flag"}})");
  const VariantCase c{"a reference among 100 payloads", Road::Discriminator, schema.c_str(),
                      {R"({"type": "t1", "data": [true]})", R"({"type": "t99", "data": 99})"},
                      {R"({"type": "t1", "data": [1]})"}};
  expect_variant_languages(std::span(&c, 1));
}

constexpr const char* kOpenTagged = R"({"anyOf": [
  {"type": "object", "properties": {"kind": {"enum": ["a"]}, "p": {"type": "integer"}}, "required": ["kind", "p"]},
  {"type": "object", "properties": {"kind": {"enum": ["b"]}, "p": {"type": "string"}}, "required": ["kind", "p"]},
  {"type": "object", "properties": {"kind": {"enum": ["c"], "minLength": 2}, "p": {}}, "required": ["kind", "p"]}]})";

const VariantCase kOpenCases[] = {
    {"open: tag and payload first, then any members", Road::Open, kOpenTagged,
     {R"({"kind": "a", "p": 1})", R"({"kind": "b", "p": "s"})", R"({"kind": "a", "p": 1, "z": [null]})",
      R"({"kind": "b", "p": "s", "y": 1, "z": 2})"},
     // "c" breaks its own minLength: that branch accepts nothing.
     {R"({"kind": "a", "p": "s"})", R"({"kind": "c", "p": 1})", R"({"p": 1, "kind": "a"})",
      R"({"kind": "a", "p": 1, "kind": "b"})", R"({"kind": "a"})", "{}"}},
};

TEST(DiscriminatorValueOpen, Language) { expect_variant_languages(kOpenCases); }

std::vector<AnyOfObjectVariant> open_variants(VariantLowering& v) {
  std::vector<AnyOfObjectVariant> out;
  for (const Schema& b : v.branches()) {
    auto c = collect_open_any_of_object_variant_inner(v.lowerer(), b, 0);
    EXPECT_TRUE(c.has_value() && c->has_value());
    if (c && *c) out.push_back((*c)->variant);
  }
  return out;
}

TEST(DiscriminatorValueOpen, Declines) {
  auto road = [](std::string_view schema) {
    VariantLowering v(schema);
    auto variants = open_variants(v);
    auto e = try_lower_discriminator_value_open_any_of_objects(v.lowerer(), variants, false);
    EXPECT_TRUE(e.has_value());
    return e.has_value() && e->has_value();
  };
  EXPECT_TRUE(road(kOpenTagged));
  {
    test_support::ScopedEnv off("ZORVANE_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", "");
    EXPECT_FALSE(road(kOpenTagged));
  }
  // Both positions discriminate; only the second does; a repeated tag.
  EXPECT_FALSE(road(R"({"anyOf": [
    {"type": "object", "properties": {"k": {"enum": ["a"]}, "p": {"enum": ["x"]}}, "required": ["k", "p"]},
    {"type": "object", "properties": {"k": {"enum": ["b"]}, "p": {"enum": ["y"]}}, "required": ["k", "p"]}]})"));
  EXPECT_FALSE(road(R"({"anyOf": [
    {"type": "object", "properties": {"p": {}, "k": {"enum": ["a"]}}, "required": ["k", "p"]},
    {"type": "object", "properties": {"p": {}, "k": {"enum": ["b"]}}, "required": ["k", "p"]}]})"));
  EXPECT_FALSE(road(R"({"anyOf": [
    {"type": "object", "properties": {"k": {"enum": ["a"]}, "p": {}}, "required": ["k", "p"]},
    {"type": "object", "properties": {"k": {"enum": ["a"]}, "p": {}}, "required": ["k", "p"]}]})"));
  // Non-objects admitted.
  VariantLowering v(kOpenTagged);
  auto variants = open_variants(v);
  auto e = try_lower_discriminator_value_open_any_of_objects(v.lowerer(), variants, true);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->has_value());
}

TEST(OrderedDiscriminator, Declines) {
  auto branch = [](const char* tag_schema, const char* extra = "") {
    return fmt::format(
        R"({{"type": "object", "properties": {{"kind": {}, "p": {{"type": "integer"}}}}, "required": ["kind", "p"],
             "additionalProperties": false{}}})",
        tag_schema, extra);
  };
  auto union_of = [](const std::string& a, const std::string& b) {
    return fmt::format(R"({{"anyOf": [{}, {}]}})", a, b);
  };
  const std::string b_tag = branch(R"({"type": "string", "enum": ["b"]})");
  for (const std::string& schema : {
           // The same tag twice.
           union_of(branch(R"({"type": "string", "enum": ["b"]})"), b_tag),
           // A one-string enum without type string (the closed road needs it).
           union_of(branch(R"({"enum": ["a"]})"), b_tag),
           union_of(branch(R"({"type": "string", "enum": ["a"], "minLength": 1})"), b_tag),
           // Not closed, a property count, an optional payload.
           union_of(branch(R"({"type": "string", "enum": ["a"]})", R"(, "maxProperties": 2)"), b_tag),
           union_of(R"({"type": "object", "properties": {"kind": {"type": "string", "enum": ["a"]}, "p": {}},
                        "required": ["kind"], "additionalProperties": false})",
                    b_tag),
           // The discriminator second.
           union_of(R"({"type": "object", "properties": {"p": {}, "kind": {"type": "string", "enum": ["a"]}},
                        "required": ["kind", "p"], "additionalProperties": false})",
                    R"({"type": "object", "properties": {"p": {}, "kind": {"type": "string", "enum": ["b"]}},
                        "required": ["kind", "p"], "additionalProperties": false})"),
       }) {
    expect_declines(Road::Discriminator, schema);
  }
  expect_declines(Road::Discriminator, union_of(branch(R"({"type": "string", "enum": ["a"]})"), "{}"));
}

}  // namespace
}  // namespace zorvane::json_schema::testing

// Subsumption and anyOf branch pruning on loaded documents. Each pruning
// row also checks soundness on the grammars: every instance some branch's
// own grammar accepts is still accepted by a kept branch's grammar.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "json_schema/object/variant_fixture.hpp"
#include "json_schema/schema_language_cases.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/combinators/subsumption.hpp"
#include "zorvane/json_schema/load.hpp"

namespace zorvane::json_schema {
namespace {

// A document {"$defs": defs, "anyOf": branches} set up as the document
// lowering sets it up.
struct DocumentLowerer {
  testing::VariantLowering loaded;
  Lowerer* lowerer;

  DocumentLowerer(const std::string& defs, const std::string& branches, JsonSchemaConfig config = {})
      : loaded(fmt::format(R"({{"$defs": {}, "anyOf": {}}})", defs.empty() ? "{}" : defs, branches), config),
        lowerer(&loaded.lowerer()) {}
  const std::vector<Schema>& branches() const { return loaded.branches(); }
};

std::string join(const std::vector<const char*>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", items[i]);
  return out + "]";
}

// The branch as a document of its own, with the definitions beside it.
std::string standalone(const std::string& defs, const char* branch) {
  std::string text = branch;
  if (defs.empty() || text.front() != '{') return text;
  std::string rest = text.substr(1);
  bool empty = rest.find_first_not_of(" }") == std::string::npos;
  return fmt::format(R"({{"$defs": {}{}{})", defs, empty ? "" : ", ", rest);
}

struct PruneCase {
  const char* what;
  const char* defs;
  std::vector<const char*> branches;
  std::vector<size_t> kept;
  std::vector<const char*> instances;
};

void expect_pruning(const PruneCase& c, bool compat) {
  SCOPED_TRACE(c.what);
  JsonSchemaConfig config;
  if (compat) config.compat_mode = JsonStringCompatMode(1);
  DocumentLowerer d(c.defs, join(c.branches), config);
  auto kept = compat ? d.lowerer->drop_pellarin_plain_subsumed_open_object_any_of_branches(d.branches())
                     : d.lowerer->drop_subsumed_open_object_any_of_branches(d.branches());
  ASSERT_TRUE(kept.has_value()) << kept.error().text;
  std::vector<std::string> want;
  for (size_t i : c.kept) want.push_back(fmt::format("#/anyOf/{}", i));
  std::vector<std::string> got;
  for (const Schema& s : *kept) got.push_back(s.location);
  EXPECT_EQ(got, want);

  if (c.instances.empty()) return;
  std::vector<std::unique_ptr<testing::GrammarMatcher>> matchers;
  for (const char* b : c.branches) {
    auto g = lower_text(standalone(c.defs, b));
    ASSERT_TRUE(g.has_value()) << b << ": " << g.error().text;
    matchers.push_back(std::make_unique<testing::GrammarMatcher>(std::move(*g)));
  }
  for (const char* instance : c.instances) {
    bool any = false;
    bool kept_any = false;
    for (size_t i = 0; i < matchers.size(); ++i) {
      bool ok = matchers[i]->accepts(instance);
      any = any || ok;
      bool is_kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      kept_any = kept_any || (ok && is_kept);
    }
    EXPECT_EQ(kept_any, any) << "instance " << instance;
  }
}

const char* kStringA = R"({"type": "object", "properties": {"a": {"type": "string"}}})";
const char* kStringAThenNumberB =
    R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "number"}}})";

const PruneCase kStandardCases[] = {
    {"shape-equivalent branches: the first stays", "", {kStringA, kStringA}, {0}, {R"({"a": "x"})"}},
    {"a branch another strictly covers goes, wherever it stands", "", {kStringAThenNumberB, kStringA}, {1},
     {R"({"a": "x", "b": 1})", R"({"a": "x", "b": "y"})", R"({"b": 1})", "{}"}},
    {"a closed branch never covers, but can be covered", "",
     {R"({"type": "object", "properties": {"a": {"type": "string"}}, "additionalProperties": false})", kStringA},
     {1}, {R"({"a": "x"})", R"({"a": "x", "c": 1})"}},
    {"the branch that requires more goes", "",
     {R"({"type": "object", "properties": {"a": {}}, "required": ["a"]})",
      R"({"type": "object", "properties": {"a": {}}})"},
     {1}, {R"({"a": 1})", "{}"}},
    {"counts: fewer allowed members are covered", "",
     {R"({"type": "object", "maxProperties": 2})",
      R"({"type": "object", "maxProperties": 1, "properties": {"a": {}}})"},
     {0}, {R"({"a": 1})", R"({"a": 1, "b": 2})"}},
    {"a reference to an object definition takes part through its target; literals meet strings",
     R"({"obj": {"type": "object", "properties": {"a": {"type": "string"}}}})",
     {R"({"$ref": "#/$defs/obj"})", R"({"type": "object", "properties": {"a": {"const": "xy"}}})"}, {0},
     {R"({"a": "xy"})", R"({"a": "z"})"}},
    {"a literal outside the string schema is not covered", "",
     {R"({"type": "object", "properties": {"a": {"type": "string", "maxLength": 1}}})",
      R"({"type": "object", "properties": {"a": {"enum": ["x", "yz"]}}})"},
     {0, 1}, {R"({"a": "yz"})", R"({"a": "x"})"}},
    {"mutually recursive definitions are answered through the visited pairs",
     R"({"a": {"type": "object", "properties": {"next": {"$ref": "#/$defs/b"}}},
         "b": {"type": "object", "properties": {"next": {"$ref": "#/$defs/a"}}}})",
     {R"({"$ref": "#/$defs/a"})", R"({"$ref": "#/$defs/b"})"}, {0}, {R"({"next": {"next": {}}})"}},
    {"non-object branches stay", "",
     {R"({"type": "string"})", R"({"type": "object"})", R"({"type": "object", "properties": {"a": {}}})"}, {0, 1},
     {R"("s")", R"({"a": 1})"}},
    // Faults a rule that ignored these would make: each dropped branch
    // would take valid instances with it.
    {"members are written in declared order: a different order is not covered", "",
     {kStringA, R"({"type": "object", "properties": {"b": {"type": "number"}, "a": {"type": "string"}}})"},
     {0, 1}, {R"({"b": 1, "a": "x"})", R"({"a": "x", "b": 1})"}},
    {"an untyped branch also accepts non-objects", "",
     {kStringA, R"({"properties": {"a": {"type": "string"}}})"}, {1}, {"5", R"("s")", R"({"a": "x"})"}},
    {"propertyNames of the covering branch must hold", "",
     {R"({"type": "object", "propertyNames": {"pattern": "^a"}})",
      R"({"type": "object", "properties": {"b": {}}})"},
     {0, 1}, {R"({"b": 1})", R"({"ab": 1})"}},
    {"dependentRequired of the covering branch must hold", "",
     {R"({"type": "object", "dependentRequired": {"x": ["y"]}})",
      R"({"type": "object", "properties": {"x": {"type": "integer"}}})"},
     // Open objects with dependencies are refused at lowering, so these rows
     // check the pruning answer only, not instances on branch grammars.
     {0, 1}, {}},
    {"a dependency the other branch requires outright holds", "",
     {R"({"type": "object", "dependentRequired": {"x": ["y"]}})",
      R"({"type": "object", "properties": {"x": {}}, "required": ["y"]})"},
     {0}, {}},
    {"a reference cycle without a property step proves nothing",
     R"({"loop": {"anyOf": [{"$ref": "#/$defs/loop"}, {"type": "string"}]}})",
     {R"({"type": "object", "properties": {"p": {"$ref": "#/$defs/loop"}}})",
      R"({"type": "object", "properties": {"p": {"type": "integer"}}})"},
     {0, 1}, {}},
};

TEST(AnyOfSubsumption, DropsOnlyCoveredBranches) {
  test_support::ScopedEnv standard("ZORVANE_PELLARIN_COMPAT", "0");
  for (const auto& c : kStandardCases) expect_pruning(c, false);
  // Why order counts: an object schema's grammar writes declared members
  // first, in declared order.
  auto g = lower_text(kStringA);
  ASSERT_TRUE(g.has_value());
  testing::GrammarMatcher m(std::move(*g));
  EXPECT_TRUE(m.accepts(R"({"a": "x", "b": 1})"));
  EXPECT_FALSE(m.accepts(R"({"b": 1, "a": "x"})"));
}

// Whole anyOf schemas: whatever the lowering prunes, the grammar keeps
// every instance one of the branches allows.
const LanguageCase kPruningLanguages[] = {
    {"a branch that declares the same members in another order stays",
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                   {"type": "object", "properties": {"b": {"type": "number"}, "a": {"type": "string"}}}]})",
     {R"({"b": 1, "a": "x"})", R"({"a": "x", "b": "y"})", "{}"}, {R"({"a": 1})", R"({"b": 1, "a": 2})", "5"}},
    {"an untyped branch keeps its non-object values",
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                   {"properties": {"a": {"type": "string"}}}]})",
     {"5", R"("s")", R"({"a": "x"})"}, {R"({"a": 1})"}},
    {"a branch outside the other's propertyNames stays",
     R"({"anyOf": [{"type": "object", "propertyNames": {"pattern": "^a"}},
                   {"type": "object", "properties": {"b": {"type": "integer"}}}]})",
     {R"({"b": 1})", R"({"ab": "s"})"}, {R"({"b": "s"})"}},
    {"a covered branch goes without changing the language",
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "number"}}},
                   {"type": "object", "properties": {"a": {"type": "string"}}}]})",
     {R"({"a": "x", "b": 1})", R"({"a": "x", "b": "y"})", "{}"}, {R"({"a": 1})", "[]"}},
};

TEST(AnyOfSubsumption, PrunedAnyOfLanguages) {
  test_support::ScopedEnv standard("ZORVANE_PELLARIN_COMPAT", "0");
  expect_languages(kPruningLanguages);
}

TEST(AnyOfSubsumption, CompatibilityModeDropsOnlyPlainBranches) {
  const PruneCase cases[] = {
      {"a required name keeps the branch", "",
       {R"({"type": "object", "properties": {"a": {}}})",
        R"({"type": "object", "properties": {"a": {}}, "required": ["a"]})"},
       {0, 1}, {}},
      {"a plain branch goes", "", {R"({"type": "object"})", kStringA}, {0}, {}},
      {"a plain branch in a different order stays", "",
       {kStringA, R"({"type": "object", "properties": {"b": {}, "a": {"type": "string"}}})"}, {0, 1}, {}},
  };
  for (const auto& c : cases) expect_pruning(c, true);
  // The same first row in standard mode drops the requiring branch.
  expect_pruning({"standard mode", "", cases[0].branches, {0}, {}}, false);
}

TEST(AnyOfSubsumption, SchemaPairs) {
  struct Case {
    const char* a;
    const char* b;
    bool subsumes;
  };
  const Case cases[] = {
      {R"({"type": "string", "pattern": "^a"})", R"({"enum": ["ab", "ac"]})", true},
      {R"({"type": "string", "pattern": "^a"})", R"({"enum": ["ab", "b"]})", false},
      {R"({"type": "string", "minLength": 1})", R"({"const": ""})", false},
      // An Arabic-Indic digit is a Unicode \d but not one the grammar accepts.
      {R"({"type": "string", "pattern": "^\\d$"})", R"({"enum": ["7"]})", true},
      {R"({"type": "string", "pattern": "^\\d$"})", R"({"enum": ["7", "\u0667"]})", false},
      {R"({"anyOf": [{"type": "null"}, {"type": "string"}]})", R"({"const": "x"})", true},
      {R"({"type": "string", "maxLength": 3})", R"({"anyOf": [{"const": "ab"}, {"enum": ["abc"]}]})", true},
      {R"({"type": "string", "maxLength": 3})", R"({"anyOf": [{"const": "ab"}, {"enum": ["abcd"]}]})", false},
      {"true", R"({"type": "integer"})", true},
      {"{}", R"({"type": "integer"})", true},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number"]})", R"({"type": "integer"})", true},
      {R"({"type": "integer"})", "true", false},
      {R"({"type": "integer"})", "false", true},
      {"false", R"({"type": "integer"})", false},
      {R"({"type": "integer", "minimum": 1})", R"({"type": "integer", "minimum": 1})", true},
      // Not proven (numbers are not compared), so not claimed.
      {R"({"type": "integer", "minimum": 1})", R"({"type": "integer", "minimum": 2})", false},
      {R"({"type": "object", "properties": {"a": {}}})", R"({"type": "object", "properties": {"a": {}}})", true},
  };
  for (const auto& c : cases) {
    DocumentLowerer d("", join({c.a, c.b}));
    SubsumptionVisit visited;
    auto got = d.lowerer->schema_subsumes(d.branches()[0], d.branches()[1], visited);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.subsumes) << c.a << " over " << c.b;
    EXPECT_TRUE(visited.pairs.empty());
  }
}

// An object {q: {q: leaf}} with both levels at one synthetic location.
Schema nested_at(const std::string& location, SchemaType leaf) {
  auto object_with = [&](Schema value) {
    SchemaAssertions a;
    a.types = std::vector<SchemaType>{SchemaType::Object};
    a.object.emplace();
    a.object->properties.push_back({"q", std::move(value)});
    return Schema::assertions(location, std::move(a));
  };
  SchemaAssertions leaf_keywords;
  leaf_keywords.types = std::vector<SchemaType>{leaf};
  return object_with(object_with(Schema::assertions(location + "/leaf", std::move(leaf_keywords))));
}

TEST(AnyOfSubsumption, SharedSyntheticLocationsDoNotCloseCycles) {
  // Both levels of each side share a location: keyed by location alone, the
  // inner question would look like the open outer one and be assumed true.
  DocumentLowerer d("", "[true]");
  Schema a = nested_at("<merged-allOf-property>", SchemaType::String);
  Schema b = nested_at("<merged-allOf-property>", SchemaType::Integer);
  SubsumptionVisit visited;
  auto got = d.lowerer->schema_subsumes(a, b, visited);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  SubsumptionVisit again;
  auto same = d.lowerer->schema_subsumes(a, nested_at("<other>", SchemaType::String), again);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
}

TEST(AnyOfSubsumption, ReferenceErrorsAndCycles) {
  DocumentLowerer d(R"({"self": {"$ref": "#/$defs/self"}})", R"([{"type": "object"}])");
  std::vector<Schema> branches{Schema::ref("#/anyOf/0", "#/$defs/missing"), d.branches()[0]};
  auto r = d.lowerer->drop_subsumed_open_object_any_of_branches(branches);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, R"(unsupported or unresolved local $ref "#/$defs/missing")");
  // A reference chain that comes back to itself holds no object branch.
  auto self = d.lowerer->object_branch_resolved(Schema::ref("#/anyOf/0", "#/$defs/self"));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, nullptr);
  auto kept = d.lowerer->drop_subsumed_open_object_any_of_branches(
      {Schema::ref("#/anyOf/0", "#/$defs/self"), d.branches()[0]});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2u);
}

TEST(AnyOfSubsumption, RecursionAndWorkAreBounded) {
  // Two definitions of 14 levels of two-property objects, each closing on
  // itself: proving one over the other walks 2^14 paths, past the budget of
  // one question, which answers "not proven". Many such branches stay within
  // the budget of the whole pruning.
  std::string defs;
  for (char side : {'x', 'y'}) {
    for (int i = 0; i < 14; ++i) {
      defs += fmt::format(
          R"("{0}{1}": {{"type": "object", "properties": {{"p": {{"$ref": "#/$defs/{0}{2}"}}, "q": {{"$ref": "#/$defs/{0}{2}"}}}}}}, )",
          side, i, i + 1);
    }
    defs += fmt::format(R"("{0}14": {{"$ref": "#/$defs/{0}0"}}, )", side);
  }
  defs = "{" + defs.substr(0, defs.size() - 2) + "}";
  DocumentLowerer d(defs, R"([{"$ref": "#/$defs/x0"}, {"$ref": "#/$defs/y0"}])");
  SubsumptionVisit visited;
  auto one = d.lowerer->schema_subsumes(d.branches()[0], d.branches()[1], visited);
  ASSERT_TRUE(one.has_value()) << one.error().text;
  EXPECT_FALSE(*one);
  EXPECT_GT(visited.work, visited.work_limit);

  std::vector<Schema> many;
  for (int i = 0; i < 80; ++i) many.push_back(d.branches()[i % 2]);
  auto pruned = d.lowerer->drop_subsumed_open_object_any_of_branches(std::move(many));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().text;
  EXPECT_GE(pruned->size(), 2u);
}

TEST(AnyOfSubsumption, ProfileLine) {
  DocumentLowerer d("", join({kStringA, kStringA}));
  {
    test_support::ScopedEnv summary("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(d.lowerer->drop_subsumed_open_object_any_of_branches(d.branches()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  test_support::ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(d.lowerer->drop_subsumed_open_object_any_of_branches(d.branches()).has_value());
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[zorvane/profile][json_schema_anyof_subsumption] branches_before=2 branches_after=1 "
                       "elapsed_ms=", 0),
            0u)
      << line;
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace zorvane::json_schema

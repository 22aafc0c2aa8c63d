// Isolated fragments: pieces of one document lowered in lowerers of their
// own on the pool, merged back in fragment order.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <string>
#include <vector>

#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {
namespace {

// A loaded document and its lowering state, set up as the driver does.
struct Doc {
  SchemaDocument document;
  std::unique_ptr<Lowerer> lowerer;

  explicit Doc(std::string_view text, bool provenance = false) {
    auto value = parse_schema_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto loaded = load_document(*value);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().text);
    document = std::move(*loaded);
    lowerer = std::make_unique<Lowerer>(document, JsonSchemaConfig{thread_compat_mode()});
    for (const auto& d : document.definitions) lowerer->ref_target_index[d.pointer] = &d.schema;
    lowerer->ref_target_index["#"] = &document.root;
    if (provenance) lowerer->name_provenance = std::make_shared<JsonNameProvenanceBuilder>();
    lowerer->install_json_builtins();
  }
};

constexpr std::string_view kDefs = R"({"$defs": {
    "item": {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]},
    "p0": {"type": "object", "patternProperties": {"^a[0-9]+$": {"type": "integer"}}, "additionalProperties": false},
    "p1": {"type": "object", "patternProperties": {"^b[0-9]+$": {"type": "string"}}, "additionalProperties": false},
    "p2": {"type": "object", "patternProperties": {"^c[0-9]+$": {"type": "boolean"}}, "additionalProperties": false}}})";

TEST(IsolatedFragments, FragmentWithoutRulesOfItsOwnAddsNothing) {
  Doc doc(kDefs);
  Lowerer& l = *doc.lowerer;
  const auto rules = l.rules;
  const auto classes = l.terminal_classes;
  Lowerer fragment = l.isolated_fragment_lowerer(Lowerer::kIsolatedFragmentCounterBase);
  EXPECT_EQ(fragment.next_rule_id, Lowerer::kIsolatedFragmentCounterBase);
  auto parts = std::move(fragment).take_isolated_parts();
  ASSERT_TRUE(l.append_isolated_rules(parts.rules, parts.terminal_classes, parts.pattern_partition_keys));
  EXPECT_EQ(l.rules, rules);
  EXPECT_EQ(l.terminal_classes, classes);
}

TEST(IsolatedFragments, FragmentsLowerTheSameDefinitionUnderTheirOwnNumbers) {
  Doc doc(kDefs);
  Lowerer& l = *doc.lowerer;
  auto exprs = l.lower_in_isolated_fragments(4, [](Lowerer& f, size_t) { return f.lower_ref("#/$defs/item"); });
  ASSERT_TRUE(exprs.has_value()) << exprs.error().text;
  // Fragment i names its first fresh rule with 1000000000 + i * 1000000.
  std::vector<std::string> ref_rules;
  for (const auto& rule : l.rules) {
    if (rule.name.starts_with("schema_ref_")) ref_rules.push_back(rule.name);
  }
  ASSERT_EQ(ref_rules.size(), 4u);
  EXPECT_EQ(ref_rules[0], "schema_ref_1000000000");
  EXPECT_EQ(ref_rules[3], "schema_ref_1003000000");
  // Equal bodies, both kept; the document's own references are untouched.
  EXPECT_TRUE(l.ref_rules.empty());
  for (size_t i = 0; i < 4; ++i) {
    const auto* ref = (*exprs)[i].as<GrammarExpr::RefNode>();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->name, ref_rules[i]);
  }
}

TEST(IsolatedFragments, MergeConflicts) {
  Doc doc(kDefs);
  Lowerer& l = *doc.lowerer;
  l.add_nonterminal_rule("X", r("json_value"));
  {
    std::vector<NamedRule> incoming{{"fresh_1", r("JSON_NULL"), true, false}, {"X", r("json_value"), true, false}};
    auto merged = l.append_isolated_rules(incoming, {}, {});
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), R"(isolated JSON Schema lowering produced conflicting rule "X")");
    // What came before the conflict stays.
    EXPECT_TRUE(l.used_rule_names.contains("fresh_1"));
  }
  {
    l.terminal_classes["T"] = JsonTerminalPartitionClass::Literal;
    ASSERT_TRUE(l.append_isolated_rules({}, {{"T", JsonTerminalPartitionClass::Pattern}}, {}));
    EXPECT_EQ(l.terminal_classes["T"], JsonTerminalPartitionClass::Pattern);
    ASSERT_TRUE(l.append_isolated_rules({}, {{"T", JsonTerminalPartitionClass::Other}}, {}));
    EXPECT_EQ(l.terminal_classes["T"], JsonTerminalPartitionClass::Pattern);
  }
  {
    l.pattern_partition_keys["P"] = JsonPatternPartitionKey{0, std::nullopt, "^a$", std::nullopt};
    ASSERT_TRUE(l.append_isolated_rules({}, {}, {{"P", JsonPatternPartitionKey{0, std::nullopt, "^a$", std::nullopt}}}));
    auto merged = l.append_isolated_rules({}, {}, {{"P", JsonPatternPartitionKey{1, std::nullopt, "^a$", std::nullopt}}});
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(),
              R"(isolated JSON Schema lowering produced conflicting pattern partition key for terminal "P")");
  }
}

TEST(IsolatedFragments, LowestFailingFragmentReportsItsError) {
  Doc doc(kDefs);
  auto exprs = doc.lowerer->lower_in_isolated_fragments(8, [](Lowerer& f, size_t i) {
    return i % 3 == 2 ? f.lower_ref(fmt::format("#/$defs/missing{}", i)) : f.lower_ref("#/$defs/item");
  });
  ASSERT_FALSE(exprs.has_value());
  EXPECT_NE(exprs.error().text.find("missing2"), std::string::npos) << exprs.error().text;
}

// The pool's threads start in their own default mode; the fragments must
// follow the caller's, whichever mode that is, and the merged grammar and
// provenance must not depend on the pool's size.
TEST(IsolatedFragments, CallersModeOnEveryThreadCountGivesOneResult) {
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    SCOPED_TRACE(static_cast<int>(mode));
    CompatModeScope caller(mode);
    std::optional<std::pair<std::vector<NamedRule>, JsonNameProvenanceSidecar>> first;
    for (int threads : {1, 4}) {
      Doc doc(kDefs, /*provenance=*/true);
      tbb::task_arena arena(threads);
      auto exprs = arena.execute([&] {
        return doc.lowerer->lower_in_isolated_fragments(12, [](Lowerer& f, size_t i) {
          return f.lower_ref(fmt::format("#/$defs/p{}", i % 3));
        });
      });
      ASSERT_TRUE(exprs.has_value()) << exprs.error().text;
      auto result = std::pair{doc.lowerer->rules, doc.lowerer->name_provenance->snapshot()};
      EXPECT_EQ(result.second.predicates.size(), 3u);
      if (!first) {
        first = std::move(result);
      } else {
        EXPECT_EQ(result.first, first->first);
        EXPECT_EQ(result.second, first->second);
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::json_schema

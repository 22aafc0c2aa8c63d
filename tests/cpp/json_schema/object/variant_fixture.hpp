// Test helper for the object-variant roads: a schema text loaded and set up
// as the document lowering sets it up (reference targets, shared additional
// keys, builtins), the root's anyOf branches handed to one road, and the
// road's expression checked as the start of a grammar with the matcher.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json_schema/grammar_matcher.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"
#include "zorvane/json_schema/prewalk.hpp"

namespace zorvane::json_schema::testing {

class VariantLowering {
 public:
  explicit VariantLowering(std::string_view text, JsonSchemaConfig config = {}) {
    auto value = parse_schema_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    if (!value) return;
    auto doc = load_document(*value);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text);
    if (!doc) return;
    document_ = std::make_unique<SchemaDocument>(std::move(*doc));
    lowerer_ = std::make_unique<Lowerer>(*document_, config);
    std::set<std::string> patterns;
    collect_shared_ap_exclusions_from_schema(document_->root, lowerer_->shared_additional_excluded_keys,
                                             patterns);
    for (const auto& d : document_->definitions) {
      collect_shared_ap_exclusions_from_schema(d.schema, lowerer_->shared_additional_excluded_keys, patterns);
    }
    lowerer_->shared_additional_excluded_patterns.assign(patterns.begin(), patterns.end());
    for (const auto& d : document_->definitions) lowerer_->ref_target_index[d.pointer] = &d.schema;
    for (const auto& d : document_->ref_targets) lowerer_->ref_target_index[d.pointer] = &d.schema;
    lowerer_->ref_target_index["#"] = &document_->root;
    lowerer_->install_json_builtins();
  }

  bool ok() const { return lowerer_ != nullptr; }
  Lowerer& lowerer() { return *lowerer_; }
  // The root's anyOf (or oneOf) branches.
  const std::vector<Schema>& branches() const {
    const SchemaAssertions* a = document_->root.as_assertions();
    static const std::vector<Schema> none;
    if (a == nullptr) return none;
    return a->any_of.empty() ? a->one_of : a->any_of;
  }

  // The rules made so far with `start` as the start rule.
  grammar::NamedGrammar grammar(const GrammarExpr& start) const {
    grammar::NamedGrammar g;
    g.rules = lowerer_->rules;
    g.rules.push_back(grammar::NamedRule{.name = "start", .expr = start});
    g.start = "start";
    return g;
  }

 private:
  std::unique_ptr<SchemaDocument> document_;
  std::unique_ptr<Lowerer> lowerer_;
};

enum class Road { Closed, ClosedObjectOnly, Open, Discriminator };

inline SchemaResult<std::optional<GrammarExpr>> run_road(VariantLowering& v, Road road) {
  switch (road) {
    case Road::Closed: return v.lowerer().try_lower_closed_object_any_of_variants(v.branches(), false);
    case Road::ClosedObjectOnly:
      return v.lowerer().try_lower_closed_object_any_of_variants(v.branches(), true);
    case Road::Open: return v.lowerer().try_lower_open_object_any_of_variants(v.branches());
    case Road::Discriminator:
      return v.lowerer().try_lower_ordered_string_discriminator_closed_anyof(v.branches());
  }
  return std::optional<GrammarExpr>{};
}

struct VariantCase {
  const char* what;
  Road road;
  const char* schema;
  std::vector<const char*> valid;
  std::vector<const char*> invalid;
};

// Every case takes its road, and the grammar accepts exactly the listed instances.
inline void expect_variant_languages(std::span<const VariantCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VariantLowering v(c.schema);
    ASSERT_TRUE(v.ok());
    auto expr = run_road(v, c.road);
    ASSERT_TRUE(expr.has_value()) << expr.error().text;
    ASSERT_TRUE(expr->has_value()) << "the road declined";
    GrammarMatcher m(v.grammar(**expr));
    for (const char* t : c.valid) EXPECT_TRUE(m.accepts(t)) << t;
    for (const char* t : c.invalid) EXPECT_FALSE(m.accepts(t)) << t;
  }
}

// The road declines (absent, no error).
inline void expect_declines(Road road, std::string_view schema) {
  SCOPED_TRACE(schema);
  VariantLowering v(schema);
  ASSERT_TRUE(v.ok());
  auto expr = run_road(v, road);
  ASSERT_TRUE(expr.has_value()) << expr.error().text;
  EXPECT_FALSE(expr->has_value());
}

}  // namespace zorvane::json_schema::testing

namespace zorvane::json_schema::testing {

// Every object of up to `max_members` distinct keys from `keys` (in every
// order) with values from `values`, as canonical JSON text.
inline std::vector<std::string> member_lists(const std::vector<std::string>& keys,
                                             const std::vector<std::string>& values, size_t max_members) {
  std::vector<std::string> out;
  std::function<void(std::string, std::vector<bool>&, size_t)> grow = [&](std::string body,
                                                                         std::vector<bool>& used,
                                                                         size_t count) {
    out.push_back("{" + body + "}");
    if (count == max_members) return;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (used[k]) continue;
      used[k] = true;
      for (const auto& v : values) {
        grow(body + (count == 0 ? "" : ", ") + "\"" + keys[k] + "\": " + v, used, count + 1);
      }
      used[k] = false;
    }
  };
  std::vector<bool> used(keys.size(), false);
  grow("", used, 0);
  return out;
}

// The road's grammar and the general road (each branch lowered on its own,
// as alternatives) agree on every listed instance.
inline void expect_same_as_branch_union(Road road, std::string_view schema,
                                        const std::vector<std::string>& instances,
                                        JsonSchemaConfig config = {}) {
  SCOPED_TRACE(schema);
  VariantLowering v(schema, config);
  ASSERT_TRUE(v.ok());
  auto expr = run_road(v, road);
  ASSERT_TRUE(expr.has_value()) << expr.error().text;
  ASSERT_TRUE(expr->has_value()) << "the road declined";
  std::vector<GrammarExpr> alternatives;
  for (const Schema& b : v.branches()) {
    auto e = v.lowerer().lower_schema(b);
    ASSERT_TRUE(e.has_value()) << e.error().text;
    alternatives.push_back(std::move(*e));
  }
  GrammarMatcher fast(v.grammar(**expr));
  GrammarMatcher reference(v.grammar(GrammarExpr::choice(std::move(alternatives))));
  size_t accepted = 0;
  for (const auto& t : instances) {
    const bool want = reference.accepts(t);
    accepted += want ? 1 : 0;
    EXPECT_EQ(fast.accepts(t), want) << t;
  }
  EXPECT_GT(accepted, 0u) << "no instance is valid: the comparison shows nothing";
}

}  // namespace zorvane::json_schema::testing

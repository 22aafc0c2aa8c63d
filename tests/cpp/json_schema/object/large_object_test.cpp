// Large-object forms against the fixed-order reference: objects of 200
// members with more than 63 optional ones, lowered once as prefix chains or
// a key trie and once as the fixed-order body (separated sequence, and the
// expression automaton for closed ones), must accept exactly the same
// sampled texts, valid and broken ones alike.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "json_schema/grammar_matcher.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {
namespace {

using grammar::Quantifier;

constexpr int kMembers = 200;

// One lowering state over a 200-member object schema (integer values) with
// two pattern keys; both forms are built from the same items.
class LargeObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string props;
    for (int i = 0; i < kMembers; ++i) props += fmt::format("{}\"p{}\": {{\"type\": \"integer\"}}", i ? ", " : "", i);
    auto value = parse_schema_json(fmt::format(
        R"({{"properties": {{{}}}, "patternProperties": {{"^x-": {{"type": "integer"}}, "^y[0-9]+$": {{"type": "boolean"}}}}}})",
        props));
    ASSERT_TRUE(value.has_value());
    auto doc = load_document(*value);
    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    document_ = std::make_unique<SchemaDocument>(std::move(*doc));
  }

  const ObjectSchema& object() const { return *document_->root.as_assertions()->object; }

  std::unique_ptr<Lowerer> lowerer() const {
    auto l = std::make_unique<Lowerer>(*document_, JsonSchemaConfig{});
    l->install_json_builtins();
    return l;
  }

  static std::vector<ObjectItem> items(Lowerer& l, const ObjectSchema& o, const std::function<bool(int)>& required,
                                       int count = kMembers) {
    std::vector<ObjectItem> out;
    for (int i = 0; i < count; ++i) {
      auto item = lower_property_item(l, o.properties[i], {}, required(i), false, false);
      EXPECT_TRUE(item.has_value());
      out.push_back(std::move(*item));
    }
    return out;
  }

  // The pattern members' pairs (key-colon and value).
  static std::vector<GrammarExpr> pattern_pairs(Lowerer& l, const ObjectSchema& o) {
    std::set<std::string> names;
    for (const auto& p : o.properties) names.insert(p.name);
    std::vector<GrammarExpr> out;
    for (const auto& entry : o.pattern_properties) {
      auto key = l.lower_pattern_key_colon_appearance(entry.pattern, names);
      auto value = l.lower_value_schema(entry.schema);
      EXPECT_TRUE(key.has_value() && value.has_value());
      out.push_back(GrammarExpr::sequence({std::move(*key), std::move(*value)}));
    }
    return out;
  }

  // The fixed form: members in order (optional ones skippable), then any
  // number of free members, joined by the item separator.
  static GrammarExpr fixed_form(Lowerer& l, const std::vector<ObjectItem>& items,
                                const std::optional<GrammarExpr>& tail) {
    std::vector<GrammarExpr::SeparatedItem> elements;
    for (const auto& item : items) {
      elements.push_back({item.first_expr, item.required ? std::nullopt
                                                         : std::optional<Quantifier>(Quantifier::optional())});
    }
    if (tail) elements.push_back({*tail, Quantifier::zero_or_more()});
    GrammarExpr body = elements.empty() ? GrammarExpr::epsilon()
                                        : GrammarExpr::separated_sequence(std::move(elements),
                                                                          l.item_separator_expr(), true);
    return GrammarExpr::sequence({lit("{"), std::move(body), lit("}")});
  }

  static testing::GrammarMatcher matcher(Lowerer& l, GrammarExpr root) {
    Lowerer copy = l;
    copy.add_nonterminal_rule("start", std::move(root));
    grammar::NamedGrammar g;
    g.rules = std::move(copy.rules);
    g.start = "start";
    return testing::GrammarMatcher(std::move(g));
  }

  std::unique_ptr<SchemaDocument> document_;
};

// Texts near the language: ordered subsets of the declared members with
// free members after them, and the same broken in the ways a wrong body
// would let through (order swapped, a required member dropped, a member
// repeated, a free member first, separators wrong, a value of the wrong type).
std::vector<std::string> samples(const std::vector<ObjectItem>& items, bool free_members, uint32_t seed) {
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  std::vector<std::string> out{"{}", "{, }", "{\"x-a\": 1}"};
  const int n = static_cast<int>(items.size());
  for (int round = 0; round < 26; ++round) {
    std::vector<std::string> members;
    const int keep = static_cast<int>(rng() % 100);
    const int fault = round < 8 ? -1 : (round - 8) % 7;
    // Fault 1 leaves out one required member when there is one.
    std::vector<int> required;
    for (int i = 0; i < n; ++i) {
      if (items[i].required) required.push_back(i);
    }
    const int dropped = fault == 1 && !required.empty() ? required[rng() % required.size()] : -1;
    for (int i = 0; i < n; ++i) {
      if (i == dropped) continue;
      if (items[i].required || static_cast<int>(rng() % 100) < keep) {
        members.push_back(fmt::format("\"{}\": {}", items[i].name, i));
      }
    }
    if (free_members && chance(50)) {
      for (int k = static_cast<int>(rng() % 3) + 1; k > 0; --k) {
        members.push_back(chance(50) ? fmt::format("\"x-{}\": {}", k, k) : fmt::format("\"y{}\": true", k));
      }
    }
    const size_t at = members.empty() ? 0 : rng() % members.size();
    std::string separator = ", ";
    switch (fault) {
      case 0:
        if (members.size() > 1) std::swap(members[at], members[(at + 1) % members.size()]);
        break;
      case 1:
        if (dropped < 0 && !members.empty()) members.erase(members.begin() + static_cast<long>(at));
        break;
      case 2:
        if (!members.empty()) members.insert(members.begin() + static_cast<long>(at), members[at]);
        break;
      case 3:
        members.insert(members.begin(), "\"x-0\": 0");
        break;
      case 4:
        separator = ",";
        break;
      case 5:
        if (!members.empty()) members[at] = members[at].substr(0, members[at].find(':')) + ": \"s\"";
        break;
      case 6:
        members.push_back("");
        break;
      default:
        break;
    }
    std::string text = "{";
    for (size_t i = 0; i < members.size(); ++i) text += (i ? separator : "") + members[i];
    out.push_back(text + "}");
  }
  return out;
}

void expect_same_language(testing::GrammarMatcher& large, testing::GrammarMatcher& reference,
                          const std::vector<std::string>& texts) {
  int accepted = 0;
  for (const auto& text : texts) {
    const bool want = reference.accepts(text);
    accepted += want ? 1 : 0;
    EXPECT_EQ(large.accepts(text), want) << text;
  }
  // Both kinds must occur, or the comparison shows nothing.
  EXPECT_GT(accepted, 4);
  EXPECT_LT(accepted, static_cast<int>(texts.size()) - 4);
}

TEST_F(LargeObjectTest, ClosedPrefixChainMatchesTheFixedOrderBody) {
  const std::pair<const char*, std::function<bool(int)>> cases[] = {
      {"all optional", [](int) { return false; }},
      {"every 40th required", [](int i) { return i % 40 == 17; }},
      {"last required", [](int i) { return i == kMembers - 1; }},
  };
  for (const auto& [what, required] : cases) {
    SCOPED_TRACE(what);
    auto l = lowerer();
    const auto list = items(*l, object(), required);
    const GrammarExpr chain = lower_large_closed_object_prefix_chain(*l, list);
    const GrammarExpr automaton = lower_fixed_object_body_exprnfa_without_group(*l, list, std::nullopt);
    auto large = matcher(*l, chain);
    auto reference = matcher(*l, automaton);
    expect_same_language(large, reference, samples(list, false, 7));
  }
}

TEST_F(LargeObjectTest, ClosedPrefixChainSmallShapes) {
  auto l = lowerer();
  auto none = matcher(*l, lower_large_closed_object_prefix_chain(*l, {}));
  EXPECT_TRUE(none.accepts("{}"));
  EXPECT_FALSE(none.accepts(R"({"p0": 0})"));
  // Optional, required, optional.
  const auto list = items(*l, object(), [](int i) { return i == 1; }, 3);
  auto m = matcher(*l, lower_large_closed_object_prefix_chain(*l, list));
  for (const char* t : {R"({"p1": 1})", R"({"p0": 0, "p1": 1})", R"({"p1": 1, "p2": 2})",
                        R"({"p0": 0, "p1": 1, "p2": 2})"}) {
    EXPECT_TRUE(m.accepts(t)) << t;
  }
  for (const char* t : {"{}", R"({"p0": 0})", R"({"p0": 0, "p2": 2})", R"({"p2": 2, "p1": 1})"}) {
    EXPECT_FALSE(m.accepts(t)) << t;
  }
}

TEST_F(LargeObjectTest, KeyTrieMatchesTheFixedForm) {
  auto l = lowerer();
  const auto list = items(*l, object(), [](int) { return false; });
  const auto pairs = pattern_pairs(*l, object());
  auto large = matcher(*l, lower_large_closed_pattern_object_key_trie(*l, list, pairs));
  auto reference = matcher(*l, fixed_form(*l, list, choice(pairs)));
  expect_same_language(large, reference, samples(list, true, 11));
}

TEST_F(LargeObjectTest, OpenFusedChainsMatchTheFixedForm) {
  const auto open_schema = [](int) { return false; };
  {
    SCOPED_TRACE("all optional");
    auto l = lowerer();
    const auto list = items(*l, object(), open_schema);
    const GrammarExpr free = choice(pattern_pairs(*l, object()));
    auto large = matcher(*l, lower_large_optional_open_object_fused_prefix_chain(*l, list, free));
    auto reference = matcher(*l, fixed_form(*l, list, free));
    expect_same_language(large, reference, samples(list, true, 13));
  }
  for (int run : {1, kMembers}) {
    SCOPED_TRACE(run);
    auto l = lowerer();
    const auto list = items(*l, object(), [run](int i) { return i < run; });
    const GrammarExpr free = choice(pattern_pairs(*l, object()));
    auto large = matcher(*l, lower_required_prefix_large_optional_open_object_fused_prefix_chain(
                                 *l, list, static_cast<size_t>(run), free));
    auto reference = matcher(*l, fixed_form(*l, list, free));
    expect_same_language(large, reference, samples(list, true, 17 + static_cast<uint32_t>(run)));
  }
}

// The entry picks the large forms by shape; whole schemas keep their meaning.
TEST(LargeObjectEntry, PicksTheLargeFormsByShape) {
  auto members = [](int n, const char* value) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("{}\"p{}\": {}", i ? ", " : "", i, value);
    return out;
  };
  const std::string patterns = R"("patternProperties": {"^x-": {"type": "integer"}})";
  struct Case {
    std::string what, schema, rule;  // a rule the form makes; "!name": a rule it must not make
    std::vector<std::string> valid, invalid;
  };
  const Case cases[] = {
      {"long strings, closed",
       fmt::format(R"({{"properties": {{{}}}, "required": ["p1"], "additionalProperties": false}})",
                   members(3, R"({"type": "string", "maxLength": 10000})")),
       "json_closed_object_prefix",
       {R"({"p1": "a"})", R"({"p0": "", "p1": "b", "p2": "c"})"},
       {"{}", R"({"p0": "a"})", R"({"p1": "a", "p0": "b"})", R"({"p1": "a", "z": "b"})"}},
      {"long strings with a count group keep the fixed-order body",
       fmt::format(R"({{"properties": {{{}}}, "maxProperties": 1, "additionalProperties": false}})",
                   members(3, R"({"type": "string", "maxLength": 10000})")),
       "!json_closed_object_prefix",
       {"{}", R"({"p2": "a"})"},
       {R"({"p0": "a", "p1": "b"})"}},
      {"16 optional, additional schema",
       fmt::format(R"({{"properties": {{{}}}, "additionalProperties": {{"type": "string"}}}})",
                   members(16, R"({"type": "integer"})")),
       "json_open_object_free_nonempty",
       {"{}", R"({"z": "s"})", R"({"p3": 3, "p9": 9, "z": "s", "y": "t"})"},
       {R"({"z": "s", "p3": 3})", R"({"z": 1})", R"({"p3": "s"})", R"({"p3": 3, , "z": "s"})"}},
      {"required run then patterns, open",
       fmt::format(R"({{"properties": {{{}}}, {}, "required": ["p0", "p1"]}})", members(16, "{}"), patterns),
       "json_open_object_free_nonempty",
       {R"({"p0": 0, "p1": 1})", R"({"p0": 0, "p1": 1, "p5": 5, "x-a": 1, "q": null})",
        R"({"p0": 0, "p1": 1, "x-a": 1})"},
       {R"({"p0": 0})", R"({"p1": 1, "p0": 0})", R"({"p0": 0, "p1": 1, "x-a": "s"})",
        R"({"p0": 0, "p1": 1, "x-a": 1, "p5": 5})"}},
      {"64 optional, patterns, closed",
       fmt::format(R"({{"properties": {{{}}}, {}, "additionalProperties": false}})",
                   members(64, R"({"type": "integer"})"), patterns),
       "json_closed_object_body",
       {"{}", R"({"x-a": 1})", R"({"p0": 0, "p63": 63, "x-a": 1, "x-b": 2})"},
       {R"({"x-a": 1, "p0": 0})", R"({"q": 1})", R"({"p1": 1, "p0": 0})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = parse_schema_json(c.schema);
    ASSERT_TRUE(value.has_value());
    auto g = schema_to_named_grammar(*value);
    ASSERT_TRUE(g.has_value()) << g.error().text;
    const bool absent = c.rule.starts_with('!');
    const std::string base = absent ? c.rule.substr(1) : c.rule;
    const bool has_rule =
        std::ranges::any_of(g->rules, [&](const auto& rule) { return rule.name.starts_with(base); });
    EXPECT_NE(has_rule, absent) << base;
    testing::GrammarMatcher m(std::move(*g));
    for (const auto& t : c.valid) EXPECT_TRUE(m.accepts(t)) << t;
    for (const auto& t : c.invalid) EXPECT_FALSE(m.accepts(t)) << t;
  }
}

}  // namespace
}  // namespace zorvane::json_schema

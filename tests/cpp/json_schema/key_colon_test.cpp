// Key-colon terminals: the forms of a literal key (regex, literal, split
// sequence), fused value forms, pattern keys kept disjoint from the
// document's literal names, and the keys of additional properties, checked
// by their printed forms and by the keys their languages accept.
#include <gtest/gtest.h>

#include "json_schema/lowerer_language.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/key_colon.hpp"

namespace zorvane::json_schema {
namespace {

// Sets the literal-splitting override for a scope.
class SplitLiterals {
 public:
  explicit SplitLiterals(std::optional<bool> on) { set_split_literal_terminals_override(on); }
  ~SplitLiterals() { set_split_literal_terminals_override(std::nullopt); }
};

TEST(LiteralKeyColon, ExactForms) {
  struct Case {
    std::optional<bool> split;
    JsonStringCompatMode mode;
    bool merge_open, merge_close;
    const char* prefix;
    const char* key;
    const char* expr;
  };
  using enum JsonStringCompatMode;
  const Case cases[] = {
      {false, Standard, true, true, ", ", "name", "/, \"name\": /"},
      {false, Standard, true, true, "", "a.b+$", "/\"a\\.b\\+\\$\": /"},
      {false, Standard, true, true, "", "q\"\\", "/\"q\\\\\"\\\\\\\\\": /"},
      {false, Standard, true, true, "{", "k", "/\\{\"k\": /"},
      {false, Compat, true, true, ", ", "name", "\", \\\"name\\\": \""},
      {true, Standard, true, true, ", ", "name", "JSON_ITEM_SEPARATOR \"\\\"name\\\"\" JSON_KEY_SEPARATOR"},
      {true, Standard, true, false, ", ", "name", "JSON_ITEM_SEPARATOR \"\\\"name\" JSON_KEY_SUFFIX"},
      {true, Standard, false, false, "", "", "JSON_QUOTE JSON_KEY_SUFFIX"},
  };
  for (const Case& c : cases) {
    SplitLiterals split(c.split);
    CompatModeScope mode(c.mode);
    JsonSchemaConfig config;
    config.literal_key_merge_open = c.merge_open;
    config.literal_key_merge_close = c.merge_close;
    LowererFixture f(config);
    EXPECT_EQ(dump(f->lower_literal_key_colon_with_prefix(c.prefix, c.key)), c.expr) << c.key;
  }
}

// A key with regex meta characters, a quote and a backslash matches only
// itself, in the exact and the fused forms.
TEST(LiteralKeyColon, MetaCharactersMatchOnlyThemselves) {
  SplitLiterals split(false);
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  const std::string key = "a.b+(c)|d$\"\\";
  const std::string head = "\"a.b+(c)|d$\\\"\\\\\": ";
  const CompiledLanguage exact(language_of(*f, f->lower_literal_key_colon_with_prefix("", key)));
  EXPECT_TRUE(exact.matches(head));
  EXPECT_FALSE(exact.matches("\"aXb+(c)|d$\\\"\\\\\": "));
  EXPECT_FALSE(exact.matches("\"abb(c)|d$\\\"\\\\\": "));

  const CompiledLanguage literal(
      language_of(*f, f->lower_literal_key_colon_with_prefix_and_literal_value(", ", key, "null")));
  EXPECT_TRUE(literal.matches(", " + head + "null"));
  EXPECT_FALSE(literal.matches(head + "null"));
  const CompiledLanguage string(language_of(*f, f->lower_literal_key_colon_with_prefix_and_json_string("", key)));
  EXPECT_TRUE(string.matches(head + "\"x\\u00e9\\/\""));
  EXPECT_FALSE(string.matches(head + "\"x"));
  EXPECT_EQ(dump(f->lower_literal_key_colon_with_prefix_and_suffix("\t", "k", '[')),
            "\"\\t\" /\"k\": \\[/");
}

TEST(LiteralKeyColon, StringSchemaValues) {
  SplitLiterals split(false);
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f;
  // Only maxLength: never fused, the key and the value stay two items.
  auto bounded = f->lower_literal_key_colon_with_prefix_and_string_schema("", "k", StringSchema{0, 10, {}, {}});
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(dump(*bounded), "/\"k\": / json_string_char_bounded_wrapped_0_10_0");
  // A pattern: one pattern terminal for key and value, with its partition key.
  const StringSchema patterned{0, std::nullopt, "^[a-z]+$", {}};
  auto fused = f->lower_literal_key_colon_with_prefix_and_string_schema(", ", "k", patterned);
  ASSERT_TRUE(fused.has_value()) << fused.error().text;
  const std::string name = dump(*fused);
  EXPECT_TRUE(name.starts_with("json_property_string_value_")) << name;
  EXPECT_EQ(f->terminal_classes.at(name), JsonTerminalPartitionClass::Pattern);
  EXPECT_EQ(f->pattern_partition_keys.at(name), JsonPatternPartitionKey::from(patterned));
  const CompiledLanguage language(language_of(*f, *fused));
  EXPECT_TRUE(language.matches(", \"k\": \"abc\""));
  EXPECT_FALSE(language.matches(", \"k\": \"ab1\""));

  // On the runtime-dynamic road a partition key that two properties share
  // keeps the key terminal apart from the value.
  JsonSchemaConfig config;
  config.runtime_dynamic = true;
  LowererFixture dynamic(config);
  dynamic->shared_pattern_partition_keys.insert(JsonPatternPartitionKey::from(patterned));
  auto apart = dynamic->lower_literal_key_colon_with_prefix_and_string_schema("", "k", patterned);
  ASSERT_TRUE(apart.has_value());
  EXPECT_NE(apart->as<GrammarExpr::SequenceNode>(), nullptr) << dump(*apart);
}

// A fixture document with literal names and patterns collected.
LowererFixture with_document(std::set<std::string> names, std::vector<std::string> patterns) {
  LowererFixture f;
  f->shared_additional_excluded_keys = std::move(names);
  f->shared_additional_excluded_patterns = std::move(patterns);
  return f;
}

std::string key_colon(std::string_view key) { return "\"" + std::string(key) + "\": "; }

// Which of `keys` the language accepts as "key": , as a string of 0 and 1.
std::string accepted(const CompiledLanguage& language, const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += language.matches(key_colon(k)) ? '1' : '0';
  return out;
}

// Literal names a, ab and b; the pattern ^a matches a and ab: its terminal
// leaves both to the literal key terminals; an object that declares ab adds
// a back, not ab.
TEST(PatternKeyColon, OverlapWithLiteralNames) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f = with_document({"a", "ab", "b"}, {"^a"});
  const std::vector<std::string> keys = {"a", "ab", "b", "ax", "xa"};

  auto overlap = f->pattern_overlapping_literal_keys("^a");
  ASSERT_TRUE(overlap.has_value());
  EXPECT_EQ(*overlap, (std::vector<std::string>{"a", "ab"}));
  auto terminal = f->lower_pattern_key_colon_terminal("^a");
  ASSERT_TRUE(terminal.has_value()) << terminal.error().text;
  EXPECT_EQ(f->terminal_classes.at(dump(*terminal)), JsonTerminalPartitionClass::Pattern);
  EXPECT_EQ(accepted(CompiledLanguage(language_of(*f, *terminal)), keys), "00010");

  auto appearance = f->lower_pattern_key_colon_appearance("^a", {"ab", "b"});
  ASSERT_TRUE(appearance.has_value()) << appearance.error().text;
  EXPECT_EQ(accepted(CompiledLanguage(language_of(*f, *appearance)), keys), "10010");
  // Not declaring any of them: the shared overlap rule adds both back.
  auto open = f->lower_pattern_key_colon_appearance("^a", {"b"});
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(accepted(CompiledLanguage(language_of(*f, *open)), keys), "11010");

  // The same pattern and matching names again: the same rules.
  const size_t rules = f->rules.size();
  EXPECT_EQ(dump(*f->lower_pattern_key_colon_appearance("^a", {"ab"})), dump(*appearance));
  EXPECT_EQ(dump(*f->lower_pattern_key_colon_terminal("^a")), dump(*terminal));
  EXPECT_EQ(f->rules.size(), rules);
}

TEST(PatternKeyColon, MatchAnythingAndErrors) {
  {
    CompatModeScope mode(JsonStringCompatMode::Compat);
    LowererFixture f = with_document({}, {});
    EXPECT_EQ(rule_text(*f, dump(*f->lower_pattern_key_colon_terminal(".*"))),
              "JSON_KEY_STRING JSON_KEY_SEPARATOR");
    EXPECT_EQ(rule_text(*f, dump(*f->lower_pattern_key_colon_terminal(""))),
              "JSON_ADDITIONAL_KEY_STRING JSON_KEY_SEPARATOR");
  }
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f = with_document({"a"}, {});
  auto match = f->property_name_matches_pattern_cached("(", "a");
  ASSERT_FALSE(match.has_value());
  EXPECT_TRUE(match.error().starts_with("invalid patternProperties regex \"(\": ")) << match.error();
  // Failures are cached: the same text again.
  EXPECT_EQ(f->property_name_matches_pattern_cached("(", "b").error(), match.error());
  auto terminal = f->lower_pattern_key_colon_terminal("(");
  EXPECT_FALSE(terminal.has_value());
  EXPECT_TRUE(f->pattern_terminal_memo.empty());
}

TEST(PatternKeyColon, OversizedPatternDropsOnlyTheOverlap) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  LowererFixture f = with_document({"a"}, {});
  // Many distinct alternatives: more expression nodes than the engine allows.
  std::string big = "^(?:k0";
  for (int i = 1; i < 50000; ++i) {
    big += "|k" + std::to_string(i) + "b" + std::to_string(i * 31 % 99991) + "c" + std::to_string(i * 17 % 7919);
  }
  big += ")";
  auto compiled = f->property_name_matches_pattern_cached(big, "a");
  ASSERT_FALSE(compiled.has_value());
  ASSERT_TRUE(compiled.error().contains(kRegexSizeLimitText)) << compiled.error();
  auto overlap = f->pattern_overlapping_literal_keys(big);
  ASSERT_TRUE(overlap.has_value());
  EXPECT_TRUE(overlap->empty());
}

TEST(AdditionalKeyColon, EntryCases) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  {
    LowererFixture f = with_document({}, {});
    EXPECT_EQ(dump(*f->lower_additional_key_colon({}, {})), "JSON_STRING JSON_KEY_SEPARATOR");
    EXPECT_EQ(dump(*f->lower_additional_key_colon({}, {".*"})), "");
    EXPECT_EQ(dump(*f->lower_additional_key_colon({}, {""})), "");
  }
  // Fixed names, no patterns: base and excluded rule together match every key.
  LowererFixture f = with_document({"a", "b"}, {});
  auto all = f->lower_additional_key_colon({}, {});
  ASSERT_TRUE(all.has_value()) << all.error().text;
  EXPECT_EQ(accepted(CompiledLanguage(language_of(*f, *all)), {"a", "b", "c", ""}), "1111");
}

// The keys an object admits as additional ones, over both the shared and
// the expanded forms (share switch on and off) and the 256-name threshold.
TEST(AdditionalKeyColon, AdmitsExactlyTheUndeclaredKeys) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  struct Case {
    std::set<std::string> doc_names;
    std::vector<std::string> doc_patterns;
    std::set<std::string> excluded;
    std::vector<std::string> local;
    const char* accepted;  // over kKeys
  };
  const std::vector<std::string> keys = {"a", "ab", "b", "ax", "q", "zz"};
  const Case cases[] = {
      {{"a", "ab", "b"}, {}, {"b"}, {}, "110111"},
      {{"a", "ab", "b"}, {"^a"}, {"b"}, {}, "110111"},
      {{"a", "ab", "b"}, {"^a"}, {"ab", "b"}, {}, "100111"},
      {{"a", "ab", "b"}, {"^a"}, {"b"}, {"^a"}, "000011"},
      {{"a", "ab", "b"}, {"^a"}, {}, {"^a"}, "001011"},
      {{"a", "ab", "b"}, {"^a", "z"}, {"b"}, {"z"}, "110110"},
      // An excluded name that no document list holds is still refused.
      {{"a", "ab"}, {}, {"q"}, {}, "111101"},
      {{"a", "ab"}, {"^a"}, {"q"}, {}, "111101"},
  };
  for (const char* share : {"1", "0"}) {
    test_support::ScopedEnv env("ZORVANE_JSON_SCHEMA_SHARE_AP_ADDBACK", share);
    for (const Case& c : cases) {
      LowererFixture f = with_document(c.doc_names, c.doc_patterns);
      auto expr = f->lower_additional_key_colon(c.excluded, c.local);
      ASSERT_TRUE(expr.has_value()) << expr.error().text;
      EXPECT_EQ(accepted(CompiledLanguage(language_of(*f, *expr)), keys), c.accepted)
          << "share " << share << " excluded " << c.excluded.size() << " local " << c.local.size()
          << " case " << (&c - cases);
    }
  }
}

TEST(AdditionalKeyColon, SharedFormUpTo256LiteralNames) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  for (const size_t count : {size_t{256}, size_t{257}}) {
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) names.insert("n" + std::to_string(i));
    LowererFixture f = with_document(names, {});
    auto first = f->lower_additional_key_colon({"n1", "n2"}, {});
    auto second = f->lower_additional_key_colon({"n1", "n2"}, {});
    ASSERT_TRUE(first.has_value() && second.has_value());
    const bool shared = dump(*first).starts_with("json_additional_key_colon_local_");
    EXPECT_EQ(shared, count == 256) << dump(*first).substr(0, 80);
    if (shared) { EXPECT_EQ(dump(*first), dump(*second)); }
  }
}

}  // namespace
}  // namespace zorvane::json_schema

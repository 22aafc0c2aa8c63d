// Lowering whole documents: the supported keywords print as zorv, the
// others refuse the schema at their node, and hostile shapes (deep nesting,
// long or cyclic reference chains) end in errors or finite grammars.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/grammar/zorv/printer.hpp"
#include "zorvane/json_schema/driver.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {
namespace {

using test_support::ScopedEnv;

JsonValue parse(std::string_view text) {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

std::expected<NamedGrammar, SchemaImportError> lower(std::string_view text,
                                                     bool dynamic = true) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  JsonValue v = parse(text);
  return dynamic ? schema_to_named_grammar_for_runtime_dynamic(v, false)
                 : schema_to_named_grammar(v);
}

const NamedRule* find_rule(const NamedGrammar& g, std::string_view name) {
  for (const auto& r : g.rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string rule_text(const NamedGrammar& g, std::string_view name) {
  const NamedRule* r = find_rule(g, name);
  return r == nullptr ? "<missing>" : grammar::zorv::dump_nt_expr_with_flavor(r->expr);
}

TEST(JsonSchemaLower, SupportedSchemasPrintAsZorv) {
  struct Case {
    const char* schema;
    const char* root;  // the root rule's body as printed
  };
  const Case cases[] = {
      {"true", "json_value"},
      {"{}", "json_value"},
      {"false", ""},  // the choice with no alternatives
      {R"({"type": "string"})", "JSON_STRING"},
      {R"({"type": "integer"})", "JSON_INTEGER"},
      {R"({"type": ["string", "null"]})", "JSON_STRING | JSON_NULL"},
      {R"({"type": ["integer", "number"]})", "JSON_NUMBER"},
      {R"({"type": ["boolean", "array", "object"]})", "JSON_BOOL | json_array | json_object"},
      {R"({"anyOf": [{"type": "null"}, {"type": "boolean"}]})", "JSON_NULL | JSON_BOOL"},
      {R"({"oneOf": [{"type": "null"}, {"type": "number"}]})", "JSON_NULL | JSON_NUMBER"},
  };
  for (const Case& c : cases) {
    auto g = lower(c.schema);
    ASSERT_TRUE(g.has_value()) << c.schema << ": " << g.error().text;
    EXPECT_EQ(g->start, "start");
    EXPECT_EQ(rule_text(*g, "start"), "schema_root_0") << c.schema;
    EXPECT_EQ(rule_text(*g, "schema_root_0"), c.root) << c.schema;
    EXPECT_FALSE(grammar::zorv::to_zorv(*g).empty());
  }
}

TEST(JsonSchemaLower, TrueSchemaKeepsOnlyReachableBuiltins) {
  auto g = lower("true");
  ASSERT_TRUE(g.has_value());
  std::vector<std::string> names;
  for (const auto& r : g->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"JSON_STRING_CHAR", "JSON_STRING",
                                             "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR",
                                             "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array",
                                             "json_object", "json_value", "schema_root_0",
                                             "start"}));
  EXPECT_EQ(g->lexer_partitions.at("JSON_BOOL"), "json_literals");
  EXPECT_EQ(g->lexer_partitions.at("JSON_STRING"), "json_other");
  EXPECT_FALSE(g->lexer_partitions.contains("JSON_STRING_CHAR"));
  // Terminal simplification turned the one-byte separators' regexes into
  // nothing simpler, but literals written in rules are in json_literals.
  EXPECT_EQ(g->literal_lexer_partitions.at(std::vector<uint8_t>{'['}), "json_literals");
  // Without pruning every builtin stays.
  auto all = lower("true", /*dynamic=*/false);
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(find_rule(*all, "JSON_INTEGER"), nullptr);
  {
    ScopedEnv off("ZORVANE_DISABLE_EARLY_JSON_RULE_PRUNE", "");
    auto kept = lower("true");
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(find_rule(*kept, "JSON_INTEGER"), nullptr);
  }
}

TEST(JsonSchemaLower, LocalAndRecursiveReferences) {
  // $defs and definitions, one rule per target however often it is used.
  // (Array items: an anyOf would copy non-recursive targets into its branches.)
  auto g = lower(R"({"type": "array", "items": false,
                     "prefixItems": [{"$ref": "#/$defs/a"}, {"$ref": "#/$defs/a"},
                                     {"$ref": "#/definitions/b"}],
                     "$defs": {"a": {"type": "string"}},
                     "definitions": {"b": {"type": "null"}}})");
  ASSERT_TRUE(g.has_value()) << g.error().text;
  EXPECT_EQ(rule_text(*g, "schema_root_0"),
            "\"[\" (eps | JSON_ITEM_SEPARATOR ~+ ( schema_ref_1 ) | JSON_ITEM_SEPARATOR ~+ ( schema_ref_1 "
            "schema_ref_1 ) | JSON_ITEM_SEPARATOR ~+ ( schema_ref_1 schema_ref_1 schema_ref_2 )) \"]\"");
  EXPECT_EQ(rule_text(*g, "schema_ref_1"), "JSON_STRING");
  EXPECT_EQ(rule_text(*g, "schema_ref_2"), "JSON_NULL");

  // A $ref to the root is the root rule; a self-recursive definition refers
  // to its own rule.
  auto root = lower(R"({"anyOf": [{"type": "null"}, {"$ref": "#"}]})");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(rule_text(*root, "schema_root_0"), "JSON_NULL | schema_root_0");
  auto rec = lower(R"({"$ref": "#/$defs/list",
                       "$defs": {"list": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/list"}]}}})");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rule_text(*rec, "schema_ref_1"), "JSON_NULL | schema_ref_1");

  // A pure cycle terminates (its language is empty).
  auto cycle = lower(R"({"$ref": "#/$defs/a",
                         "$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}})");
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ(rule_text(*cycle, "schema_ref_1"), "schema_ref_2");
  EXPECT_EQ(rule_text(*cycle, "schema_ref_2"), "schema_ref_1");
}

TEST(JsonSchemaLower, UnsupportedKeywordsRefuseTheSchema) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"({"anyOf": [{"type": "null"}, {"type": "string"}], "not": {"type": "null"}})",
       "#: anyOf beside oneOf or not on the same schema is not supported"},
      {R"({"not": {"type": "null"}})",
       "#: not is only supported for mutually exclusive object-property anyOf branches"},
      {R"({"minLength": 1, "minimum": 0})",
       "#: untyped schemas with constraints for multiple primitive families are unsupported"},
      {R"({"$ref": "#/$defs/missing"})", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
  };
  for (const Case& c : cases) {
    auto g = lower(c.schema);
    ASSERT_FALSE(g.has_value()) << c.schema;
    EXPECT_EQ(g.error().text, c.error) << c.schema;
  }
  // With the coercion off, a oneOf whose branches may overlap is refused.
  ScopedEnv off("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0");
  auto g = lower(R"({"oneOf": [{"type": "null"}, {"type": ["null", "string"]}]})");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().text,
            "#: oneOf branches 0 and 1 are not provably disjoint: the grammar could not reject a "
            "value that matches both, so this oneOf is refused (oneOf coerced to anyOf, the "
            "default, accepts such values)");
}

TEST(JsonSchemaLower, DeepNestingAndLongReferenceChainsGiveErrors) {
  // Nesting beyond the reader's bound: a located error from the parser.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += R"({"anyOf": [)";
  deep += "true";
  for (int i = 0; i < 300; ++i) deep += "]}";
  auto parsed = parse_schema_json(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().text.starts_with("#: invalid JSON: recursion limit exceeded"))
      << parsed.error().text;

  // A chain of 2000 definitions each referring to the next: a located error
  // instead of a stack overflow.
  std::string chain = R"({"$ref": "#/$defs/d0", "$defs": {)";
  for (int i = 0; i < 2000; ++i) {
    chain += "\"d" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/d" + std::to_string(i + 1) +
             "\"}, ";
  }
  chain += R"("d2000": {"type": "null"}}})";
  {
    ScopedEnv big("ZORVANE_JSON_SCHEMA_ALLOW_LARGE", "1");
    auto g = lower(chain);
    ASSERT_FALSE(g.has_value());
    EXPECT_NE(g.error().text.find("deeper than 256 levels"), std::string::npos) << g.error().text;
    EXPECT_TRUE(g.error().text.starts_with("#/$defs/d")) << g.error().text;
  }
}

TEST(JsonSchemaLower, StructuralMemoSharesEqualNodes) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  auto doc = load_document(parse(R"({"anyOf": [{"type": "string"}, {"type": "string"}]})"));
  ASSERT_TRUE(doc.has_value());
  for (const char* disabled : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv env("ZORVANE_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", disabled);
    Lowerer lowerer(*doc, JsonSchemaConfig::from_env());
    lowerer.structural_memo_enabled = disabled == nullptr;
    lowerer.install_json_builtins();
    auto e = lowerer.lower_schema(doc->root);
    ASSERT_TRUE(e.has_value());
    // The root and the two branches: the second branch hits the memo.
    EXPECT_EQ(lowerer.memo_misses, disabled ? 3u : 2u);
    EXPECT_EQ(lowerer.memo_hits, disabled ? 0u : 1u);
    EXPECT_TRUE(lowerer.active_frames.empty());
  }
  EXPECT_TRUE(structural_memo_disabled() == false);
  {
    ScopedEnv env("ZORVANE_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", " TRUE ");
    EXPECT_TRUE(structural_memo_disabled());
  }
  for (const char* v : {"0", "false", "2", ""}) {
    ScopedEnv env("ZORVANE_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", v);
    EXPECT_FALSE(structural_memo_disabled()) << v;
  }
}

TEST(JsonSchemaLower, RevisitingAnUnresolvedStateIsRefused) {
  SchemaDocument doc{Schema::make_true("#"), {}, {}};
  Lowerer lowerer(doc, JsonSchemaConfig{});
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::Null};
  Schema node = Schema::assertions("#/x", a);
  StructuralSchemaCacheKey key{node, JsonTerminalPartitionClass::Other, false, {}};
  key.schema.normalize_locations_relative_to("#/x");
  lowerer.active_frames.push_back({structural_key_hash(key), key, 0});
  auto e = lowerer.lower_schema(node);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text,
            "#/x: recursive schema constraint revisits an unresolved lowering state; this "
            "recursive constraint specialization is not supported");
}

TEST(JsonSchemaLower, CompatibilityModeChangesObjectKeys) {
  for (auto mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    CompatModeScope scope(mode);
    auto g = schema_to_named_grammar_for_runtime_dynamic(parse("true"), false);
    ASSERT_TRUE(g.has_value());
    const bool compat = mode == JsonStringCompatMode::Compat;
    EXPECT_EQ(find_rule(*g, "JSON_KEY_STRING") != nullptr, compat);
    // Nothing refers to the additional-key character class: pruned.
    EXPECT_EQ(find_rule(*g, "JSON_ADDITIONAL_KEY_STRING_CHAR"), nullptr);
    auto prepared = *g;
    ASSERT_TRUE(prepare_named_grammar(prepared).has_value());
  }
}

TEST(JsonSchemaLower, ImportProfileLinesOnlyOnSuccess) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  auto ok = lower(R"({"type": "null"})");
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(out.find("[zorvane/profile][json_schema_import] preflight_ms="), std::string::npos);
  EXPECT_NE(out.find("[zorvane/profile][json_schema_lower_document] setup_ms="), std::string::npos);
  EXPECT_NE(out.find("[zorvane/profile][json_schema_structural_memo] hits=0 misses=1 entries=1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[zorvane/profile][json_schema_lower_finish] root_lower_ms="),
            std::string::npos);
  testing::internal::CaptureStderr();
  auto bad = lower(R"({"not": {"type": "null"}})");
  out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(out.find("json_schema_import"), std::string::npos) << out;
  EXPECT_EQ(out.find("json_schema_lower_document"), std::string::npos) << out;
  EXPECT_EQ(out.find("json_schema_lower_finish"), std::string::npos) << out;
}


TEST(JsonSchemaLower, DumpPrintsZorvThatReadsBack) {
  auto g = lower(R"({"anyOf": [{"$ref": "#/$defs/pair"}, {"type": "null"}],
                     "$defs": {"pair": {"type": ["string", "array"]}}})", /*dynamic=*/false);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(prepare_named_grammar_for_dump(*g).has_value());
  std::string text = grammar::zorv::to_zorv(*g);
  EXPECT_TRUE(text.starts_with("start start;\nlexer group json_literals ::= JSON_BOOL, "
                              "JSON_ITEM_SEPARATOR, JSON_KEY_SEPARATOR, JSON_NULL, @literals;\n"
                              "lexer group json_other ::= JSON_INTEGER, JSON_NUMBER, JSON_STRING;\n"))
      << text;
  // The anyOf copies the referenced branch in.
  EXPECT_TRUE(text.ends_with("nt schema_root_0 ::= JSON_STRING | json_array | JSON_NULL;\n"
                             "nt start ::= schema_root_0;\n"))
      << text;
  auto back = grammar::zorv::from_zorv(text);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << text;
  EXPECT_EQ(grammar::zorv::to_zorv(*back), text);
}


// Random documents over schema keywords: the import answers a grammar or an
// error, never crashes, and a grammar always prepares and lowers.
std::string random_schema(std::mt19937& rng, int depth) {
  static const char* kKeys[] = {"type", "anyOf", "oneOf", "allOf", "$ref", "$defs", "items",
                                "properties", "enum", "const", "not", "minimum", "pattern",
                                "definitions", "required", "additionalProperties", "x"};
  static const char* kLeaves[] = {"true", "false", "null", "1", "-2", "1.5", "\"string\"",
                                  "\"null\"", "\"integer\"", "\"#\"", "\"#/$defs/a\"",
                                  "\"#/definitions/b\"", "[]", "{}", "[\"string\", \"null\"]"};
  std::uniform_int_distribution<int> pick(0, 9);
  if (depth == 0 || pick(rng) < 3) return kLeaves[rng() % std::size(kLeaves)];
  if (pick(rng) < 3) {
    std::string out = "[";
    int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + random_schema(rng, depth - 1);
    return out + "]";
  }
  std::string out = "{";
  int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    std::string key = kKeys[rng() % std::size(kKeys)];
    if (key == "$defs" || key == "definitions") {
      out += (i ? ", " : "") + ("\"" + key + "\": {\"a\": " + random_schema(rng, depth - 1) +
                               ", \"b\": " + random_schema(rng, depth - 1) + "}");
    } else {
      out += (i ? ", " : "") + ("\"" + key + "\": " + random_schema(rng, depth - 1));
    }
  }
  return out + "}";
}

TEST(JsonSchemaLower, RandomDocumentsNeverCrash) {
  std::mt19937 rng(29);
  int lowered = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = random_schema(rng, 4);
    auto v = parse_schema_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    CompatModeScope scope(i % 2 ? JsonStringCompatMode::Compat : JsonStringCompatMode::Standard);
    auto g = schema_to_named_grammar_for_runtime_dynamic(*v, false);
    if (!g) {
      EXPECT_FALSE(g.error().text.empty()) << text;
      continue;
    }
    ++lowered;
    ASSERT_TRUE(prepare_named_grammar(*g).has_value()) << text;
    auto flat = grammar::lower(*g);
    ASSERT_TRUE(flat.has_value()) << text << ": " << flat.error().message();
  }
  EXPECT_GT(lowered, 30);
}

}  // namespace
}  // namespace zorvane::json_schema

// The conformance table on the dynamic road: each schema is lowered through
// the runtime-dynamic entry, prepared, flattened and compiled with the
// Llama-3 vocabulary. A valid instance, split into tokens by greedy longest
// match, is accepted token by token (each token in the mask before its
// commit, accepting at the end); an invalid or non-canonical one is refused
// at some token (not in the mask, or its commit fails) or does not end
// accepting.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "json_schema/conformance_table.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/dynamic_constraint/dynamic_compile.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {
namespace {

// Greedy longest-match split of `text` into token ids.
std::vector<uint32_t> greedy_tokens(const std::map<std::string, uint32_t, std::less<>>& by_bytes,
                                    size_t max_len, std::string_view text) {
  std::vector<uint32_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = std::min(max_len, text.size() - pos);
    for (; len > 0; --len) {
      auto it = by_bytes.find(text.substr(pos, len));
      if (it != by_bytes.end()) {
        out.push_back(it->second);
        break;
      }
    }
    if (len == 0) return {};  // not tokenizable
    pos += len;
  }
  return out;
}

struct TokenTable {
  std::map<std::string, uint32_t, std::less<>> by_bytes;
  size_t max_len = 0;
};

const TokenTable& llama3_tokens() {
  static const TokenTable table = [] {
    TokenTable t;
    for (const auto& e : zorvane::testing::llama3_vocab().entries()) {
      std::string bytes(e.bytes.begin(), e.bytes.end());
      t.max_len = std::max(t.max_len, bytes.size());
      t.by_bytes.emplace(std::move(bytes), e.id);
    }
    return t;
  }();
  return table;
}

Result<dynamic_constraint::DynamicConstraint> compile_schema(std::string_view schema_text) {
  auto schema = parse_schema_json(schema_text);
  if (!schema) return std::unexpected(Error::grammar_parse(schema.error().text));
  auto named = schema_to_named_grammar_for_runtime_dynamic(*schema, false);
  if (!named) return std::unexpected(Error::grammar_parse(named.error().text));
  auto prepared = prepare_named_grammar(*named);
  if (!prepared) return std::unexpected(prepared.error());
  auto flat = grammar::lower(*named);
  if (!flat) return std::unexpected(flat.error());
  return dynamic_constraint::compile_dynamic(std::move(*flat), zorvane::testing::llama3_vocab());
}

enum class Walk { Accepted, RefusedToken, NotAccepting };

Walk walk(const dynamic_constraint::DynamicConstraint& c, const std::vector<uint32_t>& tokens) {
  auto state = c.start();
  EXPECT_TRUE(state.has_value());
  if (!state) return Walk::RefusedToken;
  std::vector<uint32_t> mask(c.mask_len());
  for (uint32_t t : tokens) {
    auto filled = state->fill_mask(mask);
    EXPECT_TRUE(filled.has_value());
    const bool allowed = (mask[t / 32] >> (t % 32)) & 1;
    if (!allowed) return Walk::RefusedToken;
    if (!state->commit_token(t).has_value()) {
      ADD_FAILURE() << "token " << t << " was in the mask but its commit failed";
      return Walk::RefusedToken;
    }
  }
  auto accepting = state->is_accepting();
  EXPECT_TRUE(accepting.has_value());
  return accepting.value_or(false) ? Walk::Accepted : Walk::NotAccepting;
}

TEST(JsonSchemaDynamicRoad, ConformanceTableTokenByToken) {
  const vocab::Vocab& vocab = zorvane::testing::llama3_vocab();
  if (vocab.entries().empty()) GTEST_SKIP() << "Llama-3 vocabulary missing";
  const auto& [by_bytes, max_len] = llama3_tokens();

  const std::vector<JsonValue> cases = load_conformance_table(ZORVANE_JSON_SCHEMA_CASES_DIR);
  size_t valid_instances = 0;
  size_t other_instances = 0;
  for (const JsonValue& c : cases) {
    for (const char* key : {"valid", "invalid", "noncanonical"}) {
      if (const JsonValue* list = c.find(key)) {
        (key == std::string_view("valid") ? valid_instances : other_instances) +=
            list->items().size();
      }
    }
  }
  size_t accepted = 0;
  size_t refused = 0;
  size_t tokens_walked = 0;
  for (auto mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    CompatModeScope scope(mode);
    for (const JsonValue& c : cases) {
      SCOPED_TRACE(c.find("name")->string_value());
      auto named = schema_to_named_grammar_for_runtime_dynamic(*c.find("schema"), false);
      ASSERT_TRUE(named.has_value()) << named.error().text;
      ASSERT_TRUE(prepare_named_grammar(*named).has_value());
      auto flat = grammar::lower(*named);
      ASSERT_TRUE(flat.has_value()) << flat.error().message();
      auto compiled = dynamic_constraint::compile_dynamic(std::move(*flat), vocab);
      if (!compiled && compiled.error().message().find("has an empty language") != std::string::npos) {
        // A schema that admits nothing is refused at compile time: right
        // exactly when its entry lists no valid instance. Its other
        // instances count as refused.
        const JsonValue* valid = c.find("valid");
        EXPECT_TRUE(valid == nullptr || valid->items().empty());
        for (const char* key : {"invalid", "noncanonical"}) {
          if (const JsonValue* list = c.find(key)) refused += list->items().size();
        }
        continue;
      }
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
      auto check = [&](std::string_view key, bool valid) {
        const JsonValue* list = c.find(key);
        if (list == nullptr) return;
        for (const auto& t : list->items()) {
          const std::string& text = t.string_value();
          auto tokens = greedy_tokens(by_bytes, max_len, text);
          ASSERT_FALSE(tokens.empty()) << text;
          Walk w = walk(*compiled, tokens);
          tokens_walked += tokens.size();
          (w == Walk::Accepted ? accepted : refused) += 1;
          if (valid) {
            EXPECT_EQ(w, Walk::Accepted) << text;
          } else {
            EXPECT_NE(w, Walk::Accepted) << text;
          }
        }
      };
      check("valid", true);
      check("invalid", false);
      check("noncanonical", false);
    }
  }
  // Every instance of the table was walked, in both string modes.
  EXPECT_EQ(accepted, 2 * valid_instances);
  EXPECT_EQ(refused, 2 * other_instances);
  EXPECT_GT(tokens_walked, 100u);
}

// Recursion through "$ref" (to a definition and to the root) compiles to a
// finite grammar on the road; such unguarded recursion is outside what a
// validator can check, so it is not in the table.
TEST(JsonSchemaDynamicRoad, RecursiveReferencesCompile) {
  if (zorvane::testing::llama3_vocab().entries().empty()) GTEST_SKIP() << "Llama-3 vocabulary missing";
  CompatModeScope scope(JsonStringCompatMode::Standard);
  auto compiled = compile_schema(R"({
    "$defs": {"alias": {"anyOf": [{"$ref": "#"}, {"$ref": "#/$defs/alias"}]}},
    "anyOf": [{"type": "string"}, {"type": "integer"}, {"$ref": "#/$defs/alias"}]})");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  const auto& [by_bytes, max_len] = llama3_tokens();
  EXPECT_EQ(walk(*compiled, greedy_tokens(by_bytes, max_len, "\"user-17\"")), Walk::Accepted);
  EXPECT_EQ(walk(*compiled, greedy_tokens(by_bytes, max_len, "17")), Walk::Accepted);
  EXPECT_NE(walk(*compiled, greedy_tokens(by_bytes, max_len, "null")), Walk::Accepted);
  EXPECT_NE(walk(*compiled, greedy_tokens(by_bytes, max_len, "1.5")), Walk::Accepted);
}

}  // namespace
}  // namespace zorvane::json_schema

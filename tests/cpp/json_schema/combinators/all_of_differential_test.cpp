// allOf differential: random conjunctions of strings, numbers, arrays,
// literal sets, not, anyOf and nested allOf, lowered to grammars and compared on a fixed
// pool of instances with the value checker of the enum lowering, which
// evaluates the schema tree directly. A schema may be refused; one that
// lowers must agree on every instance.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json_schema/schema_language_cases.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {
namespace {

// Canonical texts (the one spacing the grammars accept).
const char* const kInstances[] = {
    R"("")", R"("a")", R"("b")", R"("ab")", R"("ba")", R"("aab")", R"("abab")", R"("bbb")", "0", "1", "2",
    "-1", "3", "1.5", "-2.5", "null", "true", "[]", "[1]", R"(["a"])", "[1, 2]", R"([1, "a"])", R"(["ab", "b", "a"])", "{}"};

// Random schema texts from a seed: keyword lists joined into objects.
class RandomSchemaText {
 protected:
  explicit RandomSchemaText(uint32_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // "{k1, k2, ...}"
  static std::string members(const std::vector<std::string>& keywords) {
    std::string out = "{";
    for (size_t i = 0; i < keywords.size(); ++i) out += (i ? ", " : "") + keywords[i];
    return out + "}";
  }
  // An allOf of 2 to 1 + `most` branches.
  template <class Branch>
  std::string all_of(int most, Branch branch) {
    const int n = 2 + pick(most);
    std::vector<std::string> branches;
    for (int i = 0; i < n; ++i) branches.push_back(branch());
    std::string list = "[";
    for (size_t i = 0; i < branches.size(); ++i) list += (i ? ", " : "") + branches[i];
    return R"("allOf": )" + list + "]";
  }

 private:
  std::mt19937 rng_;
};

class SchemaMaker : RandomSchemaText {
 public:
  explicit SchemaMaker(uint32_t seed) : RandomSchemaText(seed) {}

  std::string conjunction() {
    std::vector<std::string> kw{all_of(3, [&] { return branch(1); })};
    if (pick(4) == 0) kw.push_back(R"("type": )" + type());
    return members(kw);
  }

 private:
  std::string type() {
    const char* types[] = {R"("string")", R"("integer")", R"("array")", R"(["string", "null"])",
                           R"(["integer", "string"])", R"("number")"};
    return types[pick(6)];
  }

  std::string value() {
    const char* values[] = {R"("a")", R"("b")", R"("ab")", R"("ba")", R"("aab")", "1", "2", "-1", "null"};
    return values[pick(9)];
  }

  std::string keywords(int depth) {
    std::vector<std::string> kw;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      switch (pick(depth > 0 ? 12 : 9)) {
        case 0: kw.push_back(R"("type": )" + type()); break;
        case 1: kw.push_back(fmt::format(R"("minLength": {})", pick(4))); break;
        case 2: kw.push_back(fmt::format(R"("maxLength": {})", 1 + pick(3))); break;
        case 3: {
          const char* patterns[] = {R"("^a")", R"("b$")", R"("^[ab]*$")", R"("^.{2}$")", R"("a")"};
          kw.push_back(R"("pattern": )" + std::string(patterns[pick(5)]));
          break;
        }
        case 4: kw.push_back(fmt::format(R"("minimum": {})", pick(5) - 2)); break;
        case 5: kw.push_back(fmt::format(R"("maximum": {})", pick(5) - 1)); break;
        case 6: {
          std::string e = R"("enum": [)" + value();
          for (int k = pick(3); k > 0; --k) e += ", " + value();
          kw.push_back(e + "]");
          break;
        }
        case 7: {
          const char* items[] = {R"({"type": "integer"})", R"({"type": "string"})", R"({"maxLength": 1})",
                                 R"({"minimum": 1})"};
          kw.push_back(fmt::format(R"("items": {}, "minItems": {})", items[pick(4)], pick(2)));
          if (pick(2) == 0) kw.push_back(fmt::format(R"("maxItems": {})", 1 + pick(2)));
          break;
        }
        case 8: kw.push_back(R"("const": )" + value()); break;
        case 9: kw.push_back(R"("not": )" + branch(depth - 1)); break;
        case 10: kw.push_back(fmt::format(R"("anyOf": [{}, {}])", branch(depth - 1), branch(depth - 1))); break;
        case 11: kw.push_back(fmt::format(R"("allOf": [{}, {}])", branch(depth - 1), branch(depth - 1))); break;
      }
    }
    return members(kw);
  }

  std::string branch(int depth) { return keywords(depth); }
};

// Object conjunctions: property schemas, closed and schema-valued
// additionalProperties, patternProperties, required, member counts,
// propertyNames and anyOf of objects. Instances hold at most one member, so the declared order
// the grammars impose on members never matters.
const char* const kObjectInstances[] = {
    "{}", R"({"a": 1})", R"({"a": "s"})", R"({"a": null})", R"({"b": 1})", R"({"b": "s"})",
    R"({"x1": "s"})", R"({"x1": 1})", R"({"c": 1})", R"("a")", "1"};

class ObjectSchemaMaker : RandomSchemaText {
 public:
  explicit ObjectSchemaMaker(uint32_t seed) : RandomSchemaText(seed) {}

  std::string conjunction() { return members({all_of(2, [&] { return object(1); })}); }

 private:
  std::string value_schema(int depth) {
    const char* schemas[] = {R"({"type": "integer"})", R"({"type": "string"})", "{}", "true", "false",
                             R"({"minimum": 1})", R"({"type": ["string", "null"]})", R"({"not": {"type": "integer"}})"};
    if (depth > 0 && pick(4) == 0) return object(depth - 1);
    return schemas[pick(8)];
  }

  std::string object(int depth) {
    std::vector<std::string> kw;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      switch (pick(depth > 0 ? 10 : 9)) {
        case 9: kw.push_back(fmt::format(R"("anyOf": [{}, {}])", object(depth - 1), object(depth - 1))); break;
        case 0: kw.push_back(R"("type": "object")"); break;
        case 1: {
          std::string p = fmt::format(R"("properties": {{"a": {})", value_schema(depth));
          if (pick(2) == 0) p += fmt::format(R"(, "b": {})", value_schema(depth));
          kw.push_back(p + "}");
          break;
        }
        case 2: kw.push_back(pick(2) ? R"("required": ["a"])" : R"("required": ["b"])"); break;
        case 3: kw.push_back(R"("additionalProperties": )" + value_schema(0)); break;
        case 4: kw.push_back(R"("additionalProperties": false)"); break;
        case 5: kw.push_back(fmt::format(R"("patternProperties": {{"^x": {}}})", value_schema(0))); break;
        case 6: kw.push_back(fmt::format(R"("minProperties": {})", pick(2))); break;
        case 7: kw.push_back(fmt::format(R"("maxProperties": {})", pick(2))); break;
        case 8: kw.push_back(R"("propertyNames": {"pattern": "^[ab]"})"); break;
      }
    }
    return members(kw);
  }
};

// Lowers each schema text; where it lowers, the grammar and the value
// checker must agree on every instance. Returns how many lowered.
template <class Maker>
size_t compare_with_value_checker(uint32_t schemas, std::span<const char* const> instances) {
  size_t lowered = 0;
  for (uint32_t seed = 0; seed < schemas; ++seed) {
    const std::string text = Maker(seed).conjunction();
    SCOPED_TRACE(text);
    auto value = parse_schema_json(text);
    EXPECT_TRUE(value.has_value());
    if (!value) continue;
    auto document = load_document(*value);
    if (!document) continue;  // duplicate keys and the like
    auto g = lower_text(text);
    if (!g) continue;  // refused, never widened
    ++lowered;
    Lowerer checker(*document, JsonSchemaConfig{thread_compat_mode()});
    checker.ref_target_index["#"] = &document->root;
    testing::GrammarMatcher m(std::move(*g));
    for (const char* instance : instances) {
      auto v = parse_schema_json(instance);
      EXPECT_TRUE(v.has_value());
      std::set<std::string> visiting;
      auto want = checker.json_literal_satisfies_schema_inner(*v, document->root, visiting);
      EXPECT_TRUE(want.has_value()) << want.error().text;
      if (want) { EXPECT_EQ(m.accepts(instance), *want) << instance; }
    }
  }
  return lowered;
}

// Most schemas must lower, or the comparison says little. Standard mode
// only: the compatibility mode lowers untyped number keywords as numbers
// alone, which the value checker does not model.
TEST(AllOfDifferential, ValueConjunctionsAgreeWithTheValueChecker) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  EXPECT_GT(compare_with_value_checker<SchemaMaker>(1000, kInstances), 1000u * 2 / 3);
}

TEST(AllOfDifferential, ObjectConjunctionsAgreeWithTheValueChecker) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  EXPECT_GT(compare_with_value_checker<ObjectSchemaMaker>(600, kObjectInstances), 600u / 3);
}

}  // namespace
}  // namespace zorvane::json_schema

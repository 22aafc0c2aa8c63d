// The differential of anyOf/oneOf schemas against the jsonschema validator:
// choice_differential.json holds instances generated from each schema's
// branches and mutated, with the validator's verdicts
// (choice_differential.py makes and re-checks them). The lowered grammar
// must agree with every verdict, and disagree exactly on the listed limits.
// The grammar writes an object's members in one order (declared members
// first, in declared order); a value counts as accepted when one order of
// its members is, so the comparison is of values, not of member orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

#include "json_schema/grammar_matcher.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/json_writer.hpp"

namespace zorvane::json_schema {
namespace {

// The text in the grammar's spacing (one blank after each comma and colon).
std::string spaced(const JsonValue& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return v.bool_value() ? "true" : "false";
  if (v.is_number()) return *json_number_text(v);
  if (v.is_string()) return json_string_text(v.string_value());
  std::string out = v.is_array() ? "[" : "{";
  bool first = true;
  auto sep = [&] { out += first ? "" : ", "; first = false; };
  if (v.is_array()) {
    for (const JsonValue& item : v.items()) sep(), out += spaced(item);
    return out + "]";
  }
  for (const JsonMember& m : v.members()) sep(), out += json_string_text(m.key) + ": " + spaced(m.value);
  return out + "}";
}

// Some order of the top-level members is accepted.
bool accepts_in_some_order(testing::GrammarMatcher& m, const std::string& text) {
  if (m.accepts(text)) return true;
  auto value = parse_schema_json(text);
  if (!value || !value->is_object() || value->members().size() > 6) return false;
  const auto& members = value->members();
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  while (std::next_permutation(order.begin(), order.end())) {
    std::string t = "{";
    for (size_t i = 0; i < order.size(); ++i) {
      t += (i ? ", " : "") + json_string_text(members[order[i]].key) + ": " + spaced(members[order[i]].value);
    }
    if (m.accepts(t + "}")) return true;
  }
  return false;
}

TEST(ChoiceDifferential, GrammarAgreesWithTheValidator) {
  std::ifstream in(std::string(ZORVANE_JSON_SCHEMA_CASES_DIR) + "/combinators/choice_differential.json");
  ASSERT_TRUE(in.good());
  std::stringstream buf;
  buf << in.rdbuf();
  auto rows = parse_schema_json(buf.str());
  ASSERT_TRUE(rows.has_value());
  ASSERT_GE(rows->items().size(), 10u);
  for (const JsonValue& row : rows->items()) {
    SCOPED_TRACE(row.find("name")->string_value());
    test_support::ScopedEnv coerce("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF",
                                   row.find("coerce_one_of")->bool_value() ? "1" : "0");
    auto g = schema_to_named_grammar(*row.find("schema"));
    ASSERT_TRUE(g.has_value()) << g.error().text;
    testing::GrammarMatcher m(std::move(*g));
    for (const JsonValue& t : row.find("valid")->items()) {
      EXPECT_TRUE(accepts_in_some_order(m, t.string_value())) << t.string_value();
    }
    for (const JsonValue& t : row.find("invalid")->items()) {
      EXPECT_FALSE(accepts_in_some_order(m, t.string_value())) << t.string_value();
    }
    for (const JsonValue& limit : row.find("limits")->items()) {
      const std::string& t = limit.find("text")->string_value();
      EXPECT_NE(accepts_in_some_order(m, t), limit.find("validator")->bool_value())
          << t << " (" << limit.find("why")->string_value() << ")";
    }
  }
}

}  // namespace
}  // namespace zorvane::json_schema

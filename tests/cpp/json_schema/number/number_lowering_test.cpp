// Number lowering: the chosen forms (builtin, range regex, literal choice,
// multiple regex, remainder automaton, shared atoms), their languages
// against brute force, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_schema/grammar_language.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/number/number_lowering.hpp"

namespace zorvane::json_schema {
namespace {

NumberSchema integer(std::optional<double> lo, std::optional<double> hi,
                     std::optional<double> multiple = std::nullopt) {
  NumberSchema n;
  n.integer = true;
  n.minimum = lo;
  n.maximum = hi;
  n.multiple_of = multiple;
  return n;
}

NumberSchema decimal(std::optional<double> lo, std::optional<double> hi,
                     std::optional<double> multiple = std::nullopt) {
  NumberSchema n = integer(lo, hi, multiple);
  n.integer = false;
  return n;
}

GrammarExpr literals(std::vector<std::string> texts) {
  std::vector<GrammarExpr> items;
  for (const auto& t : texts) items.push_back(GrammarExpr::literal(t));
  return choice(std::move(items));
}

struct Fixture {
  SchemaDocument doc{Schema::make_true("#"), {}, {}};
  Lowerer lowerer{doc, JsonSchemaConfig{}};

  lexer::Expr language(const GrammarExpr& e) {
    std::map<std::string, lexer::Expr> terminals;
    for (const auto& rule : lowerer.rules) {
      terminals.emplace(rule.name, lexer::parse_regex(rule.expr.as<GrammarExpr::RegexNode>()->pattern, true));
    }
    return inline_rule(lowerer.rules, terminals, e, 1);
  }
};

TEST(NumberLowering, ChosenForms) {
  Fixture f;
  struct Case {
    NumberSchema schema;
    GrammarExpr want;
  };
  const Case cases[] = {
      {decimal(std::nullopt, std::nullopt), r("JSON_NUMBER")},
      {integer(std::nullopt, std::nullopt), r("JSON_INTEGER")},
      {decimal(0, 1), GrammarExpr::regex(R"((((0)(\.[0-9]+)?)|1(\.0+)?))")},
      {integer(0, 10, 3), literals({"0", "3", "6", "9"})},
      {integer(0, 10, 2.5), literals({"0", "5", "10"})},
      {integer(-5, 5, 2), literals({"-4", "-2", "0", "2", "4"})},
      {integer(0.5, 2.5), GrammarExpr::regex("([1-2])")},
      {integer(std::nullopt, std::nullopt, 100), GrammarExpr::regex("-?(0|[1-9][0-9]*00)")},
      {decimal(std::nullopt, std::nullopt, 0.25),
       GrammarExpr::regex(R"(-?(?:0|[1-9][0-9]*)(?:\.(?:0{1,2}|25|50{0,1}|75))?)")},
      {decimal(std::nullopt, std::nullopt, 0.01),
       GrammarExpr::regex(R"(-?(?:0|[1-9][0-9]*)(?:\.(?:[0-9]{1,2}))?)")},
      {decimal(std::nullopt, std::nullopt, 10), GrammarExpr::regex("-?(0|[1-9][0-9]*0)")},
  };
  for (const Case& c : cases) {
    auto got = f.lowerer.lower_number(c.schema);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want) << grammar::grammar_expr_kind_name(got->kind());
  }
  NumberSchema exclusive = integer(2, 2.5);
  exclusive.exclusive_minimum = exclusive.exclusive_maximum = true;
  EXPECT_EQ(*f.lowerer.lower_number(exclusive), choice({}));  // lo 3, hi 2
  // Wide spans: 1429 literals for 7 up to 10000, 201 for 5000 up to 1000000.
  auto sevens = f.lowerer.lower_number(integer(0, 10000, 7));
  ASSERT_EQ(sevens->as<GrammarExpr::ChoiceNode>()->alternatives.size(), 1429u);
  auto wide = f.lowerer.lower_number(integer(0, 1000000, 5000));
  ASSERT_EQ(wide->as<GrammarExpr::ChoiceNode>()->alternatives.size(), 201u);
  auto automaton = f.lowerer.lower_number(integer(0, 100000, 7));
  ASSERT_NE(automaton->as<GrammarExpr::IntersectNode>(), nullptr);
  EXPECT_NE(automaton->as<GrammarExpr::IntersectNode>()->left->as<GrammarExpr::LexerDfaNode>(), nullptr);
}

// Compatibility mode keeps negative multiples (no clamping to 0).
TEST(NumberLowering, CompatibilityModeKeepsNegativeMultiples) {
  SchemaDocument doc{Schema::make_true("#"), {}, {}};
  JsonSchemaConfig config;
  config.compat_mode = JsonStringCompatMode::Compat;
  Lowerer lowerer(doc, config);
  EXPECT_EQ(*lowerer.lower_number(integer(-5, 5, 2)), literals({"-4", "-2", "0", "2", "4"}));
}

TEST(NumberLowering, Errors) {
  Fixture f;
  struct Case {
    NumberSchema schema;
    const char* want;
  };
  const Case cases[] = {
      {integer(std::nullopt, std::nullopt, 5000),
       "integer multipleOf=5000 exceeds the exact remainder-state budget of 4096; supply finite "
       "bounds or a supported compact divisor"},
      {integer(std::nullopt, std::nullopt, 2.5), "integer multipleOf=2.5 is unsupported"},
      {decimal(std::nullopt, std::nullopt, 0.3),
       "multipleOf=0.3 for non-integer numbers is unsupported in the simple importer"},
      {decimal(std::nullopt, std::nullopt, 1.5),
       "multipleOf=1.5 for non-integer numbers is unsupported in the simple importer"},
      {decimal(std::nullopt, std::nullopt, 0.0625),
       "multipleOf=0.0625 for non-integer numbers is unsupported in the simple importer"},
      {integer(-1e300, 0), nullptr},
      {integer(0, 1e19), "integer bound 10000000000000000000 is outside the signed 64-bit range"},
      {decimal(1e-300, 1), "numeric bounds with this many digits need a regex nested deeper than 256 groups"},
      {decimal(0, 1e300), "Failed to parse right integer part: number too large to fit in target type"},
      // Contradictory bounds: integers are refused like numbers, also with multipleOf.
      {decimal(5, 3), "Invalid range: left (5) > right (3)"},
      {integer(5, 3), "Invalid range: left (5) > right (3)"},
      {integer(5.5, 3, 7), "Invalid range: left (5.5) > right (3)"},
  };
  for (const Case& c : cases) {
    auto got = f.lowerer.lower_number(c.schema);
    ASSERT_FALSE(got.has_value());
    if (c.want != nullptr) EXPECT_EQ(got.error().text, c.want);
    else EXPECT_TRUE(got.error().text.ends_with("is outside the signed 64-bit range")) << got.error().text;
  }
  NumberSchema point = integer(2, 2);
  point.exclusive_maximum = true;
  auto empty_point = f.lowerer.lower_number(point);
  ASSERT_FALSE(empty_point.has_value());
  EXPECT_EQ(empty_point.error().text, "Empty range when left equals right and not both inclusive");
  // The largest 64-bit integer reads as the double 2^63 and stands for itself.
  auto top = f.lowerer.lower_number(integer(9223372036854775807.0, std::nullopt));
  ASSERT_TRUE(top.has_value()) << top.error().text;
  EXPECT_TRUE(full_match(f.language(*top), "9223372036854775807"));
  EXPECT_FALSE(full_match(f.language(*top), "9223372036854775806"));
}

bool is_multiple_text(int64_t v, int64_t m) { return v % m == 0; }

// Each lowered form accepts exactly the multiples in range among the
// integer texts from -3000 to 3000 and near the bounds of wide ranges.
TEST(NumberLowering, IntegerMultiplesMatchBruteForce) {
  Fixture f;
  struct Case {
    NumberSchema schema;
    int64_t m;  // divisor in integers; 0 for "multiples of 2.5" (so of 5)
  };
  const Case cases[] = {
      {integer(std::nullopt, std::nullopt, 3), 3},  {integer(0, 10, 3), 3},
      {integer(std::nullopt, std::nullopt, 7), 7},  {integer(-2000, 100000, 7), 7},
      {integer(0, 10000, 7), 7},                   {integer(std::nullopt, std::nullopt, 100), 100},
      {integer(-250, 2999, 100), 100},             {integer(0, 1000000, 5000), 5000},
      {integer(-200, 200, 2.5), 5},              {integer(-20, std::nullopt, 4096), 4096},
  };
  std::vector<int64_t> values;
  for (int64_t v = -3000; v <= 3000; ++v) values.push_back(v);
  for (int64_t v = 99000; v <= 101000; ++v) values.push_back(v);
  for (int64_t v = 995000; v <= 1005000; v += 250) values.push_back(v);
  for (const Case& c : cases) {
    auto got = f.lowerer.lower_number(c.schema);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    const LanguageMatcher language(f.language(*got));
    const double lo = c.schema.minimum.value_or(-1e18);
    const double hi = c.schema.maximum.value_or(1e18);
    for (int64_t v : values) {
      const bool want = v >= lo && v <= hi && is_multiple_text(v, c.m);
      ASSERT_EQ(language(std::to_string(v)), want) << *c.schema.multiple_of << " " << v;
    }
    EXPECT_FALSE(language("03"));
    EXPECT_FALSE(language(""));
  }
}

// Decimal multiples of 1/n: every text of k/100 with up to two fraction
// digits is accepted only when it is a multiple, and its shortest text
// always; negative multiples included.
TEST(NumberLowering, DecimalMultiplesMatchBruteForce) {
  Fixture f;
  for (const auto& [m, step] : std::vector<std::pair<double, int>>{{0.25, 25}, {0.01, 1}, {0.5, 50},
                                                                   {0.2, 20}, {10, 1000}}) {
    auto got = f.lowerer.lower_number(decimal(std::nullopt, std::nullopt, m));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    const LanguageMatcher language(f.language(*got));
    for (int k = -3000; k <= 3000; ++k) {
      const int mag = std::abs(k);
      const std::string whole = (k < 0 ? "-" : "") + std::to_string(mag / 100);
      char frac[3];
      std::snprintf(frac, sizeof frac, "%02d", mag % 100);
      std::string shortest(frac);
      while (!shortest.empty() && shortest.back() == '0') shortest.pop_back();
      for (size_t digits = shortest.size(); digits <= 2; ++digits) {
        const std::string text = digits == 0 ? whole : whole + "." + std::string(frac, digits);
        const bool accepted = language(text);
        if (k % step != 0) {
          EXPECT_FALSE(accepted) << m << " " << text;
        }
        if (k % step == 0 && digits == shortest.size()) {
          EXPECT_TRUE(accepted) << m << " " << text;
        }
      }
    }
  }
}

TEST(NumberLowering, RemainderAutomatonForThree) {
  auto e = number::integer_modulo_expr(3);
  ASSERT_TRUE(e.has_value());
  const lexer::Expr language = lexer::Expr::dfa(e->as<GrammarExpr::LexerDfaNode>()->dfa);
  for (const char* t : {"0", "-0", "3", "12", "-9"}) EXPECT_TRUE(full_match(language, t)) << t;
  for (const char* t : {"03", "4", "", "-"}) EXPECT_FALSE(full_match(language, t)) << t;
  EXPECT_FALSE(number::integer_modulo_expr(4097).has_value());
}

SchemaDocument load(std::string_view text) {
  auto doc = load_document(*parse_schema_json(text));
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

TEST(NumberLowering, SharedIntegerAtoms) {
  using Atom = Lowerer::SharedIntegerAtom;
  const std::optional<int64_t> open;
  // One range: three atoms, the node is the middle one.
  SchemaDocument one = load(R"({"type": "integer", "minimum": 0, "maximum": 255})");
  auto atoms = number::collect_shared_integer_atoms(one);
  EXPECT_EQ(atoms, (std::vector<Atom>{{open, -1, "JSON_INTEGER_ATOM_0"},
                                      {0, 255, "JSON_INTEGER_ATOM_1"},
                                      {256, open, "JSON_INTEGER_ATOM_2"}}));
  Lowerer lowerer(one, JsonSchemaConfig{});
  lowerer.shared_integer_atoms = atoms;
  EXPECT_EQ(*lowerer.lower_number(integer(0, 255)), r("JSON_INTEGER_ATOM_1"));
  EXPECT_TRUE(lowerer.shared_integer_atoms_installed);
  ASSERT_EQ(lowerer.rules.size(), 3u);
  EXPECT_EQ(lowerer.rules[2].name, "JSON_INTEGER_ATOM_2");
  // Overlapping ranges share cut points 0, 5, 11, 21: five atoms.
  SchemaDocument two = load(R"({"type": "array", "prefixItems": [
      {"type": "integer", "minimum": 0, "maximum": 10},
      {"type": "integer", "minimum": 5, "maximum": 20}]})");
  atoms = number::collect_shared_integer_atoms(two);
  ASSERT_EQ(atoms.size(), 5u);
  Lowerer second(two, JsonSchemaConfig{});
  second.shared_integer_atoms = atoms;
  EXPECT_EQ(*second.lower_number(integer(0, 10)),
            choice({r("JSON_INTEGER_ATOM_1"), r("JSON_INTEGER_ATOM_2")}));
  EXPECT_EQ(*second.lower_number(integer(5, 20)),
            choice({r("JSON_INTEGER_ATOM_2"), r("JSON_INTEGER_ATOM_3")}));
  // A range that cuts an atom falls back to its own regex.
  EXPECT_EQ(*second.lower_number(integer(3, 7)), GrammarExpr::regex("([3-7])"));
  // A bound at the 64-bit limit leaves the document without atoms.
  SchemaDocument limit = load(R"({"anyOf": [{"type": "integer", "minimum": 0, "maximum": 3},
      {"type": "integer", "minimum": -9223372036854775808}]})");
  EXPECT_TRUE(number::collect_shared_integer_atoms(limit).empty());
}

}  // namespace
}  // namespace zorvane::json_schema

// The link grammar of a compiled table: round trips through the flat grammar
// on textbook grammars, and the metadata checks of flat grammars.
#include <gtest/gtest.h>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using grammar::Rule;
using grammar::Symbol;

Rule rule(uint32_t lhs, std::vector<Symbol> rhs) { return {lhs, std::move(rhs)}; }
Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

// root' (1) -> root (0); root -> a root | ε.
FlatLinkGrammar small_flat() {
  FlatLinkGrammar f;
  f.rules = std::make_shared<const std::vector<Rule>>(
      std::vector<Rule>{rule(1, {N(0)}), rule(0, {T(0), N(0)}), rule(0, {})});
  f.nonterminal_names = {"root", "root'"};
  f.terminal_count = 2;
  f.component_nonterminals = {2};
  f.scoped_ignores = {{1}};
  return f;
}

// Stack effects over one state and the given terminal coordinate.
boundary::CompilerEffects effects(uint32_t terminals) {
  boundary::CompilerEffects e;
  e.states = 1;
  e.terminals = terminals;
  e.accepting = {0};
  return e;
}

TEST(LinkGrammar, RoundTripsTextbookTables) {
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals),
                                                             glr::GlrTableConstruction::Lalr, false);
    ASSERT_TRUE(table) << g.name << ": " << table.error().display();
    table->skip_terminals = {1};
    auto built = LinkGrammar::from_compiler_table(*table, 0);
    ASSERT_TRUE(built && *built) << g.name;
    const LinkGrammar& lg = ***built;
    EXPECT_TRUE(lg.validate()) << g.name;
    EXPECT_EQ(*lg.flat()->rules, table->rules) << g.name;
    EXPECT_EQ(lg.flat()->nonterminal_names, table->nonterminal_display_names) << g.name;
    EXPECT_EQ(lg.flat()->scoped_ignores, (std::vector<std::vector<uint32_t>>{{0, 1}})) << g.name;
    EXPECT_EQ(lg.terminal_count, g.terminals) << g.name;
    EXPECT_EQ(lg.rule_count, table->rules.size()) << g.name;
    EXPECT_EQ(lg.root_nonterminal, table->rules[0].rhs[0].id) << g.name;
    EXPECT_FALSE(lg.root_has_empty_rule) << g.name;

    // A copy of the flat grammar with its own rule list reads back equal.
    auto copy = std::make_shared<FlatLinkGrammar>(*lg.flat());
    copy->rules = std::make_shared<const std::vector<Rule>>(*copy->rules);
    auto again = LinkGrammar::from_flat(copy);
    ASSERT_TRUE(again) << g.name;
    EXPECT_TRUE(*again == lg) << g.name;
    copy->nonterminal_names.back() += "x";
    EXPECT_FALSE(*LinkGrammar::from_flat(copy) == lg) << g.name;

    // Analysis over the flat rules sees the root as the start.
    std::vector<std::string> names(g.terminals, "t");
    auto analyzed = lg.analyze(names);
    EXPECT_EQ(analyzed.num_nonterminals, lg.nonterminal_count) << g.name;
    EXPECT_EQ(analyzed.nullable.count(lg.root_nonterminal), 0u) << g.name;
    EXPECT_EQ(analyzed.nullable.empty(), g.name != "nullable") << g.name;
  }
}

TEST(LinkGrammar, TableWithoutAugmentedRootHasNone) {
  glr::GLRTable table;
  table.num_terminals = 1;
  table.nonterminal_display_names = {"S"};
  for (auto rules : {std::vector<Rule>{}, std::vector<Rule>{rule(0, {T(0)})}, std::vector<Rule>{rule(0, {N(0), N(0)})}}) {
    table.rules = rules;
    auto got = LinkGrammar::from_compiler_table(table, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
}

TEST(LinkGrammar, RootEmptyRule) {
  auto with = LinkGrammar::from_flat(std::make_shared<FlatLinkGrammar>(small_flat()));
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->root_has_empty_rule);
  auto f = small_flat();
  f.root_nullable = true;
  f.rules = std::make_shared<const std::vector<Rule>>(std::vector<Rule>{rule(1, {N(0)}), rule(0, {T(0)})});
  auto without = LinkGrammar::from_flat(std::make_shared<FlatLinkGrammar>(f));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->root_has_empty_rule);
  EXPECT_TRUE(without->root_nullable);
}

TEST(LinkGrammar, FlatMetadataChecks) {
  const std::string bad = "invalid template composition grammar metadata";
  struct Case {
    const char* name;
    void (*edit)(FlatLinkGrammar&);
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"as built", [](FlatLinkGrammar&) {}, ""},
      {"no names", [](FlatLinkGrammar& f) { f.nonterminal_names.clear(); }, bad},
      {"no rules", [](FlatLinkGrammar& f) { f.rules = std::make_shared<const std::vector<Rule>>(); }, bad},
      {"components [1, 1] of 2", [](FlatLinkGrammar& f) {
         f.component_nonterminals = {1, 1};
         f.scoped_ignores = {{}, {}};
       }, ""},
      {"components sum short", [](FlatLinkGrammar& f) { f.component_nonterminals = {1}; }, bad},
      {"components past the names", [](FlatLinkGrammar& f) {
         f.component_nonterminals = {SIZE_MAX, 3};
         f.scoped_ignores = {{}, {}};
       }, bad},
      {"ignores per component", [](FlatLinkGrammar& f) { f.scoped_ignores = {}; }, bad},
      {"ignore outside", [](FlatLinkGrammar& f) { f.scoped_ignores = {{2}}; }, bad},
      {"control outside", [](FlatLinkGrammar& f) { f.control_terminals = {2}; }, bad},
      {"terminal symbol outside", [](FlatLinkGrammar& f) {
         f.rules = std::make_shared<const std::vector<Rule>>(std::vector<Rule>{rule(1, {N(0)}), rule(0, {T(2)})});
       }, bad},
      {"nonterminal symbol outside", [](FlatLinkGrammar& f) {
         f.rules = std::make_shared<const std::vector<Rule>>(std::vector<Rule>{rule(1, {N(2)})});
       }, bad},
      {"lhs outside", [](FlatLinkGrammar& f) {
         f.rules = std::make_shared<const std::vector<Rule>>(std::vector<Rule>{rule(1, {N(0)}), rule(2, {})});
       }, bad},
      {"rule 0 two symbols", [](FlatLinkGrammar& f) {
         f.rules = std::make_shared<const std::vector<Rule>>(std::vector<Rule>{rule(1, {N(0), N(0)})});
       }, "template composition grammar lacks its augmented root"},
      {"rule 0 a terminal", [](FlatLinkGrammar& f) {
         f.rules = std::make_shared<const std::vector<Rule>>(std::vector<Rule>{rule(1, {T(0)})});
       }, "template composition grammar lacks its augmented root"},
      {"stack effects", [](FlatLinkGrammar& f) { f.stack_effects = effects(2); }, ""},
      {"stack effects of another coordinate", [](FlatLinkGrammar& f) { f.stack_effects = effects(3); },
       "compiler stack effects disagree with grammar terminals"},
      {"broken stack effects first", [](FlatLinkGrammar& f) {
         f.stack_effects = effects(3);
         f.stack_effects->states = 0;
         f.nonterminal_names.clear();
       }, "invalid compiler stack-effect metadata"},
  };
  for (const auto& c : cases) {
    auto f = small_flat();
    c.edit(f);
    auto got = LinkGrammar::from_flat(std::make_shared<FlatLinkGrammar>(f));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(LinkGrammar, SetStackEffectsCopiesASharedFlatGrammar) {
  auto lg = LinkGrammar::from_flat(std::make_shared<FlatLinkGrammar>(small_flat()));
  ASSERT_TRUE(lg);
  LinkGrammar sharing = *lg;
  sharing.set_stack_effects(effects(2));
  EXPECT_FALSE(lg->flat()->stack_effects);  // the shared flat grammar is untouched
  EXPECT_EQ(sharing.flat()->stack_effects, effects(2));
  EXPECT_EQ(sharing.flat()->rules, lg->flat()->rules);
  EXPECT_FALSE(sharing == *lg);
  EXPECT_TRUE(sharing.validate());
  sharing.set_stack_effects(effects(3));
  EXPECT_EQ(sharing.validate().error(), "compiler stack effects disagree with grammar terminals");
  sharing.set_stack_effects(std::nullopt);
  EXPECT_TRUE(sharing == *lg);
}

TEST(LinkGrammar, RuleCountBound) {
  for (size_t count : {kMaxLinkGrammarRules, kMaxLinkGrammarRules + 1}) {
    auto f = small_flat();
    std::vector<Rule> rules(count, rule(0, {}));
    rules[0] = rule(1, {N(0)});
    f.rules = std::make_shared<const std::vector<Rule>>(std::move(rules));
    EXPECT_EQ(f.validate().has_value(), count == kMaxLinkGrammarRules) << count;
  }
}

TEST(LinkGrammar, ManifestChecks) {
  auto lg = LinkGrammar::from_flat(std::make_shared<FlatLinkGrammar>(small_flat()));
  ASSERT_TRUE(lg);
  EXPECT_TRUE(lg->validate_manifest());
  auto control_at_count = *lg;
  control_at_count.control_terminals = {lg->terminal_count};
  auto root_outside = *lg;
  root_outside.root_nonterminal = 2;
  auto no_rules = *lg;
  no_rules.rule_count = 0;
  for (const auto* g : {&control_at_count, &root_outside, &no_rules}) {
    auto got = g->validate_manifest();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "invalid template composition grammar metadata");
  }
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend

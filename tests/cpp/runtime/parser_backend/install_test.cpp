// Installing a prepared template parser, and the backend-neutral parser
// queries before and after the install.
#include <gtest/gtest.h>

#include <random>

#include "finite_automata/label_test_support.hpp"
#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/state/template_parser_install.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using finite_automata::unweighted_u32::testing::invariant_message;

std::shared_ptr<const glr::GLRTable> table_of(const std::string& text, uint32_t terminals) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(text, terminals),
                                                           glr::GlrTableConstruction::Lalr, false);
  EXPECT_TRUE(table) << table.error().display();
  return std::make_shared<const glr::GLRTable>(std::move(*table));
}

// A parser standing for `table`: its advance rows and its link grammar.
PreparedTemplateParser prepared_for(const glr::GLRTable& table) {
  auto parser = std::make_shared<TemplateParser>();
  parser->state_count = table.num_states;
  parser->terminal_count = table.num_terminals;
  parser->skip_terminals = table.skip_terminals;
  parser->possible = table.advance;
  if (auto lg = LinkGrammar::from_compiler_table(table, std::nullopt); lg && *lg) parser->link_grammar = **lg;
  PreparedTemplateParser p;
  p.templates.resize(table.num_terminals);
  p.templates[0] = std::make_shared<const artifact::CommitTemplateDfas>();
  p.templates[1] = p.templates[0];
  p.parser = std::move(parser);
  p.source_state_count = table.num_states;
  p.source_terminal_count = table.num_terminals;
  return p;
}

TEST(InstallTemplateParser, RefusesAParserPreparedFromAnotherTable) {
  const auto table = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  struct Case {
    const char* name;
    void (*edit)(Constraint&, PreparedTemplateParser&);
  };
  const std::vector<Case> cases = {
      {"state count", [](Constraint&, PreparedTemplateParser& p) { ++p.source_state_count; }},
      {"terminal count", [](Constraint&, PreparedTemplateParser& p) { --p.source_terminal_count; }},
      {"skip terminal gained", [](Constraint& c, PreparedTemplateParser&) {
         auto t = std::make_shared<glr::GLRTable>(*c.table.table);
         t->skip_terminals.insert(4);
         c.table.table = std::move(t);
       }},
      {"already installed", [](Constraint& c, PreparedTemplateParser& p) { c.template_parser = p.parser; }},
      {"no table", [](Constraint& c, PreparedTemplateParser&) { c.table.table.reset(); }},
  };
  for (const auto& k : cases) {
    Constraint c;
    c.table.table = table;
    auto p = prepared_for(*table);
    k.edit(c, p);
    const auto table_before = c.table.table;
    const auto parser_before = c.template_parser;
    auto got = install_prepared_template_parser(c, std::move(p));
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().display(),
              "Compilation error: prepared template parser no longer matches its source constraint")
        << k.name;
    EXPECT_EQ(c.table.table, table_before) << k.name;
    EXPECT_EQ(c.template_parser, parser_before) << k.name;
    EXPECT_TRUE(c.template_dfas_by_terminal.empty()) << k.name;
  }
}

// The queries answer alike on the LR table, on the same table with its
// advance rows dropped (the action-row walk, END as bit num_terminals), and
// on the installed template parser, which drops the table.
TEST(InstallTemplateParser, QueriesAgreeAcrossBackends) {
  std::mt19937 rng(33104);
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    auto built = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals),
                                                             glr::GlrTableConstruction::Lalr, false);
    ASSERT_TRUE(built) << g.name;
    built->control_terminals = {1};
    const auto table = std::make_shared<const glr::GLRTable>(std::move(*built));
    auto action_only = std::make_shared<glr::GLRTable>(*table);
    action_only->advance.clear();

    Constraint lr, walked, templated;
    lr.table.table = table;
    walked.table.table = action_only;
    templated.table.table = table;
    templated.deferred_table_rules_blob.emplace();
    auto prepared = prepared_for(*table);
    const auto first_template = prepared.templates[0];
    ASSERT_TRUE(install_prepared_template_parser(templated, std::move(prepared))) << g.name;
    EXPECT_FALSE(templated.table.table) << g.name;
    ASSERT_TRUE(templated.template_parser) << g.name;
    EXPECT_FALSE(templated.deferred_table_rules_blob) << g.name;
    ASSERT_EQ(templated.fast_template_dfas_by_terminal.size(), g.terminals) << g.name;
    EXPECT_EQ(templated.template_dfas_by_terminal[0], first_template) << g.name;
    ASSERT_TRUE(templated.fast_template_dfas_by_terminal[0]) << g.name;
    EXPECT_EQ(templated.fast_template_dfas_by_terminal[0]->source_template, first_template) << g.name;
    EXPECT_EQ(templated.fast_template_dfas_by_terminal[1], templated.fast_template_dfas_by_terminal[0]) << g.name;
    if (g.terminals > 2) { EXPECT_FALSE(templated.fast_template_dfas_by_terminal[2]) << g.name; }

    for (uint32_t state = 0; state <= table->num_states; ++state) {
      const auto row = parser_advance_row(lr, state);
      EXPECT_EQ(row.has_value(), state < table->num_states) << g.name;
      EXPECT_EQ(parser_advance_row(templated, state), row) << g.name << " state " << state;
      EXPECT_FALSE(parser_advance_row(walked, state)) << g.name;
      for (int probe = 0; probe < 8; ++probe) {
        lexer::BitSet terminals(g.terminals + 1);
        for (uint32_t t = 0; t <= g.terminals; ++t)
          if (rng() % 3 == 0) terminals.set(t);
        const bool expected = parser_advance_row_intersects(lr, state, terminals);
        EXPECT_EQ(parser_advance_row_intersects(walked, state, terminals), expected)
            << g.name << " state " << state;
        EXPECT_EQ(parser_advance_row_intersects(templated, state, terminals), expected)
            << g.name << " state " << state;
      }
    }
    for (const Constraint* c : {&lr, &walked, &templated}) {
      EXPECT_EQ(parser_control_terminals(*c), (std::set<uint32_t>{1})) << g.name;
      EXPECT_TRUE(parser_is_control_terminal(*c, 1)) << g.name;
      EXPECT_FALSE(parser_is_control_terminal(*c, 0)) << g.name;
    }
  }
}

// A copy shares its source's mask cache, whose keys name parser situations
// of the source's parser. Once the copy gets a template parser those keys
// mean something else: the copy must neither answer from the source's
// entries nor write into the source's cache.
TEST(InstallTemplateParser, CopyGettingAParserLeavesTheSourcesMaskCache) {
  const auto table = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  Constraint source;
  source.table.table = table;
  DynamicMaskVocab& vocab = source.dynamic_mask().dynamic_mask_vocab;
  vocab.all_original_token_words = std::make_shared<const std::vector<uint32_t>>(2, 0xFu);
  const DynamicMaskOwnedStateKey key = {{ExactLexerKey{3}, DynamicMaskParserPart{{{5, 7}, {}}}}};
  const auto any = [](const DynamicMaskOwnedStateKey& k) { return k.size() == 1; };
  const std::vector<uint32_t> lr_mask = {0x5u, 0x1u};
  vocab.cache_mask(key, 42, lr_mask, false);

  Constraint copy = source.clone();
  const auto cached = [&](const Constraint& c) {
    std::vector<uint32_t> out(2, 0);
    const bool hit = c.dynamic_mask().dynamic_mask_vocab.copy_cached_mask_with_predicate(42, any, out);
    return hit ? std::optional(out) : std::nullopt;
  };
  ASSERT_EQ(cached(copy), lr_mask);  // a plain copy shares the cache

  ASSERT_TRUE(install_prepared_template_parser(copy, prepared_for(*table)));
  EXPECT_EQ(cached(copy), std::nullopt);
  EXPECT_EQ(cached(source), lr_mask);

  const std::vector<uint32_t> template_mask = {0x3u, 0x0u};
  copy.dynamic_mask().dynamic_mask_vocab.cache_mask(key, 42, template_mask, false);
  EXPECT_EQ(cached(copy), template_mask);
  EXPECT_EQ(cached(source), lr_mask);
}

TEST(InstallTemplateParser, QueriesWithoutEitherBackendStop) {
  Constraint c;
  lexer::BitSet terminals(3);
  const std::string forbidden =
      "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this operation "
      "through native parser programs";
  EXPECT_EQ(invariant_message([&] { (void)parser_advance_row(c, 0); }), forbidden);
  EXPECT_EQ(invariant_message([&] { (void)parser_advance_row_intersects(c, 0, terminals); }), forbidden);
  EXPECT_EQ(invariant_message([&] { (void)parser_control_terminals(c); }), forbidden);

  // A template parser without link grammar has no control terminals.
  c.template_parser = std::make_shared<const TemplateParser>();
  EXPECT_TRUE(parser_control_terminals(c).empty());
  EXPECT_FALSE(parser_is_control_terminal(c, 0));
}

// A compiled table's parser, installed: the table is gone and the parser
// answers every advance query as the table did.
TEST(InstallTemplateParser, FromCompileAnswersLikeTheTable) {
  std::mt19937 rng(3310);
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    const auto table = table_of(g.text, g.terminals);
    Constraint lr, c;
    lr.table.table = table;
    c.table.table = table;
    c.ignore_terminal = g.terminals - 1;
    auto installed = install_template_parser_from_compile(c);
    if (!installed) {
      // Grammars with reduction cycles have no template parser; the table
      // stays and no half-installed parser is left.
      EXPECT_TRUE(g.name == "dangling else" || g.name == "ambiguous") << g.name << ": " << installed.error().display();
      EXPECT_EQ(c.table.table, table) << g.name;
      EXPECT_FALSE(c.template_parser) << g.name;
      continue;
    }
    EXPECT_FALSE(c.table.table) << g.name;
    ASSERT_TRUE(c.template_parser) << g.name;
    EXPECT_EQ(c.template_dfas_by_terminal.size(), g.terminals) << g.name;
    EXPECT_EQ(c.fast_template_dfas_by_terminal.size(), g.terminals) << g.name;
    // With its embedding and link grammar; the ignore terminal is the link
    // grammar's.
    EXPECT_TRUE(c.template_parser->embedding) << g.name;
    ASSERT_TRUE(c.template_parser->link_grammar) << g.name;
    EXPECT_EQ(c.template_parser->link_grammar->flat()->scoped_ignores,
              (std::vector<std::vector<uint32_t>>{{g.terminals - 1}}))
        << g.name;
    for (uint32_t state = 0; state <= table->num_states; ++state) {
      EXPECT_EQ(parser_advance_row(c, state), parser_advance_row(lr, state)) << g.name << " state " << state;
      for (int probe = 0; probe < 8; ++probe) {
        lexer::BitSet terminals(g.terminals + 1);
        for (uint32_t t = 0; t <= g.terminals; ++t)
          if (rng() % 3 == 0) terminals.set(t);
        EXPECT_EQ(parser_advance_row_intersects(c, state, terminals),
                  parser_advance_row_intersects(lr, state, terminals))
            << g.name << " state " << state;
      }
    }
    // Installed once: later installs and preparations leave it alone.
    const auto parser = c.template_parser;
    EXPECT_TRUE(install_template_parser_in_coordinate(c, true)) << g.name;
    EXPECT_EQ(c.template_parser, parser) << g.name;
    auto again = prepare_template_parser(c);
    ASSERT_TRUE(again) << g.name;
    EXPECT_FALSE(again->has_value()) << g.name;
  }
}

TEST(InstallTemplateParser, NoTemplateOnlyRoadForControlsOrCompositions) {
  const std::string closure =
      "Compilation error: template-only parser composition/control closure is not implemented; no LR fallback "
      "is permitted";
  auto controlled = std::make_shared<glr::GLRTable>(*table_of("S -> a S | a S b S | c", 3));
  controlled->control_terminals = {2};
  Constraint with_controls;
  with_controls.table.table = controlled;
  auto got = install_template_parser_from_compile(with_controls);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), closure);
  EXPECT_TRUE(with_controls.table.table);

  Constraint segmented;
  segmented.table.table = table_of("S -> A b; A -> a |", 2);
  auto& overlay = segmented.static_dynamic_overlay.emplace();
  overlay.segmented_parser_components.emplace_back();
  overlay.segmented_parser_links.emplace_back();
  overlay.segmented_mask_authoritative = true;
  EXPECT_TRUE(is_template_capable_segmented_composition(segmented));
  auto prepared = prepare_template_parser(segmented);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(),
            "Compilation error: prepared standalone template parser is not valid for segmented composition");
  got = install_template_parser_in_coordinate(segmented, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), closure);
  overlay.segmented_mask_authoritative = false;
  EXPECT_FALSE(is_template_capable_segmented_composition(segmented));
  EXPECT_TRUE(install_template_parser_in_coordinate(segmented, false));
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend

// Masks of a constraint whose LR table was replaced by an installed template
// parser against the masks of the same constraint with its table retained:
// equal at every state of random walks (a JSON grammar, and ambiguous
// left-recursive ones). Also: installing primes the first commits from a
// really filled mask, and leaves the constraint's saved and semantic fields
// as they were.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/state/state_test_support.hpp"
#include "test_support/template_grammar_cases.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/state/template_parser_install.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/runtime/state/initial_commit_priming.hpp"

namespace zorvane::runtime {
namespace {

using state_testing::has_bit;

using GrammarCase = zorvane::testing::TemplateGrammarCase;
std::vector<GrammarCase> cases() { return zorvane::testing::template_grammar_cases(); }

// The prepared constraint twice: with its LR table, and with the template
// parser installed in its place. Built apart, so that no cache a copy would
// share can answer for the template side.
std::pair<std::shared_ptr<const Constraint>, std::shared_ptr<const Constraint>> both_backends(
    const GrammarCase& g) {
  auto lr = state_testing::build_record(g.zorv, zorvane::testing::vocab_of(g.tokens));
  auto built = state_testing::build_record(g.zorv, zorvane::testing::vocab_of(g.tokens));
  EXPECT_TRUE(lr && built) << g.name;
  if (!lr || !built) return {};
  Constraint templated = std::move(*built);
  auto installed = parser_backend::install_template_parser_from_compile(templated);
  EXPECT_TRUE(installed) << g.name << ": " << installed.error().display();
  EXPECT_TRUE(templated.template_parser && !templated.table.table) << g.name;
  return {std::make_shared<const Constraint>(std::move(*lr)),
          std::make_shared<const Constraint>(std::move(templated))};
}

TEST(TemplateMask, MasksEqualThoseOfTheRetainedTable) {
  for (const GrammarCase& g : cases()) {
    auto [lr, templated] = both_backends(g);
    ASSERT_TRUE(lr && templated) << g.name;
    std::mt19937 rng(36122);
    size_t compared = 0;
    size_t rejected = 0;
    for (int round = 0; round < 60; ++round) {
      auto a = start(lr);
      auto b = start(templated);
      ASSERT_TRUE(a && b) << g.name;
      for (int step = 0; step < 20; ++step) {
        const std::string where = std::string(g.name) + " round " + std::to_string(round) + " step " +
                                  std::to_string(step);
        auto mb = b->mask();
        auto ma = a->mask();
        ASSERT_TRUE(ma) << where << ": " << ma.error().display();
        ASSERT_TRUE(mb) << where << ": " << mb.error().display();
        ASSERT_EQ(*mb, *ma) << where;
        ++compared;
        std::vector<uint32_t> allowed;
        for (uint32_t t = 0; t < g.tokens.size(); ++t) {
          if (has_bit(*ma, t)) allowed.push_back(t);
        }
        // Mostly allowed tokens, so the parse goes deep; now and then any
        // token, so both sides must reject alike.
        const bool any = allowed.empty() || rng() % 12 == 0;
        const uint32_t token =
            any ? static_cast<uint32_t>(rng() % g.tokens.size()) : allowed[rng() % allowed.size()];
        const auto ra = a->commit_token(token);
        const auto rb = b->commit_token(token);
        ASSERT_EQ(ra.has_value(), rb.has_value()) << where << " token " << g.tokens[token];
        if (!ra) {
          ++rejected;
          break;
        }
      }
    }
    EXPECT_GT(compared, 300u) << g.name;
    EXPECT_GT(rejected, 0u) << g.name;
  }
}

// The walk's parser queries on the template parser, at every parser position
// of random walks: the row candidates hold every admitted terminal (all of
// them and no more when flagged exact), the action test rejects only
// terminals that do not advance (and the end only where the stacks cannot
// finish), and a child exists exactly for the admitted terminals.
TEST(TemplateMask, WalkParserQueriesAgreeWithTheAdvance) {
  namespace dk = dynamic_kernel;
  for (const GrammarCase& g : cases()) {
    auto [lr, templated] = both_backends(g);
    ASSERT_TRUE(templated) << g.name;
    const Constraint& c = *templated;
    const uint32_t terminals = c.template_parser->terminal_count;
    std::mt19937 rng(36123);
    size_t rows = 0, rejections = 0;
    for (int round = 0; round < 12; ++round) {
      auto state = start(templated);
      ASSERT_TRUE(state) << g.name;
      for (int step = 0; step < 16; ++step) {
        for (const auto& [key, gss] : state->state_map()) {
          const dk::ParserStacks stacks = gss.apply<glr::Unit>([](const auto&) { return glr::Unit{}; });
          const lexer::BitSet admitted = dk::exact_parser_admission_for_stacks(c, stacks);
          ASSERT_EQ(admitted.len(), terminals) << g.name;
          for (uint32_t t = 0; t < terminals; ++t) {
            EXPECT_EQ(dk::parser_child(c, stacks, t).has_value(),
                      admitted.contains(t) || c.ignore_terminal == t)
                << g.name << " terminal " << t;
          }
          const auto q = dk::single_top_parser_state(stacks);
          if (!q) continue;
          if (auto cand = dk::parser_row_projection_candidates(c, stacks)) {
            ++rows;
            for (uint64_t t : admitted.iter_ones()) EXPECT_TRUE(cand->first.contains(t)) << g.name << " " << t;
            if (cand->second) { EXPECT_EQ(cand->first, admitted) << g.name; }
          }
          for (uint32_t t = 0; t < terminals; ++t) {
            if (!dk::parser_state_certainly_rejects(c, t, *q)) continue;
            ++rejections;
            EXPECT_FALSE(admitted.contains(t)) << g.name << " terminal " << t;
          }
          if (dk::parser_state_certainly_rejects(c, dk::kWalkNone, *q)) {
            EXPECT_FALSE(commit::parser_may_finish(c, gss)) << g.name;
          }
        }
        auto next = state->clone();
        ASSERT_TRUE(next);
        if (next->commit_token(static_cast<uint32_t>(rng() % g.tokens.size()))) state = std::move(next);
      }
    }
    EXPECT_GT(rows, 20u) << g.name;
    EXPECT_GT(rejections, 20u) << g.name;
  }
}

// Installing fills the initial mask through the template parser and primes
// commits from it: the parser advances (it was not asked before the
// install). Priming changes none of the saved or semantic fields.
TEST(TemplateMask, InstallPrimesFromAFilledMask) {
  auto lr = state_testing::build_record(cases()[0].zorv, zorvane::testing::vocab_of(cases()[0].tokens));
  ASSERT_TRUE(lr) << lr.error().display();
  Constraint c = *lr;
  auto prepared = parser_backend::prepare_template_parser(c);
  ASSERT_TRUE(prepared && *prepared);
  (*prepared)->parser->profile = true;
  const auto* parser = (*prepared)->parser.get();
  ASSERT_TRUE(parser_backend::install_prepared_template_parser(c, std::move(**prepared)));
  EXPECT_GT(parser->admissions.load() + parser->completions.load(), 0u);
  EXPECT_GT(parser->advances.load(), 0u);

  const auto templates = c.template_dfas_by_terminal;
  std::vector<artifact::CommitTemplateDfas> values;
  for (const auto& t : templates) values.push_back(*t);
  const uint64_t advances = parser->advances.load();
  prime_initial_commit_hot_path(c);
  EXPECT_GT(parser->advances.load(), advances);  // priming again does real work again
  EXPECT_EQ(c.template_dfas_by_terminal, templates);
  for (size_t t = 0; t < values.size(); ++t) EXPECT_EQ(*c.template_dfas_by_terminal[t], values[t]) << t;
  EXPECT_FALSE(c.table.table);
  EXPECT_FALSE(c.serialized_artifact_cache);
  EXPECT_EQ(c.token_bytes, lr->token_bytes);
  EXPECT_EQ(c.ignore_terminal, lr->ignore_terminal);

  // The installed constraint's first mask is the retained table's.
  auto shared_lr = std::make_shared<const Constraint>(std::move(*lr));
  auto shared_tpl = std::make_shared<const Constraint>(std::move(c));
  auto a = start(shared_lr);
  auto b = start(shared_tpl);
  ASSERT_TRUE(a && b);
  auto ma = a->mask();
  auto mb = b->mask();
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(*mb, *ma);
}

}  // namespace
}  // namespace zorvane::runtime

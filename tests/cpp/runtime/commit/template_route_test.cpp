// Commits through an installed template parser (no LR table) against the
// same grammar decoded with its LR table retained: random token sequences,
// compared after every token, with the commit engine's fast-path
// equivalence assertion and the template literal check switched on for the
// whole process. Also: priming at install, and broken templates reported as
// errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/template_grammar_cases.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/commit/template_language.hpp"
#include "zorvane/runtime/state/template_parser_install.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/dynamic_mask_entry.hpp"
#include "zorvane/runtime/state/initial_commit_priming.hpp"

namespace zorvane::runtime {
namespace {

using GrammarCase = testing::TemplateGrammarCase;
std::vector<GrammarCase> cases() { return testing::template_grammar_cases(); }

class TemplateRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both are read once per process, at the first commit and the first
    // template advance: set before either happens.
    fast_path_ = new test_support::ScopedEnv("ZORVANE_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE", "1");
    literal_ = new test_support::ScopedEnv("ZORVANE_DIAG_TEMPLATE_LITERAL", "");
  }
  static void TearDownTestSuite() {
    delete fast_path_;
    delete literal_;
  }
  static test_support::ScopedEnv* fast_path_;
  static test_support::ScopedEnv* literal_;
};
test_support::ScopedEnv* TemplateRoute::fast_path_ = nullptr;
test_support::ScopedEnv* TemplateRoute::literal_ = nullptr;

// The same constraint twice: with its LR table, and with the template parser
// installed in its place.
std::pair<Constraint, Constraint> both_backends(const GrammarCase& g) {
  auto lr = testing::constraint_from_zorv(g.zorv, testing::vocab_of(g.tokens));
  EXPECT_TRUE(lr) << g.name << ": " << lr.error().display();
  Constraint templated = *lr;
  auto installed = parser_backend::install_template_parser_from_compile(templated);
  EXPECT_TRUE(installed) << g.name << ": " << installed.error().display();
  return {std::move(*lr), std::move(templated)};
}

TEST_F(TemplateRoute, CommitsEqualThoseOfTheRetainedTable) {
  for (const GrammarCase& g : cases()) {
    auto [lr, templated] = both_backends(g);
    ASSERT_TRUE(templated.template_parser) << g.name;
    ASSERT_FALSE(templated.table.table) << g.name;
    ASSERT_TRUE(lr.table.table) << g.name;
    std::mt19937 rng(25132);
    const uint32_t vocab = static_cast<uint32_t>(g.tokens.size());
    size_t committed = 0;
    for (int round = 0; round < 40; ++round) {
      auto a = start(lr);
      auto b = start(templated);
      ASSERT_TRUE(a && b) << g.name;
      for (int step = 0; step < 24; ++step) {
        // Mostly tokens the table takes (so the parse goes deep), sometimes
        // any token (so rejections are compared too).
        std::vector<uint32_t> taken;
        for (uint32_t t = 0; t < vocab; ++t) {
          auto probe = a->clone();
          if (probe && probe->commit_token(t)) taken.push_back(t);
        }
        const bool any = taken.empty() || rng() % 6 == 0;
        const uint32_t token = any ? rng() % vocab : taken[rng() % taken.size()];
        const auto ra = a->commit_token(token);
        const auto rb = b->commit_token(token);
        ASSERT_EQ(ra.has_value(), rb.has_value())
            << g.name << " round " << round << " step " << step << " token " << g.tokens[token]
            << (rb ? "" : ": " + rb.error().display());
        if (!ra) {
          EXPECT_EQ(ra.error().display(), rb.error().display()) << g.name;
          break;
        }
        ++committed;
        ASSERT_EQ(commit::final_stacks(b->state_map()), commit::final_stacks(a->state_map()))
            << g.name << " round " << round << " step " << step;
        const auto acc_a = a->is_accepting();
        const auto acc_b = b->is_accepting();
        ASSERT_TRUE(acc_a && acc_b) << g.name;
        EXPECT_EQ(*acc_b, *acc_a) << g.name << " round " << round << " step " << step;
      }
    }
    EXPECT_GT(committed, 200u) << g.name;
  }
}


// A template whose PUSH phase carries a label without the push bit breaks
// the commit with the internal-invariant error, not a crash, and rejects
// the sequence.
TEST_F(TemplateRoute, BrokenTemplateIsAnError) {
  auto [lr, templated] = both_backends(cases()[0]);
  auto broken = std::make_shared<artifact::CommitTemplateDfas>(*templated.template_dfas_by_terminal[0]);
  artifact::LabelDfa push;
  push.add_state();
  push.add_state();
  push.states[0].transitions[5] = 1;  // no push bit
  push.states[1].is_accepting = true;
  broken->push = push;
  broken->pop_to_push.assign(broken->pop.states.size(), 0u);
  for (auto& t : templated.template_dfas_by_terminal) t = broken;
  templated.fast_template_dfas_by_terminal.clear();
  auto state = start(templated);
  ASSERT_TRUE(state);
  const auto r = state->commit_token(0);  // "{"
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Internal compiler invariant violated: commit template push DFA contains non-push label 5 at state 0");
  EXPECT_TRUE(state->state_map().empty());
}

// A terminal without a commit template on a template-only constraint.
TEST_F(TemplateRoute, MissingTemplateIsAnError) {
  auto [lr, templated] = both_backends(cases()[0]);
  templated.template_dfas_by_terminal.resize(1);
  auto state = start(templated);
  ASSERT_TRUE(state);
  const auto r = state->commit_token(2);  // "["
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Internal compiler invariant violated: complete template program must contain this terminal");
}

TEST(InitialCommitPriming, TokenChoice) {
  auto words_of = [](std::initializer_list<uint32_t> bits) {
    std::vector<uint32_t> w(2, 0);
    for (uint32_t b : bits) w[b / 32] |= 1u << (b % 32);
    return w;
  };
  std::vector<uint32_t> sixteen, seventeen;
  for (uint32_t t = 0; t < 17; ++t) (t < 16 ? sixteen : seventeen).push_back(t * 3);
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  std::vector<uint32_t> w16(2, 0), w17(2, 0);
  for (uint32_t b : sixteen) w16[b / 32] |= 1u << (b % 32);
  for (uint32_t b : seventeen) w17[b / 32] |= 1u << (b % 32);
  EXPECT_EQ(initial_commit_prime_token_ids(words_of({40, 3, 33})), (std::vector<uint32_t>{3, 33, 40}));
  EXPECT_EQ(initial_commit_prime_token_ids(words_of({})), std::vector<uint32_t>{});
  EXPECT_EQ(initial_commit_prime_token_ids(w16), sixteen);
  EXPECT_FALSE(initial_commit_prime_token_ids(w17));

  // With a template parser the 16 lowest of any number; without, nothing
  // past 16.
  Constraint plain, templated;
  templated.template_parser = std::make_shared<const parser_backend::TemplateParser>();
  EXPECT_EQ(initial_commit_prime_tokens(templated, w17), sixteen);
  EXPECT_EQ(initial_commit_prime_tokens(plain, w17), std::vector<uint32_t>{});
  EXPECT_EQ(initial_commit_prime_tokens(plain, words_of({5, 1})), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(initial_commit_prime_tokens(templated, words_of({5, 1})), (std::vector<uint32_t>{1, 5}));
}

// Installing primes the first commits from the initial mask (here scripted:
// "{", "}" which the parser rejects, "[" and "1"), and priming changes none
// of the constraint's saved or semantic fields.
TEST_F(TemplateRoute, InstallPrimesWithoutTrace) {
  auto lr = testing::constraint_from_zorv(cases()[0].zorv, testing::vocab_of(cases()[0].tokens));
  ASSERT_TRUE(lr);
  Constraint c = *lr;
  auto prepared = parser_backend::prepare_template_parser(c);
  ASSERT_TRUE(prepared && *prepared);
  (*prepared)->parser->profile = true;
  const auto* parser = (*prepared)->parser.get();
  int fills = 0;
  detail::set_dynamic_fill_hook_for_testing(
      [&](const ConstraintState&, std::span<uint32_t> body) -> Result<void> {
        ++fills;
        std::fill(body.begin(), body.end(), 0u);
        body[0] = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 10);
        return {};
      });
  ASSERT_TRUE(parser_backend::install_prepared_template_parser(c, std::move(**prepared)));
  EXPECT_EQ(fills, 1);
  EXPECT_GE(parser->advances.load(), 2u);  // "{" and "[" advance; "}" does not stop the rest

  const auto templates = c.template_dfas_by_terminal;
  const auto fast = c.fast_template_dfas_by_terminal;
  const auto parser_before = c.template_parser;
  std::vector<artifact::CommitTemplateDfas> values;
  for (const auto& t : templates) values.push_back(*t);
  prime_initial_commit_hot_path(c);
  detail::set_dynamic_fill_hook_for_testing(nullptr);
  EXPECT_EQ(c.template_dfas_by_terminal, templates);
  EXPECT_EQ(c.fast_template_dfas_by_terminal, fast);
  EXPECT_EQ(c.template_parser, parser_before);
  EXPECT_FALSE(c.table.table);
  EXPECT_FALSE(c.serialized_artifact_cache);
  for (size_t t = 0; t < values.size(); ++t) EXPECT_EQ(*c.template_dfas_by_terminal[t], values[t]) << t;
  EXPECT_EQ(c.token_bytes, lr->token_bytes);
  // The constraint decodes as before.
  auto state = start(c);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->commit_token(0));
}


// Evaluating a template on the language of a GSS gives the language of the
// GSS the stack advance produces (checked by key in one interner), on every
// GSS a random JSON commit sequence reaches and every terminal.
TEST_F(TemplateRoute, LanguageEvaluationMatchesTheStackAdvance) {
  auto [lr, templated] = both_backends(cases()[0]);
  std::mt19937 rng(25133);
  const uint32_t vocab = static_cast<uint32_t>(cases()[0].tokens.size());
  const uint32_t terminals = templated.template_parser->terminal_count;
  commit::TemplateAdvanceRuntime rt;
  size_t compared = 0;
  for (int round = 0; round < 12; ++round) {
    auto state = start(templated);
    ASSERT_TRUE(state);
    for (int step = 0; step < 16; ++step) {
      for (const auto& [key, gss] : state->state_map()) {
        for (uint32_t t = 0; t < terminals; ++t) {
          rt.begin_commit();
          const uint32_t in = rt.interner().key(gss);
          const auto [ok, out] = rt.advance_language(templated, t, in);
          ASSERT_TRUE(ok) << "terminal " << t;
          const auto advanced = commit::advance_parser_stacks(templated, gss, t);
          EXPECT_EQ(out, rt.interner().key(advanced)) << "round " << round << " step " << step << " terminal " << t;
          ++compared;
        }
      }
      auto next = state->clone();
      ASSERT_TRUE(next);
      if (next->commit_token(rng() % vocab)) state = std::move(next);
    }
  }
  EXPECT_GT(compared, 1000u);
}

TEST_F(TemplateRoute, LanguageEvaluationMemoAndBudget) {
  auto [lr, templated] = both_backends(cases()[0]);
  auto state = start(templated);
  ASSERT_TRUE(state);
  commit::TemplateAdvanceRuntime rt;
  const uint32_t start_language = rt.interner().key(state->state_map()[0].second);
  EXPECT_EQ(rt.advance_language(templated, 0, 0), std::make_pair(true, 0u));
  EXPECT_EQ(rt.calls(), 0u);  // the empty language asks nothing

  // A terminal that can start the document.
  uint32_t opener = 0;
  while (commit::advance_parser_stacks(templated, state->state_map()[0].second, opener).is_empty()) ++opener;
  const auto first = rt.advance_language(templated, opener, start_language);
  ASSERT_TRUE(first.first);
  EXPECT_NE(first.second, 0u);
  const uint64_t evaluations = rt.evaluations();
  const uint64_t hits = rt.memo_hits();
  EXPECT_EQ(rt.advance_language(templated, opener, start_language), first);
  EXPECT_EQ(rt.evaluations(), evaluations);
  EXPECT_EQ(rt.memo_hits(), hits + 1);

  // No template for the terminal: not ok, and nothing is spent.
  EXPECT_FALSE(rt.advance_language(templated, 1000, start_language).first);

  // States beyond the automaton count as evaluations and are not recorded:
  // past 1024 of them everything gives up until the next commit.
  const auto& fast = *templated.fast_template_dfas_by_terminal[0];
  for (int i = 0; i < 1100; ++i) (void)evaluate_template_language(fast, 0, commit::Phase::Pop, 1u << 30, start_language, rt);
  EXPECT_TRUE(rt.exhausted());
  EXPECT_EQ(rt.evaluations(), commit::TemplateAdvanceRuntime::kBudget);
  EXPECT_FALSE(rt.advance_language(templated, 0, start_language).first);
  rt.begin_commit();
  EXPECT_FALSE(rt.exhausted());
  EXPECT_EQ(rt.calls(), 0u);
  EXPECT_EQ(rt.evaluations(), 0u);
  const uint32_t again = rt.interner().key(state->state_map()[0].second);
  EXPECT_EQ(rt.advance_language(templated, opener, again), std::make_pair(true, rt.interner().key(
      commit::advance_parser_stacks(templated, state->state_map()[0].second, opener))));
}

// A template whose POP start accepts and does nothing else gives back the
// input language.
TEST(TemplateLanguage, AcceptingStartKeepsTheLanguage) {
  Constraint c;
  auto t = std::make_shared<artifact::CommitTemplateDfas>();
  t->pop.add_state();
  t->pop.states[0].is_accepting = true;
  c.template_dfas_by_terminal = {t};
  commit::TemplateAdvanceRuntime rt;
  const auto gss = ParserGss::from_stacks({{{0, 4}, {}}, {{0, 5, 6}, {}}});
  const uint32_t in = rt.interner().key(gss);
  EXPECT_EQ(rt.advance_language(c, 0, in), std::make_pair(true, in));
}

}  // namespace
}  // namespace zorvane::runtime

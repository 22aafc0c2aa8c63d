// Differential tests over random grammars and LALR tables: after every
// terminal of a random string the advance equals the reference over explicit
// stacks, survives exactly when the prefix can still be completed, finishes
// exactly on sentences, the profiled advance gives the same stacks, and the
// admission queries equal trying each terminal with the reference. Ambiguous
// grammars with exponentially many parses stay small through sharing.
#include <gtest/gtest.h>

#include <random>

#include "glr/parser/parser_test_support.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/glr/parser/admission.hpp"
#include "zorvane/glr/parser/advance.hpp"

namespace zorvane::glr {
namespace {

using testing::Cfg;
using testing::stacks_of;

ParserGSS start_stacks() { return ParserGSS::from_single_stack({0}, TerminalsDisallowed()); }

// Every nonterminal gets a rule of terminals only (so all are productive),
// then random rules; a one-symbol rule names only a later nonterminal, so no
// chain of unit rules cycles.
Cfg random_grammar(std::mt19937& rng) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  Cfg g;
  g.num_terminals = 2 + pick(3);
  g.num_nonterminals = 1 + pick(4);
  for (uint32_t a = 0; a < g.num_nonterminals; ++a) {
    std::vector<uint32_t> base;
    for (uint32_t k = 1 + pick(2); k > 0; --k) base.push_back(pick(g.num_terminals));
    g.rules.emplace_back(a, base);
    for (uint32_t r = pick(3); r > 0; --r) {
      std::vector<uint32_t> rhs;
      uint32_t len = pick(4);
      for (uint32_t k = 0; k < len; ++k) {
        rhs.push_back(pick(g.num_terminals + g.num_nonterminals));
      }
      if (len == 0 && pick(3) != 0) continue;  // empty rules, now and then
      if (len == 1 && !g.is_terminal(rhs[0]) && rhs[0] - g.num_terminals <= a) continue;
      g.rules.emplace_back(a, rhs);
    }
  }
  return g;
}

TEST(Differential, RandomGrammarsAgreeWithReferenceAndLanguage) {
  std::mt19937 rng(20261217);
  int checked_grammars = 0;
  int limited = 0;
  for (int round = 0; round < 120; ++round) {
    Cfg cfg = random_grammar(rng);
    GLRTable table = cfg.lalr_table();
    GLRTable exact_table = table;
    exact_table.admission_policy = AdmissionPolicy::ExactSimulation;
    bool hit_limit = false;
    for (int word = 0; word < 8 && !hit_limit; ++word) {
      std::vector<uint32_t> w;
      ParserGSS g = start_stacks();
      size_t len = rng() % 7;
      for (size_t i = 0; i <= len; ++i) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " prefix length " << w.size());
        auto oracle = cfg.check(w);
        ASSERT_EQ(!g.is_empty(), oracle.viable_prefix);
        auto finished = error::catch_internal_invariant([&] { return stacks_finished(table, g); });
        if (!finished) {
          hit_limit = true;
          break;
        }
        ASSERT_EQ(*finished, oracle.in_language);
        if (g.is_empty() || i == len) break;
        // Admission equals trying every terminal (and the end) by hand.
        BitSet candidates = BitSet::all(table.num_terminals + 1);
        BitSet admitted = stack_admissible_terminals(exact_table, g, candidates);
        for (uint32_t t = 0; t < table.num_terminals; ++t) {
          std::vector<uint32_t> wt = w;
          wt.push_back(t);
          bool can = cfg.check(wt).viable_prefix;
          ASSERT_EQ(admitted.contains(t), can) << "terminal " << t;
          ASSERT_EQ(stack_may_advance_on(exact_table, g, t), can) << "terminal " << t;
        }
        ASSERT_EQ(admitted.contains(table.num_terminals), oracle.in_language);
        uint32_t t = static_cast<uint32_t>(rng() % table.num_terminals);
        BitSet one(table.num_terminals + 1);
        one.set(t);
        ASSERT_EQ(stack_may_advance_on_any(exact_table, g, one), admitted.contains(t));
        auto next = try_advance_stacks(table, g, t);
        if (!next) {
          hit_limit = true;
          break;
        }
        ParserGSS reference = concrete_reference_advance(table, g, t);
        ASSERT_EQ(normalized_concrete_stacks(*next).size(), normalized_concrete_stacks(reference).size());
        assert_advance_matches_concrete_reference(table, g, t, *next);
        assert_advance_distributes_over_concrete_paths(table, g, t, *next);
        auto [profiled, prof] = advance_stacks_profiled(table, g, t);
        ASSERT_EQ(stacks_of(profiled), stacks_of(*next));
        w.push_back(t);
        g = std::move(*next);
      }
    }
    if (hit_limit) {
      ++limited;
    } else {
      ++checked_grammars;
    }
  }
  // Grammars whose empty rules recurse without bound stop at the limit; they
  // must stay the exception.
  EXPECT_GE(checked_grammars, 100) << limited << " grammars hit a limit";
}

TEST(Differential, ExponentiallyAmbiguousGrammarStaysExact) {
  // E -> E E | E '+' E | 'a': Catalan-many parses of a^n and a+a+...+a. The
  // advance must keep agreeing with the reference and finish on sentences.
  Cfg cfg;
  cfg.num_terminals = 2;
  cfg.num_nonterminals = 1;
  cfg.rules = {{0, {2, 2}}, {0, {2, 1, 2}}, {0, {0}}};
  GLRTable table = cfg.lalr_table();
  for (bool with_plus : {false, true}) {
    ParserGSS g = start_stacks();
    for (int i = 0; i < 60; ++i) {
      if (with_plus && i > 0) {
        ParserGSS next = advance_stacks(table, g, 1);
        assert_advance_matches_concrete_reference(table, g, 1, next);
        g = std::move(next);
      }
      ParserGSS next = advance_stacks(table, g, 0);
      assert_advance_matches_concrete_reference(table, g, 0, next);
      g = std::move(next);
      ASSERT_TRUE(stacks_finished(table, g));
      // Stacks already processed are not processed again, so the graph
      // stays linear in the input instead of doubling its paths.
      ASSERT_LE(g.path_count_at_most(100000), static_cast<size_t>(i + 1));
      ASSERT_LE(g.node_count_at_most(100000), static_cast<size_t>(3 * i + 8));
    }
  }
}

}  // namespace
}  // namespace zorvane::glr

// Soundness and completeness of the dynamic mask against brute force: for
// random reachable states of a JSON, an arithmetic and a lexer-group-plus-
// ignore grammar, over the Llama-3 and GPT-2 vocabularies, the mask equals
// the set of tokens whose commit on a copy of the state succeeds. Each state
// is asked through the walk without the cache and three times through the
// driver with the cache (miss, probation, hit), and states reached by
// different paths share cache entries, so a lookup key that merged two
// different situations would show up here. Both steppings of the walk are
// checked: over lexer configurations, and the commit-engine reference; and
// the dense kernel, forced on every route.
// Small hand-made vocabularies check every state a few tokens deep where a
// terminal's longest match takes the first byte of the next terminal, and
// where overlapping terminals split one long token in many ways.
//
// ZORVANE_TEST_BRUTE_FORCE_STATES raises the number of states per grammar
// and vocabulary (default 4: each state commits every token of the
// vocabulary, which is slow under the sanitizers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "test_support/constraint_fixture.hpp"
#include "test_support/dynamic_constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using testing::kZorvArithmeticGrammar;
// Keywords and identifiers overlap (a lexer state matches both groups), and
// whitespace and comments are ignored.
using testing::kZorvKeywordGrammar;

size_t states_per_case() {
  if (const char* v = std::getenv("ZORVANE_TEST_BRUTE_FORCE_STATES")) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 4;
}

using testing::brute_force_mask;
using testing::gpt2_vocab;

// The walk in both steppings, without the cache, and the driver three times
// with it (miss, probation, hit) all give `want`.
void expect_masks_equal(const Constraint& c, const ParserStateMap& state, uint64_t generation,
                        const std::vector<uint32_t>& want, const std::string& name) {
  const size_t words = c.mask_len();
  for (FullWalkStepping stepping : {FullWalkStepping::kConfigurations, FullWalkStepping::kCommitReference}) {
    std::vector<uint32_t> walked(words, 0);
    auto r = try_full_walk_mask(c, dynamic_mask_vocab_for_runtime(c), state, walked, generation, stepping);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(walked, want) << name << " state " << generation << " stepping " << static_cast<int>(stepping)
                            << " walk:" << testing::mask_diff(walked, want);
  }
  // The dense kernel, forced on every route (it may decline, and the
  // configuration kernel then walks; the route says which one did).
  {
    test_support::ScopedEnv dense("ZORVANE_FORCE_FULL_WALK_KERNEL", "dense");
    std::vector<uint32_t> walked(words, 0);
    FullWalkRoute route{};
    auto r = try_full_walk_mask(c, dynamic_mask_vocab_for_runtime(c), state, walked, generation,
                                FullWalkStepping::kConfigurations, &route);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(walked, want) << name << " state " << generation << " route " << full_walk_route_name(route)
                            << " forced dense:" << testing::mask_diff(walked, want);
  }
  for (int ask = 0; ask < 3; ++ask) {
    std::vector<uint32_t> filled(words + 1, 0xFFFFFFFFu);
    auto r = fill_mask_dynamic_impl({c, state, generation}, filled, false, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(filled.back(), 0u);
    filled.pop_back();
    EXPECT_EQ(filled, want) << name << " state " << generation << " ask " << ask << ":"
                            << testing::mask_diff(filled, want);
  }
}

struct Case {
  const char* name;
  const char* grammar;
  const vocab::Vocab& (*vocab)();
  bool dynamic_lane = false;  // the compile road's partitioned tokenizer
};

class DynamicMaskBruteForce : public ::testing::TestWithParam<Case> {};

TEST_P(DynamicMaskBruteForce, MaskEqualsTheTokensThatCommit) {
  const Case& k = GetParam();
  const vocab::Vocab& v = k.vocab();
  if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
  auto built = k.dynamic_lane ? testing::dynamic_lane_constraint_from_zorv(k.grammar, v)
                              : testing::constraint_from_zorv(k.grammar, v);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto c = std::make_shared<Constraint>(std::move(*built));
  ASSERT_TRUE(c->rebuild_dynamic_runtime_caches().has_value());
  const size_t words = c->mask_len();
  std::mt19937 rng(1234);
  const ParserStateMap start = initial_state_map(*c);
  ParserStateMap state = start;
  CommitBuffers buffers = CommitBuffers::for_mask_only_shadow();
  const size_t n = states_per_case();
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint32_t> want = brute_force_mask(*c, state, words, v);
    expect_masks_equal(*c, state, i, want, k.name);
    // Move on by a random allowed token; from a dead end start again.
    const std::vector<uint32_t> allowed = testing::mask_ones(want);
    if (allowed.empty()) {
      state = start;
      continue;
    }
    const uint32_t t = allowed[rng() % allowed.size()];
    ASSERT_TRUE(commit::commit_token_impl(*c, state, buffers, t).has_value()) << "token " << t;
  }
}

// Longest match against a token boundary inside one token, on vocabularies
// small enough to walk every state: a terminal whose longest match takes the
// first byte of what follows must not be split before that byte. The commit
// takes the longest match of every terminal inside a token, the ignore
// terminal's included; across a token boundary only non-ignore terminals
// stay bound to it.
struct SmallCase {
  const char* name;
  const char* grammar;
  std::vector<std::string> tokens;
};

// Every state reachable by fewer than `depth` tokens, breadth first: each
// one's mask (both steppings, and the driver with its cache) equals brute
// force.
void expect_small_cases_match_brute_force(std::span<const SmallCase> cases, int depth_limit) {
  for (const SmallCase& k : cases) {
    const vocab::Vocab v = testing::vocab_of(k.tokens);
    auto built = testing::constraint_from_zorv(k.grammar, v);
    ASSERT_TRUE(built.has_value()) << k.name << ": " << built.error().message();
    auto c = std::make_shared<Constraint>(std::move(*built));
    ASSERT_TRUE(c->rebuild_dynamic_runtime_caches().has_value());
    const size_t words = c->mask_len();
    std::vector<ParserStateMap> frontier{initial_state_map(*c)};
    CommitBuffers buffers = CommitBuffers::for_mask_only_shadow();
    uint64_t generation = 0;
    for (int depth = 0; depth < depth_limit; ++depth) {
      std::vector<ParserStateMap> next;
      for (const ParserStateMap& state : frontier) {
        const std::vector<uint32_t> want = brute_force_mask(*c, state, words, v);
        expect_masks_equal(*c, state, generation++, want, k.name);
        for (uint32_t t : testing::mask_ones(want)) {
          ParserStateMap copy = state;
          ASSERT_TRUE(commit::commit_token_impl(*c, copy, buffers, t).has_value()) << k.name << " token " << t;
          next.push_back(std::move(copy));
        }
      }
      frontier = std::move(next);
    }
  }
}

TEST(DynamicMaskBruteForce, LongestMatchTakingTheNextTerminalsFirstByte) {
  const SmallCase cases[] = {
      // [ f]+ reads " f" of " false", leaving "alse".
      {"ignore_keyword", "start s; ignore ws; t ws ::= [ f]+; nt s ::= 'false';",
       {" false", " f", "false", "f", " ", "fa", " fa", "alse"}},
      // [ a]+ before 'ab', repeated: "ab ab" splits only where ws cannot go on.
      {"ignore_repeat", "start s; ignore ws; t ws ::= [ a]+; nt s ::= 'ab' | 'ab' s;",
       {" ab", " a", "ab", "a", " ", "b", " b", "  ab", "ab ab", "ab ", "abab", "a ab", "aab"}},
      // A non-ignore terminal whose longest match takes the 'y' of "yes",
      // within a token and (through the commit's exclusions) across one.
      {"terminal_keyword", "start s; t x ::= 'x' [xy]*; nt s ::= x 'yes' | x 'no';",
       {"xyes", "xy", "x", "yes", "es", "xxyes", "y", "xno", "no", "xxy"}},
      // Two ignore runs in one token ("  " then "  x"), whose restarts after
      // the first space must give way to the longer run, not to nothing.
      {"ignore_run", "start s; ignore ws; t ws ::= ' '+; t id ::= [a-z]+; nt s ::= id | s id;",
       {"  ", " ", "  x", " x", "x  y", "x", "xy", " x y "}},
  };
  expect_small_cases_match_brute_force(cases, 3);
}

std::string dashes(size_t n) { return std::string(n, '-'); }

// Terminals that split one long token many ways ("-" and "--" split n dashes
// in fib(n + 1) ways). Splits that meet in one lexer state share one branch
// on the union of their parser stacks; the masks must still be exact, with
// stacks of one depth (left recursion), of one depth per split (right
// recursion), with splits of which only some parities parse, with
// longest-match obligations, and with ignored runs between the pieces.
TEST(DynamicMaskBruteForce, TerminalsThatSplitALongTokenManyWays) {
  const std::string as = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // 37
  const SmallCase cases[] = {
      {"split_star", "start s; t a ::= '-'; t b ::= '--'; nt x ::= a | b; nt s ::= x*;",
       {"-", "--", "---", dashes(7), dashes(16), dashes(21), dashes(32), dashes(40), "x", "-x"}},
      {"split_right", "start s; t a ::= '-'; t b ::= '--'; nt s ::= a s | b s | 'x';",
       {"-", "--", dashes(9), dashes(20), dashes(33), dashes(40) + "x", "x", "x-"}},
      {"split_parity", "start s; t a ::= '-'; t b ::= '--'; nt s ::= b* a 'x';",
       {"-", "--", dashes(5) + "x", dashes(6) + "x", dashes(31) + "x", dashes(32) + "x", dashes(40), "x"}},
      // A terminal that can go on ("-" or "---") leaves longest-match
      // obligations, which differ from split to split.
      {"split_obligations", "start s; t a ::= '-' | '---'; t b ::= '--'; nt x ::= a | b; nt s ::= x*;",
       {"-", "--", "---", dashes(4), dashes(11), dashes(24), dashes(37), "x"}},
      {"split_three_ignore",
       "start s; ignore ws; t ws ::= ' '+; t a ::= 'a'; t aa ::= 'aa'; t aaa ::= 'aaa'; "
       "nt x ::= a | aa | aaa; nt s ::= x | s x;",
       {"a", "aa", as.substr(0, 20), as, "aa aaa", " a", "a  " + as.substr(0, 30), "  ", "b"}},
  };
  expect_small_cases_match_brute_force(cases, 2);
}

// However many splits reach them, the branches a run of dashes leaves are
// at most its distinct lexer configurations and obligations (a few here),
// not one per split.
TEST(DynamicMaskBruteForce, SplitsOfOneTokenShareBranches) {
  const vocab::Vocab v = testing::vocab_of({"-", "--", dashes(20)});
  auto built = testing::constraint_from_zorv(
      "start s; t a ::= '-'; t b ::= '--'; nt x ::= a | b; nt s ::= x*;", v);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto c = std::make_shared<Constraint>(std::move(*built));
  ASSERT_TRUE(c->rebuild_dynamic_runtime_caches().has_value());
  auto stepper = ConfigDepthStepper::make(*c, dynamic_mask_vocab_for_runtime(*c), initial_state_map(*c), 0);
  ASSERT_TRUE(stepper.has_value()) << stepper.error();
  ASSERT_NE(*stepper, nullptr);
  const std::string run = dashes(20);
  auto alive = (*stepper)->step(0, std::span(reinterpret_cast<const uint8_t*>(run.data()), run.size()));
  ASSERT_TRUE(alive.has_value()) << alive.error();
  EXPECT_TRUE(*alive);
  EXPECT_LE((*stepper)->weight(1), 4u);
  ASSERT_TRUE((*stepper)->finish().has_value());
}

const vocab::Vocab& llama3() { return testing::llama3_vocab(); }

INSTANTIATE_TEST_SUITE_P(Grammars, DynamicMaskBruteForce,
                         ::testing::Values(Case{"json_llama3", testing::kZorvJsonGrammar, llama3},
                                           Case{"json_gpt2", testing::kZorvJsonGrammar, gpt2_vocab},
                                           Case{"arith_llama3", kZorvArithmeticGrammar, llama3},
                                           Case{"arith_gpt2", kZorvArithmeticGrammar, gpt2_vocab},
                                           Case{"groups_llama3", kZorvKeywordGrammar, llama3},
                                           Case{"groups_gpt2", kZorvKeywordGrammar, gpt2_vocab},
                                           Case{"json_lane_llama3", testing::kZorvJsonGrammar, llama3, true},
                                           Case{"groups_lane_gpt2", kZorvKeywordGrammar, gpt2_vocab, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel

// The candidate-DFA classifier's forms (lexer of the candidates alone or the
// full lexer, pair index or token walks, suffix trie, sparse lists, dense and
// parallel continuations, lookup table, probes) all give the two-plus set a
// brute-force run gives: each row of the table switches the classifier onto
// another road.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "terminal_dwa/terminal_path_oracle.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/candidate_dfa.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"

namespace zorvane::terminal_dwa::classify {
namespace {

using terminal_dwa::testing::BruteForce;
using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::tokenizer_of;
using terminal_dwa::testing::vocab_of;
using test_support::ScopedEnv;

struct Road {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"default", {}},
      {"full lexer, no pair index", {{"ZORVANE_CLASSIFY_PAIR_INDEX", " False "}}},
      {"forced subset lexer", {{"ZORVANE_CLASSIFY_FORCE_SUBSET_TOKENIZER", "1"}}},
      {"dense continuations",
       {{"ZORVANE_CLASSIFY_DENSE_WORD_CONTINUATIONS", ""}, {"ZORVANE_CLASSIFY_SPARSE_COMBINE", "0"}}},
      {"parallel combine", {{"ZORVANE_CLASSIFY_PARALLEL_COMBINE", ""}, {"ZORVANE_CLASSIFY_SPARSE_COMBINE", "0"}}},
      {"dense suffix array",
       {{"ZORVANE_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}, {"ZORVANE_CLASSIFY_SPARSE_COMBINE", "false"},
        {"ZORVANE_PARALLEL_CLASSIFY_SUFFIX", "0"}}},
      {"no lookup table", {{"ZORVANE_CLASSIFY_DISABLE_SMALL_MASK_LUT", ""}}},
      {"prepared tries and certificates",
       {{"ZORVANE_CLASSIFY_PREPARED_PREFIX_TRIE", ""},
        {"ZORVANE_CLASSIFY_PER_TOKEN_BOUNDARY_CERTIFICATE", ""},
        {"ZORVANE_CLASSIFY_SINGLE_BOUNDARY_CERTIFICATE", ""},
        {"ZORVANE_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"},
        {"ZORVANE_CLASSIFY_SPARSE_COMBINE", "0"}}},
      {"no probes, no early return",
       {{"ZORVANE_CLASSIFY_WITNESS_PROBE_LIMIT", "0"},
        {"ZORVANE_DISABLE_SPARSE_EMPTY_SUFFIX_PROBE", ""},
        {"ZORVANE_CLASSIFY_EARLY_EMPTY_SUFFIX", "0"}}},
      {"witness dump", {{"ZORVANE_DUMP_TERMINAL_PATH_WITNESSES", "1"}}},
      {"empty-suffix probe over the vocabulary's own bytes", {{"ZORVANE_CLASSIFY_INDEXED_ENTRY_BYTES", "0"}}},
  };
  return all;
}

std::set<uint32_t> members(const lexer::BitSet& b) {
  std::set<uint32_t> out;
  for (uint64_t t : b.iter()) out.insert(static_cast<uint32_t>(t));
  return out;
}

void expect_every_road_matches(const std::string& name, const lexer::Tokenizer& tok,
                               const std::vector<std::string>& tokens, const DisallowedFollowMap* rows) {
  const uint32_t t_count = tok.num_terminals();
  const auto vocab = vocab_of(tokens);
  // Large vocabularies get their split tries, as the compile prepares them.
  prepare_vocab_for_terminal_classification(vocab);
  const auto bs = SharedClassifyBytesets::build(tok, t_count);
  const auto want = BruteForce(tok, rows).classes(tokens, t_count);
  std::set<uint32_t> expected;
  for (uint32_t t = 0; t < t_count; ++t) {
    if (want[t] == kTerminalPathTwoPlus) expected.insert(t);
  }
  for (const Road& road : roads()) {
    SCOPED_TRACE(name + " / " + road.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : road.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    const auto got =
        exact_terminal_path_two_plus_candidate_dfa(tok, vocab, rows, lexer::BitSet::all(t_count), *bs);
    EXPECT_EQ(members(got.two_plus), expected);
  }
}

DisallowedFollowMap follows_of(uint32_t t_count, uint32_t seed) {
  std::mt19937 rng(seed);
  DisallowedFollowMap rows;
  for (uint32_t t = 0; t < t_count; ++t) {
    if (rng() % 3 == 0) {
      rows[t] = lexer::BitSet(t_count);
      rows[t].set(rng() % t_count);
    }
  }
  return rows;
}

TEST(CandidateDfaForms, EveryRoadMatchesBruteForceOnGrammarLexers) {
  for (const auto& g : terminal_dwa::testing::grammar_cases()) {
    const auto tok = tokenizer_of(g.terminals);
    const auto rows = follows_of(tok.num_terminals(), 3);
    expect_every_road_matches(g.name, tok, g.vocab, nullptr);
    expect_every_road_matches(std::string(g.name) + "/follows", tok, g.vocab, &rows);
    // With epsilon edges the full lexer is kept unless the subset is forced.
    expect_every_road_matches(std::string(g.name) + "/nfa", nfa_tokenizer_of(g.terminals), g.vocab, &rows);
  }
}

// GPT-2 is large enough for the pair-index roads, the probes, the suffix and
// prefix tries and the parallel forms.
TEST(CandidateDfaForms, EveryRoadMatchesBruteForceWithGpt2) {
  const auto& gpt2 = terminal_dwa::testing::gpt2_tokens();
  if (gpt2.empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  for (const auto& g : terminal_dwa::testing::grammar_cases()) {
    const auto tok = tokenizer_of(g.terminals);
    const auto rows = follows_of(tok.num_terminals(), 5);
    expect_every_road_matches(std::string(g.name) + "/gpt2", tok, gpt2, &rows);
    expect_every_road_matches(std::string(g.name) + "/gpt2/nfa", nfa_tokenizer_of(g.terminals), gpt2, &rows);
  }
}

// Random terminals over a, b, c with every string up to four bytes, and more
// than 64 terminals (several mask words).
TEST(CandidateDfaForms, EveryRoadMatchesBruteForceOnRandomGrammars) {
  const std::vector<std::string> pool = {"a", "b", "c", "ab", "ba", "abc", "a+", "b*c", "(ab)+", "[ab]+c?",
                                         "c(a|b)", "aa", "cc+", "ca?", "bab", "a|bc"};
  const auto tokens = terminal_dwa::testing::all_strings("abc", 4);
  std::mt19937 rng(45);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> terms;
    const size_t count = 2 + rng() % 4;
    for (size_t i = 0; i < count; ++i) terms.push_back(pool[rng() % pool.size()]);
    const auto tok = tokenizer_of(terms);
    const auto rows = follows_of(static_cast<uint32_t>(count), static_cast<uint32_t>(round));
    expect_every_road_matches("round " + std::to_string(round), tok, tokens, &rows);
    expect_every_road_matches("round " + std::to_string(round) + " (nfa)", nfa_tokenizer_of(terms), tokens, &rows);
  }
  std::vector<std::string> wide;
  for (char x = 'a'; x <= 'h'; ++x) {
    for (char y = 'a'; y <= 'h'; ++y) wide.push_back(std::string{x, y});
  }
  for (const char* t : {"i", "j", "ij", "ji+", "k+", "a+i"}) wide.push_back(t);
  const auto tok = tokenizer_of(wide);
  const auto rows = follows_of(static_cast<uint32_t>(wide.size()), 9);
  expect_every_road_matches("70 terminals", tok, terminal_dwa::testing::all_strings("abijk", 3), &rows);
}

// A chain t1 t2 t3 inside one token: t3 is found only by carrying t2, begun
// at the first boundary, to the second one.
TEST(CandidateDfaForms, ContinuationChainOnEveryRoad) {
  expect_every_road_matches("chain", tokenizer_of({"a", "b", "c"}), {"abc"}, nullptr);
  DisallowedFollowMap rows;
  rows[0] = lexer::BitSet(3);
  rows[0].set(1);
  expect_every_road_matches("chain, b not after a", tokenizer_of({"a", "b", "c"}), {"abc"}, &rows);
}

// The witness probe: selected, it calls back once with every candidate; a
// limit of 0 turns it off and nothing is called.
TEST(CandidateDfaForms, WitnessProbeCallsBackOnce) {
  const auto& gpt2 = terminal_dwa::testing::gpt2_tokens();
  if (gpt2.empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  const auto tok = tokenizer_of({"[a-z]+", " ", "[0-9]+"});
  const auto vocab = vocab_of(gpt2);
  const auto bs = SharedClassifyBytesets::build(tok, 3);
  std::vector<std::set<uint32_t>> calls;
  const TerminalPathProbe probe = [&](const lexer::BitSet& b) { calls.push_back(members(b)); };
  const auto got = exact_terminal_path_two_plus_candidate_dfa(tok, vocab, nullptr, lexer::BitSet::all(3), *bs, &probe);
  EXPECT_EQ(members(got.two_plus), (std::set<uint32_t>{0, 1, 2}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::set<uint32_t>{0, 1, 2}));
  calls.clear();
  ScopedEnv off("ZORVANE_CLASSIFY_WITNESS_PROBE_LIMIT", "0");
  const auto again = exact_terminal_path_two_plus_candidate_dfa(tok, vocab, nullptr, lexer::BitSet::all(3), *bs, &probe);
  EXPECT_EQ(members(again.two_plus), members(got.two_plus));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify

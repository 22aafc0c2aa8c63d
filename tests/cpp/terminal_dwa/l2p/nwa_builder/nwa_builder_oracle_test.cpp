// The ordinary L2P terminal NWA against brute-force lexing: for every raw
// lexer state and token, the determinised automaton gives exactly the
// terminal sequences the tokenizer produces on the token's bytes, on the
// JSON, arithmetic and keyword grammars (deterministic lexers and lexers with
// epsilon edges), on random lexers, and under every builder switch. The
// parallel root walk gives the same automaton as the sequential one.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>
#include <set>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/l2p/nwa_builder/nwa_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using test_support::ScopedEnv;

std::vector<std::string> distinct_nonempty(std::vector<std::string> tokens) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& t : tokens) {
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// The grammar's own tokens plus every 97th GPT-2 token.
std::vector<std::string> vocab_with_gpt2(const std::vector<std::string>& own, size_t stride) {
  std::vector<std::string> tokens = own;
  const auto& gpt2 = gpt2_tokens();
  for (size_t i = 0; i < gpt2.size(); i += stride) tokens.push_back(gpt2[i]);
  return distinct_nonempty(std::move(tokens));
}

std::optional<uint32_t> ignore_of(const GrammarCase& g) {
  // The whitespace terminals of the JSON and keyword grammars.
  if (std::string(g.name) == "json") return 11;
  if (std::string(g.name) == "keywords") return 5;
  return std::nullopt;
}

struct Variant {
  const char* name;
  const char* env;  // switch set for the build, or null
  bool coloring;
  bool flat_table = false;
};

const Variant kVariants[] = {
    {"default", nullptr, false},
    {"colored", nullptr, true},
    {"immediate_future_leaves", "ZORVANE_DISABLE_L2P_DEFER_UNCOLORED_FUTURE_LEAVES", false},
    {"self_loop_skip", "ZORVANE_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP", false},
    {"self_loop_skip_colored", "ZORVANE_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP", true},
    {"self_loop_skip_flat_table", "ZORVANE_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP", false, true},
};

void check_against_oracle(const lexer::Tokenizer& tok, const std::vector<std::string>& tokens,
                          std::optional<uint32_t> ignore, const std::string& label) {
  NwaBuildSetup setup;
  setup.tokenizer = &tok;
  setup.tokens = tokens;
  setup.ignore_terminal = ignore;
  setup.active.assign(tok.num_terminals(), 1);
  // Colours that put several terminals together, the ignore terminal among them.
  setup.coloring.colors.resize(tok.num_terminals());
  for (uint32_t t = 0; t < tok.num_terminals(); ++t) setup.coloring.colors[t] = t % 3;
  setup.coloring.num_colors = 3;
  const auto want = LexingOracle(tok, ignore, setup.active).all(tokens);
  ASSERT_FALSE(want.empty()) << label;
  // Both scanners are checked against the tokenizer's own execution as well.
  ScopedEnv dfa_ref("ZORVANE_L2P_NWA_DFA_SCAN_STRICT_REFERENCE", "");
  ScopedEnv nfa_ref("ZORVANE_L2P_NWA_NFA_SCAN_STRICT_REFERENCE", "");
  for (const Variant& v : kVariants) {
    ScopedEnv env(v.env ? v.env : "ZORVANE_UNUSED_TEST_SWITCH", v.env ? "" : nullptr);
    setup.coloring_active = v.coloring;
    setup.flat_table = v.flat_table;
    const auto built = build_terminal_nwa(setup);
    EXPECT_EQ(diff(words_of(built.nwa), want), "") << label << " " << v.name;
  }
}

TEST(L2pNwaBuilderOracle, GrammarLexers) {
  for (const auto& g : grammar_cases()) {
    const auto tokens = distinct_nonempty(g.vocab);
    const auto dfa = tokenizer_of(g.terminals);
    check_against_oracle(dfa, tokens, ignore_of(g), std::string(g.name) + "/dfa");
    const auto nfa = nfa_tokenizer_of(g.terminals);
    check_against_oracle(nfa, tokens, ignore_of(g), std::string(g.name) + "/nfa");
  }
}

TEST(L2pNwaBuilderOracle, GrammarLexersWithGpt2) {
  if (gpt2_tokens().empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  for (const auto& g : grammar_cases()) {
    const auto tokens = vocab_with_gpt2(g.vocab, 997);
    check_against_oracle(tokenizer_of(g.terminals), tokens, ignore_of(g), std::string(g.name) + "/dfa");
    check_against_oracle(nfa_tokenizer_of(g.terminals), tokens, ignore_of(g), std::string(g.name) + "/nfa");
  }
}

// A random deterministic lexer over a, b, c: random transitions and
// finalizers, futures derived from them.
lexer::Tokenizer random_dfa_tokenizer(uint32_t seed, uint32_t n, uint32_t groups) {
  std::mt19937 rng(seed);
  lexer::DFA dfa = lexer::DFA::new_(n);
  dfa.ensure_group_capacity(groups);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint8_t b : {'a', 'b', 'c'}) {
      if (rng() % 4 != 0) dfa.add_transition(s, b, rng() % n);
    }
    if (rng() % 2 == 0) dfa.states_mut()[s].finalizers.set(rng() % groups);
  }
  dfa.recompute_possible_futures();
  return lexer::Tokenizer::from_parts(std::move(dfa), groups, std::make_shared<const std::vector<lexer::Expr>>());
}

TEST(L2pNwaBuilderOracle, RandomDeterministicLexers) {
  const auto tokens = all_strings("abc", 4);
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    const auto tok = random_dfa_tokenizer(seed, 6, 3);
    check_against_oracle(tok, tokens, std::nullopt, "random " + std::to_string(seed));
    check_against_oracle(tok, tokens, 1, "random ignore " + std::to_string(seed));
  }
}

// On a lexer whose epsilon edges mix terminals inside one component, the
// walk follows each lexer state of a configuration on its own, so whether a
// terminal is matched again later is asked of the state it matched in, not
// of the whole configuration. The automaton may then keep a cut the lexer
// would drop, but it never loses a sequence the lexer produces.
TEST(L2pNwaBuilderOracle, RandomEpsilonLexersKeepEveryLexing) {
  const auto tokens = all_strings("abc", 3);
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const auto tok = random_nfa_tokenizer(seed, 6, 3);
    NwaBuildSetup setup;
    setup.tokenizer = &tok;
    setup.tokens = tokens;
    setup.active.assign(tok.num_terminals(), 1);
    const auto got = words_of(build_terminal_nwa(setup).nwa);
    for (const auto& [seq, w] : LexingOracle(tok, std::nullopt, setup.active).all(tokens)) {
      auto it = got.find(seq);
      ASSERT_NE(it, got.end()) << seed;
      EXPECT_TRUE(weight::Weight::is_subset(w, it->second)) << seed;
    }
  }
}

TEST(L2pNwaBuilderOracle, InactiveTerminalsTakeNoPart) {
  const auto& g = grammar_cases()[0];
  const auto tok = tokenizer_of(g.terminals);
  NwaBuildSetup setup;
  setup.tokenizer = &tok;
  setup.tokens = distinct_nonempty(g.vocab);
  setup.active.assign(tok.num_terminals(), 1);
  setup.active[6] = 0;  // strings
  setup.active[11] = 0;  // whitespace
  const auto built = build_terminal_nwa(setup);
  EXPECT_EQ(diff(words_of(built.nwa), LexingOracle(tok, std::nullopt, setup.active).all(setup.tokens)), "");
}

// Inside a JSON string every letter loops on the lexer state, so the walk
// skips those subtrees and gives their tokens future-weighted leaves; the
// language stays exact.
TEST(L2pNwaBuilderOracle, SelfLoopSkipTakesEffect) {
  const auto& g = grammar_cases()[0];
  for (bool nfa : {false, true}) {
    const auto tok = nfa ? nfa_tokenizer_of(g.terminals) : tokenizer_of(g.terminals);
    NwaBuildSetup setup;
    setup.tokenizer = &tok;
    setup.tokens = {"\"", "\"a", "\"ab", "\"abc", "\"abd", "a\"", "\"a\""};
    setup.active.assign(tok.num_terminals(), 1);
    ScopedEnv skip("ZORVANE_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP", "1");
    const auto built = build_terminal_nwa(setup);
    // A lexer with epsilon edges never skips (its dispatch is not scalar here
    // when the string component is reached through the root's epsilon edges).
    if (!nfa || tok.has_scalar_deterministic_dispatch()) {
      EXPECT_GT(built.profile.nwa_trie_self_loop_skips, 0u) << nfa;
    } else {
      EXPECT_EQ(built.profile.nwa_trie_self_loop_skips, 0u) << nfa;
    }
    EXPECT_EQ(diff(words_of(built.nwa), LexingOracle(tok, std::nullopt, setup.active).all(setup.tokens)), "") << nfa;
  }
}

// The sequential and the parallel walk (forced, and by the 512-token rule)
// give the same automaton up to the numbering of boundary nodes: the same
// state and edge counts, the same words with the same weights and the same
// profile counts.
TEST(L2pNwaBuilderParallel, SameAutomatonAsSequential) {
  if (gpt2_tokens().empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  const auto& g = grammar_cases()[0];
  const auto tokens = vocab_with_gpt2(g.vocab, 61);
  ASSERT_GE(tokens.size(), 512u);
  for (bool nfa : {false, true}) {
    const auto tok = nfa ? nfa_tokenizer_of(g.terminals) : tokenizer_of(g.terminals);
    for (bool coloring : {false, true}) {
      NwaBuildSetup setup;
      setup.tokenizer = &tok;
      setup.tokens = tokens;
      setup.ignore_terminal = 11;
      setup.coloring_active = coloring;
      setup.coloring = classify::TerminalColoring::identity(tok.num_terminals());
      setup.active.assign(tok.num_terminals(), 1);
      BuiltNwa serial;
      {
        ScopedEnv off("ZORVANE_DISABLE_L2P_PARALLEL_ROOT_TRIE", "");
        serial = build_terminal_nwa(setup);
      }
      const auto serial_words = words_of(serial.nwa);
      ASSERT_GT(serial_words.size(), 10u);
      for (const char* tasks : {static_cast<const char*>(nullptr), "3", "1", "64"}) {
        for (int threads : {1, 2, 8}) {
          ScopedEnv env("ZORVANE_L2P_ROOT_TRIE_TASKS", tasks);
          tbb::task_arena arena(threads);
          BuiltNwa parallel;
          arena.execute([&] { parallel = build_terminal_nwa(setup); });
          const std::string label = std::string(nfa ? "nfa" : "dfa") + (coloring ? " colored" : "") + " tasks=" +
                                    (tasks ? tasks : "unset") + " threads=" + std::to_string(threads);
          EXPECT_EQ(parallel.nwa.num_states(), serial.nwa.num_states()) << label;
          EXPECT_EQ(parallel.nwa.num_transitions(), serial.nwa.num_transitions()) << label;
          EXPECT_TRUE(parallel.profile.counts_equal(serial.profile)) << label;
          EXPECT_EQ(diff(words_of(parallel.nwa), serial_words), "") << label;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing

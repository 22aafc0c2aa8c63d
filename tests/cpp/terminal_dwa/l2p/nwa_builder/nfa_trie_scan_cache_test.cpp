// The NFA trie scan cache: configuration interning, cached steps, longest
// matches per terminal with their states, the terminal filter, the scan stamp,
// and a differential check against the tokenizer's own execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/nfa_trie_scan_cache.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {
namespace {

using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::random_nfa_tokenizer;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::pair<uint32_t, size_t>> widths(const std::vector<lexer::TokenizerMatch>& matches) {
  std::vector<std::pair<uint32_t, size_t>> out;
  for (const auto& m : matches) out.emplace_back(m.id, m.width);
  return out;
}

TEST(NfaTrieScanCache, InterningSortsAndDeduplicates) {
  const auto tok = nfa_tokenizer_of({"a", "b", "c", "d", "e", "f"});
  NfaTrieScanCache cache(tok, std::nullopt);
  const uint32_t id = cache.intern_config({5, 3, 5});
  EXPECT_EQ(cache.intern_config({3, 5}), id);
  EXPECT_EQ(std::vector<uint32_t>(cache.config_states(id).begin(), cache.config_states(id).end()),
            (std::vector<uint32_t>{3, 5}));
  EXPECT_NE(cache.intern_config({3}), id);
}

TEST(NfaTrieScanCache, DeadStepIsRememberedAsAbsent) {
  const auto tok = nfa_tokenizer_of({"ab", "a+"});
  NfaTrieScanCache cache(tok, std::nullopt);
  const uint32_t start = cache.config_for_raw_start(0);
  EXPECT_FALSE(cache.step_config(start, 'z').has_value());
  const size_t configs = cache.num_configs();
  EXPECT_FALSE(cache.step_config(start, 'z').has_value());
  EXPECT_EQ(cache.num_configs(), configs);
  EXPECT_TRUE(cache.step_config(start, 'a').has_value());
}

TEST(NfaTrieScanCache, Scans) {
  // Terminals: 0 "ab", 1 "abc", 2 "(ab)+", 3 "a".
  const auto tok = nfa_tokenizer_of({"ab", "abc", "(ab)+", "a"});
  struct Case {
    const char* input;
    bool survives;
    std::vector<std::pair<uint32_t, size_t>> matches;  // in first-matched order
  };
  const Case cases[] = {
      {"", true, {}},
      {"abz", false, {{3, 1}, {0, 2}, {2, 2}}},
      // (ab)+ matched at widths 2 and 4 is reported once, at 4, where it
      // was first matched.
      {"abab", true, {{3, 1}, {0, 2}, {2, 4}}},
      {"abc", true, {{3, 1}, {0, 2}, {2, 2}, {1, 3}}},
  };
  NfaTrieScanCache cache(tok, std::nullopt);
  std::vector<lexer::TokenizerMatch> out;
  for (const auto& c : cases) {
    const auto ends = cache.execute_into(bytes_of(c.input), 0, out);
    EXPECT_EQ(!ends.empty(), c.survives) << c.input;
    EXPECT_EQ(widths(out), c.matches) << c.input;
    if (std::string(c.input).empty()) {
      const uint32_t start[] = {0};
      const auto closure = tok.epsilon_closure_states(start);
      EXPECT_EQ(std::vector<uint32_t>(ends.begin(), ends.end()), std::vector<uint32_t>(closure.begin(), closure.end()));
    }
  }
}

TEST(NfaTrieScanCache, TerminalFilter) {
  const auto tok = nfa_tokenizer_of({"a", "b", "c", "d", "e", "f"});
  std::vector<lexer::TokenizerMatch> out;
  NfaTrieScanCache filtered(tok, std::vector<uint8_t>{1, 1, 1});
  filtered.execute_into(bytes_of("f"), 0, out);
  EXPECT_TRUE(out.empty());
  filtered.execute_into(bytes_of("a"), 0, out);
  EXPECT_EQ(widths(out), (std::vector<std::pair<uint32_t, size_t>>{{0, 1}}));
  NfaTrieScanCache all(tok, std::nullopt);
  all.execute_into(bytes_of("f"), 0, out);
  EXPECT_EQ(widths(out), (std::vector<std::pair<uint32_t, size_t>>{{5, 1}}));
}

TEST(NfaTrieScanCache, StampWrapClearsOldRecords) {
  const auto tok = nfa_tokenizer_of({"a", "b"});
  NfaTrieScanCache cache(tok, std::nullopt);
  std::vector<lexer::TokenizerMatch> out;
  cache.execute_into(bytes_of("a"), 0, out);
  cache.execute_into(bytes_of("b"), 0, out);
  // A second scan shows only its own terminals.
  EXPECT_EQ(widths(out), (std::vector<std::pair<uint32_t, size_t>>{{1, 1}}));
  cache.set_stamp_for_testing(0xFFFFFFFFu);
  cache.execute_into(bytes_of("a"), 0, out);
  EXPECT_EQ(cache.stamp(), 1u);
  EXPECT_EQ(cache.match_stamp_for_testing(1), 0u);
  EXPECT_EQ(widths(out), (std::vector<std::pair<uint32_t, size_t>>{{0, 1}}));
}

// Every string up to length 4 from every state of random lexers with epsilon
// cycles, against Tokenizer::execute_from_state (also through the built-in
// strict reference).
TEST(NfaTrieScanCache, AgreesWithTokenizerExecution) {
  test_support::ScopedEnv strict("ZORVANE_L2P_NWA_NFA_SCAN_STRICT_REFERENCE", "");
  const auto inputs = terminal_dwa::testing::all_strings("abc", 4);
  auto key = [](const lexer::TokenizerMatch& m) { return std::tie(m.id, m.width, m.end_state); };
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    const auto tok = random_nfa_tokenizer(seed, 7, 3);
    NfaTrieScanCache cache(tok, std::nullopt);
    ASSERT_TRUE(cache.strict_reference());
    std::vector<lexer::TokenizerMatch> out;
    for (uint32_t s = 0; s < tok.num_states(); ++s) {
      for (const auto& input : inputs) {
        const auto ends = cache.execute_into(bytes_of(input), s, out);
        auto want = tok.execute_from_state(bytes_of(input), s);
        std::vector<uint32_t> want_ends(want.end_states.begin(), want.end_states.end());
        std::sort(want_ends.begin(), want_ends.end());
        EXPECT_EQ(std::vector<uint32_t>(ends.begin(), ends.end()), want_ends) << seed << " " << s << " " << input;
        std::sort(out.begin(), out.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
        std::sort(want.matches.begin(), want.matches.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
        EXPECT_EQ(out, want.matches) << seed << " " << s << " " << input;
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::nwa_builder

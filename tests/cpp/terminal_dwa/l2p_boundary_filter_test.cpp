// The exact L2P boundary filter and the exact boundary evaluation: per token,
// against brute force (every token run from every lexer state, with every
// cut), on the JSON, arithmetic and keyword lexers with small vocabularies
// and GPT-2, and on random grammars; the batch against the per-token rule;
// the scan, the mode decision, route-setup sharing and the boundary
// vocabulary.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "terminal_dwa/terminal_path_oracle.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/classify/exact_boundary.hpp"
#include "zorvane/terminal_dwa/classify/l2p_boundary_filter.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path_classify.hpp"

namespace zorvane::terminal_dwa::classify {
namespace {

using terminal_dwa::testing::BruteForce;
using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::tokenizer_of;
using terminal_dwa::testing::vocab_of;
using test_support::ScopedEnv;
using Mode = ExactL2pBoundaryFilterMode;

std::shared_ptr<const DisallowedFollowMap> sample_follows(uint32_t t_count) {
  auto rows = std::make_shared<DisallowedFollowMap>();
  lexer::BitSet self(t_count);
  self.set(0);
  (*rows)[0] = self;
  return rows;
}

// With the two-plus terminals of the partition active, a token is a boundary
// token exactly when brute force finds a cut in it; every token lands in one
// group, ids ascending.
void expect_split_matches_brute_force(const std::string& name, const lexer::Tokenizer& tok,
                                      const std::vector<std::string>& tokens,
                                      std::shared_ptr<const DisallowedFollowMap> rows) {
  SCOPED_TRACE(name);
  ScopedEnv strict("ZORVANE_EXACT_L2P_BOUNDARY_STRICT_REFERENCE", "1");
  const uint32_t t_count = tok.num_terminals();
  const auto vocab = vocab_of(tokens);
  ClassifyBytesetsSlot slot;
  const auto classes = classify_terminal_path_lengths_with_probe(name, tok, vocab, rows.get(), t_count, &slot);
  const auto active = terminal_path_flags(classes, kTerminalPathTwoPlus);
  L2pVocabBoundarySplit split;
  try {
    split = split_vocab_for_active_l2p_terminals_with_mode(tok, vocab, rows, t_count, active, &slot, Mode::On);
  } catch (const invariant::InternalInvariantViolation& e) {
    FAIL() << e.message;
  }
  const BruteForce oracle(tok, rows.get());
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    if (!oracle.cuts(tokens[i]).empty()) want.push_back(i);
  }
  EXPECT_EQ(split.boundary_tokens, want);
  EXPECT_TRUE(std::is_sorted(split.single_tokens.begin(), split.single_tokens.end()));
  std::vector<uint32_t> both;
  std::set_intersection(split.boundary_tokens.begin(), split.boundary_tokens.end(), split.single_tokens.begin(),
                        split.single_tokens.end(), std::back_inserter(both));
  EXPECT_TRUE(both.empty());
  EXPECT_EQ(split.boundary_count + split.single_count + split.irrelevant_count, tokens.size());
  EXPECT_EQ(split.boundary_count, split.boundary_tokens.size());
  EXPECT_EQ(split.single_count, split.single_tokens.size());
  EXPECT_LE(split.boundary_count, split.adjacent_candidates);
}

TEST(L2pBoundaryFilter, SplitMatchesBruteForce) {
  for (const auto& g : grammar_cases()) {
    for (bool nfa : {false, true}) {
      const auto tok = nfa ? nfa_tokenizer_of(g.terminals) : tokenizer_of(g.terminals);
      const std::string name = std::string(g.name) + (nfa ? "/nfa" : "/dfa");
      expect_split_matches_brute_force(name, tok, g.vocab, nullptr);
      expect_split_matches_brute_force(name + "/follows", tok, g.vocab, sample_follows(tok.num_terminals()));
    }
  }
  const auto& gpt2 = terminal_dwa::testing::gpt2_tokens();
  if (gpt2.empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  for (const auto& g : grammar_cases()) {
    const auto tok = tokenizer_of(g.terminals);
    expect_split_matches_brute_force(std::string(g.name) + "/gpt2", tok, gpt2, sample_follows(tok.num_terminals()));
  }
}

// Random active subsets (not closed under the cuts): the batch agrees with
// the per-token rule on every token, for lexers with and without epsilon
// edges, and the per-token rule agrees with a direct cut search.
TEST(L2pBoundaryFilter, BatchEqualsPerTokenRuleOnRandomGrammars) {
  const std::vector<std::string> pool = {"a", "b", "ab", "ba", "abc", "a+", "b*c", "(ab)+", "[ab]+c?", "c(a|b)",
                                         "cc+", "ca?"};
  const auto strings = terminal_dwa::testing::all_strings("abc", 4);
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> terms;
    const size_t count = 2 + rng() % 4;
    for (size_t i = 0; i < count; ++i) terms.push_back(pool[rng() % pool.size()]);
    const auto rows = sample_follows(static_cast<uint32_t>(count));
    lexer::BitSet active(count);
    for (uint32_t t = 0; t < count; ++t) {
      if (rng() % 3 != 0) active.set(t);
    }
    for (bool nfa : {false, true}) {
      const auto tok = nfa ? nfa_tokenizer_of(terms) : tokenizer_of(terms);
      SCOPED_TRACE("round " + std::to_string(round) + (nfa ? " nfa" : " dfa") + " active " + active.debug());
      const auto bs = SharedClassifyBytesets::build(tok, static_cast<uint32_t>(count));
      const auto setup = active_l2p_route_setup(*bs, tok, active, rows);
      std::vector<std::span<const uint8_t>> tokens;
      for (const auto& s : strings) tokens.emplace_back(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      const auto batch = tokens_have_exact_active_l2p_boundary(tok, *bs, setup->start_states,
                                                               setup->reset_first_bytes, active, rows.get(), tokens);
      for (size_t i = 0; i < tokens.size(); ++i) {
        const bool scalar =
            token_has_exact_active_l2p_boundary(tok, tokens[i], active, rows.get(), setup->start_states);
        ASSERT_EQ(batch[i], scalar) << "token '" << strings[i] << "'";
        // Direct search: some state, some prefix completing an active t1,
        // the rest continuing an active t2 allowed after it.
        bool direct = false;
        for (auto [t1, t2] : BruteForce(tok, rows.get()).direct_cuts(strings[i])) {
          direct = direct || (active.contains(t1) && active.contains(t2));
        }
        ASSERT_EQ(scalar, direct) << "token '" << strings[i] << "'";
      }
    }
  }
}

TEST(L2pBoundaryFilter, ExactBoundaryEdges) {
  const auto tok = tokenizer_of({"ab", "cd", "c+"});
  auto all = lexer::BitSet::all(3);
  std::vector<uint32_t> starts;
  for (uint32_t s = 0; s < tok.num_states(); ++s) starts.push_back(s);
  auto has = [&](const char* t, const DisallowedFollowMap* rows) {
    const std::string s(t);
    return token_has_exact_active_l2p_boundary(tok, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                                               all, rows, starts);
  };
  EXPECT_FALSE(has("a", nullptr));     // one byte: never split
  EXPECT_TRUE(has("bc", nullptr));     // ab | c...: inside "c+" and a prefix of "cd"
  EXPECT_TRUE(has("bcx", nullptr));    // "c" completes c+ before the lexer dies
  DisallowedFollowMap rows;
  rows[0] = lexer::BitSet::all(3);     // nothing may follow "ab"
  EXPECT_FALSE(has("bc", &rows));
  const std::string y = "c";
  const auto ys = std::span(reinterpret_cast<const uint8_t*>(y.data()), y.size());
  EXPECT_FALSE(suffix_has_allowed_l2p_follow_from_reset(tok, {}, lexer::BitSet(3)));
  EXPECT_FALSE(suffix_has_allowed_l2p_follow_from_reset(tok, ys, lexer::BitSet(3)));
  EXPECT_TRUE(suffix_has_allowed_l2p_follow_from_reset(tok, {}, all));
}

TEST(L2pBoundaryFilter, ScanDecisionAndGroups) {
  // "ab" then "cd": the pair (b, c) is the only boundary pair.
  const auto tok = tokenizer_of({"ab", "cd", "x"});
  const auto vocab = vocab_of({"", "a", "x", "bc", "bd", "xx", "abc", "bcz", "y"});
  const std::vector<bool> active = {true, true, false};
  ClassifyBytesetsSlot slot;
  // Auto with fewer candidates than the minimum: every candidate is a
  // boundary token, whether or not it really crosses.
  const auto auto_split = split_vocab_for_active_l2p_terminals_with_mode(tok, vocab, nullptr, 3, active, &slot, Mode::Auto);
  EXPECT_EQ(auto_split.boundary_tokens, (std::vector<uint32_t>{3, 6, 7}));
  EXPECT_EQ(auto_split.single_tokens, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(auto_split.adjacent_candidates, 3u);
  EXPECT_EQ(auto_split.irrelevant_count, 4u);  // "", "x", "xx", "y"
  // On: "bcz" cannot cross ("z" begins nothing), and falls back to single.
  const auto on = split_vocab_for_active_l2p_terminals_with_mode(tok, vocab, nullptr, 3, active, &slot, Mode::On);
  EXPECT_EQ(on.boundary_tokens, (std::vector<uint32_t>{3, 6}));
  EXPECT_EQ(on.single_tokens, (std::vector<uint32_t>{1, 4, 7}));
  const auto off = split_vocab_for_active_l2p_terminals_with_mode(tok, vocab, nullptr, 3, active, &slot, Mode::Off);
  EXPECT_EQ(off.boundary_tokens, auto_split.boundary_tokens);
  // The boundary vocabulary keeps ids and bytes.
  const auto bv = on.boundary_vocab(vocab);
  ASSERT_EQ(bv.entries().size(), 2u);
  EXPECT_EQ(bv.entries().ids(), (std::vector<uint32_t>{3, 6}));
  EXPECT_EQ(std::string(bv.get(6)->begin(), bv.get(6)->end()), "abc");
  // No active terminal: every token irrelevant; the boundary vocabulary is empty.
  const auto none =
      split_vocab_for_active_l2p_terminals_with_mode(tok, vocab, nullptr, 3, {false, false, false}, &slot, Mode::On);
  EXPECT_EQ(none.irrelevant_count, vocab.entries().size());
  EXPECT_TRUE(none.boundary_vocab(vocab).entries().empty());
}

TEST(L2pBoundaryFilter, RouteSetupsSharedPerMapObject) {
  const auto tok = tokenizer_of({"ab", "cd"});
  const auto bs = SharedClassifyBytesets::build(tok, 2);
  const auto active = lexer::BitSet::all(2);
  const auto map1 = sample_follows(2);
  const auto map2 = sample_follows(2);  // equal content, another object
  const auto a = active_l2p_route_setup(*bs, tok, active, map1);
  EXPECT_EQ(active_l2p_route_setup(*bs, tok, active, map1), a);
  EXPECT_NE(active_l2p_route_setup(*bs, tok, active, map2), a);
  EXPECT_TRUE(a->is_boundary_pair('b', 'c'));
  EXPECT_FALSE(a->is_boundary_pair('b', 'a'));  // "ab" may not follow "ab"
  const auto empty = active_l2p_route_setup(*bs, tok, lexer::BitSet(2), nullptr);
  EXPECT_TRUE(empty->start_states.empty());
  EXPECT_TRUE(std::none_of(empty->active_bytes.begin(), empty->active_bytes.end(), [](bool b) { return b; }));
}

TEST(L2pBoundaryFilter, ModeValues) {
  struct Case {
    const char* value;
    Mode mode;
  };
  const Case cases[] = {{nullptr, Mode::Auto}, {"", Mode::Auto},     {" AUTO ", Mode::Auto}, {"1", Mode::On},
                        {"True", Mode::On},    {"on", Mode::On},     {"yes", Mode::On},      {"0", Mode::Off},
                        {"FALSE", Mode::Off},  {" off", Mode::Off},  {"no", Mode::Off}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_exact_l2p_boundary_filter_mode(c.value ? std::optional<std::string>(c.value) : std::nullopt),
              c.mode)
        << (c.value ? c.value : "unset");
  }
  try {
    (void)parse_exact_l2p_boundary_filter_mode(std::string(" Maybe "));
    FAIL() << "no error";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message,
              "invalid ZORVANE_EXACT_L2P_BOUNDARY_FILTER value `maybe`; expected auto, 1/true/on, or 0/false/off");
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify

namespace zorvane::terminal_dwa::classify {
namespace {

// Partitions classified and split on several threads at once, sharing one
// digest slot (and its route-setup map), answer as they do one at a time.
TEST(L2pBoundaryFilter, ConcurrentPartitionsShareOneDigest) {
  const auto& g = terminal_dwa::testing::grammar_cases().front();
  const auto tok = terminal_dwa::testing::nfa_tokenizer_of(g.terminals);
  const uint32_t t_count = tok.num_terminals();
  const auto rows = std::make_shared<const DisallowedFollowMap>();
  std::vector<vocab::Vocab> parts;
  for (size_t k = 0; k < 4; ++k) {
    std::vector<std::string> tokens;
    for (size_t i = k; i < g.vocab.size(); i += 2) tokens.push_back(g.vocab[i]);
    parts.push_back(terminal_dwa::testing::vocab_of(tokens));
  }
  auto run = [&](const vocab::Vocab& v, ClassifyBytesetsSlot* slot) {
    const auto classes = classify_terminal_path_lengths_with_probe("p", tok, v, rows.get(), t_count, slot);
    const auto split = split_vocab_for_active_l2p_terminals_with_mode(
        tok, v, rows, t_count, terminal_path_flags(classes, kTerminalPathTwoPlus), slot, ExactL2pBoundaryFilterMode::On);
    return std::make_pair(classes, split.boundary_tokens);
  };
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint32_t>>> alone, together(parts.size());
  for (const auto& v : parts) alone.push_back(run(v, nullptr));
  ClassifyBytesetsSlot slot;
  std::vector<std::thread> threads;
  for (size_t k = 0; k < parts.size(); ++k) threads.emplace_back([&, k] { together[k] = run(parts[k], &slot); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify

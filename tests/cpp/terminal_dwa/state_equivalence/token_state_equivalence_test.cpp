// Token-based state equivalence: the hash primitives, follow contexts, the
// entry points' edge cases, and the classes against an exact per-token
// reference on JSON, arithmetic and keyword lexers.
#include <gtest/gtest.h>

#include <random>

#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"

namespace zorvane::terminal_dwa::state::fast {
namespace {

using equivalence::FlatDfa;
using equivalence::TokenizerView;
using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::oracle_state_partition;
using terminal_dwa::testing::tokenizer_of;
using test_support::ScopedEnv;

u128 make(uint64_t hi, uint64_t lo) { return (u128{hi} << 64) | lo; }

std::vector<TokenView> views_of(const std::vector<std::string>& tokens) {
  std::vector<TokenView> out;
  for (const auto& t : tokens) out.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return out;
}

std::vector<uint64_t> all_states(const TokenizerView& v) {
  std::vector<uint64_t> s(v.num_states());
  std::iota(s.begin(), s.end(), uint64_t{0});
  return s;
}

std::string fail_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

TEST(TokenAnalysisSupport, FixedHashValues) {
  EXPECT_TRUE(token_id_hash(0) == make(0xC448B7DC63B1042Dull, 0xB49C131DB4C2CB2Cull));
  EXPECT_TRUE(mix_u128(kDeadStart, 0, kCountAddend) == make(0x987114B7688735DDull, 0x1D15C78FBB7EA156ull));
  // The dead-token hash the analysis uses is that same value.
  PositionMap empty(0);
  FollowContextTable table = FollowContextTable::new_(0, FollowRows::none());
  std::vector<u128> f0;
  EXPECT_TRUE(hash_trellis_node_from_positions(false, 0, empty, 0, f0, table, nullptr) ==
              make(0x987114B7688735DDull, 0x1D15C78FBB7EA156ull));
}

TEST(TokenAnalysisSupport, FollowContexts) {
  // No rows, or only empty rows: one context.
  EXPECT_EQ(FollowContextTable::new_(3, FollowRows::none()).num_contexts(), 1u);
  std::vector<BitSet> empty_rows(3, BitSet(3));
  EXPECT_EQ(FollowContextTable::new_(3, FollowRows::dense(&empty_rows)).num_contexts(), 1u);
  // Equal rows share a context; contexts are numbered by first appearance.
  std::vector<BitSet> rows = {BitSet::from_sparse_u32(4, std::vector<uint32_t>{1}), BitSet(4),
                              BitSet::from_sparse_u32(4, std::vector<uint32_t>{2}),
                              BitSet::from_sparse_u32(4, std::vector<uint32_t>{1})};
  const auto t = FollowContextTable::new_(4, FollowRows::dense(&rows));
  EXPECT_EQ(t.context_of, (std::vector<uint32_t>{1, 0, 2, 1}));
  EXPECT_EQ(t.ctx(99), 0u);
  std::map<uint32_t, BitSet> sparse;
  sparse.emplace(7, BitSet::from_sparse_u32(64, std::vector<uint32_t>{40}));
  EXPECT_EQ(FollowRows::sparse(&sparse).num_groups_hint(), 41u);
  EXPECT_EQ(FollowRows::dense(nullptr).num_groups_hint(), 0u);
}

TEST(TokenAnalysisSupport, SuffixHashesOfADeadResetAreDeadTokenHashes) {
  // State 0 has no futures: every suffix walk from it dies at once.
  TokenizerView v;
  v.states = {{{}, {}}, {{0}, {0}}};
  auto trans = std::vector<uint32_t>(512, equivalence::kNone);
  trans['a'] = 1;
  v.transitions = std::make_shared<const std::vector<uint32_t>>(trans);
  std::vector<BitSet> rows = {BitSet::from_sparse_u32(1, std::vector<uint32_t>{0})};
  const auto table = FollowContextTable::new_(1, FollowRows::dense(&rows));
  const auto futures = build_future_group_hashes_by_context(table, std::vector<std::vector<uint64_t>>{{}, {0}});
  std::array<uint8_t, 256> id{};
  for (int b = 0; b < 256; ++b) id[b] = static_cast<uint8_t>(b);
  PositionMap scratch(1);
  const std::string tok = "aaa";
  const auto s = build_token_suffix_hashes_fused(TokenView(reinterpret_cast<const uint8_t*>(tok.data()), 3), 0,
                                                 TransitionSource{trans.data(), 256, id.data()},
                                                 std::vector<std::vector<uint64_t>>{{}, {0}}, {false, true},
                                                 scratch, table, futures);
  ASSERT_EQ(s.values.size(), 6u);
  for (u128 x : s.values) EXPECT_TRUE(x == mix_u128(kDeadStart, 0, kCountAddend));
  EXPECT_FALSE(scratch.any());
}

TEST(TokenAnalysisSupport, ScratchPoolReusesReturnedScratch) {
  StateBatchScratchPool pool;
  {
    auto a = pool.checkout(5);
    auto b = pool.checkout(5);
    EXPECT_EQ(a.get().positions.size(), 5u);
  }
  EXPECT_EQ(pool.idle_count(), 2u);
  { auto c = pool.checkout(5); }
  EXPECT_EQ(pool.idle_count(), 2u);
}

TEST(TokenStateEquivalence, EnvironmentReaders) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"TRUE", true}, Case{"1", true}, Case{"tRuE", true}, Case{" true", false},
                        Case{"yes", false}, Case{nullptr, false}}) {
    ScopedEnv e("STATE_EQUIV_EARLY_STOP", c.value);
    EXPECT_EQ(state_equiv_early_stop_from_env(), c.on) << (c.value ? c.value : "unset");
  }
  {
    ScopedEnv e("ZORVANE_SYNTH_VOCAB_CERT_BATCH_SIZE", "0");
    EXPECT_EQ(synth_vocab_cert_batch_size_from_env(), 1000u);
  }
  {
    ScopedEnv e("ZORVANE_SYNTH_VOCAB_CERT_BATCH_SIZE", "abc");
    EXPECT_EQ(synth_vocab_cert_batch_size_from_env(), 1000u);
  }
  {
    ScopedEnv e("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", "+40");
    EXPECT_EQ(discovery_sample_size(10, 10), 40u);
  }
  {
    ScopedEnv e("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", "-1");
    EXPECT_EQ(discovery_sample_size(10000, 1000), 0u);
  }
  ScopedEnv unset("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", nullptr);
  EXPECT_EQ(discovery_sample_size(4096, 512), 125u);
  EXPECT_EQ(discovery_sample_size(4095, 512), 0u);
  // Strata of 10 positions over 3 picks; the later longest wins a tie.
  const std::vector<size_t> lengths = {1, 3, 3, 0, 5, 2, 2, 1, 4, 4};
  EXPECT_EQ(build_discovery_sample(lengths, 3), (std::vector<size_t>{2, 4, 9}));
  EXPECT_EQ(build_contiguous_batches(5, 2), (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 4}, {4, 5}}));
}

TEST(TokenStateEquivalence, EdgeCasesOfTheEntryPoints) {
  const auto tok = tokenizer_of({"ab", "a[0-9]+"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  const std::vector<std::string> vocab = {"a", "b", "1"};
  const auto views = views_of(vocab);
  EXPECT_TRUE(find_state_equivalence_classes_with_disallowed_and_shared_base(v, views, {}, nullptr, nullptr).empty());
  // No tokens: every analysed state maps to the first one.
  const std::vector<uint64_t> states = {2, 0, 1};
  EXPECT_EQ(find_state_equivalence_classes_with_disallowed_and_shared_base(v, {}, states, nullptr, nullptr),
            (std::vector<uint64_t>{2, 2, 2}));
  // The same state twice always lands in one class.
  const std::vector<uint64_t> twice = {1, 0, 1};
  const auto r = find_state_equivalence_classes_with_disallowed_and_shared_base(v, views, twice, nullptr, nullptr);
  EXPECT_EQ(r[0], r[2]);
  EXPECT_EQ(fail_text([&] {
              const std::vector<uint64_t> resets = {0};
              find_state_equivalence_classes_with_state_resets(v, views, states, nullptr, resets, false);
            }),
            "one scanner reset state is required per analyzed state");
  EXPECT_EQ(fail_text([&] {
              const std::vector<uint64_t> resets = {0, 0, 999};
              find_state_equivalence_classes_with_state_resets(v, views, states, nullptr, resets, false);
            }),
            "invalid scanner reset state");
  EXPECT_EQ(mapping_to_equivalence_classes(states, std::vector<uint64_t>{2, 0, 2}),
            (std::set<std::set<uint64_t>>{{0}, {1, 2}}));
}

// Inside one commit a terminal takes its longest match: after `x`, "abcd"
// matches `xab` and then `xabcd`, and the runtime prunes the cut after `xab`
// because the same terminal completes again. So the states after `x` and
// after `y` answer "abcd" alike and share a class. With `yab` instead of
// `yabcd` the cut after `yab` survives (nothing completes the terminal
// again), and the two states differ.
TEST(TokenStateEquivalence, OnlyTheLastMatchOfAGroupCutsTheToken) {
  const std::vector<std::string> vocab = {"abcd"};
  for (const auto& [first, alike] : {std::pair{"xab|xabcd|yabcd", true}, std::pair{"xab|xabcd|yab", false}}) {
    const auto tok = tokenizer_of({first, "cd"});
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const std::vector<uint64_t> states = {v.target(0, 'x'), v.target(0, 'y')};
    for (bool init_fin : {false, true}) {
      const auto r = find_state_equivalence_classes_with_state_resets(v, views_of(vocab), states, nullptr,
                                                                      std::vector<uint64_t>{0, 0}, init_fin);
      EXPECT_EQ(r[0] == r[1], alike) << first;
      EXPECT_EQ(mapping_to_equivalence_classes(states, r),
                oracle_state_partition(v, vocab, states, nullptr, init_fin))
          << first;
    }
  }
}

// Disallowed-follow rows for the fixtures: each terminal may not be followed
// by itself or, at random, by some others.
std::vector<BitSet> random_rows(uint32_t terminals, std::mt19937& rng) {
  std::vector<BitSet> rows(terminals, BitSet(terminals));
  for (uint32_t t = 0; t < terminals; ++t) {
    rows[t].set(t);
    for (uint32_t u = 0; u < terminals; ++u) {
      if (rng() % 4 == 0) rows[t].set(u);
    }
  }
  return rows;
}

TEST(TokenStateEquivalence, MatchesExactReferenceOnGrammarLexers) {
  std::mt19937 rng(7);
  for (const auto& gc : grammar_cases()) {
    const auto tok = tokenizer_of(gc.terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const auto states = all_states(v);
    const auto views = views_of(gc.vocab);
    const std::vector<BitSet> rows = random_rows(static_cast<uint32_t>(gc.terminals.size()), rng);
    for (const std::vector<BitSet>* r : {static_cast<const std::vector<BitSet>*>(nullptr), &rows}) {
      for (bool init_fin : {false, true}) {
        const auto expected = oracle_state_partition(v, gc.vocab, states, r, init_fin);
        ASSERT_GT(expected.size(), 1u) << gc.name;
        // Small batches and a discovery sample must not change the classes.
        for (size_t batch : {size_t{1}, size_t{3}, size_t{250}}) {
          TokenEquivalenceOptions o;
          o.follow_rows = FollowRows::dense(r);
          o.batch_size = batch;
          o.initial_finalizers = init_fin;
          ScopedEnv sample("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", batch == 3 ? "5" : nullptr);
          const auto got = find_state_equivalence_classes_token_based(v, views, states, o);
          EXPECT_EQ(mapping_to_equivalence_classes(states, got), expected)
              << gc.name << " rows=" << (r != nullptr) << " init_fin=" << init_fin << " batch=" << batch;
          // Representatives are the first member of each class.
          for (size_t i = 0; i < states.size(); ++i) EXPECT_LE(got[i], states[i]);
        }
      }
    }
    // The sparse entry point with the same rows as a map gives the same classes.
    std::map<uint32_t, BitSet> sparse;
    for (uint32_t t = 0; t < rows.size(); ++t) sparse.emplace(t, rows[t]);
    const auto got =
        find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
            v, views, states, sparse);
    EXPECT_EQ(mapping_to_equivalence_classes(states, got), oracle_state_partition(v, gc.vocab, states, &rows, true))
        << gc.name;
  }
}

// Random lexers over a small alphabet: literals, classes with repetition and
// alternations, so terminals overlap, nest and match repeatedly in a token.
TEST(TokenStateEquivalence, MatchesExactReferenceOnRandomLexers) {
  std::mt19937 rng(11);
  const std::vector<std::string> atoms = {"a", "b", "c", "ab", "ba", "[ab]+", "c+", "a?b", "(ab)+", "[abc]"};
  auto random_word = [&](size_t max_len) {
    std::string w;
    for (size_t i = 0, len = rng() % (max_len + 1); i < len; ++i) w.push_back("abc"[rng() % 3]);
    return w;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> terminals;
    for (uint32_t t = 0, count = 2 + rng() % 3; t < count; ++t) {
      std::string p = atoms[rng() % atoms.size()];
      if (rng() % 2) p += atoms[rng() % atoms.size()];
      if (rng() % 3 == 0) p = "(" + p + ")|" + atoms[rng() % atoms.size()];
      terminals.push_back(p);
    }
    std::vector<std::string> vocab;
    for (int i = 0; i < 25; ++i) vocab.push_back(random_word(5));
    const auto tok = tokenizer_of(terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const auto states = all_states(v);
    const std::vector<BitSet> rows = random_rows(static_cast<uint32_t>(terminals.size()), rng);
    for (const std::vector<BitSet>* r : {static_cast<const std::vector<BitSet>*>(nullptr), &rows}) {
      for (bool init_fin : {false, true}) {
        TokenEquivalenceOptions o;
        o.follow_rows = FollowRows::dense(r);
        o.batch_size = 1 + rng() % 8;
        o.initial_finalizers = init_fin;
        const auto got = find_state_equivalence_classes_token_based(v, views_of(vocab), states, o);
        std::string text;
        for (const auto& t : terminals) text += t + "  ";
        EXPECT_EQ(mapping_to_equivalence_classes(states, got), oracle_state_partition(v, vocab, states, r, init_fin))
            << "round " << round << " terminals " << text << " rows=" << (r != nullptr) << " init_fin=" << init_fin;
      }
    }
  }
}

TEST(TokenStateEquivalence, SharedBaseAndOwnByteClassesAgreeWithFlatTable) {
  const auto& gc = grammar_cases()[0];
  const auto tok = tokenizer_of(gc.terminals);
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  const auto states = all_states(v);
  const auto views = views_of(gc.vocab);
  // One class per distinct column.
  const auto base = equivalence::SharedVocabDfaBase::build_from_dfa(v);
  EXPECT_LT(base.num_classes, 40u);
  const auto with_base =
      find_state_equivalence_classes_with_disallowed_and_shared_base(v, views, states, nullptr, &base);
  const auto plain = find_state_equivalence_classes_with_disallowed_and_shared_base(v, views, states, nullptr, nullptr);
  EXPECT_EQ(with_base, plain);
  EXPECT_TRUE(base.transitions_by_state_class_cell.is_set());
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state::fast

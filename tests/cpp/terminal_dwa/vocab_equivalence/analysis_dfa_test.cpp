// The compact analysis DFA and its shared base, token signatures, batch
// sizes and switches, and the scratch pool.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/module_hash.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

using terminal_dwa::testing::tokenizer_of;
using test_support::ScopedEnv;

TokenizerView view_of(std::vector<FlatDfaState> states, std::vector<uint32_t> table, uint32_t start = 0) {
  TokenizerView v;
  v.states = std::move(states);
  v.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(table));
  v.start = start;
  return v;
}

// Two states: 0 --a--> 1, 1 loops on a and b; state 1 matches group 2.
TokenizerView two_state_view() {
  std::vector<uint32_t> t(512, kNoTransition);
  t['a'] = 1;
  t[256 + 'a'] = 1;
  t[256 + 'b'] = 1;
  return view_of({{{}, {2}}, {{2}, {2, 5}}}, std::move(t));
}

TEST(AnalysisDfa, BuildFromView) {
  const TokenizerView v = two_state_view();
  const Dfa dfa = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, nullptr);
  EXPECT_EQ(dfa.num_groups, 6u);
  EXPECT_EQ(dfa.num_classes(), 3u);  // a, b, everything else
  EXPECT_EQ(dfa.step(0, 'a'), 1u);
  EXPECT_EQ(dfa.step(0, 'b'), kNoTransition);
  EXPECT_EQ(dfa.step(1, 'b'), 1u);
  EXPECT_TRUE((*dfa.self_loops)[1].contains('a') && (*dfa.self_loops)[1].contains('b'));
  EXPECT_EQ(dfa.disallowed_follows.size(), 6u);
  // A filter shorter than the largest id drops the ids beyond it; a state
  // whose filtered future is empty is a dead end whose completion (a present
  // empty list) still differs from the absent value's.
  const bool mask[] = {true, true, true};
  const Dfa filtered = build_dfa_with_group_filter(v, {}, nullptr, GroupFilter(mask), nullptr);
  EXPECT_EQ(filtered.possible_future_group_ids[1], GroupList({2}));
  const bool only_five[] = {false, false, false, false, false, true};
  const Dfa dead = build_dfa_with_group_filter(v, {}, nullptr, GroupFilter(only_five), nullptr);
  EXPECT_TRUE(dead.dead_end[0]);
  EXPECT_FALSE(dead.dead_end[1]);
  EXPECT_NE(dead.completion[0], dead.dead_completion);
  // An all-true filter of the group count gives the plain DFA and key.
  const bool all[] = {true, true, true, true, true, true};
  EXPECT_EQ(build_dfa_with_group_filter(v, {}, nullptr, GroupFilter(all), nullptr).completion, dfa.completion);
  EXPECT_EQ(AnalysisDfaCacheKey::for_analysis_view(v, GroupFilter(all), {}),
            AnalysisDfaCacheKey::for_analysis_view(v, std::nullopt, {}));
  // No states: no classes table, no groups.
  const Dfa empty = build_dfa_with_group_filter(view_of({}, {}), {}, nullptr, std::nullopt, nullptr);
  EXPECT_EQ(empty.num_states, 0u);
  EXPECT_EQ(empty.num_groups, 0u);
  EXPECT_TRUE(empty.transitions_by_class->empty());
  EXPECT_TRUE(empty.disallowed_follows.empty());
}

TEST(AnalysisDfa, CompletionWithDisallowed) {
  const Dfa dfa = build_dfa_with_group_filter(two_state_view(), {}, nullptr, std::nullopt, nullptr);
  lexer::BitSet none(6);
  lexer::BitSet five(6);
  five.set(5);
  lexer::BitSet three(6);
  three.set(3);
  EXPECT_EQ(dfa.completion_with_disallowed(1, nullptr), dfa.completion[1]);
  EXPECT_EQ(dfa.completion_with_disallowed(1, &none), dfa.completion[1]);
  EXPECT_EQ(dfa.completion_with_disallowed(9, &five), dfa.dead_completion);
  // A set that removes nothing still gives the second shape.
  EXPECT_NE(dfa.completion_with_disallowed(1, &three), dfa.completion[1]);
  EXPECT_NE(dfa.completion_with_disallowed(1, &three), dfa.completion_with_disallowed(1, &five));
  // State 0 has future {2}; state 1 without 5 has future {2} too.
  EXPECT_EQ(dfa.completion_with_disallowed(1, &five), dfa.completion_with_disallowed(0, &three));
}

TEST(AnalysisDfa, BaseOfAnotherViewIsIgnored) {
  const TokenizerView v = two_state_view();
  std::vector<uint32_t> other_table(512, kNoTransition);
  other_table['b'] = 0;
  util::OnceCell<SharedVocabDfaBase> cell;
  cell.set(SharedVocabDfaBase::build_from_dfa(view_of(v.states, other_table)));
  const Dfa with = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, &cell);
  EXPECT_EQ(with.step(0, 'a'), 1u);
  EXPECT_EQ(with.step(0, 'b'), kNoTransition);
  // A matching base lends its own tables.
  util::OnceCell<SharedVocabDfaBase> own;
  const Dfa shared = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, &own);
  ASSERT_TRUE(own.is_set());
  EXPECT_EQ(shared.transitions_by_class, own.get()->transitions_by_class_arc());
  EXPECT_EQ(shared.self_loops, own.get()->self_loops);
}

TEST(AnalysisDfa, CompactDfaKeepsReachableStates) {
  // A chain 0 -a-> 1 -b-> 2 ... of 20 states; tokens of 'a' only reach 0, 1.
  std::vector<uint32_t> t(20 * 256, kNoTransition);
  std::vector<FlatDfaState> states(20, FlatDfaState{{}, {0}});
  for (uint32_t s = 0; s + 1 < 20; ++s) t[s * 256 + (s % 2 == 0 ? 'a' : 'b')] = s + 1;
  const Dfa dfa = build_dfa_with_group_filter(view_of(states, t), {}, nullptr, std::nullopt, nullptr);
  const std::vector<std::string_view> tokens = {"a", "aa"};
  const std::vector<size_t> initial = {0, 4};
  auto compact = compact_dfa_for_tokens(dfa, tokens, initial);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->first.num_states, 4u);
  EXPECT_EQ(compact->second, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(compact->first.step(0, 'a'), 1u);
  EXPECT_EQ(compact->first.step(1, 'b'), kNoTransition);  // state 2 was not kept
  // All tokens empty: no present byte, so no view compaction.
  EXPECT_FALSE(compact_tokenizer_view_for_tokens(view_of(states, t), std::vector<std::string_view>{""}, initial));
}

// Suffixes after a match are relexed from the start state, so compaction
// keeps it even when no initial state reaches it: the compact DFA signs
// every token like the full one.
TEST(AnalysisDfa, CompactDfaKeepsTheStartState) {
  const auto tok = tokenizer_of({"x+", "y", "w[a-z]*"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  const Dfa dfa = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, nullptr);
  const size_t xs = v.target(v.start, 'x');
  const std::vector<std::string_view> tokens = {"xy", "xz", "xxy"};
  const std::vector<size_t> initial = {xs};
  auto compact = compact_dfa_for_tokens(dfa, tokens, initial);
  ASSERT_TRUE(compact.has_value());
  const Dfa& small = compact->first;
  ASSERT_LT(small.start, small.num_states);
  EXPECT_EQ(small.finalizers[small.start], dfa.finalizers[dfa.start]);
  Scratch sc(1, dfa.num_groups);
  for (auto t : tokens) {
    EXPECT_EQ(token_signature(small, token_bytes(t), compact->second, 1, sc),
              token_signature(dfa, token_bytes(t), initial, 1, sc))
        << t;
  }
  EXPECT_NE(token_signature(small, token_bytes("xy"), compact->second, 1, sc),
            token_signature(small, token_bytes("xz"), compact->second, 1, sc));
}

TEST(SharedVocabDfaBase, Builders) {
  const TokenizerView v = two_state_view();
  const TokenizerView none = view_of({}, {});
  std::array<bool, 256> relevant{};
  // No states: one class, no self loops, empty tables.
  const auto b0 = SharedVocabDfaBase::build_from_dfa(none);
  EXPECT_EQ(b0.num_classes, 1u);
  EXPECT_TRUE(b0.self_loops->empty());
  EXPECT_TRUE(b0.transitions_by_class().empty());
  relevant['x'] = relevant['y'] = true;
  EXPECT_EQ(SharedVocabDfaBase::build_from_dfa_relevant(none, relevant).num_classes, 2u);
  // Relevant bytes with equal columns merge in the relevant build but not in
  // the one-class-per-byte build; class 0 is the rest.
  relevant['c'] = true;
  const auto merged = SharedVocabDfaBase::build_from_dfa_relevant(v, relevant);
  EXPECT_EQ(merged.num_classes, 2u);
  EXPECT_EQ(merged.byte_class['a'], 0u);
  EXPECT_EQ(merged.byte_class['x'], merged.byte_class['c']);
  const auto single = SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(v, relevant);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->num_classes, 4u);
  EXPECT_EQ(single->byte_class['c'], 1u);
  EXPECT_EQ(single->byte_class['y'], 3u);
  // All 256 relevant gives the full build's classes.
  std::array<bool, 256> all{};
  all.fill(true);
  EXPECT_EQ(SharedVocabDfaBase::build_from_dfa_relevant(v, all).byte_class,
            SharedVocabDfaBase::build_from_dfa(v).byte_class);
  std::array<bool, 256> many{};
  std::fill(many.begin(), many.begin() + 254, true);
  EXPECT_EQ(SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(v, many)->num_classes, 255u);
  many[254] = true;
  EXPECT_FALSE(SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(v, many).has_value());
  // No relevant bytes: one class, empty self loops.
  const auto nothing = SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(v, std::array<bool, 256>{});
  EXPECT_EQ(nothing->num_classes, 1u);
  EXPECT_TRUE((*nothing->self_loops)[1].is_empty());
  // Tables: class-major and state-major agree with the view.
  const auto full = SharedVocabDfaBase::build_from_dfa(v);
  const size_t ca = full.byte_class['a'];
  EXPECT_EQ(full.transitions_by_class()[ca * 2 + 0], 1u);
  EXPECT_EQ(full.transitions_by_state_class()[0 * full.num_classes + ca], 1u);
}

TEST(SharedVocabDfaBase, RawQuotient) {
  // Raw states 0, 1, 2; classes {0}, {1, 2}; class 1 flagged dead.
  std::vector<uint32_t> raw(3 * 256, kNoTransition);
  raw['a'] = 1;
  raw['b'] = 0;
  raw[256 + 'a'] = 2;
  const std::vector<uint32_t> class_of = {0, 1, 1};
  const std::vector<uint32_t> reps = {0, 1};
  std::array<bool, 256> relevant{};
  relevant['a'] = relevant['b'] = true;
  const bool dead[] = {false, true};
  auto base = SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
      raw, class_of, 2, reps, relevant, std::span<const bool>(dead));
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->num_classes, 3u);
  const auto& by_state = base->transitions_by_state_class();
  EXPECT_EQ(by_state[0 * 3 + base->byte_class['a']], kNoTransition);  // into a dead class
  EXPECT_EQ(by_state[0 * 3 + base->byte_class['b']], 0u);
  EXPECT_TRUE((*base->self_loops)[0].contains('b'));
  for (size_t c = 0; c < 3; ++c) EXPECT_EQ(by_state[1 * 3 + c], kNoTransition);
  EXPECT_EQ(base->transitions_by_class()[base->byte_class['b'] * 2 + 0], 0u);
  EXPECT_FALSE(base->transitions);
  // Wrong table length and wrong flag count give nothing.
  EXPECT_FALSE(SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
      std::span<const uint32_t>(raw).first(100), class_of, 2, reps, relevant, std::nullopt));
  EXPECT_FALSE(SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
      raw, class_of, 2, reps, relevant, std::span<const bool>(dead).first(1)));
}

TEST(TokenSignature, EdgeCases) {
  const auto tok = tokenizer_of({"a+", "b", "ab"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  const Dfa dfa = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, nullptr);
  std::vector<size_t> states(dfa.num_states);
  std::iota(states.begin(), states.end(), size_t{0});
  Scratch sc(states.size(), dfa.num_groups);
  // An empty batch gives the seed.
  EXPECT_EQ(token_signature(dfa, token_bytes("ab"), {}, 1, sc), kSignatureSeed);
  // An empty token: each slot is its state's completion.
  std::vector<uint64_t> words(states.size());
  compute_token_state_observation_words(dfa, token_bytes(""), states, states.size(), sc, words);
  for (size_t s : states) EXPECT_EQ(words[s], dfa.dead_end[s] ? dfa.dead_completion : dfa.completion[s]);
  // No transition on the first byte from anywhere: n dead completions.
  uint64_t dead = kSignatureSeed;
  for (size_t i = 0; i < states.size(); ++i) dead = dead * kSignatureMultiplier + dfa.dead_completion;
  EXPECT_EQ(token_signature(dfa, token_bytes("zz"), states, 2, sc), dead);
  // The observation words fold to the signature, whatever the group size.
  for (const char* t : {"a", "aab", "abab", "ba", "aaaaaaaab"}) {
    compute_token_state_observation_words(dfa, token_bytes(t), states, 1, sc, words);
    uint64_t folded = kSignatureSeed;
    for (size_t i = 0; i < states.size(); ++i) folded = folded * kSignatureMultiplier + words[i];
    for (size_t g : {size_t{1}, size_t{2}, states.size()}) {
      EXPECT_EQ(token_signature(dfa, token_bytes(t), states, g, sc), folded) << t << " group " << g;
    }
  }
}

// The self-loop shortcut (at most 512 running slots) changes no signature.
TEST(TokenSignature, SelfLoopShortcutAgreesWithFullRun) {
  const auto tok = tokenizer_of({"a+", "ab"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  const Dfa dfa = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, nullptr);
  const size_t loop = v.target(v.target(v.start, 'a'), 'a');
  ASSERT_TRUE((*dfa.self_loops)[loop].contains('a'));
  std::vector<size_t> many(513, loop);
  many[0] = v.start;
  Scratch sc(many.size(), dfa.num_groups);
  std::vector<uint64_t> big(many.size());
  std::vector<uint64_t> small(512);
  for (const char* t : {"aaaa", "aaab", "a"}) {
    compute_token_state_observation_words(dfa, token_bytes(t), many, many.size(), sc, big);
    compute_token_state_observation_words(dfa, token_bytes(t), std::span<const size_t>(many).first(512), 512, sc,
                                          small);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), big.begin())) << t;
  }
}

// The trie walk gives every token the signature of the per-token road, from
// scratch (prefix 0) and after a shared first byte (prefix 1), for tokens in
// lexical order with duplicates and proper prefixes, and leaves its scratch
// clean for the next walk.
TEST(TrieWalk, MatchesPerTokenSignatures) {
  std::mt19937 rng(113);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::vector<std::string>> lexers = {
      {"a+", "ab", "b[ab]*c", "c"}, {"(ab)+", "a", "b+", "ba?c"}, {"[abc]", "abc", "a*b", "c+a"}};
  for (const auto& terminals : lexers) {
    const auto tok = tokenizer_of(terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    DisallowedFollows follows;
    lexer::BitSet row(terminals.size());
    row.set(1);
    follows[0] = row;
    const Dfa dfa = build_dfa_with_group_filter(v, follows, nullptr, std::nullopt, nullptr);
    std::vector<size_t> states(dfa.num_states);
    std::iota(states.begin(), states.end(), size_t{0});
    std::vector<std::string> owned = {"", "a", "a"};
    for (int i = 0; i < 150; ++i) {
      std::string t;
      for (size_t k = 0, len = 1 + pick(7); k < len; ++k) t += "abcd"[pick(4)];
      owned.push_back(t);
    }
    const std::vector<std::string_view> tokens(owned.begin(), owned.end());
    Scratch sc(states.size(), dfa.num_groups);
    TrieWalkState trie;
    const auto order = token_indices_in_lexical_order(tokens);
    for (int pass = 0; pass < 2; ++pass) {
      const auto [pairs, stats] = trie_walk_chunk_signatures_from_prefix(dfa, tokens, order, states, 0, sc, trie, true);
      ASSERT_EQ(pairs.size(), order.size());
      EXPECT_EQ(stats.clean_tokens + stats.dirty_tokens, order.size());
      for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(pairs[i].first, order[i]);
        EXPECT_EQ(pairs[i].second, token_signature(dfa, token_bytes(tokens[order[i]]), states, 3, sc))
            << tokens[order[i]];
      }
    }
    // Prefix 1: the tokens starting with 'a', slots at the states 'a' leads to.
    std::vector<size_t> bucket;
    for (size_t i : order) {
      if (!tokens[i].empty() && tokens[i][0] == 'a') bucket.push_back(i);
    }
    std::vector<size_t> after(states.size());
    for (size_t s : states) {
      const uint32_t t = dfa.dead_end[s] ? kNoTransition : dfa.step(s, 'a');
      after[s] = t == kNoTransition ? kNoSlotState : t;
    }
    const auto [pairs, stats] = trie_walk_chunk_signatures_from_prefix(dfa, tokens, bucket, after, 1, sc, trie, false);
    for (const auto& [t, sig] : pairs) {
      EXPECT_EQ(sig, token_signature(dfa, token_bytes(tokens[t]), states, states.size(), sc)) << tokens[t];
    }
    EXPECT_EQ(stats.dfs_steps, 0u);
    EXPECT_TRUE(std::all_of(sc.last_gid_depth.begin(), sc.last_gid_depth.end(), [](uint32_t d) { return d == kNoDepth; }));
    // An empty chunk and an empty batch.
    EXPECT_TRUE(trie_walk_chunk_signatures_from_prefix(dfa, tokens, {}, states, 0, sc, trie, false).first.empty());
    const auto none = trie_walk_chunk_signatures_from_prefix(dfa, tokens, order, {}, 0, sc, trie, false).first;
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](const auto& p) { return p.second == kSignatureSeed; }));
  }
  const std::vector<std::string_view> unsorted = {"b", "\xff", "a", "ab", "a"};
  EXPECT_EQ(token_indices_in_lexical_order(unsorted), (std::vector<size_t>{2, 4, 3, 0, 1}));
}

TEST(StateOrder, DiversityOrder) {
  // State 0: a->1, b->2, rest none (3 values); state 1: only none (1);
  // state 2: a->1, rest none (2); state 3 like state 0.
  std::vector<uint32_t> t(4 * 256, kNoTransition);
  t['a'] = 1;
  t['b'] = 2;
  t[2 * 256 + 'a'] = 1;
  t[3 * 256 + 'a'] = 1;
  t[3 * 256 + 'b'] = 2;
  const TokenizerView v = view_of(std::vector<FlatDfaState>(4, FlatDfaState{{}, {0}}), t);
  const Dfa dfa = build_dfa_with_group_filter(v, {}, nullptr, std::nullopt, nullptr);
  const std::vector<size_t> in = {1, 3, 2, 0};
  EXPECT_EQ(states_by_transition_diversity(dfa, in), (std::vector<size_t>{0, 3, 2, 1}));
  const lexer::U8Set ab = lexer::U8Set::from_bytes({'a', 'b'});
  // Over a and b only: states 0, 2 and 3 see two values, state 1 one.
  EXPECT_EQ(raw_states_by_transition_diversity(*v.transitions, ab, in), (std::vector<size_t>{0, 2, 3, 1}));
  EXPECT_TRUE(states_by_transition_diversity(dfa, {}).empty());
}

TEST(StateOrder, SizesAndSwitches) {
  EXPECT_EQ(vocab_state_group_size(1, 100), 1u);
  EXPECT_EQ(vocab_state_group_size(50, 0), 50u);
  EXPECT_EQ(vocab_state_group_size(50, 16384), 4u);
  EXPECT_EQ(vocab_state_group_size(50, 65536), 1u);
  EXPECT_EQ(vocab_state_group_size(50, size_t{1} << 62), 1u);
  struct Case {
    size_t s, g, n, want;
  };
  for (const Case& c : {Case{0, 5, 5, 0}, Case{10000, 0, 1, 4000}, Case{10000, 256, 1, 4000}, Case{300, 256, 1, 300},
                        Case{10000, 2048, 1, 512}, Case{10000, 2048, 8000, 96}, Case{10000, 2048, 7999, 512},
                        Case{1999, 2048, 8000, 512}}) {
    EXPECT_EQ(default_vocab_batch_size(c.s, c.g, c.n), c.want) << c.s << " " << c.g << " " << c.n;
  }
  for (const char* bad : {"0", "-3", "+", "12ab", "", "   "}) {
    ScopedEnv env("ZORVANE_VOCAB_EQUIV_BATCH_SIZE", bad);
    EXPECT_FALSE(vocab_batch_size_override().has_value()) << "'" << bad << "'";
  }
  {
    ScopedEnv env("ZORVANE_VOCAB_EQUIV_BATCH_SIZE", " +12 ");
    EXPECT_EQ(vocab_batch_size_override(), 12u);
  }
  {
    ScopedEnv env("ZORVANE_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", "0");
    EXPECT_EQ(vocab_sequential_trie_work_max(), 0u);
  }
  {
    ScopedEnv env("ZORVANE_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", "lots");
    EXPECT_TRUE(vocab_sequential_trie_work_max() == 10000000u || vocab_sequential_trie_work_max() == 40000u);
  }
  struct Flag {
    const char* value;
    bool enabled;
    std::optional<bool> override_value;
  };
  for (const Flag& f : {Flag{nullptr, false, std::nullopt}, Flag{"", false, false}, Flag{"0", false, false},
                        Flag{" FALSE ", false, false}, Flag{"no", true, false}, Flag{"off", true, false},
                        Flag{"Off", true, false}, Flag{"7", true, true}, Flag{"yes", true, true}}) {
    // The module's two boolean readings: an off-by-default switch and an
    // on-by-default one whose unset answer is the default.
    ScopedEnv flag(util::switches::names::disable_diversity_state_order, f.value);
    ScopedEnv override_flag(util::switches::names::vocab_inplace_disallowed_intersection, f.value);
    EXPECT_EQ(util::switches::disable_diversity_state_order(), f.enabled) << (f.value ? f.value : "<unset>");
    EXPECT_EQ(util::switches::vocab_inplace_disallowed_intersection(), f.override_value.value_or(true))
        << (f.value ? f.value : "<unset>");
  }
}

TEST(ScratchPool, CheckoutReusesAndResizes) {
  ScratchPool pool;
  {
    ScratchLease lease = pool.checkout(4, 70);
    Scratch& s = lease.worker_mut().scratch;
    EXPECT_EQ(s.gid_words, 2u);
    EXPECT_EQ(s.last_gid_depth.size(), 4u * 70);
    lease.worker_mut().trie_state.root_active = {7};
  }
  EXPECT_EQ(pool.stats(), std::make_pair(uint64_t{1}, uint64_t{0}));
  {
    // More slots: the slot vectors grow with their construction fill.
    ScratchLease lease = pool.checkout(10, 70);
    Scratch& s = lease.worker_mut().scratch;
    EXPECT_EQ(s.slot_states.size(), 10u);
    EXPECT_EQ(s.last_gid_depth.size(), 10u * 70);
    EXPECT_EQ(s.last_gid_depth.back(), kNoDepth);
    EXPECT_EQ(s.slot_gid_bits.size(), 20u);
  }
  {
    // Fewer slots keep them; another gid count gets a fresh scratch and
    // keeps the walk state.
    ScratchLease lease = pool.checkout(2, 70);
    EXPECT_EQ(lease.worker_mut().scratch.slot_states.size(), 10u);
  }
  {
    ScratchLease lease = pool.checkout(3, 5);
    EXPECT_EQ(lease.worker_mut().scratch.slot_states.size(), 3u);
    EXPECT_EQ(lease.worker_mut().scratch.num_gids, 5u);
    EXPECT_EQ(lease.worker_mut().trie_state.root_active, std::vector<size_t>{7});
  }
  EXPECT_EQ(pool.stats(), std::make_pair(uint64_t{1}, uint64_t{3}));
  // No gids: no gid words, one row word per slot.
  const Scratch s(6, 0);
  EXPECT_EQ(s.gid_words, 0u);
  EXPECT_EQ(s.slot_gid_bits.size(), 6u);

  std::vector<uint32_t> marks = {5, 0xFFFFFFFFu};
  uint32_t epoch = 0xFFFFFFFFu;
  advance_seen_epoch(marks, epoch);
  EXPECT_EQ(epoch, 1u);
  EXPECT_EQ(marks, (std::vector<uint32_t>{0, 0}));
  advance_seen_epoch(marks, epoch);
  EXPECT_EQ(epoch, 2u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence::fast

// Configuration machinery and the configuration refinements of lexers with
// epsilon edges: small fixtures for the building blocks, and the brute-force
// behaviour oracle on partitioned grammar lexers and random automata.
#include <gtest/gtest.h>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/refinement.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {
namespace {

using test_support::ScopedEnv;
using V = std::vector<uint32_t>;
using Partition = std::set<std::set<uint32_t>>;

Partition classes_of(const ManyToOneIdMap& m) {
  Partition out;
  for (const auto& c : m.internal_to_originals) out.insert(std::set<uint32_t>(c.begin(), c.end()));
  return out;
}

max_length::MaxLengthStatistic statistic_of(const std::vector<std::string>& vocab) {
  max_length::MaxLengthStatistic st;
  for (const auto& t : vocab) {
    for (char c : t) st.presence[static_cast<uint8_t>(c)] = true;
    st.max_token_len = std::max<uint64_t>(st.max_token_len, t.size());
  }
  return st;
}

// 0 -a-> 1, 0 =eps=> 2, 2 -a,b-> 3, 1 -a-> 1; 1 and 3 match terminal 0, 2
// matches terminal 1.
lexer::Tokenizer small_nfa() {
  lexer::DFA dfa = lexer::DFA::new_(4);
  dfa.ensure_group_capacity(2);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'a', 1);
  dfa.add_epsilon_transition(0, 2);
  dfa.add_transition(2, 'a', 3);
  dfa.add_transition(2, 'b', 3);
  dfa.states_mut()[1].finalizers.set(0);
  dfa.states_mut()[3].finalizers.set(0);
  dfa.states_mut()[2].finalizers.set(1);
  dfa.recompute_possible_futures();
  return lexer::Tokenizer::from_parts(std::move(dfa), 2, std::make_shared<const std::vector<lexer::Expr>>());
}

TEST(NfaConfig, InterningAndTries) {
  ConfigIds ids;
  ConfigList list;
  EXPECT_EQ(intern_config({1, 3}, ids, list), 0u);
  EXPECT_EQ(intern_config({}, ids, list), 1u);
  EXPECT_EQ(intern_config({1, 3}, ids, list), 0u);
  EXPECT_EQ(list.size(), 2u);

  RelevantConfigInterner interner;
  ConfigList rlist;
  EXPECT_EQ(interner.intern({2}, rlist), 0u);
  EXPECT_EQ(interner.intern({}, rlist), 1u);
  EXPECT_EQ(interner.intern({2}, rlist), 0u);
  EXPECT_EQ(interner.intern({2, 5}, rlist), 2u);
  EXPECT_EQ(rlist.size(), 3u);

  using E = std::vector<std::pair<uint8_t, uint32_t>>;
  const std::vector<std::string> unordered{"ab", "a", "ac"};
  const ByteTrie t = build_byte_trie(unordered);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].edges, (E{{'a', 1}}));
  EXPECT_EQ(t[1].edges, (E{{'b', 2}, {'c', 3}}));
  const std::vector<std::string> sorted{"a", "ab", "ab", "ac"};
  EXPECT_EQ(build_byte_trie_sorted(sorted), t);
  const std::vector<std::string> ba{"b", "a"};
  EXPECT_EQ(build_byte_trie(ba)[0].edges, (E{{'b', 1}, {'a', 2}}));
  const std::vector<std::string> empty_token{""};
  EXPECT_EQ(build_byte_trie(empty_token).size(), 1u);
  EXPECT_EQ(build_byte_trie_sorted({}).size(), 1u);
}

TEST(NfaConfig, TransitionsAreCachedAndFiltered) {
  const auto tok = small_nfa();
  auto ctx = ConfigExpansionContext::for_tokenizer(tok, nullptr);
  intern_config({0, 2}, ctx.config_ids, ctx.config_list);
  intern_config({1}, ctx.config_ids, ctx.config_list);
  ctx.cover_configs();
  const uint32_t on_a = ensure_config_transition(ctx, 0, 'a');
  EXPECT_EQ(ctx.config_list[on_a], (V{1, 3}));
  EXPECT_EQ(ensure_config_transition(ctx, 0, 'c'), kNoConfig);
  EXPECT_EQ(ctx.transition_known[0 * 256 + 'c'], 1);
  EXPECT_EQ(ensure_config_transition(ctx, 0, 'c'), kNoConfig);
  EXPECT_EQ(ensure_config_transition(ctx, 1, 'b'), kNoConfig);

  // Every target filtered out: none, not the empty configuration.
  auto filtered = ConfigExpansionContext::for_tokenizer(tok, nullptr);
  const std::vector<bool> filter{true, false, true, false};
  filtered.raw_filter = &filter;
  intern_config({0, 2}, filtered.config_ids, filtered.config_list);
  filtered.cover_configs();
  EXPECT_EQ(ensure_config_transition(filtered, 0, 'a'), kNoConfig);
  EXPECT_EQ(filtered.config_list.size(), 1u);
}

TEST(NfaConfig, TrieWalksAndBudgets) {
  const auto tok = small_nfa();
  const std::vector<std::string> tokens{"a", "b", "aa"};
  const ByteTrie trie = build_byte_trie(tokens);
  auto fresh = [&]() {
    auto ctx = ConfigExpansionContext::for_tokenizer(tok, nullptr);
    intern_config({0, 2}, ctx.config_ids, ctx.config_list);
    ctx.cover_configs();
    return ctx;
  };
  {
    auto ctx = fresh();
    EXPECT_EQ(std::get<uint64_t>(expand_trie_frontiers(ctx, {}, trie, std::nullopt, 0)), 0u);
    EXPECT_EQ(std::get<uint64_t>(expand_trie_frontiers(ctx, V{0}, ByteTrie{}, std::nullopt, 0)), 0u);
    EXPECT_EQ(std::get<uint64_t>(expand_trie_frontiers(ctx, V{0, 0}, ByteTrie(1), std::nullopt, 0)), 2u);
    // Root, "a" -> {1,3}, "b" -> {3}, "aa" -> {1}.
    EXPECT_EQ(std::get<uint64_t>(expand_trie_frontiers(ctx, V{0}, trie, std::nullopt, 0)), 4u);
    EXPECT_EQ(ctx.config_list.size(), 4u);
  }
  {
    auto ctx = fresh();
    const auto r = expand_trie_frontiers(ctx, V{0}, trie, TokenBoundedAnalysisBudget{100, 0}, 0);
    EXPECT_EQ(std::get<TokenBoundedAnalysisWork>(r), (TokenBoundedAnalysisWork{1, 1}));
    // A walk stopped on its budget keeps what it interned; a capped one reports it.
    const auto capped = expand_trie_frontiers(ctx, V{0}, trie, TokenBoundedAnalysisBudget{1, 100}, 0);
    EXPECT_EQ(std::get<TokenBoundedAnalysisWork>(capped), (TokenBoundedAnalysisWork{3, 1}));
    EXPECT_EQ(ctx.config_list.size(), 3u);
  }
  {
    auto ctx = fresh();
    VisitedPairs visited;
    expand_trie_from_config(ctx, 0, trie, visited);
    EXPECT_EQ(visited.size(), 4u);
    EXPECT_EQ(ctx.config_list.size(), 4u);
    // A start pair already visited does nothing more.
    auto again = fresh();
    expand_trie_from_config(again, 0, trie, visited);
    EXPECT_EQ(again.config_list.size(), 1u);
    VisitedPairs budgeted;
    auto ctx2 = fresh();
    EXPECT_EQ(expand_trie_from_config_budgeted(ctx2, 0, trie, budgeted, 100, 1, 0),
              (TokenBoundedAnalysisWork{3, 2}));
  }
  EXPECT_EQ((TokenBoundedAnalysisWork{3, 7}).debug(), "TokenBoundedAnalysisWork { configurations: 3, trie_visits: 7 }");
  const std::vector<bool> filter{true};
  EXPECT_EQ(filtered_config_groups(tok, V{0, 1, 3}, nullptr, true), (std::vector<uint64_t>{0}));
  EXPECT_EQ(filtered_config_groups(tok, V{2}, &filter, true), (std::vector<uint64_t>{}));
  EXPECT_EQ(filtered_config_groups(tok, V{}, nullptr, false), (std::vector<uint64_t>{}));
}

TEST(NfaRefinement, BuildingBlocks) {
  ManyToOneIdMap current;
  current.original_to_internal = {1, 0, artifact::kUnmapped, 0};
  current.internal_to_originals = {{3, 1, 9}, {0}};
  current.representative_original_ids = {3, 0};
  const auto cp = candidate_partition(4, &current);
  EXPECT_EQ(cp.blocks, (std::vector<V>{{3, 1}, {0}, {2}}));
  EXPECT_EQ(cp.representatives, (std::vector<size_t>{3, 0, 2}));
  EXPECT_EQ(cp.block_of_state, (std::vector<size_t>{1, 0, 2, 0}));

  struct Case {
    V first, second;
    bool same;
  };
  for (const auto& c : std::vector<Case>{{{0, 0, 1}, {5, 5, 7}, true},
                                         {{0, 0, 1}, {5, 6, 7}, false},
                                         {{0, 1}, {5, 5}, false},
                                         {{0}, {0, 0}, false},
                                         {{}, {}, true}}) {
    EXPECT_EQ(same_partition(c.first, c.second), c.same);
  }

  const auto map = build_state_map({{4, 2}, {0}, {1, 3}}, std::vector<size_t>{4, 0, 1}, V{3, 1, 3}, 5);
  EXPECT_EQ(map.internal_to_originals, (std::vector<V>{{4, 2, 1, 3}, {0}}));
  EXPECT_EQ(map.representative_original_ids, (V{4, 0}));
  EXPECT_EQ(map.original_to_internal, (V{1, 0, 0, 0, 0}));

  EXPECT_EQ(project_raw_config(V{3, 1, 1}, nullptr), (V{1, 3}));
  const std::vector<bool> active{false, true, true, false};
  EXPECT_EQ(project_raw_config(V{3, 2, 1}, &active), (V{1, 2}));

  const auto tok = small_nfa();
  EXPECT_EQ(observation_words(tok, V{1, 2}, nullptr), (std::vector<uint64_t>{0b11, 0b01}));
  const std::vector<bool> only_one{false, true};
  EXPECT_EQ(observation_words(tok, V{2}, &only_one), (std::vector<uint64_t>{0b10, 0}));
}

TEST(NfaRefinement, WorklistSplitsKeepTheLargestGroup) {
  // Blocks 0..2 over configurations {0},{1},{2}; configuration 3 = {3} is a
  // target only. Rows: block 0 reaches block 3 on 'x', blocks 1 and 2 on 'y'.
  const ConfigList configs{{0}, {1}, {2}, {3}};
  const std::vector<size_t> block_of_state{0, 1, 2, 3};
  const V offsets{0, 1, 2, 3, 3};
  const std::vector<std::pair<uint8_t, uint32_t>> edges{{'x', 3}, {'y', 3}, {'y', 3}};
  const auto three = refine_prebuilt_sparse_powerset_worklist(V{0, 0, 0, 1}, V{0, 1, 2, 3}, configs, block_of_state,
                                                              nullptr, offsets, edges);
  EXPECT_EQ(three, (V{2, 0, 0, 1}));

  // Two equally large groups: the later one (block 1's) keeps the class.
  const V two_offsets{0, 1, 2, 2};
  const std::vector<std::pair<uint8_t, uint32_t>> two_edges{{'x', 2}, {'y', 2}};
  const ConfigList two_configs{{0}, {1}, {2}};
  const std::vector<size_t> two_blocks{0, 1, 2};
  const auto two = refine_prebuilt_sparse_powerset_worklist(V{0, 0, 1}, V{0, 1, 2}, two_configs, two_blocks, nullptr,
                                                            two_offsets, two_edges);
  EXPECT_EQ(two, (V{2, 0, 1}));
  const auto map = build_state_map({{0}, {1}, {2}}, std::vector<size_t>{0, 1, 2}, two, 3);
  EXPECT_EQ(map.original_to_internal, (V{0, 1, 2}));

  // Edges into a configuration without active states do not count.
  const std::vector<bool> active{true, true, false};
  EXPECT_EQ(refine_prebuilt_sparse_powerset_worklist(V{0, 0, 1}, V{0, 1, 2}, two_configs, two_blocks, &active,
                                                     two_offsets, two_edges),
            (V{0, 0, 1}));
  EXPECT_TRUE(refine_prebuilt_sparse_powerset_worklist({}, {}, {}, {}, nullptr, {}, {}).empty());
  EXPECT_EQ(refine_prebuilt_sparse_powerset_worklist(V{7}, V{99}, {}, {}, nullptr, {}, {}), (V{7}));
  // Sparse initial ids: the unused ones are never queued.
  EXPECT_EQ(refine_prebuilt_sparse_powerset_worklist(V{5, 0, 0}, V{0, 1, 1}, two_configs, two_blocks, nullptr,
                                                     two_offsets, two_edges),
            (V{5, 0, 0}));

  // A change propagates: blocks 0 and 1 differ only through their targets
  // 2 and 3, which split first.
  const ConfigList chain{{0}, {1}, {2}, {3}, {4}};
  const std::vector<size_t> chain_blocks{0, 1, 2, 3, 4};
  const V chain_offsets{0, 1, 2, 3, 3, 3};
  const std::vector<std::pair<uint8_t, uint32_t>> chain_edges{{'x', 2}, {'x', 3}, {'x', 4}};
  const auto chained = refine_prebuilt_sparse_powerset_worklist(V{0, 0, 0, 0, 1}, V{0, 1, 2, 3, 4}, chain,
                                                                chain_blocks, nullptr, chain_offsets, chain_edges);
  EXPECT_EQ(std::set<uint32_t>(chained.begin(), chained.end()).size(), 5u);
}

TEST(NfaRefinement, PrebuiltPowersetErrorsAndBoundedClasses) {
  const auto tok = small_nfa();
  PrebuiltSparsePowerset p;
  p.config_by_raw_state = {0, 1, kNoConfig, 2};
  p.configurations = {{0, 2}, {1}, {3}};
  p.output_class_by_config = {0, 1, 1};
  p.edge_offsets = {0, 0, 0, 0};
  try {
    (void)compute_state_map_from_prebuilt_sparse_powerset(tok, nullptr, true, 0, p, nullptr);
    FAIL() << "expected an omitted representative";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "prebuilt powerset omitted candidate raw representative 2");
  }
  p.config_by_raw_state[2] = 7;
  try {
    (void)compute_state_map_from_prebuilt_sparse_powerset(tok, nullptr, false, 0, p, nullptr);
    FAIL() << "expected an invalid configuration";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "prebuilt powerset mapped raw representative 2 to invalid configuration 7");
  }
  p.config_by_raw_state[2] = 0;
  const auto zero = compute_state_map_from_prebuilt_sparse_powerset(tok, nullptr, true, 0, p, nullptr);
  EXPECT_EQ(zero.original_to_internal, (V{0, 1, 0, 1}));
}

TEST(NfaRefinement, ModesAndSwitches) {
  const auto tok = small_nfa();
  const auto st = statistic_of({"a", "b"});
  // Observation classes alone, and exactly one round.
  const auto zero = compute_state_map(tok, st, nullptr, nullptr, true, 0);
  const auto one = compute_state_map(tok, st, nullptr, nullptr, true, 1);
  EXPECT_EQ(zero.original_to_internal, (V{0, 1, 0, 2}));
  EXPECT_EQ(one.original_to_internal, (V{0, 1, 2, 3}));
  // No relevant byte: both modes give the observation classes.
  const auto none = statistic_of({});
  EXPECT_EQ(compute_state_map(tok, none, nullptr, nullptr, false, 0), zero);
  EXPECT_EQ(compute_state_map(tok, none, nullptr, nullptr, true, 5), zero);
  // No active terminal: every configuration projects to nothing, one class.
  const std::vector<bool> inactive{false, false};
  EXPECT_EQ(compute_state_map(tok, st, &inactive, nullptr, false, 0).num_internal(), 1u);
  EXPECT_EQ(compute_state_map(lexer::Tokenizer::from_parts(lexer::DFA::new_(0), 0, nullptr), st, nullptr, nullptr,
                              false, 0)
                .num_internal(),
            0u);

  ScopedEnv timing("ZORVANE_PROFILE_L2P_TIMING", "");
  ::testing::internal::CaptureStderr();
  (void)compute_state_map(tok, st, nullptr, nullptr, true, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  (void)compute_state_map(tok, st, nullptr, nullptr, false, 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[zorvane/profile][nfa_restricted_direct_worklist] states=4 candidates=4 "),
            std::string::npos);
}

// The sparse powerset of every raw state's closure, stepped by the
// tokenizer itself, with observation classes by terminal sets.
PrebuiltSparsePowerset full_powerset(const lexer::Tokenizer& tok, const max_length::MaxLengthStatistic& st) {
  PrebuiltSparsePowerset p;
  ConfigIds ids;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    const uint32_t one[] = {s};
    const auto c = tok.epsilon_closure_states(one);
    p.config_by_raw_state.push_back(intern_config(Config(c.begin(), c.end()), ids, p.configurations));
  }
  p.edge_offsets.push_back(0);
  std::map<std::vector<uint64_t>, uint32_t> numbering;
  for (size_t c = 0; c < p.configurations.size(); ++c) {
    const Config members = p.configurations[c];
    for (int b = 0; b < 256; ++b) {
      if (!st.presence[b]) continue;
      const auto next = tok.step_all(members, static_cast<uint8_t>(b));
      if (next.empty()) continue;
      p.edges.emplace_back(static_cast<uint8_t>(b), intern_config(Config(next.begin(), next.end()), ids, p.configurations));
    }
    p.edge_offsets.push_back(static_cast<uint32_t>(p.edges.size()));
    const auto words = observation_words(tok, members, nullptr);
    p.output_class_by_config.push_back(
        numbering.try_emplace(words, static_cast<uint32_t>(numbering.size())).first->second);
  }
  return p;
}

TEST(NfaRefinement, SoundAgainstOracleOnGrammarLexersAndRandomAutomata) {
  struct Subject {
    std::string name;
    lexer::Tokenizer tok;
    std::vector<std::string> vocab;
  };
  std::vector<Subject> subjects;
  for (const auto& gc : testing::grammar_cases()) {
    subjects.push_back({gc.name, testing::nfa_tokenizer_of(gc.terminals), gc.vocab});
  }
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    subjects.push_back({"random " + std::to_string(seed), testing::random_nfa_tokenizer(seed, 3 + seed % 8, 2 + seed % 2),
                        testing::all_strings("abc", 3)});
  }
  for (const auto& [name, tok, vocab] : subjects) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tok.has_epsilon_transitions());
    const auto st = statistic_of(vocab);
    const auto oracle = testing::nfa_oracle_partition(tok, vocab, nullptr);
    const auto bounded = compute_state_map(tok, st, nullptr, nullptr, true, st.max_token_len);
    const auto fixed = compute_state_map(tok, st, nullptr, nullptr, false, 0);
    EXPECT_TRUE(testing::refines(classes_of(bounded), oracle));
    EXPECT_TRUE(testing::refines(classes_of(fixed), oracle));
    // The worklist reaches the fixed point of the rounds.
    EXPECT_EQ(classes_of(fixed), classes_of(compute_state_map(tok, st, nullptr, nullptr, true, 1000)));
    // A sound current map stays sound and is never split.
    const auto again = compute_state_map(tok, st, nullptr, &fixed, false, 0);
    EXPECT_EQ(classes_of(again), classes_of(fixed));

    // The prebuilt road equals the direct one.
    const auto p = full_powerset(tok, st);
    EXPECT_EQ(classes_of(compute_state_map_from_prebuilt_sparse_powerset(tok, nullptr, false, 0, p, nullptr)),
              classes_of(fixed));
    EXPECT_EQ(
        classes_of(compute_state_map_from_prebuilt_sparse_powerset(tok, nullptr, true, st.max_token_len, p, nullptr)),
        classes_of(bounded));

    // Under a mask of active terminals.
    std::vector<bool> mask(tok.num_terminals());
    for (size_t t = 0; t < mask.size(); t += 2) mask[t] = true;
    const auto masked_oracle = testing::nfa_oracle_partition(tok, vocab, &mask);
    EXPECT_TRUE(testing::refines(classes_of(compute_state_map(tok, st, &mask, nullptr, false, 0)), masked_oracle));
    EXPECT_TRUE(
        testing::refines(classes_of(compute_state_map(tok, st, &mask, nullptr, true, st.max_token_len)), masked_oracle));
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence::nfa

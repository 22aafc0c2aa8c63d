// Token-bounded topologies and bounded analysis views of lexers with epsilon
// edges: every view must walk every token (from every seed) and every token
// suffix (from the start) exactly like the lexer's own stepping, under every
// entry point, strategy and mask; plus the shapes, budgets and raw-start
// mapping on a small fixture.
#include <gtest/gtest.h>

#include <numeric>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {
namespace {

using test_support::ScopedEnv;
using V = std::vector<uint32_t>;
using S = std::vector<size_t>;

std::string render(const std::vector<uint64_t>& matched, const std::vector<uint64_t>& futures) {
  std::string out = "<";
  for (uint64_t g : matched) out += std::to_string(g) + ",";
  out += "|";
  for (uint64_t g : futures) out += std::to_string(g) + ",";
  return out + ">";
}

// The lexer's walk of `token` from the closure of `from`: observations
// after every byte, "X" where no (active) state is left.
std::string lexer_walk(const lexer::Tokenizer& tok, const std::vector<uint32_t>& from, const std::string& token,
                       const std::vector<bool>* mask) {
  auto set = tok.epsilon_closure_states(from);
  auto observe = [&]() {
    const std::vector<uint32_t> states(set.begin(), set.end());
    return render(filtered_config_groups(tok, states, mask, true), filtered_config_groups(tok, states, mask, false));
  };
  std::string out = observe();
  for (char ch : token) {
    set = tok.step_all(set, static_cast<uint8_t>(ch));
    const std::string seen = set.empty() ? "" : observe();
    if (set.empty() || (mask != nullptr && seen == "<|>")) return out + "X";
    out += seen;
  }
  return out;
}

std::string view_walk(const BoundedAnalysisView& v, uint32_t s, const std::string& token) {
  auto observe = [&]() { return render(v.states.at(s).matched_groups, v.states.at(s).future_groups); };
  std::string out = observe();
  for (char ch : token) {
    s = v.target(s, static_cast<uint8_t>(ch));
    if (s == kNoConfig) return out + "X";
    out += observe();
  }
  return out;
}

std::vector<std::string> suffixes_of(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    for (size_t p = 0; p < t.size(); ++p) out.push_back(t.substr(p));
  }
  return out;
}

// Every seed walks every token like the lexer; with `suffixes`, the start
// also walks every token suffix like the lexer from raw state 0.
void expect_walks(const lexer::Tokenizer& tok, const BoundedAnalysisView& v, const S& seeds,
                  const std::vector<std::string>& tokens, const std::vector<bool>* mask, bool suffixes,
                  const std::string& what) {
  ASSERT_EQ(v.transitions->size(), size_t{v.num_states()} * 256) << what;
  for (size_t q : seeds) {
    for (const auto& t : tokens) {
      ASSERT_EQ(view_walk(v, v.raw_to_view.at(q), t), lexer_walk(tok, {static_cast<uint32_t>(q)}, t, mask))
          << what << ": seed " << q << " token " << t;
    }
  }
  if (!suffixes) return;
  for (const auto& t : suffixes_of(tokens)) {
    ASSERT_EQ(view_walk(v, v.start, t), lexer_walk(tok, {0}, t, mask)) << what << ": suffix " << t;
  }
}

std::array<bool, 256> bytes_of(const std::vector<std::string>& vocab) {
  std::array<bool, 256> out{};
  for (const auto& t : vocab) {
    for (char c : t) out[static_cast<uint8_t>(c)] = true;
  }
  return out;
}

TEST(BoundedAnalysisView, EveryViewWalksEveryTokenLikeTheLexer) {
  struct Subject {
    std::string name;
    lexer::Tokenizer tok;
    std::vector<std::string> vocab;
  };
  std::vector<Subject> subjects;
  for (const auto& gc : testing::grammar_cases()) {
    subjects.push_back({gc.name, testing::nfa_tokenizer_of(gc.terminals), gc.vocab});
  }
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    subjects.push_back({"random " + std::to_string(seed), testing::random_nfa_tokenizer(seed, 3 + seed % 8, 2 + seed % 2),
                        testing::all_strings("abc", 3)});
  }
  // Tokens sharing one first byte take the factored walk.
  subjects.push_back({"common first byte", testing::random_nfa_tokenizer(7, 9, 2), {"ab", "abc", "ac", "aab", "ac"}});
  for (const auto& [name, tok, vocab] : subjects) {
    SCOPED_TRACE(name);
    S all(tok.num_states());
    std::iota(all.begin(), all.end(), size_t{0});
    S some;
    for (size_t q = 0; q < all.size(); q += 3) some.push_back(q);
    auto sorted = vocab;
    std::sort(sorted.begin(), sorted.end());
    const auto trie = build_token_bounded_analysis_trie_sorted(sorted);
    std::vector<bool> mask_values(tok.num_terminals());
    for (size_t t = 0; t < mask_values.size(); t += 2) mask_values[t] = true;
    for (const std::vector<bool>* mask :
         {static_cast<const std::vector<bool>*>(nullptr), static_cast<const std::vector<bool>*>(&mask_values)}) {
      SCOPED_TRACE(mask ? "masked" : "unmasked");
      expect_walks(tok, build_bounded_analysis_view_with_trie(tok, all, vocab, mask, nullptr), all, vocab, mask, true,
                   "with trie");
      expect_walks(tok, build_bounded_analysis_view_with_trie(tok, some, sorted, mask, &trie), some, sorted, mask, true,
                   "with prebuilt trie");
      {
        ScopedEnv per_config("ZORVANE_DISABLE_TRIE_FRONTIER_EXPANSION", "");
        expect_walks(tok, build_bounded_analysis_view_with_trie(tok, all, vocab, mask, nullptr), all, vocab, mask,
                     true, "per-configuration walk");
        expect_walks(tok, build_token_bounded_analysis_view_projected_with_order(tok, nullptr, all, vocab, mask, false,
                                                                                 nullptr),
                     all, vocab, mask, false, "per-configuration projected walk");
      }
      const auto projected =
          build_token_bounded_analysis_view_projected_with_order(tok, nullptr, all, sorted, mask, true, &trie);
      expect_walks(tok, projected, all, sorted, mask, false, "projected");
      auto budgeted = try_build_token_bounded_analysis_view_projected_with_order(tok, nullptr, all, sorted, mask,
                                                                                 1000000, 1000000, true, nullptr);
      const auto& [budget_view, work] = std::get<0>(budgeted);
      EXPECT_EQ(work.configurations, budget_view.num_states());
      expect_walks(tok, budget_view, all, sorted, mask, false, "budgeted projected");

      // Combined starts: one view state for every seed, walking like the
      // union of the seeds.
      const auto combined = build_token_bounded_analysis_view_from_combined_starts(tok, some, vocab, mask);
      const auto combined_trie =
          build_bounded_analysis_view_from_combined_starts_prefix_only_with_trie(tok, some, sorted, mask, &trie);
      const V union_of(some.begin(), some.end());
      for (const auto* v : {&combined, &combined_trie}) {
        for (size_t q : some) EXPECT_EQ(v->raw_to_view[q], v->raw_to_view[some[0]]);
        for (const auto& t : vocab) {
          ASSERT_EQ(view_walk(*v, v->raw_to_view[some[0]], t), lexer_walk(tok, union_of, t, mask)) << "combined " << t;
        }
      }

      // Cut from the relevant powerset.
      auto powerset = std::get<RelevantPowersetView>(
          try_build_relevant_powerset_view(tok, bytes_of(vocab), mask, nullptr, std::nullopt));
      const auto cut = build_bounded_analysis_view_from_relevant_powerset(powerset, all, vocab);
      expect_walks(tok, cut, all, vocab, mask, true, "relevant powerset");
      EXPECT_LE(cut.num_states(), powerset.num_states());
      EXPECT_EQ(map_raw_starts(powerset, all).size(), all.size());
    }
  }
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

TokenBoundedAnalysisTopology topology(const TopologyOrWork& built) {
  return std::get<TokenBoundedAnalysisTopology>(built);
}

TokenBoundedAnalysisWork work(const TopologyOrWork& built) { return std::get<TokenBoundedAnalysisWork>(built); }

TEST(TokenBoundedTopology, ShapesVisitsAndBudgets) {
  const auto tok = small_nfa();
  const std::vector<std::string> tokens{"a", "aa", "b"};
  auto build = [&](const S& seeds, const std::vector<std::string>& toks, bool combine, bool prefix_only,
                   const std::vector<bool>* mask, std::optional<TokenBoundedAnalysisBudget> budget) {
    return build_bounded_analysis_topology_impl(tok, nullptr, seeds, toks, combine, prefix_only, false, mask, budget,
                                                nullptr);
  };
  // Seeds {1, 3}: the start {0, 2} is interned first, then {1} and {3}.
  // Visits: the root with two configurations, {1} after 'a' and after 'aa'.
  const auto t = topology(build({3, 1, 3}, tokens, false, true, nullptr, std::nullopt));
  EXPECT_EQ(t.start_config, 0u);
  EXPECT_EQ(*t.configs, (ConfigList{{0, 2}, {3}, {1}}));
  EXPECT_EQ(*t.raw_start_configs, (V{kNoConfig, 2, kNoConfig, 1}));
  EXPECT_EQ(t.work, (TokenBoundedAnalysisWork{3, 4}));
  EXPECT_EQ((*t.transitions)[2 * 256 + 'a'], 2u);
  EXPECT_EQ((*t.transitions)[0 * 256 + 'a'], kNoConfig);  // the start was not walked
  // With the suffix walk from the start: {0,2} -a-> {1,3} -a-> {1}; its
  // visits count on top of the prefix walk's.
  const auto both = topology(build({3, 1}, tokens, false, false, nullptr, std::nullopt));
  EXPECT_EQ(*both.configs, (ConfigList{{0, 2}, {3}, {1}, {1, 3}}));
  EXPECT_EQ(both.work.trie_visits, 4u + 4u);
  {
    ScopedEnv per_config("ZORVANE_DISABLE_TRIE_FRONTIER_EXPANSION", "");
    const auto same = topology(build({3, 1}, tokens, false, false, nullptr, std::nullopt));
    EXPECT_EQ(*same.configs, *both.configs);
    EXPECT_EQ(same.work, both.work);
  }

  // No seeds and no tokens: the start configuration alone (with combined
  // starts the empty one too), nothing walked.
  const auto bare = topology(build({}, {}, true, true, nullptr, std::nullopt));
  EXPECT_EQ(*bare.configs, (ConfigList{{0, 2}, {}}));
  EXPECT_EQ(bare.work.trie_visits, 0u);
  EXPECT_EQ(*bare.raw_start_configs, (V(4, kNoConfig)));
  // Combined starts: every seed maps to the union of their closures.
  const auto combined = topology(build({1, 0}, tokens, true, true, nullptr, std::nullopt));
  EXPECT_EQ((*combined.configs)[(*combined.raw_start_configs)[1]], (Config{0, 1, 2}));
  EXPECT_EQ((*combined.raw_start_configs)[0], (*combined.raw_start_configs)[1]);

  // No terminal active: everything is the empty configuration, no edges.
  const std::vector<bool> none(2, false);
  const auto empty = topology(build({0, 1, 2, 3}, tokens, false, false, &none, std::nullopt));
  EXPECT_EQ(*empty.configs, (ConfigList{{}}));
  EXPECT_TRUE(std::all_of(empty.transitions->begin(), empty.transitions->end(),
                          [](uint32_t x) { return x == kNoConfig; }));

  // Budgets: too few configurations for the start and seeds stops before
  // any walk; too few visits stops in the walk.
  EXPECT_EQ(work(build({1, 3}, tokens, false, true, nullptr, TokenBoundedAnalysisBudget{2, 100})),
            (TokenBoundedAnalysisWork{3, 0}));
  const auto short_walk = work(build({1, 3}, tokens, false, false, nullptr, TokenBoundedAnalysisBudget{100, 5}));
  EXPECT_GT(short_walk.trie_visits, 5u);
  EXPECT_EQ(topology(build({1, 3}, tokens, false, false, nullptr, TokenBoundedAnalysisBudget{4, 8})).work,
            both.work);

  try {
    (void)build({4}, tokens, false, true, nullptr, std::nullopt);
    FAIL() << "expected an invalid seed";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "invalid raw NFA analysis seed");
  }
}

TEST(TokenBoundedTopology, ProfileLineAndCommonFirstByte) {
  const auto tok = small_nfa();
  auto profile_of = [&](const std::vector<std::string>& toks, const TokenBoundedAnalysisTrie* trie) {
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    (void)build_bounded_analysis_topology_impl(tok, nullptr, S{0}, toks, false, true, true, nullptr, std::nullopt,
                                               trie);
    return ::testing::internal::GetCapturedStderr();
  };
  // Tokens of two or more bytes sharing a first byte walk the trie of their
  // tails (3 nodes), even when a full trie (4 nodes) is passed.
  const std::vector<std::string> shared{"ab", "ac"};
  const auto full = build_token_bounded_analysis_trie_sorted(shared);
  const std::string line = profile_of(shared, &full);
  EXPECT_EQ(line.rfind("[zorvane/profile][token_bounded_topology] raw_states=4 tokens=2 active_projection=false "
                       "combine_starts=false common_first=true trie_nodes=3 configs=",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(" total_ms="), std::string::npos);
  // A one-byte token keeps the factoring off; so does an empty list.
  EXPECT_NE(profile_of({"a", "ab"}, nullptr).find("common_first=false trie_nodes=3 "), std::string::npos);
  EXPECT_NE(profile_of({}, nullptr).find("common_first=false trie_nodes=1 "), std::string::npos);
  // No switch, no line.
  ::testing::internal::CaptureStderr();
  (void)build_bounded_analysis_topology_impl(tok, nullptr, S{0}, shared, false, true, true, nullptr, std::nullopt,
                                             nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

std::string invariant_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

TEST(BoundedAnalysisView, ProjectionAndRawStartMapping) {
  const auto tok = small_nfa();
  const std::vector<std::string> tokens{"a", "aa", "b"};
  // Only terminal 1 active: states 1 and 3 (terminal 0 only) drop out, so
  // seed 1 projects to the empty configuration, which matches nothing and
  // has no edges; 0 -a-> {1,3} projects to empty and the edge is dropped.
  const std::vector<bool> only_one{false, true};
  const auto v = build_bounded_analysis_view_with_trie(tok, S{0, 1, 2}, tokens, &only_one, nullptr);
  const uint32_t empty = v.raw_to_view[1];
  ASSERT_NE(empty, kNoConfig);
  EXPECT_EQ(v.states[empty], equivalence::FlatDfaState{});
  for (int b = 0; b < 256; ++b) EXPECT_EQ(v.target(empty, static_cast<uint8_t>(b)), kNoConfig);
  EXPECT_EQ(v.target(v.start, 'a'), kNoConfig);
  EXPECT_EQ(v.raw_to_view[0], v.start);
  EXPECT_EQ(v.raw_to_view[3], kNoConfig);

  // Projected while built: {2} -a-> 3 steps straight to seed 3's own
  // configuration, which is empty under the mask; that is a dead end too.
  {
    ScopedEnv per_config("ZORVANE_DISABLE_TRIE_FRONTIER_EXPANSION", "");
    const auto p =
        build_token_bounded_analysis_view_projected_with_order(tok, nullptr, S{3, 2}, tokens, &only_one, false, nullptr);
    EXPECT_EQ(p.target(p.raw_to_view[2], 'a'), kNoConfig);
  }

  EXPECT_EQ(map_raw_starts(v, S{2, 0, 2}), (S{v.raw_to_view[2], v.start, v.raw_to_view[2]}));
  EXPECT_TRUE(map_raw_starts(v, S{}).empty());
  EXPECT_EQ(invariant_error([&] { (void)map_raw_starts(v, S{3}); }),
            "raw state was not seeded into bounded NFA analysis");
  EXPECT_EQ(invariant_error([&] { (void)map_raw_starts(v, S{9}); }), "raw state is outside bounded NFA analysis domain");
  auto broken = v;
  broken.raw_to_view[3] = 99;
  EXPECT_EQ(invariant_error([&] { (void)map_raw_starts(broken, S{3}); }),
            "bounded raw-start map produced an invalid view state");

  // The powerset cut keeps only what the walks use: from seed 1 on "a" the
  // start's edges are never taken without the suffix walk's help, and the
  // 'b' edge out of {1} does not exist.
  const std::array<bool, 256> ab = bytes_of({"ab"});
  auto powerset = std::get<RelevantPowersetView>(try_build_relevant_powerset_view(tok, ab, nullptr, nullptr,
                                                                                  std::nullopt));
  const auto cut = build_bounded_analysis_view_from_relevant_powerset(powerset, S{1, 1}, std::vector<std::string>{"a"});
  // Kept: {1} and the start {0,2}; the suffix "a" from the start reaches {1,3}.
  EXPECT_EQ(cut.num_states(), 3u);
  EXPECT_EQ(cut.target(cut.raw_to_view[1], 'a'), cut.raw_to_view[1]);
  EXPECT_EQ(cut.target(cut.start, 'b'), kNoConfig);
  EXPECT_NE(cut.target(cut.start, 'a'), kNoConfig);
  EXPECT_EQ(invariant_error([&] { (void)build_bounded_analysis_view_from_relevant_powerset(powerset, S{7}, {}); }),
            "raw state is outside relevant-powerset domain");
  EXPECT_EQ(invariant_error([&] { (void)map_raw_starts(powerset, S{7}); }),
            "raw state is outside relevant-powerset domain");
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence::nfa

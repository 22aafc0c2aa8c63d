// The combined analysis of lexers with epsilon edges against brute force:
// an independent subset construction of the NFA (the tokenizer's own
// stepping, no configuration machinery) gives a flat view on which the
// longest-match oracle runs every token from every raw state. Every
// analysis view the policy can choose, and both pass orders, must give the
// same map, and that map must be the oracle's.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/epsilon_road.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/nfa_view_policy.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::nfa_tokenizer_of;
using test_support::ScopedEnv;

vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    pairs.push_back({static_cast<uint32_t>(i), std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

// The full subset construction over all 256 bytes. Raw states that neither
// match nor can still reach a (masked) terminal are dropped, and a step that
// leaves none is dead; a set without possible futures has no edges (no byte
// can lead it to a match). Such states differ only in where a doomed walk
// dies, which no lexer run can observe.
struct SubsetView {
  TokenizerView view;
  std::vector<uint32_t> raw_to_view;
};

SubsetView subset_view(const lexer::Tokenizer& tok, const std::vector<bool>* mask) {
  auto keep = [&](uint64_t g) { return mask == nullptr || (g < mask->size() && (*mask)[g]); };
  auto active = [&](uint32_t s) {
    for (uint64_t g : tok.matched_terminals_iter(s)) {
      if (keep(g)) return true;
    }
    for (uint64_t g : tok.possible_future_terminals_iter(s)) {
      if (keep(g)) return true;
    }
    return false;
  };
  auto project = [&](const std::vector<uint32_t>& set) {
    const auto closed = tok.epsilon_closure_states(set);
    std::set<uint32_t> out;
    for (uint32_t s : closed) {
      if (active(s)) out.insert(s);
    }
    return std::vector<uint32_t>(out.begin(), out.end());
  };
  SubsetView out;
  std::map<std::vector<uint32_t>, uint32_t> ids;
  std::vector<std::vector<uint32_t>> sets;
  auto intern = [&](std::vector<uint32_t> set) {
    auto [it, fresh] = ids.emplace(set, static_cast<uint32_t>(sets.size()));
    if (fresh) sets.push_back(std::move(set));
    return it->second;
  };
  auto seed = [&](uint32_t q) {
    return intern(project({q}));
  };
  out.view.start = seed(0);
  for (uint32_t q = 0; q < tok.num_states(); ++q) out.raw_to_view.push_back(seed(q));
  std::vector<uint32_t> table;
  for (size_t i = 0; i < sets.size(); ++i) {
    FlatDfaState st;
    std::set<uint64_t> matched, futures;
    for (uint32_t s : sets[i]) {
      for (uint64_t g : tok.matched_terminals_iter(s)) {
        if (keep(g)) matched.insert(g);
      }
      for (uint64_t g : tok.possible_future_terminals_iter(s)) {
        if (keep(g)) futures.insert(g);
      }
    }
    st.matched_groups.assign(matched.begin(), matched.end());
    st.future_groups.assign(futures.begin(), futures.end());
    out.view.states.push_back(st);
    table.resize((i + 1) * 256, kNone);
    if (st.future_groups.empty()) continue;
    for (int b = 0; b < 256; ++b) {
      const auto stepped = tok.step_all(sets[i], static_cast<uint8_t>(b));
      auto next = project(std::vector<uint32_t>(stepped.begin(), stepped.end()));
      if (!next.empty()) table[i * 256 + b] = intern(std::move(next));
    }
  }
  out.view.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(table));
  return out;
}

std::set<std::set<uint64_t>> partition_of(const artifact::ManyToOneIdMap& map) {
  std::set<std::set<uint64_t>> out;
  for (const auto& members : map.internal_to_originals) out.insert(std::set<uint64_t>(members.begin(), members.end()));
  return out;
}

// Raw states grouped by the oracle's records from their subset states.
std::set<std::set<uint64_t>> oracle_raw_partition(const SubsetView& sv, const std::vector<std::string>& tokens,
                                                  const std::vector<lexer::BitSet>& rows) {
  const terminal_dwa::testing::LongestMatchOracle oracle(sv.view, &rows, false, /*positions=*/true);
  std::map<uint32_t, std::vector<std::string>> records;
  std::map<std::vector<std::string>, std::set<uint64_t>> by_behaviour;
  for (uint32_t q = 0; q < sv.raw_to_view.size(); ++q) {
    const uint32_t v = sv.raw_to_view[q];
    auto it = records.find(v);
    if (it == records.end()) {
      std::vector<std::string> key;
      for (const auto& t : tokens) key.push_back(oracle.from_state(v, t));
      it = records.emplace(v, std::move(key)).first;
    }
    by_behaviour[it->second].insert(q);
  }
  std::set<std::set<uint64_t>> out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

// Every class of `finer` lies inside one class of `coarser`.
template <class Set>
bool refines(const std::set<Set>& finer, const std::set<Set>& coarser) {
  return std::all_of(finer.begin(), finer.end(), [&](const Set& cls) {
    return std::any_of(coarser.begin(), coarser.end(), [&](const Set& c) {
      return std::includes(c.begin(), c.end(), cls.begin(), cls.end());
    });
  });
}

// Token classes must be sound (members answer alike from every raw state)
// and, with `exact`, exactly the oracle's classes.
void expect_token_classes_match(const SubsetView& sv, const std::vector<std::string>& tokens,
                                const std::vector<lexer::BitSet>& rows, const artifact::ManyToOneIdMap& map,
                                bool exact = true) {
  std::set<size_t> states(sv.raw_to_view.begin(), sv.raw_to_view.end());
  const auto expected = terminal_dwa::testing::oracle_token_classes(
      sv.view, tokens, std::vector<size_t>(states.begin(), states.end()), &rows);
  std::set<std::vector<size_t>> got;
  for (const auto& members : map.internal_to_originals) got.insert(std::vector<size_t>(members.begin(), members.end()));
  if (exact) {
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_TRUE(refines(got, expected)) << "token classes coarser than the oracle";
  }
}

// A trim lexer: every state matches or can still reach a terminal, and
// every state with a byte edge can still reach one. Lexers compiled from
// terminals are trim; a random one may keep states that can never match,
// and where a doomed walk dies is no behaviour (the oracle ignores it) but
// may still split classes.
bool trim(const lexer::Tokenizer& tok) {
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    auto it = tok.transitions_from(s);
    const bool futures = !tok.possible_future_terminals(s).is_empty();
    if (it.next() && !futures) return false;
    if (!futures && tok.matched_terminal_bitset(s).is_empty()) return false;
  }
  return true;
}

struct RoadConfig {
  const char* name;
  const char* partition;  // "p0" runs the vocabulary pass first, "p1" the state pass
  const char* policy;     // ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW (null: unset)
  const char* max_states;
  const char* min_pairs;
};

const RoadConfig kRoads[] = {
    {"bounded_states_first", "p1", "bounded", nullptr, nullptr},
    {"bounded_vocab_first", "p0", "bounded", nullptr, nullptr},
    {"powerset_states_first", "p1", "powerset", nullptr, nullptr},
    {"powerset_vocab_first", "p0", "powerset", nullptr, nullptr},
    // Probed: over budget (the probe stops, a bounded view follows) or within.
    {"adaptive_probe_stops", "p1", "adaptive", "1", "0"},
    {"adaptive_probe_fits", "p0", "auto", nullptr, "0"},
    {"adaptive_default", "p1", nullptr, nullptr, nullptr},
};

struct FilterVariant {
  const char* name;
  bool filtered;
  bool follows;
};

const FilterVariant kVariants[] = {
    {"plain", false, false},
    {"filtered", true, false},
    {"follows", false, true},
    {"filtered_follows", true, true},
};

DisallowedFollows sample_follows(size_t groups) {
  // Terminal 0 may not follow itself nor the last terminal.
  DisallowedFollows follows;
  lexer::BitSet a(groups), b(groups);
  a.set(0);
  b.set(0);
  b.set(1);
  follows[0] = a;
  follows[static_cast<uint32_t>(groups - 1)] = b;
  return follows;
}

// With a trim lexer the analysis must equal the oracle and every road the
// same map; otherwise it must still never be coarser than the oracle.
void check_against_oracle(const std::string& label, const lexer::Tokenizer& tok,
                          const std::vector<std::string>& tokens, size_t groups) {
  ASSERT_TRUE(tok.has_epsilon_transitions());
  const bool exact = trim(tok);
  const vocab::Vocab vocab = vocab_of(tokens);
  std::vector<bool> filter(groups, true);
  for (size_t i = 1; i < groups; i += 3) filter[i] = false;
  for (const auto& v : kVariants) {
    const DisallowedFollows follows = v.follows ? sample_follows(groups) : DisallowedFollows{};
    const SubsetView sv = subset_view(tok, v.filtered ? &filter : nullptr);
    const auto rows = normalize_disallowed_follows(groups, follows);
    const auto expected_states = oracle_raw_partition(sv, tokens, rows);
    std::optional<artifact::InternalIdMap> first;
    for (const auto& road : kRoads) {
      SCOPED_TRACE(label + "/" + v.name + "/" + road.name);
      ScopedEnv policy("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", road.policy);
      ScopedEnv max_states("ZORVANE_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", road.max_states);
      ScopedEnv min_pairs("ZORVANE_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", road.min_pairs);
      CombinedEquivalenceRequest req;
      req.partition = road.partition;
      req.tokenizer = &tok;
      req.vocab = &vocab;
      req.disallowed_follows = &follows;
      req.follows_prepared = true;
      if (v.filtered) req.group_filter = filter;
      const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);
      expect_token_classes_match(sv, tokens, rows, res.id_map.vocab_tokens, exact);
      if (!exact) {
        EXPECT_TRUE(refines(partition_of(res.id_map.tokenizer_states), expected_states))
            << "state classes coarser than the oracle";
        continue;
      }
      EXPECT_EQ(partition_of(res.id_map.tokenizer_states), expected_states);
      EXPECT_EQ(res.exact_reps, expected_states.size());
      // Every view and both orders give the same map.
      if (!first) {
        first = res.id_map;
      } else {
        EXPECT_EQ(res.id_map, *first);
      }
    }
  }
}

TEST(EpsilonRoad, MatchesBruteForceOnGrammarLexers) {
  for (const auto& g : grammar_cases()) {
    check_against_oracle(g.name, nfa_tokenizer_of(g.terminals), g.vocab, g.terminals.size());
  }
}

TEST(EpsilonRoad, MatchesBruteForceOnRandomLexers) {
  const auto tokens = terminal_dwa::testing::all_strings("abc", 3);
  size_t trimmed = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const uint32_t groups = 2 + seed % 3;
    const auto tok = terminal_dwa::testing::random_nfa_tokenizer(seed, 5 + seed % 6, groups);
    trimmed += trim(tok);
    check_against_oracle("seed" + std::to_string(seed), tok, tokens, groups);
  }
  EXPECT_GE(trimmed, 10u) << "too few trim lexers to hold the analysis to the oracle";
}

// GPT-2 on the JSON lexer built from components joined by epsilon edges,
// where no terminal may follow itself. With the filter the 50257 tokens are
// merged by the active language's byte classes first.
TEST(EpsilonRoad, Gpt2OnJsonLexerMatchesBruteForce) {
  const auto& tokens = terminal_dwa::testing::gpt2_tokens();
  if (tokens.empty()) GTEST_SKIP() << "GPT-2 vocabulary not available at " << ZORVANE_TEST_DATA_DIR;
  const auto& g = grammar_cases()[0];
  const lexer::Tokenizer tok = nfa_tokenizer_of(g.terminals);
  const vocab::Vocab vocab = vocab_of(tokens);
  const auto groups = static_cast<uint32_t>(g.terminals.size());
  DisallowedFollows follows;
  for (uint32_t t = 0; t < groups; ++t) {
    lexer::BitSet row(groups);
    row.set(t);
    follows[t] = row;
  }
  std::vector<bool> filter(groups, true);
  filter[11] = false;  // white space
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "plain");
    CombinedEquivalenceRequest req;
    req.partition = "p1";
    req.tokenizer = &tok;
    req.vocab = &vocab;
    req.disallowed_follows = &follows;
    req.follows_prepared = true;
    if (filtered) req.group_filter = filter;
    const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);

    const SubsetView sv = subset_view(tok, filtered ? &filter : nullptr);
    const auto rows = normalize_disallowed_follows(groups, follows);
    EXPECT_EQ(partition_of(res.id_map.tokenizer_states), oracle_raw_partition(sv, tokens, rows));
    expect_token_classes_match(sv, tokens, rows, res.id_map.vocab_tokens);
    EXPECT_LT(res.id_map.vocab_tokens.internal_to_originals.size(), tokens.size() / 2);
  }
}

// The vocabulary-only entry keeps the pipeline's state map and gives the
// same token classes; the pre-partition keeps the identity state map.
TEST(EpsilonRoad, VocabularyOnlyAndPrepartition) {
  const auto& g = grammar_cases()[0];
  const lexer::Tokenizer tok = nfa_tokenizer_of(g.terminals);
  const vocab::Vocab vocab = vocab_of(g.vocab);
  CombinedEquivalenceRequest req;
  req.partition = "p1";
  req.tokenizer = &tok;
  req.vocab = &vocab;
  const auto full = analyze_equivalences_with_group_filter(req);
  const auto vocab_only = analyze_vocab_equivalences_with_group_filter(req);
  EXPECT_EQ(vocab_only.id_map.vocab_tokens.internal_to_originals, full.id_map.vocab_tokens.internal_to_originals);
  EXPECT_EQ(vocab_only.exact_state_equiv_ms, 0.0);
  EXPECT_EQ(vocab_only.exact_reps, vocab_only.id_map.tokenizer_states.num_internal());
  {
    ScopedEnv env("ZORVANE_VOCAB_PARTITION_L2P_PRECLASS", "1");
    const auto pre = analyze_equivalences_with_group_filter(req);
    EXPECT_EQ(pre.exact_reps, tok.num_states());
    EXPECT_EQ(pre.id_map.vocab_tokens.internal_to_originals, full.id_map.vocab_tokens.internal_to_originals);
  }
}

// A state grouping restricts the analysis to one state per group; groups
// that are exact classes already come back unchanged. With the domain flag
// the powerset moves each class of the domain (here: states with equal
// epsilon-closed subsets, a congruence) like its representative.
TEST(EpsilonRoad, StateGroupingAndDomain) {
  const auto& g = grammar_cases()[2];
  const lexer::Tokenizer tok = nfa_tokenizer_of(g.terminals);
  const vocab::Vocab vocab = vocab_of(g.vocab);
  const SubsetView sv = subset_view(tok, nullptr);
  const auto exact = oracle_raw_partition(sv, g.vocab, {});
  std::vector<uint32_t> o2i(tok.num_states(), artifact::kUnmapped);
  uint32_t k = 0;
  for (const auto& cls : exact) {
    for (uint64_t s : cls) o2i[s] = k;
    ++k;
  }
  const auto groups = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, k);
  std::vector<uint32_t> same_subset(sv.raw_to_view.begin(), sv.raw_to_view.end());
  const auto domain =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(same_subset, sv.view.num_states());
  for (const char* policy : {"bounded", "powerset"}) {
    for (bool restrict : {false, true}) {
      SCOPED_TRACE(std::string(policy) + (restrict ? "/domain" : ""));
      ScopedEnv env("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", policy);
      CombinedEquivalenceRequest req;
      req.partition = "p1";
      req.tokenizer = &tok;
      req.vocab = &vocab;
      req.state_group_map = &groups;
      req.restrict_to_initial_domain = restrict;
      if (restrict) req.initial_domain = &domain;
      const auto res = analyze_equivalences_with_group_filter(req);
      EXPECT_EQ(partition_of(res.id_map.tokenizer_states), exact);
      EXPECT_EQ(res.initial_states_considered, groups.num_internal());
    }
  }
}

// ---- the road's decisions ---------------------------------------------------

TEST(EpsilonRoad, PipelineSkipRules) {
  struct Case {
    const char* partition;
    size_t states, tokens;
    bool vocab_only, skipped;
  };
  const Case cases[] = {
      {"p1", 20000, 10000, false, true},  {"p1", 19999, 10000, false, false},
      {"p1", 20000, 9999, false, false},  {"p2", 20000, 10000, false, false},
      {"boundary_shard7", 10, 10, false, true}, {"boundary_shard", 10, 10, true, true},
      {"boundary_shar", 300, 10, false, false}, {"p3", 256, 10, true, true},
      {"p3", 257, 10, true, false},       {"p3", 10, 10, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epsilon_pipeline_skipped(c.partition, c.states, c.tokens, c.vocab_only), c.skipped)
        << c.partition << " " << c.states << " " << c.tokens;
  }
  ScopedEnv env("ZORVANE_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS", " p4 ,, p5");
  EXPECT_TRUE(epsilon_pipeline_skipped("p4", 10, 10, false));
  EXPECT_TRUE(epsilon_pipeline_skipped("p5", 10, 10, false));
  EXPECT_FALSE(epsilon_pipeline_skipped("p6", 10, 10, false));
}

TEST(EpsilonRoad, PassOrder) {
  struct Case {
    const char* partition;
    size_t tokens, states;
    bool vocab_only, vocab_first;
  };
  const Case cases[] = {
      {"p1", 511, 300, false, false},  {"p1", 512, 256, false, true},  {"p1", 512, 255, false, false},
      {"p1", 10000, 50, false, true},  {"p1", 10000, 49, false, false}, {"p1", 9999, 60, false, false},
      {"p1", 1, 1, true, true},        {"p0", 1, 1, false, true},       {"p2", 16000, 64, false, true},
      {"p2", 15999, 31, false, false}, {"p2", 16000, 65, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epsilon_vocab_first(c.partition, c.tokens, c.states, c.vocab_only), c.vocab_first)
        << c.partition << " " << c.tokens << " " << c.states;
  }
  for (const char* off : {"0", " FALSE "}) {
    ScopedEnv env("ZORVANE_P0_VOCAB_FIRST", off);
    EXPECT_FALSE(epsilon_vocab_first("p0", 1, 1, false)) << off;
  }
  ScopedEnv env("ZORVANE_P0_VOCAB_FIRST", "no");
  EXPECT_TRUE(epsilon_vocab_first("p0", 1, 1, false));
}

// ---- the view policy -----------------------------------------------------------

TEST(NfaViewPolicy, PolicySwitch) {
  struct Case {
    const char* value;
    NfaAnalysisPolicy policy;
  };
  const Case cases[] = {
      {"", NfaAnalysisPolicy::Powerset},       {"YES", NfaAnalysisPolicy::Powerset},
      {" 1 ", NfaAnalysisPolicy::Powerset},    {"powerset", NfaAnalysisPolicy::Powerset},
      {"Off", NfaAnalysisPolicy::Bounded},     {"0", NfaAnalysisPolicy::Bounded},
      {"bounded", NfaAnalysisPolicy::Bounded}, {"AUTO", NfaAnalysisPolicy::Adaptive},
      {"adaptive", NfaAnalysisPolicy::Adaptive},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", c.value);
    EXPECT_EQ(resolve_nfa_analysis_policy("p1", false), c.policy) << "'" << c.value << "'";
    // A set switch wins over the defaults of domains and boundary shards.
    EXPECT_EQ(resolve_nfa_analysis_policy("boundary_shard_3", true), c.policy) << "'" << c.value << "'";
  }
  {
    ScopedEnv env("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", "sometimes");
    try {
      resolve_nfa_analysis_policy("p1", false);
      ADD_FAILURE() << "an unknown policy word must not pass";
    } catch (const invariant::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message,
                "invalid ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW=sometimes; expected auto/adaptive, "
                "powerset/1/true/on, or bounded/0/false/off");
    }
  }
  ScopedEnv unset("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", nullptr);
  EXPECT_EQ(resolve_nfa_analysis_policy("p1", false), NfaAnalysisPolicy::Adaptive);
  EXPECT_EQ(resolve_nfa_analysis_policy("p1", true), NfaAnalysisPolicy::Bounded);
  EXPECT_EQ(resolve_nfa_analysis_policy("boundary_shard7", false), NfaAnalysisPolicy::Bounded);
  EXPECT_EQ(resolve_nfa_analysis_policy("boundary_shard", false), NfaAnalysisPolicy::Bounded);
  EXPECT_EQ(resolve_nfa_analysis_policy("boundary_shar", false), NfaAnalysisPolicy::Adaptive);
  EXPECT_STREQ(nfa_analysis_policy_name(NfaAnalysisPolicy::Adaptive), "adaptive");
}

TEST(NfaViewPolicy, Budgets) {
  struct Case {
    const char* value;
    uint64_t max_states;
  };
  const Case cases[] = {{nullptr, 40960}, {"0", 40960}, {"+", 40960}, {"x1", 40960},
                        {"99999999999999999999999", 40960}, {"+500", 500}, {" 500 ", 500}};
  for (const auto& c : cases) {
    ScopedEnv env("ZORVANE_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", c.value);
    EXPECT_EQ(nfa_powerset_max_states(), c.max_states) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(nfa_powerset_min_bounded_pairs("p1"), 500000u);
  EXPECT_EQ(nfa_powerset_min_bounded_pairs("p0"), 0u);
  {
    ScopedEnv p0("ZORVANE_P0_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", " 7 ");
    EXPECT_EQ(nfa_powerset_min_bounded_pairs("p0"), 7u);
    EXPECT_EQ(nfa_powerset_min_bounded_pairs("p1"), 500000u);
    ScopedEnv all("ZORVANE_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", "0");
    EXPECT_EQ(nfa_powerset_min_bounded_pairs("p0"), 0u);
    EXPECT_EQ(nfa_powerset_min_bounded_pairs("p1"), 0u);
  }
  // "p0" probes at any estimate; "p1" not at 2000 x 200 pairs.
  EXPECT_TRUE(nfa_policy_probes(NfaAnalysisPolicy::Adaptive, 0, nfa_powerset_min_bounded_pairs("p0")));
  EXPECT_FALSE(nfa_policy_probes(NfaAnalysisPolicy::Adaptive, 2000 * 200, nfa_powerset_min_bounded_pairs("p1")));
  EXPECT_TRUE(nfa_policy_probes(NfaAnalysisPolicy::Powerset, 0, 1));
  EXPECT_FALSE(nfa_policy_probes(NfaAnalysisPolicy::Bounded, 1000000, 0));

  // Edges: states x max(relevant bytes, 1), saturating.
  std::array<bool, 256> none{}, three{};
  three['a'] = three['b'] = three['c'] = true;
  EXPECT_EQ(adaptive_powerset_budget(7, none).max_edges, 7u);
  EXPECT_EQ(adaptive_powerset_budget(7, three).max_edges, 21u);
  EXPECT_EQ(adaptive_powerset_budget(uint64_t{1} << 63, three).max_edges, std::numeric_limits<uint64_t>::max());
}

TEST(NfaViewPolicy, PowersetCandidate) {
  const lexer::Tokenizer tok = nfa_tokenizer_of({"ab", "a[bc]+", "c"});
  std::array<bool, 256> bytes{};
  bytes['a'] = bytes['b'] = bytes['c'] = true;
  const auto bounded = build_l2p_nfa_powerset_candidate(NfaAnalysisPolicy::Bounded, tok, bytes, nullptr, nullptr, 1);
  EXPECT_FALSE(bounded.view.has_value());
  EXPECT_FALSE(bounded.aborted);
  // The powerset policy ignores the budget.
  const auto full = build_l2p_nfa_powerset_candidate(NfaAnalysisPolicy::Powerset, tok, bytes, nullptr, nullptr, 1);
  ASSERT_TRUE(full.view.has_value());
  EXPECT_GT(full.view->num_states(), 1u);
  const auto stopped = build_l2p_nfa_powerset_candidate(NfaAnalysisPolicy::Adaptive, tok, bytes, nullptr, nullptr, 1);
  EXPECT_FALSE(stopped.view.has_value());
  EXPECT_TRUE(stopped.aborted);
  EXPECT_GT(stopped.aborted_configurations, 1u);
  const auto within = build_l2p_nfa_powerset_candidate(NfaAnalysisPolicy::Adaptive, tok, bytes, nullptr, nullptr,
                                                       full.view->num_states() + 64);
  ASSERT_TRUE(within.view.has_value());
  EXPECT_EQ(within.view->num_states(), full.view->num_states());
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence

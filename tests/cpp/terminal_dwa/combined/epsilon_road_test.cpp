// The combined analysis of lexers with epsilon edges against brute force
// (combined/nfa_oracle.hpp). Every analysis view the policy can choose, and
// both pass orders, must give the same map, and that map must be the
// oracle's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/combined/nfa_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/self_follows.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/epsilon_road.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/first_byte_factor.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/token_position.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/nfa_view_policy.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::oracle_raw_partition;
using terminal_dwa::testing::partition_of;
using terminal_dwa::testing::subset_view;
using terminal_dwa::testing::SubsetView;
using terminal_dwa::testing::expect_token_classes_match;
using terminal_dwa::testing::trim;
using terminal_dwa::testing::refines;
using test_support::ScopedEnv;

using test_support::vocab_of;

// A request over `tok` and `vocab` for `partition`; with `follows`, those
// follows, already cleared of the IGNORE terminal.
CombinedEquivalenceRequest request_of(const char* partition, const lexer::Tokenizer& tok, const vocab::Vocab& vocab,
                                      const DisallowedFollows* follows = nullptr) {
  CombinedEquivalenceRequest req;
  req.partition = partition;
  req.tokenizer = &tok;
  req.vocab = &vocab;
  if (follows != nullptr) {
    req.disallowed_follows = follows;
    req.follows_prepared = true;
  }
  return req;
}

struct RoadConfig {
  const char* name;
  const char* partition;  // "p0" runs the vocabulary pass first, "p1" the state pass
  const char* policy;     // ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW (null: unset)
  const char* max_states;
  const char* min_pairs;
  bool first_byte = false;  // first-byte factoring, checked by its strict reference
  bool staged = false;      // staged token/state refinement, checked by its strict reference
  bool common_atom = false; // common-atom preclasses checked by their strict reference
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
    {"first_byte_bounded", "p0", "bounded", nullptr, nullptr, true},
    {"first_byte_powerset", "p0", "powerset", nullptr, nullptr, true},
    {"staged_bounded", "p0", "bounded", nullptr, nullptr, false, true},
    {"staged_powerset", "p0", "powerset", nullptr, nullptr, false, true},
    {"common_atom_bounded", "p0", "bounded", nullptr, nullptr, false, false, true},
    {"common_atom_powerset", "p0", "powerset", nullptr, nullptr, false, false, true},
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

// How often the first-byte factoring and the staged refinement ran and their
// strict references agreed.
size_t strict_references_passed = 0;
size_t staged_references_passed = 0;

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
      ScopedEnv factor("ZORVANE_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", road.first_byte ? "1" : nullptr);
      ScopedEnv strict("ZORVANE_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE", road.first_byte ? "p0" : nullptr);
      ScopedEnv staged("ZORVANE_STAGED_VOCAB_STATE_REFINEMENT", road.staged ? " p0 " : nullptr);
      ScopedEnv staged_strict("ZORVANE_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE", road.staged ? "1" : nullptr);
      ScopedEnv atom_strict("ZORVANE_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", road.common_atom ? "1" : nullptr);
      ScopedEnv atom_off("ZORVANE_ENABLE_L2P_COMMON_ATOM_PRECLASS", road.common_atom ? nullptr : "false");
      CombinedEquivalenceRequest req = request_of(road.partition, tok, vocab, &follows);
      if (v.filtered) req.group_filter = filter;
      ::testing::internal::CaptureStderr();
      const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);
      const std::string err = ::testing::internal::GetCapturedStderr();
      strict_references_passed += err.find("l2p_first_byte_vocab_factor_strict_reference") != std::string::npos;
      staged_references_passed += err.find("staged_vocab_state_refinement_strict_reference") != std::string::npos;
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
  strict_references_passed = 0;
  staged_references_passed = 0;
  for (const auto& g : grammar_cases()) {
    check_against_oracle(g.name, nfa_tokenizer_of(g.terminals), g.vocab, g.terminals.size());
  }
  EXPECT_GT(strict_references_passed, 0u) << "the first-byte factoring never ran";
  EXPECT_GT(staged_references_passed, 0u) << "the staged refinement never ran";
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
  const DisallowedFollows follows = test_support::self_follows_disallowed(groups);
  std::vector<bool> filter(groups, true);
  filter[11] = false;  // white space
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "plain");
    CombinedEquivalenceRequest req = request_of("p1", tok, vocab, &follows);
    if (filtered) req.group_filter = filter;
    const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);

    const SubsetView sv = subset_view(tok, filtered ? &filter : nullptr);
    const auto rows = normalize_disallowed_follows(groups, follows);
    EXPECT_EQ(partition_of(res.id_map.tokenizer_states), oracle_raw_partition(sv, tokens, rows));
    expect_token_classes_match(sv, tokens, rows, res.id_map.vocab_tokens);
    EXPECT_LT(res.id_map.vocab_tokens.internal_to_originals.size(), tokens.size() / 2);
  }
}

struct AtomFamilyCase {
  const char* name;
  std::vector<lexer::Expr> terminals;
  std::vector<bool> filter;
  const char* alphabet;
  size_t max_len;
};

std::vector<AtomFamilyCase> atom_family_cases() {
  using lexer::Expr;
  lexer::U8Set digit_set;
  for (char c = '0'; c <= '9'; ++c) digit_set.insert(static_cast<uint8_t>(c));
  const Expr d = Expr::u8class(digit_set);
  auto lit = [](const char* s) { return Expr::u8seq(std::string_view(s)); };
  std::vector<AtomFamilyCase> out(2);
  // Bounded runs, one behind a prefix byte that may stand alone, one between
  // a prefix and a suffix byte; "," lies outside the group.
  out[0].name = "prefix_alone";
  out[0].terminals.push_back(Expr::repeat(d.clone(), 1, 3));
  out[0].terminals.push_back(Expr::seq({lit("x"), Expr::repeat(d.clone(), 1, 2), lit("y")}));
  out[0].terminals.push_back(Expr::seq({lit("-"), Expr::repeat(d.clone(), 0, 2)}));
  out[0].terminals.push_back(Expr::repeat(d.clone(), 2, 4));
  out[0].terminals.push_back(lit(","));
  out[0].filter = {true, true, true, true, false};
  out[0].alphabet = "059xy-";
  out[0].max_len = 5;
  // Two suffix bytes, a prefix and suffix around no atom, the atom alone.
  out[1].name = "suffixes";
  out[1].terminals.push_back(Expr::seq({lit("x"), Expr::repeat(d.clone(), 0, 2), lit("y")}));
  out[1].terminals.push_back(Expr::seq({Expr::repeat(d.clone(), 1, 2), lit(",")}));
  out[1].terminals.push_back(d.clone());
  out[1].terminals.push_back(Expr::seq({lit("-"), Expr::repeat(d.clone(), 1, 1), Expr::epsilon()}));
  out[1].filter = {true, true, true, true};
  out[1].alphabet = "07xy,-";
  out[1].max_len = 5;
  return out;
}

// Families of terminals built from one digit atom, with vocabularies large
// enough for common-atom preclasses. On both views and both classification
// paths the classes must be the oracle's, the strict reference must agree
// with the plain pass, and the map must equal the one found without
// preclasses.
TEST(EpsilonRoad, CommonAtomPreclassesMatchBruteForce) {
  for (const auto& fam : atom_family_cases()) {
    auto shared = std::make_shared<const std::vector<lexer::Expr>>(fam.terminals);
    const auto groups = static_cast<uint32_t>(fam.terminals.size());
    std::vector<uint32_t> parts(groups);
    std::iota(parts.begin(), parts.end(), 0u);
    const lexer::Tokenizer tok = lexer::build_regex_partitioned(*shared, parts).into_tokenizer(groups, shared);
    ASSERT_TRUE(tok.has_epsilon_transitions());
    const bool exact = trim(tok);
    const auto tokens = terminal_dwa::testing::all_strings(fam.alphabet, fam.max_len);
    const vocab::Vocab vocab = vocab_of(tokens);
    const DisallowedFollows follows = sample_follows(groups);
    const SubsetView sv = subset_view(tok, &fam.filter);
    const auto rows = normalize_disallowed_follows(groups, follows);
    const auto expected_states = oracle_raw_partition(sv, tokens, rows);
    for (const char* policy : {"bounded", "powerset"}) {
      CombinedEquivalenceRequest req = request_of("p0", tok, vocab, &follows);
      req.group_filter = fam.filter;
      ScopedEnv view("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", policy);
      std::optional<artifact::InternalIdMap> plain;
      {
        ScopedEnv off("ZORVANE_ENABLE_L2P_COMMON_ATOM_PRECLASS", " FALSE ");
        plain = analyze_equivalences_with_group_filter(req).id_map;
      }
      for (const char* phased : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(std::string(fam.name) + "/" + policy + (phased ? "/phased" : "/sequential"));
        ScopedEnv path("ZORVANE_COMMON_ATOM_PARALLEL_PHASED", phased);
        ScopedEnv strict("ZORVANE_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", "p0");
        ScopedEnv profile("ZORVANE_PROFILE_L2P_TIMING", "1");
        ::testing::internal::CaptureStderr();
        const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[l2p_vocab_preclass_strict_reference] partition=p0 "), std::string::npos) << err;
        EXPECT_NE(err.find("[l2p_vocab_preclass] partition=p0 kind=common_atom active_terminals=4 atom_states=1 "
                           "tokens=" + std::to_string(tokens.size())),
                  std::string::npos)
            << err;
        expect_token_classes_match(sv, tokens, rows, res.id_map.vocab_tokens, exact);
        if (exact) {
          EXPECT_EQ(partition_of(res.id_map.tokenizer_states), expected_states);
        }
        EXPECT_EQ(res.id_map, *plain);
      }
    }
  }
  // The strict reference reads its value untrimmed.
  const auto fam = atom_family_cases()[0];
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(fam.terminals);
  const std::vector<uint32_t> parts = {0, 1, 2, 3, 4};
  const lexer::Tokenizer tok = lexer::build_regex_partitioned(*shared, parts).into_tokenizer(5, shared);
  const vocab::Vocab vocab = vocab_of(terminal_dwa::testing::all_strings(fam.alphabet, fam.max_len));
  ScopedEnv strict("ZORVANE_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", " 1");
  CombinedEquivalenceRequest req = request_of("p0", tok, vocab);
  req.group_filter = fam.filter;
  ::testing::internal::CaptureStderr();
  analyze_equivalences_with_group_filter(req);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("l2p_vocab_preclass_strict_reference"), std::string::npos);
}

// Random families (bounds, prefix and suffix bytes drawn at random) of a
// one-byte atom and of a two-byte one, whose atom-star lexer has two states:
// wherever preclasses are found, the strict reference holds them to the plain
// pass (it aborts on a difference) and the map equals the plain one.
TEST(EpsilonRoad, CommonAtomPreclassesOnRandomFamilies) {
  using lexer::Expr;
  lexer::U8Set digit_set;
  for (char c = '0'; c <= '9'; ++c) digit_set.insert(static_cast<uint8_t>(c));
  const Expr d = Expr::u8class(digit_set);
  const Expr pair = Expr::seq({Expr::u8seq(std::string_view("a")), d.clone()});
  const auto tokens = terminal_dwa::testing::all_strings("0axy-,", 5);
  const vocab::Vocab vocab = vocab_of(tokens);
  size_t preclassed = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t groups = 2 + rng() % 3;
    std::vector<Expr> terminals;
    std::string text;
    for (uint32_t t = 0; t < groups; ++t) {
      const char* prefix = rng() % 2 ? (rng() % 2 ? "x" : "-") : nullptr;
      const char* suffix = rng() % 2 ? (rng() % 2 ? "y" : ",") : nullptr;
      const uint64_t lo = prefix || suffix ? rng() % 3 : 1 + rng() % 2;
      const uint64_t hi = lo + rng() % 3 + (lo == 0 ? 1 : 0);
      std::vector<Expr> items;
      if (prefix) items.push_back(Expr::u8seq(std::string_view(prefix)));
      items.push_back(Expr::repeat(seed % 2 ? d.clone() : pair.clone(), lo, hi));
      if (suffix) items.push_back(Expr::u8seq(std::string_view(suffix)));
      terminals.push_back(Expr::seq(std::move(items)));
      text += fmt::format(" {}{}{{{},{}}}{}", prefix ? prefix : "", seed % 2 ? "d" : "ad", lo, hi, suffix ? suffix : "");
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ":" + text);
    auto shared = std::make_shared<const std::vector<Expr>>(terminals);
    std::vector<uint32_t> parts(groups);
    std::iota(parts.begin(), parts.end(), 0u);
    const lexer::Tokenizer tok = lexer::build_regex_partitioned(*shared, parts).into_tokenizer(groups, shared);
    CombinedEquivalenceRequest req = request_of("p0", tok, vocab);
    req.group_filter = std::vector<bool>(groups, true);
    ScopedEnv view("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", "bounded");
    std::optional<artifact::InternalIdMap> plain;
    {
      ScopedEnv off("ZORVANE_ENABLE_L2P_COMMON_ATOM_PRECLASS", "0");
      plain = analyze_equivalences_with_group_filter(req).id_map;
    }
    ScopedEnv strict("ZORVANE_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", "1");
    ::testing::internal::CaptureStderr();
    CombinedEquivalenceResult res;
    try {
      res = analyze_equivalences_with_group_filter(req);
    } catch (const invariant::InternalInvariantViolation& e) {
      ::testing::internal::GetCapturedStderr();
      ADD_FAILURE() << e.message.substr(0, 400);
      continue;
    }
    preclassed += ::testing::internal::GetCapturedStderr().find("differs=false") != std::string::npos;
    EXPECT_EQ(res.id_map, *plain);
  }
  EXPECT_GT(preclassed, 0u) << "no random family was preclassed";
}

// The vocabulary-only entry keeps the pipeline's state map and gives the
// same token classes; the pre-partition keeps the identity state map.
TEST(EpsilonRoad, VocabularyOnlyAndPrepartition) {
  const auto& g = grammar_cases()[0];
  const lexer::Tokenizer tok = nfa_tokenizer_of(g.terminals);
  const vocab::Vocab vocab = vocab_of(g.vocab);
  CombinedEquivalenceRequest req = request_of("p1", tok, vocab);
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
      CombinedEquivalenceRequest req = request_of("p1", tok, vocab);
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

// ---- first-byte factoring -------------------------------------------------------

VocabClassSet plain_classes(const TokenizerView& view, std::span<const std::string_view> tokens,
                            std::span<const size_t> states, const DisallowedFollows& follows,
                            const std::array<uint8_t, 256>& classes) {
  fast::VocabEquivalenceOptions options;
  options.byte_classes = &classes;
  VocabClassSet out;
  for (auto& c : fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, tokens, states, follows,
                                                                                       options)
                     .classes) {
    if (!c.empty()) out.insert(c);
  }
  return out;
}

// The factored classes equal one plain pass over all tokens and states, on
// deterministic views and on subset views of epsilon lexers, for every
// minimum bucket size (2 factors every bucket that can be; 1000 none).
TEST(FirstByteFactor, EqualsThePlainPass) {
  for (const auto& g : grammar_cases()) {
    const lexer::Tokenizer dfa = terminal_dwa::testing::tokenizer_of(g.terminals);
    const lexer::Tokenizer nfa = nfa_tokenizer_of(g.terminals);
    std::vector<std::string_view> tokens;
    for (const auto& t : g.vocab) {
      if (!t.empty()) tokens.push_back(t);
    }
    const DisallowedFollows follows = sample_follows(g.terminals.size());
    const TokenizerView flat = FlatDfa::from_tokenizer(dfa);
    const TokenizerView subset = subset_view(nfa, nullptr).view;
    for (const TokenizerView* view : {&flat, &subset}) {
      std::vector<size_t> states(view->num_states());
      std::iota(states.begin(), states.end(), size_t{0});
      const auto classes = compute_byte_classes(*view);
      const VocabClassSet plain = plain_classes(*view, tokens, states, follows, classes);
      for (const char* min : {"2", "3", "1000"}) {
        SCOPED_TRACE(std::string(g.name) + (view == &flat ? "/flat/" : "/subset/") + min);
        ScopedEnv env("ZORVANE_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS", min);
        const auto report = first_byte_factored_vocab_classes(tokens, states, *view, follows, classes);
        if (std::string(min) == "1000") {
          // Every bucket below the minimum: singletons only, no classes.
          EXPECT_FALSE(report.classes.has_value());
          EXPECT_EQ(report.preliminary_classes, tokens.size());
          EXPECT_EQ(report.factored_buckets, 0u);
          continue;
        }
        ASSERT_TRUE(report.classes.has_value());
        EXPECT_EQ(*report.classes, plain);
        EXPECT_EQ(report.final_classes, plain.size());
        EXPECT_LE(report.source_state_buckets_after, report.source_state_buckets_before);
      }
    }
  }
}

TEST(FirstByteFactor, EdgeCases) {
  const lexer::Tokenizer tok = terminal_dwa::testing::tokenizer_of({"ab", "ac", "[a-c]+"});
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  std::vector<size_t> states(view.num_states());
  std::iota(states.begin(), states.end(), size_t{0});
  const auto classes = compute_byte_classes(view);
  const std::vector<std::string_view> with_empty{"a", "", "b"};
  EXPECT_FALSE(first_byte_factored_vocab_classes(with_empty, states, view, {}, classes).classes.has_value());

  struct MinCase {
    const char* value;
    size_t min;
  };
  for (const auto& c : std::initializer_list<MinCase>{{nullptr, 2}, {"1", 2}, {"0", 2}, {"+5", 5}, {" 5", 2}, {"x", 2}}) {
    ScopedEnv env("ZORVANE_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS", c.value);
    EXPECT_EQ(first_byte_vocab_factor_min_bucket_tokens(), c.min) << (c.value ? c.value : "unset");
  }

  // One source state per distinct first-byte target: the states whose edge
  // on the bucket's byte is dead share one.
  const std::vector<std::string_view> tokens{"ab", "ac", "cb", "cc", "ca"};
  const auto report = first_byte_factored_vocab_classes(tokens, states, view, {}, classes);
  ASSERT_TRUE(report.classes.has_value());
  EXPECT_EQ(*report.classes, plain_classes(view, tokens, states, {}, classes));
  EXPECT_EQ(report.buckets, 2u);
  std::set<uint32_t> targets_on_a;
  for (size_t s : states) targets_on_a.insert(view.target(static_cast<uint32_t>(s), 'a'));
  std::set<uint32_t> targets_on_b;
  for (size_t s : states) targets_on_b.insert(view.target(static_cast<uint32_t>(s), 'c'));
  EXPECT_EQ(report.source_state_buckets_after, targets_on_a.size() + targets_on_b.size());
  EXPECT_EQ(report.source_state_buckets_before, 2 * states.size());

  // Transition diversity counts distinct targets, a dead edge included.
  const std::vector<uint8_t> bytes{'a', 'b', 'z'};
  const auto diversity = transition_diversity(view, std::vector<size_t>{0}, bytes);
  std::set<uint32_t> expected{view.target(0, 'a'), view.target(0, 'b'), view.target(0, 'z')};
  EXPECT_EQ(diversity, (std::vector<std::pair<size_t, size_t>>{{0, expected.size()}}));
}

TEST(FirstByteFactor, PartitionSelectors) {
  struct Case {
    const char* value;
    const char* partition;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, "p1", false}, {"", "p1", true},    {" TRUE ", "p1", true}, {"1", "p9", true},
      {"False", "p1", false}, {"0", "p1", false},  {"p1, p3", "p3", true}, {"p1,p3", "p2", false},
      {" p1 ", "p1", true},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    EXPECT_EQ(l2p_partition_selector_enabled(value, c.partition), c.enabled) << (c.value ? c.value : "unset");
  }
  for (const char* off : {static_cast<const char*>(nullptr), "", " 0 ", "FALSE"}) EXPECT_FALSE(l2p_env_enabled(off));
  EXPECT_TRUE(l2p_env_enabled("no"));

  // Unset: boundary shards longer than 13 bytes only.
  EXPECT_TRUE(l2p_first_byte_vocab_factor_enabled_for_partition("boundary_shard"));
  EXPECT_FALSE(l2p_first_byte_vocab_factor_enabled_for_partition("boundary_shar"));
  EXPECT_FALSE(l2p_first_byte_vocab_factor_enabled_for_partition("p1"));
  ScopedEnv env("ZORVANE_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", "p1");
  EXPECT_TRUE(l2p_first_byte_vocab_factor_enabled_for_partition("p1"));
  EXPECT_FALSE(l2p_first_byte_vocab_factor_enabled_for_partition("boundary_shard_1"));
  ++FIRST_BYTE_VOCAB_FACTOR_SUPPRESS_DEPTH;
  EXPECT_FALSE(l2p_first_byte_vocab_factor_enabled_for_partition("p1"));
  --FIRST_BYTE_VOCAB_FACTOR_SUPPRESS_DEPTH;
}

// ---- token-position road ---------------------------------------------------------

// A raw quotient numbered by smallest member, each class represented by it.
artifact::ManyToOneIdMap quotient_of(const std::set<std::set<uint64_t>>& classes, uint32_t n) {
  std::vector<std::pair<uint64_t, const std::set<uint64_t>*>> ordered;
  for (const auto& c : classes) ordered.emplace_back(*c.begin(), &c);
  std::sort(ordered.begin(), ordered.end());
  std::vector<uint32_t> o2i(n, artifact::kUnmapped);
  for (size_t k = 0; k < ordered.size(); ++k) {
    for (uint64_t s : *ordered[k].second) o2i[s] = static_cast<uint32_t>(k);
  }
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i,
                                                                               static_cast<uint32_t>(ordered.size()));
}

// From the identity quotient and from the exact classes themselves, the road
// gives the oracle's map on epsilon lexers (bounded view) and deterministic
// lexers (flat view); tokens that all start with one byte take the first-byte
// factorization on the bounded view.
TEST(TokenPositionRoad, MatchesBruteForce) {
  const auto& g = grammar_cases()[0];
  const size_t groups = g.terminals.size();
  std::vector<bool> filter(groups, true);
  filter[groups - 1] = false;
  const DisallowedFollows follows = sample_follows(groups);
  const auto rows = normalize_disallowed_follows(groups, follows);
  std::vector<std::string> quoted;
  for (const auto& t : g.vocab) {
    if (!t.empty()) quoted.push_back("\"" + t);
  }
  std::vector<std::string> plain;
  for (const auto& t : g.vocab) {
    if (!t.empty()) plain.push_back(t);
  }
  for (bool epsilon : {true, false}) {
    const lexer::Tokenizer tok =
        epsilon ? nfa_tokenizer_of(g.terminals) : terminal_dwa::testing::tokenizer_of(g.terminals);
    const SubsetView sv = subset_view(tok, &filter);
    const std::vector<std::string>* token_lists[] = {&plain, &quoted};
    for (const auto* tokens : token_lists) {
      const vocab::Vocab vocab = vocab_of(*tokens);
      const auto exact = oracle_raw_partition(sv, *tokens, rows);
      std::set<std::set<uint64_t>> singletons;
      for (uint64_t q = 0; q < tok.num_states(); ++q) singletons.insert({q});
      const std::set<std::set<uint64_t>>* quotients[] = {&singletons, &exact};
      for (const auto* classes : quotients) {
        SCOPED_TRACE(std::string(epsilon ? "epsilon" : "deterministic") + (tokens == &quoted ? "/quoted" : "/plain") +
                     (classes == &exact ? "/exact_quotient" : "/identity_quotient"));
        const auto raw = quotient_of(*classes, tok.num_states());
        CombinedEquivalenceRequest req = request_of("p1", tok, vocab, &follows);
        req.group_filter = filter;
        req.token_position_partition = &raw;
        ::testing::internal::CaptureStderr();
        ScopedEnv profile("ZORVANE_PROFILE_L2P_TIMING", "");
        const auto res = analyze_equivalences_with_group_filter(req);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(partition_of(res.id_map.tokenizer_states), exact);
        expect_token_classes_match(sv, *tokens, rows, res.id_map.vocab_tokens);
        EXPECT_TRUE(res.max_length_skipped);
        EXPECT_EQ(res.restricted_observation_reps, raw.num_internal());
        // Only the bounded view factors the shared first byte out.
        EXPECT_EQ(err.find("token_boundary_first_byte_factorization") != std::string::npos,
                  epsilon && tokens == &quoted);
      }
    }
  }
}

TEST(TokenPositionRoad, Declines) {
  const auto& g = grammar_cases()[1];
  const lexer::Tokenizer tok = nfa_tokenizer_of(g.terminals);
  std::vector<uint32_t> id(tok.num_states());
  std::iota(id.begin(), id.end(), 0u);
  const auto identity = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(id, tok.num_states());
  const auto short_map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t>(id.begin(), id.end() - 1), tok.num_states() - 1);
  const vocab::Vocab with_empty = vocab_of({"1", "", "+"});
  const vocab::Vocab good = vocab_of({"1", "+"});
  const vocab::Vocab empty = vocab_of({});
  std::vector<bool> filter(g.terminals.size(), true);
  struct Case {
    const char* name;
    const vocab::Vocab* vocab;
    const artifact::ManyToOneIdMap* raw;
    bool filtered;
    bool declines;
  };
  const Case cases[] = {
      {"no filter", &good, &identity, false, true},       {"short quotient", &good, &short_map, true, true},
      {"empty token", &with_empty, &identity, true, true}, {"no tokens", &empty, &identity, true, true},
      {"served", &good, &identity, true, false},
  };
  for (const auto& c : cases) {
    CombinedEquivalenceRequest req = request_of("p1", tok, *c.vocab);
    if (c.filtered) req.group_filter = filter;
    const auto res = try_analyze_equivalences_with_token_position_partition(req, {}, 0, *c.raw, nullptr);
    EXPECT_EQ(!res.has_value(), c.declines) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence

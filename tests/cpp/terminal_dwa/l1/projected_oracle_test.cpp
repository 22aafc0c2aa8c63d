// The projected L1 build against the brute-force reference: for every raw
// lexer state and token, the DWA's terminals equal what running the token
// through the tokenizer gives; token classes are exactly the classes of
// equal behaviour, both in the built DWA and in the vocabulary-only answer.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/l1/l1_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"
#include "zorvane/terminal_dwa/l1/l1_branch.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using test_support::ScopedEnv;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Raw states the build starts from: every state, or the mapped ones under
// an exact domain.
std::vector<uint32_t> start_states(const l1::L1BuildInput& in) {
  std::vector<uint32_t> out;
  for (uint32_t s = 0; s < in.tokenizer->num_states(); ++s) {
    if (in.skip_unmapped_states && in.tokenizer_state_map->original_to_internal[s] == kNone) continue;
    out.push_back(s);
  }
  return out;
}

// Token ids grouped by their reference behaviour from every start state.
std::set<std::set<uint32_t>> oracle_token_partition(const l1::L1BuildInput& in) {
  const auto states = start_states(in);
  std::map<std::vector<std::set<uint32_t>>, std::set<uint32_t>> by;
  for (const auto e : in.vocab->entries()) {
    std::vector<std::set<uint32_t>> key;
    for (uint32_t s : states) key.push_back(oracle_terminals(*in.tokenizer, in.active_terminal_flags, s, e.bytes));
    by[key].insert(e.id);
  }
  std::set<std::set<uint32_t>> out;
  for (auto& [k, v] : by) out.insert(v);
  return out;
}

std::set<std::set<uint32_t>> classes_of(const artifact::ManyToOneIdMap& map) {
  std::set<std::set<uint32_t>> out;
  for (const auto& members : map.internal_to_originals) {
    if (!members.empty()) out.insert(std::set<uint32_t>(members.begin(), members.end()));
  }
  return out;
}

// The full check of one partition: the DWA against the reference, its token
// classes and the vocabulary-only classes against the reference partition.
void check_partition(const l1::L1BuildInput& in, bool check_classes = true) {
  const auto r = l1::build_l1_id_map_and_terminal_dwa_mode(in, false);
  std::function<bool(uint32_t)> admitted = nullptr;
  if (in.skip_unmapped_states) {
    admitted = [&](uint32_t s) { return in.tokenizer_state_map->original_to_internal[s] != kNone; };
  }
  EXPECT_EQ(compare_with_oracle(in, r, admitted), "");
  if (!check_classes) return;
  const auto want = oracle_token_partition(in);
  if (r) {
    EXPECT_EQ(classes_of(r->id_map.vocab_tokens), want);
  }
  const auto v = l1::projected::build_projected_vocab_equivalence(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(classes_of(v->token_map), want);
}

TEST(L1ProjectedOracle, GrammarLexersWithGpt2) {
  const auto& gpt2 = gpt2_tokens();
  if (gpt2.empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  const vocab::Vocab vocab = l1_vocab_of(gpt2);
  for (const auto& g : grammar_cases()) {
    for (const char* kernel : {"auto", "finite"}) {
      SCOPED_TRACE(std::string(g.name) + "/" + kernel);
      ScopedEnv env("ZORVANE_L1_PROJECTED_KERNEL", kernel);
      L1Partition part(tokenizer_of(g.terminals), vocab);
      // Every third terminal inactive in this partition.
      for (size_t t = 1; t < part.active.size(); t += 3) part.active[t] = 0;
      const auto in = part.input();
      const auto r = l1::build_l1_id_map_and_terminal_dwa_mode(in, false);
      ASSERT_TRUE(r);
      EXPECT_EQ(compare_with_oracle(in, r), "");
    }
  }
}

TEST(L1ProjectedOracle, GrammarLexersWithSmallVocabularies) {
  for (const auto& g : grammar_cases()) {
    for (bool nfa : {false, true}) {
      for (const char* label : {"p0", "p1", "p2", "p4", "p5", "single_terminal_global"}) {
        SCOPED_TRACE(std::string(g.name) + (nfa ? "/nfa/" : "/dfa/") + label);
        L1Partition part(nfa ? nfa_tokenizer_of(g.terminals) : tokenizer_of(g.terminals), l1_vocab_of(g.vocab, 3));
        part.label = label;
        check_partition(part.input());
      }
    }
  }
}

// Budgets of partitions p1 and p2 run out: the partition goes to the
// residual kernel's entry and, where that declines, is finished by the
// unbudgeted finite kernel with the same answer.
TEST(L1ProjectedOracle, BudgetAbortFinishesWithTheSameAutomaton) {
  const auto& g = grammar_cases()[0];
  for (const char* label : {"p1", "p2"}) {
    SCOPED_TRACE(label);
    ScopedEnv kernel("ZORVANE_L1_PROJECTED_KERNEL", "finite");
    ScopedEnv visits1("ZORVANE_P1_FINITE_MAX_PAIR_VISITS", "3");
    ScopedEnv runs2("ZORVANE_P2_FINITE_MAX_PROFILE_RUNS", "1");
    L1Partition part(tokenizer_of(g.terminals), l1_vocab_of(g.vocab));
    part.label = label;
    check_partition(part.input());
  }
}

TEST(L1ProjectedOracle, SwitchVariantsAgree) {
  const auto& g = grammar_cases()[2];
  const std::vector<std::pair<const char*, const char*>> variants = {
      {"ZORVANE_DISABLE_L1_FINITE_RUN_SWEEP", ""},
      {"ZORVANE_DISABLE_L1_FINITE_DENSE_COMPACT", ""},
      {"ZORVANE_L1_DIRECT_VOCAB_MAP", "1"},
      {"ZORVANE_L1_DIRECT_VOCAB_MAP", "0"},
      {"ZORVANE_L1_PREORDERED_VOCAB_MAP", "0"},
      {"ZORVANE_L1_PROJECTED_KERNEL", "residual"},
  };
  for (const auto& [name, value] : variants) {
    SCOPED_TRACE(name);
    ScopedEnv env(name, value);
    ScopedEnv tree(std::string(name) == "ZORVANE_DISABLE_L1_FINITE_DENSE_COMPACT"
                       ? "ZORVANE_L1_FINITE_EXACT_FINGERPRINT_SWEEP"
                       : "ZORVANE_L1_REVERSE_TRIE_MIN_TOKENS",
                   std::string(name) == "ZORVANE_DISABLE_L1_FINITE_DENSE_COMPACT" ? "0" : nullptr);
    L1Partition part(nfa_tokenizer_of(g.terminals), l1_vocab_of(g.vocab));
    check_partition(part.input());
  }
}

// Random lexers with epsilon edges, random masks, random seed maps with and
// without an exact domain, small vocabularies over their alphabet.
TEST(L1ProjectedOracle, RandomLexersAndSeedMaps) {
  std::mt19937 rng(11);
  const auto tokens = all_strings("abc", 3);
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const uint32_t n = 3 + seed % 9, groups = 2 + seed % 4;
    std::vector<std::string> chosen{""};
    for (const auto& t : tokens) {
      if (rng() % 3 == 0) chosen.push_back(t);
    }
    chosen.push_back(chosen.back());  // one duplicate string
    L1Partition part(random_nfa_tokenizer(seed, n, groups), l1_vocab_of(chosen, seed % 3));
    for (auto& f : part.active) f = rng() % 4 != 0;
    std::vector<uint32_t> o2i(n);
    for (auto& c : o2i) c = rng() % 4 == 0 ? kNone : rng() % 3;
    o2i[0] = 0;
    auto seed_map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, 3);
    for (uint32_t mode = 0; mode < 3; ++mode) {
      auto in = part.input();
      if (mode > 0) {
        in.tokenizer_state_map = &seed_map;
        in.skip_unmapped_states = mode == 2;
      }
      const auto r = l1::build_l1_id_map_and_terminal_dwa_mode(in, false);
      // With a seed map, a class is built from its representative; every
      // member is answered with the representative's behaviour.
      const auto& map = seed_map;
      for (uint32_t s = 0; s < n; ++s) {
        uint32_t like = s;
        if (mode > 0) {
          if (map.original_to_internal[s] != kNone) {
            like = map.representative_original_ids[map.original_to_internal[s]];
          } else if (mode == 2) {
            if (r) {
              EXPECT_EQ(r->id_map.tokenizer_states.original_to_internal[s], kNone);
            }
            continue;
          }
        }
        for (const auto e : part.vocab.entries()) {
          const auto want = oracle_terminals(part.tokenizer, part.active, like, e.bytes);
          const auto got = r ? dwa_terminals(*r, in.num_terminals, s, e.id) : std::set<uint32_t>{};
          ASSERT_EQ(got, want) << "mode " << mode << " state " << s << " token " << e.id;
        }
      }
      if (mode == 0) {
        const auto v = l1::projected::build_projected_vocab_equivalence(in);
        ASSERT_TRUE(v);
        const auto want = oracle_token_partition(in);
        EXPECT_EQ(classes_of(v->token_map), want);
        if (r) {
          EXPECT_EQ(classes_of(r->id_map.vocab_tokens), want);
        }
      }
    }
  }
}

TEST(L1BranchEntry, VocabularyOnlyMode) {
  L1Partition part(tokenizer_of({"ab", "a[a-c]*"}), l1_vocab_of({"a", "ab", "b", "ac"}));
  const uint32_t n = part.tokenizer.num_states();
  auto in = part.input();
  in.vocab_only = true;
  auto r = l1::build_l1_id_map_and_terminal_dwa_mode(in, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id_map.tokenizer_states.num_internal(), n);
  for (uint32_t s = 0; s < n; ++s) EXPECT_EQ(r->id_map.tokenizer_states.original_to_internal[s], s);
  EXPECT_EQ(r->dwa.num_states(), 1u);
  EXPECT_EQ(r->dwa.num_transitions(), 0u);
  // The grouped token map: member lists without the original-to-internal array.
  EXPECT_TRUE(r->id_map.vocab_tokens.original_to_internal.empty());
  EXPECT_EQ(classes_of(r->id_map.vocab_tokens), oracle_token_partition(part.input()));

  // A seed map leaving states unmapped: completion appends one class per
  // unmapped state, in state order.
  std::vector<uint32_t> o2i(n, kNone);
  o2i[0] = 0;
  o2i[2] = 0;
  const auto seed = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, 1);
  in.tokenizer_state_map = &seed;
  r = l1::build_l1_id_map_and_terminal_dwa_mode(in, true);
  ASSERT_TRUE(r);
  const auto& states = r->id_map.tokenizer_states;
  EXPECT_EQ(states.num_internal(), n - 1);
  EXPECT_EQ(states.original_to_internal[0], 0u);
  EXPECT_EQ(states.original_to_internal[1], 1u);
  EXPECT_EQ(states.original_to_internal[3], 2u);
  EXPECT_EQ(states.representative_original_ids[1], 1u);

  // An empty vocabulary has no result in either mode, completion or not.
  L1Partition empty(tokenizer_of({"a"}), l1_vocab_of({}));
  auto ein = empty.input();
  EXPECT_FALSE(l1::build_l1_id_map_and_terminal_dwa_mode(ein, true));
  ein.vocab_only = true;
  EXPECT_FALSE(l1::build_l1_id_map_and_terminal_dwa_mode(ein, true));
}

TEST(L1BranchEntry, FullModeCompletesUnmappedStates) {
  L1Partition part(tokenizer_of({"ab", "a[a-c]*"}), l1_vocab_of({"a", "ab"}));
  const uint32_t n = part.tokenizer.num_states();
  std::vector<uint32_t> o2i(n, kNone);
  o2i[0] = 0;
  const auto domain = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, 1);
  auto in = part.input();
  in.tokenizer_state_map = &domain;
  in.skip_unmapped_states = true;
  const auto r = l1::build_l1_id_map_and_terminal_dwa_mode(in, true);
  ASSERT_TRUE(r);
  const auto& states = r->id_map.tokenizer_states;
  for (uint32_t s = 0; s < n; ++s) EXPECT_NE(states.original_to_internal[s], kNone) << s;
  EXPECT_EQ(states.num_internal(), n);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing

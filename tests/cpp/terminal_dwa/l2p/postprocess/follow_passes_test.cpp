// The always-allowed collapse and the disallowed-follow product.
#include "zorvane/terminal_dwa/l2p/postprocess/follow_passes.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "terminal_dwa/l2p/postprocess/nwa_fixtures.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {
namespace {

using namespace testing;
using weighted_automata::testing::nwa_word_weights;
using weighted_automata::testing::Word;
using weighted_automata::testing::WordWeights;

// Terminal ids of the hand-made cases.
constexpr Label X = 0, Y = 1, A = 2, B = 3, Z = 4, IGN = 5, P = 6;
constexpr uint32_t kTerminals = 7;

using Table = std::vector<std::vector<uint32_t>>;

// A table where X and Y always allow the given lists and nothing else does.
Table table_xy(std::vector<uint32_t> x, std::vector<uint32_t> y) {
  Table t(kTerminals);
  t[X] = std::move(x);
  t[Y] = std::move(y);
  return t;
}

TEST(CollapseAlwaysAllowed, NothingToDo) {
  const NWA original = make_nwa(3, {0}, {{0, X, 1}, {1, A, 2}}, {{2}});
  struct Case {
    const char* name;
    Table table;
    uint32_t terminals;
  };
  const Case cases[] = {
      {"empty table", {}, kTerminals},
      {"all lists empty", Table(kTerminals), kTerminals},
      {"no terminals", table_xy({A}, {A}), 0},
      {"two allowed", table_xy({A, B}, {}), kTerminals},
  };
  for (const Case& c : cases) {
    NWA nwa = original;
    EXPECT_FALSE(collapse_always_allowed(nwa, c.table, c.terminals)) << c.name;
    EXPECT_EQ(nwa.states(), original.states()) << c.name;
  }
}

TEST(CollapseAlwaysAllowed, AllowedSetIsTheIntersectionOverPreviousTerminals) {
  // 0 -X-> 1, 0 -Y-> 1, 1 -A-> 2 (final): 1 is reached after X and after Y.
  const NWA original = make_nwa(3, {0}, {{0, X, 1}, {0, Y, 1}, {1, A, 2}}, {{2}});
  NWA folded = original;
  EXPECT_TRUE(collapse_always_allowed(folded, table_xy({A, B}, {A}), kTerminals));
  ASSERT_EQ(folded.num_states(), 2u);  // 2 became unreachable
  EXPECT_TRUE(folded.states()[1].transitions.empty());
  EXPECT_EQ(folded.states()[1].final_weight, Weight::all());

  NWA kept = original;
  EXPECT_FALSE(collapse_always_allowed(kept, table_xy({A, B}, {A, B}), kTerminals));
  EXPECT_EQ(kept.states(), original.states());
}

TEST(CollapseAlwaysAllowed, FoldsOnlyWhatReachesTheEdgeInsideTheTargetsFinalWeight) {
  // 0 -X/{1,2}-> 1 -A/w-> 2 (final G); 3 -X-> 2 keeps 2 alive elsewhere.
  struct Case {
    const char* name;
    Weight w;
    Weight g;
    bool folds;
  };
  const Case cases[] = {
      {"inside", W(0, {1}), W(0, {1, 3}), true},
      {"partly outside", W(0, {1, 2}), W(0, {1}), false},
      {"reaches nothing", W(1, {1}), W(1, {1}), false},
  };
  for (const Case& c : cases) {
    NWA nwa = make_nwa(4, {0, 3}, {{0, X, 1, W(0, {1, 2})}, {1, A, 2, c.w}, {3, X, 2}}, {{2, c.g}});
    const NWA before = nwa;
    EXPECT_EQ(collapse_always_allowed(nwa, table_xy({A}, {}), kTerminals), c.folds) << c.name;
    if (!c.folds) {
      EXPECT_EQ(nwa.states(), before.states()) << c.name;
      continue;
    }
    ASSERT_EQ(nwa.num_states(), 4u) << c.name;
    EXPECT_TRUE(nwa.states()[1].transitions.empty()) << c.name;
    EXPECT_EQ(nwa.states()[1].final_weight, Weight::intersection(c.g, c.w)) << c.name;
  }
}

TEST(CollapseAlwaysAllowed, EdgeIntoNonFinalStateStays) {
  const NWA original = make_nwa(4, {0}, {{0, X, 1}, {1, A, 2}, {2, B, 3}}, {{3}});
  NWA nwa = original;
  EXPECT_FALSE(collapse_always_allowed(nwa, table_xy({A}, {}), kTerminals));
  EXPECT_EQ(nwa.states(), original.states());
}

TEST(CollapseAlwaysAllowed, SuccessorFoldsFirst) {
  // 0 -X-> 1 -A-> 2 -A-> 3 (final), A always allows A: 2 folds into its own
  // final weight, then 1 folds its edge into 2.
  Table table = table_xy({A}, {});
  table[A] = {A};
  NWA nwa = make_nwa(4, {0}, {{0, X, 1}, {1, A, 2, W(0, {1})}, {2, A, 3}}, {{3, W(0, {1, 2})}});
  EXPECT_TRUE(collapse_always_allowed(nwa, table, kTerminals));
  ASSERT_EQ(nwa.num_states(), 2u);
  EXPECT_EQ(nwa.states()[1].final_weight, W(0, {1}));
}

TEST(CollapseAlwaysAllowed, StatesBehindStartEpsilonsAreSeen) {
  // The L2P shape: start -eps-> root -X-> 2 -A-> 3 (final). The root's
  // previous set stays empty, yet the walk must go on past it.
  NWA nwa = make_nwa(4, {0}, {{0, kEps, 1, W(0, {1})}, {1, X, 2}, {2, A, 3}}, {{3}});
  EXPECT_TRUE(collapse_always_allowed(nwa, table_xy({A}, {}), kTerminals));
  ASSERT_EQ(nwa.num_states(), 3u);
  EXPECT_EQ(nwa.states()[2].final_weight, Weight::all());
}

TEST(CollapseAlwaysAllowed, NoFoldWherePathsEndWithoutTerminal) {
  // 1 is reached after X but also straight from the start (by epsilon, or by
  // a label that is no terminal): the empty prefix may not be followed by A,
  // so A stays an edge.
  const std::vector<std::pair<const char*, Edge>> second_way = {
      {"epsilon", {0, kEps, 1}},
      {"non-terminal label", {0, static_cast<Label>(kTerminals), 1}},
      {"negative label", {0, -1, 1}},
  };
  for (const auto& [name, edge] : second_way) {
    const NWA original = make_nwa(3, {0}, {{0, X, 1}, edge, {1, A, 2}}, {{2}});
    NWA nwa = original;
    EXPECT_FALSE(collapse_always_allowed(nwa, table_xy({A}, {}), kTerminals)) << name;
    EXPECT_EQ(nwa.states(), original.states()) << name;
  }
}

// Whether a parser that accepts prefixes of what it accepts, and accepts u A
// whenever it accepts u and A always follows u's last terminal, accepts
// `word`; the rest is decided by a hash of the prefix.
bool accepts(const Word& word, const Table& table, uint32_t terminals, uint32_t salt) {
  uint64_t h = salt * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < word.size(); ++i) {
    h = (h ^ static_cast<uint32_t>(word[i] + 7)) * 0x100000001B3ULL;
    h ^= h >> 29;
    const bool follows_always =
        i > 0 && word[i - 1] >= 0 && static_cast<uint32_t>(word[i - 1]) < terminals &&
        word[i] >= 0 && static_cast<uint32_t>(word[i]) < terminals &&
        std::count(table[word[i - 1]].begin(), table[word[i - 1]].end(),
                   static_cast<uint32_t>(word[i])) > 0;
    if (!follows_always && h % 10 >= 6) return false;
  }
  return true;
}

Weight accepted_weight(const WordWeights& words, const Table& table, uint32_t terminals,
                       uint32_t salt) {
  Weight out = Weight::empty();
  for (const auto& [word, w] : words)
    if (accepts(word, table, terminals, salt)) out = Weight::union_(out, w);
  return out;
}

TEST(CollapseAlwaysAllowed, RandomNwasKeepTheTokensAParserAccepts) {
  // Labels 0..3 with terminal count 3: label 3 is no terminal.
  const uint32_t terminals = 3;
  int collapsed = 0;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const NWA original = random_nwa(rng, 4 + seed % 5, 4, 0.05);
    Table table(terminals);
    for (auto& list : table)
      for (uint32_t t = 0; t < terminals; ++t)
        if (std::bernoulli_distribution(0.4)(rng)) list.push_back(t);
    NWA nwa = original;
    if (collapse_always_allowed(nwa, table, terminals)) ++collapsed;
    const WordWeights before = nwa_word_weights(original);
    const WordWeights after = nwa_word_weights(nwa);
    for (uint32_t salt = 0; salt < 8; ++salt)
      EXPECT_EQ(accepted_weight(after, table, terminals, salt),
                accepted_weight(before, table, terminals, salt))
          << "seed " << seed << " salt " << salt;
    if (HasFailure()) return;
  }
  EXPECT_GT(collapsed, 20);  // the property is exercised, not vacuous
}

// ---- disallowed follows ----

// The grammar analysis' map is handed over as it is.
static_assert(std::is_same_v<DisallowedFollowMap, terminal_dwa::DisallowedFollows>);

DisallowedFollowMap x_disallows_y() {
  DisallowedFollowMap map;
  map.emplace(X, lexer::BitSet::from_sparse_u32(kTerminals, std::vector<uint32_t>{Y}));
  return map;
}

// A chain start -w1-> . -w2-> ... -> final over `word`.
NWA chain(const Word& word) {
  std::vector<Edge> edges;
  for (size_t i = 0; i < word.size(); ++i)
    edges.push_back({static_cast<StateId>(i), word[i], static_cast<StateId>(i + 1)});
  return make_nwa(static_cast<uint32_t>(word.size() + 1), {0}, edges,
                  {{static_cast<StateId>(word.size())}});
}

TEST(DisallowedFollows, WithoutRestrictionTheNwaIsUntouched) {
  const NWA original = chain({X, Y});
  DisallowedFollowMap zero;
  zero.emplace(X, lexer::BitSet(kTerminals));
  DisallowedFollowMap beyond;  // a key at or past the terminal count
  beyond.emplace(kTerminals, lexer::BitSet::all(kTerminals));
  for (const DisallowedFollowMap* map : {&zero, &beyond}) {
    NWA nwa = original;
    apply_disallowed_follow_constraints(nwa, *map, kTerminals, IGN, nullptr);
    EXPECT_EQ(nwa.states(), original.states());
  }
  NWA nwa = original;
  apply_disallowed_follow_constraints(nwa, x_disallows_y(), 0, std::nullopt, nullptr);
  EXPECT_EQ(nwa.states(), original.states());
}

TEST(DisallowedFollows, WordsThatSurvive) {
  const lexer::BitSet pass = lexer::BitSet::from_sparse_u32(kTerminals, std::vector<uint32_t>{P});
  struct Case {
    Word word;
    bool survives;
  };
  const Case cases[] = {
      {{X, Y}, false},
      {{X, IGN, Y}, false},        // IGNORE keeps the context X
      {{X, P, Y}, false},          // so does a pass-through terminal
      {{X, -1, Y}, false},         // and a negative label
      {{X, Z, Y}, true},           // Z does not disallow Y
      {{X, 9, Y}, true},           // a label past the terminal count resets the context
      {{Y}, true},                 // the start context is none
      {{Y, X}, true},
      {{Y, X, IGN, Z}, true},
      {{Z, X, Y, Z}, false},
  };
  for (const Case& c : cases) {
    NWA nwa = chain(c.word);
    apply_disallowed_follow_constraints(nwa, x_disallows_y(), kTerminals, IGN, &pass);
    EXPECT_EQ(nwa_word_weights(nwa).count(c.word) > 0, c.survives)
        << weighted_automata::testing::word_text(c.word);
  }
}

TEST(DisallowedFollows, StatesAreCopiedPerContextInDiscoveryOrder) {
  // 0 -X-> 1, 0 -Z-> 1, 1 -A-> 2 (final); start list [0, 0].
  NWA nwa = make_nwa(3, {0, 0}, {{0, X, 1}, {0, Z, 1}, {1, A, 2}}, {{2}});
  apply_disallowed_follow_constraints(nwa, x_disallows_y(), kTerminals, IGN, nullptr);
  // (0, none) = 0, (1, X) = 1, (1, Z) = 2, (2, A) = 3.
  const NWA expected = make_nwa(4, {0, 0}, {{0, X, 1}, {0, Z, 2}, {1, A, 3}, {2, A, 3}}, {{3}});
  EXPECT_EQ(nwa.states(), expected.states());
  EXPECT_EQ(nwa.start_states(), expected.start_states());
}

TEST(DisallowedFollows, RandomNwasLoseExactlyTheBrokenWords) {
  const uint32_t terminals = 4;  // labels 0..4: label 4 is no terminal
  const std::optional<uint32_t> ignore = 3;
  for (uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const NWA original = random_nwa(rng, 4 + seed % 5, 5, 0.05);
    DisallowedFollowMap map;
    for (uint32_t t = 0; t < terminals; ++t) {
      lexer::BitSet set(terminals);
      for (uint32_t u = 0; u < terminals; ++u)
        if (std::bernoulli_distribution(0.3)(rng)) set.set(u);
      map.emplace(t, std::move(set));
    }
    const lexer::BitSet pass = lexer::BitSet::from_sparse_u32(terminals, std::vector<uint32_t>{2});
    const lexer::BitSet* pass_through = seed % 2 ? &pass : nullptr;
    auto allowed = [&](const Word& word) {
      int64_t last = -1;  // none yet
      for (Label l : word) {
        const auto u = static_cast<uint32_t>(l);
        if (l < 0 || u == *ignore || (pass_through && pass_through->contains(u))) continue;
        if (u >= terminals) {
          last = -1;
          continue;
        }
        if (last >= 0 && map.at(static_cast<uint32_t>(last)).contains(u)) return false;
        last = u;
      }
      return true;
    };
    WordWeights expected;
    for (const auto& [word, w] : nwa_word_weights(original))
      if (allowed(word)) expected.emplace(word, w);
    NWA nwa = original;
    apply_disallowed_follow_constraints(nwa, map, terminals, ignore, pass_through);
    EXPECT_EQ(language_difference(nwa_of_words(expected), nwa), std::nullopt) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::postprocess

// Crossing-path filters on NWAs and DWAs.
#include "zorvane/terminal_dwa/l2p/postprocess/crossing_filter.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "terminal_dwa/l2p/postprocess/nwa_fixtures.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/prune.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {
namespace {

using namespace testing;
using weighted_automata::testing::nwa_word_weights;
using weighted_automata::testing::Word;
using weighted_automata::testing::WordWeights;

// Terminals 0 and 1 belong to component 0, terminal 2 to component 1.
const std::vector<uint32_t> kOwners = {0, 0, 1};

TEST(CrossingFilter, OnlyCrossingPathsAccept) {
  struct Case {
    const char* name;
    Word word;
    bool accepted;
  };
  const Case cases[] = {
      {"stays inside", {0, 1}, false},
      {"crosses at the end", {0, 2}, true},
      {"crosses first", {2, 0}, true},
      {"empty word", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<Edge> edges;
    for (size_t i = 0; i < c.word.size(); ++i)
      edges.push_back({static_cast<StateId>(i), c.word[i], static_cast<StateId>(i + 1)});
    const auto last = static_cast<StateId>(c.word.size());
    const NWA nwa = make_nwa(last + 1, {0}, edges, {{last, W(0, {1})}});
    NWA filtered = filter_nwa_to_crossing_paths(nwa, kOwners, 0);
    EXPECT_EQ(nwa_word_weights(filtered).count(c.word) > 0, c.accepted) << c.name;
    prune_non_coreachable_states(filtered);
    EXPECT_EQ(filtered.num_states() == 0, !c.accepted) << c.name;

    const DWA dwa = filter_dwa_to_crossing_paths(determinized(nwa), kOwners, 0);
    EXPECT_EQ(weighted_automata::testing::dwa_word_weights(dwa).count(c.word) > 0, c.accepted)
        << c.name;
  }
}

TEST(CrossingFilter, StatesAreCopiedPerFlagInDiscoveryOrder) {
  // Start list [0, 0]. 0 -0-> 1, 0 -2-> 1, 1 -eps-> 2 (final).
  const NWA nwa = make_nwa(3, {0, 0}, {{0, 0, 1}, {0, 2, 1, W(0, {1})}, {1, kEps, 2}}, {{2}});
  const NWA filtered = filter_nwa_to_crossing_paths(nwa, kOwners, 0);
  // (0, no) = 0, (1, no) = 1, (1, yes) = 2, (2, no) = 3, (2, yes) = 4: the
  // epsilon edges keep their flag, only the crossed copy of 2 is final.
  const NWA expected = make_nwa(
      5, {0, 0}, {{0, 0, 1}, {0, 2, 2, W(0, {1})}, {1, kEps, 3}, {2, kEps, 4}}, {{4}});
  EXPECT_EQ(filtered.states(), expected.states());
  EXPECT_EQ(filtered.start_states(), expected.start_states());

  // The ownership record serves as the owner table.
  scope::BoundaryOwnership ownership{std::make_shared<const std::vector<uint32_t>>(kOwners), 2};
  EXPECT_EQ(filter_nwa_to_crossing_paths(nwa, ownership, 0).states(), expected.states());
  // From component 1 every terminal but 2 crosses.
  const NWA from_other = filter_nwa_to_crossing_paths(nwa, kOwners, 1);
  EXPECT_EQ(nwa_word_weights(from_other), (WordWeights{{{0}, Weight::all()}}));
}

TEST(CrossingFilter, DwaFilterReadsPackedRows) {
  // Start row packed: 0 -> 1, 2 -> 2; both targets final.
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.states_mut()[0].transitions = weighted_automata::DwaTransitionMap::packed(
      weighted_automata::testing::packed_row({0, 2}, {1, 2}, {0, 1}, {W(0, {1}), W(0, {2})}));
  dwa.set_final_weight(1, Weight::all());
  dwa.set_final_weight(2, Weight::all());
  const DWA filtered = filter_dwa_to_crossing_paths(dwa, kOwners, 0);
  EXPECT_EQ(weighted_automata::testing::dwa_word_weights(filtered),
            (WordWeights{{{2}, W(0, {2})}}));
  // (0, no) = 0, (1, no) = 1, (2, yes) = 2: only the crossed copy is final.
  ASSERT_EQ(filtered.num_states(), 3u);
  EXPECT_FALSE(filtered.states()[1].final_weight.has_value());
  EXPECT_EQ(filtered.start_state(), 0u);
}

TEST(CrossingFilter, LabelErrors) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::string nwa_message;
    std::string dwa_message;
  };
  const Case cases[] = {
      {"negative before crossing", {{0, -1, 1}},
       "crossing filter: non-terminal label -1", "crossing filter: non-terminal label -1"},
      {"no owner before crossing", {{0, 3, 1}},
       "crossing filter: terminal 3 has no owner", "crossing filter: terminal 3 has no owner"},
      {"negative after crossing", {{0, 2, 1}, {1, -4, 2}},
       "", "crossing filter: non-terminal label -4"},
      {"no owner after crossing", {{0, 2, 1}, {1, 17, 2}},
       "", "crossing filter: terminal 17 has no owner"},
  };
  for (const Case& c : cases) {
    const NWA nwa = make_nwa(3, {0}, c.edges, {{1}, {2}});
    EXPECT_EQ(invariant_message([&] { filter_nwa_to_crossing_paths(nwa, kOwners, 0); }),
              c.nwa_message)
        << c.name;
    const DWA dwa = determinized(nwa);
    EXPECT_EQ(invariant_message([&] { filter_dwa_to_crossing_paths(dwa, kOwners, 0); }),
              c.dwa_message)
        << c.name;
  }
}

TEST(CrossingFilter, RandomAutomataKeepExactlyTheCrossingWords) {
  const std::vector<uint32_t> owners = {0, 1, 0, 2};
  for (uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const NWA original = random_nwa(rng, 4 + seed % 5, 4, 0.05);
    const uint32_t start = seed % 3;
    auto crosses = [&](const Word& word) {
      return std::any_of(word.begin(), word.end(), [&](Label l) { return owners[l] != start; });
    };
    WordWeights expected;
    for (const auto& [word, w] : nwa_word_weights(original))
      if (crosses(word)) expected.emplace(word, w);
    NWA filtered = filter_nwa_to_crossing_paths(original, owners, start);
    EXPECT_EQ(language_difference(nwa_of_words(expected), filtered), std::nullopt)
        << "seed " << seed;
    NWA pruned = filtered;
    prune_non_coreachable_states(pruned);
    EXPECT_EQ(language_difference(filtered, pruned), std::nullopt) << "seed " << seed;
    // Filtering the determinised automaton gives the same language.
    const DWA dwa = filter_dwa_to_crossing_paths(determinized(original), owners, start);
    EXPECT_EQ(dwa_difference(dwa, determinized(filtered)), std::nullopt) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::postprocess

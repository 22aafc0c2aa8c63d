// State-map builders, the max-length statistic and the shared refinement
// steps.
#include <gtest/gtest.h>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/state_map.hpp"

namespace zorvane::terminal_dwa::state_equivalence {
namespace {

using V = std::vector<uint32_t>;
constexpr uint32_t X = artifact::kUnmapped;

TEST(StateMaps, IdentityAndSubsetRepresentatives) {
  EXPECT_TRUE(identity_state_map(0).internal_to_originals.empty());
  const auto id = identity_state_map(3);
  EXPECT_EQ(id.original_to_internal, (V{0, 1, 2}));
  EXPECT_EQ(id.representative_original_ids, (V{0, 1, 2}));

  const auto m = build_state_map_from_subset_representatives(V{4, 5, 6}, V{6, 4, 6}, 8, nullptr);
  EXPECT_EQ(m.original_to_internal, (V{X, X, X, X, 0, 1, 0, X}));
  EXPECT_EQ(m.internal_to_originals, (std::vector<V>{{4, 6}, {5}}));
  EXPECT_EQ(m.representative_original_ids, (V{6, 4}));

  // Extra entries of the longer list are ignored.
  const auto shorter = build_state_map_from_subset_representatives(V{4, 5, 6, 7}, V{6, 4, 6}, 8, nullptr);
  EXPECT_EQ(shorter, m);

  // With a raw map, raw states follow their class's representative.
  const auto raw = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(V{0, 0, 1}, 2);
  const auto r = build_state_map_from_subset_representatives(V{0}, V{0}, 3, &raw);
  EXPECT_EQ(r.original_to_internal, (V{0, 0, X}));
  EXPECT_EQ(r.representative_original_ids, (V{0}));
}

TEST(MaxLengthStatistic, StatisticIsCachedPerVocabulary) {
  const auto v = vocab::Vocab::new_({{0, {'a', 'b'}}, {1, {'z'}}, {2, {}}});
  const auto s = max_length::cached_statistic(v);
  EXPECT_EQ(s->max_token_len, 2u);
  EXPECT_TRUE(s->presence['a'] && s->presence['b'] && s->presence['z']);
  EXPECT_FALSE(s->presence['c']);
  EXPECT_EQ(max_length::cached_statistic(vocab::Vocab(v)).get(), s.get());
  const auto empty = max_length::cached_statistic(vocab::Vocab::new_({}));
  EXPECT_EQ(empty->max_token_len, 0u);
  EXPECT_TRUE(max_length::active_byte_representatives(&empty->presence, nullptr).empty());
}

TEST(MaxLengthStatistic, ByteClassesAndRepresentatives) {
  const auto tok = testing::tokenizer_of({"[a-c]x", "[0-9]+"});
  const auto classes = max_length::compute_byte_classes(tok);
  EXPECT_EQ(classes['a'], classes['c']);
  EXPECT_EQ(classes['0'], classes['9']);
  EXPECT_NE(classes['a'], classes['x']);
  EXPECT_NE(classes['a'], classes['0']);
  EXPECT_EQ(classes['q'], classes['#']);
  // Class of 'a'..'c' has only 'b' present; the class of 'q' has none.
  max_length::Presence p{};
  p['x'] = p['b'] = p['7'] = true;
  const auto reps = max_length::active_byte_representatives(&p, &classes);
  ASSERT_EQ(reps.size(), 3u);
  for (size_t i = 1; i < reps.size(); ++i) EXPECT_LT(classes[reps[i - 1]], classes[reps[i]]);
  EXPECT_EQ(std::set<uint8_t>(reps.begin(), reps.end()), (std::set<uint8_t>{'x', 'b', '7'}));
}

TEST(MaxLengthStatistic, PartitionComparisonAndSubsetMapping) {
  EXPECT_TRUE(max_length::same_partition(V{0, 0, 1}, 2, V{1, 1, 0}, 2));
  EXPECT_FALSE(max_length::same_partition(V{0, 0, 1}, 2, V{0, 1, 1}, 2));
  EXPECT_FALSE(max_length::same_partition(V{0, 0}, 2, V{0, 0, 1}, 2));
  EXPECT_TRUE(max_length::same_partition(V{}, 0, V{}, 0));
  EXPECT_EQ(max_length::build_subset_mapping(V{3, 0, 2}, V{1, 0, 1, 0}), (V{1, 0, 0}));
}

TEST(MaxLengthStatistic, InitialPartitionSeparatesStatesWithoutTransitions) {
  // States 1 and 2 observe alike; only state 1 has a transition.
  max_length::StateKeys keys;
  keys.finalizers = {{}, {0}, {0}};
  keys.futures = {{0}, {0}, {0}};
  keys.has_transition = {1, 1, 0};
  const auto l = max_length::build_initial_label_partition(keys);
  EXPECT_EQ(l.count, 3u);
  keys.has_transition = {1, 1, 1};
  EXPECT_EQ(max_length::build_initial_label_partition(keys).count, 2u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence

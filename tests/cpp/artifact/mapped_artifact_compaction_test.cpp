#include "zorvane/artifact/mapped_artifact_compaction.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "original_pairs.hpp"

namespace zorvane::artifact {
namespace {

using testing::original_pairs;
using testing::Pairs;
using Kind = weighted_automata::DwaTransitionMap::Kind;

Weight P(std::map<uint32_t, std::vector<uint32_t>> items) {
  return Weight::from_per_tsid_token_sets(items);
}

// Every TSID and token its own class.
InternalIdMap singleton_map(uint32_t tsids, uint32_t tokens) {
  std::vector<uint32_t> t(tsids), v(tokens);
  for (uint32_t i = 0; i < tsids; ++i) t[i] = i;
  for (uint32_t i = 0; i < tokens; ++i) v[i] = i;
  InternalIdMap m;
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(t, tsids);
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(v, tokens);
  return m;
}

// Tokens 0 and 1 (and 2 and 3) always travel together, TSIDs 0 and 2 behave
// alike: every entry point can merge something.
const Weight& w1() {
  static const Weight w = P({{0, {0, 1}}, {1, {2, 3}}, {2, {0, 1}}});
  return w;
}
const Weight& w2() {
  static const Weight w = P({{1, {0, 1, 4}}, {3, {2, 3}}});
  return w;
}

// A DWA whose two sources share one row object.
DWA shared_rows_dwa() {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 1, 3, w1());
  d.add_transition(0, 2, 3, w2());
  d.add_transition(1, 1, 3, w1());
  d.add_transition(1, 2, 3, w2());
  d.set_final_weight(3, w2());
  return std::move(d).share_exact_transition_rows_owned();
}

template <class T>
std::vector<Pairs> pairs_of(const MappedArtifact<T>& m) {
  std::vector<Pairs> out;
  for (const Weight* w : m.weight_refs()) out.push_back(original_pairs(*w, m.id_map));
  return out;
}

TEST(MappedArtifactCompaction, DwaEntryPointsKeepOriginalPairs) {
  struct Case {
    const char* name;
    CompactReport (*run)(MappedArtifact<DWA>&);
    bool stats;
  };
  const Case cases[] = {
      {"fast", &compact_dimensions_fast, false},
      {"fast with stats", &compact_dimensions_fast_with_stats, true},
      {"fast l1", &compact_dimensions_fast_l1, false},
      {"fast l1 with stats", &compact_dimensions_fast_l1_with_stats, true},
      {"merge only", &compact_dimensions_merge_only_fast, false},
      {"merge only with stats", &compact_dimensions_merge_only_fast_with_stats, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MappedArtifact<DWA> mapped{shared_rows_dwa(), singleton_map(4, 6)};
    ASSERT_EQ(mapped.artifact.states()[0].transitions.kind(), Kind::Shared);
    const auto before = pairs_of(mapped);
    const InternalIdMap map_before = mapped.id_map;
    const CompactReport report = c.run(mapped);
    EXPECT_EQ(report.stats.has_value(), c.stats);
    for (const auto& st : mapped.artifact.states()) EXPECT_EQ(st.transitions.kind(), Kind::Owned);
    EXPECT_NE(mapped.id_map, map_before);  // the map now holds the merged classes
    EXPECT_LT(mapped.id_map.num_internal_tokens(), 6u);
    EXPECT_EQ(pairs_of(mapped), before);
  }

  // With and without statistics the same plan is made and applied.
  MappedArtifact<DWA> a{shared_rows_dwa(), singleton_map(4, 6)};
  MappedArtifact<DWA> b{shared_rows_dwa(), singleton_map(4, 6)};
  compact_dimensions_merge_only_fast(a);
  compact_dimensions_merge_only_fast_with_stats(b);
  EXPECT_EQ(a.id_map, b.id_map);
  ASSERT_EQ(a.weight_refs().size(), b.weight_refs().size());
  for (size_t i = 0; i < a.weight_refs().size(); ++i) {
    EXPECT_EQ(*a.weight_refs()[i], *b.weight_refs()[i]);
  }
}

TEST(MappedArtifactCompaction, TablesAndPairs) {
  const WeightTableU32 table = {{3, w1()}, {1, w2()}};
  MappedArtifact<WeightTableU32> whole{table, singleton_map(4, 6)};
  MappedArtifact<WeightTableU32> halves{table, singleton_map(4, 6)};
  const auto before = pairs_of(whole);
  compact_dimensions_fast(whole);
  const CompactPlan plan = plan_dimensions_compaction(halves);
  const CompactReport report = apply_compaction_plan_collecting_stats(halves, plan, true);
  EXPECT_TRUE(report.stats.has_value());
  EXPECT_EQ(whole.id_map, halves.id_map);
  EXPECT_EQ(whole.artifact, halves.artifact);
  EXPECT_EQ(pairs_of(whole), before);

  MappedArtifact<DwaWithTable> pair{{shared_rows_dwa(), table}, singleton_map(4, 6)};
  const auto pair_before = pairs_of(pair);
  compact_dimensions(pair);
  EXPECT_EQ(pairs_of(pair), pair_before);

  ParserTopAccept top;
  top.parser_top_accept = {{-1, w2()}};
  MappedArtifact<ParserWithTable> parser{{{shared_rows_dwa(), top}, table}, singleton_map(4, 6)};
  const auto parser_before = pairs_of(parser);
  compact_dimensions(parser);
  EXPECT_EQ(pairs_of(parser), parser_before);
}

}  // namespace
}  // namespace zorvane::artifact

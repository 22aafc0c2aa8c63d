// Compaction of whole artifacts through their weight listings: a compacted
// DWA answers every (state, label) with the same original token relation.
#include <gtest/gtest.h>

#include <vector>

#include "artifact/compaction_test_util.hpp"
#include "weight/weight_test_util.hpp"
#include "zorvane/artifact/compaction/compaction_plan.hpp"
#include "zorvane/artifact/mapped_artifact.hpp"

namespace zorvane::artifact::compaction {
namespace {

using testing::id_map_of;
using testing::originals_of;
using testing::OriginalRelation;
using weight::testing::RandomWeights;

struct Answer {
  bool present;
  uint32_t target;
  OriginalRelation tokens;
  bool operator==(const Answer&) const = default;
};

// Every (state, label) answer and every final weight, read through the id map.
std::vector<Answer> answers(const DWA& dwa, const InternalIdMap& id_map, int labels) {
  std::vector<Answer> out;
  for (const weighted_automata::DWAState& state : dwa.states()) {
    out.push_back(state.final_weight
                      ? Answer{true, 0, originals_of(*state.final_weight, id_map)}
                      : Answer{false, 0, {}});
    for (int label = 0; label < labels; ++label) {
      const auto* edge = state.transitions.find(label);
      out.push_back(edge ? Answer{true, edge->target, originals_of(edge->weight, id_map)}
                         : Answer{false, 0, {}});
    }
  }
  return out;
}

DWA random_dwa(RandomWeights& random, const std::vector<Weight>& pool, int states, int labels) {
  DWA dwa;
  for (int s = 1; s < states; ++s) dwa.add_state();
  for (int s = 0; s < states; ++s) {
    if (random.next() % 3 == 0) dwa.set_final_weight(s, pool[random.next() % pool.size()]);
    for (int label = 0; label < labels; ++label) {
      if (random.next() % 2 == 0) continue;
      dwa.add_transition(s, label, random.next() % states, pool[random.next() % pool.size()]);
    }
  }
  return dwa;
}

// The pipeline's use: plan once from the terminal artifact, apply the plan to
// it and to a second artifact (built from the same weights) over a copy of
// the same id map; both keep every answer and end on one id map.
TEST(CompactionArtifact, PermutedDwasAnswerAsBefore) {
  constexpr int kLabels = 5;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    RandomWeights random(seed);
    std::vector<Weight> pool{Weight::all(), Weight::empty()};
    for (int i = 0; i < 8; ++i) pool.push_back(random.weight());
    MappedArtifact<DWA> terminal{random_dwa(random, pool, 9, kLabels), id_map_of(48, 24)};
    MappedArtifact<DWA> parser{random_dwa(random, pool, 6, kLabels), terminal.id_map};
    // The parser artifact's listing must not hold weights the terminal one
    // lacks: a plan merges only what the planned weights cannot tell apart.
    WeightTableU32 planned;
    for (const Weight* w : parser.weight_refs()) planned.emplace(static_cast<uint32_t>(planned.size()), *w);
    MappedArtifact<std::pair<DWA, WeightTableU32>> planned_from{
        {terminal.artifact, planned}, terminal.id_map};

    const auto want_terminal = answers(terminal.artifact, terminal.id_map, kLabels);
    const auto want_parser = answers(parser.artifact, parser.id_map, kLabels);
    const bool expensive = seed % 2 == 0;
    const CompactPlan plan = plan_compaction_for_weight_refs(
        planned_from.weight_refs(), planned_from.id_map, expensive, true, false, false);
    apply_compaction_plan_to_weight_refs(terminal.weight_refs_mut(), terminal.id_map, false, plan);
    apply_compaction_plan_to_weight_refs(parser.weight_refs_mut(), parser.id_map, false, plan);
    ASSERT_EQ(terminal.id_map, parser.id_map) << "seed " << seed;
    ASSERT_EQ(answers(terminal.artifact, terminal.id_map, kLabels), want_terminal) << "seed " << seed;
    ASSERT_EQ(answers(parser.artifact, parser.id_map, kLabels), want_parser) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zorvane::artifact::compaction

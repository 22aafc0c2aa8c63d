// Every merge entry, on random partitions, answers for every (lexer state,
// token) and every terminal word exactly what some input answers.
#include <gtest/gtest.h>

#include <memory>

#include "dwa_merge/merge_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/weighted_automata/epsilon_elimination.hpp"

namespace zorvane::dwa_merge {
namespace {

using namespace testing;
using test_support::ScopedEnv;

enum class Entry { Driver, DriverProven, Local, Mapped, TokenNwa, TokenNwaProven };
enum class Shapes { General, Immediate, Mixed };

struct OracleCase {
  const char* name;
  Entry entry;
  Domains domains;
  Shapes shapes;
  size_t inputs;
  // The profile topic the road taken prints (nullptr: not checked).
  const char* topic;
  std::vector<std::pair<const char*, const char*>> env;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

std::vector<LocalIdMapTerminalDwa> random_inputs(std::mt19937& rng, const Universe& u, const OracleCase& c) {
  const auto owned = random_domains(rng, u, c.inputs, c.domains);
  std::vector<LocalIdMapTerminalDwa> inputs;
  for (size_t i = 0; i < c.inputs; ++i) {
    LocalIdMapTerminalDwa in;
    in.id_map = random_map(rng, u, owned[i], 1 + rng() % 4, 1 + rng() % 5);
    const bool immediate = c.shapes == Shapes::Immediate || (c.shapes == Shapes::Mixed && i == 0);
    in.dwa = immediate ? random_immediate_dwa(rng, u, in.id_map) : random_dwa(rng, u, in.id_map);
    in.profile = {1, 2, 3, 4, 5, 6, 7};
    inputs.push_back(std::move(in));
  }
  return inputs;
}

std::string run_case(const OracleCase& c, const Universe& u, std::mt19937& rng) {
  std::vector<LocalIdMapTerminalDwa> inputs = random_inputs(rng, u, c);
  const std::vector<LocalIdMapTerminalDwa> kept = inputs;
  const uint32_t largest = u.tokens - 1;
  switch (c.entry) {
    case Entry::Driver:
    case Entry::DriverProven: {
      auto [mapped, profile] =
          c.entry == Entry::Driver
              ? merge_id_maps_and_terminal_dwas(std::move(inputs), u.states, largest)
              : merge_id_maps_and_terminal_dwas_proven_disjoint(std::move(inputs), u.states, largest);
      if (profile[0] != 0 || profile[1] != 0 || profile[3] != 0 || profile[5] != 0 || profile[6] != 0)
        return "merge profile fills a slot the merge does not own";
      return compare_with_inputs(kept, mapped.artifact, mapped.id_map, u);
    }
    case Entry::Local: {
      auto [mapped, profile] = merge_local_id_maps_and_terminal_dwas(std::move(inputs), u.states, largest);
      return compare_with_inputs(kept, mapped.artifact, mapped.id_map, u);
    }
    case Entry::Mapped: {
      std::vector<artifact::MappedArtifact<DWA>> mapped_inputs;
      for (auto& in : inputs) mapped_inputs.push_back({std::move(in.dwa), std::move(in.id_map)});
      auto mapped = merge_mapped_dwas(std::move(mapped_inputs), u.states, largest);
      return compare_with_inputs(kept, mapped.artifact, mapped.id_map, u);
    }
    case Entry::TokenNwa:
    case Entry::TokenNwaProven: {
      auto merged = c.entry == Entry::TokenNwa
                        ? try_merge_id_maps_and_token_deterministic_nwa(inputs, u.states, largest)
                        : try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(inputs, u.states, largest);
      if (!merged) return "token-deterministic merge declined disjoint inputs";
      const NWA* nwa = merged->first.artifact.nwa();
      if (nwa == nullptr) return "token-deterministic merge did not return an NWA";
      if (!weighted_automata::is_token_deterministic_epsilon_free(*nwa)) return "result is not token-deterministic";
      auto det = weighted_automata::determinize(*nwa);
      if (!det) return "result does not determinise";
      return compare_with_inputs(kept, *det, merged->first.id_map, u);
    }
  }
  return "unknown entry";
}

class MergeOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(MergeOracle, AnswersTheUnionOfTheInputs) {
  const OracleCase& c = GetParam();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (auto [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
  const Universe u;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(c.inputs));
    // Odd seeds run with the profile lines on, which also tells which road ran.
    const bool profile = seed % 2 == 1;
    std::unique_ptr<ScopedEnv> profile_env;
    if (profile) profile_env = std::make_unique<ScopedEnv>("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    const std::string failure = run_case(c, u, rng);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (profile) {
      if (c.topic != nullptr)
        EXPECT_NE(err.find(std::string("[zorvane/profile][") + c.topic + "]"), std::string::npos)
            << "seed " << seed << " did not take the expected road:\n"
            << err;
    }
    ASSERT_EQ(failure, "") << "seed " << seed;
  }
}

const char* kMin = "ZORVANE_MINIMIZE_MERGED_TERMINAL_DWA";
const char* kCompact = "ZORVANE_COMPACT_MERGED_TERMINAL_DWA";
const char* kAssert = "ZORVANE_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE";

INSTANTIATE_TEST_SUITE_P(
    Roads, MergeOracle,
    ::testing::Values(
        OracleCase{"GenericOverlapping", Entry::Driver, Domains::Overlapping, Shapes::General, 2,
                   "terminal_dwa_global_merge", {}},
        OracleCase{"GenericThreeInputsNoMinimiseNoCompact", Entry::Driver, Domains::Overlapping, Shapes::General, 3,
                   "terminal_dwa_global_merge", {{kMin, "0"}, {kCompact, "false"}}},
        OracleCase{"GenericMixedShapes", Entry::Driver, Domains::Overlapping, Shapes::Mixed, 2,
                   "terminal_dwa_global_merge", {}},
        OracleCase{"DirectDisjoint", Entry::Driver, Domains::Disjoint, Shapes::General, 3,
                   "direct_disjoint_terminal_dwa_union", {}},
        OracleCase{"DirectDisjointMinimisedCompactedChecked", Entry::Driver, Domains::Disjoint, Shapes::General, 2,
                   "direct_global_terminal_dwa_equivalence", {{kMin, "1"}, {kCompact, "yes"}, {kAssert, ""}}},
        OracleCase{"ImmediatePacked", Entry::Driver, Domains::Overlapping, Shapes::Immediate, 2,
                   "immediate_terminal_dwa_merge", {}},
        OracleCase{"ImmediateThreeClaims", Entry::Driver, Domains::Overlapping, Shapes::Immediate, 3,
                   "immediate_terminal_dwa_merge", {}},
        OracleCase{"ImmediateTwoWide", Entry::Driver, Domains::Overlapping, Shapes::Immediate, 3,
                   "immediate_terminal_dwa_merge", {{"ZORVANE_PACKED_TWO_SOURCE_TOKEN_MERGE", "0"}}},
        OracleCase{"ImmediateSparse", Entry::Driver, Domains::Overlapping, Shapes::Immediate, 2,
                   "immediate_terminal_dwa_merge", {{"ZORVANE_TWO_SOURCE_TOKEN_MERGE", "FALSE"}}},
        OracleCase{"ImmediateProvenDisjoint", Entry::DriverProven, Domains::Disjoint, Shapes::Immediate, 3,
                   "immediate_terminal_dwa_merge", {}},
        OracleCase{"ProvenDisjointGeneral", Entry::DriverProven, Domains::Disjoint, Shapes::General, 2,
                   "direct_disjoint_terminal_dwa_union", {}},
        OracleCase{"LocalOverlapping", Entry::Local, Domains::Overlapping, Shapes::General, 3, nullptr, {}},
        OracleCase{"LocalDisjoint", Entry::Local, Domains::Disjoint, Shapes::General, 2,
                   "direct_disjoint_terminal_dwa_union", {}},
        OracleCase{"MappedOverlapping", Entry::Mapped, Domains::Overlapping, Shapes::Immediate, 2, nullptr, {}},
        OracleCase{"TokenNwa", Entry::TokenNwa, Domains::Disjoint, Shapes::General, 3,
                   "token_deterministic_terminal_nwa_merge", {}},
        OracleCase{"TokenNwaProvenChecked", Entry::TokenNwaProven, Domains::Disjoint, Shapes::General, 3,
                   "token_deterministic_terminal_nwa_equivalence",
                   {{kAssert, "1"}, {"ZORVANE_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS", ""},
                    {"ZORVANE_PROFILE_TOKEN_NWA_REMAP_DETAIL", ""}}},
        OracleCase{"TokenNwaFastMapOrdered", Entry::TokenNwa, Domains::Disjoint, Shapes::General, 2,
                   "token_deterministic_terminal_nwa_merge",
                   {{"ZORVANE_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP", ""},
                    {"ZORVANE_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "0"}}},
        OracleCase{"TokenNwaSourceQuotientRefined", Entry::TokenNwaProven, Domains::Disjoint, Shapes::General, 3,
                   "token_deterministic_terminal_nwa_merge",
                   {{"ZORVANE_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", ""},
                    {"ZORVANE_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT", ""}}},
        OracleCase{"TokenNwaMinimised", Entry::TokenNwa, Domains::Disjoint, Shapes::Mixed, 2,
                   "token_deterministic_terminal_nwa_merge",
                   {{"ZORVANE_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA", ""},
                    {"ZORVANE_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", "1,0"}}}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::dwa_merge

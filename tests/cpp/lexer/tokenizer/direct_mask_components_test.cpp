// Installing direct vocabulary-mask components: appended states, the entry
// epsilon edge, alias membership, start futures and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lexer/tokenizer/tokenizer_test_support.hpp"
#include "zorvane/lexer/tokenizer/direct_mask_components.hpp"

namespace zorvane::lexer {
namespace {

using testing::StateSpec;

// Terminal 0 is "a" from state 0; terminals 1 and 2 have no states yet.
Tokenizer host(bool edge_into_start) {
  std::vector<StateSpec> specs = {{{{'a', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}};
  if (edge_into_start) specs[1].moves.push_back({'x', 0});
  return testing::make_tokenizer(3, specs);
}

// "b" then optionally more "b"s, one group.
std::shared_ptr<const DFA> component() {
  DFA dfa = testing::build_dfa(1, {{{{'b', 1}}, {}, {}, {0}}, {{{'b', 1}}, {}, {0}, {0}}});
  U8Set bytes;
  bytes.insert('b');
  dfa.set_group_u8set(0, bytes);
  return std::make_shared<const DFA>(std::move(dfa));
}

TEST(DirectMaskComponents, AliasGroupAppendedBehindTheStates) {
  for (const bool incoming : {false, true}) {
    SCOPED_TRACE(incoming);
    Tokenizer t = host(incoming);
    setenv("ZORVANE_PROFILE_TOKENIZER_TIMING", "", 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_direct_mask_component_alias_groups(t, {{component(), 0, {1, 2}}}));
    const std::string line = ::testing::internal::GetCapturedStderr();
    unsetenv("ZORVANE_PROFILE_TOKENIZER_TIMING");
    EXPECT_NE(line.find("[zorvane/profile][direct_mask_install] components=2 physical_components=1 appended_states=2 "
                        "future_mode=" +
                        std::string(incoming ? "full" : "incremental") +
                        " start_has_incoming=" + (incoming ? "true" : "false")),
              std::string::npos)
        << line;
    const DFA& dfa = t.dfa();
    ASSERT_EQ(dfa.num_states(), 4u);
    EXPECT_EQ(dfa.states()[0].epsilon_targets, std::vector<uint32_t>{2});
    EXPECT_EQ(dfa.step(2, 'b'), 3u);
    for (const uint32_t alias : {1u, 2u}) {
      EXPECT_TRUE(dfa.states()[3].finalizers.contains(alias)) << alias;
      EXPECT_FALSE(dfa.states()[2].finalizers.contains(alias)) << alias;
      EXPECT_TRUE(dfa.states()[0].possible_future_group_ids.contains(alias)) << alias;
      EXPECT_TRUE(dfa.group_id_to_u8set()[alias].contains('b')) << alias;
    }
    EXPECT_TRUE(dfa.states()[0].possible_future_group_ids.contains(0));
  }
}

TEST(DirectMaskComponents, RefusalsAndTheEmptyList) {
  Tokenizer t = host(false);
  EXPECT_TRUE(install_direct_mask_components_shared(t, {}));
  EXPECT_EQ(t.dfa().num_states(), 2u);
  const struct {
    const char* what;
    DirectMaskAliasGroup group;
  } refused[] = {
      {"no aliases", {component(), 0, {}}},
      {"alias past the terminals", {component(), 0, {3}}},
      {"root outside the component", {component(), 2, {1}}},
      {"no component", {nullptr, 0, {1}}},
  };
  for (const auto& r : refused) {
    Tokenizer fresh = host(false);
    EXPECT_FALSE(install_direct_mask_component_alias_groups(fresh, {r.group})) << r.what;
  }
  Tokenizer single = host(false);
  ASSERT_TRUE(install_direct_mask_components_shared(single, {{component(), 0, 2}}));
  EXPECT_TRUE(single.dfa().states()[3].finalizers.contains(2));
  EXPECT_FALSE(single.dfa().states()[3].finalizers.contains(1));
}

TEST(DirectMaskComponents, CoordinatesRowsFollowTheAppendedStates) {
  TerminalResidualCoordinates old = TerminalResidualCoordinates::from_rows_and_dfas(
      {{{0, 0}, {1, 0}}, {{0, 1}}}, {component(), component(), component()});
  const std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const DFA>>> groups = {{{1, 2}, component()}};
  const auto replaced = replace_terminal_alias_groups_with_appended_dfas(old, groups);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced->offsets, (std::vector<uint32_t>{0, 1, 2, 4, 6}));
  EXPECT_EQ(*replaced->entries, (std::vector<TerminalResidualCoordinates::Pair>{
                                    {0, 0}, {0, 1}, {1, 0}, {2, 0}, {1, 1}, {2, 1}}));
  EXPECT_EQ((*replaced->terminal_dfas)[1], groups[0].second);
  const std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const DFA>>> repeated = {{{1, 1}, component()}};
  EXPECT_FALSE(replace_terminal_alias_groups_with_appended_dfas(old, repeated).has_value());
}

}  // namespace
}  // namespace zorvane::lexer

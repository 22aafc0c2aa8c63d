#include "zorvane/runtime/commit_template/template_order.hpp"

#include <gtest/gtest.h>

#include "template_fixture.hpp"

namespace zorvane::runtime::commit::template_programs {
namespace {

using testing::make_dfa;

TEST(SingleCursorOrder, OrdersAcyclicRefusesCyclesAndMissingTargets) {
  struct Case {
    const char* name;
    artifact::LabelDfa dfa;
    std::optional<std::vector<uint32_t>> want;
  };
  artifact::LabelDfa bad_start = make_dfa(2, {}, {});
  bad_start.start_state = 2;
  artifact::LabelDfa empty_bad_start;
  empty_bad_start.start_state = 1;
  const Case cases[] = {
      {"empty, start 0", artifact::LabelDfa{}, std::vector<uint32_t>{}},
      {"empty, start 1", empty_bad_start, std::nullopt},
      {"start out of range", bad_start, std::nullopt},
      // Roots first in ascending index, then targets in label order of
      // their sources as their in-degree drops to 0.
      {"diamond", make_dfa(5, {}, {{3, 1, 2}, {3, 0, 1}, {1, 0, 2}, {0, 7, 4}}),
       std::vector<uint32_t>{0, 3, 4, 1, 2}},
      {"cycle", make_dfa(3, {}, {{0, 1, 1}, {1, 1, 2}, {2, 1, 1}}), std::nullopt},
      {"self loop", make_dfa(1, {}, {{0, 1, 0}}), std::nullopt},
      {"missing target", make_dfa(2, {}, {{0, 1, 2}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_cursor::order(c.dfa), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::runtime::commit::template_programs

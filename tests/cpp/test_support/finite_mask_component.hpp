// A residual runtime's finite mask component (the class-row segment and the
// automaton built beside it), stepped byte by byte, so that projection tests
// can compare an exact runtime state with its folded mask state; and the
// coordinate-preserving runtime those tests fold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::test_support {

struct FiniteMaskComponent {
  const lexer::FiniteMaskProjectionBuild& b;
  std::optional<uint32_t> step(uint32_t s, uint8_t byte) const {
    return b.segment.local_transition(s, byte);
  }
  bool accepting(uint32_t s) const { return !b.dfa.states()[s].finalizers.is_empty(); }
};

// A coordinate-preserving runtime of terminal 1 (of 3) beside `physical`
// physical states, rooted at `root`; null (and a failed expectation) when
// the runtime is refused.
inline std::shared_ptr<lexer::VirtualResidualRuntime> preserving_residual_runtime(const lexer::Expr& e,
                                                                                   uint32_t physical,
                                                                                   uint32_t root) {
  auto rt = lexer::VirtualResidualRuntime::new_impl(
      e, {.terminal = 1, .terminal_count = 3, .physical_state_count = physical, .root_state = root,
          .state_allocator = std::make_shared<lexer::VirtualStateAllocator>(physical),
          .state_owners = *lexer::VirtualRuntimeStateOwners::new_(physical, std::vector<uint32_t>{root}),
          .preserve_oracle_coordinate = true});
  EXPECT_TRUE(rt);
  return rt.value_or(nullptr);
}

}  // namespace zorvane::test_support

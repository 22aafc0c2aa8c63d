// A residual runtime's finite mask component (the class-row segment and the
// automaton built beside it), stepped byte by byte, so that projection tests
// can compare an exact runtime state with its folded mask state.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/lexer/runtime_residual/mask_projection.hpp"

namespace zorvane::test_support {

struct FiniteMaskComponent {
  const lexer::FiniteMaskProjectionBuild& b;
  std::optional<uint32_t> step(uint32_t s, uint8_t byte) const {
    return b.segment.local_transition(s, byte);
  }
  bool accepting(uint32_t s) const { return !b.dfa.states()[s].finalizers.is_empty(); }
};

}  // namespace zorvane::test_support

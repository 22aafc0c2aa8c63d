// Stack-effect frames: the net change a chain of actions makes to a parser
// stack, computed without a concrete stack. A frame records how many states
// of the base stack were removed (`pop`), the states now above what remains
// (`pushes`, bottom first) and conditions on base states (`guards`, one per
// depth, ascending, non-empty state lists). A finished frame is a
// GuardedStackShift.
//
// The suffix form used by the stack-suffix quotient follows reduces below the
// frame by branching over every state with a goto for the reduced
// nonterminal, each branch guarded by that state. Recursion is bounded: a
// revisited (frame, state, terminal, variant) or a path deeper than
// kMaxFrameRecursion fails the enumeration instead of recursing further.
// Pure functions of the table; calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

struct StackEffectFrame {
  uint32_t pop = 0;
  std::vector<uint32_t> pushes;
  std::vector<StackShiftGuard> guards;
  bool operator==(const StackEffectFrame&) const = default;
  auto operator<=>(const StackEffectFrame&) const = default;
  GuardedStackShift effect() const { return GuardedStackShift{guards, pop, pushes}; }
};

// (frame, current state, terminal, action variant index).
using StackEffectVisitKey = std::tuple<StackEffectFrame, uint32_t, uint32_t, uint8_t>;

inline constexpr size_t kMaxFrameRecursion = 256;

enum class ComposeOutcome : uint8_t { Ok, Impossible, Unsupported };

// Applies one guarded shift to `frame` in place (valid only when Ok).
ComposeOutcome compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& shift);

// Appends every final frame of applying `action` at `state` for `terminal`
// to `out`, counts accepts; true on failure (cycle, unsupported guard, depth).
bool collect_suffix_effects_from_frame(const GLRTable& table, uint32_t terminal, uint32_t state,
                                       const Action& action, StackEffectFrame frame,
                                       std::set<StackEffectVisitKey>& visiting, std::vector<GuardedStackShift>& out,
                                       uint64_t& accepts);

}  // namespace zorvane::glr

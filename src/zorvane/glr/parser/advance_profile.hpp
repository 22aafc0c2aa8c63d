// AdvanceProfile: what one parser advance did, filled by the profiled twin of
// the advance (advance.hpp): the road it took, counters of the deterministic
// and nondeterministic modes, phase times in nanoseconds (monotonic clock),
// why the deterministic mode stopped, and, when ZORVANE_PROFILE_ADVANCE_TRACE
// is on, a trace of every action looked at. The profiled advance gives the
// same stacks as the plain one: both run the same code, the plain one with
// no profile attached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::glr {

struct AdvanceTraceGoto {
  uint32_t source_state = 0;
  uint32_t target_state = 0;
  bool replace = false;
  bool operator==(const AdvanceTraceGoto&) const = default;
  auto operator<=>(const AdvanceTraceGoto&) const = default;
};

struct AdvanceTraceReduce {
  uint32_t lhs_nt = 0;
  std::optional<std::string> lhs_name;
  uint32_t pop_len = 0;
  std::vector<uint32_t> goto_sources;          // ascending, distinct
  std::vector<AdvanceTraceGoto> goto_targets;  // sorted, distinct
  bool operator==(const AdvanceTraceReduce&) const = default;
};

struct AdvanceTraceStep {
  uint32_t source_state = 0;
  // "none", "shift", "stack-shifts", "guarded-stack-shifts", "reduce",
  // "split", "split-accept", "accept", "replace-shifts" or "skip".
  std::string action_kind;
  std::optional<uint32_t> shift_target;
  std::optional<bool> shift_replace;
  std::vector<AdvanceTraceReduce> reduces;
  bool operator==(const AdvanceTraceStep&) const = default;
};

struct AdvanceTraceWave {
  uint32_t wave_index = 0;
  std::vector<uint32_t> frontier_states;
  std::vector<AdvanceTraceStep> branches;
  bool operator==(const AdvanceTraceWave&) const = default;
};

struct AdvanceTrace {
  std::vector<AdvanceTraceStep> det_steps;
  std::vector<AdvanceTraceWave> nondet_waves;
  bool operator==(const AdvanceTrace&) const = default;
};

// Why the deterministic mode stopped.
enum class DetExitReason : uint32_t {
  kNotRun = 0,
  kConsumed = 1,
  kSplitUndecided = 2,
  kAccept = 3,
  kNoAction = 4,  // also: no goto entry after a reduction (all stacks die)
  kNoTop = 5,
  kNoView = 6,
  kCrossingWithoutView = 7,
};

struct AdvanceProfile {
  bool pure_shift = false;
  bool deterministic_entered = false;
  bool deterministic_finished = false;
  bool nondeterministic_entered = false;
  uint32_t vstack_len = 0;
  uint32_t n_reduces_above_floor = 0;
  uint32_t n_floor_crossings = 0;
  uint32_t n_nondet_waves = 0;
  uint32_t n_nondet_branches = 0;
  uint32_t top_states = 0;
  uint32_t gss_depth = 0;
  uint64_t total_ns = 0;
  uint64_t clone_ns = 0;
  uint64_t fast_path_ns = 0;
  uint64_t stack_shift_apply_ns = 0;
  uint64_t det_ns = 0;
  uint64_t det_floor_cross_ns = 0;
  uint64_t nondet_ns = 0;
  uint64_t nondet_det_ns = 0;
  uint64_t nondet_det_floor_cross_ns = 0;
  uint32_t det_exit_reason = 0;
  uint32_t det_exit_state = 0;
  uint32_t n_det_action_lookups = 0;
  uint32_t n_det_goto_lookups = 0;
  uint32_t n_det_popn_ops = 0;
  uint32_t n_nondet_reduce_ops = 0;
  uint32_t n_nondet_merges = 0;
  uint32_t n_nondet_isolates = 0;
  std::optional<AdvanceTrace> trace;
};

}  // namespace zorvane::glr

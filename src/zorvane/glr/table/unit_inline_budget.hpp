// The budget of one unit-reduction inlining run: limits on time, iterations,
// cells examined, synthetic (subset) states made and stack visits, counters
// for each, and the reason of the first limit exhausted. Shared by reference
// with every operation the inlining drives (stack-effect frames, runtime
// predecessor depths, cell rewrites, subset states); the parallel scan gives
// each state its own copy (same start and limits, counters reset).
//
// Charging a counter adds one (relaxed atomic) and, when the new value
// exceeds its limit, records the limit's reason by a compare-and-swap from 0,
// so the first reason recorded stays. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zorvane::glr {

enum class UnitInlineAbort : uint8_t {
  None = 0,
  ElapsedMs = 1,
  Iterations = 2,
  Cells = 3,
  SyntheticStates = 4,
  StackEffectVisits = 5,
};

// "none", "elapsed_ms", "iterations", "cells", "synthetic_states",
// "stack_effect_visits".
const char* unit_inline_abort_name(UnitInlineAbort reason);

class UnitInlineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  UnitInlineBudget() : start(Clock::now()) {}
  UnitInlineBudget(const UnitInlineBudget& o);
  UnitInlineBudget& operator=(const UnitInlineBudget&) = delete;

  // Limits from ZORVANE_UNIT_REDUCTION_INLINE_MAX_{MS,ITERATIONS,CELLS,
  // SYNTHETIC_STATES,STACK_VISITS} (defaults 5000, 64, 2000000, 4096,
  // 100000); counters 0, start now.
  static UnitInlineBudget from_env();
  // Same start and limits, counters and reason reset.
  UnitInlineBudget fresh_copy() const;

  Clock::time_point start;
  unsigned __int128 max_ms = 5000;
  uint64_t max_iterations = 64;
  uint64_t max_cells = 2000000;
  uint64_t max_synthetic_states = 4096;
  uint64_t max_stack_effect_visits = 100000;

  std::atomic<uint64_t> iterations{0};
  std::atomic<uint64_t> cells{0};
  std::atomic<uint64_t> synthetic_states{0};
  std::atomic<uint64_t> stack_effect_visits{0};
  std::atomic<uint8_t> abort_reason{0};

  UnitInlineAbort reason() const { return static_cast<UnitInlineAbort>(abort_reason.load(std::memory_order_relaxed)); }
  bool aborted() const { return abort_reason.load(std::memory_order_relaxed) != 0; }
  // Records `r` unless a reason is already recorded.
  void set_reason(UnitInlineAbort r);
  // Whole milliseconds since start.
  unsigned __int128 elapsed_whole_ms() const;
  double elapsed_ms() const;
  // Records ElapsedMs and returns true when over the time limit.
  bool time_exceeded();

  // Each adds one and returns false (recording the reason) when over the limit.
  bool charge_iteration();
  bool charge_cell();
  bool charge_synthetic_state();
  // One stack visit: false when over the visit limit, when a reason is
  // already recorded, or (on every 1024th visit) when over time.
  bool charge_stack_visit();
};

}  // namespace zorvane::glr

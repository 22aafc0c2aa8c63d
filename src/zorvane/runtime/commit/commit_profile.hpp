// Records of a profiled commit: CommitProfile (counters and wall-clock
// nanoseconds of one byte commit, all zero at its start) and PerAdvanceEntry
// (one parser advance with the stacks before and after it).
// Per-advance stack lists are bounded at kPerAdvanceStackBound stacks per
// GSS; a larger GSS is recorded truncated with `stacks_truncated` set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/parser/advance_profile.hpp"
#include "zorvane/glr/table/action.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime::commit {

struct CommitProfile {
  uint64_t total_ns = 0, scan_ns = 0, prune_ns = 0, queue_ns = 0, fuse_ns = 0;
  uint64_t initial_exec_ns = 0, exec_ns = 0, queue_exec_ns = 0, queue_match_ns = 0;
  uint64_t queue_enqueue_ns = 0, queue_bookkeeping_ns = 0, advance_ns = 0;
  uint64_t advance_may_check_ns = 0, advance_core_ns = 0, advance_future_disallow_ns = 0;
  uint64_t actionable_ns = 0, may_advance_ns = 0;
  uint64_t n_tokenizer_states = 0, n_queue_entries = 0, n_advances = 0;
  uint64_t adv_n_reduces_above_floor = 0, adv_n_floor_crossings = 0, adv_n_nondet_waves = 0;
  uint64_t adv_n_nondet_branches = 0, adv_clone_ns = 0, adv_summary_ns = 0;
  uint64_t adv_fast_path_ns = 0, adv_stack_shift_apply_ns = 0, adv_det_ns = 0;
  uint64_t adv_det_floor_cross_ns = 0, adv_nondet_ns = 0;
  uint64_t adv_vstack_len = 0, adv_gss_depth = 0, adv_det_exit_reason = 0, adv_det_exit_state = 0;
  uint64_t adv_n_det_action_lookups = 0, adv_n_det_goto_lookups = 0, adv_n_det_popn_ops = 0;
  uint64_t adv_n_nondet_reduce_ops = 0, adv_n_nondet_merges = 0, adv_n_nondet_isolates = 0;
  uint64_t adv_nondet_det_ns = 0, adv_nondet_det_floor_cross_ns = 0;
  uint64_t fast_path_total_ns = 0, fast_path_tokenizer_exec_ns = 0, fast_path_match_scan_ns = 0;
  uint64_t fast_path_end_state_check_ns = 0, fast_path_prune_ns = 0, fast_path_advance_ns = 0;
  uint64_t fast_path_future_disallow_ns = 0, fast_path_fuse_ns = 0, fast_path_state_update_ns = 0;
  uint64_t failed_fast_path_probe_ns = 0, linear_fast_path_total_ns = 0;
  uint64_t linear_fast_path_exec_ns = 0, linear_fast_path_match_scan_ns = 0;
  uint64_t linear_fast_path_end_state_check_ns = 0, linear_fast_path_advance_ns = 0;
  uint64_t linear_fast_path_action_lookup_ns = 0, linear_fast_path_carried_gate_ns = 0;
  uint64_t linear_fast_path_materialize_ns = 0, linear_fast_path_apply_action_wall_ns = 0;
  uint64_t linear_fast_path_profile_bookkeeping_ns = 0, linear_fast_path_future_disallow_ns = 0;
  uint64_t linear_fast_path_fuse_ns = 0, linear_fast_path_eligibility_ns = 0;
  uint64_t linear_fast_path_setup_ns = 0, linear_fast_path_state_update_ns = 0;
  uint64_t linear_fast_path_steps = 0;
};

struct PerAdvanceEntry {
  std::vector<std::vector<uint32_t>> gss_stacks_before;
  std::vector<std::vector<uint32_t>> gss_stacks_after;
  std::vector<uint8_t> match_bytes;
  glr::AdvanceProfile advance_profile;
  glr::LeveledGSSSummary gss_before;
  glr::LeveledGSSSummary gss;
  size_t match_start = 0;
  size_t match_end = 0;
  size_t token_bound = 0;
  uint64_t summary_ns = 0;
  uint32_t terminal_id = 0;
  uint32_t tokenizer_state = 0;
  bool stacks_truncated = false;
};

inline constexpr size_t kPerAdvanceStackBound = 4096;

// Appends one entry; returns the nanoseconds spent building it.
uint64_t record_per_advance_entry(std::vector<PerAdvanceEntry>& entries, uint32_t tokenizer_state,
                                  uint32_t terminal, const ParserGss& before,
                                  const ParserGss& after, size_t match_start, size_t match_end,
                                  size_t token_bound, std::span<const uint8_t> bytes_from_match,
                                  size_t match_width, glr::AdvanceProfile advance_profile);

namespace profile {
void apply_advance_profile(CommitProfile& profile, const glr::AdvanceProfile& advance);
glr::AdvanceProfile fast_action_advance_profile(const ParserGss& after, const glr::Action& action,
                                                uint64_t duration_ns);
}  // namespace profile

}  // namespace zorvane::runtime::commit

#include "zorvane/runtime/commit/commit_profile.hpp"

#include <chrono>

#include "zorvane/glr/parser/virtual_stack.hpp"

namespace zorvane::runtime::commit {

uint64_t record_per_advance_entry(std::vector<PerAdvanceEntry>& entries, uint32_t tokenizer_state,
                                  uint32_t terminal, const ParserGss& before,
                                  const ParserGss& after, size_t match_start, size_t match_end,
                                  size_t token_bound, std::span<const uint8_t> bytes_from_match,
                                  size_t match_width, glr::AdvanceProfile advance_profile) {
  const auto start = std::chrono::steady_clock::now();
  PerAdvanceEntry e;
  // At most kPerAdvanceStackBound stacks per GSS are listed; a larger GSS is
  // marked truncated rather than enumerated without bound.
  auto list = [&](const ParserGss& g, std::vector<std::vector<uint32_t>>& out) {
    g.for_each_stack_top_first_bounded(kPerAdvanceStackBound, [&](std::span<const uint32_t> top_first,
                                                                  const glr::TerminalsDisallowed&) {
      out.emplace_back(top_first.rbegin(), top_first.rend());
    });
    if (g.path_count_at_most(kPerAdvanceStackBound + 1) > kPerAdvanceStackBound) e.stacks_truncated = true;
  };
  list(before, e.gss_stacks_before);
  list(after, e.gss_stacks_after);
  e.gss_before = before.summary();
  e.gss = after.summary();
  const size_t width = std::min(match_width, bytes_from_match.size());
  e.match_bytes.assign(bytes_from_match.begin(), bytes_from_match.begin() + static_cast<ptrdiff_t>(width));
  e.advance_profile = std::move(advance_profile);
  e.match_start = match_start;
  e.match_end = match_end;
  e.token_bound = token_bound;
  e.terminal_id = terminal;
  e.tokenizer_state = tokenizer_state;
  e.summary_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  const uint64_t ns = e.summary_ns;
  entries.push_back(std::move(e));
  return ns;
}

namespace profile {

void apply_advance_profile(CommitProfile& p, const glr::AdvanceProfile& a) {
  p.adv_n_reduces_above_floor += a.n_reduces_above_floor;
  p.adv_n_floor_crossings += a.n_floor_crossings;
  p.adv_n_nondet_waves += a.n_nondet_waves;
  p.adv_n_nondet_branches += a.n_nondet_branches;
  p.adv_clone_ns += a.clone_ns;
  p.adv_fast_path_ns += a.fast_path_ns;
  p.adv_stack_shift_apply_ns += a.stack_shift_apply_ns;
  p.adv_det_ns += a.det_ns;
  p.adv_det_floor_cross_ns += a.det_floor_cross_ns;
  p.adv_nondet_ns += a.nondet_ns;
  p.adv_nondet_det_ns += a.nondet_det_ns;
  p.adv_nondet_det_floor_cross_ns += a.nondet_det_floor_cross_ns;
  p.adv_n_det_action_lookups += a.n_det_action_lookups;
  p.adv_n_det_goto_lookups += a.n_det_goto_lookups;
  p.adv_n_det_popn_ops += a.n_det_popn_ops;
  p.adv_n_nondet_reduce_ops += a.n_nondet_reduce_ops;
  p.adv_n_nondet_merges += a.n_nondet_merges;
  p.adv_n_nondet_isolates += a.n_nondet_isolates;
  p.adv_vstack_len = a.vstack_len;
  p.adv_gss_depth = a.gss_depth;
  p.adv_det_exit_reason = static_cast<uint64_t>(a.det_exit_reason);
  p.adv_det_exit_state = a.det_exit_state;
}

glr::AdvanceProfile fast_action_advance_profile(const ParserGss& after, const glr::Action& action,
                                                uint64_t duration_ns) {
  glr::AdvanceProfile p;
  p.total_ns = duration_ns;
  p.fast_path_ns = duration_ns;
  p.stack_shift_apply_ns = duration_ns;
  p.top_states = static_cast<uint32_t>(glr::upper_children_keys<glr::TerminalsDisallowed>(*after.root()).size());
  p.gss_depth = after.max_depth();
  if (auto v = glr::try_virtual_stack(after)) p.vstack_len = static_cast<uint32_t>(v->concrete_depth());
  p.pure_shift = action.kind() == glr::ActionKind::Shift;
  return p;
}

}  // namespace profile

}  // namespace zorvane::runtime::commit

// The choice among the static strategies.
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"

namespace zorvane::runtime::static_mask {

Result<bool> try_fill_mask_indexed_dag(const ConstraintState& state, std::span<uint32_t> body) {
  (void)state;
  (void)body;
  // The indexed-DAG evaluation is an optional accelerator of the queue walk
  // (same mask); without it the walk answers.
  if (!mask::indexed_dag_mask_enabled()) return false;
  return false;
}

Result<void> fill_mask_uncached(const ConstraintState& state, std::span<uint32_t> body) {
  Result<bool> single = try_fill_mask_single_path_direct(state, body);
  if (!single) return std::unexpected(single.error());
  if (*single) return {};
  Result<bool> dag = try_fill_mask_indexed_dag(state, body);
  if (!dag) return std::unexpected(dag.error());
  if (*dag) return {};
  return fill_mask_uncached_queue(state, body);
}

}  // namespace zorvane::runtime::static_mask

// Fast parser-DWA transition rows (see fast_dwa_transitions.hpp).
#include "zorvane/runtime/static_finalize/fast_dwa_transitions.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <unordered_map>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {
namespace {

std::vector<FastDwaTransitionRow> rows_for(const std::vector<weighted_automata::DWAState>& states,
                                           const std::vector<uint32_t>& which) {
  std::vector<FastDwaTransitionRow> rows(which.size());
  auto one = [&](size_t i) { rows[i] = FastDwaTransitionRow::from_transition_map(states[which[i]].transitions); };
  if (tbb::this_task_arena::max_concurrency() > 1 && which.size() > 1) {
    tbb::parallel_for(size_t{0}, which.size(), one);
  } else {
    for (size_t i = 0; i < which.size(); ++i) one(i);
  }
  return rows;
}

// The identity of a state's row: the shared contents for a shared or packed
// row, the state's own map otherwise.
uintptr_t row_key(const weighted_automata::DWAState& state) {
  if (const uintptr_t k = state.transitions.shared_identity(); k != 0) return k;
  return reinterpret_cast<uintptr_t>(&state.transitions.deref());
}

}  // namespace

FastDwaTransitions compute_fast_transitions(const weighted_automata::DWA& dwa) {
  const auto& states = dwa.states();
  if (dwa.shared_transition_rows() && !util::switches::experimental_disable_shared_fast_dwa_rows()) {
    FastDwaTransitions::Shared shared;
    shared.state_rows.reserve(states.size());
    std::unordered_map<uintptr_t, uint32_t, FxIntHash> index;
    std::vector<uint32_t> representatives;
    for (uint32_t s = 0; s < states.size(); ++s) {
      auto [it, fresh] = index.try_emplace(row_key(states[s]), static_cast<uint32_t>(representatives.size()));
      if (fresh) representatives.push_back(s);
      shared.state_rows.push_back(it->second);
    }
    shared.rows = rows_for(states, representatives);
    return FastDwaTransitions{std::move(shared)};
  }
  std::vector<uint32_t> all(states.size());
  for (uint32_t s = 0; s < states.size(); ++s) all[s] = s;
  return FastDwaTransitions{FastDwaTransitions::Direct{rows_for(states, all)}};
}

FastDwaTransitions compute_fast_transitions(const Constraint& constraint) {
  const auto& f = constraint.static_road();
  if (f.packed_parser_dwa) return FastDwaTransitions{FastDwaTransitions::Direct{}};
  return compute_fast_transitions(f.parser_dwa);
}

}  // namespace zorvane::runtime

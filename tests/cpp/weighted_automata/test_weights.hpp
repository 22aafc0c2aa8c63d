// Small weight builders shared by the weighted-automata tests.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa_row.hpp"

namespace zorvane::weighted_automata::testing {

// The interned weight giving `tokens` to one TSID.
inline Weight W(uint32_t tsid, std::initializer_list<uint32_t> tokens) {
  return Weight::from_token_set_for_tsid(tsid, weight::RangeSet::from_values(tokens));
}

// An equal weight with an identity of its own (outside the interner).
inline Weight local_copy(const Weight& w) {
  return weight::finalize_weight_map_artifact_local(w.run_map());
}

// A packed row over a fresh one-row pool holding `labels`, `targets` and the
// weights named by `ids` in `weights`.
inline std::shared_ptr<const PackedDwaTransitionRow> packed_row(
    std::vector<Label> labels, std::vector<StateId> targets, std::vector<uint32_t> ids,
    std::vector<Weight> weights) {
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels.push_back(std::move(labels));
  pool->targets.push_back(std::move(targets));
  pool->weight_ids.push_back(std::move(ids));
  pool->weights = std::make_shared<const std::vector<Weight>>(std::move(weights));
  return std::make_shared<const PackedDwaTransitionRow>(std::move(pool), 0, 0, 0);
}

}  // namespace zorvane::weighted_automata::testing

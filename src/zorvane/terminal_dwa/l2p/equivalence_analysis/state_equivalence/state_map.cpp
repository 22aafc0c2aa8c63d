#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/state_map.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::state_equivalence {
namespace {

void check_bound(uint32_t id, uint32_t n) {
  if (id >= n) {
    invariant::fail_internal_invariant("state id " + std::to_string(id) + " out of range for " +
                                       std::to_string(n) + " raw lexer states");
  }
}

}  // namespace

ManyToOneIdMap identity_state_map(uint32_t num_states) {
  std::vector<uint32_t> ids(num_states);
  std::iota(ids.begin(), ids.end(), 0u);
  std::vector<uint32_t> reps = ids;
  return ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(ids), num_states,
                                                                         std::move(reps));
}

ManyToOneIdMap build_state_map_from_subset_representatives(std::span<const uint32_t> subset_states,
                                                           std::span<const uint32_t> subset_representatives,
                                                           uint32_t n, const ManyToOneIdMap* raw_state_map) {
  const size_t pairs = std::min(subset_states.size(), subset_representatives.size());
  std::unordered_map<uint32_t, uint32_t> class_of_rep;
  for (size_t j = 0; j < pairs; ++j) {
    check_bound(subset_states[j], n);
    check_bound(subset_representatives[j], n);
  }
  // Extra entries of the longer list are ignored, for numbering too.
  for (size_t j = 0; j < pairs; ++j) {
    class_of_rep.emplace(subset_representatives[j], static_cast<uint32_t>(class_of_rep.size()));
  }
  const auto classes = static_cast<uint32_t>(class_of_rep.size());
  ManyToOneIdMap map;
  map.original_to_internal.assign(n, artifact::kUnmapped);
  map.internal_to_originals.assign(classes, {});
  map.representative_original_ids.assign(classes, artifact::kUnmapped);
  auto put = [&](uint32_t s, uint32_t c, uint32_t rep) {
    map.original_to_internal[s] = c;
    if (map.internal_to_originals[c].empty()) map.representative_original_ids[c] = rep;
    map.internal_to_originals[c].push_back(s);
  };
  if (raw_state_map == nullptr) {
    for (size_t j = 0; j < pairs; ++j) {
      const uint32_t r = subset_representatives[j];
      put(subset_states[j], class_of_rep.at(r), r);
    }
    return map;
  }
  std::vector<uint32_t> subset_class(n, artifact::kUnmapped);
  for (size_t j = 0; j < pairs; ++j) subset_class[subset_states[j]] = class_of_rep.at(subset_representatives[j]);
  const auto& o2i = raw_state_map->original_to_internal;
  for (uint32_t k = 0; k < n && k < o2i.size(); ++k) {
    const uint32_t rc = o2i[k];
    if (rc == artifact::kUnmapped || rc >= raw_state_map->representative_original_ids.size()) continue;
    const uint32_t q = raw_state_map->representative_original_ids[rc];
    check_bound(q, n);
    if (subset_class[q] == artifact::kUnmapped) continue;
    put(k, subset_class[q], q);
  }
  return map;
}

}  // namespace zorvane::terminal_dwa::state_equivalence

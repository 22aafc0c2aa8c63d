#include "zorvane/terminal_dwa/l2p/postprocess/canonical_form.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/prune.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weight::Weight;
using weighted_automata::NWAState;
using weighted_automata::NwaEdgeList;
using weighted_automata::StateId;
using weighted_automata::WeightedTarget;

namespace {

constexpr StateId kUnset = std::numeric_limits<StateId>::max();

// Rewrites the targets through `new_id`, joins entries with one new target by
// weight union and sorts them by target.
NwaEdgeList rewrite_edges(const NwaEdgeList& edges, const std::vector<StateId>& new_id) {
  NwaEdgeList out;
  out.reserve(edges.size());
  for (const WeightedTarget& e : edges) {
    ZORVANE_ASSERT(e.target < new_id.size(), "NWA edge target {} outside {} states", e.target,
                   new_id.size());
    const StateId target = new_id[e.target];
    ZORVANE_ASSERT(target != kUnset, "canonical form met edge target {} before its id", e.target);
    out.push_back(WeightedTarget{target, e.weight});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WeightedTarget& a, const WeightedTarget& b) { return a.target < b.target; });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].target == out[i].target)
      out[kept - 1].weight = Weight::union_(out[kept - 1].weight, out[i].weight);
    else
      out[kept++] = std::move(out[i]);
  }
  out.resize(kept);
  return out;
}

// Any hash equal for equal states serves: a match is always confirmed by a
// full comparison.
class SignatureHash {
 public:
  void add(uint64_t v) {
    h_ ^= v + 0x9E3779B97F4A7C15ULL + (h_ << 6) + (h_ >> 2);
    h_ *= 0xFF51AFD7ED558CCDULL;
  }
  void add(const Weight& w) { add(weight::cached_structural_weight_hash(w)); }
  void add(const NwaEdgeList& edges) {
    add(edges.size());
    for (const WeightedTarget& e : edges) {
      add(e.target);
      add(e.weight);
    }
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0;
};

uint64_t signature_hash(const NWAState& state) {
  SignatureHash h;
  h.add(state.final_weight ? 1 : 0);
  if (state.final_weight) h.add(*state.final_weight);
  h.add(state.transitions.size());
  for (const auto& [label, edges] : state.transitions) {
    h.add(static_cast<uint32_t>(label));
    h.add(edges);
  }
  h.add(state.epsilons);
  return h.value();
}

}  // namespace

void canonicalize_acyclic_nwa_impl(NWA& nwa, bool keep_structure) {
  if (nwa.num_states() <= 1) return;
  if (!keep_structure) prune_unreachable_states(nwa);
  const std::vector<StateId> order = topological_order(nwa);
  const size_t n = nwa.num_states();
  if (order.size() != n) return;

  const std::vector<NWAState>& old_states = nwa.states();
  std::vector<StateId> new_id(n, kUnset);
  std::vector<NWAState> states;
  absl::flat_hash_map<uint64_t, std::vector<StateId>> buckets;
  size_t merges = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& old = old_states[*it];
    NWAState candidate;
    candidate.final_weight = old.final_weight;
    candidate.epsilons = rewrite_edges(old.epsilons, new_id);
    for (const auto& [label, edges] : old.transitions) {
      NwaEdgeList list = rewrite_edges(edges, new_id);
      if (!list.empty() || keep_structure) candidate.transitions.emplace(label, std::move(list));
    }
    std::vector<StateId>& bucket = buckets[signature_hash(candidate)];
    auto same = std::find_if(bucket.begin(), bucket.end(),
                             [&](StateId id) { return states[id] == candidate; });
    if (same != bucket.end()) {
      new_id[*it] = *same;
      ++merges;
      continue;
    }
    const StateId id = static_cast<StateId>(states.size());
    states.push_back(std::move(candidate));
    bucket.push_back(id);
    new_id[*it] = id;
  }
  if (merges == 0) return;

  std::vector<StateId> starts;
  std::vector<uint8_t> listed(states.size(), 0);
  for (StateId s : nwa.start_states()) {
    ZORVANE_ASSERT(s < n, "NWA start state {} outside {} states", s, n);
    const StateId id = new_id[s];
    if (listed[id]) continue;
    listed[id] = 1;
    starts.push_back(id);
  }
  nwa = NWA(std::move(states), std::move(starts));
}

}  // namespace zorvane::terminal_dwa::l2p::postprocess

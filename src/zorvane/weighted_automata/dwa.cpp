#include "zorvane/weighted_automata/dwa.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/acyclic.hpp"

namespace zorvane::weighted_automata {
namespace {

// Below this many states the hashing pass is not worth spreading.
constexpr size_t kParallelHashStates = 4096;
constexpr size_t kMaxReservedRowKeys = 32768;

}  // namespace

bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() >= 2; }

uint64_t row_content_hash(const DwaTransitionMap& row) {
  const DwaRowMap& map = row.deref();
  uint64_t h = static_cast<uint64_t>(map.size()) * util::kFxSeed;
  for (const auto& [label, edge] : map) {
    h = util::fx_add(h, static_cast<uint32_t>(label));
    h = util::fx_add(h, edge.target);
    h = util::fx_add(h, edge.weight.identity());
  }
  return h;
}

DWA::DWA() : states_(1) {}

DWA::DWA(std::vector<DWAState> states, StateId start_state, bool shared_transition_rows)
    : states_(std::move(states)),
      start_state_(start_state),
      shared_transition_rows_(shared_transition_rows) {}

StateId DWA::add_state() {
  states_.emplace_back();
  return static_cast<StateId>(states_.size() - 1);
}

void DWA::add_transition(StateId from, Label label, StateId target, Weight weight) {
  invalidate_graph_caches();
  if (from >= states_.size()) return;
  states_[from].transitions.deref_mut().insert_or_assign(label,
                                                         WeightedTarget{target, std::move(weight)});
}

void DWA::set_final_weight(StateId state, Weight weight) {
  if (state >= states_.size()) return;
  states_[state].final_weight = std::move(weight);
}

std::vector<DWAState>& DWA::states_mut() {
  invalidate_graph_caches();
  return states_;
}

void DWA::invalidate_graph_caches() {
  transition_count_cache_.reset();
  acyclic_cache_.reset();
}

size_t DWA::num_transitions() const {
  return transition_count_cache_.get_or_init([&] {
    size_t n = 0;
    for (const auto& s : states_) n += s.transitions.len();
    return n;
  });
}

bool DWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([&] { return compute_is_acyclic(); });
}

bool DWA::compute_is_acyclic() const {
  return util::kahn_is_acyclic(states_.size(), [&](size_t s, auto&& visit) {
    for (const auto& [label, edge] : states_[s].transitions.deref()) visit(edge.target);
  });
}

DWA DWA::share_exact_transition_rows_owned() && {
  if (shared_transition_rows_ || states_.size() <= 1) return std::move(*this);
  const size_t n = states_.size();
  // Only owned rows are looked up, so only they are hashed (hashing a packed
  // row would build its map for nothing).
  std::vector<uint64_t> hashes(n, 0);
  auto hash_state = [&](size_t i) {
    const DwaTransitionMap& row = states_[i].transitions;
    if (row.kind() == DwaTransitionMap::Kind::Owned) hashes[i] = row_content_hash(row);
  };
  if (n >= kParallelHashStates && pool_is_parallel()) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) hash_state(i);
    });
  } else {
    for (size_t i = 0; i < n; ++i) hash_state(i);
  }

  absl::flat_hash_map<uint64_t, std::vector<std::shared_ptr<DwaRowMap>>> by_hash;
  by_hash.reserve(std::min(n, kMaxReservedRowKeys));
  for (size_t i = 0; i < n; ++i) {
    DwaTransitionMap& row = states_[i].transitions;
    if (row.kind() != DwaTransitionMap::Kind::Owned) continue;
    auto& candidates = by_hash[hashes[i]];
    std::shared_ptr<DwaRowMap> chosen;
    for (const auto& candidate : candidates) {
      if (rows_equal(*candidate, row.deref())) {
        chosen = candidate;
        break;
      }
    }
    if (!chosen) {
      chosen = std::make_shared<DwaRowMap>(std::move(row.deref_mut()));
      candidates.push_back(chosen);
    }
    row = DwaTransitionMap::shared(std::move(chosen));
  }
  shared_transition_rows_ = true;
  return std::move(*this);
}

NWA DWA::to_nwa() const {
  std::vector<NWAState> out;
  out.reserve(states_.size());
  for (const auto& s : states_) {
    NWAState ns;
    ns.final_weight = s.final_weight;
    for (const auto& [label, edge] : s.transitions.deref()) {
      ns.transitions.emplace_hint(ns.transitions.end(), label, NwaEdgeList{edge});
    }
    out.push_back(std::move(ns));
  }
  return NWA(std::move(out), {start_state_});
}

Weight DWA::eval_word(std::span<const Label> word) const {
  Weight acc = Weight::all();
  StateId s = start_state_;
  for (Label label : word) {
    // A target outside the automaton reads as a dead end, never past the
    // state list.
    if (s >= states_.size()) return Weight::empty();
    const WeightedTarget* edge = states_[s].transitions.find(label);
    if (edge == nullptr) return Weight::empty();
    acc = Weight::intersection(acc, edge->weight);
    s = edge->target;
  }
  if (s >= states_.size() || !states_[s].final_weight) return Weight::empty();
  return Weight::intersection(acc, *states_[s].final_weight);
}

DwaStats DWA::stats() const {
  DwaStats st;
  st.states = states_.size();
  st.transitions = num_transitions();
  absl::flat_hash_set<uintptr_t> seen_weights;
  absl::flat_hash_set<uintptr_t> seen_token_sets;
  auto account = [&](const Weight& w) {
    if (!seen_weights.insert(w.identity()).second) return;
    st.weight_storage += w.run_count();
    for (const auto& run : w.runs()) {
      if (seen_token_sets.insert(run.tokens.identity()).second) {
        st.weight_storage += run.tokens->range_count();
      }
    }
  };
  std::vector<StateId> targets;
  for (const auto& s : states_) {
    if (s.final_weight) account(*s.final_weight);
    targets.clear();
    for (const auto& [label, edge] : s.transitions.deref()) {
      targets.push_back(edge.target);
      account(edge.weight);
    }
    std::sort(targets.begin(), targets.end());
    st.edges += static_cast<uint64_t>(std::unique(targets.begin(), targets.end()) - targets.begin());
  }
  return st;
}

}  // namespace zorvane::weighted_automata

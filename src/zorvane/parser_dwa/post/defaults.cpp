#include "zorvane/parser_dwa/post/defaults.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"

namespace zorvane::parser_dwa {

using lexer::BitSet;
using weight::ScopedWeightOpCache;
using weighted_automata::DWA;
using weighted_automata::DWAState;
using weighted_automata::DwaRowMap;
using weighted_automata::Label;
using weighted_automata::NWA;
using weighted_automata::pool_is_parallel;
using weighted_automata::Weight;

namespace {

constexpr size_t kParallelSupportLists = 1024;
constexpr size_t kParallelStates = 16384;

bool is_id(Label label, uint32_t label_count) {
  return label >= 0 && static_cast<uint64_t>(label) < label_count;
}

// Outgoing ids of one NWA state: none, all (a default-label edge), or the
// ascending id labels.
struct OutgoingIds {
  enum class Kind : uint8_t { Empty, All, Ids };
  Kind kind = Kind::Empty;
  std::vector<uint32_t> ids;
};

OutgoingIds outgoing_ids_of(const weighted_automata::NWAState& state, uint32_t label_count) {
  OutgoingIds out;
  for (const auto& [label, edges] : state.transitions) {
    if (label == kDefaultStackLabel) return {OutgoingIds::Kind::All, {}};
    if (is_id(label, label_count)) out.ids.push_back(static_cast<uint32_t>(label));
  }
  if (!out.ids.empty()) out.kind = OutgoingIds::Kind::Ids;
  return out;
}

PossibleOutgoingIds possible_of(const std::vector<uint32_t>& support, const std::vector<OutgoingIds>& table,
                                uint32_t label_count, const BitSet& full) {
  const auto finish = [&](BitSet set) {
    if (set.is_empty()) return PossibleOutgoingIds::empty();
    if (set == full) return PossibleOutgoingIds::all();
    return PossibleOutgoingIds::of_set(std::move(set));
  };
  if (support.size() == 1) {
    const uint32_t s = support[0];
    if (s >= table.size() || table[s].kind == OutgoingIds::Kind::Empty) return PossibleOutgoingIds::empty();
    if (table[s].kind == OutgoingIds::Kind::All) return PossibleOutgoingIds::all();
    return finish(BitSet::from_sparse_u32(label_count, table[s].ids));
  }
  BitSet set(label_count);
  for (const uint32_t s : support) {
    if (s >= table.size() || table[s].kind == OutgoingIds::Kind::Empty) continue;
    if (table[s].kind == OutgoingIds::Kind::All) return PossibleOutgoingIds::all();
    for (const uint32_t id : table[s].ids) set.set(id);
    if (set == full) return PossibleOutgoingIds::all();
  }
  return finish(std::move(set));
}

// Replaces the weight when it really differs; true when it did.
bool replace_weight(Weight& slot, Weight value) {
  if (slot == value) return false;
  slot = std::move(value);
  return true;
}

// Every edge of the row loses `minus`; edges left empty are removed. True
// when some weight changed.
bool subtract_from_row(DwaRowMap& row, const Weight& minus, ScopedWeightOpCache& cache,
                       const std::optional<uint32_t>& only_target, bool skip_default) {
  bool changed = false;
  std::vector<Label> emptied;
  for (auto& [label, edge] : row) {
    if (skip_default && label == kDefaultStackLabel) continue;
    if (only_target && edge.target != *only_target) continue;
    changed |= replace_weight(edge.weight, cache.difference(edge.weight, minus));
    if (edge.weight.is_empty()) emptied.push_back(label);
  }
  for (const Label l : emptied) row.erase(l);
  return changed;
}

// Phase A for state d: true when the DWA changed.
bool add_default_edge(DWA& dwa, uint32_t d, const PossibleOutgoingIds& possible, uint32_t label_count,
                      ScopedWeightOpCache& cache) {
  if (possible.kind == PossibleOutgoingIds::Kind::Empty) return false;
  const uint64_t c = possible.kind == PossibleOutgoingIds::Kind::All ? label_count : possible.set.count_ones();
  if (c <= 1) return false;
  const DwaRowMap& row = dwa.states()[d].transitions.deref();
  BitSet explicit_ids(label_count);
  size_t explicit_count = 0;
  for (const auto& [label, edge] : row) {
    if (is_id(label, label_count)) {
      explicit_ids.set(static_cast<uint32_t>(label));
      ++explicit_count;
    }
  }
  if (possible.kind == PossibleOutgoingIds::Kind::Set) {
    if (!(explicit_ids == possible.set)) return false;
  } else if (label_count == 0 || explicit_count != label_count) {
    return false;
  }
  std::optional<uint32_t> target;
  std::optional<Weight> common;
  for (const auto& [label, edge] : row) {
    if (!is_id(label, label_count)) continue;
    if (target && *target != edge.target) return false;
    target = edge.target;
    common = common ? cache.intersection(*common, edge.weight) : edge.weight;
  }
  if (!common || common->is_empty()) return false;
  DwaRowMap& rows = dwa.states_mut()[d].transitions.deref_mut();
  const auto it = rows.find(kDefaultStackLabel);
  if (it == rows.end()) {
    rows.emplace(kDefaultStackLabel, weighted_automata::WeightedTarget{*target, *common});
    return true;
  }
  if (it->second.target != *target) return false;
  return replace_weight(it->second.weight, cache.union_(it->second.weight, *common));
}

}  // namespace

std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_state(const NWA& nwa,
                                                                      const std::vector<std::vector<uint32_t>>& supports,
                                                                      uint32_t label_count) {
  const BitSet full = BitSet::all(label_count);
  const size_t n = nwa.num_states();
  bool parallel = pool_is_parallel() && n >= util::switches::possible_outgoing_parallel_min_nwa_states() &&
                  !util::switches::disable_parallel_possible_outgoing();
  std::vector<OutgoingIds> table(n);
  const auto& states = nwa.states();
  if (parallel) {
    tbb::parallel_for(size_t{0}, n, [&](size_t s) { table[s] = outgoing_ids_of(states[s], label_count); });
  } else {
    for (size_t s = 0; s < n; ++s) table[s] = outgoing_ids_of(states[s], label_count);
  }
  std::vector<PossibleOutgoingIds> out(supports.size());
  if (parallel && supports.size() >= kParallelSupportLists) {
    tbb::parallel_for(size_t{0}, supports.size(),
                      [&](size_t d) { out[d] = possible_of(supports[d], table, label_count, full); });
  } else {
    for (size_t d = 0; d < supports.size(); ++d) out[d] = possible_of(supports[d], table, label_count, full);
  }
  return out;
}

void optimize_parser_dwa_defaults_mode(DWA& dwa, std::span<const PossibleOutgoingIds> possible, uint32_t label_count,
                                       bool fold_default_target_finals) {
  if (possible.size() > dwa.num_states()) {
    invariant::fail_internal_invariant("index out of range: more possible-outgoing entries than parser DWA states");
  }
  ScopedWeightOpCache cache;
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t d = 0; d < possible.size(); ++d) {
      changed |= add_default_edge(dwa, static_cast<uint32_t>(d), possible[d], label_count, cache);
    }
    const size_t n = dwa.num_states();
    if (fold_default_target_finals) {
      for (size_t d = 0; d < n; ++d) {
        // The default target's acceptance is sure one step later only when
        // the state reads every symbol; a state that reads some symbols
        // stops on the others, so folding would accept for them too.
        if (d < possible.size() && possible[d].kind != PossibleOutgoingIds::Kind::All) continue;
        const auto* def = dwa.states()[d].transitions.find(kDefaultStackLabel);
        if (!def) continue;
        if (def->target >= n) invariant::fail_internal_invariant("index out of range: default target is not a state");
        const auto& target_final = dwa.states()[def->target].final_weight;
        if (!target_final) continue;
        const Weight moved = cache.intersection(def->weight, *target_final);
        if (moved.is_empty()) continue;
        DWAState& state = dwa.states_mut()[d];
        if (state.final_weight) {
          changed |= replace_weight(*state.final_weight, cache.union_(*state.final_weight, moved));
        } else {
          state.final_weight = moved;
          changed = true;
        }
        changed |= subtract_from_row(state.transitions.deref_mut(), moved, cache, std::nullopt, false);
      }
    }
    for (size_t d = 0; d < n; ++d) {
      const auto* def = dwa.states()[d].transitions.find(kDefaultStackLabel);
      if (!def) continue;
      const uint32_t target = def->target;
      const Weight minus = def->weight;
      changed |= subtract_from_row(dwa.states_mut()[d].transitions.deref_mut(), minus, cache, target, true);
    }
  }
}

namespace {

bool takes_part(const DWAState& s) { return s.final_weight && !s.final_weight->is_empty(); }

void subtract_row_final(DWAState& state, ScopedWeightOpCache& cache) {
  if (!takes_part(state)) return;
  const Weight f = *state.final_weight;
  subtract_from_row(state.transitions.deref_mut(), f, cache, std::nullopt, false);
}

using IdentityPair = std::pair<uintptr_t, uintptr_t>;

void print_final_subtraction_profile(const DWA& dwa) {
  uint64_t with_final = 0, calls = 0;
  absl::flat_hash_set<IdentityPair> pairs;
  absl::flat_hash_set<uintptr_t> finals, edges;
  for (const DWAState& s : dwa.states()) {
    if (!takes_part(s)) continue;
    ++with_final;
    finals.insert(s.final_weight->identity());
    auto it = s.transitions.entries();
    while (auto e = it.next()) {
      ++calls;
      pairs.insert({e->weight->identity(), s.final_weight->identity()});
      edges.insert(e->weight->identity());
    }
  }
  const uint64_t reuse = calls > pairs.size() ? calls - pairs.size() : 0;
  std::fprintf(stderr,
               "[zorvane/profile][final_subtraction_detail] states=%zu states_with_final=%llu calls=%llu "
               "unique_pairs=%zu pair_reuse=%llu unique_final_weights=%zu unique_edge_weights=%zu\n",
               dwa.num_states(), static_cast<unsigned long long>(with_final), static_cast<unsigned long long>(calls),
               pairs.size(), static_cast<unsigned long long>(reuse), finals.size(), edges.size());
}

}  // namespace

void subtract_final_weights_from_outgoing_dwa_impl(DWA& dwa, bool parallel) {
  if (util::switches::profile_final_subtraction_detail()) print_final_subtraction_profile(dwa);
  const size_t n = dwa.num_states();
  if (!parallel) {
    ScopedWeightOpCache cache;
    auto& states = dwa.states_mut();
    for (size_t s = 0; s < n; ++s) subtract_row_final(states[s], cache);
    return;
  }
  if (n >= util::switches::final_subtraction_global_cache_min_states() &&
      !util::switches::disable_final_subtraction_global_cache()) {
    // Interned weights repeat across many rows: one difference per distinct
    // (edge weight, final weight) pair. The pair list keeps both weights
    // alive so their identities stay unique while the table lives.
    absl::flat_hash_map<IdentityPair, size_t> index;
    std::vector<std::pair<Weight, Weight>> pairs;
    for (const DWAState& s : dwa.states()) {
      if (!takes_part(s)) continue;
      auto it = s.transitions.entries();
      while (auto e = it.next()) {
        const IdentityPair key{e->weight->identity(), s.final_weight->identity()};
        if (index.try_emplace(key, pairs.size()).second) pairs.emplace_back(*e->weight, *s.final_weight);
      }
    }
    std::vector<Weight> differences(pairs.size());
    tbb::parallel_for(size_t{0}, pairs.size(),
                      [&](size_t k) { differences[k] = Weight::difference(pairs[k].first, pairs[k].second); });
    auto& states = dwa.states_mut();
    tbb::parallel_for(size_t{0}, n, [&](size_t s) {
      DWAState& state = states[s];
      if (!takes_part(state)) return;
      const uintptr_t fid = state.final_weight->identity();
      DwaRowMap& row = state.transitions.deref_mut();
      std::vector<Label> emptied;
      for (auto& [label, edge] : row) {
        const auto hit = index.find(IdentityPair{edge.weight.identity(), fid});
        if (hit == index.end()) {
          invariant::fail_internal_invariant("final-subtraction difference pair was not precomputed");
        }
        replace_weight(edge.weight, differences[hit->second]);
        if (edge.weight.is_empty()) emptied.push_back(label);
      }
      for (const Label l : emptied) row.erase(l);
    });
    return;
  }
  auto& states = dwa.states_mut();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    ScopedWeightOpCache cache;
    for (size_t s = r.begin(); s < r.end(); ++s) subtract_row_final(states[s], cache);
  });
}

uint64_t collapse_final_leaf_targets(DWA& dwa) {
  const size_t n = dwa.num_states();
  std::vector<std::optional<Weight>> leaf(n);
  bool any = false;
  for (size_t s = 0; s < n; ++s) {
    const DWAState& st = dwa.states()[s];
    if (st.transitions.len() == 0 && st.final_weight && !st.final_weight->is_empty()) {
      leaf[s] = st.final_weight;
      any = true;
    }
  }
  if (!any) return 0;
  const uint32_t sink = dwa.add_state();
  dwa.set_final_weight(sink, Weight::all());
  auto& states = dwa.states_mut();
  const auto rewrite = [&](DWAState& state, ScopedWeightOpCache& cache) -> uint64_t {
    bool touches = false;
    auto it = state.transitions.entries();
    while (auto e = it.next()) {
      if (e->target < n && leaf[e->target]) {
        touches = true;
        break;
      }
    }
    if (!touches) return 0;
    uint64_t count = 0;
    DwaRowMap& row = state.transitions.deref_mut();
    std::vector<Label> emptied;
    for (auto& [label, edge] : row) {
      if (edge.target >= n || !leaf[edge.target]) continue;
      ++count;
      Weight x = cache.intersection(edge.weight, *leaf[edge.target]);
      if (x.is_empty()) {
        emptied.push_back(label);
      } else {
        edge.target = sink;
        edge.weight = std::move(x);
      }
    }
    for (const Label l : emptied) row.erase(l);
    return count;
  };
  uint64_t count = 0;
  if (n < kParallelStates || !pool_is_parallel()) {
    ScopedWeightOpCache cache;
    for (size_t s = 0; s < n; ++s) count += rewrite(states[s], cache);
  } else {
    std::atomic<uint64_t> total{0};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      ScopedWeightOpCache cache;
      uint64_t local = 0;
      for (size_t s = r.begin(); s < r.end(); ++s) local += rewrite(states[s], cache);
      total.fetch_add(local, std::memory_order_relaxed);
    });
    count = total.load();
  }
  if (count == 0) states.pop_back();
  return count;
}

void trim_unreachable_dwa(DWA& dwa) {
  const size_t n = dwa.num_states();
  constexpr uint32_t kDropped = 4294967295u;
  std::vector<uint32_t> remap(n, kDropped);
  std::vector<bool> reached(n, false);
  std::deque<uint32_t> queue;
  const uint32_t start = dwa.start_state();
  if (start < n) {
    reached[start] = true;
    queue.push_back(start);
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    auto it = dwa.states()[s].transitions.entries();
    while (auto e = it.next()) {
      if (e->weight->is_empty() || e->target >= n || reached[e->target]) continue;
      reached[e->target] = true;
      queue.push_back(e->target);
    }
  }
  uint32_t next = 0;
  for (size_t s = 0; s < n; ++s) {
    if (reached[s]) remap[s] = next++;
  }
  std::vector<DWAState> kept;
  kept.reserve(next);
  auto& states = dwa.states_mut();
  for (size_t s = 0; s < n; ++s) {
    if (reached[s]) kept.push_back(std::move(states[s]));
  }
  const auto rewrite = [&](DWAState& state) {
    bool clean = true;
    auto it = state.transitions.entries();
    while (auto e = it.next()) {
      if (e->weight->is_empty() || e->target >= n || remap[e->target] != e->target) {
        clean = false;
        break;
      }
    }
    if (clean) return;  // shared rows stay shared when nothing moves
    DwaRowMap& row = state.transitions.deref_mut();
    for (auto it2 = row.begin(); it2 != row.end();) {
      auto& edge = it2->second;
      if (edge.weight.is_empty() || edge.target >= n || remap[edge.target] == kDropped) {
        it2 = row.erase(it2);
      } else {
        edge.target = remap[edge.target];
        ++it2;
      }
    }
  };
  if (pool_is_parallel() && kept.size() >= kParallelStates) {
    tbb::parallel_for(size_t{0}, kept.size(), [&](size_t s) { rewrite(kept[s]); });
  } else {
    for (DWAState& s : kept) rewrite(s);
  }
  states = std::move(kept);
  if (start < n) dwa.set_start_state(remap[start]);
}

}  // namespace zorvane::parser_dwa

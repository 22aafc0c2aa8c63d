// DWA::packed_pooled_parts: flattens a DWA into row classes, weights and
// token sets numbered by first appearance. Weights and token sets are pooled
// by identity only (interning makes that equivalent to equality for what the
// compiler builds); owned rows are pooled by content, shared and packed rows
// by the identity of their object.
#include <absl/container/flat_hash_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>

#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata {
namespace {

constexpr size_t kParallelKeyStates = 4096;
constexpr size_t kParallelMaterializeWeights = 256;
constexpr size_t kMaxReserve = 32768;

struct RawWeightPoolEntry {
  bool full = false;
  std::vector<std::tuple<uint32_t, uint32_t, weight::SharedTokenSet>> runs;
};

RawWeightPoolEntry materialize_weight(const Weight& w) {
  RawWeightPoolEntry raw;
  if (w.is_full()) {
    raw.full = true;
    return raw;
  }
  raw.runs.reserve(w.run_count());
  for (const auto& run : w.runs()) raw.runs.emplace_back(run.first, run.last, run.tokens);
  return raw;
}

// States grouped by equal transition rows, so that each distinct row is
// packed once: per state its class, per class its representative.
struct RowClasses {
  std::vector<uint32_t> class_of_state;
  std::vector<StateId> representatives;
};

RowClasses classify_rows(const std::vector<DWAState>& states, bool shared_rows) {
  const size_t n = states.size();
  RowClasses out;
  out.class_of_state.resize(n);
  auto open_class = [&](size_t state) {
    const auto c = static_cast<uint32_t>(out.representatives.size());
    out.representatives.push_back(static_cast<StateId>(state));
    return c;
  };

  absl::flat_hash_map<uintptr_t, uint32_t> by_identity;
  by_identity.reserve(std::min(n, kMaxReserve));
  if (shared_rows) {
    for (size_t i = 0; i < n; ++i) {
      const uintptr_t id = states[i].transitions.shared_identity();
      if (id == 0) {
        out.class_of_state[i] = open_class(i);  // an owned row is a class of its own
        continue;
      }
      auto [it, fresh] = by_identity.try_emplace(id, 0);
      if (fresh) it->second = open_class(i);
      out.class_of_state[i] = it->second;
    }
    return out;
  }

  // Content keys of owned rows; identity rows need no key.
  std::vector<uint64_t> keys(n, 0);
  auto key_state = [&](size_t i) {
    const auto& row = states[i].transitions;
    if (row.kind() == DwaTransitionMap::Kind::Owned) keys[i] = row_content_hash(row);
  };
  if (n >= kParallelKeyStates && pool_is_parallel()) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) key_state(i);
    });
  } else {
    for (size_t i = 0; i < n; ++i) key_state(i);
  }

  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_content;
  by_content.reserve(std::min(n, kMaxReserve));
  for (size_t i = 0; i < n; ++i) {
    const auto& row = states[i].transitions;
    if (const uintptr_t id = row.shared_identity(); id != 0) {
      auto [it, fresh] = by_identity.try_emplace(id, 0);
      if (fresh) it->second = open_class(i);
      out.class_of_state[i] = it->second;
      continue;
    }
    auto& listed = by_content[keys[i]];
    uint32_t found = UINT32_MAX;
    for (uint32_t c : listed) {
      if (states[out.representatives[c]].transitions == row) {
        found = c;
        break;
      }
    }
    if (found == UINT32_MAX) {
      found = open_class(i);
      listed.push_back(found);
    }
    out.class_of_state[i] = found;
  }
  return out;
}

size_t clamp_size(size_t v, size_t lo, size_t hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

PooledDwaParts DWA::packed_pooled_parts() const {
  using Clock = std::chrono::steady_clock;
  const bool profile = util::switches::profile_dwa_serialization();
  const auto t_start = Clock::now();
  PooledDwaParts parts;
  const size_t n = states_.size();
  for (const auto& s : states_) parts.transition_count += s.transitions.len();

  RowClasses classes = classify_rows(states_, shared_transition_rows_);
  const double row_classes_ms = util::elapsed_ms(t_start);

  // Weights by identity, transition rows first, then final weights.
  const auto t_discovery = Clock::now();
  std::vector<Weight> discovered;
  absl::flat_hash_map<uintptr_t, uint32_t> weight_index;
  weight_index.reserve(clamp_size((parts.transition_count + n + 1) / 2, 64, kMaxReserve));
  auto index_of = [&](const Weight& w) {
    auto [it, fresh] = weight_index.try_emplace(w.identity(), 0);
    if (fresh) {
      it->second = static_cast<uint32_t>(discovered.size());
      discovered.push_back(w);
    }
    return it->second;
  };
  parts.unique_rows.reserve(classes.representatives.size());
  size_t transition_entries = 0;
  for (StateId rep : classes.representatives) {
    std::vector<PooledRowEntry> row;
    row.reserve(states_[rep].transitions.len());
    auto entries = states_[rep].transitions.entries();
    while (auto e = entries.next()) row.push_back({e->label, e->target, index_of(*e->weight)});
    transition_entries += row.size();
    parts.unique_rows.push_back(std::move(row));
  }
  const double transition_rows_ms = util::elapsed_ms(t_discovery);
  const auto t_states = Clock::now();
  size_t final_weights = 0;
  parts.state_refs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<uint32_t> fw;
    if (states_[i].final_weight) {
      fw = index_of(*states_[i].final_weight);
      ++final_weights;
    }
    parts.state_refs.push_back({classes.class_of_state[i], fw});
  }
  const double state_rows_ms = util::elapsed_ms(t_states);
  if (profile) {
    util::ProfileLine("dwa_weight_discovery_split")
        .ms("transition_rows_ms", transition_rows_ms)
        .ms("state_rows_ms", state_rows_ms)
        .kv("transition_entries", transition_entries)
        .kv("final_weights", final_weights)
        .emit();
  }
  const double discovery_ms = util::elapsed_ms(t_discovery);

  const auto t_materialize = Clock::now();
  std::vector<RawWeightPoolEntry> raw(discovered.size());
  if (discovered.size() >= kParallelMaterializeWeights && pool_is_parallel()) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, discovered.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          raw[i] = materialize_weight(discovered[i]);
                        }
                      });
  } else {
    for (size_t i = 0; i < discovered.size(); ++i) raw[i] = materialize_weight(discovered[i]);
  }
  discovered.clear();
  const double materialize_ms = util::elapsed_ms(t_materialize);

  const auto t_intern = Clock::now();
  size_t total_runs = 0;
  for (const auto& r : raw) total_runs += r.runs.size();
  absl::flat_hash_map<uintptr_t, uint32_t> token_set_index;
  token_set_index.reserve(
      std::min({std::max<size_t>(4 * raw.size(), 64), total_runs, kMaxReserve}));
  parts.weights.reserve(raw.size());
  for (auto& r : raw) {
    WeightPoolEntry entry;
    entry.full = r.full;
    entry.entries.reserve(r.runs.size());
    for (auto& [first, last, tokens] : r.runs) {
      auto [it, fresh] = token_set_index.try_emplace(tokens.identity(), 0);
      if (fresh) {
        it->second = static_cast<uint32_t>(parts.token_sets.size());
        parts.token_sets.push_back(std::move(tokens));
      }
      entry.entries.emplace_back(first, last, it->second);
    }
    parts.weights.push_back(std::move(entry));
  }
  const double intern_ms = util::elapsed_ms(t_intern);

  if (profile) {
    util::ProfileLine("dwa_pooled_parts")
        .ms("row_classes_ms", row_classes_ms)
        .ms("weight_discovery_ms", discovery_ms)
        .ms("weight_materialize_ms", materialize_ms)
        .ms("token_set_intern_ms", intern_ms)
        .ms("total_ms", util::elapsed_ms(t_start))
        .kv("unique_rows", parts.unique_rows.size())
        .kv("weights", parts.weights.size())
        .kv("token_sets", parts.token_sets.size())
        .emit();
  }
  return parts;
}

}  // namespace zorvane::weighted_automata

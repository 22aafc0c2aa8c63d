// The parallel frontier of support-mode determinisation: a wave of worklist
// states is scanned on the pool into per-label contribution lists, and every
// label that the tables built so far already decide (a singleton-index hit,
// or a deferred closure-cache hit) becomes a ready transition. The core
// consumes the results in wave order, so the output never depends on
// scheduling. Tasks only read the tables; each owns its scratch.
#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/support_det/support_tables.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::support_det {

namespace sw = util::switches;
using Clock = std::chrono::steady_clock;

ParallelSupportScanScratch::ParallelSupportScanScratch(uint32_t label_count)
    : sparse_mode_(sw::experiment_parser_support_sparse_scan()),
      flat_mode_(sw::experiment_parser_support_parallel_flat_scan()) {
  flat_.reserve(64);
  if (!sparse_mode_ && !flat_mode_) {
    dense_.resize(label_count);
    touched_.assign(label_count, 0);
  }
}

void ParallelSupportScanScratch::push(Label label, uint32_t target, const Weight& weight) {
  if (flat_mode_) {
    flat_.push_back(ComponentEdge{label, target, weight});
    return;
  }
  if (label < 0 || static_cast<size_t>(label) >= dense_.size() || sparse_mode_) {
    if (label == kDefaultLabel) {
      default_row_.emplace_back(target, weight);
    } else {
      sparse_[label].emplace_back(target, weight);
    }
    return;
  }
  if (!touched_[label]) {
    touched_[label] = 1;
    touched_list_.push_back(label);
  }
  dense_[label].emplace_back(target, weight);
}

std::vector<std::pair<Label, TargetContributions>> ParallelSupportScanScratch::take_labels() {
  std::vector<std::pair<Label, TargetContributions>> out;
  if (flat_mode_) {
    auto less = [](const ComponentEdge& a, const ComponentEdge& b) {
      return a.label != b.label ? a.label < b.label : a.target < b.target;
    };
    if (flat_.size() <= 20) {
      for (size_t i = 1; i < flat_.size(); ++i) {
        for (size_t j = i; j > 0 && less(flat_[j], flat_[j - 1]); --j) std::swap(flat_[j], flat_[j - 1]);
      }
    } else {
      std::sort(flat_.begin(), flat_.end(), less);
    }
    for (auto& e : flat_) {
      if (out.empty() || out.back().first != e.label) out.emplace_back(e.label, TargetContributions{});
      out.back().second.emplace_back(e.target, std::move(e.weight));
    }
    flat_.clear();
    return out;
  }
  for (Label l : touched_list_) {
    out.emplace_back(l, std::move(dense_[l]));
    dense_[l].clear();
    touched_[l] = 0;
  }
  touched_list_.clear();
  if (!default_row_.empty()) {
    out.emplace_back(kDefaultLabel, std::move(default_row_));
    default_row_.clear();
  }
  for (auto& [l, c] : sparse_) out.emplace_back(l, std::move(c));
  sparse_.clear();
  return out;
}

const ClosureKey& ParallelSupportScanScratch::closure_key_for(const TargetContributions& contributions) {
  key_buffer_.clear();
  for (const auto& [t, w] : contributions) key_buffer_.emplace_back(t, w.identity());
  return key_buffer_;
}

namespace {

template <class T>
void sort_by_label(std::vector<T>& items, Label (*label_of)(const T&)) {
  auto less = [&](const T& a, const T& b) { return label_of(a) < label_of(b); };
  if (items.size() <= 20) {
    for (size_t i = 1; i < items.size(); ++i) {
      for (size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

PrescannedSupportState prescan_one(const SupportTables& tables, ParallelSupportScanScratch& scratch, uint32_t state,
                                   EntryList entries) {
  const NWA& nwa = *tables.nwa;
  PrescannedSupportState out;
  out.state = state;
  for (const auto& [q, w] : entries) {
    ZORVANE_ASSERT(q < nwa.num_states(), "support determinizer: NWA state {} out of range", q);
    if (tables.component_cache) {
      auto it = tables.components.find(PairKey{q, w.identity()});
      ZORVANE_ASSERT(it != tables.components.end(), "parallel support component row must be precomputed");
      for (const ComponentEdge& e : it->second.edges) {
        ZORVANE_ASSERT(e.target < nwa.num_states(), "support determinizer: NWA state {} out of range", e.target);
        scratch.push(e.label, e.target, e.weight);
      }
      continue;
    }
    for (const auto& [label, edges] : nwa.states()[q].transitions) {
      for (const auto& e : edges) {
        ZORVANE_ASSERT(e.target < nwa.num_states(), "support determinizer: NWA state {} out of range", e.target);
        Weight x = scratch.op_cache().intersection(w, e.weight);
        if (!x.is_empty()) scratch.push(label, e.target, x);
      }
    }
  }
  for (auto& [label, c] : scratch.take_labels()) {
    sort_contributions_by_target(c);
    merge_sorted_target_contributions(c, nullptr);
    const CachedClosure* hit = nullptr;
    if (c.size() == 1) {
      const auto& [t, w] = c[0];
      ZORVANE_ASSERT(t < nwa.num_states(), "support determinizer: NWA state {} out of range", t);
      if (nwa.states()[t].epsilons.empty()) {
        const Weight& key = tables.singleton_normalize ? tables.full : w;
        if (auto found = tables.singletons.find(t, key.identity())) {
          out.ready.push_back(DeferredTransition{DeferredEdgeWeight{w, 0}, state, label, *found});
          ++out.parallel_subset_hits;
          continue;
        }
      } else if (tables.deferring) {
        auto it = tables.single_closures.find(PairKey{t, w.identity()});
        if (it != tables.single_closures.end()) hit = &it->second;
      }
    } else if (tables.deferring) {
      auto it = tables.multi_closures.find(scratch.closure_key_for(c));
      if (it != tables.multi_closures.end()) hit = &it->second;
    }
    if (hit != nullptr) {
      out.ready.push_back(DeferredTransition{hit->edge, state, label, hit->target});
      ++out.parallel_closure_hits;
      continue;
    }
    out.unresolved.emplace_back(label, std::move(c));
  }
  sort_by_label<std::pair<Label, TargetContributions>>(
      out.unresolved, [](const std::pair<Label, TargetContributions>& p) { return p.first; });
  sort_by_label<DeferredTransition>(out.ready, [](const DeferredTransition& d) { return d.label; });
  out.entries = std::move(entries);
  return out;
}

}  // namespace

std::vector<PrescannedSupportState> prescan_wave(SupportTables& tables,
                                                 std::vector<std::pair<uint32_t, EntryList>> wave,
                                                 WaveCounters& counters) {
  const NWA& nwa = *tables.nwa;
  if (tables.component_cache) {
    auto t = Clock::now();
    std::vector<std::pair<uint32_t, Weight>> missing;
    absl::flat_hash_set<PairKey> seen;
    for (const auto& [state, entries] : wave) {
      for (const auto& [q, w] : entries) {
        const PairKey key{q, w.identity()};
        if (!tables.components.contains(key) && seen.insert(key).second) missing.emplace_back(q, w);
      }
    }
    counters.component_key_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    t = Clock::now();
    std::vector<std::vector<ComponentEdge>> rows(missing.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, missing.size()), [&](const tbb::blocked_range<size_t>& r) {
      weight::ScopedWeightOpCache cache;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        rows[i] = compute_component_row(nwa, missing[i].first, missing[i].second, cache);
      }
    });
    for (size_t i = 0; i < missing.size(); ++i) {
      counters.component_row_edges += rows[i].size();
      const PairKey key{missing[i].first, missing[i].second.identity()};
      tables.components.try_emplace(key, ComponentRow{missing[i].second, std::move(rows[i])});
    }
    counters.component_rows += missing.size();
    counters.component_compute_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }

  const auto t = Clock::now();
  std::vector<PrescannedSupportState> out(wave.size());
  const SupportTables& read_only = tables;
  tbb::enumerable_thread_specific<ParallelSupportScanScratch> scratches(
      [&] { return ParallelSupportScanScratch(tables.dense_bound); });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, wave.size()), [&](const tbb::blocked_range<size_t>& r) {
    ParallelSupportScanScratch& scratch = scratches.local();
    for (size_t i = r.begin(); i != r.end(); ++i) {
      out[i] = prescan_one(read_only, scratch, wave[i].first, std::move(wave[i].second));
    }
  });
  counters.state_aggregate_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  return out;
}

}  // namespace zorvane::parser_dwa::support_det

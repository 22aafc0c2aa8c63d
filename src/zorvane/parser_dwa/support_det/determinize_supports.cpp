// The sequential core of support-mode determinisation: configuration, the
// worklist loop, scanning, per-label processing, epsilon closures, deferred
// edge unions and their materialisation. The parallel frontier and the
// final-weight groups live in their own files.
#include "zorvane/parser_dwa/support_det/determinize_supports.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/support_det/support_tables.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa {

namespace sw = util::switches;
using Clock = std::chrono::steady_clock;

void add_target_contribution(TargetContributions& list, uint32_t target, const Weight& weight) {
  if (weight.is_empty()) return;
  for (auto& [t, w] : list) {
    if (t == target) {
      w = Weight::union_(w, weight);
      return;
    }
  }
  list.emplace_back(target, weight);
}

void add_target_contribution_profiled(TargetContributions& list, uint32_t target, const Weight& weight,
                                      ParserDwaDeterminizeDetail* detail) {
  if (detail == nullptr || weight.is_empty()) {
    add_target_contribution(list, target, weight);
    return;
  }
  const uint64_t before = list.size();
  add_target_contribution(list, target, weight);
  const uint64_t after = list.size();
  if (after > before) {
    ++detail->target_contribution_pushes;
  } else {
    ++detail->target_contribution_merges;
  }
  detail->target_contrib_len_before_sum += before;
  detail->target_contrib_len_after_sum += after;
  detail->target_contrib_len_before_max = std::max(detail->target_contrib_len_before_max, before);
  detail->target_contrib_len_after_max = std::max(detail->target_contrib_len_after_max, after);
}

void merge_sorted_target_contributions(TargetContributions& list, uint64_t* merge_counter) {
  if (list.size() < 2) return;
  size_t kept = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].first == list[kept].first) {
      list[kept].second = Weight::union_(list[kept].second, list[i].second);
      if (merge_counter != nullptr) ++*merge_counter;
    } else {
      ++kept;
      if (kept != i) list[kept] = std::move(list[i]);
    }
  }
  list.resize(kept + 1);
}

FinalWeightSignature final_weight_signature(std::span<const std::pair<uintptr_t, uintptr_t>> pairs) {
  FinalWeightSignature out(pairs.begin(), pairs.end());
  if (out.size() <= 20) {
    for (size_t i = 1; i < out.size(); ++i) {
      for (size_t j = i; j > 0 && out[j] < out[j - 1]; --j) std::swap(out[j], out[j - 1]);
    }
  } else {
    std::sort(out.begin(), out.end());
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool parser_support_defer_edge_unions_enabled(size_t nwa_state_count) {
  if (sw::disable_parser_support_defer_edge_unions()) return false;
  if (tbb::this_task_arena::max_concurrency() < 2) return false;
  if (sw::parser_support_defer_edge_unions()) return true;
  return nwa_state_count >= 512;
}

namespace support_det {

void SingletonIndex::init(size_t nwa_states, bool dense) {
  dense_.assign(dense ? nwa_states : 0, Slot{});
  sparse_.clear();
}

std::optional<uint32_t> SingletonIndex::find(uint32_t q, uintptr_t weight) const {
  if (q < dense_.size() && dense_[q].occupied && dense_[q].weight == weight) return dense_[q].state;
  auto it = sparse_.find(PairKey{q, weight});
  if (it == sparse_.end()) return std::nullopt;
  return it->second;
}

void SingletonIndex::insert(uint32_t q, uintptr_t weight, uint32_t state) {
  if (q < dense_.size() && !dense_[q].occupied) {
    dense_[q] = Slot{true, weight, state};
    return;
  }
  sparse_.emplace(PairKey{q, weight}, state);
}

std::vector<ComponentEdge> compute_component_row(const NWA& nwa, uint32_t q, const Weight& w,
                                                 weight::ScopedWeightOpCache& cache) {
  ZORVANE_ASSERT(q < nwa.num_states(), "support determinizer: NWA state {} out of range", q);
  std::vector<ComponentEdge> row;
  for (const auto& [label, edges] : nwa.states()[q].transitions) {
    for (const auto& e : edges) {
      Weight x = cache.intersection(w, e.weight);
      if (!x.is_empty()) row.push_back(ComponentEdge{label, e.target, std::move(x)});
    }
  }
  return row;
}

void sort_contributions_by_target(TargetContributions& list) {
  auto less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (list.size() <= 20) {
    for (size_t i = 1; i < list.size(); ++i) {
      for (size_t j = i; j > 0 && less(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
    }
  } else {
    std::sort(list.begin(), list.end(), less);
  }
}

}  // namespace support_det

namespace {

using namespace support_det;

struct SummaryProfile {
  uint64_t waves = 0, wave_states = 0, component_refs = 0, component_rows = 0, component_row_edges = 0, labels = 0,
           label_contribs = 0, singleton_no_epsilon = 0, closure_hits = 0, parallel_closure_hits = 0,
           closure_misses = 0, subset_hits = 0, parallel_subset_hits = 0, subset_misses = 0;
  double component_key_ms = 0, component_compute_ms = 0, state_aggregate_ms = 0, serial_scan_ms = 0,
         label_process_ms = 0, deferred_union_ms = 0, transition_materialize_ms = 0, final_weights_ms = 0;
};

using JobKey = absl::InlinedVector<uintptr_t, 16>;

struct UnionJob {
  absl::InlinedVector<Weight, 8> weights;
};

class SupportDeterminizer {
 public:
  SupportDeterminizer(const NWA& nwa, uint32_t label_count, std::optional<bool> defer_mode,
                      std::optional<bool> singleton_mode, std::optional<bool> subset_mode)
      : nwa_(nwa) {
    const size_t n = nwa.num_states();
    tables_.nwa = &nwa;
    tables_.label_count = label_count;
    // Step 1: the resolved flags, in the documented order.
    if (singleton_mode) {
      tables_.singleton_normalize = *singleton_mode;
    } else if (sw::disable_parser_support_normalize_singletons()) {
      tables_.singleton_normalize = false;
    } else if (sw::parser_support_normalize_singletons()) {
      tables_.singleton_normalize = true;
    } else {
      tables_.singleton_normalize = n >= sw::parser_support_normalize_singleton_min_nwa_states();
    }
    if (subset_mode) {
      subset_normalize_ = *subset_mode;
    } else {
      subset_normalize_ = !sw::disable_parser_support_normalize_subsets() && sw::parser_support_normalize_subsets();
    }
    const bool dense = n >= sw::parser_singleton_dense_min_nwa_states() && !sw::disable_parser_singleton_dense_cache();
    tables_.singletons.init(n, dense);
    closure_op_cache_ = !sw::disable_parser_epsilon_closure_weight_cache();
    flat_closure_ = !sw::disable_flat_canonical_epsilon_closure();
    detail_on_ = ParserDwaDeterminizeDetail::enabled();
    tables_.component_cache =
        !detail_on_ && n >= sw::parser_support_component_cache_min_nwa_states() &&
        !sw::disable_parser_support_component_cache();
    ordered_key_ = !sw::disable_ordered_union_cache_key();
    tables_.deferring = defer_mode ? *defer_mode : parser_support_defer_edge_unions_enabled(n);
    if (!detail_on_ && tbb::this_task_arena::max_concurrency() >= 2) {
      frontier_ = n >= sw::parser_support_parallel_min_nwa_states() && !sw::disable_parser_support_parallel_frontier();
    }
    const auto min_frontier = sw::parser_support_parallel_min_frontier();
    min_frontier_ = min_frontier && *min_frontier >= 2 ? *min_frontier : 16;
    wave_size_ = sw::parser_support_parallel_wave();
    summary_on_ = compile_profile_enabled() && !detail_on_;

    // Labels at or past the largest stack-symbol label the NWA uses never
    // reach a dense row, so the rows stop there whatever `label_count` says.
    uint32_t bound = 0;
    for (const auto& st : nwa.states()) {
      for (const auto& [label, edges] : st.transitions) {
        if (label >= 0 && static_cast<uint64_t>(label) < label_count) {
          bound = std::max(bound, static_cast<uint32_t>(label) + 1);
        }
      }
    }
    dense_bound_ = bound;
    tables_.dense_bound = bound;
    rows_.resize(bound);
    touched_.assign(bound, 0);
    if (flat_closure_) slots_.resize(n);
  }

  DeterminizedDwaWithSupports run() {
    const auto start_time = Clock::now();
    start_state();
    while (true) {
      maybe_start_wave();
      if (!prescanned_.empty()) {
        PrescannedSupportState p = std::move(prescanned_.front());
        prescanned_.pop_front();
        process_prescanned(std::move(p));
        continue;
      }
      if (worklist_.empty()) break;
      ZORVANE_ASSERT(!worklist_.empty(), "support determinizer worklist unexpectedly empty");
      auto [source, entries] = std::move(worklist_.front());
      worklist_.pop_front();
      process_state(source, std::move(entries));
    }
    if (tables_.deferring) materialize_deferred();
    const auto final_start = Clock::now();
    apply_interned_final_weights(nwa_, final_list_, out_.dwa, detail_on_ ? &detail_ : nullptr);
    summary_.final_weights_ms = util_ms(final_start);
    emit_profiles(start_time);
    return std::move(out_);
  }

 private:
  static double util_ms(Clock::time_point t) { return elapsed_ms(t); }

  // Step 2.
  void start_state() {
    EntryList entries;
    const auto& starts = nwa_.start_states();
    if (starts.size() == 1 && starts[0] < nwa_.num_states() && nwa_.states()[starts[0]].epsilons.empty()) {
      entries.emplace_back(starts[0], tables_.full);
    } else if (!starts.empty()) {
      TargetContributions c;
      for (uint32_t s : starts) c.emplace_back(s, tables_.full);
      entries = closure_map(c);
    }
    for (const auto& [q, w] : entries) ZORVANE_ASSERT(q < nwa_.num_states(), "support determinizer: start state {} out of range", q);
    out_.supports.push_back(support_of(entries));
    keep(entries);
    if (entries.size() == 1) {
      tables_.singletons.insert(entries[0].first, entries[0].second.identity(), 0);
    }
    subset_map_.emplace(state_key(entries), 0);
    worklist_.emplace_back(0, std::move(entries));
  }

  static std::vector<uint32_t> support_of(const EntryList& entries) {
    std::vector<uint32_t> s;
    s.reserve(entries.size());
    for (const auto& e : entries) s.push_back(e.first);
    return s;
  }
  static StateKey state_key(const EntryList& entries) {
    StateKey k;
    k.reserve(entries.size());
    for (const auto& [q, w] : entries) k.emplace_back(q, w.identity());
    return k;
  }
  void keep(const EntryList& entries) {
    for (const auto& e : entries) keep_alive_.push_back(e.second);
  }

  void record_final_entries(uint32_t source, const EntryList& entries) {
    FinalListElement el;
    el.state = source;
    for (const auto& [q, w] : entries) {
      if (nwa_.states()[q].final_weight) el.entries.emplace_back(q, w);
    }
    if (!el.entries.empty()) final_list_.push_back(std::move(el));
  }

  // Step 3 for a worklist state.
  void process_state(uint32_t source, EntryList entries) {
    if (detail_on_) ++detail_.states_processed;
    record_final_entries(source, entries);
    const auto scan_start = Clock::now();
    if (summary_on_) summary_.component_refs += entries.size();
    for (const auto& [q, w] : entries) scan_entry(q, w);
    const double scan_ms = util_ms(scan_start);
    summary_.serial_scan_ms += scan_ms;
    if (detail_on_) detail_.intersection_scan_ms += scan_ms;

    const auto label_start = Clock::now();
    for (Label label : touched_list_) {
      TargetContributions c = std::move(rows_[label]);
      rows_[label].clear();
      touched_[label] = 0;
      process_label(source, label, std::move(c));
    }
    touched_list_.clear();
    if (!default_row_.empty()) {
      TargetContributions c = std::move(default_row_);
      default_row_.clear();
      process_label(source, kDefaultLabel, std::move(c));
    }
    if (!other_rows_.empty()) {
      auto others = std::move(other_rows_);
      other_rows_.clear();
      for (auto& [label, c] : others) process_label(source, label, std::move(c));
    }
    const double label_ms = util_ms(label_start);
    summary_.label_process_ms += label_ms;
    if (detail_on_) detail_.label_processing_ms += label_ms;
  }

  void file(Label label, uint32_t target, Weight x) {
    ZORVANE_ASSERT(target < nwa_.num_states(), "support determinizer: NWA state {} out of range", target);
    if (detail_on_) {
      const uint64_t len = label >= 0 && static_cast<uint32_t>(label) < dense_bound_ ? rows_[label].size() : 0;
      ++detail_.target_contribution_pushes;
      detail_.target_contrib_len_before_sum += len;
      detail_.target_contrib_len_after_sum += len + 1;
      detail_.target_contrib_len_before_max = std::max(detail_.target_contrib_len_before_max, len);
      detail_.target_contrib_len_after_max = std::max(detail_.target_contrib_len_after_max, len + 1);
    }
    if (label >= 0 && static_cast<uint32_t>(label) < dense_bound_) {
      if (!touched_[label]) {
        touched_[label] = 1;
        touched_list_.push_back(label);
      }
      rows_[label].emplace_back(target, std::move(x));
    } else if (label == kDefaultLabel) {
      default_row_.emplace_back(target, std::move(x));
    } else {
      other_rows_[label].emplace_back(target, std::move(x));
    }
  }

  // Step 4.
  void scan_entry(uint32_t q, const Weight& w) {
    ZORVANE_ASSERT(q < nwa_.num_states(), "support determinizer: NWA state {} out of range", q);
    if (detail_on_) {
      if (component_pairs_.insert(PairKey{q, w.identity()}).second) {
        keep_alive_.push_back(w);
        for (const auto& [label, edges] : nwa_.states()[q].transitions) unique_scans_ += edges.size();
      }
      ++component_entries_;
    }
    if (tables_.component_cache) {
      auto it = tables_.components.find(PairKey{q, w.identity()});
      if (it == tables_.components.end()) {
        ComponentRow row{w, compute_component_row(nwa_, q, w, op_cache_)};
        it = tables_.components.emplace(PairKey{q, w.identity()}, std::move(row)).first;
      }
      for (const ComponentEdge& e : it->second.edges) file(e.label, e.target, e.weight);
      return;
    }
    for (const auto& [label, edges] : nwa_.states()[q].transitions) {
      for (const auto& e : edges) {
        Weight x = op_cache_.intersection(w, e.weight);
        if (detail_on_) {
          ++detail_.outgoing_transitions_scanned;
          ++detail_.intersection_calls;
        }
        if (x.is_empty()) continue;
        if (detail_on_) ++detail_.nonempty_intersections;
        file(label, e.target, std::move(x));
      }
    }
  }

  uint32_t new_state(EntryList entries, StateKey key) {
    const uint32_t id = out_.dwa.add_state();
    keep(entries);
    if (entries.size() == 1) {
      tables_.singletons.insert(entries[0].first, entries[0].second.identity(), id);
    }
    subset_map_.emplace(std::move(key), id);
    out_.supports.push_back(support_of(entries));
    worklist_.emplace_back(id, std::move(entries));
    return id;
  }

  void count_subset(bool hit) {
    if (hit) {
      ++summary_.subset_hits;
      if (detail_on_) ++detail_.subset_intern_hits;
    } else {
      ++summary_.subset_misses;
      if (detail_on_) ++detail_.subset_intern_misses;
    }
  }

  // The state of a one-pair entry list, created on a miss.
  uint32_t singleton_target(uint32_t q, const Weight& w) {
    if (auto hit = tables_.singletons.find(q, w.identity())) {
      count_subset(true);
      return *hit;
    }
    count_subset(false);
    EntryList e{{q, w}};
    StateKey key = state_key(e);
    return new_state(std::move(e), std::move(key));
  }

  void emit(uint32_t source, Label label, uint32_t target, DeferredEdgeWeight edge) {
    const auto t = Clock::now();
    if (tables_.deferring) {
      deferred_.push_back(DeferredTransition{std::move(edge), source, label, target});
    } else {
      ZORVANE_ASSERT(edge.direct.has_value(), "eager support edge union must exist");
      out_.dwa.add_transition(source, label, target, std::move(*edge.direct));
    }
    if (detail_on_) detail_.add_transition_ms += util_ms(t);
  }

  // Step 5.
  void process_label(uint32_t source, Label label, TargetContributions c) {
    if (c.empty()) return;
    ++summary_.labels;
    summary_.label_contribs += c.size();
    if (detail_on_) {
      ++detail_.labels_processed;
      detail_.label_contribs_sum += c.size();
      detail_.label_contribs_max = std::max<uint64_t>(detail_.label_contribs_max, c.size());
    }
    auto t0 = Clock::now();
    sort_contributions_by_target(c);
    merge_sorted_target_contributions(c, detail_on_ ? &detail_.target_contribution_merges : nullptr);
    if (detail_on_) detail_.contribution_sort_ms += util_ms(t0);

    // 5.3: a singleton without epsilon edges skips the closure cache.
    if (c.size() == 1 && nwa_.states()[c[0].first].epsilons.empty()) {
      const auto& [t, w] = c[0];
      ++summary_.singleton_no_epsilon;
      t0 = Clock::now();
      const uint32_t target = singleton_target(t, tables_.singleton_normalize ? tables_.full : w);
      if (detail_on_) detail_.subset_map_lookup_ms += util_ms(t0);
      emit(source, label, target, DeferredEdgeWeight{w, 0});
      return;
    }

    // 5.4: the closure cache.
    t0 = Clock::now();
    ClosureKey multi_key;
    if (c.size() > 1) {
      for (const auto& [t, w] : c) multi_key.emplace_back(t, w.identity());
      if (detail_on_) ++detail_.subset_key_constructions;
    }
    if (detail_on_) detail_.closure_key_ms += util_ms(t0);
    t0 = Clock::now();
    const CachedClosure* hit = nullptr;
    if (c.size() == 1) {
      auto it = tables_.single_closures.find(PairKey{c[0].first, c[0].second.identity()});
      if (it != tables_.single_closures.end()) hit = &it->second;
    } else {
      auto it = tables_.multi_closures.find(multi_key);
      if (it != tables_.multi_closures.end()) hit = &it->second;
    }
    if (detail_on_) detail_.closure_lookup_ms += util_ms(t0);
    if (hit != nullptr) {
      ++summary_.closure_hits;
      if (detail_on_) ++detail_.closure_cache_hits;
      emit(source, label, hit->target, hit->edge);
      return;
    }
    ++summary_.closure_misses;
    if (detail_on_) ++detail_.closure_cache_misses;

    // 5.5 / 5.6: the edge union.
    t0 = Clock::now();
    DeferredEdgeWeight edge;
    if (tables_.deferring) {
      edge = deferred_union(c);
    } else {
      std::optional<Weight> u = eager_union(c);
      if (!u) return;
      edge.direct = std::move(*u);
    }
    if (detail_on_) detail_.edge_weight_union_ms += util_ms(t0);

    // 5.7: the closure.
    t0 = Clock::now();
    EntryList e = flat_closure_ ? closure_flat(c) : closure_map(c);
    if (detail_on_) detail_.local_epsilon_closure_miss_ms += util_ms(t0);

    // 5.8: normalisation.
    if (tables_.singleton_normalize && e.size() == 1) {
      edge = DeferredEdgeWeight{e[0].second, 0};
      e[0].second = tables_.full;
    } else if (subset_normalize_ && e.size() >= 2) {
      absl::InlinedVector<Weight, 8> ws;
      for (const auto& p : e) ws.push_back(p.second);
      Weight u = Weight::union_all_direct(ws);
      if (u.is_empty()) return;
      edge = DeferredEdgeWeight{std::move(u), 0};
    }

    // 5.9: the target state.
    uint32_t target;
    t0 = Clock::now();
    if (e.size() == 1) {
      target = singleton_target(e[0].first, e[0].second);
    } else {
      StateKey key = state_key(e);
      if (detail_on_) ++detail_.subset_key_constructions;
      auto it = subset_map_.find(key);
      if (it != subset_map_.end()) {
        count_subset(true);
        target = it->second;
      } else {
        count_subset(false);
        target = new_state(std::move(e), std::move(key));
      }
    }
    if (detail_on_) detail_.subset_map_lookup_ms += util_ms(t0);

    // 5.10: emit, and remember the closure.
    CachedClosure cached{edge, target};
    for (const auto& p : c) keep_alive_.push_back(p.second);
    if (c.size() == 1) {
      tables_.single_closures.emplace(PairKey{c[0].first, c[0].second.identity()}, std::move(cached));
    } else {
      tables_.multi_closures.emplace(std::move(multi_key), std::move(cached));
    }
    emit(source, label, target, std::move(edge));
  }

  std::optional<Weight> eager_union(const TargetContributions& c) {
    std::vector<const Weight*> ws;
    for (const auto& p : c) {
      if (p.second.is_full()) return tables_.full;
      if (!p.second.is_empty()) ws.push_back(&p.second);
    }
    if (ws.empty()) return std::nullopt;
    if (ws.size() == 1) return *ws[0];
    JobKey key;
    for (const Weight* w : ws) key.push_back(w->identity());
    if (!ordered_key_) {
      std::sort(key.begin(), key.end());
      key.erase(std::unique(key.begin(), key.end()), key.end());
    }
    union_key_len_sum_ += key.size();
    union_key_len_max_ = std::max<uint64_t>(union_key_len_max_, key.size());
    if (key.size() == 1) return *ws[0];
    auto it = union_cache_.find(key);
    if (it != union_cache_.end()) {
      ++union_hits_;
      return it->second;
    }
    ++union_misses_;
    const auto t = Clock::now();
    Weight u;
    if (sw::disable_parser_support_direct_union()) {
      u = Weight::union_all(std::span<const Weight* const>(ws));
    } else if (sw::parser_support_direct_union() || ws.size() >= 5) {
      u = Weight::union_all_direct(std::span<const Weight* const>(ws));
    } else {
      u = Weight::union_all(std::span<const Weight* const>(ws));
    }
    if (detail_on_) union_ms_ += util_ms(t);
    for (const Weight* w : ws) keep_alive_.push_back(*w);
    union_cache_.emplace(std::move(key), u);
    if (u.is_empty()) return std::nullopt;
    return u;
  }

  DeferredEdgeWeight deferred_union(const TargetContributions& c) {
    for (const auto& p : c) {
      if (p.second.is_full()) return DeferredEdgeWeight{tables_.full, 0};
    }
    if (c.size() == 1) return DeferredEdgeWeight{c[0].second, 0};
    JobKey key;
    for (const auto& p : c) key.push_back(p.second.identity());
    union_key_len_sum_ += key.size();
    union_key_len_max_ = std::max<uint64_t>(union_key_len_max_, key.size());
    auto [it, fresh] = job_index_.try_emplace(std::move(key), static_cast<uint32_t>(jobs_.size()));
    if (fresh) {
      ++union_misses_;
      UnionJob job;
      for (const auto& p : c) job.weights.push_back(p.second);
      jobs_.push_back(std::move(job));
    } else {
      ++union_hits_;
    }
    return DeferredEdgeWeight{std::nullopt, it->second};
  }

  // Step 6, flat form.
  EntryList closure_flat(const TargetContributions& c) {
    closure_queue_.clear();
    members_.clear();
    for (const auto& [t, w] : c) {
      slots_[t] = w;
      closure_queue_.push_back(t);
      members_.push_back(t);
    }
    for (size_t head = 0; head < closure_queue_.size(); ++head) {
      const uint32_t s = closure_queue_[head];
      const Weight w = *slots_[s];
      for (const auto& e : nwa_.states()[s].epsilons) {
        ZORVANE_ASSERT(e.target < nwa_.num_states(), "support determinizer: NWA state {} out of range", e.target);
        Weight x = closure_op_cache_ ? op_cache_.intersection(w, e.weight) : Weight::intersection(w, e.weight);
        if (x.is_empty()) continue;
        auto& slot = slots_[e.target];
        if (!slot) {
          slot = std::move(x);
          closure_queue_.push_back(e.target);
          members_.push_back(e.target);
        } else if (!Weight::is_subset(x, *slot)) {
          slot = closure_op_cache_ ? op_cache_.union_(*slot, x) : Weight::union_(*slot, x);
          closure_queue_.push_back(e.target);
        }
      }
    }
    std::sort(members_.begin(), members_.end());
    EntryList out;
    for (uint32_t m : members_) {
      Weight w = std::move(*slots_[m]);
      slots_[m].reset();
      if (!w.is_empty()) out.emplace_back(m, std::move(w));
    }
    return out;
  }

  // Step 6, map form (plain weight operations).
  EntryList closure_map(const TargetContributions& c) {
    absl::flat_hash_map<uint32_t, Weight> slot;
    std::deque<uint32_t> queue;
    for (const auto& [t, w] : c) {
      ZORVANE_ASSERT(t < nwa_.num_states(), "support determinizer: NWA state {} out of range", t);
      slot[t] = w;
      queue.push_back(t);
    }
    while (!queue.empty()) {
      const uint32_t s = queue.front();
      queue.pop_front();
      const Weight w = slot.at(s);
      for (const auto& e : nwa_.states()[s].epsilons) {
        ZORVANE_ASSERT(e.target < nwa_.num_states(), "support determinizer: NWA state {} out of range", e.target);
        Weight x = Weight::intersection(w, e.weight);
        if (x.is_empty()) continue;
        auto it = slot.find(e.target);
        if (it == slot.end()) {
          slot.emplace(e.target, std::move(x));
          queue.push_back(e.target);
        } else if (!Weight::is_subset(x, it->second)) {
          it->second = Weight::union_(it->second, x);
          queue.push_back(e.target);
        }
      }
    }
    EntryList out;
    for (auto& [q, w] : slot) {
      if (!w.is_empty()) out.emplace_back(q, std::move(w));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    return out;
  }

  // ---- the parallel frontier (waves and prescanned states) ----

  void maybe_start_wave() {
    if (!frontier_ || !prescanned_.empty() || worklist_.size() < min_frontier_) return;
    const size_t k = std::min<size_t>(wave_size_, worklist_.size());
    std::vector<std::pair<uint32_t, EntryList>> wave;
    wave.reserve(k);
    uint64_t refs = 0;
    for (size_t i = 0; i < k; ++i) {
      refs += worklist_.front().second.size();
      wave.push_back(std::move(worklist_.front()));
      worklist_.pop_front();
    }
    ++summary_.waves;
    summary_.wave_states += k;
    summary_.component_refs += refs;
    WaveCounters counters;
    auto results = prescan_wave(tables_, std::move(wave), counters);
    summary_.component_rows += counters.component_rows;
    summary_.component_row_edges += counters.component_row_edges;
    summary_.component_key_ms += counters.component_key_ms;
    summary_.component_compute_ms += counters.component_compute_ms;
    summary_.state_aggregate_ms += counters.state_aggregate_ms;
    for (auto& r : results) {
      summary_.parallel_closure_hits += r.parallel_closure_hits;
      summary_.closure_hits += r.parallel_closure_hits;
      summary_.parallel_subset_hits += r.parallel_subset_hits;
      summary_.subset_hits += r.parallel_subset_hits;
      prescanned_.push_back(std::move(r));
    }
  }

  void process_prescanned(PrescannedSupportState p) {
    if (detail_on_) ++detail_.states_processed;
    record_final_entries(p.state, p.entries);
    const auto label_start = Clock::now();
    for (auto& r : p.ready) {
      ++summary_.labels;
      emit(r.source, r.label, r.target, std::move(r.weight));
    }
    for (auto& [label, c] : p.unresolved) process_label(p.state, label, std::move(c));
    summary_.label_process_ms += util_ms(label_start);
  }

  // Step 7.
  void materialize_deferred() {
    auto t = Clock::now();
    std::vector<Weight> results(jobs_.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, jobs_.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) results[i] = Weight::union_all_direct(jobs_[i].weights);
    });
    const double union_ms = util_ms(t);
    summary_.deferred_union_ms += union_ms;
    if (detail_on_) {
      detail_.edge_weight_union_ms += union_ms;
      union_ms_ += union_ms;
    }

    t = Clock::now();
    std::vector<Weight> weights(deferred_.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, deferred_.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const DeferredEdgeWeight& w = deferred_[i].weight;
        if (w.direct) {
          weights[i] = *w.direct;
        } else {
          ZORVANE_ASSERT(w.job < results.size(), "deferred parser support edge must retain its union job");
          weights[i] = results[w.job];
        }
      }
    });
    std::vector<std::vector<uint32_t>> by_state(out_.dwa.num_states());
    for (uint32_t i = 0; i < deferred_.size(); ++i) {
      ZORVANE_ASSERT(deferred_[i].source < by_state.size(), "support determinizer: DWA state {} out of range",
                     deferred_[i].source);
      by_state[deferred_[i].source].push_back(i);
    }
    auto& states = out_.dwa.states_mut();
    out_.dwa.invalidate_graph_caches();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, states.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t s = r.begin(); s != r.end(); ++s) {
        if (by_state[s].empty()) continue;
        weighted_automata::DwaRowMap row;
        for (uint32_t i : by_state[s]) {
          const DeferredTransition& d = deferred_[i];
          row.insert_or_assign(d.label, weighted_automata::WeightedTarget{d.target, weights[i]});
        }
        states[s].transitions = weighted_automata::DwaTransitionMap::owned(std::move(row));
      }
    });
    const double install_ms = util_ms(t);
    summary_.transition_materialize_ms += install_ms;
    if (detail_on_) detail_.add_transition_ms += install_ms;
  }

  void emit_profiles(Clock::time_point) {
    if (detail_on_) {
      detail_.union_cache_hits = union_hits_;
      detail_.union_cache_misses = union_misses_;
      detail_.union_cache_key_len_sum = union_key_len_sum_;
      detail_.union_cache_key_len_max = union_key_len_max_;
      detail_.union_cache_ms = union_ms_;
      detail_.emit("support");
      const uint64_t unique = component_pairs_.size();
      std::fprintf(stderr,
                   "[zorvane/profile][parser_support_components] component_entries=%llu unique_component_pairs=%llu "
                   "pair_reuse=%llu unique_component_transition_scans=%llu actual_transition_scans=%llu\n",
                   static_cast<unsigned long long>(component_entries_), static_cast<unsigned long long>(unique),
                   static_cast<unsigned long long>(component_entries_ > unique ? component_entries_ - unique : 0),
                   static_cast<unsigned long long>(unique_scans_),
                   static_cast<unsigned long long>(detail_.outgoing_transitions_scanned));
      return;
    }
    if (!summary_on_) return;
    const SummaryProfile& p = summary_;
    std::fprintf(stderr,
                 "[zorvane/profile][parser_support_fast] nwa_states=%zu dwa_states=%zu waves=%llu wave_states=%llu "
                 "component_refs=%llu component_rows=%llu component_row_edges=%llu component_cache_entries=%zu "
                 "labels=%llu label_contribs=%llu singleton_no_epsilon=%llu closure_hits=%llu "
                 "parallel_closure_hits=%llu closure_misses=%llu subset_hits=%llu parallel_subset_hits=%llu "
                 "subset_misses=%llu component_key_ms=%.3f component_compute_ms=%.3f state_aggregate_ms=%.3f "
                 "serial_scan_ms=%.3f label_process_ms=%.3f deferred_union_ms=%.3f transition_materialize_ms=%.3f "
                 "final_weights_ms=%.3f\n",
                 nwa_.num_states(), out_.dwa.num_states(), static_cast<unsigned long long>(p.waves),
                 static_cast<unsigned long long>(p.wave_states), static_cast<unsigned long long>(p.component_refs),
                 static_cast<unsigned long long>(p.component_rows),
                 static_cast<unsigned long long>(p.component_row_edges), tables_.components.size(),
                 static_cast<unsigned long long>(p.labels), static_cast<unsigned long long>(p.label_contribs),
                 static_cast<unsigned long long>(p.singleton_no_epsilon),
                 static_cast<unsigned long long>(p.closure_hits),
                 static_cast<unsigned long long>(p.parallel_closure_hits),
                 static_cast<unsigned long long>(p.closure_misses), static_cast<unsigned long long>(p.subset_hits),
                 static_cast<unsigned long long>(p.parallel_subset_hits),
                 static_cast<unsigned long long>(p.subset_misses), p.component_key_ms, p.component_compute_ms,
                 p.state_aggregate_ms, p.serial_scan_ms, p.label_process_ms, p.deferred_union_ms,
                 p.transition_materialize_ms, p.final_weights_ms);
  }

  const NWA& nwa_;
  SupportTables tables_;
  bool subset_normalize_ = false;
  bool closure_op_cache_ = true;
  bool flat_closure_ = true;
  bool detail_on_ = false;
  bool ordered_key_ = true;
  bool frontier_ = false;
  bool summary_on_ = false;
  uint64_t min_frontier_ = 16;
  uint64_t wave_size_ = 2048;
  uint32_t dense_bound_ = 0;

  DeterminizedDwaWithSupports out_;
  absl::flat_hash_map<StateKey, uint32_t> subset_map_;
  std::deque<std::pair<uint32_t, EntryList>> worklist_;
  std::deque<PrescannedSupportState> prescanned_;
  std::vector<FinalListElement> final_list_;
  std::vector<Weight> keep_alive_;
  weight::ScopedWeightOpCache op_cache_;

  // Label rows of the state being expanded.
  std::vector<TargetContributions> rows_;
  std::vector<uint8_t> touched_;
  std::vector<Label> touched_list_;
  TargetContributions default_row_;
  std::map<Label, TargetContributions> other_rows_;

  // Closure scratch (flat form).
  std::vector<std::optional<Weight>> slots_;
  std::vector<uint32_t> closure_queue_;
  std::vector<uint32_t> members_;

  // Edge unions.
  absl::flat_hash_map<JobKey, Weight> union_cache_;
  absl::flat_hash_map<JobKey, uint32_t> job_index_;
  std::vector<UnionJob> jobs_;
  std::vector<DeferredTransition> deferred_;
  uint64_t union_hits_ = 0, union_misses_ = 0, union_key_len_sum_ = 0, union_key_len_max_ = 0;
  double union_ms_ = 0;

  SummaryProfile summary_;
  ParserDwaDeterminizeDetail detail_;
  absl::flat_hash_set<PairKey> component_pairs_;
  uint64_t component_entries_ = 0, unique_scans_ = 0;
};

}  // namespace

DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, uint32_t label_count,
                                                           std::optional<bool> defer_mode,
                                                           std::optional<bool> singleton_mode,
                                                           std::optional<bool> subset_mode) {
  SupportDeterminizer det(nwa, label_count, defer_mode, singleton_mode, subset_mode);
  return det.run();
}

DWA determinize_opaque_stack_symbols(const NWA& nwa, uint32_t label_count) {
  return determinize_with_supports_mode(nwa, label_count, std::nullopt, std::nullopt, std::nullopt).dwa;
}

}  // namespace zorvane::parser_dwa

#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include "zorvane/invariant/check.hpp"

namespace zorvane::compiler::constraint_possible_matches {

void check_trie_walk_depth(uint32_t depth) {
  ZORVANE_ASSERT(depth <= kMaxTrieWalkDepth, "possible-match walk exceeds {} prefix-tree levels", kMaxTrieWalkDepth);
}

void IntervalMapBuilder::append_ranges(std::span<const uint32_t> terminals, std::span<const TokenRange> ranges) {
  if (terminals.empty() || ranges.empty()) return;
  auto [it, inserted] = index_.try_emplace(std::vector<uint32_t>(terminals.begin(), terminals.end()), groups_.size());
  if (inserted) groups_.push_back({std::vector<uint32_t>(terminals.begin(), terminals.end()), {}});
  auto& out = groups_[it->second].ranges;
  for (const auto& [lo, hi] : ranges) {
    if (hi < lo) continue;
    if (!out.empty()) {
      auto& last = out.back();
      const uint32_t reach = last.second == kNone ? kNone : last.second + 1;
      if (reach >= lo) {
        last.second = std::max(last.second, hi);
        continue;
      }
    }
    out.emplace_back(lo, hi);
  }
}

IntervalMap IntervalMapBuilder::finish() && {
  std::erase_if(groups_, [](const TerminalRangeGroup& g) { return g.ranges.empty(); });
  std::sort(groups_.begin(), groups_.end(),
            [](const TerminalRangeGroup& a, const TerminalRangeGroup& b) { return a.terminals < b.terminals; });
  index_.clear();
  return std::move(groups_);
}

uint32_t TerminalSetInterner::intern_vec(std::vector<uint32_t> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (auto it = by_set_.find(list); it != by_set_.end()) return it->second;
  const auto id = static_cast<uint32_t>(sets_.size());
  by_set_.emplace(list, id);
  list.shrink_to_fit();
  sets_.push_back(std::move(list));
  return id;
}

uint32_t TerminalSetInterner::intern_mask(uint64_t low, uint64_t high) {
  if (auto it = by_mask_.find(std::pair(low, high)); it != by_mask_.end()) return it->second;
  std::vector<uint32_t> list;
  for (uint64_t w = low; w != 0; w &= w - 1) list.push_back(static_cast<uint32_t>(std::countr_zero(w)));
  for (uint64_t w = high; w != 0; w &= w - 1) list.push_back(64 + static_cast<uint32_t>(std::countr_zero(w)));
  const uint32_t id = intern_vec(std::move(list));
  by_mask_.emplace(std::pair(low, high), id);
  return id;
}

uint32_t ActiveStateSetInterner::intern_with_state_hash(std::span<const uint32_t> list, uint64_t state_hash) {
  const uint64_t key = state_hash * kHashK + list.size() + kHashG;
  auto& ids = by_key_[key];
  for (uint32_t id : ids) {
    if (std::ranges::equal(lists_[id], list)) return id;
  }
  const auto id = static_cast<uint32_t>(lists_.size());
  lists_.emplace_back(list.begin(), list.end());
  ids.push_back(id);
  return id;
}

void BuildTimings::add(const BuildTimings& o) {
  segment_table_ms += o.segment_table_ms;
  signature_hash_ms += o.signature_hash_ms;
  map_materialize_ms += o.map_materialize_ms;
  child_active_ms += o.child_active_ms;
  recursive_ms += o.recursive_ms;
  reachable_interval_ms += o.reachable_interval_ms;
  child_precompute_ms += o.child_precompute_ms;
  nondefault_build_ms += o.nondefault_build_ms;
  parallel_terminal_sets_clone_ms += o.parallel_terminal_sets_clone_ms;
  parallel_segment_cache_init_ms += o.parallel_segment_cache_init_ms;
  parallel_stamp_alloc_ms += o.parallel_stamp_alloc_ms;
  parallel_child_class_project_ms += o.parallel_child_class_project_ms;
  serial_child_class_project_ms += o.serial_child_class_project_ms;
  parallel_children_built += o.parallel_children_built;
  serial_children_built += o.serial_children_built;
  parallel_empty_children += o.parallel_empty_children;
  serial_empty_children += o.serial_empty_children;
  classes_built += o.classes_built;
  nodes_built += o.nodes_built;
  active_state_rows += o.active_state_rows;
  max_active_states = std::max(max_active_states, o.max_active_states);
  child_edges += o.child_edges;
  max_children_per_node = std::max(max_children_per_node, o.max_children_per_node);
  child_active_state_rows += o.child_active_state_rows;
  segment_calls += o.segment_calls;
  segment_single_byte_calls += o.segment_single_byte_calls;
  segment_multi_byte_calls += o.segment_multi_byte_calls;
  segment_states_requested += o.segment_states_requested;
  segment_cache_hits += o.segment_cache_hits;
  segment_cache_misses += o.segment_cache_misses;
  segment_dense_promotions += o.segment_dense_promotions;
  segment_vector_cache_hits += o.segment_vector_cache_hits;
  segment_vector_cache_misses += o.segment_vector_cache_misses;
  segment_vector_cached_states += o.segment_vector_cached_states;
  segment_dense_hits += o.segment_dense_hits;
  segment_dense_misses += o.segment_dense_misses;
  segment_sparse_hits += o.segment_sparse_hits;
  segment_sparse_misses += o.segment_sparse_misses;
  segment_bytes_scanned += o.segment_bytes_scanned;
  segment_terminal_iters += o.segment_terminal_iters;
  segment_terminal_pushes += o.segment_terminal_pushes;
  segment_mask_accumulations += o.segment_mask_accumulations;
  signature_nodes += o.signature_nodes;
  signature_rows += o.signature_rows;
  signature_child_pairs += o.signature_child_pairs;
  signature_bucket_probes += o.signature_bucket_probes;
  nondefault_rows_built += o.nondefault_rows_built;
  sparse_signature_nodes += o.sparse_signature_nodes;
  sparse_signature_pairs += o.sparse_signature_pairs;
  empty_subtree_edges += o.empty_subtree_edges;
  empty_subtree_rows_skipped += o.empty_subtree_rows_skipped;
}

namespace {

SegmentOutcome step_segment(uint32_t start, std::span<const uint8_t> segment, const SegmentTables& t,
                            SegmentScratch& sc) {
  BuildTimings& c = *sc.counters;
  const auto& columns = *t.columns;
  uint32_t state = start;
  if (t.state_masks != nullptr) {
    uint64_t lo = 0, hi = 0;
    for (uint8_t b : segment) {
      ++c.segment_bytes_scanned;
      const auto& column = columns[b];
      ZORVANE_ASSERT(state < column.size(), "possible-match state {} beyond a transition column", state);
      const uint32_t next = column[state];
      if (next == kNone) return {0, state, sc.interner->intern_mask(lo, hi)};
      const auto [mlo, mhi] = (*t.state_masks)[next];
      c.segment_terminal_iters += std::popcount(mlo) + std::popcount(mhi);
      c.segment_terminal_pushes += std::popcount(mlo & ~lo) + std::popcount(mhi & ~hi);
      ++c.segment_mask_accumulations;
      lo |= mlo;
      hi |= mhi;
      state = next;
    }
    return {1, state, sc.interner->intern_mask(lo, hi)};
  }
  uint32_t& stamp = *sc.terminal_stamp;
  auto& stamps = *sc.terminal_stamps;
  if (++stamp == 0) {
    std::fill(stamps.begin(), stamps.end(), 0);
    stamp = 1;
  }
  std::vector<uint32_t> collected;
  auto finish = [&](uint32_t alive) {
    const uint32_t id = collected.empty() ? 0 : sc.interner->intern_vec(std::move(collected));
    return SegmentOutcome{alive, state, id};
  };
  for (uint8_t b : segment) {
    ++c.segment_bytes_scanned;
    const auto& column = columns[b];
    ZORVANE_ASSERT(state < column.size(), "possible-match state {} beyond a transition column", state);
    const uint32_t next = column[state];
    if (next == kNone) return finish(0);
    const auto& terms = (*t.state_terminals)[next];
    c.segment_terminal_iters += terms.size();
    for (uint32_t term : terms) {
      ZORVANE_ASSERT(term < stamps.size(), "terminal {} beyond the stamp vector", term);
      if (stamps[term] != stamp) {
        stamps[term] = stamp;
        collected.push_back(term);
        ++c.segment_terminal_pushes;
      }
    }
    state = next;
  }
  return finish(1);
}

}  // namespace

std::vector<SegmentOutcome> segment_outcomes_for_states(SegmentOutcomeCache& cache,
                                                        std::span<const uint32_t> active,
                                                        std::span<const uint8_t> segment,
                                                        const SegmentTables& tables, SegmentScratch& scratch,
                                                        uint64_t dense_min, bool use_cache) {
  const auto t0 = scratch.timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  BuildTimings& c = *scratch.counters;
  ++c.segment_calls;
  c.segment_states_requested += active.size();
  std::vector<SegmentOutcome> out;
  out.reserve(active.size());
  if (segment.size() == 1) {
    ++c.segment_single_byte_calls;
    const auto& column = (*tables.columns)[segment[0]];
    for (uint32_t s : active) {
      ZORVANE_ASSERT(s < column.size(), "possible-match state {} beyond a transition column", s);
      const uint32_t t = column[s];
      if (t == kNone) {
        out.push_back({0, s, 0});
      } else {
        out.push_back({1, t, (*tables.state_terminal_set_ids)[t]});
      }
    }
  } else {
    ++c.segment_multi_byte_calls;
    for (uint32_t s : active) {
      if (use_cache) {
        const SegmentOutcome* hit = nullptr;
        if (cache.dense) {
          if (cache.present[s] == 1) hit = &cache.outcomes[s];
          ++(hit ? c.segment_dense_hits : c.segment_dense_misses);
        } else {
          if (auto it = cache.sparse.find(s); it != cache.sparse.end()) hit = &it->second;
          ++(hit ? c.segment_sparse_hits : c.segment_sparse_misses);
        }
        if (hit != nullptr) {
          ++c.segment_cache_hits;
          out.push_back(*hit);
          continue;
        }
        ++c.segment_cache_misses;
      }
      const SegmentOutcome o = step_segment(s, segment, tables, scratch);
      out.push_back(o);
      if (use_cache) {
        if (cache.dense) {
          cache.present[s] = 1;
          cache.outcomes[s] = o;
        } else {
          cache.sparse.emplace(s, o);
          if (dense_min != 0 && cache.sparse.size() >= dense_min) {
            cache.present.assign(tables.num_states, 0);
            cache.outcomes.assign(tables.num_states, SegmentOutcome{});
            for (const auto& [state, outcome] : cache.sparse) {
              cache.present[state] = 1;
              cache.outcomes[state] = outcome;
            }
            cache.sparse.clear();
            cache.dense = true;
            ++c.segment_dense_promotions;
          }
        }
      }
    }
  }
  if (scratch.timed) {
    c.segment_table_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return out;
}

}  // namespace zorvane::compiler::constraint_possible_matches

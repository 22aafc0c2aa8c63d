#include "zorvane/compiler/possible_matches/driver/batched_demand.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::constraint_possible_matches {

void normalize_token_ranges(std::vector<std::pair<uint32_t, uint32_t>>& ranges);

BatchedGroupIndex::BatchedGroupIndex(uint32_t num_states, uint32_t width) {
  if (width <= 8) {
    stride_ = uint64_t{1} << width;
    stamps_.assign(num_states * stride_, 0);
    rows_.assign(num_states * stride_, 0);
  }
}

void BatchedGroupIndex::reset() {
  if (stride_ != 0) {
    if (stamp_ == kNone) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    } else {
      ++stamp_;
    }
  } else if (!hashed_.empty()) {
    hashed_.clear();
  }
}

std::optional<uint32_t> BatchedGroupIndex::find(uint32_t state, const Mask128& pending) const {
  if (stride_ != 0) {
    const uint64_t slot = stride_ * state + pending.lo;
    ZORVANE_ASSERT(slot < stamps_.size(), "batched demand state {} beyond the group index", state);
    if (stamps_[slot] == stamp_) return rows_[slot];
    return std::nullopt;
  }
  if (auto it = hashed_.find(std::tuple(state, pending.lo, pending.hi)); it != hashed_.end()) return it->second;
  return std::nullopt;
}

void BatchedGroupIndex::insert(uint32_t state, const Mask128& pending, uint32_t row) {
  if (stride_ != 0) {
    const uint64_t slot = stride_ * state + pending.lo;
    stamps_[slot] = stamp_;
    rows_[slot] = row;
    return;
  }
  hashed_.emplace(std::tuple(state, pending.lo, pending.hi), row);
}

namespace {

int popcount(const Mask128& m) { return std::popcount(m.lo) + std::popcount(m.hi); }

template <class F>
void for_each_bit(const Mask128& m, F&& f) {
  for (uint64_t w = m.lo; w != 0; w &= w - 1) f(static_cast<uint32_t>(std::countr_zero(w)));
  for (uint64_t w = m.hi; w != 0; w &= w - 1) f(64 + static_cast<uint32_t>(std::countr_zero(w)));
}

}  // namespace

void collect_batched_demand_node(const vocab::VocabPrefixTreeNode& node, std::vector<BatchedDemandGroup> rows,
                                 const BatchedDemandView& view, uint32_t width, std::vector<RangeList>& cells,
                                 BatchedDemandStats& stats, BatchedGroupIndex& index, uint32_t depth) {
  check_trie_walk_depth(depth);
  ++stats.nodes;
  stats.input_groups += rows.size();
  const auto& columns = *view.columns;
  const auto& matched = *view.matched;
  const size_t parent_length = node.prefix.size();
  for (const vocab::VocabPrefixTreeNode& child : node.children) {
    ++stats.child_edges;
    index.reset();
    std::vector<BatchedDemandGroup> child_rows;
    ZORVANE_ASSERT(child.prefix.size() > parent_length, "prefix-tree child is not longer than its parent");
    const std::span<const uint8_t> segment(child.prefix.data() + parent_length, child.prefix.size() - parent_length);
    const lexer::U8Set subtree = lexer::U8Set::from_words(child.subtree_bytes);
    for (const BatchedDemandGroup& row : rows) {
      Mask128 pending = row.pending;
      uint32_t state = row.state;
      auto prune = [&] {
        ++stats.future_prunes;
        stats.future_pruned_origins += row.origins.size();
      };
      if (view.future != nullptr && (pending & (*view.future)[state]).empty()) {
        prune();
        continue;
      }
      Mask128 hit;
      bool stopped = false;
      for (uint8_t b : segment) {
        ++stats.transition_steps;
        ZORVANE_ASSERT(state < columns[b].size(), "batched demand state {} beyond a transition column", state);
        const uint32_t t = columns[b][state];
        if (t == kNone) {
          stopped = true;
          break;
        }
        const Mask128 found = pending & matched[t];
        hit = hit | found;
        state = t;
        if (found == pending) {
          pending = {};
          break;
        }
        pending = pending.without(found);
        if (view.future != nullptr && (pending & (*view.future)[t]).empty()) {
          prune();
          stopped = true;
          break;
        }
      }
      if (!hit.empty()) {
        const auto t0 = std::chrono::steady_clock::now();
        stats.matched_events += popcount(hit);
        for_each_bit(hit, [&](uint32_t bit) {
          for (uint32_t origin : row.origins) {
            ++stats.origin_updates;
            const uint64_t cell = uint64_t{origin} * width + bit;
            ZORVANE_ASSERT(cell < cells.size(), "batched demand output {} beyond the {} cells", cell, cells.size());
            for (const auto& r : child.reachable_token_ids.ranges()) {
              cells[cell].emplace_back(static_cast<uint32_t>(r.lo), static_cast<uint32_t>(r.hi));
              ++stats.range_inserts;
            }
          }
        });
        stats.append_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
      if (pending.empty() || stopped) continue;
      if (((*view.skip)[state] & 1) != 0) continue;
      if (subtree.is_subset((*view.unchanged_bytes)[state])) continue;
      if (view.canonical != nullptr) {
        state = (*view.canonical)[state];
        if (state == kNone) continue;
      }
      if (view.future != nullptr && (pending & (*view.future)[state]).empty()) {
        prune();
        continue;
      }
      if (auto existing = index.find(state, pending); existing.has_value()) {
        ++stats.group_merges;
        auto& origins = child_rows[*existing].origins;
        origins.insert(origins.end(), row.origins.begin(), row.origins.end());
      } else {
        index.insert(state, pending, static_cast<uint32_t>(child_rows.size()));
        child_rows.push_back({row.origins, pending, state});
      }
    }
    stats.output_groups += child_rows.size();
    if (!child_rows.empty()) collect_batched_demand_node(child, std::move(child_rows), view, width, cells, stats, index, depth + 1);
  }
}

IntervalMap interval_map_from_batched_ranges(std::span<RangeList> ranges, std::span<const uint32_t> terminals) {
  std::map<RangeList, std::vector<uint32_t>> by_ranges;
  const size_t n = std::min(ranges.size(), terminals.size());
  for (size_t i = 0; i < n; ++i) {
    normalize_token_ranges(ranges[i]);
    if (ranges[i].empty()) continue;
    by_ranges[std::move(ranges[i])].push_back(terminals[i]);
    ranges[i].clear();
  }
  IntervalMap out;
  for (auto& [key, terms] : by_ranges) out.push_back({std::move(terms), key});
  std::sort(out.begin(), out.end());
  return out;
}

DelayedTerminalDemand delayed_terminal_demand(const lexer::Tokenizer& tokenizer) {
  const uint32_t n = tokenizer.num_states();
  DelayedTerminalDemand out;
  out.demanded = lexer::BitSet(tokenizer.num_terminals());
  for (uint32_t s = 0; s < n; ++s) {
    if (out.demanded.union_intersection_with(tokenizer.matched_terminal_bitset(s),
                                             tokenizer.possible_future_terminals(s))) {
      ++out.delayed_match_count;
    }
  }
  out.future_demand.assign(n, 0);
  out.relevant.assign(n, 0);
  if (!out.demanded.is_empty()) {
    for (uint32_t s = 0; s < n; ++s) {
      const bool future = !tokenizer.possible_future_terminals(s).is_disjoint_prefix(out.demanded);
      out.future_demand[s] = future ? 1 : 0;
      out.relevant[s] = future || !tokenizer.matched_terminal_bitset(s).is_disjoint_prefix(out.demanded) ? 1 : 0;
    }
  }
  return out;
}

uint64_t sparse_root_state_limit() { return util::switches::pm_sparse_root_max_states().value_or(128); }
uint64_t sparse_root_terminal_limit() { return util::switches::pm_sparse_root_max_terminals().value_or(16); }

}  // namespace zorvane::compiler::constraint_possible_matches

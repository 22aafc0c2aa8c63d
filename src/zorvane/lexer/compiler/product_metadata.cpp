// Product state metadata and single-group futures (see product_metadata.hpp).
#include "zorvane/lexer/compiler/product_metadata.hpp"

#include <deque>

#include <thread>
#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {

std::pair<BitSet, BitSet> product_state_metadata_with_layout(
    std::span<const ProductComponent> components,
    const std::vector<std::vector<size_t>>& coordinate_groups, size_t g,
    const ProductStateTuple& tuple) {
  BitSet fin(g);
  BitSet fut(g);
  for (const auto& [c, s] : tuple) {
    ZORVANE_ASSERT(c < components.size() && c < coordinate_groups.size(),
                   "index out of bounds: the len is {} but the index is {}", components.size(), c);
    auto [accepting, live] = product_component_state_flags(components[c], s);
    for (size_t x : coordinate_groups[c]) {
      if (x >= g) continue;
      if (accepting) fin.set(x);
      if (live) fut.set(x);
    }
  }
  return {std::move(fin), std::move(fut)};
}

BitSet product_state_single_visible_finalizer_with_layout(
    std::span<const ProductComponent> components,
    const std::vector<std::vector<size_t>>& coordinate_groups, size_t g,
    const ProductStateTuple& tuple, const GroupRelationTable& exclusions,
    const GroupRelationTable& intersections) {
  std::vector<bool> accepting(g, false);
  for (const auto& [c, s] : tuple) {
    ZORVANE_ASSERT(c < components.size() && c < coordinate_groups.size(),
                   "index out of bounds: the len is {} but the index is {}", components.size(), c);
    bool acc = product_component_state_flags(components[c], s).first;
    for (size_t x : coordinate_groups[c]) {
      if (x < g) accepting[x] = acc;
    }
  }
  auto is_acc = [&](uint32_t x) { return x < g && accepting[x]; };
  bool final = g > 0 && accepting[0];
  if (final) {
    if (auto it = exclusions.find(0); it != exclusions.end()) {
      for (uint32_t x : it->second) {
        if (is_acc(x)) final = false;
      }
    }
  }
  if (final) {
    if (auto it = intersections.find(0); it != intersections.end()) {
      for (uint32_t x : it->second) {
        if (!is_acc(x)) final = false;
      }
    }
  }
  BitSet out(1);
  if (final) out.set(0);
  return out;
}

void set_single_group_futures_from_class_graph(DFA& dfa, const std::vector<ClassRow>& rows) {
  const size_t n = dfa.num_states();
  ZORVANE_ASSERT(n < UINT32_MAX, "product state epoch overflow");
  // Reverse graph without duplicate edges (per-target last-epoch marker).
  std::vector<uint32_t> last_epoch(n, 0);
  std::vector<uint32_t> counts(n + 1, 0);
  for (size_t src = 0; src < rows.size(); ++src) {
    uint32_t epoch = static_cast<uint32_t>(src + 1);
    for (const auto& [c, t] : rows[src]) {
      ZORVANE_ASSERT(t < n, "index out of bounds: the len is {} but the index is {}", n, t);
      if (last_epoch[t] == epoch) continue;
      last_epoch[t] = epoch;
      ++counts[t + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
  std::vector<uint32_t> preds(counts[n]);
  std::vector<uint32_t> fill(counts.begin(), counts.end() - 1);
  std::fill(last_epoch.begin(), last_epoch.end(), 0);
  for (size_t src = 0; src < rows.size(); ++src) {
    uint32_t epoch = static_cast<uint32_t>(src + 1);
    for (const auto& [c, t] : rows[src]) {
      if (last_epoch[t] == epoch) continue;
      last_epoch[t] = epoch;
      preds[fill[t]++] = static_cast<uint32_t>(src);
    }
  }
  std::vector<bool> marked(n, false);
  std::deque<uint32_t> queue;
  const auto& states = dfa.states();
  for (size_t i = 0; i < n; ++i) {
    if (states[i].finalizers.contains(0)) {
      marked[i] = true;
      queue.push_back(static_cast<uint32_t>(i));
    }
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t k = counts[s]; k < counts[s + 1]; ++k) {
      uint32_t p = preds[k];
      if (!marked[p]) {
        marked[p] = true;
        queue.push_back(p);
      }
    }
  }
  for (size_t i = 0; i < rows.size() && i < n; ++i) {
    BitSet fut(1);
    for (const auto& [c, t] : rows[i]) {
      if (marked[t]) {
        fut.set(0);
        break;
      }
    }
    dfa.set_possible_future_group_ids(static_cast<uint32_t>(i), std::move(fut));
  }
}

std::vector<bool> compute_single_group_futures_from_class_graph_csr(
    std::span<const bool> accepting, std::span<const uint32_t> offsets,
    std::span<const uint32_t> targets, size_t yield_interval) {
  const size_t n = accepting.size();
  ZORVANE_ASSERT(offsets.size() == n + 1, "class graph offsets need one entry per state plus one");
  std::vector<uint32_t> head(n, kNoProductState);
  std::vector<uint32_t> edge_src;
  std::vector<uint32_t> edge_next;
  edge_src.reserve(targets.size());
  edge_next.reserve(targets.size());
  std::vector<uint32_t> last_source(n, kNoProductState);
  for (size_t src = 0; src < n; ++src) {
    if (yield_interval > 0 && src % yield_interval == 0) std::this_thread::yield();
    uint32_t lo = offsets[src];
    uint32_t hi = offsets[src + 1];
    ZORVANE_ASSERT(lo <= hi && hi <= targets.size(), "class graph offsets out of order at state {}",
                   src);
    for (uint32_t k = lo; k < hi; ++k) {
      uint32_t t = targets[k];
      ZORVANE_ASSERT(t < n, "index out of bounds: the len is {} but the index is {}", n, t);
      if (last_source[t] == src) continue;
      last_source[t] = static_cast<uint32_t>(src);
      edge_src.push_back(static_cast<uint32_t>(src));
      edge_next.push_back(head[t]);
      head[t] = static_cast<uint32_t>(edge_src.size() - 1);
    }
  }
  std::vector<bool> visited(n, false);
  std::vector<bool> live(n, false);
  std::deque<uint32_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (accepting[i]) {
      visited[i] = true;
      queue.push_back(static_cast<uint32_t>(i));
    }
  }
  size_t pops = 0;
  while (!queue.empty()) {
    if (yield_interval > 0 && pops % yield_interval == 0) std::this_thread::yield();
    ++pops;
    uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t e = head[s]; e != kNoProductState; e = edge_next[e]) {
      uint32_t p = edge_src[e];
      live[p] = true;
      if (!visited[p]) {
        visited[p] = true;
        queue.push_back(p);
      }
    }
  }
  return live;
}

void set_single_group_futures_from_class_graph_csr(DFA& dfa, std::span<const uint32_t> offsets,
                                                   std::span<const uint32_t> targets,
                                                   size_t yield_interval) {
  const auto& states = dfa.states();
  std::vector<uint8_t> acc_bytes(states.size());
  for (size_t i = 0; i < states.size(); ++i) acc_bytes[i] = states[i].finalizers.contains(0);
  std::unique_ptr<bool[]> acc(new bool[states.size()]);
  for (size_t i = 0; i < states.size(); ++i) acc[i] = acc_bytes[i] != 0;
  auto live = compute_single_group_futures_from_class_graph_csr(
      std::span<const bool>(acc.get(), states.size()), offsets, targets, yield_interval);
  for (size_t i = 0; i < live.size(); ++i) {
    BitSet fut(1);
    if (live[i]) fut.set(0);
    dfa.set_possible_future_group_ids(static_cast<uint32_t>(i), std::move(fut));
  }
}

}  // namespace zorvane::lexer

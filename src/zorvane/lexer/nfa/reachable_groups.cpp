// Reachable groups of NFA states and the group sets of one subset.
#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/determinize.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

std::vector<BitSet> reachable_single_group(std::span<const NFAState> states) {
  const size_t n = states.size();
  // Predecessors: epsilon edges first, then byte edges, repeats kept.
  std::vector<std::vector<uint32_t>> preds(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : states[s].epsilon_targets) {
      ZORVANE_ASSERT(t < n, "epsilon target {} out of range for {} states", t, n);
      preds[t].push_back(s);
    }
    for (const auto& tr : states[s].transitions) {
      ZORVANE_ASSERT(tr.second < n, "transition target {} out of range for {} states", tr.second,
                     n);
      preds[tr.second].push_back(s);
    }
  }
  std::vector<uint8_t> mark(n, 0);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (!states[s].finalizers.empty()) {
      mark[s] = 1;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    for (uint32_t p : preds[u]) {
      if (!mark[p]) {
        mark[p] = 1;
        queue.push_back(p);
      }
    }
  }
  std::vector<BitSet> out;
  out.reserve(n);
  for (size_t s = 0; s < n; ++s) {
    BitSet b(1);
    if (mark[s]) b.set(0);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<BitSet> reachable_multi_group(std::span<const NFAState> states, uint64_t g) {
  const size_t n = states.size();
  // 1. Successors: epsilon then byte targets, sorted and deduplicated.
  std::vector<std::vector<uint32_t>> succ(n);
  for (size_t s = 0; s < n; ++s) {
    auto& list = succ[s];
    list.reserve(states[s].epsilon_targets.size() + states[s].transitions.size());
    for (uint32_t t : states[s].epsilon_targets) {
      ZORVANE_ASSERT(t < n, "epsilon target {} out of range for {} states", t, n);
      list.push_back(t);
    }
    for (const auto& tr : states[s].transitions) {
      ZORVANE_ASSERT(tr.second < n, "transition target {} out of range for {} states", tr.second,
                     n);
      list.push_back(tr.second);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  // 2. Tarjan, iteratively; components numbered in completion order.
  std::vector<uint32_t> index(n, kNone), low(n, kNone), comp(n, kNone);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> comp_stack;
  struct Frame {
    uint32_t state;
    uint32_t next;
  };
  std::vector<Frame> frames;
  uint32_t counter = 0;
  uint32_t comp_count = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    index[root] = low[root] = counter++;
    comp_stack.push_back(root);
    on_stack[root] = 1;
    frames.push_back({root, 0});
    while (!frames.empty()) {
      Frame& top = frames.back();
      const uint32_t v = top.state;
      if (top.next < succ[v].size()) {
        const uint32_t w = succ[v][top.next++];
        if (index[w] == kNone) {
          index[w] = low[w] = counter++;
          comp_stack.push_back(w);
          on_stack[w] = 1;
          frames.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        while (true) {
          uint32_t x = comp_stack.back();
          comp_stack.pop_back();
          on_stack[x] = 0;
          comp[x] = comp_count;
          if (x == v) break;
        }
        ++comp_count;
      }
      frames.pop_back();
      if (!frames.empty()) {
        uint32_t p = frames.back().state;
        low[p] = std::min(low[p], low[v]);
      }
    }
  }

  // 3. Groups accepted inside each component.
  std::vector<BitSet> sets(comp_count, BitSet(g));
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t x : states[s].finalizers) {
      if (x < g) sets[comp[s]].set(x);
    }
  }
  // 4. Condensation graph.
  std::vector<std::vector<uint32_t>> csucc(comp_count);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t t : succ[s]) {
      if (comp[s] != comp[t]) csucc[comp[s]].push_back(comp[t]);
    }
  }
  std::vector<uint32_t> out_degree(comp_count);
  std::vector<std::vector<uint32_t>> cpred(comp_count);
  for (uint32_t c = 0; c < comp_count; ++c) {
    auto& list = csucc[c];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out_degree[c] = static_cast<uint32_t>(list.size());
  }
  for (uint32_t c = 0; c < comp_count; ++c) {
    for (uint32_t d : csucc[c]) cpred[d].push_back(c);
  }
  // 5. Propagate from sinks towards sources.
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < comp_count; ++c) {
    if (out_degree[c] == 0) queue.push_back(c);
  }
  while (!queue.empty()) {
    uint32_t c = queue.front();
    queue.pop_front();
    const BitSet copy = sets[c];
    for (uint32_t p : cpred[c]) {
      sets[p].union_with(copy);
      if (--out_degree[p] == 0) queue.push_back(p);
    }
  }
  // 6. Per state.
  std::vector<BitSet> out;
  out.reserve(n);
  for (size_t s = 0; s < n; ++s) out.push_back(sets[comp[s]]);
  return out;
}

}  // namespace

std::vector<BitSet> compute_reachable_groups(std::span<const NFAState> states, uint64_t g) {
  if (states.empty()) return {};
  if (g == 0) return std::vector<BitSet>(states.size(), BitSet(0));
  if (g == 1) return reachable_single_group(states);
  return reachable_multi_group(states, g);
}

std::pair<BitSet, BitSet> compute_subset_metadata(std::span<const NFAState> states,
                                                  std::span<const StateWord> pairs, uint64_t g,
                                                  std::span<const BitSet> reachable_groups,
                                                  const std::vector<uint64_t>* single_final_mask,
                                                  const std::vector<uint64_t>* single_future_mask) {
  if (g != 1) {
    BitSet finalizers(g);
    BitSet futures(g);
    for (const StateWord& p : pairs) {
      uint64_t bits = p.bits;
      while (bits != 0) {
        const uint64_t s = uint64_t{p.word} * 64 + static_cast<uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        ZORVANE_ASSERT(s < states.size() && s < reachable_groups.size(),
                       "subset member {} out of range for {} states", s, states.size());
        for (uint32_t x : states[s].finalizers) {
          if (x < g) finalizers.set(x);
        }
        futures.union_with(reachable_groups[s]);
      }
    }
    return {std::move(finalizers), std::move(futures)};
  }
  ZORVANE_ASSERT(single_final_mask != nullptr, "single-group finalizer mask missing");
  ZORVANE_ASSERT(single_future_mask != nullptr, "single-group future mask missing");
  bool final = false;
  bool future = false;
  for (const StateWord& p : pairs) {
    ZORVANE_ASSERT(p.word < single_final_mask->size(),
                   "subset word {} out of range for the finalizer mask", p.word);
    ZORVANE_ASSERT(p.word < single_future_mask->size(),
                   "subset word {} out of range for the future mask", p.word);
    final = final || (p.bits & (*single_final_mask)[p.word]) != 0;
    future = future || (p.bits & (*single_future_mask)[p.word]) != 0;
    if (final && future) break;
  }
  BitSet finalizers(1);
  BitSet futures(1);
  if (final) finalizers.set(0);
  if (future) futures.set(0);
  return {std::move(finalizers), std::move(futures)};
}

}  // namespace zorvane::lexer

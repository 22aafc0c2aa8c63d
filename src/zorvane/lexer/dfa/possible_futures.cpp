// Recomputation of every state's possible futures: the groups acceptable
// after at least one more byte. Three strategies, chosen by shape:
//   - one group, no epsilon edges: a reverse search, one flag per state;
//   - no epsilon edges otherwise: strongly connected components and a
//     condensation walk, whole sets propagated once per condensation edge;
//   - epsilon edges: per-state closure successors and sweeps to a fixpoint.
#include <algorithm>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {
namespace {

void check_target(uint32_t t, size_t n) {
  ZORVANE_ASSERT(t < n, "lexer DFA transition target {} names no state (state count {})", t, n);
}

// ORs `src` into `dst` over the words both have.
void or_words(BitSet& dst, const BitSet& src) {
  auto d = dst.words_mut();
  auto s = src.words();
  const size_t n = std::min(d.size(), s.size());
  for (size_t i = 0; i < n; ++i) d[i] |= s[i];
}

std::vector<BitSet> component_futures(const std::vector<DFAState>& states, uint64_t groups) {
  const size_t n = states.size();
  // Distinct byte successors, ascending.
  std::vector<std::vector<uint32_t>> succ(n);
  for (size_t i = 0; i < n; ++i) {
    auto& out = succ[i];
    for (const auto& [byte, t] : states[i].transitions) {
      check_target(t, n);
      out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  // Tarjan's algorithm with explicit stacks; components numbered in order of
  // completion.
  constexpr uint32_t kUnvisited = 0xFFFFFFFFu;
  std::vector<uint32_t> index(n, kUnvisited), low(n, 0), comp(n, kUnvisited);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, size_t>> call;  // (state, next successor position)
  uint32_t next_index = 0;
  uint32_t num_comps = 0;
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    call.emplace_back(static_cast<uint32_t>(root), 0);
    index[root] = low[root] = next_index++;
    stack.push_back(static_cast<uint32_t>(root));
    on_stack[root] = true;
    while (!call.empty()) {
      auto& [v, pos] = call.back();
      if (pos < succ[v].size()) {
        const uint32_t w = succ[v][pos++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = true;
          call.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const uint32_t done = v;
      call.pop_back();
      if (low[done] == index[done]) {
        uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp[w] = num_comps;
        } while (w != done);
        ++num_comps;
      }
      if (!call.empty()) {
        const uint32_t parent = call.back().first;
        low[parent] = std::min(low[parent], low[done]);
      }
    }
  }

  std::vector<BitSet> finals(num_comps, BitSet(groups));
  std::vector<uint32_t> size(num_comps, 0);
  std::vector<bool> self_loop(num_comps, false);
  for (size_t s = 0; s < n; ++s) {
    const uint32_t c = comp[s];
    ++size[c];
    for (uint64_t g : states[s].finalizers.iter()) {
      if (g < groups) finals[c].set(g);
    }
    for (const auto& [byte, t] : states[s].transitions) {
      if (t == s) self_loop[c] = true;
    }
  }
  std::vector<BitSet> futures(num_comps, BitSet(groups));
  for (uint32_t c = 0; c < num_comps; ++c) {
    if (size[c] > 1 || self_loop[c]) futures[c] = finals[c];
  }

  // Condensation.
  std::vector<std::vector<uint32_t>> csucc(num_comps);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t t : succ[s]) {
      if (comp[t] != comp[s]) csucc[comp[s]].push_back(comp[t]);
    }
  }
  std::vector<uint32_t> outdeg(num_comps);
  std::vector<std::vector<uint32_t>> cpred(num_comps);
  for (uint32_t c = 0; c < num_comps; ++c) {
    auto& l = csucc[c];
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    outdeg[c] = static_cast<uint32_t>(l.size());
  }
  for (uint32_t c = 0; c < num_comps; ++c) {
    for (uint32_t d : csucc[c]) cpred[d].push_back(c);
  }
  std::vector<uint32_t> queue;
  for (uint32_t c = 0; c < num_comps; ++c) {
    if (outdeg[c] == 0) queue.push_back(c);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t c = queue[head];
    for (uint32_t p : cpred[c]) {
      futures[p].union_with(finals[c]);
      futures[p].union_with(futures[c]);
      if (--outdeg[p] == 0) queue.push_back(p);
    }
  }

  std::vector<BitSet> out;
  out.reserve(n);
  for (size_t s = 0; s < n; ++s) out.push_back(futures[comp[s]]);
  return out;
}

std::vector<BitSet> closure_futures(const DFA& dfa, uint64_t groups) {
  const auto& states = dfa.states();
  const size_t n = states.size();
  std::vector<BitSet> direct(n, BitSet(groups));
  std::vector<std::vector<uint32_t>> succ(n);
  std::vector<uint32_t> seen(n, 0);  // stamp i + 1 marks membership in succ(i)
  // Every singleton closure once, instead of one closure walk per transition.
  const SingletonEpsilonClosures closures = dfa.all_singleton_epsilon_closures();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t self = static_cast<uint32_t>(i);
    for (uint32_t q : closures[i]) {
      for (const auto& [byte, t] : states[q].transitions) {
        check_target(t, n);
        for (uint32_t r : closures[t]) {
          if (seen[r] != self + 1) {
            seen[r] = self + 1;
            succ[i].push_back(r);
          }
          or_words(direct[i], states[r].finalizers);
        }
      }
    }
    std::sort(succ[i].begin(), succ[i].end());
  }
  std::vector<BitSet> futures = direct;
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      BitSet next = direct[i];
      for (uint32_t j : succ[i]) or_words(next, futures[j]);
      if (!(next == futures[i])) {
        futures[i] = std::move(next);
        changed = true;
      }
    }
  }
  return futures;
}

}  // namespace

void DFA::recompute_possible_futures() {
  if (states_.empty()) return;
  const uint64_t groups = num_groups();
  if (!has_epsilon_transitions()) {
    if (groups == 1) {
      recompute_single_group_possible_futures();
      return;
    }
    std::vector<BitSet> futures = component_futures(states_, groups);
    for (size_t i = 0; i < futures.size(); ++i) {
      set_possible_future_group_ids(static_cast<uint32_t>(i), std::move(futures[i]));
    }
    return;
  }
  std::vector<BitSet> futures = closure_futures(*this, groups);
  for (size_t i = 0; i < futures.size(); ++i) {
    set_possible_future_group_ids(static_cast<uint32_t>(i), std::move(futures[i]));
  }
}

void DFA::recompute_single_group_possible_futures() {
  const size_t n = states_.size();
  // Reverse byte graph in compressed form: one source entry per transition.
  std::vector<uint32_t> offsets(n + 1, 0);
  for (const DFAState& s : states_) {
    for (const auto& [byte, t] : s.transitions) {
      check_target(t, n);
      ++offsets[t + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> sources(offsets[n]);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [byte, t] : states_[s].transitions) sources[fill[t]++] = static_cast<uint32_t>(s);
  }

  // Marked: some accepting state is reachable in zero or more bytes.
  std::vector<bool> marked(n, false);
  std::vector<uint32_t> queue;
  for (size_t s = 0; s < n; ++s) {
    if (!states_[s].finalizers.is_empty()) {
      marked[s] = true;
      queue.push_back(static_cast<uint32_t>(s));
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t t = queue[head];
    for (uint32_t k = offsets[t]; k < offsets[t + 1]; ++k) {
      const uint32_t p = sources[k];
      if (!marked[p]) {
        marked[p] = true;
        queue.push_back(p);
      }
    }
  }
  for (size_t s = 0; s < n; ++s) {
    bool flag = false;
    for (const auto& [byte, t] : states_[s].transitions) {
      if (marked[t]) {
        flag = true;
        break;
      }
    }
    BitSet futures(1);
    if (flag) futures.set(0);
    set_possible_future_group_ids(static_cast<uint32_t>(s), std::move(futures));
  }
}

}  // namespace zorvane::lexer

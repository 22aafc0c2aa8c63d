// Epsilon-cycle condensation (Tarjan's method with explicit stacks, so
// epsilon chains of any length cannot overflow the call stack).
#include <algorithm>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();

struct Frame {
  uint32_t state;
  uint32_t next;  // position in the state's epsilon targets
};

}  // namespace

void NFA::condense_epsilon_sccs() {
  const size_t n = states.size();
  if (n <= 1) return;
  ZORVANE_ASSERT(n < kUnvisited, "lexer NFA has too many states: {}", n);
  ZORVANE_ASSERT(start < n, "lexer NFA start {} out of range for {} states", start, n);
  for (const NFAState& st : states) {
    for (uint32_t t : st.epsilon_targets) {
      ZORVANE_ASSERT(t < n, "epsilon target {} out of range for {} states", t, n);
    }
    for (const auto& tr : st.transitions) {
      ZORVANE_ASSERT(tr.second < n, "transition target {} out of range for {} states", tr.second,
                     n);
    }
  }

  std::vector<uint32_t> index(n, kUnvisited);
  std::vector<uint32_t> low(n, kUnvisited);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint64_t> component(n, 0);
  std::vector<uint32_t> comp_stack;
  std::vector<Frame> frames;
  uint32_t index_counter = 0;
  uint64_t component_counter = 0;

  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    frames.push_back({root, 0});
    while (!frames.empty()) {
      Frame& top = frames.back();
      const uint32_t v = top.state;
      if (top.next == 0 && index[v] == kUnvisited) {
        index[v] = low[v] = index_counter++;
        comp_stack.push_back(v);
        on_stack[v] = 1;
      }
      const auto& eps = states[v].epsilon_targets;
      if (top.next < eps.size()) {
        const uint32_t w = eps[top.next];
        ++top.next;
        if (index[w] == kUnvisited) {
          frames.push_back({w, 0});  // invalidates `top`
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        while (true) {
          ZORVANE_ASSERT(!comp_stack.empty(), "epsilon SCC stack underflow");
          const uint32_t x = comp_stack.back();
          comp_stack.pop_back();
          on_stack[x] = 0;
          component[x] = component_counter;
          if (x == v) break;
        }
        ++component_counter;
      }
      frames.pop_back();
      if (!frames.empty()) {
        const uint32_t p = frames.back().state;
        low[p] = std::min(low[p], low[v]);
      }
    }
  }

  if (component_counter == n) return;

  std::vector<NFAState> condensed = build_states(static_cast<size_t>(component_counter));
  for (uint32_t s = 0; s < n; ++s) {
    NFAState& dst = condensed[static_cast<size_t>(component[s])];
    const NFAState& src = states[s];
    dst.finalizers.insert(src.finalizers.begin(), src.finalizers.end());
    for (const auto& [label, t] : src.transitions) {
      dst.transitions.emplace_back(label, static_cast<uint32_t>(component[t]));
    }
    for (uint32_t t : src.epsilon_targets) {
      if (component[t] != component[s]) {
        dst.epsilon_targets.push_back(static_cast<uint32_t>(component[t]));
      }
    }
  }
  for (NFAState& st : condensed) {
    std::sort(st.epsilon_targets.begin(), st.epsilon_targets.end());
    st.epsilon_targets.erase(std::unique(st.epsilon_targets.begin(), st.epsilon_targets.end()),
                             st.epsilon_targets.end());
  }
  const uint32_t new_start = static_cast<uint32_t>(component[start]);
  states = std::move(condensed);
  start = new_start;
}

}  // namespace zorvane::lexer

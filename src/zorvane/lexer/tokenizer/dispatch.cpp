// Dispatch roots: the components that a partitioned tokenizer fans out to
// from state 0, and whether each can be run as a single state.
#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

// Presence switches, read once per process.
bool global_scalar_proof_disabled() {
  static const bool value = util::switches::disable_global_scalar_proof();
  return value;
}
bool global_scalar_proof_asserted() {
  static const bool value = util::switches::assert_global_scalar_proof();
  return value;
}

}  // namespace

std::optional<std::span<const uint32_t>> Tokenizer::deterministic_dispatch_roots() const {
  // State 0 is described by packed metadata first, then a metadata segment at
  // offset 0, then the owned automaton.
  if (num_states() == 0) return std::nullopt;
  std::span<const uint32_t> roots = own_epsilon_targets(0);
  if (roots.size() < 2) return std::nullopt;
  if (transitions_from(0).next()) return std::nullopt;
  for (uint32_t r : roots) {
    if (state_has_epsilon_transitions(r)) return std::nullopt;
  }
  return roots;
}

std::optional<std::shared_ptr<const std::vector<uint32_t>>>
Tokenizer::sorted_deterministic_dispatch_roots() const {
  auto roots = deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  return sorted_dispatch_roots_cache_.get_or_init([&] {
    std::vector<uint32_t> sorted(roots->begin(), roots->end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return std::make_shared<const std::vector<uint32_t>>(std::move(sorted));
  });
}

bool Tokenizer::has_scalar_deterministic_dispatch() const {
  return scalar_deterministic_dispatch_cache_.get_or_init([this] {
    auto roots = deterministic_dispatch_roots();
    if (!roots) return false;
    uint32_t n = num_states();
    std::vector<bool> visited(n, false);
    std::vector<uint32_t> stack(roots->begin(), roots->end());
    while (!stack.empty()) {
      uint32_t s = stack.back();
      stack.pop_back();
      if (s >= n) return false;
      if (visited[s]) continue;
      visited[s] = true;
      if (!owned_by_virtual_runtime(s) && state_has_epsilon_transitions(s)) return false;
      auto it = transitions_from(s);
      while (auto p = it.next()) stack.push_back(p->second);
    }
    return true;
  });
}

std::optional<uint32_t> Tokenizer::terminal_dispatch_root_candidate(uint32_t terminal) const {
  // A terminal that matches the empty word has no root.
  if (state_finalizers(0).contains(terminal)) return std::nullopt;
  if (!has_epsilon_transitions()) return 0u;
  auto roots = deterministic_dispatch_roots();
  if (!roots || roots->empty()) return std::nullopt;
  std::optional<uint32_t> found;
  for (uint32_t r : *roots) {
    if (state_finalizers(r).contains(terminal) || state_futures(r).contains(terminal)) {
      if (found) return std::nullopt;  // not confined to one component
      found = r;
    }
  }
  return found;
}

std::optional<uint32_t> Tokenizer::terminal_scalar_dispatch_root(uint32_t terminal) const {
  auto root = terminal_dispatch_root_candidate(terminal);
  if (!root) return std::nullopt;
  bool scalar;
  // Without run-time lexers, packed epsilon states or automaton epsilon
  // edges, every component is scalar and needs no traversal.
  bool proof_applies = *root < num_states() && owned_automaton_only() &&
                       !dfa_.has_epsilon_transitions();
  if (!global_scalar_proof_disabled() && proof_applies) {
    scalar = true;
  } else {
    scalar = scalar_physical_component_states(*root).has_value();
  }
  if (global_scalar_proof_asserted()) {
    bool exact = scalar_physical_component_states(*root).has_value();
    ZORVANE_ASSERT(scalar == exact, "global scalar proof differs from exact component traversal at {}",
                   *root);
  }
  return scalar ? root : std::nullopt;
}

std::optional<std::vector<uint32_t>> Tokenizer::scalar_physical_component_states(
    uint32_t root) const {
  uint32_t n = num_states();
  absl::flat_hash_set<uint32_t> visited;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    if (!visited.insert(s).second) continue;
    if (s >= n || owned_by_virtual_runtime(s) || state_has_epsilon_transitions(s)) {
      return std::nullopt;
    }
    auto it = transitions_from(s);
    while (auto p = it.next()) stack.push_back(p->second);
  }
  std::vector<uint32_t> out(visited.begin(), visited.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<uint32_t>> Tokenizer::scalar_physical_component_states_bounded(
    uint32_t root, size_t max_states, size_t max_transitions) const {
  if (max_states == 0) return std::nullopt;
  uint32_t n = num_states();
  absl::flat_hash_set<uint32_t> visited{root};
  std::vector<uint32_t> stack{root};
  size_t examined = 0;
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n || owned_by_virtual_runtime(s) || state_has_epsilon_transitions(s)) {
      return std::nullopt;
    }
    auto it = transitions_from(s);
    while (auto p = it.next()) {
      if (examined >= max_transitions) return std::nullopt;
      ++examined;
      if (visited.contains(p->second)) continue;
      if (visited.size() >= max_states) return std::nullopt;
      visited.insert(p->second);
      stack.push_back(p->second);
    }
  }
  std::vector<uint32_t> out(visited.begin(), visited.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::vector<uint32_t>>> Tokenizer::disjoint_dispatch_components() const {
  auto roots = deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  size_t m = num_states();
  if (m == 0) return std::nullopt;
  constexpr uint32_t kUnmarked = 0xFFFFFFFFu;
  constexpr uint32_t kStartMark = 0xFFFFFFFEu;
  std::vector<uint32_t> owner(m, kUnmarked);
  owner[0] = kStartMark;
  std::vector<std::vector<uint32_t>> components;
  components.reserve(roots->size());
  for (size_t i = 0; i < roots->size(); ++i) {
    auto mark = static_cast<uint32_t>(i);
    uint32_t root = (*roots)[i];
    if (root >= m || owner[root] != kUnmarked) return std::nullopt;
    std::vector<uint32_t> states;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
      uint32_t s = stack.back();
      stack.pop_back();
      if (s >= m) return std::nullopt;
      if (owner[s] == mark) continue;
      if (owner[s] != kUnmarked) return std::nullopt;
      owner[s] = mark;
      states.push_back(s);
      // Byte targets through the tokenizer (a compressed segment holds the
      // transitions of its states), epsilon edges from the automaton.
      auto it = transitions_from(s);
      while (auto p = it.next()) stack.push_back(p->second);
      const auto eps = own_epsilon_targets(s);
      stack.insert(stack.end(), eps.begin(), eps.end());
    }
    std::sort(states.begin(), states.end());
    components.push_back(std::move(states));
  }
  return components;
}

}  // namespace zorvane::lexer

// Lexer DFA minimisation: reachability, finalizer partition, topology
// pre-refinement, Hopcroft refinement and the rebuilds from blocks.
#include "zorvane/lexer/nfa/minimize.hpp"

#include <algorithm>
#include <numeric>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kNoComponent = 0xFFFFFFFFu;
constexpr uint32_t kForeignClassBit = 0x80000000u;

void check_target(uint64_t t, uint64_t n, uint64_t source) {
  ZORVANE_ASSERT(t < n, "index out of range: transition target {} of state {} (len {})", t,
                 source, n);
}

// Moves the block holding state 0 to the front (a swap) after dropping
// empty blocks, and maps every state to its block number.
StateMapping order_blocks_and_map(std::vector<StateBlock>& blocks, uint64_t n) {
  std::erase_if(blocks, [](const StateBlock& b) { return b.empty(); });
  for (size_t j = 0; j < blocks.size(); ++j) {
    if (std::find(blocks[j].begin(), blocks[j].end(), 0u) != blocks[j].end()) {
      if (j != 0) std::swap(blocks[0], blocks[j]);
      break;
    }
  }
  StateMapping mapping(static_cast<size_t>(n), 0);
  for (uint32_t j = 0; j < blocks.size(); ++j) {
    for (uint32_t s : blocks[j]) {
      ZORVANE_ASSERT(s < n, "index out of range: block state {} (len {})", s, n);
      mapping[s] = j;
    }
  }
  return mapping;
}

// The blocks to rebuild from, for an automaton without epsilon edges and
// with at least two states. `always_refine_with_self_loop` selects the owned
// variant, which refines even when every finalizer block is a singleton.
std::vector<StateBlock> choose_blocks(const DFA& u, bool always_refine_with_self_loop) {
  StatePartition p = partition_by_finalizers(u);
  if (u.derived_stats().has_self_loop) {
    const bool any_pair = std::any_of(p.blocks.begin(), p.blocks.end(),
                                      [](const StateBlock& b) { return b.size() >= 2; });
    if (any_pair || always_refine_with_self_loop) {
      return hopcroft_refine_partition(u, std::move(p.state_to_block), std::move(p.blocks));
    }
    return std::move(p.blocks);
  }
  TopologyPrerefinement t = topology_prerefine_partition(u, p.state_to_block);
  if (auto* fin = std::get_if<TopologyFinal>(&t)) return std::move(fin->blocks);
  ZORVANE_ASSERT(std::holds_alternative<TopologyRefined>(t),
                 "topology pre-refinement unusable without a self-loop");
  return hopcroft_refine_partition(u, std::move(p.state_to_block), std::move(p.blocks));
}

}  // namespace

DFA minimize(const DFA& dfa) {
  if (dfa.has_epsilon_transitions()) return dfa;
  return minimize_impl(dfa).first;
}

std::pair<DFA, StateMapping> minimize_with_state_mapping(const DFA& dfa) {
  if (dfa.has_epsilon_transitions()) {
    StateMapping identity(dfa.states().size());
    std::iota(identity.begin(), identity.end(), 0u);
    return {dfa, std::move(identity)};
  }
  return minimize_impl(dfa);
}

std::pair<DFA, StateMapping> minimize_impl(const DFA& dfa) {
  if (dfa.states().empty()) return {dfa, {}};
  const uint32_t root = 0;
  auto [u, reach] = remove_unreachable_states_with_roots_with_mapping(dfa, {&root, 1});
  clear_possible_futures_for_minimization(u);
  if (u.states().size() < 2) {
    u.recompute_possible_futures();
    return {std::move(u), std::move(reach)};
  }
  std::vector<StateBlock> blocks = choose_blocks(u, /*always_refine_with_self_loop=*/false);
  auto [r, block_map] = rebuild_from_blocks_with_mapping(u, std::move(blocks));
  return {std::move(r), compose_mappings(reach, block_map)};
}

DFA minimize_owned_reachable(DFA dfa) {
  if (dfa.has_epsilon_transitions() || dfa.states().size() < 2) {
    dfa.recompute_possible_futures();
    return dfa;
  }
  clear_possible_futures_for_minimization(dfa);
  std::vector<StateBlock> blocks = choose_blocks(dfa, /*always_refine_with_self_loop=*/true);
  return rebuild_owned_from_blocks_with_mapping_impl(std::move(dfa), std::move(blocks), nullptr)
      .first;
}

StatePartition partition_by_finalizers(const DFA& dfa) {
  const auto& states = dfa.states();
  StatePartition p;
  p.state_to_block.resize(states.size());
  absl::flat_hash_map<BitSet, uint32_t> block_of;
  for (uint32_t s = 0; s < states.size(); ++s) {
    auto [it, inserted] =
        block_of.try_emplace(states[s].finalizers, static_cast<uint32_t>(p.blocks.size()));
    if (inserted) p.blocks.emplace_back();
    p.blocks[it->second].push_back(s);
    p.state_to_block[s] = it->second;
  }
  return p;
}

std::vector<std::vector<size_t>> dedup_adjacency(const DFA& dfa) {
  const auto& states = dfa.states();
  std::vector<std::vector<size_t>> adj(states.size());
  for (size_t s = 0; s < states.size(); ++s) {
    auto& list = adj[s];
    list.reserve(states[s].transitions.size());
    for (const auto& [byte, t] : states[s].transitions.entries()) list.push_back(t);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return adj;
}

TopologyPrerefinement topology_prerefine_partition(const DFA& u,
                                                   std::span<const uint32_t> state_to_block) {
  const auto& states = u.states();
  const size_t n = states.size();
  ZORVANE_ASSERT(state_to_block.size() == n, "finalizer partition covers {} of {} states",
                 state_to_block.size(), n);
  const std::vector<std::vector<size_t>> adj = dedup_adjacency(u);
  for (size_t s = 0; s < n; ++s) {
    for (size_t t : adj[s]) check_target(t, n, s);
  }

  // Depth-first post-order, successors ascending.
  std::vector<uint32_t> post;
  post.reserve(n);
  {
    std::vector<uint8_t> visited(n, 0);
    std::vector<std::pair<uint32_t, size_t>> stack;
    for (uint32_t r = 0; r < n; ++r) {
      if (visited[r]) continue;
      visited[r] = 1;
      stack.push_back({r, 0});
      while (!stack.empty()) {
        auto& [v, i] = stack.back();
        if (i < adj[v].size()) {
          const uint32_t w = static_cast<uint32_t>(adj[v][i++]);
          if (!visited[w]) {
            visited[w] = 1;
            stack.push_back({w, 0});
          }
        } else {
          post.push_back(v);
          stack.pop_back();
        }
      }
    }
  }

  // Kosaraju: components over the reverse lists, latest-finished first.
  std::vector<uint32_t> comp(n, kNoComponent);
  {
    std::vector<std::vector<uint32_t>> rev(n);
    for (uint32_t q = 0; q < n; ++q) {
      for (size_t t : adj[q]) rev[t].push_back(q);
    }
    uint32_t next = 0;
    std::vector<uint32_t> stack;
    for (size_t i = post.size(); i-- > 0;) {
      const uint32_t s = post[i];
      if (comp[s] != kNoComponent) continue;
      comp[s] = next;
      stack.push_back(s);
      while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        for (uint32_t w : rev[v]) {
          if (comp[w] == kNoComponent) {
            comp[w] = next;
            stack.push_back(w);
          }
        }
      }
      ++next;
    }
  }

  // Signature classes in post-order.
  constexpr uint32_t kNoClass = 0xFFFFFFFFu;
  std::vector<uint32_t> klass(n, kNoClass);
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> class_of;
  class_of.reserve(std::min<size_t>(n, 200000));
  std::vector<uint32_t> sig;
  sig.reserve(32);
  uint32_t class_count = 0;
  for (uint32_t s : post) {
    sig.clear();
    sig.push_back(state_to_block[s]);
    for (const auto& [byte, t] : states[s].transitions.entries()) {
      sig.push_back(byte);
      if (comp[t] == comp[s]) {
        sig.push_back(state_to_block[t]);
      } else if (klass[t] != kNoClass) {
        sig.push_back(klass[t] | kForeignClassBit);
      } else {
        sig.push_back(state_to_block[t]);
      }
    }
    auto [it, inserted] = class_of.try_emplace(sig, class_count);
    if (inserted) ++class_count;
    klass[s] = it->second;
  }

  if (class_count < n) {
    StatePartition p;
    p.state_to_block = klass;
    p.blocks.resize(class_count);
    for (uint32_t s = 0; s < n; ++s) p.blocks[klass[s]].push_back(s);
    return TopologyRefined{std::move(p)};
  }
  if (u.derived_stats().has_self_loop) return TopologyUnusable{};
  TopologyFinal fin;
  fin.blocks.resize(class_count);
  for (uint32_t s = 0; s < n; ++s) fin.blocks[klass[s]].push_back(s);
  return fin;
}

void clear_possible_futures_for_minimization(DFA& dfa) {
  const BitSet zero(dfa.num_groups());
  for (uint32_t s = 0; s < dfa.states().size(); ++s) {
    BitSet futures = dfa.states()[s].possible_future_group_ids;
    futures.intersect_with(zero);
    dfa.set_possible_future_group_ids(s, std::move(futures));
  }
}

std::pair<DFA, StateMapping> remove_unreachable_states_with_roots_with_mapping(
    DFA dfa, std::span<const uint32_t> roots) {
  const auto& states = dfa.states();
  const size_t n = states.size();
  std::vector<uint8_t> marked(n, 0);
  std::vector<uint32_t> stack;
  for (uint32_t r : roots) {
    ZORVANE_ASSERT(r < n, "index out of range: root state {} (len {})", r, n);
    if (!marked[r]) {
      marked[r] = 1;
      stack.push_back(r);
    }
  }
  size_t marked_count = stack.size();
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& [byte, t] : states[s].transitions.entries()) {
      check_target(t, n, s);
      if (!marked[t]) {
        marked[t] = 1;
        ++marked_count;
        stack.push_back(t);
      }
    }
  }
  if (marked_count == n) {
    StateMapping identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    return {std::move(dfa), std::move(identity)};
  }
  StateMapping mapping(n, kDroppedState);
  uint32_t next = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (marked[s]) mapping[s] = next++;
  }
  std::vector<DFAState>& all = dfa.states_mut();
  std::vector<DFAState> kept;
  kept.reserve(next);
  for (uint32_t s = 0; s < n; ++s) {
    if (!marked[s]) continue;
    DFAState st = std::move(all[s]);
    for (auto& entry : st.transitions.entries_mut()) entry.second = mapping[entry.second];
    std::erase_if(st.epsilon_targets, [&](uint32_t& t) {
      if (t >= n || mapping[t] == kDroppedState) return true;
      t = mapping[t];
      return false;
    });
    kept.push_back(std::move(st));
  }
  all = std::move(kept);
  return {std::move(dfa), std::move(mapping)};
}

std::pair<DFA, StateMapping> rebuild_from_blocks_with_mapping(const DFA& u,
                                                              std::vector<StateBlock> blocks) {
  const auto& states = u.states();
  const uint64_t n = states.size();
  StateMapping mapping = order_blocks_and_map(blocks, n);
  const uint64_t g = u.num_groups();
  DFA r = DFA::new_(0);
  r.ensure_group_capacity(g);
  for (uint64_t grp = 0; grp < g; ++grp) r.set_group_u8set(grp, u.group_id_to_u8set()[grp]);
  std::vector<DFAState> built;
  built.reserve(blocks.size());
  for (const StateBlock& block : blocks) {
    const DFAState& rep = states[block.front()];
    DFAState st;
    st.finalizers = rep.finalizers;
    st.possible_future_group_ids = BitSet(g);
    CharTransitions<uint32_t>::Entries row(rep.transitions.entries().begin(),
                                           rep.transitions.entries().end());
    for (auto& entry : row) {
      check_target(entry.second, n, block.front());
      entry.second = mapping[entry.second];
    }
    st.transitions = CharTransitions<uint32_t>(std::move(row));
    st.epsilon_targets.reserve(rep.epsilon_targets.size());
    for (uint32_t t : rep.epsilon_targets) {
      check_target(t, n, block.front());
      st.epsilon_targets.push_back(mapping[t]);
    }
    built.push_back(std::move(st));
  }
  r.states_mut() = std::move(built);
  r.recompute_possible_futures();
  return {std::move(r), std::move(mapping)};
}

std::pair<DFA, StateMapping> rebuild_owned_from_blocks_with_mapping_impl(
    DFA u, std::vector<StateBlock> blocks, const std::vector<uint8_t>* live_mask) {
  const uint64_t n = u.states().size();
  StateMapping mapping = order_blocks_and_map(blocks, n);
  constexpr uint32_t kNotRep = 0xFFFFFFFFu;
  std::vector<uint32_t> represents(static_cast<size_t>(n), kNotRep);
  for (uint32_t j = 0; j < blocks.size(); ++j) represents[blocks[j].front()] = j;

  std::vector<DFAState> old = std::move(u.states_mut());
  std::vector<DFAState> slots(blocks.size());
  std::vector<uint8_t> filled(blocks.size(), 0);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t j = represents[s];
    if (j == kNotRep) continue;
    DFAState& st = old[s];
    if (live_mask != nullptr) {
      bool live = false;
      for (const auto& [byte, t] : st.transitions.entries()) {
        ZORVANE_ASSERT(t < live_mask->size(), "index out of range: live mask entry {} (len {})",
                       t, live_mask->size());
        live = live || (*live_mask)[t] != 0;
      }
      BitSet futures(1);
      if (live) futures.set(0);
      st.possible_future_group_ids = std::move(futures);
    }
    for (auto& entry : st.transitions.entries_mut()) {
      check_target(entry.second, n, s);
      entry.second = mapping[entry.second];
    }
    for (uint32_t& t : st.epsilon_targets) {
      check_target(t, n, s);
      t = mapping[t];
    }
    slots[j] = std::move(st);
    filled[j] = 1;
  }
  for (uint8_t f : filled) ZORVANE_ASSERT(f != 0, "partition representative missing");
  u.states_mut() = std::move(slots);
  if (live_mask == nullptr) u.recompute_possible_futures();
  return {std::move(u), std::move(mapping)};
}

StateMapping compose_mappings(std::span<const uint32_t> first, std::span<const uint32_t> second) {
  StateMapping out(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == kDroppedState) {
      out[i] = kDroppedState;
    } else {
      ZORVANE_ASSERT(first[i] < second.size(), "index out of range: mapping entry {} (len {})",
                     first[i], second.size());
      out[i] = second[first[i]];
    }
  }
  return out;
}

}  // namespace zorvane::lexer

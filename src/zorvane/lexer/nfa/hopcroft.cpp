#include "zorvane/lexer/nfa/hopcroft.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "absl/container/flat_hash_map.h"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kRemoved = 0xFFFFFFFFu;

// The refinement loop. Blocks are held with tombstones (kRemoved) so that
// the filtering split can take a small marked part out of a large block in
// time proportional to the marked part while the remaining states keep their
// order; a block is compacted once its tombstones outnumber its states, so
// a block's storage stays within twice its size (plus one).
template <SplitMethod kMethod>
std::vector<StateBlock> refine(uint64_t n, std::vector<uint32_t> state_to_block,
                               std::vector<StateBlock> blocks, const InverseTransitions& inverse) {
  ZORVANE_ASSERT(state_to_block.size() == n, "partition covers {} of {} states",
                 state_to_block.size(), n);
  ZORVANE_ASSERT(inverse.state_count() == n, "inverse index has {} states, expected {}",
                 inverse.state_count(), n);
  const size_t k = blocks.size();
  std::deque<uint32_t> work;
  for (uint32_t b = 0; b < k; ++b) work.push_back(b);
  std::vector<uint8_t> in_list(k, 1);
  std::vector<uint8_t> marked(static_cast<size_t>(n), 0);
  std::vector<uint32_t> touched_states;
  touched_states.reserve(static_cast<size_t>(std::min<uint64_t>(n, 10000)));
  std::vector<uint32_t> touched_blocks;
  touched_blocks.reserve(1024);
  std::vector<uint8_t> block_touched(k, 0);
  std::vector<std::vector<uint32_t>> marked_lists(k);
  std::array<std::vector<uint32_t>, 256> preds;
  std::vector<uint8_t> bytes_seen;
  bytes_seen.reserve(64);

  // Index of every state inside its block's storage.
  std::vector<uint32_t> position(static_cast<size_t>(n), 0);
  std::vector<uint32_t> live(k, 0);  // states per block (tombstones excluded)
  // Every state must lie in exactly one block, the one `state_to_block` names.
  uint64_t listed = 0;
  for (uint32_t b = 0; b < k; ++b) {
    for (uint32_t i = 0; i < blocks[b].size(); ++i) {
      const uint32_t x = blocks[b][i];
      ZORVANE_ASSERT(x < n && state_to_block[x] == b && !marked[x],
                     "partition disagrees with its blocks at state {}", x);
      marked[x] = 1;
      position[x] = i;
    }
    live[b] = static_cast<uint32_t>(blocks[b].size());
    listed += blocks[b].size();
  }
  ZORVANE_ASSERT(listed == n, "partition lists {} of {} states", listed, n);
  std::fill(marked.begin(), marked.end(), 0);
  auto set_positions = [&](const StateBlock& block) {
    for (uint32_t i = 0; i < block.size(); ++i) {
      if (block[i] != kRemoved) position[block[i]] = i;
    }
  };
  auto compact = [&](StateBlock& block) {
    std::erase(block, kRemoved);
    set_positions(block);
  };
  // The unmarked states of a block, in block order.
  auto unmarked_states = [&](const StateBlock& block, size_t count) {
    StateBlock out;
    out.reserve(count);
    for (uint32_t x : block) {
      if (x != kRemoved && !marked[x]) out.push_back(x);
    }
    return out;
  };

  while (!work.empty()) {
    const uint32_t a = work.front();
    work.pop_front();
    in_list[a] = 0;
    if (live[a] == 0) continue;
    // Collect every predecessor list from block a as it is now, before any
    // split that a causes.
    for (uint32_t q : blocks[a]) {
      if (q == kRemoved) continue;
      inverse.for_each_predecessor(q, [&](uint32_t p, uint8_t c) {
        if (preds[c].empty()) bytes_seen.push_back(c);
        preds[c].push_back(p);
      });
    }
    for (uint8_t c : bytes_seen) {
      for (uint32_t p : preds[c]) {
        if (marked[p]) continue;
        marked[p] = 1;
        touched_states.push_back(p);
        const uint32_t b = state_to_block[p];
        if (!block_touched[b]) {
          block_touched[b] = 1;
          touched_blocks.push_back(b);
        }
        marked_lists[b].push_back(p);
      }
      preds[c].clear();

      for (uint32_t b : touched_blocks) {
        const size_t m = marked_lists[b].size();
        const size_t s = live[b];
        if (s < 2 || m == 0 || m == s) continue;
        const bool marked_larger = m > s - m;
        StateBlock new_block;
        if constexpr (kMethod == SplitMethod::kFiltering) {
          if (marked_larger) {
            new_block = unmarked_states(blocks[b], s - m);
            blocks[b] = marked_lists[b];
            set_positions(blocks[b]);
          } else {
            StateBlock& old = blocks[b];
            for (uint32_t x : marked_lists[b]) old[position[x]] = kRemoved;
            if (old.size() > 2 * (s - m) + 1) compact(old);
            new_block = marked_lists[b];
          }
        } else {
          StateBlock& old = blocks[b];
          if (!marked_larger) {
            for (uint32_t x : marked_lists[b]) {
              const uint32_t i = position[x];
              const uint32_t last = old.back();
              old[i] = last;
              position[last] = i;
              old.pop_back();
            }
            new_block = marked_lists[b];
          } else {
            new_block = unmarked_states(old, s - m);
            old = marked_lists[b];
          }
          set_positions(blocks[b]);
        }
        live[b] = static_cast<uint32_t>(s - new_block.size());
        const uint32_t k2 = static_cast<uint32_t>(blocks.size());
        for (uint32_t x : new_block) state_to_block[x] = k2;
        set_positions(new_block);
        const size_t new_size = new_block.size();
        blocks.push_back(std::move(new_block));
        live.push_back(static_cast<uint32_t>(new_size));
        in_list.push_back(0);
        block_touched.push_back(0);
        marked_lists.emplace_back();
        uint32_t appended;
        if (in_list[b]) {
          appended = k2;
        } else {
          appended = new_size < live[b] ? k2 : b;
        }
        work.push_back(appended);
        in_list[appended] = 1;
      }

      for (uint32_t p : touched_states) marked[p] = 0;
      for (uint32_t b : touched_blocks) {
        block_touched[b] = 0;
        marked_lists[b].clear();
      }
      touched_states.clear();
      touched_blocks.clear();
    }
    bytes_seen.clear();
  }
  for (StateBlock& block : blocks) std::erase(block, kRemoved);
  return blocks;
}

}  // namespace

InverseTransitions InverseTransitions::build(const DFA& dfa) {
  const auto& states = dfa.states();
  return build_from_rows(states.size(), [&](uint32_t p) { return states[p].transitions.entries(); });
}

std::vector<StateBlock> hopcroft_refine_partition_impl_for_state_count(
    uint64_t state_count, std::vector<uint32_t> state_to_block, std::vector<StateBlock> blocks,
    const InverseTransitions& inverse, SplitMethod method) {
  if (method == SplitMethod::kPositionTracking) {
    return refine<SplitMethod::kPositionTracking>(state_count, std::move(state_to_block),
                                                  std::move(blocks), inverse);
  }
  return refine<SplitMethod::kFiltering>(state_count, std::move(state_to_block),
                                         std::move(blocks), inverse);
}

std::vector<StateBlock> hopcroft_refine_partition(const DFA& dfa,
                                                  std::vector<uint32_t> state_to_block,
                                                  std::vector<StateBlock> blocks) {
  InverseTransitions inverse = InverseTransitions::build(dfa);
  return hopcroft_refine_partition_impl_for_state_count(dfa.states().size(),
                                                        std::move(state_to_block),
                                                        std::move(blocks), inverse);
}

std::vector<uint32_t> hopcroft_projected_observation_partition(
    std::span<const std::span<const std::pair<uint8_t, uint32_t>>> rows,
    std::span<const uint8_t> observations) {
  const uint64_t n = rows.size();
  // A shorter observation slice would leave states outside every block.
  ZORVANE_ASSERT(observations.size() == n,
                 "index out of range: {} observations for {} transition rows",
                 observations.size(), n);
  std::vector<uint32_t> state_to_block(static_cast<size_t>(n), 0);
  std::vector<StateBlock> blocks;
  absl::flat_hash_map<uint8_t, uint32_t> block_of;
  for (uint32_t i = 0; i < n; ++i) {
    auto [it, inserted] = block_of.try_emplace(observations[i], static_cast<uint32_t>(blocks.size()));
    if (inserted) blocks.emplace_back();
    state_to_block[i] = it->second;
    blocks[it->second].push_back(i);
  }
  InverseTransitions inverse =
      InverseTransitions::build_from_rows(n, [&](uint32_t p) { return rows[p]; });
  std::vector<StateBlock> refined = hopcroft_refine_partition_impl_for_state_count(
      n, std::move(state_to_block), std::move(blocks), inverse, SplitMethod::kFiltering);
  std::vector<uint32_t> out(static_cast<size_t>(n), 0);
  for (uint32_t j = 0; j < refined.size(); ++j) {
    for (uint32_t s : refined[j]) out[s] = j + 1;
  }
  return out;
}

}  // namespace zorvane::lexer

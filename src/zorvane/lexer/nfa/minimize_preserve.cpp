// Minimisation that keeps unreachable states, with canonical numbering
// (result states ordered by their smallest input state) and a total state
// mapping. Acyclic one-group automata take a one-pass signature merge in
// reverse topological order; everything else refines the finalizer
// partition with the position-tracking Hopcroft split.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <numeric>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::lexer {
namespace {

using Clock = std::chrono::steady_clock;

struct AcyclicSingleGroupPartition {
  std::vector<uint32_t> class_of;         // final class per input state (the mapping)
  std::vector<uint32_t> representatives;  // smallest input state per class, ascending
  std::vector<uint8_t> live;              // final, or some byte target is live
};

// The fast path's partition pass; absent when it gives up (a cycle, a target
// out of range, or ids that no longer fit in 32 bits).
std::optional<AcyclicSingleGroupPartition> acyclic_single_group_partition(const DFA& dfa) {
  const auto& states = dfa.states();
  const size_t n = states.size();
  if (n >= 0xFFFFFFFFull) return std::nullopt;

  // Post-order with an explicit stack; on_path detects cycles.
  std::vector<uint32_t> post;
  post.reserve(n);
  {
    std::vector<uint8_t> visited(n, 0);
    std::vector<uint8_t> on_path(n, 0);
    std::vector<std::pair<uint32_t, size_t>> stack;
    for (uint32_t r = 0; r < n; ++r) {
      if (visited[r]) continue;
      visited[r] = 1;
      on_path[r] = 1;
      stack.push_back({r, 0});
      while (!stack.empty()) {
        auto& [v, i] = stack.back();
        auto row = states[v].transitions.entries();
        if (i < row.size()) {
          const uint32_t w = row[i++].second;
          if (w >= n || on_path[w]) return std::nullopt;
          if (!visited[w]) {
            visited[w] = 1;
            on_path[w] = 1;
            stack.push_back({w, 0});
          }
        } else {
          on_path[v] = 0;
          post.push_back(v);
          stack.pop_back();
        }
      }
    }
  }

  constexpr uint32_t kNoClass = 0xFFFFFFFFu;
  AcyclicSingleGroupPartition out;
  out.class_of.assign(n, kNoClass);
  out.live.assign(n, 0);
  std::vector<uint32_t> first_member;  // per class
  std::vector<uint32_t> chain_prev;    // per class: older class with the same hash
  absl::flat_hash_map<uint64_t, uint32_t> head_of;

  auto same_signature = [&](uint32_t a, uint32_t b) {
    const DFAState& x = states[a];
    const DFAState& y = states[b];
    if (x.finalizers.is_empty() != y.finalizers.is_empty()) return false;
    auto rx = x.transitions.entries();
    auto ry = y.transitions.entries();
    if (rx.size() != ry.size()) return false;
    for (size_t i = 0; i < rx.size(); ++i) {
      if (rx[i].first != ry[i].first) return false;
      if (out.class_of[rx[i].second] != out.class_of[ry[i].second]) return false;
    }
    return true;
  };

  for (uint32_t s : post) {
    const DFAState& st = states[s];
    const bool final = !st.finalizers.is_empty();
    bool live = final;
    util::FxHasher h;
    h.add(final ? 1 : 0);
    h.add(st.transitions.size());
    for (const auto& [byte, t] : st.transitions.entries()) {
      live = live || out.live[t] != 0;
      h.add(byte);
      h.add(out.class_of[t]);
    }
    out.live[s] = live ? 1 : 0;
    const uint64_t key = h.finish();
    uint32_t found = kNoClass;
    auto it = head_of.find(key);
    if (it != head_of.end()) {
      for (uint32_t c = it->second; c != kNoClass; c = chain_prev[c]) {
        if (same_signature(s, first_member[c])) {
          found = c;
          break;
        }
      }
    }
    if (found == kNoClass) {
      if (first_member.size() >= kNoClass) return std::nullopt;
      found = static_cast<uint32_t>(first_member.size());
      first_member.push_back(s);
      chain_prev.push_back(it != head_of.end() ? it->second : kNoClass);
      head_of[key] = found;
    }
    out.class_of[s] = found;
  }

  // Renumber classes by their smallest state.
  std::vector<uint32_t> final_number(first_member.size(), kNoClass);
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t& f = final_number[out.class_of[s]];
    if (f == kNoClass) {
      f = static_cast<uint32_t>(out.representatives.size());
      out.representatives.push_back(s);
    }
    out.class_of[s] = f;
  }
  return out;
}

// Keeps the representatives in place and drops the rest in one pass.
DFA rebuild_owned_from_flat_acyclic_partition(DFA dfa, const AcyclicSingleGroupPartition& p) {
  std::vector<DFAState>& states = dfa.states_mut();
  std::vector<DFAState> kept;
  kept.reserve(p.representatives.size());
  for (uint32_t r : p.representatives) {
    DFAState st = std::move(states[r]);
    bool live = false;
    for (auto& entry : st.transitions.entries_mut()) {
      live = live || p.live[entry.second] != 0;
      entry.second = p.class_of[entry.second];
    }
    BitSet futures(1);
    if (live) futures.set(0);
    st.possible_future_group_ids = std::move(futures);
    kept.push_back(std::move(st));
  }
  states = std::move(kept);
  return dfa;
}

void canonicalize_partition_blocks(std::vector<StateBlock>& blocks) {
  for (StateBlock& b : blocks) std::sort(b.begin(), b.end());
  if (blocks.size() >= 2) {
    std::sort(blocks.begin(), blocks.end(), [](const StateBlock& a, const StateBlock& b) {
      if (a.empty() || b.empty()) return !a.empty() && b.empty();
      return a.front() < b.front();
    });
  }
}

}  // namespace

std::pair<DFA, StateMapping> minimize_with_state_mapping_preserve_unreachable(DFA dfa) {
  const bool timing = util::switches::profile_tokenizer_timing();
  const Clock::time_point entry = Clock::now();
  const size_t n = dfa.states().size();
  if (dfa.has_epsilon_transitions()) {
    StateMapping identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    return {std::move(dfa), std::move(identity)};
  }
  if (n == 0) return {std::move(dfa), {}};
  clear_possible_futures_for_minimization(dfa);
  if (n == 1) {
    dfa.recompute_possible_futures();
    return {std::move(dfa), StateMapping{0}};
  }

  const Clock::time_point fast_start = Clock::now();
  const bool fast_disabled = util::switches::disable_finite_mask_acyclic_minimize();
  if (!fast_disabled && dfa.num_groups() == 1 && !dfa.derived_stats().has_self_loop) {
    if (auto part = acyclic_single_group_partition(dfa)) {
      const double partition_ms = util::ms_since(fast_start);
      DFA out = rebuild_owned_from_flat_acyclic_partition(std::move(dfa), *part);
      if (timing) {
        util::ProfileLine("lexer_minimize_preserve_acyclic")
            .kv("states", n)
            .ms("partition_ms", partition_ms)
            .ms("total_ms", util::ms_since(entry))
            .emit();
      }
      return {std::move(out), std::move(part->class_of)};
    }
  }

  Clock::time_point t = Clock::now();
  StatePartition p = partition_by_finalizers(dfa);
  const double partition_ms = util::ms_since(t);

  t = Clock::now();
  const InverseTransitions inverse = InverseTransitions::build(dfa);
  std::vector<StateBlock> blocks = hopcroft_refine_partition_impl_for_state_count(
      n, std::move(p.state_to_block), std::move(p.blocks), inverse,
      SplitMethod::kPositionTracking);
  const double hopcroft_ms = util::ms_since(t);

  t = Clock::now();
  canonicalize_partition_blocks(blocks);
  const double canonicalize_ms = util::ms_since(t);

  t = Clock::now();
  std::optional<std::vector<uint8_t>> live;
  if (dfa.num_groups() == 1) {
    live.emplace(n, 0);
    std::deque<uint32_t> queue;
    const auto& states = dfa.states();
    for (uint32_t s = 0; s < n; ++s) {
      if (!states[s].finalizers.is_empty()) {
        (*live)[s] = 1;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const uint32_t s = queue.front();
      queue.pop_front();
      inverse.for_each_predecessor(s, [&](uint32_t src, uint8_t) {
        if (!(*live)[src]) {
          (*live)[src] = 1;
          queue.push_back(src);
        }
      });
    }
  }
  const double future_ms = util::ms_since(t);

  t = Clock::now();
  auto result = rebuild_owned_from_blocks_with_mapping_impl(std::move(dfa), std::move(blocks),
                                                            live ? &*live : nullptr);
  const double rebuild_ms = util::ms_since(t);
  if (timing) {
    util::ProfileLine("lexer_minimize_preserve")
        .kv("states", n)
        .ms("partition_ms", partition_ms)
        .ms("hopcroft_ms", hopcroft_ms)
        .ms("canonicalize_ms", canonicalize_ms)
        .ms("future_ms", future_ms)
        .ms("rebuild_ms", rebuild_ms)
        .ms("total_ms", util::ms_since(entry))
        .emit();
  }
  return result;
}

}  // namespace zorvane::lexer

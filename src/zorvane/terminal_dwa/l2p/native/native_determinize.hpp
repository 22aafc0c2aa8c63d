// Weighted subset construction over native pool weights.
//
// A result state stands for a set of graph states, each paired with the
// weight (tsid -> token set relation) under which it is reached; weights
// combine by union along alternatives and by intersection along a path. The
// start subset is the weighted epsilon closure of the start states; epsilon
// edges are followed only there (callers guarantee that no labelled edge
// leads to a state with epsilon edges). Two options change the shape of the
// intermediate graph, never what it accepts: early leaves (edges into states
// that can only accept go to one shared leaf state) and direct successors
// (a one-state subset whose label has one target skips the label map).
//
// Bounded: 100,000 subsets, 1,000,000 edges, 2,000,000 subset entries, and
// the pool's overflow flag; any of them gives nothing.
//
// Runs on the caller's thread; the data-parallel pool is only asked for its
// size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/native/profile.hpp"
#include "zorvane/terminal_dwa/l2p/native/sparse_minimize.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::terminal_dwa::l2p::native_detail {

struct SourceEntry {
  int32_t label = 0;
  uint32_t target = 0;
  bool single = false;  // the label has exactly one target in its source state
};

struct SourceGroup {
  std::vector<SourceEntry> entries;
  uint32_t weight = 0;
};

struct SourceState {
  std::vector<SourceGroup> groups;  // in order of first meeting their weight
  std::vector<std::pair<uint32_t, uint32_t>> epsilons;  // (target, weight)
  uint32_t final_weight = 0;
};

// Weighted epsilon closure of `seeds` ((state, weight) pairs), ascending by
// state.
std::vector<std::pair<uint32_t, uint32_t>> closure(std::span<const SourceState> states,
                                                   PoolCore& pool,
                                                   std::vector<std::pair<uint32_t, uint32_t>> seeds);

struct DeterminizeOptions {
  bool early_leaves = false;
  bool direct_policy = false;  // parallel-direct-waves policy (direct path off when set)
};

struct Determinized {
  SparseGraph graph;
  std::optional<uint32_t> leaf_state;
};

std::optional<Determinized> determinize_sparse(std::span<const SourceState> states,
                                               std::span<const uint32_t> starts, PoolCore& pool,
                                               const DeterminizeOptions& options);

// The parallel-direct-waves policy for an input of `state_count` states.
bool parallel_direct_waves_policy(size_t state_count);

// Every state becomes a DWAState with exported weights; start `start`.
weighted_automata::DWA export_graph(const SparseGraph& graph, uint32_t start, PoolCore& pool);

// Duration in milliseconds since `since` on the monotonic clock.
double elapsed_ms(uint64_t since_ns);
uint64_t now_ns();

}  // namespace zorvane::terminal_dwa::l2p::native_detail

namespace zorvane::terminal_dwa::l2p::native_pipeline {

using State = native_detail::SourceState;
using SourceGroup = native_detail::SourceGroup;

std::optional<std::pair<weighted_automata::DWA, native_boundary::Profile>> run_imported(
    std::vector<State> states, std::span<const uint32_t> starts, Pool pool, bool minimise,
    double import_ms);

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline

namespace zorvane::terminal_dwa::l2p::native_boundary {

using State = native_detail::SourceState;
using SourceGroup = native_detail::SourceGroup;

}  // namespace zorvane::terminal_dwa::l2p::native_boundary

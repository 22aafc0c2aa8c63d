// Minimisation of deterministic acyclic graphs over native pool weights.
//
// Both native roads end with a deterministic acyclic graph whose edges carry
// pool weight ids. The minimiser pushes every edge weight down to what can
// still be accepted behind it, cuts the graph into layers by height (longest
// path to a state without edges), forms classes of candidate states per
// layer, and merges classes first-fit into groups when, on every tsid, their
// (label, token set) slices agree on the tokens both have and their common
// labels lead to the same output states. One output state per group.
//
// The result accepts the same (label path, tsid, token) combinations with no
// more states. Output ids grow with height; the start (input state 0's
// group) is always the last output state. Nothing is given (the caller
// leaves the native road) for an out-of-range target, a cycle, a full
// residual, an exceeded budget of 2,000,000 slice cells or dense map slots,
// or a pool overflow seen at a grouped layer. Callers test the pool's
// `overflowed` flag after a result too.
//
// Runs on the caller's thread; keeps nothing between calls.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/native/pool.hpp"

namespace zorvane::terminal_dwa::l2p::native_detail {

struct SparseEdge {
  int32_t label = 0;
  uint32_t target = 0;
  uint32_t weight = 0;
  friend bool operator==(const SparseEdge&, const SparseEdge&) = default;
};

struct SparseState {
  uint32_t final_weight = 0;  // 0: not accepting
  absl::InlinedVector<SparseEdge, 2> edges;  // ascending label, one per label
};

using SparseGraph = std::vector<SparseState>;

struct MinimizeOptions {
  std::optional<uint32_t> leaf_state;  // edges into it keep their weight
  bool single_class = false;           // one-class layers copy their representative
  bool reuse_scratch = true;
};

std::optional<std::pair<SparseGraph, uint32_t>> minimize_sparse(SparseGraph graph, PoolCore& pool,
                                                                const MinimizeOptions& options);

}  // namespace zorvane::terminal_dwa::l2p::native_detail

namespace zorvane::terminal_dwa::l2p::native_pipeline {

using native_detail::SparseEdge;
using native_detail::SparseGraph;
using native_detail::SparseState;

// Reads ZORVANE_BOUNDARY_NATIVE_MIN_SCRATCH and the profile switch per call.
std::optional<std::pair<SparseGraph, uint32_t>> minimize_sparse_graph_policy(
    SparseGraph graph, Pool& pool, std::optional<uint32_t> leaf_state, bool single_class);

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline

namespace zorvane::terminal_dwa::l2p::native_boundary {

using native_detail::SparseEdge;
using native_detail::SparseGraph;
using native_detail::SparseState;

std::optional<std::pair<SparseGraph, uint32_t>> minimize_sparse_graph(SparseGraph graph, Pool& pool);

}  // namespace zorvane::terminal_dwa::l2p::native_boundary

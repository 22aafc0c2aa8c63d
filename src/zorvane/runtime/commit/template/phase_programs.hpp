// Prepared programs over all three phases of a commit template:
//   - the input cursor: for every POP, READ and PUSH state, whether an
//     accepting state is still reachable from it (inside its phase or through
//     the hand-over links), so a walk can prune dead states before building
//     any stack graph for them;
//   - the phase DAG: the rank of every state in a topological order of its
//     phase automaton, so that scheduling by (phase, rank, state) processes
//     every state after all the states that feed it.
// Both exist only for templates whose labels have the kind their phase needs
// and whose phases are acyclic; otherwise they are absent and the general
// interpretation does the work. Neither reports an error.
//
// Cost: O(states + edges). Immutable once prepared; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane/runtime/commit/template/template_order.hpp"

namespace zorvane::runtime::commit::template_programs {

// Per phase (POP, READ, PUSH in that order) a topological order of its states.
using PhaseOrders = std::array<std::vector<uint32_t>, 3>;

struct PreparedInputCursor {
  // One flag per state, POP, READ and PUSH in that order.
  std::array<std::vector<bool>, 3> productive;

  bool operator==(const PreparedInputCursor&) const = default;

  static std::optional<PreparedInputCursor> prepare(const CommitTemplateDfas& templ);
  // `orders` come from a validated template. Entries or targets outside the
  // automata (which a validated template never has) count as unproductive
  // rather than being read out of range.
  static PreparedInputCursor from_orders(const CommitTemplateDfas& templ, const PhaseOrders& orders);
};

struct PreparedPhaseDag {
  std::array<std::vector<uint32_t>, 3> ranks;  // POP, READ, PUSH

  bool operator==(const PreparedPhaseDag&) const = default;

  static std::optional<PreparedPhaseDag> prepare(const CommitTemplateDfas& templ);
  static std::optional<PreparedPhaseDag> from_prepared(const PhaseOrders& orders);
};

namespace phase_dag {
// No ranks when the start state is out of range (so a DFA without states has
// none), an edge leaves the automaton, or the automaton has a cycle.
std::optional<std::vector<uint32_t>> ranks(const LabelDfa& dfa);
// rank[order[i]] = i. None for an order of 2^32 positions or more, or one
// naming a state not below `count`.
std::optional<std::vector<uint32_t>> ranks_from_order(const std::vector<uint32_t>& order, size_t count);
}  // namespace phase_dag

}  // namespace zorvane::runtime::commit::template_programs

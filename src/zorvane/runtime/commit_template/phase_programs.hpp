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

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"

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

// A template state still to be run on a graph of stacks.
template <class A>
struct TemplateWorkItem {
  Phase phase;
  uint32_t state;
  glr::LeveledGSS<A> gss;
};

struct PreparedPhaseDag {
  std::array<std::vector<uint32_t>, 3> ranks;  // POP, READ, PUSH

  bool operator==(const PreparedPhaseDag&) const = default;

  static std::optional<PreparedPhaseDag> prepare(const CommitTemplateDfas& templ);
  static std::optional<PreparedPhaseDag> from_prepared(const PhaseOrders& orders);

  // Finishes the interpretation of `templ` (the template these ranks were
  // prepared from) for the handed items: each (phase, state) runs once, on
  // the union of every graph that reaches it, after all of its sources.
  // Returns `result` joined with what the items accept. Instances: A =
  // TerminalsDisallowed and A = Unit.
  template <class A>
  glr::LeveledGSS<A> apply(const CommitTemplateDfas& templ, std::vector<TemplateWorkItem<A>> items,
                           glr::LeveledGSS<A> result) const;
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

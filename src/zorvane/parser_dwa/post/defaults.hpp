// Post-processing of a support-determinised parser DWA, run in this order
// before the fallback determinisation:
//   1. the stack symbols that may leave each DWA state, from the parser NWA
//      states the DWA state stands for (its support);
//   2. default edges: a state whose possible symbols all lead to one target
//      gets a default edge (label 2147483646) carrying what all of them
//      carry, explicit edges to that target lose it, and (when asked) what
//      the default target is sure to accept moves into the state's own
//      final weight;
//   3. every state's final weight is subtracted from its outgoing edges.
// And, after the fallback determinisation, the collapse of final leaves into
// one sink and the trim of unreachable states.
//
// Reading: a walk over the stack (top first) accepts at every state it
// reaches the tokens of that state's final weight that survived the edges so
// far; at this stage a default edge is followed, besides any explicit edge,
// for every symbol the state can read. Every pass keeps the accepted
// language under that reading.
//
// Labels: 0 .. label_count-1 are stack symbols ("ids"); any other label
// (default, negative codes, POP classes) is no id and is never counted in an
// id set, but rows are edited like any other edge.
//
// Threads: the parallel forms run on the current TBB arena; each task writes
// its own output slot or its own DWA state. Results never depend on the
// thread count.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa {

// The stack symbols that may leave one DWA state: none, every symbol, or a
// set that is neither empty nor full (those are Empty and All).
struct PossibleOutgoingIds {
  enum class Kind : uint8_t { Empty, All, Set };
  Kind kind = Kind::Empty;
  lexer::BitSet set;  // Set only: `label_count` bits

  static PossibleOutgoingIds empty() { return {}; }
  static PossibleOutgoingIds all() { return {Kind::All, {}}; }
  static PossibleOutgoingIds of_set(lexer::BitSet s) { return {Kind::Set, std::move(s)}; }
  friend bool operator==(const PossibleOutgoingIds&, const PossibleOutgoingIds&) = default;
};

// One entry per support list (entry d: the ascending NWA states of DWA state
// d). A member that is not an NWA state is skipped. Pure.
std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_state(
    const weighted_automata::NWA& nwa, const std::vector<std::vector<uint32_t>>& supports, uint32_t label_count);

// Default edges, default-target finals (when `fold_default_target_finals`;
// only states that read every symbol, or have no entry in `possible`, fold)
// and defaults subtracted from parallel explicit edges, repeated until
// nothing changes. `possible` may be shorter than the state array, never
// longer (an internal invariant failure).
void optimize_parser_dwa_defaults_mode(weighted_automata::DWA& dwa, std::span<const PossibleOutgoingIds> possible,
                                       uint32_t label_count, bool fold_default_target_finals);

// Every state with a non-empty final weight F: each edge weight w becomes
// w minus F, edges left empty are removed. `parallel` false runs on the
// calling thread only; both forms give the same DWA.
void subtract_final_weights_from_outgoing_dwa_impl(weighted_automata::DWA& dwa, bool parallel);

// States with no edge and a non-empty final weight are final leaves; every
// edge into one is cut to what the leaf accepts and sent to one shared sink
// (final weight full), or removed when nothing is left. Returns the number of
// edges rewritten or removed; with none the DWA is unchanged.
uint64_t collapse_final_leaf_targets(weighted_automata::DWA& dwa);

// Keeps the states reachable from the start over non-empty edges, renumbered
// in their old order; drops empty edges and edges to dropped states.
void trim_unreachable_dwa(weighted_automata::DWA& dwa);

}  // namespace zorvane::parser_dwa

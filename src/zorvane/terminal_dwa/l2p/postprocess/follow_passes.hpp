// The grammar's follow sets brought into an L2P terminal NWA before it is
// determinised.
//
// `collapse_always_allowed` reads, per terminal, the terminals allowed after
// it in every grammar context. Where every path into a state ends in a
// terminal and all those terminals always allow exactly one common terminal
// A, an A-labelled edge into a final state is folded into the state's own
// final weight (when the weight reaching the edge lies inside that final
// weight), and states that become unreachable are dropped. For a parser that
// accepts a terminal sequence only when it accepts its prefixes and accepts
// u A whenever it accepts u and A always follows u's last terminal, the
// tokens accepted overall do not change.
//
// `apply_disallowed_follow_constraints` rebuilds the NWA as its product with
// the last terminal read, dropping every path on which a terminal directly
// follows one that disallows it. Negative labels, the IGNORE terminal and the
// pass-through terminals leave the last terminal as it was; labels at or
// beyond the terminal count reset it to "none yet". States that lose every
// way to a final state stay for the following co-reachable prune.
//
// Both run on the caller's thread, keep nothing between calls and unwind as
// an internal invariant violation on a start state or an edge target outside
// the state range. Hash containers here never decide an output's order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weighted_automata::NWA;

// Terminal id -> the terminals that may never directly follow it; an absent
// key or an all-zero set means no restriction. Same type as the grammar
// analysis' disallowed-follow map.
using DisallowedFollowMap = std::map<uint32_t, lexer::BitSet>;

// `always_allowed[t]`: the terminals that follow t in every context (entries
// missing past the table's end read as empty). True when an edge was folded
// or an unreachable state removed; false leaves the NWA untouched.
bool collapse_always_allowed(NWA& nwa, std::span<const std::vector<uint32_t>> always_allowed,
                             uint32_t terminal_count);

// Replaces the NWA by its filtered product with the last terminal, or leaves
// it untouched when no terminal below `terminal_count` has a restriction.
// `pass_through` (null: none) lists terminals that, like IGNORE, keep the
// last terminal.
void apply_disallowed_follow_constraints(NWA& nwa, const DisallowedFollowMap& disallowed,
                                         uint32_t terminal_count,
                                         std::optional<uint32_t> ignore_terminal,
                                         const lexer::BitSet* pass_through);

}  // namespace zorvane::terminal_dwa::l2p::postprocess

// The native boundary compile and the structural comparison of terminal DWAs.
//
// `native_boundary::compile_sparse` determinises and minimises an ordinary
// acyclic terminal NWA natively: it imports the weights into a native pool
// (token ids 0..511 only), runs the weighted subset construction and the
// height-layered minimiser over pool ids, and exports a DWA with its
// profile. It gives nothing, never an error, when the NWA is outside what
// the native road represents (a cycle, too many states or edges, a token id
// above 511, a labelled edge into a state with epsilon edges, a budget
// exceeded, or a non-default automaton policy in the environment); the
// caller then determinises and minimises on the ordinary road.
//
// `graph_isomorphism` compares two DWAs as graphs: a bijection of states
// anchored at the starts that pairs every transition with one on the same
// label and an equal weight, and every final weight with an equal one.
// It gives the paired-state count, or the text of the first difference.
//
// Both run on the caller's thread and only read their inputs (the NWA's
// cached acyclicity may be computed).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zorvane/terminal_dwa/l2p/native/profile.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p {

namespace native_boundary {

std::optional<std::pair<weighted_automata::DWA, Profile>> compile_sparse(
    const weighted_automata::NWA& nwa);

std::expected<uint64_t, std::string> graph_isomorphism(const weighted_automata::DWA& first,
                                                       const weighted_automata::DWA& second);

}  // namespace native_boundary

namespace native_pipeline {

std::expected<uint64_t, std::string> graph_isomorphism(const weighted_automata::DWA& first,
                                                       const weighted_automata::DWA& second);

}  // namespace native_pipeline

}  // namespace zorvane::terminal_dwa::l2p

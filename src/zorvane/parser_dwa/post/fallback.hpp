// The fallback determinisation of a parser DWA: the last subset construction
// of the parser DWA build.
//
// Input reading (as the default-edge passes leave it): a state's default edge
// (label 2147483646) applies, on top of any explicit edge, to every symbol the
// state can read: its explicit labels and its possible outgoing ids. Output
// reading (what the runtime walks): on a label the explicit edge is taken if
// the state has one, otherwise the default edge. A symbol that must not fall
// back to the default gets an explicit edge into one shared dead state. The
// output's default edge carries only defaults of states that read every label;
// a state reading some labels passes its default to those labels' rows.
//
// With a POP class table, edges on class labels are folded into the rows of
// their member symbols or into the default edge, so the output carries no
// class labels; that work is bounded and failure is a returned message.
//
// Threads: the calling thread owns every table and the output; large inputs
// may prepare singleton rows on the current TBB arena (same result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "zorvane/parser_dwa/pop_classes.hpp"
#include "zorvane/parser_dwa/post/defaults.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::parser_dwa {

inline constexpr size_t kNoEdgeLimit = std::numeric_limits<size_t>::max();

// Adds the edge to `out`, or appends it to `staging` when one is given.
void emit_transition(weighted_automata::DWA& out,
                     std::vector<std::tuple<weighted_automata::Label, uint32_t, weighted_automata::Weight>>* staging,
                     uint32_t source, weighted_automata::Label label, uint32_t target,
                     const weighted_automata::Weight& weight);

// `possible`: entry s belongs to input state s (may be empty or shorter).
// Errors only with `classes`: "class derivative work budget exceeded",
// "class derivative edge overflow", "class derivative representation budget
// exceeded; no partial predicate returned".
std::expected<weighted_automata::DWA, std::string> determinize_parser_dwa_with_fallbacks_and_classes_publication(
    const weighted_automata::DWA& dwa, std::span<const PossibleOutgoingIds> possible, uint32_t label_count,
    bool normalize_singleton_rows, const PopLabelClasses* classes, size_t max_edges);

// No possible sets, the classes' symbol count, singleton rows normalised.
std::expected<weighted_automata::DWA, std::string> determinize_parser_dwa_with_pop_classes(
    const weighted_automata::DWA& dwa, const PopLabelClasses& classes, size_t max_edges);

}  // namespace zorvane::parser_dwa

// The parser NWA of one terminal family: the terminal automaton (labels are
// terminal ids) with every terminal edge replaced by copies of the terminal
// templates (labels are stack symbols, pushes and the default label).
//
// A path of the result reads, from the top of the parser stack, the symbols
// that the parser consumes while taking the terminal sequence of a path of
// the terminal automaton; its weight is the terminal path's weight. Only
// productive terminal states (those that can reach a non-empty final weight
// through epsilon edges and bundles whose templates can accept) get a state,
// numbered 0, 1, ... in terminal-state order ("continuation states"); one
// fragment is appended per (bundle, target) pair and shared by every source.
//
// Labels are copied unchanged: 0 .. symbol count-1 read a stack symbol, a
// negative label pushes the symbol in its low 31 bits, 2147483646 reads any
// symbol.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/weighted_automata/nwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weighted_automata::Weight;
using templates::compile_dfa::Templates;

// The terminal edges of one state to one target: terminal -> united weight.
using TerminalBundle = std::map<uint32_t, Weight>;

struct StateSummary {
  std::vector<std::pair<uint32_t, Weight>> epsilon_edges;  // general NWA form only
  std::vector<std::pair<uint32_t, uint32_t>> bundle_edges;  // (bundle id, target), ascending target
  std::optional<Weight> final_weight;
};

struct StateSummaries {
  std::vector<StateSummary> summaries;
  std::vector<uint32_t> terminal_starts;
  std::vector<TerminalBundle> bundles;  // by id, in first-occurrence order
  std::vector<bool> bundle_accepting;
};

struct ParserNwaBuild {
  NWA nwa;
  double state_prep_ms = 0;
  double graph_total_ms = 0;
  double total_ms = 0;
};

// Terminal edges of `state` grouped by target; labels outside [0,
// terminal_count) and empty weights are skipped.
std::map<uint32_t, TerminalBundle> group_terminal_edges_by_target(const TerminalAutomaton& automaton,
                                                                  uint32_t terminal_count, uint32_t state);
bool terminal_bundle_has_acceptance(const TerminalBundle& bundle, const Templates& templates);
StateSummaries build_state_summaries(const TerminalAutomaton& automaton, uint32_t terminal_count,
                                     const Templates& templates);
std::vector<bool> compute_productive_terminal_states(const StateSummaries& summaries);

// Append a copy and turn its final weights into epsilon edges to `redirect`;
// return the copy's start states. The weighted form gives every copied edge
// and redirect the one `weight` (template skeletons carry no weights of
// their own); the bundle form keeps the bundle's weights and drops empty
// final weights.
std::vector<uint32_t> append_bundle_redirecting_finals(NWA& nwa, const NWA& bundle_nwa, uint32_t redirect);
std::vector<uint32_t> append_weighted_template_redirecting_finals(NWA& nwa, const NWA& templ, const Weight& weight,
                                                                  uint32_t redirect);

// Nothing when no start state is productive.
std::optional<ParserNwaBuild> build_parser_nwa_from_terminal_dwa_for_terminal_count(
    const TerminalAutomaton& automaton, uint32_t terminal_count, const Templates& templates,
    bool nondeterministic_bundles);

}  // namespace zorvane::parser_dwa

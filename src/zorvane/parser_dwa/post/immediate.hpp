// Parser-side results that need no template composition.
//
// Immediate completion: when every token of a terminal family completes
// exactly one terminal from the start of the terminal automaton and ends
// there, a token is allowed exactly when the parser state on top of the stack
// has an action on that terminal. The per-state unions of those completion
// weights ("certificates") give a parser DWA that reads only the top symbol,
// and let the general build shortcut start transitions.
//
// Direct-regular grammars: when the grammar is a regular automaton over
// terminals and the table was built for it (one parser state per automaton
// state plus the entry state 0), a sparse product of the terminal automaton
// with that automaton gives, per parser state, the weights accepted while
// that state is on top of the stack.
//
// None of these fail: an input outside their case gives no result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::parser_dwa {

using TerminalCompletionWeights = std::map<uint32_t, weighted_automata::Weight>;
using TopAcceptParts = std::map<int32_t, std::vector<weighted_automata::Weight>>;

bool terminal_automaton_is_immediate_completion(const weighted_automata::TerminalAutomaton& automaton,
                                                uint32_t terminal_count, glr::AdmissionPolicy policy);
TerminalCompletionWeights immediate_completion_weights_by_terminal(
    const weighted_automata::TerminalAutomaton& automaton, uint32_t terminal_count);
// Per parser state r, the completion weights of the terminals of r's action
// row (row order, repeats kept); none under ExactSimulation.
TopAcceptParts immediate_acceptance_certificate_parts(const weighted_automata::TerminalAutomaton& automaton,
                                                      uint32_t terminal_count, const glr::GLRTable& table);
// One weight per parser state (empty for a state without parts).
std::vector<weighted_automata::Weight> immediate_acceptance_certificates(
    const weighted_automata::TerminalAutomaton& automaton, uint32_t terminal_count, const glr::GLRTable& table);

std::optional<weighted_automata::DWA> try_build_immediate_parser_dwa(
    const weighted_automata::TerminalAutomaton& automaton, const glr::AnalyzedGrammar& grammar,
    const glr::GLRTable& table);
std::optional<TerminalCompletionWeights> try_build_immediate_terminal_completion_weights(
    const weighted_automata::TerminalAutomaton& automaton, const glr::AnalyzedGrammar& grammar,
    const glr::GLRTable& table);
std::optional<TopAcceptParts> try_build_direct_regular_parser_top_accept_parts(
    const weighted_automata::TerminalAutomaton& automaton, const glr::AnalyzedGrammar& grammar,
    const glr::GLRTable& table);

}  // namespace zorvane::parser_dwa

// IGNORE erasure: a grammar's IGNORE terminal is transparent to the parser,
// so before a terminal DWA family is handed on, IGNORE-labelled edges (which
// may only remain at a family's start states) are turned into unlabelled
// moves from the start state, or, in the simplest DWA case, into extra final
// weight at the start state. An IGNORE edge anywhere else is a broken
// invariant of the build and stops the compile.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/weighted_automata/nwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::terminal_dwa::families::finalize_ignore {

// Consumes the automaton; returns it with no IGNORE-labelled edge. Without an
// IGNORE terminal or an IGNORE edge it comes back unchanged (a DWA stays a
// DWA); a DWA whose IGNORE edge leads anywhere but to a state with no
// weighted outgoing edge comes back as an NWA.
weighted_automata::TerminalAutomaton erase_ignore_after_ti(weighted_automata::TerminalAutomaton automaton,
                                                           std::optional<uint32_t> ignore_terminal);

weighted_automata::TerminalAutomaton erase_start_ignore_from_nwa(weighted_automata::NWA nwa, uint32_t ignore);

}  // namespace zorvane::terminal_dwa::families::finalize_ignore

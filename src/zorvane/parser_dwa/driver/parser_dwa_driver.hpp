// The parser DWA of one terminal family, built end to end: the parser NWA of
// the terminal automaton and the terminal templates, negative-code
// resolution, support-mode determinisation, the immediate-acceptance shortcut
// of start transitions, default edges, final-weight subtraction, the fallback
// determinisation, the final-leaf collapse and trim, and minimisation unless
// it is switched off.
//
// The result reads the parser stack top first; labels are the table's parser
// states (0 .. num_states-1) and the default label 2147483646; weights are in
// the id space of the terminal automaton. A terminal automaton with no
// productive start gives the one-state DWA that accepts nothing.
//
// Never fails by result: a broken invariant or a failed reference validation
// (ZORVANE_VALIDATE_* switches) unwinds as an internal invariant violation.
// Runs on the calling thread; the phases may use the current TBB arena.
#pragma once

#include <cstdint>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::artifact {
struct InternalIdMap;
}  // namespace zorvane::artifact
namespace zorvane::vocab {
class Vocab;
}  // namespace zorvane::vocab

namespace zorvane::parser_dwa {

// `immediate_certificates` turns on the immediate-acceptance shortcut and the
// final-leaf collapse (the compile pipeline sets it when the tokenizer has no
// epsilon transitions).
weighted_automata::DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const glr::GLRTable& table, const glr::AnalyzedGrammar& grammar,
    const weighted_automata::TerminalAutomaton& terminal_automaton,
    const templates::compile_dfa::Templates& templates, bool immediate_certificates);

// The compile pipeline's form: the vocabulary and the id map of the terminal
// automaton are not read (the weights stay in the automaton's id space).
weighted_automata::DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const glr::GLRTable& table, const glr::AnalyzedGrammar& grammar,
    const weighted_automata::TerminalAutomaton& terminal_automaton,
    const templates::compile_dfa::Templates& templates, const vocab::Vocab& vocab,
    const artifact::InternalIdMap& id_map, bool tokenizer_has_no_epsilon);

}  // namespace zorvane::parser_dwa

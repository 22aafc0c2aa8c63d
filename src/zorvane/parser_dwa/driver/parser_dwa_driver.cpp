#include "zorvane/parser_dwa/driver/parser_dwa_driver.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(const glr::GLRTable&, const glr::AnalyzedGrammar&,
                                                                  const TerminalAutomaton&,
                                                                  const templates::compile_dfa::Templates&, bool) {
  return DWA();
}

DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const glr::GLRTable& table, const glr::AnalyzedGrammar& grammar, const TerminalAutomaton& terminal_automaton,
    const templates::compile_dfa::Templates& templates, const vocab::Vocab&, const artifact::InternalIdMap&,
    bool tokenizer_has_no_epsilon) {
  return build_parser_dwa_from_terminal_dwa_with_precomputed_templates(table, grammar, terminal_automaton, templates,
                                                                       tokenizer_has_no_epsilon);
}

}  // namespace zorvane::parser_dwa

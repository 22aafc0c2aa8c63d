#include "zorvane/parser_dwa/post/immediate.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::DWA;
using weighted_automata::TerminalAutomaton;

std::optional<DWA> try_build_immediate_parser_dwa(const TerminalAutomaton&, const glr::AnalyzedGrammar&,
                                                  const glr::GLRTable&) {
  return std::nullopt;
}
std::optional<TerminalCompletionWeights> try_build_immediate_terminal_completion_weights(
    const TerminalAutomaton&, const glr::AnalyzedGrammar&, const glr::GLRTable&) {
  return std::nullopt;
}
std::optional<TopAcceptParts> try_build_direct_regular_parser_top_accept_parts(const TerminalAutomaton&,
                                                                               const glr::AnalyzedGrammar&,
                                                                               const glr::GLRTable&) {
  return std::nullopt;
}

}  // namespace zorvane::parser_dwa

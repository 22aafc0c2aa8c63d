#include "zorvane/compiler/static_road/producers.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::compiler::static_road {

void fail_step_unavailable(const char* step) {
  invariant::fail_internal_invariant(fmt::format("static compile step unavailable: {}", step));
}

PossibleMatchesResult compute_possible_matches(const lexer::Tokenizer&, const vocab::Vocab&, bool,
                                               const std::array<uint8_t, 256>*) {
  fail_step_unavailable("possible-matches driver");
}

std::optional<PossibleMatchesResult> complete_single_use_terminal_possible_matches_from_l1(const TerminalDwaFamilies&,
                                                                                          PossibleMatchesResult) {
  fail_step_unavailable("possible-matches completion from the L1 terminal DWA");
}

std::optional<weighted_automata::DWA> try_build_immediate_parser_dwa(const weighted_automata::TerminalAutomaton&,
                                                                     const ParserBuildInputs&) {
  fail_step_unavailable("immediate parser DWA construction");
}

weighted_automata::DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const weighted_automata::TerminalAutomaton&, const artifact::InternalIdMap&, const ParserBuildInputs&, bool) {
  fail_step_unavailable("parser DWA construction");
}

std::optional<std::map<uint32_t, weight::Weight>> try_build_immediate_terminal_completion_weights(
    const weighted_automata::TerminalAutomaton&, const ParserBuildInputs&) {
  fail_step_unavailable("direct-regular terminal completion weights");
}

std::optional<std::map<int32_t, std::vector<weight::Weight>>> try_build_direct_regular_parser_top_accept_parts(
    const weighted_automata::TerminalAutomaton&, const ParserBuildInputs&) {
  fail_step_unavailable("direct-regular parser top-accept parts");
}

MappedDwa merge_mapped_parser_dwas(std::vector<MappedDwa>, uint32_t, uint32_t) {
  fail_step_unavailable("parser DWA merge");
}

std::pair<MappedDwa, std::map<int32_t, weight::Weight>> merge_mapped_parser_dwas_with_top_accept(std::vector<MappedDwa>,
                                                                                                uint32_t, uint32_t) {
  fail_step_unavailable("parser DWA merge with top-accept overlay");
}

void finalize_static_runtime(runtime::Constraint&) { fail_step_unavailable("static runtime finalisation"); }

}  // namespace zorvane::compiler::static_road

#include "zorvane/compiler/static_road/producers.hpp"

#include <fmt/format.h>

#include "zorvane/compiler/possible_matches/driver/constraint_possible_matches.hpp"
#include "zorvane/dwa_merge/parser_merge.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/driver/parser_dwa_driver.hpp"
#include "zorvane/parser_dwa/post/immediate.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/static_finalize/static_finalize.hpp"

namespace zorvane::compiler::static_road {

namespace cpm = constraint_possible_matches;

namespace {

PossibleMatchesResult from_computation(cpm::ConstraintPossibleMatchesComputation c) {
  PossibleMatchesResult out;
  out.weights = std::move(c.possible_matches);
  out.complete = c.possible_matches_complete;
  out.dynamic_mask_vocab = std::make_shared<runtime::DynamicMaskVocab>(std::move(c.dynamic_mask_vocab));
  out.pm_vocab_equiv_ms = c.pm_vocab_equiv_ms;
  out.collect_ms = c.collect_ms;
  out.weights_ms = c.weights_ms;
  return out;
}

cpm::ConstraintPossibleMatchesComputation to_computation(PossibleMatchesResult r) {
  cpm::ConstraintPossibleMatchesComputation c;
  c.possible_matches = std::move(r.weights);
  c.possible_matches_complete = r.complete;
  if (r.dynamic_mask_vocab) c.dynamic_mask_vocab = std::move(*r.dynamic_mask_vocab);
  c.pm_vocab_equiv_ms = r.pm_vocab_equiv_ms;
  c.collect_ms = r.collect_ms;
  c.weights_ms = r.weights_ms;
  return c;
}

}  // namespace

void fail_step_unavailable(const char* step) {
  invariant::fail_internal_invariant(fmt::format("static compile step unavailable: {}", step));
}

PossibleMatchesResult compute_possible_matches(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                               bool dynamic_only, const std::array<uint8_t, 256>* byte_classes) {
  cpm::ConstraintPossibleMatchesComputation c;
  cpm::compute_constraint_possible_matches_for_vocab_impl(c, tokenizer, vocab, dynamic_only, byte_classes);
  return from_computation(std::move(c));
}

std::optional<PossibleMatchesResult> complete_single_use_terminal_possible_matches_from_l1(
    const TerminalDwaFamilies& families, PossibleMatchesResult computation) {
  auto done = cpm::complete_single_use_terminal_possible_matches_from_l1(
      families.l1_family, families.l2p_family, families.extra_family, to_computation(std::move(computation)));
  if (!done) return std::nullopt;
  return from_computation(std::move(*done));
}

std::optional<weighted_automata::DWA> try_build_immediate_parser_dwa(const weighted_automata::TerminalAutomaton& family,
                                                                     const ParserBuildInputs& inputs) {
  return parser_dwa::try_build_immediate_parser_dwa(family, *inputs.analyzed, *inputs.table);
}

weighted_automata::DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const weighted_automata::TerminalAutomaton& family, const artifact::InternalIdMap& id_map,
    const ParserBuildInputs& inputs, bool tokenizer_has_no_epsilon) {
  static const Templates kNoTemplates;
  return parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
      *inputs.table, *inputs.analyzed, family, inputs.templates ? *inputs.templates : kNoTemplates, *inputs.vocab,
      id_map, tokenizer_has_no_epsilon);
}

std::optional<std::map<uint32_t, weight::Weight>> try_build_immediate_terminal_completion_weights(
    const weighted_automata::TerminalAutomaton& family, const ParserBuildInputs& inputs) {
  return parser_dwa::try_build_immediate_terminal_completion_weights(family, *inputs.analyzed, *inputs.table);
}

std::optional<std::map<int32_t, std::vector<weight::Weight>>> try_build_direct_regular_parser_top_accept_parts(
    const weighted_automata::TerminalAutomaton& family, const ParserBuildInputs& inputs) {
  return parser_dwa::try_build_direct_regular_parser_top_accept_parts(family, *inputs.analyzed, *inputs.table);
}

MappedDwa merge_mapped_parser_dwas(std::vector<MappedDwa> dwas, uint32_t tokenizer_states, uint32_t max_token) {
  return dwa_merge::merge_mapped_parser_dwas(std::move(dwas), tokenizer_states, max_token);
}

std::pair<MappedDwa, std::map<int32_t, weight::Weight>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<MappedDwa> dwas, uint32_t tokenizer_states, uint32_t max_token) {
  if (dwas.empty()) invariant::fail_internal_invariant("merge_mapped_parser_dwas_with_top_accept called with empty inputs");
  auto [merged, overlay] = dwa_merge::merge_mapped_parser_dwas_with_top_accept(std::move(dwas), tokenizer_states, max_token);
  return {std::move(merged), overlay ? std::move(*overlay) : std::map<int32_t, weight::Weight>{}};
}

// The large non-DWA weight repacking that follows the finalisation in the
// full pipeline is not built; the weights stay in their owned form, which
// every reader accepts.
void finalize_static_runtime(runtime::Constraint& c) { runtime::rebuild_runtime_caches_impl(c); }

}  // namespace zorvane::compiler::static_road

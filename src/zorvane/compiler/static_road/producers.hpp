// The steps of the static compile that other parts of the compiler provide:
// the possible-matches driver, the parser DWA construction of one terminal
// family, the merge of family parser DWAs and the runtime finalisation of a
// static constraint. The task graph calls them only through this seam, in
// the shapes it needs, so that each step is bound in one place.
//
// A step whose provider is not part of this build stops the compile with the
// broken-invariant message "static compile step unavailable: {step}" (the
// compile entry reports it as an InternalInvariant Error) instead of
// producing a table that would be wrong.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/artifact/parser_top_accept.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/terminal_dwa/families/types.hpp"
#include "zorvane/vocab/vocab.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::runtime {
class DynamicMaskVocab;
}

namespace zorvane::compiler::static_road {

using PossibleMatchWeights = std::map<uint32_t, weight::Weight>;
using MappedPossibleMatches = artifact::MappedArtifact<PossibleMatchWeights>;
using MappedDwa = artifact::MappedArtifact<weighted_automata::DWA>;
using ParserPair = std::pair<weighted_automata::DWA, artifact::ParserTopAccept>;
using MappedParser = artifact::MappedArtifact<ParserPair>;
using terminal_dwa::families::TerminalDwaFamilies;
using Templates = parser_dwa::templates::compile_dfa::Templates;

// What the static road keeps of a possible-match computation.
struct PossibleMatchesResult {
  // Per terminal, the tokens that may match it from each tokenizer state.
  MappedPossibleMatches weights;
  bool complete = false;
  // A fresh runtime instance of the vocabulary's dynamic-mask vocabulary.
  std::shared_ptr<runtime::DynamicMaskVocab> dynamic_mask_vocab;
  double pm_vocab_equiv_ms = 0;
  double collect_ms = 0;
  double weights_ms = 0;
};

// The possible matches of every terminal from every state of `tokenizer`.
// `dynamic_only`: only the dynamic-mask vocabulary, with unmapped id maps,
// marked incomplete. `byte_classes`: the flat transition cache's byte
// classes, for the powerset collector.
PossibleMatchesResult compute_possible_matches(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                               bool dynamic_only,
                                               const std::array<uint8_t, 256>* byte_classes);

// The possible matches of a grammar served by one global L1 terminal DWA,
// completed from that family; nullopt when that cannot be done.
std::optional<PossibleMatchesResult> complete_single_use_terminal_possible_matches_from_l1(
    const TerminalDwaFamilies& families, PossibleMatchesResult computation);

// Shared inputs of the parser DWA construction.
struct ParserBuildInputs {
  const glr::GLRTable* table = nullptr;
  const glr::AnalyzedGrammar* analyzed = nullptr;
  const Templates* templates = nullptr;
  const vocab::Vocab* vocab = nullptr;
  const lexer::Tokenizer* tokenizer = nullptr;
};

// The parser DWA built directly when every terminal of the family completes
// immediately; nullopt otherwise.
std::optional<weighted_automata::DWA> try_build_immediate_parser_dwa(
    const weighted_automata::TerminalAutomaton& family, const ParserBuildInputs& inputs);
// The parser DWA (labels: parser stack symbols) of a terminal automaton, its
// weights over `id_map`, built with the precomputed templates.
weighted_automata::DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const weighted_automata::TerminalAutomaton& family, const artifact::InternalIdMap& id_map,
    const ParserBuildInputs& inputs, bool tokenizer_has_no_epsilon);

// Direct acceptance paths of a direct-regular grammar.
std::optional<std::map<uint32_t, weight::Weight>> try_build_immediate_terminal_completion_weights(
    const weighted_automata::TerminalAutomaton& family, const ParserBuildInputs& inputs);
std::optional<std::map<int32_t, std::vector<weight::Weight>>> try_build_direct_regular_parser_top_accept_parts(
    const weighted_automata::TerminalAutomaton& family, const ParserBuildInputs& inputs);

// The family parser DWAs merged onto one id map.
MappedDwa merge_mapped_parser_dwas(std::vector<MappedDwa> dwas, uint32_t tokenizer_states, uint32_t max_token);
std::pair<MappedDwa, std::map<int32_t, weight::Weight>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<MappedDwa> dwas, uint32_t tokenizer_states, uint32_t max_token);

// Runtime caches of a materialised static constraint.
void finalize_static_runtime(runtime::Constraint& constraint);

// "static compile step unavailable: {step}" as a broken invariant.
[[noreturn]] void fail_step_unavailable(const char* step);

}  // namespace zorvane::compiler::static_road

#include "zorvane/public_api/import_entries.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/dynamic_constraint/vocab_partition_compile.hpp"
#include "zorvane/grammar/lower/choice_factoring.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/public_api/import_phase.hpp"
#include "zorvane/public_api/json_schema_steps.hpp"
#include "zorvane/public_api/static_road.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/template_parser_install.hpp"

namespace zorvane::public_api {
namespace {

using dynamic_constraint::DynamicConstraint;

// Lowers every dynamic alternative of the source (no end tokens) and
// compiles it on the partition road in `mode`; `each` sees every lowered
// grammar before it is compiled and returns the start nullability to pass.
template <class Each>
Result<std::vector<DynamicConstraint>> compile_partition_alternatives(std::string_view source,
                                                                      const vocab::Vocab& vocab,
                                                                      glr::GlrTableConstruction table,
                                                                      ParseStep parse, TransformStep transform,
                                                                      uint8_t mode, Each&& each) {
  auto alternatives = dynamic_named_alternatives(source, parse, transform, {});
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  std::vector<DynamicConstraint> compiled;
  for (const grammar::NamedGrammar& named : *alternatives) {
    auto lowered = grammar::lower(named);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    auto prepared = each(std::move(*lowered));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto one = dynamic_constraint::compile_dynamic_owned_with_vocab_partition_impl(
        std::move(prepared->first), vocab, table, mode, prepared->second);
    if (!one) return std::unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  return compiled;
}

}  // namespace

void persist_boundary_candidate_summary(runtime::Constraint& constraint, const vocab::Vocab& vocab) {
  (void)vocab;
  // The record's summary type has no known form yet; a filled cell stands
  // for the unknown summary whose reason is that the analysis is deferred.
  (void)constraint.boundary_candidate_summary.set(runtime::BoundaryCandidateSummary{});
}

Result<runtime::Constraint> compile_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                std::string_view label, glr::GlrTableConstruction table,
                                                ParseStep parse, TransformStep transform,
                                                std::span<const uint32_t> end_tokens) {
  (void)label;
  ImportPhase outer("compile_from_source");
  auto lowered = lower_factored_named_grammar(source, parse, transform, end_tokens);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  auto compiled = compile_static_grammar_def(std::move(*lowered), vocab, table);
  if (!compiled) return compiled;
  // The end-token choice is part of the lowered grammar; a composed parent
  // also needs the ids (runtime::set_composition_end_token_ids, switched on
  // with the static road).
  outer.end();
  return compiled;
}

Result<DynamicConstraint> compile_dynamic_from_source_with_vocab_partition(std::string_view source,
                                                                          const vocab::Vocab& vocab,
                                                                          glr::GlrTableConstruction table,
                                                                          ParseStep parse,
                                                                          TransformStep transform) {
  auto compiled = compile_partition_alternatives(
      source, vocab, table, parse, transform, 1, [](grammar::GrammarDef g) -> Result<std::pair<grammar::GrammarDef, std::optional<bool>>> {
        return std::pair{std::move(g), std::optional<bool>{}};
      });
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return DynamicConstraint::from_alternatives(std::move(*compiled));
}

Result<DynamicConstraint> compile_bounded_template_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                              glr::GlrTableConstruction table, ParseStep parse,
                                                              TransformStep transform) {
  auto compiled = compile_partition_alternatives(
      source, vocab, table, parse, transform, 2,
      [](grammar::GrammarDef g) -> Result<std::pair<grammar::GrammarDef, std::optional<bool>>> {
        ImportPhase nullable("bounded_source_start_nullable");
        const bool start_nullable = g.start_is_nullable();
        nullable.end();
        auto transformed = compiler::prepare_grammar_transforms_only(std::move(g));
        if (!transformed) return std::unexpected(std::move(transformed.error()));
        return std::pair{std::move(*transformed), std::optional<bool>{start_nullable}};
      });
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  ImportPhase join("bounded_join_alternatives");
  DynamicConstraint joined = DynamicConstraint::from_alternatives(std::move(*compiled));
  join.end();
  for (runtime::Constraint* c : joined.constraints_mut()) {
    ImportPhase persist("bounded_persist_boundary_summary");
    persist_boundary_candidate_summary(*c, vocab);
    persist.end();
    ImportPhase install("bounded_install_template_parser");
    auto installed = runtime::parser_backend::install_template_parser_in_coordinate(*c, false);
    if (!installed) return std::unexpected(std::move(installed.error()));
    install.end();
  }
  return joined;
}

Result<grammar::GrammarDef> lower_source_for_vocab_partition(std::string_view language, std::string_view source) {
  if (language == "json_schema") {
    return lower_factored_named_grammar(source, parse_json_schema_to_named_dynamic_vocab_partition,
                                        prepare_json_schema_named, {});
  }
  if (language == "ebnf") return lower_factored_named_grammar(source, parse_ebnf_to_named, nullptr, {});
  if (language == "lark") return lower_factored_named_grammar(source, parse_lark_to_named, nullptr, {});
  if (language == "zorv") {
    auto named = grammar::zorv::from_zorv_with_external_terminals(source, {});
    if (!named) return std::unexpected(Error::grammar_parse(named.error().message()));
    auto lowered = grammar::lower(grammar::factor_named_grammar(std::move(*named)));
    if (!lowered) return std::unexpected(Error::grammar_parse(lowered.error().message()));
    return lowered;
  }
  return std::unexpected(
      Error::grammar_parse(fmt::format("unsupported grammar source kind {}", error::debug_quote(language))));
}

}  // namespace zorvane::public_api

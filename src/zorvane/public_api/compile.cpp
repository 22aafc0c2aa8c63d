#include "zorvane/public_api/compile.hpp"

#include <utility>

#include <fmt/format.h>

#include "zorvane/grammar/lower/choice_factoring.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/public_api/json_schema_steps.hpp"

namespace zorvane::public_api {
namespace {

Error road_not_built() {
  return Error::compilation("the dynamic compile road is not part of this build yet");
}

Error road_refused(Optimization optimization) {
  return Error::compilation(fmt::format(
      "optimization {} is not available yet; compile with optimization=Optimization.FAST_BUILD",
      member_name(optimization)));
}

GlrTableConstruction table_for(GrammarLanguage language) {
  return language == GrammarLanguage::JsonSchema ? GlrTableConstruction::Lalr
                                                 : GlrTableConstruction::ExperimentalCoreMerged;
}

}  // namespace

Result<runtime::Constraint> compile_dynamic_named_single(grammar::NamedGrammar named,
                                                         const vocab::Vocab& vocab,
                                                         GlrTableConstruction table,
                                                         bool json_schema) {
  named = grammar::factor_named_grammar(std::move(named));
  if (json_schema) {
    auto prepared = prepare_json_schema_named(named);
    if (!prepared) return std::unexpected(Error::grammar_parse(prepared.error().message()));
  }
  auto lowered = grammar::lower(named);
  if (!lowered) return std::unexpected(Error::grammar_parse(lowered.error().message()));
  (void)vocab;
  (void)table;
  return std::unexpected(road_not_built());
}

Result<runtime::Constraint> compile_with(const Grammar& g, const vocab::Vocab& vocab,
                                         BuildOptions options) {
  if (options.optimization != Optimization::FastBuild) {
    return std::unexpected(road_refused(options.optimization));
  }
  auto named = g.resolve_dynamic_source(vocab, false);
  if (!named) return std::unexpected(std::move(named.error()));
  const bool json_schema = g.language() == GrammarLanguage::JsonSchema;
  auto compiled =
      compile_dynamic_named_single(std::move(*named), vocab, table_for(g.language()), json_schema);
  if (!compiled) return compiled;
  runtime::Constraint c = std::move(*compiled);
  (void)c.late_bind_vocab.set(vocab);  // keeps a vocabulary already attached
  if (!c.late_grammar_slots.empty()) {
    return std::unexpected(Error::compilation(fmt::format(
        "external grammar {} is still unbound", error::debug_quote(c.late_grammar_slots.front().name))));
  }
  const auto trigger = options.boundary_trigger.value_or(BoundaryTriggerDetail::None);
  if (trigger == BoundaryTriggerDetail::Exact && !c.template_parser) {
    return std::unexpected(Error::compilation(
        "Exact boundary triggers require native template components; retained-LR Dynamic is "
        "unsupported"));
  }
  if (trigger != BoundaryTriggerDetail::None) {
    return std::unexpected(Error::compilation(fmt::format(
        "boundary trigger {} is not available yet; leave boundary_trigger unset or NONE",
        member_name(trigger))));
  }
  return runtime::Constraint::with_end_tokens(std::move(c), options.end_tokens);
}

std::optional<uint32_t> max_original_token_id(const runtime::Constraint& c) {
  std::optional<uint32_t> m = c.body_max_original_token_id();
  if (c.end_tokens && !c.end_tokens->empty()) {
    const uint32_t e = c.end_tokens->back();
    if (!m || e > *m) m = e;
  }
  return m;
}

}  // namespace zorvane::public_api

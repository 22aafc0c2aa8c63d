#include "zorvane/public_api/compile.hpp"

#include <utility>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "zorvane/dynamic_constraint/dynamic_compile.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/grammar/lower/choice_factoring.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/public_api/constraint_bindings.hpp"
#include "zorvane/public_api/import_entries.hpp"
#include "zorvane/public_api/json_schema_steps.hpp"
#include "zorvane/runtime/state/template_parser_install.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::public_api {
namespace {

using dynamic_constraint::DynamicConstraint;
using Clock = std::chrono::steady_clock;


// A DynamicConstraint of one alternative to its Constraint; a union is
// refused as an Error here (the record's own conversion stops on it).
Result<runtime::Constraint> into_single(DynamicConstraint d) {
  if (d.alternative_count() != 1) {
    return std::unexpected(
        Error::compilation("a union dynamic constraint cannot be converted to one Constraint"));
  }
  return std::move(d).into_constraint();
}

}  // namespace

GlrTableConstruction dynamic_table_construction(GrammarLanguage language) {
  return language == GrammarLanguage::JsonSchema ? GlrTableConstruction::Lalr
                                                 : GlrTableConstruction::ExperimentalCoreMerged;
}

Result<DynamicConstraint> compile_dynamic_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                      GlrTableConstruction table, ParseStep parse,
                                                      TransformStep transform,
                                                      std::span<const uint32_t> end_tokens) {
  const auto backend = compiler::ordinary_dynamic_backend();
  const bool profile = util::switches::profile_dynamic_top();
  const auto total = Clock::now();
  auto alternatives = dynamic_named_alternatives(source, parse, transform, end_tokens);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  const double import_ms = util::elapsed_ms(total);
  double lower_ms = 0.0;
  double compile_ms = 0.0;
  std::vector<DynamicConstraint> compiled;
  for (grammar::NamedGrammar& named : *alternatives) {
    auto t = Clock::now();
    auto lowered = grammar::lower(named);
    lower_ms += util::elapsed_ms(t);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    t = Clock::now();
    auto one = dynamic_constraint::compile_dynamic_owned_impl(std::move(*lowered), vocab, table, true, backend);
    compile_ms += util::elapsed_ms(t);
    if (!one) return std::unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  const auto wrap = Clock::now();
  DynamicConstraint joined = DynamicConstraint::from_alternatives(std::move(compiled));
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][dynamic_top] import_ms={:.3f} ast_lower_ms={:.3f} "
                           "compile_ms={:.3f} wrap_ms={:.3f} total_ms={:.3f}\n",
                           import_ms, lower_ms, compile_ms, util::elapsed_ms(wrap), util::elapsed_ms(total))
                   .c_str(),
               stderr);
  }
  return joined;
}

Result<DynamicConstraint> dynamic_from_zorv_with_bindings(
    const vocab::Vocab& vocab, std::string_view source,
    std::span<const grammar::zorv::TerminalBinding> bindings) {
  auto base = first_external_placeholder_token_id(vocab);
  if (!base) return std::unexpected(std::move(base.error()));
  auto parsed = grammar::zorv::from_zorv_with_bindings_and_external_subgrammars(source, *base, {}, bindings);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto backend = compiler::ordinary_dynamic_backend();
  auto alternatives = dynamic_named_alternatives_from_named(std::move(parsed->grammar), nullptr, {});
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  std::vector<DynamicConstraint> compiled;
  for (const grammar::NamedGrammar& named : *alternatives) {
    auto lowered = grammar::lower(named);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    auto one = dynamic_constraint::compile_dynamic_owned_impl(
        std::move(*lowered), vocab, GlrTableConstruction::ExperimentalCoreMerged, true, backend);
    if (!one) return std::unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  DynamicConstraint joined = DynamicConstraint::from_alternatives(std::move(compiled));
  std::vector<std::pair<uint32_t, std::string>> placeholders;
  for (const auto& p : parsed->placeholders) placeholders.emplace_back(p.token_id, p.path);
  auto attached = joined.attach_late_grammar_placeholders(placeholders);
  if (!attached) return std::unexpected(std::move(attached.error()));
  return joined;
}

Result<runtime::Constraint> compile_dynamic_named_single(grammar::NamedGrammar named,
                                                         const vocab::Vocab& vocab,
                                                         GlrTableConstruction table,
                                                         bool json_schema) {
  named = grammar::factor_named_grammar(std::move(named));
  if (json_schema) {
    auto prepared = prepare_json_schema_named(named);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
  }
  auto lowered = grammar::lower(named);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  auto compiled = dynamic_constraint::compile_dynamic_owned_impl(std::move(*lowered), vocab, table, true,
                                                                 compiler::ordinary_dynamic_backend());
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return into_single(std::move(*compiled));
}

namespace {

Error still_unbound(const runtime::Constraint& c) {
  return Error::compilation(
      fmt::format("external grammar {} is still unbound", error::debug_quote(c.late_grammar_slots.front().name)));
}

// Boundary triggers are not built yet: TOKENS and EXACT are refused on every
// road (after the fast-build road's own EXACT check).
Result<void> apply_final_boundary_trigger(const runtime::Constraint& c, BoundaryTriggerDetail trigger) {
  (void)c;
  if (trigger == BoundaryTriggerDetail::None) return {};
  return std::unexpected(Error::compilation(fmt::format(
      "boundary trigger {} is not available yet; leave boundary_trigger unset or NONE", member_name(trigger))));
}

Result<runtime::Constraint> fast_build_road(const Grammar& g, const vocab::Vocab& vocab, BuildOptions options) {
  auto named = g.resolve_dynamic_source(vocab, false);
  if (!named) return std::unexpected(std::move(named.error()));
  const bool json_schema = g.language() == GrammarLanguage::JsonSchema;
  auto compiled =
      compile_dynamic_named_single(std::move(*named), vocab, dynamic_table_construction(g.language()),
                                   json_schema);
  if (!compiled) return compiled;
  runtime::Constraint c = std::move(*compiled);
  (void)c.late_bind_vocab.set(vocab);  // keeps a vocabulary already attached
  if (!c.late_grammar_slots.empty()) return std::unexpected(still_unbound(c));
  const auto trigger = options.boundary_trigger.value_or(BoundaryTriggerDetail::None);
  if (trigger == BoundaryTriggerDetail::Exact && !c.template_parser) {
    return std::unexpected(Error::compilation(
        "Exact boundary triggers require native template components; retained-LR Dynamic is "
        "unsupported"));
  }
  if (auto t = apply_final_boundary_trigger(c, trigger); !t) return std::unexpected(std::move(t.error()));
  return runtime::Constraint::with_end_tokens(std::move(c), options.end_tokens);
}

Result<runtime::Constraint> bounded_template_road(const Grammar& g, const vocab::Vocab& vocab,
                                                  BuildOptions options) {
  const std::string_view text = g.text();
  const GlrTableConstruction table = dynamic_table_construction(g.language());
  Result<DynamicConstraint> compiled = [&] {
    switch (g.language()) {
      case GrammarLanguage::Ebnf:
        return compile_bounded_template_from_source(text, vocab, table, &parse_ebnf_to_named, nullptr);
      case GrammarLanguage::Lark:
        return compile_bounded_template_from_source(text, vocab, table, &parse_lark_to_named, nullptr);
      case GrammarLanguage::JsonSchema:
        return compile_bounded_template_from_source(
            text, vocab, table, &parse_json_schema_to_named_dynamic_vocab_partition, &prepare_json_schema_named);
      case GrammarLanguage::Zorv: break;
    }
    return compile_bounded_template_from_source(text, vocab, table, &parse_zorv_to_named, nullptr);
  }();
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::vector<runtime::Constraint> parts = std::move(*compiled).into_constraints();
  if (parts.size() != 1) {
    return std::unexpected(Error::compilation(
        "a template-parser Constraint currently requires one compiled component; union composition is not "
        "implemented"));
  }
  runtime::Constraint c = std::move(parts.front());
  (void)c.late_bind_vocab.set(vocab);
  if (!c.late_grammar_slots.empty()) return std::unexpected(still_unbound(c));
  const auto trigger = options.boundary_trigger.value_or(BoundaryTriggerDetail::None);
  if (auto t = apply_final_boundary_trigger(c, trigger); !t) return std::unexpected(std::move(t.error()));
  return runtime::Constraint::with_end_tokens(std::move(c), options.end_tokens);
}

Result<runtime::Constraint> constraint_spec_road(const Grammar& g, const vocab::Vocab& vocab, BuildOptions options) {
  auto builder = ConstraintSpecBuilder::builder(Grammar(g.language(), std::string(g.text())), vocab);
  if (!builder) return std::unexpected(std::move(builder.error()));
  auto spec = ConstraintSpecBuilder::build(std::move(*builder));
  if (!spec) return std::unexpected(std::move(spec.error()));
  spec->select_supported_boundary = true;
  if (!spec->unbound_grammar_names.empty()) {
    return std::unexpected(Error::compilation(fmt::format(
        "external grammar {} is unbound; compile_unlinked() if a reusable pre-link artifact is intended",
        error::debug_quote(spec->unbound_grammar_names.front()))));
  }
  auto compiled = compile_boxed(*spec);
  if (!compiled) return compiled;
  runtime::Constraint c = std::move(*compiled);
  if (!c.late_grammar_slots.empty()) return std::unexpected(still_unbound(c));
  if (options.parser_backend == ParserBackend::TemplateDfa) {
    persist_boundary_candidate_summary(c, vocab);
    auto installed = runtime::parser_backend::install_template_parser_from_compile(c);
    if (!installed) return std::unexpected(std::move(installed.error()));
  }
  const auto trigger = options.boundary_trigger.value_or(BoundaryTriggerDetail::None);
  if (auto t = apply_final_boundary_trigger(c, trigger); !t) return std::unexpected(std::move(t.error()));
  return runtime::Constraint::with_end_tokens(std::move(c), options.end_tokens);
}

}  // namespace

Result<runtime::Constraint> compile_with(const Grammar& g, const vocab::Vocab& vocab, BuildOptions options) {
  // End tokens are checked before the compile, not after it: a bad id must
  // not cost a whole compile first.
  if (auto ends = runtime::Constraint::sorted_end_tokens(options.end_tokens); !ends) {
    return std::unexpected(std::move(ends.error()));
  }
  if (options.optimization == Optimization::FastBuild) return fast_build_road(g, vocab, std::move(options));
  const bool bound = !g.bindings().empty();
  if (options.optimization == Optimization::Balanced && options.parser_backend == ParserBackend::TemplateDfa &&
      !bound) {
    return bounded_template_road(g, vocab, std::move(options));
  }
  if (bound) {
    // The unlinked road (compile the grammar with open slots, then link the
    // children) arrives with composition; until then a clear refusal.
    return std::unexpected(Error::compilation(fmt::format(
        "grammars with bound children or exact tokens compile only with optimization=Optimization.FAST_BUILD "
        "in this build (optimization {} links them, which is not available yet)",
        member_name(options.optimization))));
  }
  return constraint_spec_road(g, vocab, std::move(options));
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

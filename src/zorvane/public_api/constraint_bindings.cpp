#include "zorvane/public_api/constraint_bindings.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/public_api/import_entries.hpp"
#include "zorvane/public_api/json_schema_steps.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::public_api {
namespace {

using dynamic_constraint::DynamicConstraint;
using error::debug_quote;

Error compilation(std::string message) { return Error::compilation(std::move(message)); }

Result<DynamicConstraint> compile_parent(const ConstraintSpec& spec) {
  const vocab::Vocab& vocab = *spec.vocab;
  const std::string_view text = spec.source.text();
  switch (spec.language) {
    case GrammarLanguage::Ebnf:
      return compile_dynamic_from_source(text, vocab, GlrTableConstruction::ExperimentalCoreMerged,
                                         &parse_ebnf_to_named, nullptr, {});
    case GrammarLanguage::Lark:
      return compile_dynamic_from_source(text, vocab, GlrTableConstruction::ExperimentalCoreMerged,
                                         &parse_lark_to_named, nullptr, {});
    case GrammarLanguage::JsonSchema:
      return compile_dynamic_from_source(text, vocab, GlrTableConstruction::Lalr,
                                         &parse_json_schema_to_named_dynamic, &prepare_json_schema_named,
                                         {});
    case GrammarLanguage::Zorv: break;
  }
  std::vector<grammar::zorv::TerminalBinding> bindings;
  for (const auto& [name, ids] : spec.token_bindings) bindings.push_back({name, ids});
  return dynamic_from_zorv_with_bindings(vocab, text, bindings);
}

Result<runtime::Constraint> compile_static_parent(const ConstraintSpec& spec) {
  const vocab::Vocab& vocab = *spec.vocab;
  const std::string_view text = spec.source.text();
  switch (spec.language) {
    case GrammarLanguage::Ebnf:
      return compile_from_source(text, vocab, "ebnf", GlrTableConstruction::ExperimentalCoreMerged,
                                 &parse_ebnf_to_named, nullptr, {});
    case GrammarLanguage::Lark:
      return compile_from_source(text, vocab, "lark", GlrTableConstruction::ExperimentalCoreMerged,
                                 &parse_lark_to_named, nullptr, {});
    case GrammarLanguage::JsonSchema:
      return compile_from_source(text, vocab, "json_schema", GlrTableConstruction::LegacyRowBisim,
                                 &parse_json_schema_to_named, &prepare_json_schema_named, {});
    case GrammarLanguage::Zorv: break;
  }
  // Token bindings reach the static road only from unlinked compiles, which
  // are not part of this build.
  if (!spec.token_bindings.empty()) {
    return std::unexpected(compilation(
        "external token bindings on the static compile road are not available yet; compile with "
        "optimization=Optimization.FAST_BUILD"));
  }
  return compile_from_source(text, vocab, "zorv", GlrTableConstruction::ExperimentalCoreMerged,
                             &parse_zorv_to_named, nullptr, {});
}

Result<void> register_open_token_placeholders(const ConstraintSpec& spec, runtime::Constraint& c) {
  for (const auto& [name, placeholder] : spec.open_token_placeholders) {
    std::set<uint32_t> terminals;
    for (const auto& s : c.special_token_terminals) {
      if (s.token_id == placeholder) terminals.insert(s.terminal_id);
    }
    if (terminals.size() != 1) {
      return std::unexpected(compilation(fmt::format(
          "compiled external token {} did not resolve to exactly one component-local terminal", debug_quote(name))));
    }
    c.late_grammar_slots.push_back(runtime::LateGrammarSlot{name, *terminals.begin()});
  }
  return {};
}

}  // namespace

Result<runtime::Constraint> compile_boxed(const ConstraintSpec& spec) {
  if (!spec.grammar_bindings.empty()) {
    return std::unexpected(compilation(
        "composing bound external grammars is not available yet; compile the grammar with its "
        "children bound as Grammar values and optimization=Optimization.FAST_BUILD"));
  }
  auto parent = compile_static_parent(spec);
  if (!parent) return parent;
  auto registered = register_open_token_placeholders(spec, *parent);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (spec.boundary_trigger != BoundaryTriggerDetail::None) {
    return std::unexpected(compilation(fmt::format(
        "boundary trigger {} is not available yet; leave boundary_trigger unset or NONE",
        member_name(spec.boundary_trigger))));
  }
  if (spec.boundary_summary_mode == 0 || spec.boundary_summary_mode == 2) {
    persist_boundary_candidate_summary(*parent, *spec.vocab);
  }
  return parent;
}

Result<void> bind_target(const GrammarBinding& binding, const vocab::Vocab& vocab, const std::string& name) {
  const auto* compiled = std::get_if<std::shared_ptr<const runtime::Constraint>>(&binding);
  if (compiled == nullptr) return {};
  const runtime::Constraint& c = **compiled;
  const vocab::Vocab* bound = c.late_bind_vocab.get();
  const bool same = bound != nullptr ? bound->same_model_vocab(vocab) : c.token_bytes_match_vocab(vocab);
  if (!same) {
    return std::unexpected(compilation(
        fmt::format("external grammar {} was built for an incompatible vocabulary", debug_quote(name))));
  }
  return {};
}

Result<ConstraintSpecBuilder> ConstraintSpecBuilder::builder(const Grammar& source, const vocab::Vocab& vocab) {
  ConstraintSpecBuilder b(source);
  b.vocab_ = &vocab;
  if (source.language() == GrammarLanguage::Zorv) {
    auto decl = grammar::zorv::external_declarations(source.text());
    if (!decl) return std::unexpected(std::move(decl.error()));
    b.declared_tokens_.insert(decl->terminals.begin(), decl->terminals.end());
    b.declared_grammars_.insert(decl->grammars.begin(), decl->grammars.end());
  }
  for (const auto& [name, value] : source.bindings()) {
    if (const auto* child = std::get_if<std::shared_ptr<const Grammar>>(&value)) {
      if (!b.declared_grammars_.contains(name)) {
        return std::unexpected(compilation(fmt::format(
            "source binding was supplied for unknown external grammar {}", debug_quote(name))));
      }
      b.grammar_bindings_.emplace(name, *child);
      continue;
    }
    if (!b.declared_tokens_.contains(name)) {
      return std::unexpected(compilation(fmt::format(
          "exact-token binding was supplied for unknown external token {}", debug_quote(name))));
    }
    const auto* token = std::get_if<vocab::ExactToken>(&value);
    const bool targets = token != nullptr ? token->targets(vocab)
                                          : std::get<vocab::ExactTokens>(value).targets(vocab);
    if (!targets) {
      return std::unexpected(compilation(fmt::format(
          "external token {} was built for an incompatible vocabulary", debug_quote(name))));
    }
    b.token_bindings_.emplace(name, token != nullptr ? std::vector<uint32_t>{token->id()}
                                                     : std::get<vocab::ExactTokens>(value).ids());
  }
  for (const auto& [name, binding] : b.grammar_bindings_) {
    auto ok = bind_target(binding, vocab, name);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return b;
}

Result<void> ConstraintSpecBuilder::require_kind(const std::string& name, bool token) const {
  const auto& wanted = token ? declared_tokens_ : declared_grammars_;
  const auto& other = token ? declared_grammars_ : declared_tokens_;
  const char* want_word = token ? "token" : "grammar";
  const char* other_word = token ? "grammar" : "token";
  if (wanted.contains(name)) return {};
  if (other.contains(name)) {
    return std::unexpected(compilation(
        fmt::format("external {} has kind {}, not {}", debug_quote(name), other_word, want_word)));
  }
  return std::unexpected(
      compilation(fmt::format("no external {} named {} is declared", want_word, debug_quote(name))));
}

Result<ConstraintSpecBuilder> ConstraintSpecBuilder::bind_token(ConstraintSpecBuilder b, const std::string& name,
                                                                std::vector<uint32_t> ids) {
  auto kind = b.require_kind(name, true);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (b.token_bindings_.contains(name)) {
    return std::unexpected(
        compilation(fmt::format("external token {} was bound more than once", debug_quote(name))));
  }
  if (ids.empty()) {
    return std::unexpected(compilation(
        fmt::format("external token {} must bind at least one exact token ID", debug_quote(name))));
  }
  std::ranges::sort(ids);
  if (std::ranges::adjacent_find(ids) != ids.end()) {
    return std::unexpected(
        compilation(fmt::format("external token {} contains a duplicate token ID", debug_quote(name))));
  }
  // Bound ids become special-token terminals, and masks are sized by the
  // largest of them.
  if (auto past = std::ranges::lower_bound(ids, vocab::kTokenIdLimit); past != ids.end()) {
    return std::unexpected(compilation(fmt::format("external token {}: {}", debug_quote(name),
                                                   vocab::token_id_out_of_range_message(*past))));
  }
  b.token_bindings_.emplace(name, std::move(ids));
  return b;
}

Result<ConstraintSpecBuilder> ConstraintSpecBuilder::bind_grammar(
    ConstraintSpecBuilder b, const std::string& name, std::shared_ptr<const runtime::Constraint> constraint) {
  auto kind = b.require_kind(name, false);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (b.grammar_bindings_.contains(name)) {
    return std::unexpected(
        compilation(fmt::format("external grammar {} was bound more than once", debug_quote(name))));
  }
  GrammarBinding binding = std::move(constraint);
  auto ok = bind_target(binding, *b.vocab_, name);
  if (!ok) return std::unexpected(std::move(ok.error()));
  b.grammar_bindings_.emplace(name, std::move(binding));
  return b;
}

Result<ConstraintSpec> ConstraintSpecBuilder::build(ConstraintSpecBuilder b) {
  for (const std::string& name : b.declared_tokens_) {
    if (!b.token_bindings_.contains(name)) {
      return std::unexpected(compilation(fmt::format(
          "ZORV declares external token {}, but no exact-token binding was supplied", debug_quote(name))));
    }
  }
  ConstraintSpec spec{b.source_.language(), std::move(b.source_), b.vocab_, std::move(b.token_bindings_),
                      std::move(b.grammar_bindings_), {}};
  for (const std::string& name : b.declared_grammars_) {
    if (!spec.grammar_bindings.contains(name)) spec.unbound_grammar_names.push_back(name);
  }
  return spec;
}

Result<DynamicConstraint> compile_dynamic(const ConstraintSpec& spec) {
  if (!spec.grammar_bindings.empty()) {
    if (spec.language != GrammarLanguage::Zorv) {
      return std::unexpected(compilation("external grammar bindings require a ZORV grammar"));
    }
    return std::unexpected(compilation(
        "composing bound external grammars is not available yet; compile the grammar with its "
        "children bound as Grammar values and optimization=Optimization.FAST_BUILD"));
  }
  auto compiled = compile_parent(spec);
  if (!compiled) return compiled;
  for (runtime::Constraint* c : compiled->constraints_mut()) (void)c->late_bind_vocab.set(*spec.vocab);
  return compiled;
}

Result<DynamicConstraint> compile_dynamic_constraint(const Grammar& grammar, const vocab::Vocab& vocab) {
  auto b = ConstraintSpecBuilder::builder(grammar, vocab);
  if (!b) return std::unexpected(std::move(b.error()));
  auto spec = ConstraintSpecBuilder::build(std::move(*b));
  if (!spec) return std::unexpected(std::move(spec.error()));
  return compile_dynamic(*spec);
}

Result<DynamicConstraint> compile_dynamic_constraint_with_vocab_partition(const Grammar& grammar,
                                                                         const vocab::Vocab& vocab) {
  if (!grammar.bindings().empty()) {
    return std::unexpected(compilation(
        "compile_with_vocab_partition does not yet compile source-level bound subgrammars; compile the "
        "components first and bind the compiled constraints"));
  }
  const std::string_view text = grammar.text();
  switch (grammar.language()) {
    case GrammarLanguage::Ebnf:
      return compile_dynamic_from_source_with_vocab_partition(
          text, vocab, GlrTableConstruction::ExperimentalCoreMerged, &parse_ebnf_to_named, nullptr);
    case GrammarLanguage::Lark:
      return compile_dynamic_from_source_with_vocab_partition(
          text, vocab, GlrTableConstruction::ExperimentalCoreMerged, &parse_lark_to_named, nullptr);
    case GrammarLanguage::JsonSchema:
      return compile_dynamic_from_source_with_vocab_partition(text, vocab, GlrTableConstruction::Lalr,
                                                              &parse_json_schema_to_named_dynamic_vocab_partition,
                                                              &prepare_json_schema_named);
    case GrammarLanguage::Zorv: break;
  }
  return compile_dynamic_from_source_with_vocab_partition(
      text, vocab, GlrTableConstruction::ExperimentalCoreMerged, &parse_zorv_to_named, nullptr);
}

std::optional<uint32_t> max_original_token_id(const DynamicConstraint& c) {
  std::optional<uint32_t> out;
  for (size_t i = 0; i < c.alternative_count(); ++i) {
    const auto m = max_original_token_id(c.alternative(i));
    if (m && (!out || *m > *out)) out = m;
  }
  return out;
}

}  // namespace zorvane::public_api

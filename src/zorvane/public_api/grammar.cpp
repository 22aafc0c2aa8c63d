#include "zorvane/public_api/grammar.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/grammar/lower/choice_factoring.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/public_api/import_front.hpp"
#include "zorvane/public_api/json_schema_steps.hpp"

namespace zorvane::public_api {
namespace {

using error::debug_quote;

enum class SlotKind { Token, Grammar };

const char* kind_word(SlotKind k) { return k == SlotKind::Token ? "token" : "grammar"; }

SlotKind required_kind(const GrammarValue& value) {
  return std::holds_alternative<std::shared_ptr<const Grammar>>(value) ? SlotKind::Grammar
                                                                       : SlotKind::Token;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}


Error too_deep() {
  return Error::compilation(
      fmt::format("grammar bindings nest deeper than {} levels", kMaxGrammarBindingDepth));
}

Result<std::set<std::string>> unresolved_at(const Grammar& g, uint32_t depth) {
  if (depth > kMaxGrammarBindingDepth) return std::unexpected(too_deep());
  std::set<std::string> out;
  if (g.language() == GrammarLanguage::Zorv) {
    auto decl = grammar::zorv::external_declarations(g.text());
    if (!decl) return std::unexpected(std::move(decl.error()));
    for (const auto& name : decl->terminals) {
      if (!g.bindings().contains(name)) out.insert(name);
    }
  }
  for (const auto& [slot, value] : g.bindings()) {
    const auto* child = std::get_if<std::shared_ptr<const Grammar>>(&value);
    if (child == nullptr) continue;
    auto names = unresolved_at(**child, depth + 1);
    if (!names) return names;
    for (const auto& n : *names) out.insert(fmt::format("{}.{}", slot, n));
  }
  return out;
}

Result<grammar::NamedGrammar> resolve_at(const Grammar& g, const vocab::Vocab& vocab, bool nested,
                                         uint32_t depth) {
  if (depth > kMaxGrammarBindingDepth) return std::unexpected(too_deep());
  switch (g.language()) {
    case GrammarLanguage::Ebnf: return parse_ebnf_to_named(g.text());
    case GrammarLanguage::Lark: return parse_lark_to_named(g.text());
    case GrammarLanguage::JsonSchema: {
      auto named = parse_json_schema_to_named_dynamic(g.text());
      if (!named || !nested) return named;
      grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(*named));
      auto prepared = prepare_json_schema_named(factored);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      return factored;
    }
    case GrammarLanguage::Zorv: break;
  }
  std::vector<grammar::zorv::NamedSubgrammarBinding> subgrammars;
  std::vector<grammar::zorv::TerminalBinding> terminals;
  auto incompatible = [](const std::string& slot) {
    return Error::compilation(
        fmt::format("external token {} was built for an incompatible vocabulary", debug_quote(slot)));
  };
  for (const auto& [slot, value] : g.bindings()) {
    if (const auto* child = std::get_if<std::shared_ptr<const Grammar>>(&value)) {
      auto named = resolve_at(**child, vocab, true, depth + 1);
      if (!named) return named;
      subgrammars.push_back({slot, std::move(*named)});
    } else if (const auto* token = std::get_if<vocab::ExactToken>(&value)) {
      if (!token->targets(vocab)) return std::unexpected(incompatible(slot));
      terminals.push_back({slot, {token->id()}});
    } else {
      const auto& tokens = std::get<vocab::ExactTokens>(value);
      if (!tokens.targets(vocab)) return std::unexpected(incompatible(slot));
      terminals.push_back({slot, tokens.ids()});
    }
  }
  auto named = grammar::zorv::from_zorv_with_named_subgrammars_and_external_terminals(
      g.text(), subgrammars, terminals);
  if (!named) return std::unexpected(std::move(named.error()));
  return std::move(*named);
}

}  // namespace

std::string_view language_label(GrammarLanguage language) {
  switch (language) {
    case GrammarLanguage::Ebnf: return "ebnf";
    case GrammarLanguage::Lark: return "lark";
    case GrammarLanguage::JsonSchema: return "json_schema";
    case GrammarLanguage::Zorv: return "zorv";
  }
  return "zorv";
}

Grammar::Grammar(GrammarLanguage language, std::string text)
    : language_(language), text_(std::make_shared<const std::string>(std::move(text))) {}

Result<Grammar> Grammar::bind(std::string_view name, GrammarValue value) const {
  if (language_ != GrammarLanguage::Zorv) {
    return std::unexpected(Error::compilation("external bindings require a ZORV parent grammar"));
  }
  auto decl = grammar::zorv::external_declarations(*text_);
  if (!decl) return std::unexpected(std::move(decl.error()));
  const SlotKind want = required_kind(value);
  const SlotKind other = want == SlotKind::Token ? SlotKind::Grammar : SlotKind::Token;
  auto declared = [&](SlotKind k) {
    return contains(k == SlotKind::Token ? decl->terminals : decl->grammars, name);
  };
  if (!declared(want)) {
    if (declared(other)) {
      return std::unexpected(Error::compilation(fmt::format(
          "external {} has kind {}, not {}", debug_quote(name), kind_word(other), kind_word(want))));
    }
    return std::unexpected(Error::compilation(
        fmt::format("no external {} named {} is declared", kind_word(want), debug_quote(name))));
  }
  if (bindings_.contains(std::string(name))) {
    return std::unexpected(
        Error::compilation(fmt::format("external {} was bound more than once", debug_quote(name))));
  }
  Grammar out = *this;
  out.bindings_.emplace(std::string(name), std::move(value));
  return out;
}

Result<std::set<std::string>> Grammar::unresolved_token_names() const {
  return unresolved_at(*this, 0);
}

Result<grammar::NamedGrammar> Grammar::resolve_dynamic_source(const vocab::Vocab& vocab,
                                                              bool nested) const {
  return resolve_at(*this, vocab, nested, 0);
}

}  // namespace zorvane::public_api

#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"

#include <algorithm>
#include <utility>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

constexpr const char* kBadMetadata = "invalid template composition grammar metadata";

std::unexpected<LinkMessage> fail(const char* message) { return std::unexpected(LinkMessage(message)); }

bool has_augmented_root(const std::vector<grammar::Rule>& rules) {
  return !rules.empty() && rules[0].rhs.size() == 1 && rules[0].rhs[0].is_nonterminal();
}

bool metadata_sound(const FlatLinkGrammar& f) {
  const size_t names = f.nonterminal_names.size();
  if (names == 0 || !f.rules || f.rules->empty() || f.rules->size() > kMaxLinkGrammarRules) return false;
  if (f.component_nonterminals.size() != f.scoped_ignores.size() || f.component_nonterminals.empty()) {
    return false;
  }
  size_t sum = 0;
  for (size_t c : f.component_nonterminals) {
    if (c > names - sum) return false;  // also guards the sum against overflow
    sum += c;
  }
  if (sum != names) return false;
  for (const auto& ignores : f.scoped_ignores) {
    for (uint32_t t : ignores) {
      if (t >= f.terminal_count) return false;
    }
  }
  if (!f.control_terminals.empty() && *f.control_terminals.rbegin() >= f.terminal_count) return false;
  for (const auto& rule : *f.rules) {
    if (rule.lhs >= names) return false;
    for (const auto& symbol : rule.rhs) {
      if (symbol.is_terminal() ? symbol.id >= f.terminal_count : symbol.id >= names) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, LinkMessage> FlatLinkGrammar::validate() const {
  if (stack_effects) {
    if (auto ok = boundary::CompilerEffects::validate(*stack_effects); !ok) return std::unexpected(ok.error());
    if (stack_effects->terminals != terminal_count) {
      return fail("compiler stack effects disagree with grammar terminals");
    }
  }
  if (!metadata_sound(*this)) return fail(kBadMetadata);
  if (!has_augmented_root(*rules)) return fail("template composition grammar lacks its augmented root");
  return {};
}

std::expected<std::optional<std::shared_ptr<const LinkGrammar>>, LinkMessage> LinkGrammar::from_compiler_table(
    const glr::GLRTable& table, std::optional<uint32_t> extra_ignore_terminal) {
  if (!has_augmented_root(table.rules)) return std::nullopt;
  auto flat = std::make_shared<FlatLinkGrammar>();
  flat->rules = std::make_shared<const std::vector<grammar::Rule>>(table.rules);
  flat->nonterminal_names = table.nonterminal_display_names;
  flat->terminal_count = table.num_terminals;
  flat->control_terminals = table.control_terminals;
  std::set<uint32_t> ignores = table.skip_terminals;
  if (extra_ignore_terminal) ignores.insert(*extra_ignore_terminal);
  flat->scoped_ignores = {std::vector<uint32_t>(ignores.begin(), ignores.end())};
  flat->component_nonterminals = {flat->nonterminal_names.size()};
  flat->root_nullable = table.embedded_start_nullable();
  flat->embedded_end_token_ids = table.embedded_end_token_ids();
  if (auto ok = flat->validate(); !ok) return std::unexpected(ok.error());
  auto grammar = from_flat(std::move(flat));
  if (!grammar) return std::unexpected(grammar.error());
  return std::make_shared<const LinkGrammar>(std::move(*grammar));
}

std::expected<LinkGrammar, LinkMessage> LinkGrammar::from_flat(SharedFlatLinkGrammar flat) {
  if (!flat) return fail(kBadMetadata);
  if (auto ok = flat->validate(); !ok) return std::unexpected(ok.error());
  LinkGrammar g;
  const auto& rules = *flat->rules;
  g.root_nonterminal = rules[0].rhs[0].id;
  g.terminal_count = flat->terminal_count;
  g.control_terminals = flat->control_terminals;
  g.root_nullable = flat->root_nullable;
  g.embedded_end_token_ids = flat->embedded_end_token_ids;
  g.nonterminal_count = flat->nonterminal_names.size();
  g.rule_count = rules.size();
  g.root_has_empty_rule = std::any_of(rules.begin(), rules.end(), [&](const grammar::Rule& r) {
    return r.lhs == g.root_nonterminal && r.rhs.empty();
  });
  g.flat_ = std::move(flat);
  return g;
}

void LinkGrammar::set_stack_effects(std::optional<boundary::CompilerEffects> effects) {
  // The flat grammar may be shared with other link grammars: write a copy.
  auto flat = flat_ ? std::make_shared<FlatLinkGrammar>(*flat_) : std::make_shared<FlatLinkGrammar>();
  if (!flat_) {
    flat->terminal_count = terminal_count;
    flat->control_terminals = control_terminals;
    flat->root_nullable = root_nullable;
    flat->embedded_end_token_ids = embedded_end_token_ids;
  }
  flat->stack_effects = std::move(effects);
  flat_ = std::move(flat);
}

std::expected<void, LinkMessage> LinkGrammar::validate_manifest() const {
  const bool sound = rule_count >= 1 && rule_count <= kMaxLinkGrammarRules && nonterminal_count >= 1 &&
                     nonterminal_count <= 0xFFFFFFFFu && root_nonterminal < nonterminal_count &&
                     (control_terminals.empty() || *control_terminals.rbegin() < terminal_count);
  if (!sound) return fail(kBadMetadata);
  return {};
}

std::expected<void, LinkMessage> LinkGrammar::validate() const {
  if (auto ok = validate_manifest(); !ok) return ok;
  if (flat_) return flat_->validate();
  return {};
}

glr::AnalyzedGrammar LinkGrammar::analyze(std::vector<std::string> terminal_names) const {
  const auto& rules = *flat_->rules;
  return glr::AnalyzedGrammar::from_composed_rules(rules, terminal_count, std::move(terminal_names),
                                                   flat_->nonterminal_names, rules[0].lhs);
}

bool operator==(const LinkGrammar& a, const LinkGrammar& b) {
  if (a.terminal_count != b.terminal_count || a.control_terminals != b.control_terminals ||
      a.root_nullable != b.root_nullable || a.embedded_end_token_ids != b.embedded_end_token_ids) {
    return false;
  }
  const FlatLinkGrammar* fa = a.flat_.get();
  const FlatLinkGrammar* fb = b.flat_.get();
  if (fa == nullptr || fb == nullptr) return fa == fb;
  const bool same_rules = fa->rules == fb->rules || (fa->rules && fb->rules && *fa->rules == *fb->rules);
  return same_rules && fa->nonterminal_names == fb->nonterminal_names &&
         fa->component_nonterminals == fb->component_nonterminals && fa->scoped_ignores == fb->scoped_ignores &&
         fa->stack_effects == fb->stack_effects;
}

}  // namespace zorvane::runtime::parser_backend

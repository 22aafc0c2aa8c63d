#include "zorvane/json_schema/name_provenance.hpp"

#include "zorvane/error/error.hpp"

namespace zorvane::json_schema {

JsonNameProvenanceSidecar JsonNameProvenanceSidecar::projected_to_named_grammar(
    const grammar::NamedGrammar& grammar) const {
  JsonNameProvenanceSidecar out;
  out.predicates = predicates;
  auto terminals = grammar.terminal_names_set();
  for (const auto& [name, provenance] : rules) {
    if (terminals.contains(name)) out.rules.emplace(name, provenance);
  }
  return out;
}

std::expected<void, std::string> JsonNameProvenanceBuilder::record_json_name_rule(
    const std::string& rule, const JsonNameRuleProvenance& provenance) {
  std::lock_guard lock(mutex_);
  auto it = rules_.find(rule);
  if (it == rules_.end()) {
    rules_.emplace(rule, provenance);
    return {};
  }
  if (it->second == provenance) return {};
  return std::unexpected("conflicting JSON name provenance for rule " + error::debug_quote(rule));
}

uint32_t JsonNameProvenanceBuilder::intern_json_name_predicate(
    const JsonNamePredicateProvenance& predicate) {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(predicate);
  if (it != ids_.end()) return it->second;
  auto id = static_cast<uint32_t>(predicates_.size());
  predicates_.push_back(predicate);
  ids_.emplace(predicate, id);
  return id;
}

JsonNameProvenanceSidecar JsonNameProvenanceBuilder::snapshot() const {
  std::lock_guard lock(mutex_);
  return {predicates_, rules_};
}

}  // namespace zorvane::json_schema

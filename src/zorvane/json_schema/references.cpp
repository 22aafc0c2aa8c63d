// References: each distinct local "$ref" target becomes one "schema_ref"
// rule, entered before its body is lowered so that recursion ends there.
#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

namespace {
std::string unresolved(std::string_view reference) {
  return "unsupported or unresolved local $ref " + error::debug_quote(reference);
}
}  // namespace

std::expected<const Schema*, std::string> Lowerer::resolve_ref_target(
    std::string_view reference) const {
  auto pointer = normalize_local_ref(reference);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  auto it = ref_target_index.find(*pointer);
  if (it == ref_target_index.end()) return std::unexpected(unresolved(reference));
  return it->second;
}

SchemaResult<GrammarExpr> Lowerer::lower_ref(std::string_view reference) {
  auto pointer = normalize_local_ref(reference);
  if (!pointer) return std::unexpected(SchemaImportError::plain(std::move(pointer.error())));
  if (auto it = ref_rules.find(*pointer); it != ref_rules.end()) return r(it->second);
  auto target = ref_target_index.find(*pointer);
  if (target == ref_target_index.end()) {
    return std::unexpected(SchemaImportError::plain(unresolved(reference)));
  }
  std::string name = fresh_rule_name("schema_ref");
  ref_rules.emplace(*pointer, name);
  auto body = lower_schema(*target->second);
  if (!body) return body;
  add_nonterminal_rule(name, std::move(*body));
  return r(std::move(name));
}

std::expected<bool, std::string> Lowerer::schema_transitively_refs_pointer(
    const Schema& schema, std::string_view pointer, std::set<std::string>& visited) const {
  // Explicit stack in the order a depth-first walk would take: reference
  // chains can be far longer than the document is deep.
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (const auto* ref = s->as_ref()) {
      auto normalized = normalize_local_ref(ref->reference);
      if (!normalized) return std::unexpected(std::move(normalized.error()));
      if (*normalized == pointer) return true;
      if (!visited.insert(*normalized).second) continue;
      auto target = resolve_ref_target(ref->reference);
      if (!target) return std::unexpected(std::move(target.error()));
      stack.push_back(*target);
      continue;
    }
    const SchemaAssertions* a = s->as_assertions();
    if (a == nullptr) continue;
    std::vector<const Schema*> children;
    if (a->object) {
      for (const auto& p : a->object->properties) children.push_back(&p.schema);
      for (const auto& p : a->object->pattern_properties) children.push_back(&p.schema);
      if (const auto* ap = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
        children.push_back(&**ap);
      }
    }
    if (a->array) {
      children.push_back(&*a->array->items);
      for (const auto& p : a->array->prefix_items) children.push_back(&p);
    }
    for (const auto& b : a->any_of) children.push_back(&b);
    for (const auto& b : a->one_of) children.push_back(&b);
    for (const auto& b : a->all_of) children.push_back(&b);
    if (a->not_) children.push_back(&*a->not_);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return false;
}

}  // namespace zorvane::json_schema

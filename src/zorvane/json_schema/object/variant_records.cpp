// Variant position queries and the schema tests of the variant automata:
// structural equality that ignores where a node stands, the one value a
// property may take, and the tag of a one-string enum.
#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"

namespace zorvane::json_schema {

std::vector<std::string> legal_next_item_keys(const std::vector<AnyOfFixedObjectItem>& items,
                                              size_t position) {
  std::vector<std::string> out;
  for (size_t i = position; i < items.size(); ++i) {
    out.push_back(items[i].name);
    if (items[i].required) break;
  }
  return out;
}

std::optional<size_t> next_item_named(const std::vector<AnyOfFixedObjectItem>& items,
                                      size_t position, const std::string& key) {
  for (size_t i = position; i < items.size(); ++i) {
    if (items[i].name == key) return i;
    if (items[i].required) return std::nullopt;
  }
  return std::nullopt;
}

bool item_close_allowed(const std::vector<AnyOfFixedObjectItem>& items, size_t position) {
  for (size_t i = position; i < items.size(); ++i) {
    if (items[i].required) return false;
  }
  return true;
}

namespace {

// Every location of the subtree cleared. Depth is that of the loaded JSON
// (bounded by the reader) plus the few nodes the lowering makes up.
void clear_locations(Schema& s) {
  s.location.clear();
  SchemaAssertions* a = s.as_assertions();
  if (a == nullptr) return;
  for (auto* list : {&a->any_of, &a->one_of, &a->all_of}) {
    for (auto& b : *list) clear_locations(b);
  }
  if (a->not_) clear_locations(*a->not_);
  if (a->object) {
    a->object->required_order.clear();  // only the set counts
    for (auto& p : a->object->properties) clear_locations(p.schema);
    for (auto& p : a->object->pattern_properties) clear_locations(p.schema);
    if (a->object->property_names) clear_locations(*a->object->property_names);
    if (auto* b = std::get_if<Box<Schema>>(&a->object->additional_properties)) clear_locations(**b);
  }
  if (a->array) {
    clear_locations(*a->array->items);
    for (auto& b : a->array->prefix_items) clear_locations(b);
  }
}

const std::string* one_string_enum(const SchemaAssertions& a) {
  if (!a.enum_values || a.enum_values->size() != 1 || !a.enum_values->front().is_string()) {
    return nullptr;
  }
  return &a.enum_values->front().string_value();
}

bool only_string_types(const std::vector<SchemaType>& types) {
  for (SchemaType t : types) {
    if (t != SchemaType::String) return false;
  }
  return true;
}

// No string keyword that constrains anything (the loader may keep an empty
// group for `type: string`).
bool trivial_string(const std::optional<StringSchema>& s) {
  return !s || (!s->max_length && s->min_length == 0 && !s->pattern && !s->format);
}

// The one-string enum of a node that says nothing else (its type aside).
const std::string* lone_string_enum(const SchemaAssertions& a) {
  const std::string* tag = one_string_enum(a);
  if (tag == nullptr || a.const_value || a.object || a.array || !trivial_string(a.string) || a.number ||
      a.not_ || !a.any_of.empty() || !a.one_of.empty() || !a.all_of.empty()) {
    return nullptr;
  }
  return tag;
}

}  // namespace

bool schemas_structurally_equal(const Schema& a, const Schema& b) {
  if (a.kind.index() != b.kind.index()) return false;
  if (a.as_assertions() == nullptr) return a.kind == b.kind;
  Schema x = a;
  Schema y = b;
  clear_locations(x);
  clear_locations(y);
  return x == y;
}

std::optional<std::string> exact_property_value_identity(const Schema& schema) {
  if (const SchemaRef* ref = schema.as_ref()) return "ref:" + ref->reference;
  const SchemaAssertions* a = schema.as_assertions();
  const std::string* tag = a == nullptr ? nullptr : lone_string_enum(*a);
  if (tag == nullptr || (a->types && !only_string_types(*a->types))) return std::nullopt;
  return "string:" + json_string_text(*tag);
}

std::optional<std::string> singleton_string_enum_value(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return std::nullopt;
  const std::string* tag = one_string_enum(*a);
  if (tag == nullptr) return std::nullopt;
  return *tag;
}

std::optional<std::string> plain_singleton_string_enum_value(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  const std::string* tag = a == nullptr ? nullptr : lone_string_enum(*a);
  if (tag == nullptr || !a->types || a->types->empty() || !only_string_types(*a->types)) {
    return std::nullopt;
  }
  return *tag;
}

}  // namespace zorvane::json_schema

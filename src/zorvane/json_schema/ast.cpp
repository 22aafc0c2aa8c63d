#include "zorvane/json_schema/ast.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"

namespace zorvane::json_schema {

std::string_view schema_type_name(SchemaType t) {
  switch (t) {
    case SchemaType::Null: return "null";
    case SchemaType::Boolean: return "boolean";
    case SchemaType::Object: return "object";
    case SchemaType::Array: return "array";
    case SchemaType::String: return "string";
    case SchemaType::Number: return "number";
    case SchemaType::Integer: return "integer";
  }
  return "";
}

Schema Schema::make_true(std::string location) { return {std::move(location), SchemaTrue{}}; }
Schema Schema::make_false(std::string location) { return {std::move(location), SchemaFalse{}}; }
Schema Schema::ref(std::string location, std::string reference) {
  return {std::move(location), SchemaRef{std::move(reference)}};
}
Schema Schema::assertions(std::string location, SchemaAssertions keywords) {
  return {std::move(location), Box<SchemaAssertions>(std::move(keywords))};
}

const SchemaAssertions* Schema::as_assertions() const {
  const auto* b = std::get_if<Box<SchemaAssertions>>(&kind);
  return b ? &**b : nullptr;
}
SchemaAssertions* Schema::as_assertions() {
  auto* b = std::get_if<Box<SchemaAssertions>>(&kind);
  return b ? &**b : nullptr;
}

bool operator==(const Schema& a, const Schema& b) {
  return a.location == b.location && a.kind == b.kind;
}

namespace {

bool json_lists_equal(const std::vector<JsonValue>& a, const std::vector<JsonValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!json_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool operator==(const SchemaAssertions& a, const SchemaAssertions& b) {
  if (a.types != b.types) return false;
  if (a.const_value.has_value() != b.const_value.has_value()) return false;
  if (a.const_value && !json_equal(*a.const_value, *b.const_value)) return false;
  if (a.enum_values.has_value() != b.enum_values.has_value()) return false;
  if (a.enum_values && !json_lists_equal(*a.enum_values, *b.enum_values)) return false;
  return a.object == b.object && a.array == b.array && a.string == b.string &&
         a.number == b.number && a.any_of == b.any_of && a.one_of == b.one_of &&
         a.all_of == b.all_of && a.not_ == b.not_;
}

bool SchemaAssertions::is_empty() const {
  return !types && !const_value && !enum_values && !object && !array && !string && !number &&
         !not_ && any_of.empty() && one_of.empty() && all_of.empty();
}

SchemaAssertions SchemaAssertions::clone_without_combinators() const {
  SchemaAssertions out;
  out.types = types;
  out.const_value = const_value;
  out.enum_values = enum_values;
  out.object = object;
  out.array = array;
  out.string = string;
  out.number = number;
  return out;
}

ArraySchema::ArraySchema() : items(Schema::make_true(std::string(kImplicitArrayItems))) {}

void Schema::normalize_locations_relative_to(std::string_view base) {
  // The subtree is at most as deep as the JSON it was loaded from (bounded by
  // the reader), plus the few synthetic levels the loader adds.
  if (location == base) {
    location.assign(1, '#');
  } else if (location.size() > base.size() && location.starts_with(base) &&
             location[base.size()] == '/') {
    location = fmt::format("#{}", std::string_view(location).substr(base.size()));
  }
  SchemaAssertions* a = as_assertions();
  if (a == nullptr) return;
  for (auto* list : {&a->any_of, &a->one_of, &a->all_of}) {
    for (auto& s : *list) s.normalize_locations_relative_to(base);
  }
  if (a->not_) a->not_->normalize_locations_relative_to(base);
  if (a->object) {
    for (auto& p : a->object->properties) p.schema.normalize_locations_relative_to(base);
    for (auto& p : a->object->pattern_properties) p.schema.normalize_locations_relative_to(base);
    if (a->object->property_names) a->object->property_names->normalize_locations_relative_to(base);
    if (auto* s = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
      (*s)->normalize_locations_relative_to(base);
    }
  }
  if (a->array) {
    a->array->items->normalize_locations_relative_to(base);
    for (auto& s : a->array->prefix_items) s.normalize_locations_relative_to(base);
  }
}

std::vector<const Schema*> property_schemas_at(const std::vector<const ObjectSchema*>& objects,
                                               size_t k) {
  std::vector<const Schema*> out;
  out.reserve(objects.size());
  for (const ObjectSchema* o : objects) {
    ZORVANE_ASSERT(k < o->properties.size(), "property position {} past {} properties", k,
                   o->properties.size());
    out.push_back(&o->properties[k].schema);
  }
  return out;
}

}  // namespace zorvane::json_schema

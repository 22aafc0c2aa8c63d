#include "zorvane/json_schema/prewalk.hpp"

namespace zorvane::json_schema {

void collect_shared_ap_exclusions_from_schema(const Schema& schema,
                                              std::set<std::string>& excluded_keys,
                                              std::set<std::string>& excluded_patterns) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return;
  auto walk = [&](const Schema& s) {
    collect_shared_ap_exclusions_from_schema(s, excluded_keys, excluded_patterns);
  };
  if (a->object) {
    const ObjectSchema& o = *a->object;
    const bool open = !std::holds_alternative<AdditionalForbidden>(o.additional_properties) ||
                      !o.pattern_properties.empty();
    if (open) excluded_keys.insert(o.required.begin(), o.required.end());
    for (const auto& p : o.properties) {
      if (open) excluded_keys.insert(p.name);
      walk(p.schema);
    }
    for (const auto& p : o.pattern_properties) {
      if (open) excluded_patterns.insert(p.pattern);
      walk(p.schema);
    }
    if (const auto* ap = std::get_if<Box<Schema>>(&o.additional_properties)) walk(**ap);
  }
  if (a->array) {
    walk(*a->array->items);
    for (const auto& p : a->array->prefix_items) walk(p);
  }
  for (const auto& b : a->any_of) walk(b);
  for (const auto& b : a->one_of) walk(b);
  for (const auto& b : a->all_of) walk(b);
}

void collect_pattern_property_key_counts(const Schema& schema,
                                         std::map<JsonPatternPartitionKey, uint64_t>& counts) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return;
  auto walk = [&](const Schema& s) { collect_pattern_property_key_counts(s, counts); };
  if (a->object) {
    const ObjectSchema& o = *a->object;
    for (const auto& p : o.properties) {
      const SchemaAssertions* pa = p.schema.as_assertions();
      if (pa != nullptr && pa->string && pa->string->pattern) {
        ++counts[JsonPatternPartitionKey::from(*pa->string)];
      }
      walk(p.schema);
    }
    for (const auto& p : o.pattern_properties) walk(p.schema);
    if (o.property_names) walk(*o.property_names);
    if (const auto* ap = std::get_if<Box<Schema>>(&o.additional_properties)) walk(**ap);
  }
  if (a->array) {
    walk(*a->array->items);
    for (const auto& p : a->array->prefix_items) walk(p);
  }
  for (const auto& b : a->any_of) walk(b);
  for (const auto& b : a->one_of) walk(b);
  for (const auto& b : a->all_of) walk(b);
  if (a->not_) walk(*a->not_);
}

}  // namespace zorvane::json_schema

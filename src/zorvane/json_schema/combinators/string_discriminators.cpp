// Singleton-string discriminators (see string_discriminators.hpp).
#include "zorvane/json_schema/combinators/string_discriminators.hpp"

#include <algorithm>
#include <set>

#include "zorvane/json_schema/combinators/branch_analysis.hpp"
#include "zorvane/json_schema/combinators/choice_helpers.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema::combinators {

namespace {

bool string_typed(const std::optional<std::vector<SchemaType>>& types) {
  return !types || std::all_of(types->begin(), types->end(),
                               [](SchemaType t) { return t == SchemaType::String; });
}

// The one string of "const"/"enum". A const that is not a string, or one
// the enum does not list, admits no value at all: no literal then (reading
// the enum alone would admit a string the node rejects).
std::optional<std::string> const_or_single_enum_string(const SchemaAssertions& a) {
  if (a.const_value) {
    if (!a.const_value->is_string()) return std::nullopt;
    if (a.enum_values && std::none_of(a.enum_values->begin(), a.enum_values->end(),
                                      [&](const JsonValue& v) { return json_equal(v, *a.const_value); })) {
      return std::nullopt;
    }
    return a.const_value->string_value();
  }
  if (a.enum_values && a.enum_values->size() == 1 && a.enum_values->front().is_string()) {
    return a.enum_values->front().string_value();
  }
  return std::nullopt;
}

bool same_additional(const AdditionalProperties& a, const AdditionalProperties& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<Box<Schema>>(&a)) {
    return schemas_shape_equivalent(**x, *std::get<Box<Schema>>(b));
  }
  return true;
}

Schema literal_enum_schema(const std::string& location, const std::vector<std::string>& literals) {
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::String};
  std::vector<JsonValue> values;
  values.reserve(literals.size());
  for (const std::string& s : literals) {
    // The literal came out of a parsed JSON string, so its quoted form reads back.
    auto v = parse_schema_json(json_quote(s));
    ZORVANE_ASSERT(v.has_value() && v->is_string(), "a quoted literal must read back as a string");
    values.push_back(std::move(*v));
  }
  a.enum_values = std::move(values);
  return Schema::assertions(location, std::move(a));
}

bool all_equivalent_to_first(const std::vector<const Schema*>& schemas) {
  return std::all_of(schemas.begin(), schemas.end(),
                     [&](const Schema* s) { return schemas_shape_equivalent(*schemas.front(), *s); });
}

bool candidates_with_matching_metadata(const std::vector<const ObjectSchema*>& objects) {
  if (objects.empty() || !is_singleton_string_discriminator_object_candidate(*objects.front())) {
    return false;
  }
  return std::all_of(objects.begin() + 1, objects.end(), [&](const ObjectSchema* o) {
    return is_singleton_string_discriminator_object_candidate(*o) &&
           singleton_string_discriminator_object_metadata_matches(*objects.front(), *o);
  });
}

// Nested child objects of required properties; bounded by the document's
// nesting (every level is one level of the schema tree).
std::optional<DiscriminatorMerge> merge_objects(const std::vector<const ObjectSchema*>& objects,
                                                bool literal_allowed) {
  if (!candidates_with_matching_metadata(objects)) return std::nullopt;
  const ObjectSchema& first = *objects.front();
  DiscriminatorMerge out{first, 0};
  out.object.properties.clear();
  for (size_t i = 0; i < first.properties.size(); ++i) {
    const PropertySchema& p = first.properties[i];
    std::vector<const Schema*> schemas = property_schemas_at(objects, i);
    const bool d = literal_allowed && first.required.contains(p.name);
    if (all_equivalent_to_first(schemas)) {
      out.object.properties.push_back({p.name, p.schema});
      continue;
    }
    std::vector<std::string> literals;
    for (const Schema* s : schemas) {
      auto l = extract_singleton_string_literal(*s);
      if (!l) break;
      literals.push_back(std::move(*l));
    }
    if (d && literals.size() == schemas.size() && singleton_string_literals_are_distinct(literals)) {
      out.object.properties.push_back({p.name, literal_enum_schema(p.schema.location, literals)});
      out.differing_positions += 1;
    } else {
      std::vector<ObjectSchema> children;
      for (const Schema* s : schemas) {
        auto c = singleton_string_discriminator_child_object(*s);
        if (!c) return std::nullopt;
        children.push_back(std::move(*c));
      }
      auto merged = merge_singleton_string_discriminator_objects(children, d);
      if (!merged) return std::nullopt;
      SchemaAssertions nested;
      nested.types = std::vector<SchemaType>{SchemaType::Object};
      nested.object = std::move(merged->object);
      out.object.properties.push_back({p.name, Schema::assertions(p.schema.location, std::move(nested))});
      out.differing_positions += merged->differing_positions;
    }
    if (out.differing_positions > 1) return std::nullopt;
  }
  return out;
}

bool no_value_keywords(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.array && !a.string && !a.number && !a.not_;
}

}  // namespace

std::optional<std::string> extract_singleton_string_literal(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return std::nullopt;
  if (!a->all_of.empty()) {
    // Keywords beside the allOf could reject the literal; only a pure allOf
    // is read.
    if (!a->clone_without_combinators().is_empty() || !a->any_of.empty() || !a->one_of.empty() ||
        a->not_) {
      return std::nullopt;
    }
    std::optional<std::string> found;
    for (const Schema& part : a->all_of) {
      if (auto l = extract_singleton_string_literal(part)) {
        if (found && *found != *l) return std::nullopt;
        found = std::move(l);
      } else if (!is_vacuous_string_schema(part)) {
        return std::nullopt;
      }
    }
    return found;
  }
  if (a->object || a->array || a->number || a->not_ || !a->any_of.empty() || !a->one_of.empty() ||
      !string_typed(a->types)) {
    return std::nullopt;
  }
  if (a->string && !option_strings_shape_equivalent(a->string, StringSchema{})) return std::nullopt;
  return const_or_single_enum_string(*a);
}

std::optional<std::string> extract_unconstrained_singleton_string_literal(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  // "type": "string" loads an empty string group, which constrains nothing.
  if (a == nullptr || a->object || a->array || a->number || a->not_ || !a->any_of.empty() ||
      !a->one_of.empty() || !a->all_of.empty() || !string_typed(a->types) ||
      (a->string && !option_strings_shape_equivalent(a->string, StringSchema{}))) {
    return std::nullopt;
  }
  return const_or_single_enum_string(*a);
}

bool is_singleton_string_discriminator_object_candidate(const ObjectSchema& o) {
  if (!o.pattern_properties.empty() || !o.dependent_required.empty() || o.property_names ||
      o.min_properties != 0 || o.max_properties) {
    return false;
  }
  return std::all_of(o.required.begin(), o.required.end(), [&](const std::string& n) {
    return std::any_of(o.properties.begin(), o.properties.end(),
                       [&](const PropertySchema& p) { return p.name == n; });
  });
}

std::optional<std::pair<std::string, std::string>> required_singleton_string_discriminator_property(
    const ObjectSchema& object) {
  if (!is_singleton_string_discriminator_object_candidate(object)) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (const PropertySchema& p : object.properties) {
    if (!object.required.contains(p.name)) continue;
    auto l = extract_unconstrained_singleton_string_literal(p.schema);
    if (!l) continue;
    if (found) return std::nullopt;
    found.emplace(p.name, std::move(*l));
  }
  return found;
}

bool singleton_string_discriminator_object_metadata_matches(const ObjectSchema& a,
                                                            const ObjectSchema& b) {
  if (!same_additional(a.additional_properties, b.additional_properties)) return false;
  if (a.required != b.required || a.dependent_required != b.dependent_required) return false;
  if (a.min_properties != b.min_properties || a.max_properties != b.max_properties) return false;
  if (!a.pattern_properties.empty() || !b.pattern_properties.empty() || a.property_names ||
      b.property_names) {
    return false;
  }
  if (a.properties.size() != b.properties.size()) return false;
  for (size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].name != b.properties[i].name) return false;
  }
  return true;
}

std::optional<ObjectSchema> singleton_string_discriminator_child_object(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || !no_value_keywords(*a) || !a->any_of.empty() || !a->one_of.empty()) {
    return std::nullopt;
  }
  std::optional<ObjectSchema> object;
  if (!a->all_of.empty()) {
    if (a->object) return std::nullopt;
    object = try_merge_all_of_objects(a->all_of);
  } else if (object_typed(a->types) && a->object) {
    object = *a->object;
  }
  if (!object || !is_singleton_string_discriminator_object_candidate(*object)) return std::nullopt;
  return object;
}

bool singleton_string_literals_are_distinct(const std::vector<std::string>& literals) {
  std::set<std::string> seen;
  for (const std::string& s : literals) {
    if (!seen.insert(s).second) return false;
  }
  return true;
}

std::optional<DiscriminatorMerge> merge_singleton_string_discriminator_objects(
    const std::vector<ObjectSchema>& objects, bool literal_allowed) {
  std::vector<const ObjectSchema*> ptrs;
  ptrs.reserve(objects.size());
  for (const ObjectSchema& o : objects) ptrs.push_back(&o);
  return merge_objects(ptrs, literal_allowed);
}

std::optional<ObjectSchema> try_merge_required_singleton_property_one_of_objects(
    const std::vector<Schema>& schemas) {
  std::vector<const ObjectSchema*> objects;
  for (const Schema& s : schemas) {
    const SchemaAssertions* a = plain_object_schema(s);
    if (a == nullptr) return std::nullopt;
    objects.push_back(&*a->object);
  }
  if (!candidates_with_matching_metadata(objects)) return std::nullopt;
  const ObjectSchema& first = *objects.front();
  std::optional<size_t> discriminator;
  std::vector<std::string> discriminator_literals;
  for (size_t i = 0; i < first.properties.size(); ++i) {
    std::vector<const Schema*> at = property_schemas_at(objects, i);
    bool qualifies = first.required.contains(first.properties[i].name);
    std::vector<std::string> literals;
    for (const Schema* s : at) {
      if (!qualifies) break;
      auto l = extract_unconstrained_singleton_string_literal(*s);
      if (!l) {
        qualifies = false;
        break;
      }
      literals.push_back(std::move(*l));
    }
    qualifies = qualifies && singleton_string_literals_are_distinct(literals);
    if (qualifies) {
      if (discriminator) return std::nullopt;
      discriminator = i;
      discriminator_literals = std::move(literals);
      continue;
    }
    if (!all_equivalent_to_first(at)) return std::nullopt;
  }
  if (!discriminator) return std::nullopt;
  ObjectSchema out = first;
  Schema& slot = out.properties[*discriminator].schema;
  slot = literal_enum_schema(slot.location, discriminator_literals);
  return out;
}

bool object_choice_branches_have_singleton_discriminator(const std::vector<Schema>& schemas) {
  if (schemas.empty()) return false;
  std::optional<std::string> name;
  std::vector<std::string> literals;
  for (const Schema& s : schemas) {
    const SchemaAssertions* a = s.as_assertions();
    if (a == nullptr) return false;
    std::optional<ObjectSchema> object;
    if (!a->const_value && !a->enum_values && a->any_of.empty() && a->one_of.empty() &&
        a->all_of.empty() && object_typed(a->types) && a->object) {
      object = *a->object;
    } else if (!a->types && !a->const_value && !a->enum_values && !a->object && !a->array &&
               !a->string && !a->number) {
      auto merged = merge_all_of_object_like_schema(a->all_of);
      const SchemaAssertions* m = merged ? merged->as_assertions() : nullptr;
      if (m == nullptr || m->const_value || m->enum_values || !m->any_of.empty() ||
          !m->one_of.empty() || !m->all_of.empty() || !object_typed(m->types) || !m->object) {
        return false;
      }
      object = *m->object;
    } else {
      return false;
    }
    auto d = required_singleton_string_discriminator_property(*object);
    if (!d || (name && *name != d->first)) return false;
    name = d->first;
    literals.push_back(d->second);
  }
  return singleton_string_literals_are_distinct(literals);
}

}  // namespace zorvane::json_schema::combinators

namespace zorvane::json_schema {

using combinators::object_typed;

// Each branch, references followed, as one candidate object; all merged with
// exactly one position differing by distinct literals.
SchemaResult<std::optional<ObjectSchema>>
Lowerer::try_merge_singleton_string_discriminator_one_of_objects(const std::vector<Schema>& schemas) {
  if (schemas.size() < 2) return std::nullopt;
  auto inlined = inline_all_of_refs(schemas);
  if (!inlined) return std::unexpected(std::move(inlined.error()));
  std::vector<ObjectSchema> objects;
  for (const Schema& original : *inlined) {
    const Schema* s = &original;
    // A chain of references that loops never reaches a node: bounded.
    for (size_t hops = 0; s->as_ref() != nullptr; ++hops) {
      if (hops >= kMaxLowerDepth) return std::nullopt;
      auto target = resolve_ref_target(s->as_ref()->reference);
      if (!target) return std::unexpected(SchemaImportError::at(s->location, target.error()));
      s = *target;
    }
    const SchemaAssertions* a = s->as_assertions();
    if (a == nullptr || a->const_value || a->enum_values || a->array || a->string || a->number ||
        a->not_ || !a->any_of.empty() || !a->one_of.empty() || !object_typed(a->types)) {
      return std::nullopt;
    }
    std::optional<ObjectSchema> object;
    if (a->all_of.empty()) {
      object = a->object;
    } else if (!a->object) {
      object = combinators::try_merge_all_of_objects(a->all_of);
    }
    if (!object || !combinators::is_singleton_string_discriminator_object_candidate(*object)) {
      return std::nullopt;
    }
    objects.push_back(std::move(*object));
  }
  auto merged = combinators::merge_singleton_string_discriminator_objects(objects, true);
  if (!merged || merged->differing_positions != 1) return std::nullopt;
  return std::move(merged->object);
}

SchemaResult<std::optional<ObjectSchema>>
Lowerer::try_merge_distributed_singleton_string_discriminator_one_of(const std::vector<Schema>& schemas) {
  std::vector<Schema> list;
  list.reserve(schemas.size());
  for (const Schema& s : schemas) {
    const SchemaAssertions* a = s.as_assertions();
    // Only a pure allOf is replaced by its merge: choices or a `not` beside
    // it would be lost.
    if (a != nullptr && !a->all_of.empty() && a->clone_without_combinators().is_empty() &&
        a->any_of.empty() && a->one_of.empty() && !a->not_) {
      if (auto merged = combinators::merge_all_of_object_like_schema(a->all_of)) {
        list.push_back(std::move(*merged));
        continue;
      }
    }
    list.push_back(s);
  }
  if (auto object = combinators::try_merge_required_singleton_property_one_of_objects(list)) {
    return object;
  }
  return try_merge_singleton_string_discriminator_one_of_objects(list);
}

}  // namespace zorvane::json_schema

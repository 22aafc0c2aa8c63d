// Helpers of the choice lowerings (see choice_helpers.hpp).
#include "zorvane/json_schema/combinators/choice_helpers.hpp"

#include <algorithm>

#include "zorvane/json_schema/combinators/branch_analysis.hpp"
#include "zorvane/json_schema/combinators/intersection.hpp"

namespace zorvane::json_schema::combinators {

namespace {

bool no_literals_or_choices(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && a.any_of.empty() && a.one_of.empty() &&
         a.all_of.empty();
}

bool closed(const ObjectSchema& o) {
  return std::holds_alternative<AdditionalForbidden>(o.additional_properties) &&
         o.pattern_properties.empty() && !o.property_names;
}

bool declares(const ObjectSchema& o, const std::string& name) {
  return std::any_of(o.properties.begin(), o.properties.end(),
                     [&](const PropertySchema& p) { return p.name == name; });
}

// Some name `a` requires is one closed `b` cannot hold.
bool requires_what_closed_forbids(const ObjectSchema& a, const ObjectSchema& b) {
  return std::any_of(a.required.begin(), a.required.end(),
                     [&](const std::string& n) { return !declares(b, n); });
}

}  // namespace

bool object_typed(const std::optional<std::vector<SchemaType>>& types) {
  return !types || std::all_of(types->begin(), types->end(),
                               [](SchemaType t) { return t == SchemaType::Object; });
}

bool explicitly_object_typed(const std::optional<std::vector<SchemaType>>& types) {
  return types.has_value() && object_typed(types);
}

std::optional<Schema> sibling_assertion_schema(const SchemaAssertions& assertions) {
  SchemaAssertions plain = assertions.clone_without_combinators();
  if (plain.is_empty()) return std::nullopt;
  return Schema::assertions(std::string(kCombinatorSiblings), std::move(plain));
}

std::optional<Schema> push_object_only_type_into_branch(const Schema& branch) {
  const SchemaAssertions* a = branch.as_assertions();
  if (a == nullptr || a->const_value || a->enum_values || !object_typed(a->types)) return std::nullopt;
  if (!a->object && a->any_of.empty() && a->one_of.empty() && a->all_of.empty()) return std::nullopt;
  Schema out = branch;
  out.as_assertions()->types = std::vector<SchemaType>{SchemaType::Object};
  return out;
}

Schema branch_with_siblings(Schema branch, std::optional<Schema> siblings) {
  if (!siblings) return branch;
  if (is_vacuous_object_schema(*siblings)) {
    if (auto pushed = push_object_only_type_into_branch(branch)) return std::move(*pushed);
  }
  return all_of_schema(std::move(*siblings), std::move(branch));
}

// Unlike a view that ignores them, `not` always blocks the object reading
// (dropping it would accept what it forbids); array, string and number
// groups are ignored only where a type list already confines the node to
// objects.
const SchemaAssertions* plain_object_schema(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || !no_literals_or_choices(*a) || a->not_ || !object_typed(a->types) || !a->object) {
    return nullptr;
  }
  if (!a->types && (a->array || a->string || a->number)) return nullptr;
  return a;
}

std::optional<ObjectSchema> try_merge_all_of_objects(const std::vector<Schema>& branches) {
  std::optional<ObjectSchema> out;
  for (const Schema& b : branches) {
    const SchemaAssertions* a = plain_object_schema(b);
    if (a == nullptr) return std::nullopt;
    if (!out) {
      out = *a->object;
      continue;
    }
    out = merge_two_objects(*out, *a->object);
    if (!out) return std::nullopt;
  }
  return out;
}

std::optional<Schema> object_like_schema(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  // `not` has no object-only reading: keep the node out of every view.
  if (a != nullptr && !a->not_ && !a->const_value && !a->enum_values && a->any_of.empty() &&
      a->one_of.empty() && object_typed(a->types)) {
    // Untyped, the node's other groups still judge non-object values, and
    // an untyped view would accept those values unjudged.
    if (a->all_of.empty() && a->object && (a->types || (!a->array && !a->string && !a->number))) {
      SchemaAssertions view;
      view.object = a->object;
      if (a->types) view.types = std::vector<SchemaType>{SchemaType::Object};
      return Schema::assertions(schema.location, std::move(view));
    }
  }
  if (is_vacuous_object_schema(schema)) {
    SchemaAssertions view;
    view.types = std::vector<SchemaType>{SchemaType::Object};
    return Schema::assertions(schema.location, std::move(view));
  }
  if (a != nullptr && !a->not_ && !a->const_value && !a->enum_values && !a->object && !a->array &&
      !a->string && !a->number && a->any_of.empty() && a->one_of.empty() && !a->all_of.empty() &&
      object_typed(a->types)) {
    return merge_all_of_object_like_schema(a->all_of);
  }
  return std::nullopt;
}

std::optional<Schema> merge_all_of_object_like_schema(const std::vector<Schema>& branches) {
  if (branches.empty()) return std::nullopt;
  bool typed = false;
  for (const Schema& b : branches) {
    const SchemaAssertions* a = b.as_assertions();
    if (a != nullptr && explicitly_object_typed(a->types)) typed = true;
  }
  std::vector<ObjectSchema> objects;
  for (const Schema& b : branches) {
    auto view = object_like_schema(b);
    if (!view) return std::nullopt;
    const SchemaAssertions* v = view->as_assertions();
    if (v == nullptr || v->const_value || v->enum_values || v->array || v->string || v->number ||
        !v->any_of.empty() || !v->one_of.empty() || !v->all_of.empty() || v->not_ ||
        !object_typed(v->types)) {
      return std::nullopt;
    }
    if (v->object) objects.push_back(*v->object);
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    for (size_t j = i + 1; j < objects.size(); ++j) {
      if (closed(objects[i]) && closed(objects[j]) &&
          (requires_what_closed_forbids(objects[i], objects[j]) ||
           requires_what_closed_forbids(objects[j], objects[i]))) {
        return Schema::make_false(std::string(kClosedRequiredConflict));
      }
    }
  }
  SchemaAssertions out;
  if (typed) out.types = std::vector<SchemaType>{SchemaType::Object};
  if (objects.empty()) {
    if (!typed) return std::nullopt;
    return Schema::assertions(std::string(kMergedObjectLike), std::move(out));
  }
  std::optional<ObjectSchema> merged = objects.front();
  for (size_t k = 1; k < objects.size() && merged; ++k) merged = merge_two_objects(*merged, objects[k]);
  if (!merged) return std::nullopt;
  out.object = std::move(*merged);
  return Schema::assertions(std::string(kMergedObjectLike), std::move(out));
}

}  // namespace zorvane::json_schema::combinators

// Branch analyses and anyOf factoring (see branch_analysis.hpp).
#include "zorvane/json_schema/combinators/branch_analysis.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zorvane/json_schema/combinators/choice_helpers.hpp"
#include "zorvane/json_schema/combinators/intersection.hpp"

namespace zorvane::json_schema::combinators {

namespace {

bool string_typed(const std::optional<std::vector<SchemaType>>& types) {
  return !types || std::all_of(types->begin(), types->end(),
                               [](SchemaType t) { return t == SchemaType::String; });
}

bool lists(const std::vector<SchemaType>& types, SchemaType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

bool no_combinators(const SchemaAssertions& a) {
  return a.any_of.empty() && a.one_of.empty() && a.all_of.empty();
}

bool no_literals(const SchemaAssertions& a) { return !a.const_value && !a.enum_values; }

bool optional_schema_equivalent(const std::optional<Schema>& a, const std::optional<Schema>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || schemas_shape_equivalent(*a, *b);
}

bool lists_equivalent(const std::vector<Schema>& a, const std::vector<Schema>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!schemas_shape_equivalent(a[i], b[i])) return false;
  }
  return true;
}

bool optional_json_equal(const std::optional<JsonValue>& a, const std::optional<JsonValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || json_equal(*a, *b);
}

bool optional_json_lists_equal(const std::optional<std::vector<JsonValue>>& a,
                               const std::optional<std::vector<JsonValue>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (!json_equal((*a)[i], (*b)[i])) return false;
  }
  return true;
}

bool additional_equivalent(const AdditionalProperties& a, const AdditionalProperties& b) {
  if (a.index() != b.index()) return false;
  const auto* x = std::get_if<Box<Schema>>(&a);
  return x == nullptr || schemas_shape_equivalent(**x, *std::get<Box<Schema>>(b));
}

bool object_schemas_shape_equivalent(const ObjectSchema& a, const ObjectSchema& b) {
  if (!additional_equivalent(a.additional_properties, b.additional_properties)) return false;
  if (a.required != b.required || a.dependent_required != b.dependent_required) return false;
  if (a.min_properties != b.min_properties || a.max_properties != b.max_properties) return false;
  if (a.pattern_properties.size() != b.pattern_properties.size()) return false;
  for (size_t i = 0; i < a.pattern_properties.size(); ++i) {
    if (a.pattern_properties[i].pattern != b.pattern_properties[i].pattern ||
        !schemas_shape_equivalent(a.pattern_properties[i].schema, b.pattern_properties[i].schema)) {
      return false;
    }
  }
  if (a.properties.size() != b.properties.size()) return false;
  for (size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].name != b.properties[i].name ||
        !schemas_shape_equivalent(a.properties[i].schema, b.properties[i].schema)) {
      return false;
    }
  }
  // propertyNames restricts the keys: two groups that differ there accept
  // different objects, so they are not interchangeable.
  return optional_schema_equivalent(a.property_names, b.property_names);
}

bool array_schemas_shape_equivalent(const ArraySchema& a, const ArraySchema& b) {
  return a.min_items == b.min_items && a.max_items == b.max_items &&
         schemas_shape_equivalent(*a.items, *b.items) && lists_equivalent(a.prefix_items, b.prefix_items);
}

bool number_schemas_shape_equivalent(const NumberSchema& a, const NumberSchema& b) {
  // The format is compared too: a format may bound the accepted numbers.
  return a.integer == b.integer && a.minimum == b.minimum && a.maximum == b.maximum &&
         a.exclusive_minimum == b.exclusive_minimum && a.exclusive_maximum == b.exclusive_maximum &&
         a.multiple_of == b.multiple_of && a.format == b.format;
}

bool assertions_shape_equivalent(const SchemaAssertions& a, const SchemaAssertions& b) {
  return a.types == b.types && optional_json_equal(a.const_value, b.const_value) &&
         optional_json_lists_equal(a.enum_values, b.enum_values) &&
         option_objects_shape_equivalent(a.object, b.object) &&
         option_arrays_shape_equivalent(a.array, b.array) &&
         option_strings_shape_equivalent(a.string, b.string) &&
         option_numbers_shape_equivalent(a.number, b.number) && lists_equivalent(a.any_of, b.any_of) &&
         lists_equivalent(a.one_of, b.one_of) && lists_equivalent(a.all_of, b.all_of) &&
         optional_schema_equivalent(a.not_, b.not_);
}

template <class T, class Eq>
bool option_equivalent(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

bool group_is_default(const std::optional<ObjectSchema>& g) {
  return !g || option_objects_shape_equivalent(g, ObjectSchema{});
}

// An object group that says nothing beyond its declared properties.
bool object_without_extra_constraints(const ObjectSchema& o) {
  return o.required.empty() && o.required_order.empty() && o.dependent_required.empty() &&
         o.min_properties == 0 && !o.max_properties && o.pattern_properties.empty() &&
         !o.property_names && std::holds_alternative<AdditionalAny>(o.additional_properties);
}

// A schema that accepts every JSON value.
bool accepts_every_value(const Schema& s) {
  return is_vacuous_schema(s) || is_vacuous_json_value_schema(s.kind);
}

// Keywords of a node that holds only object keywords and no `not`.
const SchemaAssertions* bare_object_keywords(const SchemaKind& kind) {
  const auto* box = std::get_if<Box<SchemaAssertions>>(&kind);
  if (box == nullptr) return nullptr;
  const SchemaAssertions& a = **box;
  if (!no_literals(a) || a.array || a.string || a.number || !no_combinators(a) || a.not_ ||
      !object_typed(a.types) || !a.object) {
    return nullptr;
  }
  return &a;
}

// The one required name of an object group that otherwise says nothing
// (properties aside, which the callers check themselves).
const std::string* lone_required_name(const ObjectSchema& o) {
  // minProperties, maxProperties, dependentRequired and propertyNames would
  // be lost by reading the branch as "this property is present".
  if (o.required.size() != 1 || o.min_properties != 0 || o.max_properties ||
      !o.dependent_required.empty() || o.property_names || !o.pattern_properties.empty() ||
      !std::holds_alternative<AdditionalAny>(o.additional_properties)) {
    return nullptr;
  }
  return &*o.required.begin();
}

}  // namespace

bool is_vacuous_json_value_schema(const SchemaKind& kind) {
  if (std::holds_alternative<SchemaTrue>(kind)) return true;
  const auto* box = std::get_if<Box<SchemaAssertions>>(&kind);
  if (box == nullptr) return false;
  const SchemaAssertions& a = **box;
  // A `not` constrains the value, whatever the rest says.
  if (!no_literals(a) || !no_combinators(a) || a.not_) return false;
  if (!a.object || !a.array || !a.string || !a.number) return false;
  if (!option_objects_shape_equivalent(a.object, ObjectSchema{}) ||
      !option_arrays_shape_equivalent(a.array, ArraySchema{}) ||
      !option_strings_shape_equivalent(a.string, StringSchema{}) ||
      !option_numbers_shape_equivalent(a.number, NumberSchema{})) {
    return false;
  }
  if (!a.types) return true;
  for (SchemaType t : {SchemaType::Null, SchemaType::Boolean, SchemaType::Object, SchemaType::Array,
                       SchemaType::String, SchemaType::Number}) {
    if (!lists(*a.types, t)) return false;
  }
  return true;
}

bool is_vacuous_object_schema(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  // A `not` constrains the object: {"type": "object", "not": {...}} is not
  // "any object".
  return a != nullptr && no_literals(*a) && no_combinators(*a) && !a->not_ && a->types &&
         object_typed(a->types) && group_is_default(a->object) && !a->array && !a->string &&
         !a->number;
}

bool is_vacuous_string_schema(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  return a != nullptr && no_literals(*a) && no_combinators(*a) && !a->not_ && a->types &&
         string_typed(a->types) && !a->object && !a->array &&
         (!a->string || option_strings_shape_equivalent(a->string, StringSchema{})) && !a->number;
}

bool schemas_shape_equivalent(const Schema& a, const Schema& b) {
  if (a.kind.index() != b.kind.index()) return false;
  if (const SchemaRef* x = a.as_ref()) return x->reference == b.as_ref()->reference;
  const SchemaAssertions* x = a.as_assertions();
  if (x == nullptr) return true;  // True with True, False with False
  return assertions_shape_equivalent(*x, *b.as_assertions());
}

bool option_objects_shape_equivalent(const std::optional<ObjectSchema>& a,
                                     const std::optional<ObjectSchema>& b) {
  return option_equivalent(a, b, object_schemas_shape_equivalent);
}

bool option_strings_shape_equivalent(const std::optional<StringSchema>& a,
                                     const std::optional<StringSchema>& b) {
  return option_equivalent(a, b, [](const StringSchema& x, const StringSchema& y) {
    return x.min_length == y.min_length && x.max_length == y.max_length && x.pattern == y.pattern &&
           x.format == y.format;
  });
}

bool option_arrays_shape_equivalent(const std::optional<ArraySchema>& a,
                                    const std::optional<ArraySchema>& b) {
  return option_equivalent(a, b, array_schemas_shape_equivalent);
}

bool option_numbers_shape_equivalent(const std::optional<NumberSchema>& a,
                                     const std::optional<NumberSchema>& b) {
  return option_equivalent(a, b, number_schemas_shape_equivalent);
}

std::optional<std::vector<SchemaType>> explicit_all_of_type_intersection(
    const std::vector<Schema>& branches) {
  std::optional<std::vector<SchemaType>> out;
  for (const Schema& b : branches) {
    const SchemaAssertions* a = b.as_assertions();
    if (a == nullptr || !a->types) continue;
    if (!out) {
      out.emplace();
      for (SchemaType t : *a->types) {
        if (!lists(*out, t)) out->push_back(t);
      }
      continue;
    }
    std::erase_if(*out, [&](SchemaType t) { return !lists(*a->types, t); });
  }
  return out;
}

std::vector<Schema> drop_vacuous_string_branches(std::vector<Schema> branches) {
  // {"type": "string"} says "a string"; it may go only where another branch
  // says so too. A branch with a wider type list (["string", "null"]) or none
  // at all would let the other values through once it is gone.
  bool constrained = std::any_of(branches.begin(), branches.end(), [](const Schema& b) {
    const SchemaAssertions* a = b.as_assertions();
    return a != nullptr && !is_vacuous_string_schema(b) && a->types && string_typed(a->types);
  });
  if (!constrained) return branches;
  std::erase_if(branches, [](const Schema& b) { return is_vacuous_string_schema(b); });
  return branches;
}

std::optional<std::vector<Schema>> drop_vacuous_untyped_family_branches(std::vector<Schema> branches) {
  auto allowed = explicit_all_of_type_intersection(branches);
  if (!allowed) return branches;
  if (allowed->empty()) return std::nullopt;
  const std::vector<SchemaType>& t = *allowed;
  std::erase_if(branches, [&](const Schema& b) {
    const SchemaAssertions* a = b.as_assertions();
    // A `not` applies to values of every family, so such a branch stays.
    if (a == nullptr || a->types || !no_literals(*a) || !no_combinators(*a) || a->not_) return false;
    int groups = int(a->object.has_value()) + int(a->array.has_value()) +
                 int(a->string.has_value()) + int(a->number.has_value());
    if (groups != 1) return false;
    if (a->object) return !lists(t, SchemaType::Object);
    if (a->array) return !lists(t, SchemaType::Array);
    if (a->string) return !lists(t, SchemaType::String);
    return !lists(t, SchemaType::Number) && !lists(t, SchemaType::Integer);
  });
  return branches;
}

std::optional<SchemaType> value_primitive_type(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Bool:
      return SchemaType::Boolean;
    case JsonKind::UInt:
    case JsonKind::NegInt:
      return SchemaType::Integer;
    case JsonKind::Float:
      // An integer beyond 64 bits is held as a float but is still an integer.
      return value.has_big_uint() ? SchemaType::Integer : SchemaType::Number;
    case JsonKind::String:
      return SchemaType::String;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<const JsonValue*>> string_literal_values(const SchemaAssertions& a) {
  if (a.number || a.array || a.object || !no_combinators(a) || a.not_ || !string_typed(a.types)) {
    return std::nullopt;
  }
  if (a.const_value) {
    if (a.const_value->kind() != JsonKind::String) return std::nullopt;
    return std::vector<const JsonValue*>{&*a.const_value};
  }
  if (!a.enum_values) return std::nullopt;
  std::vector<const JsonValue*> out;
  for (const JsonValue& v : *a.enum_values) {
    if (v.kind() != JsonKind::String) return std::nullopt;
    out.push_back(&v);
  }
  return out;
}

const StringSchema* broad_string_assertions(const SchemaAssertions& a) {
  if (a.number || a.array || a.object || !no_literals(a) || !no_combinators(a) || a.not_ ||
      !a.types || !string_typed(a.types) || !a.string) {
    return nullptr;
  }
  return &*a.string;
}

std::expected<std::string, SchemaImportError> schema_subsumption_key(const Schema& schema) {
  if (const SchemaRef* ref = schema.as_ref()) {
    auto normalized = normalize_local_ref(ref->reference);
    if (!normalized) return std::unexpected(SchemaImportError::plain(std::move(normalized.error())));
    return fmt::format("ref:{}", *normalized);
  }
  return fmt::format("loc:{}", schema.location);
}

bool schema_contains_ref(const Schema& schema) {
  // Explicit stack: combinator nesting is as deep as the document allows.
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (s->as_ref() != nullptr) return true;
    const SchemaAssertions* a = s->as_assertions();
    if (a == nullptr) continue;
    if (a->not_) stack.push_back(&*a->not_);
    for (const auto* list : {&a->one_of, &a->any_of, &a->all_of}) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) stack.push_back(&*it);
    }
  }
  return false;
}

std::optional<SchemaType> primitive_family_type(BranchFamily family) {
  switch (family) {
    case BranchFamily::Boolean:
      return SchemaType::Boolean;
    case BranchFamily::String:
      return SchemaType::String;
    case BranchFamily::Number:
      return SchemaType::Number;
    case BranchFamily::Integer:
      return SchemaType::Integer;
    default:
      return std::nullopt;
  }
}

std::optional<BranchFamily> supported_inline_branch_family(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return std::nullopt;
  if (!a->object && !a->array && no_combinators(*a) && !a->not_) {
    std::optional<SchemaType> primitive;
    if (a->types && a->types->size() == 1) {
      SchemaType t = a->types->front();
      if (t == SchemaType::Boolean || t == SchemaType::String || t == SchemaType::Number ||
          t == SchemaType::Integer) {
        primitive = t;
      }
    }
    if (!primitive && a->const_value) primitive = value_primitive_type(*a->const_value);
    if (primitive) {
      switch (*primitive) {
        case SchemaType::Boolean:
          return BranchFamily::Boolean;
        case SchemaType::String:
          return BranchFamily::String;
        case SchemaType::Number:
          return BranchFamily::Number;
        default:
          return BranchFamily::Integer;
      }
    }
  }
  if (!a->types) return std::nullopt;
  const auto& t = *a->types;
  if (t.empty() || std::all_of(t.begin(), t.end(), [](SchemaType x) { return x == SchemaType::Object; })) {
    return BranchFamily::Object;
  }
  if (std::all_of(t.begin(), t.end(), [](SchemaType x) { return x == SchemaType::Array; })) {
    return BranchFamily::Array;
  }
  if (std::all_of(t.begin(), t.end(), [](SchemaType x) { return x == SchemaType::Null; })) {
    return BranchFamily::Null;
  }
  return std::nullopt;
}

const SchemaAssertions* closed_object_variant_branch(const Schema& schema) {
  // A `not` on the branch would be lost when the branch becomes a variant.
  const SchemaAssertions* a = bare_object_keywords(schema.kind);
  if (a == nullptr) return nullptr;
  const ObjectSchema& o = *a->object;
  if (!std::holds_alternative<AdditionalForbidden>(o.additional_properties) || !o.required.empty() ||
      !o.pattern_properties.empty() || o.properties.empty()) {
    return nullptr;
  }
  return a;
}

std::optional<ObjectChoiceSplit> object_branch_with_single_choice(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || !no_literals(*a) || a->array || a->string || a->number || !a->all_of.empty() ||
      a->not_ || !object_typed(a->types) || !a->object) {
    return std::nullopt;
  }
  const ObjectSchema& o = *a->object;
  if (!o.pattern_properties.empty() || o.property_names || !o.dependent_required.empty()) {
    return std::nullopt;
  }
  if (a->any_of.empty() == a->one_of.empty()) return std::nullopt;
  SchemaAssertions part;
  part.object = o;
  part.types = a->types;
  bool one_of = !a->one_of.empty();
  return ObjectChoiceSplit{Schema::assertions(std::string(kNestedObjectChoiceSibling), std::move(part)),
                           one_of, one_of ? &a->one_of : &a->any_of};
}

const std::string* single_required_object_branch_name(const SchemaKind& kind) {
  // A `not` on the branch would be lost by the factoring.
  const SchemaAssertions* a = bare_object_keywords(kind);
  if (a == nullptr || !a->object->properties.empty()) return nullptr;
  return lone_required_name(*a->object);
}

const std::string* single_required_object_not_name(const SchemaKind& kind) {
  const SchemaAssertions* a = bare_object_keywords(kind);
  if (a == nullptr) return nullptr;
  // "not {required: [b], properties: {b: {type: string}}}" also allows a
  // b that is not a string; reading it as "b is absent" would reject that.
  for (const PropertySchema& p : a->object->properties) {
    if (!accepts_every_value(p.schema)) return nullptr;
  }
  return lone_required_name(*a->object);
}

std::optional<std::vector<std::string>> required_property_any_of_names(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || a->any_of.empty() || a->types || !no_literals(*a) || a->object || a->array ||
      a->string || a->number || !a->one_of.empty() || !a->all_of.empty() || a->not_) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Schema& member : a->any_of) {
    const std::string* name = single_required_object_branch_name(member.kind);
    if (name == nullptr || std::find(names.begin(), names.end(), *name) != names.end()) {
      return std::nullopt;
    }
    names.push_back(*name);
  }
  return names;
}

std::optional<std::pair<ObjectSchema, std::set<std::string>>> try_factor_required_property_any_of(
    const SchemaAssertions& assertions) {
  if (assertions.any_of.size() < 2) return std::nullopt;
  // The factored object stands for the whole node: a oneOf, allOf or `not`
  // beside the anyOf would be dropped, so such a node is not factored.
  if (!assertions.one_of.empty() || !assertions.all_of.empty() || assertions.not_) return std::nullopt;
  const SchemaAssertions& c = assertions;
  if (c.number || c.string || c.array || !no_literals(c) || !object_typed(c.types) || !c.object ||
      !c.object->pattern_properties.empty() || c.object->properties.empty()) {
    return std::nullopt;
  }
  auto declared = [&](const std::string& name) {
    return std::any_of(c.object->properties.begin(), c.object->properties.end(),
                       [&](const PropertySchema& p) { return p.name == name; });
  };
  std::set<std::string> names;
  for (const Schema& member : assertions.any_of) {
    // An untyped node's non-object values pass exactly when some member lets
    // them through; keeping every member untyped lets the caller add them
    // back without looking at the members.
    if (!c.types && member.as_assertions() != nullptr && member.as_assertions()->types) {
      return std::nullopt;
    }
    const std::string* name = single_required_object_branch_name(member.kind);
    if (name == nullptr || !declared(*name) || !names.insert(*name).second) return std::nullopt;
  }
  return std::pair{*c.object, std::move(names)};
}

std::optional<std::pair<ObjectSchema, Lowerer::MutuallyExclusiveProperties>> try_factor_mutually_exclusive_property_not_any_of(
    const SchemaAssertions& assertions) {
  if (assertions.any_of.size() != 2) return std::nullopt;
  if (!assertions.one_of.empty() || !assertions.all_of.empty() || assertions.not_) return std::nullopt;
  const SchemaAssertions& c = assertions;
  // A type list on the node either loads an object group or (an empty
  // list) allows nothing at all.
  if (c.types || c.object || c.array || c.string || c.number || !no_literals(c)) return std::nullopt;
  ObjectSchema out;
  std::set<std::string> own;
  std::set<std::string> forbidden;
  for (const Schema& member : assertions.any_of) {
    const SchemaAssertions* a = member.as_assertions();
    if (a == nullptr || !no_literals(*a) || a->array || a->string || a->number || !no_combinators(*a) ||
        !object_typed(a->types) || !a->object || !a->not_) {
      return std::nullopt;
    }
    const ObjectSchema& o = *a->object;
    // Only the property itself is carried into the result, so the member
    // may say nothing else about the object.
    if (o.properties.size() != 1 || !object_without_extra_constraints(o)) return std::nullopt;
    const SchemaAssertions* inner = a->not_->as_assertions();
    // An untyped member rejects non-objects only when its `not` holds for
    // them, i.e. when the `not` schema is untyped too.
    if (inner == nullptr || (!a->types && inner->types)) return std::nullopt;
    const std::string& p = o.properties.front().name;
    const std::string* x = single_required_object_not_name(a->not_->kind);
    if (x == nullptr || *x == p) return std::nullopt;
    if (!own.insert(p).second) return std::nullopt;
    forbidden.insert(*x);
    out.properties.push_back(o.properties.front());
  }
  if (own != forbidden) return std::nullopt;
  return std::pair{std::move(out), Lowerer::MutuallyExclusiveProperties{own, false}};
}

const SchemaAssertions* object_branch(const Schema& schema) {
  return bare_object_keywords(schema.kind);
}

bool open_object_any_of_covers_json_object(const std::vector<Schema>& branches) {
  if (branches.size() < 2) return false;
  for (const Schema& b : branches) {
    const SchemaAssertions* a = object_branch(b);
    if (a == nullptr) return false;
    const ObjectSchema& o = *a->object;
    if (!std::holds_alternative<AdditionalAny>(o.additional_properties) || !o.required.empty() ||
        !o.dependent_required.empty() || o.property_names || o.min_properties != 0 ||
        o.max_properties || !o.pattern_properties.empty()) {
      return false;
    }
  }
  // The generic object holds objects only, while an untyped branch also
  // accepts every other value.
  for (const Schema& b : branches) {
    if (!object_branch(b)->types) return false;
  }
  // Disjoint property names alone do not make the union total: {"a": 1,
  // "b": 1} fails both {a: string} and {b: string}. The union is every
  // object when one branch is (every property schema it declares allows
  // every value) and that branch is not typed away from objects.
  return std::any_of(branches.begin(), branches.end(), [](const Schema& b) {
    const SchemaAssertions* a = object_branch(b);
    if (a->types->empty()) return false;
    return std::all_of(a->object->properties.begin(), a->object->properties.end(),
                       [](const PropertySchema& p) { return accepts_every_value(p.schema); });
  });
}

}  // namespace zorvane::json_schema::combinators

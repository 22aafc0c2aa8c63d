// oneOf lowering: a node with a non-empty oneOf (reached only with the
// coercion of oneOf to anyOf switched off) to one grammar expression.
//
// A grammar can only express a union, and a union accepts a value that
// matches two branches, which a oneOf rejects. So the branches are first
// merged into forms that are disjoint by construction (objects told apart by
// a required property fixed to distinct strings); a plain union is kept only
// where every two branches are proven disjoint, and refused otherwise. The
// proof is conservative (types, literals, required discriminating
// properties, numeric and length ranges); "not proven" refuses.
#include <fmt/format.h>

#include "zorvane/json_schema/combinators/branch_analysis.hpp"
#include "zorvane/json_schema/combinators/choice_helpers.hpp"
#include "zorvane/json_schema/combinators/string_discriminators.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

namespace {

using combinators::object_typed;

// A primitive family holds the value (1.0 counts as an integer).
bool value_in_family(const JsonValue& v, SchemaType f) {
  return f != SchemaType::Null && f != SchemaType::Object && f != SchemaType::Array &&
         json_value_has_type(v, f);
}

// ---- Disjointness proof ----

// Value kinds as bits; a schema's mask holds every kind it may accept.
enum : uint8_t {
  kNull = 1,
  kBool = 2,
  kObject = 4,
  kArray = 8,
  kString = 16,
  kInt = 32,
  kFrac = 64,
  kAllKinds = 127
};

uint8_t value_kind(const JsonValue& v) {
  if (v.is_null()) return kNull;
  if (v.is_bool()) return kBool;
  if (v.is_object()) return kObject;
  if (v.is_array()) return kArray;
  if (v.is_string()) return kString;
  return json_value_is_integral(v) ? kInt : kFrac;
}

uint8_t type_kinds(SchemaType t) {
  switch (t) {
    case SchemaType::Null:
      return kNull;
    case SchemaType::Boolean:
      return kBool;
    case SchemaType::Object:
      return kObject;
    case SchemaType::Array:
      return kArray;
    case SchemaType::String:
      return kString;
    case SchemaType::Number:
      return kInt | kFrac;
    case SchemaType::Integer:
      return kInt;
  }
  return kAllKinds;
}

// Answers "no value within `ctx` satisfies both", or "not proven". Every
// walk is bounded by a depth and a step budget; running out is "not proven".
class DisjointnessProof {
 public:
  explicit DisjointnessProof(const Lowerer& lowerer) : lowerer_(lowerer) {}

  bool disjoint(const Schema& a, const Schema& b) {
    steps_ = 0;
    return disjoint(a, b, kAllKinds, 0);
  }

 private:
  static constexpr size_t kMaxDepth = 32;
  static constexpr size_t kMaxSteps = 4096;

  bool spend(size_t depth) { return ++steps_ <= kMaxSteps && depth <= kMaxDepth; }

  const Schema* resolved(const Schema& s) {
    const Schema* at = &s;
    for (size_t hops = 0; at->as_ref() != nullptr; ++hops) {
      if (hops >= kMaxDepth) return nullptr;
      auto target = lowerer_.resolve_ref_target(at->as_ref()->reference);
      if (!target) return nullptr;
      at = *target;
    }
    return at;
  }

  uint8_t kinds(const Schema& s, size_t depth) {
    if (!spend(depth)) return kAllKinds;
    const Schema* at = resolved(s);
    if (at == nullptr || at->is_true()) return kAllKinds;
    if (at->is_false()) return 0;
    const SchemaAssertions& a = *at->as_assertions();
    uint8_t m = kAllKinds;
    if (a.types && !a.types->empty()) {
      uint8_t t = 0;
      for (SchemaType x : *a.types) t |= type_kinds(x);
      m &= t;
    }
    if (a.const_value) m &= value_kind(*a.const_value);
    if (a.enum_values) {
      uint8_t e = 0;
      for (const JsonValue& v : *a.enum_values) e |= value_kind(v);
      m &= e;
    }
    for (const Schema& part : a.all_of) m &= kinds(part, depth + 1);
    for (const auto* choices : {&a.any_of, &a.one_of}) {
      if (choices->empty()) continue;
      uint8_t u = 0;
      for (const Schema& member : *choices) u |= kinds(member, depth + 1);
      m &= u;
    }
    return m;
  }

  // No `not` and no oneOf reachable: the literal check's "no" is then exact
  // (it reads both as "satisfied" where it is unsure, which a negation turns
  // into an unsound "no").
  bool negation_free(const Schema& s, size_t depth) {
    if (!spend(depth)) return false;
    const Schema* at = resolved(s);
    if (at == nullptr) return false;
    const SchemaAssertions* a = at->as_assertions();
    if (a == nullptr) return true;
    if (a->not_ || !a->one_of.empty()) return false;
    for (const auto* list : {&a->all_of, &a->any_of}) {
      for (const Schema& m : *list) {
        if (!negation_free(m, depth + 1)) return false;
      }
    }
    if (a->object) {
      for (const PropertySchema& p : a->object->properties) {
        if (!negation_free(p.schema, depth + 1)) return false;
      }
      for (const PatternPropertySchema& p : a->object->pattern_properties) {
        if (!negation_free(p.schema, depth + 1)) return false;
      }
      if (const auto* x = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
        if (!negation_free(**x, depth + 1)) return false;
      }
      if (a->object->property_names && !negation_free(*a->object->property_names, depth + 1)) {
        return false;
      }
    }
    if (a->array) {
      if (!negation_free(*a->array->items, depth + 1)) return false;
      for (const Schema& m : a->array->prefix_items) {
        if (!negation_free(m, depth + 1)) return false;
      }
    }
    return true;
  }

  // Every literal `a` allows (within ctx) is rejected by `b`.
  bool literals_rejected(const SchemaAssertions& a, const Schema& b, uint8_t ctx, size_t depth) {
    std::vector<const JsonValue*> values;
    if (a.const_value) {
      values.push_back(&*a.const_value);
    } else if (a.enum_values) {
      for (const JsonValue& v : *a.enum_values) values.push_back(&v);
    } else {
      return false;
    }
    if (!negation_free(b, depth + 1)) return false;
    for (const JsonValue* v : values) {
      if ((value_kind(*v) & ctx) == 0) continue;
      std::set<std::string> visiting;
      auto ok = lowerer_.json_literal_satisfies_schema_inner(*v, b, visiting);
      if (!ok || *ok) return false;
    }
    return true;
  }

  // The schema every value of a property must meet (a superset of what the
  // object allows there).
  static Schema property_value_schema(const ObjectSchema& o, const std::string& name) {
    for (const PropertySchema& p : o.properties) {
      if (p.name == name) return p.schema;
    }
    if (!o.pattern_properties.empty()) return Schema::make_true("<oneOf-disjointness>");
    if (std::holds_alternative<AdditionalForbidden>(o.additional_properties)) {
      return Schema::make_false("<oneOf-disjointness>");
    }
    if (const auto* x = std::get_if<Box<Schema>>(&o.additional_properties)) return **x;
    return Schema::make_true("<oneOf-disjointness>");
  }

  static bool closed_without(const ObjectSchema& a, const ObjectSchema& b) {
    if (!std::holds_alternative<AdditionalForbidden>(a.additional_properties) ||
        !a.pattern_properties.empty()) {
      return false;
    }
    return std::any_of(b.required.begin(), b.required.end(), [&](const std::string& n) {
      return std::none_of(a.properties.begin(), a.properties.end(),
                          [&](const PropertySchema& p) { return p.name == n; });
    });
  }

  bool objects_disjoint(const ObjectSchema& a, const ObjectSchema& b, size_t depth) {
    if (closed_without(a, b) || closed_without(b, a)) return true;
    if (a.max_properties && *a.max_properties < b.min_properties) return true;
    if (b.max_properties && *b.max_properties < a.min_properties) return true;
    for (const std::string& name : a.required) {
      if (!b.required.contains(name)) continue;
      if (disjoint(property_value_schema(a, name), property_value_schema(b, name), kAllKinds,
                   depth + 1)) {
        return true;
      }
    }
    return false;
  }

  static bool numbers_disjoint(const NumberSchema& a, const NumberSchema& b) {
    auto below = [](const NumberSchema& x, const NumberSchema& y) {
      if (!x.maximum || !y.minimum) return false;
      return *x.maximum < *y.minimum ||
             (*x.maximum == *y.minimum && (x.exclusive_maximum || y.exclusive_minimum));
    };
    return below(a, b) || below(b, a);
  }

  bool one_sided(const SchemaAssertions& a, const Schema& b, uint8_t ctx, size_t depth) {
    for (const Schema& part : a.all_of) {
      if (disjoint(part, b, ctx, depth + 1)) return true;
    }
    for (const auto* choices : {&a.any_of, &a.one_of}) {
      if (choices->empty()) continue;
      if (std::all_of(choices->begin(), choices->end(),
                      [&](const Schema& m) { return disjoint(m, b, ctx, depth + 1); })) {
        return true;
      }
    }
    return literals_rejected(a, b, ctx, depth);
  }

  bool disjoint(const Schema& a0, const Schema& b0, uint8_t ctx, size_t depth) {
    if (!spend(depth)) return false;
    const Schema* a = resolved(a0);
    const Schema* b = resolved(b0);
    if (a == nullptr || b == nullptr) return false;
    ctx &= kinds(*a, depth + 1) & kinds(*b, depth + 1);
    if (ctx == 0) return true;
    const SchemaAssertions* x = a->as_assertions();
    const SchemaAssertions* y = b->as_assertions();
    if (x != nullptr && one_sided(*x, *b, ctx, depth)) return true;
    if (y != nullptr && one_sided(*y, *a, ctx, depth)) return true;
    if (x == nullptr || y == nullptr) return false;
    if ((ctx & ~kObject) == 0 && x->object && y->object && objects_disjoint(*x->object, *y->object, depth)) {
      return true;
    }
    if ((ctx & ~(kInt | kFrac)) == 0 && x->number && y->number && numbers_disjoint(*x->number, *y->number)) {
      return true;
    }
    if ((ctx & ~kString) == 0 && x->string && y->string && !x->string->pattern && !y->string->pattern) {
      const StringSchema& s = *x->string;
      const StringSchema& t = *y->string;
      if ((s.max_length && *s.max_length < t.min_length) || (t.max_length && *t.max_length < s.min_length)) {
        return true;
      }
    }
    return false;
  }

  const Lowerer& lowerer_;
  size_t steps_ = 0;
};

}  // namespace

SchemaResult<bool> Lowerer::schema_definitely_excludes_primitive_type(const Schema& schema,
                                                                      SchemaType family,
                                                                      std::set<std::string>& visited) {
  // Nesting times reference hops could run deep: past the bound, "not proven".
  if (exclusion_depth_ > kMaxLowerDepth) return false;
  ++exclusion_depth_;
  auto answer = schema_excludes_primitive_type_inner(schema, family, visited);
  --exclusion_depth_;
  return answer;
}

SchemaResult<bool> Lowerer::schema_excludes_primitive_type_inner(const Schema& schema, SchemaType family,
                                                                 std::set<std::string>& visited) {
  if (schema.is_true()) return false;
  if (schema.is_false()) return true;
  if (const SchemaRef* ref = schema.as_ref()) {
    if (visited.contains(ref->reference)) return false;
    auto target = resolve_ref_target(ref->reference);
    if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
    visited.insert(ref->reference);
    auto answer = schema_definitely_excludes_primitive_type(**target, family, visited);
    visited.erase(ref->reference);
    return answer;
  }
  const SchemaAssertions& a = *schema.as_assertions();
  // A float that holds an integral value (1.0) is an integer to JSON Schema,
  // so it does not keep integers out.
  if (a.const_value) return !value_in_family(*a.const_value, family);
  if (a.enum_values) {
    if (std::none_of(a.enum_values->begin(), a.enum_values->end(),
                     [&](const JsonValue& v) { return value_in_family(v, family); })) {
      return true;
    }
  }
  if (a.types) {
    if (a.types->empty()) return true;
    auto names = [&](SchemaType t) { return std::find(a.types->begin(), a.types->end(), t) != a.types->end(); };
    if (family == SchemaType::Number || family == SchemaType::Integer) {
      return !names(SchemaType::Number) && !names(SchemaType::Integer);
    }
    return !names(family);
  }
  for (const Schema& part : a.all_of) {
    auto x = schema_definitely_excludes_primitive_type(part, family, visited);
    if (!x || *x) return x;
  }
  for (const auto* choices : {&a.any_of, &a.one_of}) {
    if (choices->empty()) continue;
    for (const Schema& m : *choices) {
      auto x = schema_definitely_excludes_primitive_type(m, family, visited);
      if (!x || !*x) return x;
    }
    return true;
  }
  return false;
}

SchemaResult<std::optional<Schema>> Lowerer::object_like_distribution_schema_inner(const Schema& schema,
                                                                                    size_t depth) {
  if (combinators::object_like_schema(schema)) return schema;
  const SchemaRef* ref = schema.as_ref();
  if (ref == nullptr || depth > 3) return std::nullopt;
  auto target = resolve_ref_target(ref->reference);
  if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
  return object_like_distribution_schema_inner(**target, depth + 1);
}

SchemaResult<GrammarExpr> Lowerer::lower_one_of(const Schema& schema, const SchemaAssertions& a) {
  const std::string& loc = schema.location;
  if (a.not_) {
    return std::unexpected(SchemaImportError::at(loc, "oneOf beside not on the same schema is not supported"));
  }
  const size_t n = a.one_of.size();
  const bool has_ref =
      std::any_of(a.one_of.begin(), a.one_of.end(), [](const Schema& b) { return b.as_ref() != nullptr; });

  // Inline primitive branches beside references: proven disjoint or refused.
  if (n >= 2 && has_ref) {
    std::vector<std::pair<SchemaType, const Schema*>> families;
    bool supported = true;
    for (const Schema& b : a.one_of) {
      if (b.as_ref() != nullptr) continue;
      auto f = combinators::supported_inline_branch_family(b);
      if (!f) {
        supported = false;
        break;
      }
      if (auto t = combinators::primitive_family_type(*f)) families.emplace_back(*t, &b);
    }
    if (supported && !families.empty()) {
      for (const Schema& b : a.one_of) {
        const SchemaRef* ref = b.as_ref();
        if (ref == nullptr) continue;
        auto target = resolve_ref_target(ref->reference);
        if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
        for (const auto& [family, _] : families) {
          std::set<std::string> visited;
          auto excluded = schema_definitely_excludes_primitive_type(**target, family, visited);
          if (!excluded) return std::unexpected(std::move(excluded.error()));
          if (!*excluded) {
            return std::unexpected(SchemaImportError::at(
                b.location,
                "oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline "
                "branches"));
          }
        }
      }
      for (size_t i = 0; i < families.size(); ++i) {
        for (size_t j = i + 1; j < families.size(); ++j) {
          const SchemaType x = families[i].first;
          const SchemaType y = families[j].first;
          const bool numeric = (x == SchemaType::Number || x == SchemaType::Integer) &&
                               (y == SchemaType::Number || y == SchemaType::Integer);
          if (x == y || numeric) {
            return std::unexpected(SchemaImportError::at(
                families[j].second->location,
                "oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"));
          }
        }
      }
    }
  }

  const std::optional<Schema> siblings = combinators::sibling_assertion_schema(a);
  std::vector<Schema> branches;
  branches.reserve(n);
  for (const Schema& b : a.one_of) branches.push_back(combinators::branch_with_siblings(b, siblings));

  for (auto merge : {&Lowerer::try_merge_singleton_string_discriminator_one_of_objects,
                     &Lowerer::try_merge_distributed_singleton_string_discriminator_one_of}) {
    auto merged = (this->*merge)(branches);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (*merged) return lower_object_internal(**merged, loc);
  }

  if (n >= 2) {
    auto variants = branch_internal_object_variants(branches);
    if (!variants) return std::unexpected(std::move(variants.error()));
    if (*variants) {
      auto e = try_lower_open_object_any_of_variants(**variants);
      if (!e) return std::unexpected(std::move(e.error()));
      if (*e) return std::move(**e);
    }
  }

  // A union accepts a value that two branches match, which the oneOf
  // rejects: kept only where every two branches are proven disjoint.
  DisjointnessProof proof(*this);
  for (size_t i = 0; i < branches.size(); ++i) {
    for (size_t j = i + 1; j < branches.size(); ++j) {
      if (!proof.disjoint(branches[i], branches[j])) {
        return std::unexpected(SchemaImportError::at(
            loc, fmt::format("oneOf branches {} and {} are not provably disjoint: the grammar could not "
                             "reject a value that matches both, so this oneOf is refused (oneOf coerced "
                             "to anyOf, the default, accepts such values)",
                             i, j)));
      }
    }
  }
  return lower_choice_of(branches);
}

// Branches each an allOf of a shared object base and an object part with one
// required property fixed to its own string: the open-object variants
// [base, part], or nothing.
SchemaResult<std::optional<std::vector<Schema>>> Lowerer::branch_internal_object_variants(
    const std::vector<Schema>& branches) {
  std::vector<Schema> variants;
  std::vector<std::string> literals;
  std::optional<Schema> first_base;
  std::optional<std::string> first_name;
  for (const Schema& branch : branches) {
    const Schema* at = &branch;
    size_t refs = 0;
    // Whether the chain said "object" (a type list or a dropped vacuous
    // object part): the variant must keep non-objects out then.
    bool typed_object = false;
    std::optional<std::pair<Schema, Schema>> parts;
    while (!parts) {
      if (const SchemaRef* ref = at->as_ref()) {
        if (++refs > 4) return std::nullopt;
        auto target = resolve_ref_target(ref->reference);
        if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
        at = *target;
        continue;
      }
      const SchemaAssertions* a = at->as_assertions();
      if (a == nullptr || a->const_value || a->enum_values || a->object || a->array || a->string ||
          a->number || a->not_ || !a->any_of.empty() || !a->one_of.empty() || !object_typed(a->types) ||
          a->all_of.size() != 2) {
        return std::nullopt;
      }
      typed_object = typed_object || a->types.has_value();
      if (combinators::is_vacuous_object_schema(a->all_of[0])) {
        typed_object = true;
        at = &a->all_of[1];
        continue;
      }
      if (combinators::is_vacuous_object_schema(a->all_of[1])) {
        typed_object = true;
        at = &a->all_of[0];
        continue;
      }
      auto base = object_like_distribution_schema_inner(a->all_of[0], 0);
      if (!base) return std::unexpected(std::move(base.error()));
      auto tag = object_like_distribution_schema_inner(a->all_of[1], 0);
      if (!tag) return std::unexpected(std::move(tag.error()));
      if (!*base || !*tag) return std::nullopt;
      parts.emplace(std::move(**base), std::move(**tag));
    }
    auto& [base, tag] = *parts;
    const SchemaAssertions* tag_object = combinators::plain_object_schema(tag);
    if (tag_object == nullptr) return std::nullopt;
    auto discriminator = combinators::required_singleton_string_discriminator_property(*tag_object->object);
    if (!discriminator) return std::nullopt;
    if (!first_base) {
      first_base = base;
      first_name = discriminator->first;
    } else if (!combinators::schemas_shape_equivalent(*first_base, base) ||
               *first_name != discriminator->first) {
      return std::nullopt;
    }
    if (!combinators::merge_all_of_object_like_schema({base, tag})) return std::nullopt;
    literals.push_back(discriminator->second);
    SchemaAssertions variant;
    if (typed_object) variant.types = std::vector<SchemaType>{SchemaType::Object};
    variant.all_of = {std::move(base), std::move(tag)};
    variants.push_back(Schema::assertions("<branch-internal-oneOf-object-variant>", std::move(variant)));
  }
  if (!combinators::singleton_string_literals_are_distinct(literals)) return std::nullopt;
  return variants;
}

}  // namespace zorvane::json_schema

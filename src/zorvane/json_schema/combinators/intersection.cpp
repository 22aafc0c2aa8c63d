// Schema intersection for allOf (see intersection.hpp).
#include "zorvane/json_schema/combinators/intersection.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace zorvane::json_schema::combinators {

namespace {

bool is_any(const AdditionalProperties& ap) {
  if (std::holds_alternative<AdditionalAny>(ap)) return true;
  const auto* s = std::get_if<Box<Schema>>(&ap);
  return s != nullptr && is_vacuous_schema(**s);
}

bool declares(const ObjectSchema& o, const std::string& name) {
  return std::any_of(o.properties.begin(), o.properties.end(),
                     [&](const PropertySchema& p) { return p.name == name; });
}

// What `other` imposes on a name it does not declare, for a property that
// only the first side declares: absent when nothing is imposed, a `False`
// slot when `other` is closed. Gives up (sets `exact` false) when `other`
// has patternProperties: whether the name matches them is not known here,
// and guessing either way would change the language.
std::optional<Schema> undeclared_value(const ObjectSchema& other, const std::string& name,
                                       bool& exact) {
  if (is_any(other.additional_properties)) return std::nullopt;
  if (!other.pattern_properties.empty()) {
    exact = false;
    return std::nullopt;
  }
  if (std::holds_alternative<AdditionalForbidden>(other.additional_properties)) {
    return Schema::make_false("<merged-allOf-closed:" + name + ">");
  }
  return *std::get<Box<Schema>>(other.additional_properties);
}

Schema both(const Schema& x, const Schema& y) {
  if (is_vacuous_schema(x)) return y;
  if (is_vacuous_schema(y) || x == y) return x;
  return all_of_schema(x, y);
}

template <class T>
bool merge_equal_or_one(std::optional<T>& into, const std::optional<T>& other) {
  if (!other) return true;
  if (!into) {
    into = other;
    return true;
  }
  return *into == *other;
}

std::optional<StringSchema> merge_strings(const StringSchema& a, const StringSchema& b) {
  StringSchema out = a;
  out.min_length = std::max(a.min_length, b.min_length);
  if (b.max_length) out.max_length = a.max_length ? std::min(*a.max_length, *b.max_length) : *b.max_length;
  // Two different regexes would need their intersection.
  if (!merge_equal_or_one(out.pattern, b.pattern)) return std::nullopt;
  if (!merge_equal_or_one(out.format, b.format)) return std::nullopt;
  return out;
}

std::optional<NumberSchema> merge_numbers(const NumberSchema& a, const NumberSchema& b) {
  NumberSchema out = a;
  out.integer = a.integer || b.integer;
  if (b.minimum) {
    if (!a.minimum || *b.minimum > *a.minimum) {
      out.minimum = b.minimum;
      out.exclusive_minimum = b.exclusive_minimum;
    } else if (*b.minimum == *a.minimum) {
      out.exclusive_minimum = a.exclusive_minimum || b.exclusive_minimum;
    }
  }
  if (b.maximum) {
    if (!a.maximum || *b.maximum < *a.maximum) {
      out.maximum = b.maximum;
      out.exclusive_maximum = b.exclusive_maximum;
    } else if (*b.maximum == *a.maximum) {
      out.exclusive_maximum = a.exclusive_maximum || b.exclusive_maximum;
    }
  }
  if (!merge_equal_or_one(out.multiple_of, b.multiple_of)) return std::nullopt;
  if (!merge_equal_or_one(out.format, b.format)) return std::nullopt;
  return out;
}

// Arrays meet position by position: position i must pass both sides'
// schema for it (a prefix item, else the side's items), so the merged
// prefix is as long as the longer one and every schema is the pair's
// conjunction. Exact: nothing of either side is dropped.
std::optional<ArraySchema> merge_arrays(const ArraySchema& a, const ArraySchema& b) {
  auto at = [](const ArraySchema& s, size_t i) -> const Schema& {
    return i < s.prefix_items.size() ? s.prefix_items[i] : *s.items;
  };
  ArraySchema out;
  const size_t n = std::max(a.prefix_items.size(), b.prefix_items.size());
  out.prefix_items.reserve(n);
  for (size_t i = 0; i < n; ++i) out.prefix_items.push_back(both(at(a, i), at(b, i)));
  out.items = Box<Schema>(both(*a.items, *b.items));
  out.min_items = std::max(a.min_items, b.min_items);
  out.max_items = a.max_items;
  if (b.max_items) out.max_items = a.max_items ? std::min(*a.max_items, *b.max_items) : *b.max_items;
  return out;
}

// Folds b's keyword group into `into` with `merge`; false when the merge
// gives up.
template <class T, class Merge>
bool merge_group(std::optional<T>& into, const std::optional<T>& other, Merge merge) {
  if (!other) return true;
  if (!into) {
    into = other;
    return true;
  }
  auto merged = merge(*into, *other);
  if (!merged) return false;
  into = std::move(*merged);
  return true;
}

bool contains(const std::vector<JsonValue>& values, const JsonValue& v) {
  return std::any_of(values.begin(), values.end(),
                     [&](const JsonValue& x) { return json_equal(x, v); });
}

}  // namespace

Schema all_of_schema(Schema a, Schema b) {
  SchemaAssertions keywords;
  keywords.all_of.push_back(std::move(a));
  keywords.all_of.push_back(std::move(b));
  return Schema::assertions(std::string(kMergedAllOfProperty), std::move(keywords));
}

bool is_vacuous_schema(const Schema& schema) {
  if (schema.is_true()) return true;
  const SchemaAssertions* a = schema.as_assertions();
  return a != nullptr && a->is_empty();
}

std::optional<std::vector<SchemaType>> intersect_types(
    const std::optional<std::vector<SchemaType>>& a, const std::optional<std::vector<SchemaType>>& b) {
  if (!a) return b;
  if (!b) return a;
  auto allows = [](const std::vector<SchemaType>& list, SchemaType t) {
    if (std::find(list.begin(), list.end(), t) != list.end()) return true;
    return t == SchemaType::Integer &&
           std::find(list.begin(), list.end(), SchemaType::Number) != list.end();
  };
  std::vector<SchemaType> out;
  auto add = [&](SchemaType t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (SchemaType t : *a) {
    if (allows(*b, t)) {
      add(t);
    } else if (t == SchemaType::Number && allows(*b, SchemaType::Integer)) {
      // number meets integer at integer (the spelled intersection of the
      // two type names is empty, but every integer is a number).
      add(SchemaType::Integer);
    }
  }
  return out;
}

std::optional<ObjectSchema> merge_two_objects(const ObjectSchema& a, const ObjectSchema& b) {
  // A name matching one side's patterns is "additional" for the other side;
  // the merged group could only apply the pattern schema, so the other
  // side's additionalProperties must be unconstrained.
  if (!a.pattern_properties.empty() && !is_any(b.additional_properties)) return std::nullopt;
  if (!b.pattern_properties.empty() && !is_any(a.additional_properties)) return std::nullopt;

  bool exact = true;
  ObjectSchema out = a;
  out.min_properties = std::max(a.min_properties, b.min_properties);
  if (b.max_properties) {
    out.max_properties = a.max_properties ? std::min(*a.max_properties, *b.max_properties)
                                          : *b.max_properties;
  }
  for (const auto& name : b.required_order) {
    if (std::find(out.required_order.begin(), out.required_order.end(), name) ==
        out.required_order.end()) {
      out.required_order.push_back(name);
    }
  }
  for (const auto& name : b.required) {
    if (std::find(out.required_order.begin(), out.required_order.end(), name) ==
        out.required_order.end()) {
      out.required_order.push_back(name);
    }
  }
  out.required.insert(b.required.begin(), b.required.end());
  out.required.insert(b.required_order.begin(), b.required_order.end());
  for (const auto& [key, names] : b.dependent_required) {
    out.dependent_required[key].insert(names.begin(), names.end());
  }

  // Names declared by a alone must also pass b's additionalProperties; a
  // closed b forbids them (they keep a `False` slot).
  for (auto& p : out.properties) {
    if (const PropertySchema* q = [&]() -> const PropertySchema* {
          for (const auto& x : b.properties) {
            if (x.name == p.name) return &x;
          }
          return nullptr;
        }()) {
      p.schema = both(p.schema, q->schema);
    } else if (auto extra = undeclared_value(b, p.name, exact)) {
      p.schema = both(p.schema, *extra);
    }
  }
  for (const auto& q : b.properties) {
    if (declares(a, q.name)) continue;
    Schema value = q.schema;
    if (auto extra = undeclared_value(a, q.name, exact)) value = both(*extra, value);
    out.properties.push_back({q.name, std::move(value)});
  }
  if (!exact) return std::nullopt;

  // A pattern both sides hold is one entry whose schema is the pair's
  // conjunction: the object lowering applies one schema per pattern text.
  for (const auto& q : b.pattern_properties) {
    auto same = std::find_if(out.pattern_properties.begin(), out.pattern_properties.end(),
                             [&](const PatternPropertySchema& p) { return p.pattern == q.pattern; });
    if (same != out.pattern_properties.end()) {
      same->schema = both(same->schema, q.schema);
    } else {
      out.pattern_properties.push_back(q);
    }
  }
  // Both sides' propertyNames hold.
  if (b.property_names) {
    out.property_names = out.property_names ? both(*out.property_names, *b.property_names)
                                            : *b.property_names;
  }

  const AdditionalProperties& x = a.additional_properties;
  const AdditionalProperties& y = b.additional_properties;
  if (std::holds_alternative<AdditionalForbidden>(x) || std::holds_alternative<AdditionalForbidden>(y)) {
    out.additional_properties = AdditionalForbidden{};
  } else if (is_any(x)) {
    out.additional_properties = y;
  } else if (!is_any(y)) {
    out.additional_properties =
        Box<Schema>(both(*std::get<Box<Schema>>(x), *std::get<Box<Schema>>(y)));
  }
  return out;
}

std::optional<SchemaAssertions> merge_assertions(const SchemaAssertions& a,
                                                 const SchemaAssertions& b) {
  SchemaAssertions out = a;
  out.types = intersect_types(a.types, b.types);

  // Value sets: const and enum meet as sets of JSON values.
  if (b.const_value) {
    if (out.const_value && !json_equal(*out.const_value, *b.const_value)) {
      out.enum_values = std::vector<JsonValue>{};
      out.const_value.reset();
    } else if (!out.enum_values || contains(*out.enum_values, *b.const_value)) {
      if (out.enum_values) out.enum_values.reset();
      out.const_value = b.const_value;
    } else {
      out.enum_values = std::vector<JsonValue>{};
    }
  }
  if (b.enum_values) {
    if (out.const_value) {
      if (!contains(*b.enum_values, *out.const_value)) {
        out.const_value.reset();
        out.enum_values = std::vector<JsonValue>{};
      }
    } else if (out.enum_values) {
      std::vector<JsonValue> kept;
      for (const auto& v : *out.enum_values) {
        if (contains(*b.enum_values, v)) kept.push_back(v);
      }
      out.enum_values = std::move(kept);
    } else {
      out.enum_values = b.enum_values;
    }
  }

  if (!merge_group(out.object, b.object, merge_two_objects) ||
      !merge_group(out.string, b.string, merge_strings) ||
      !merge_group(out.number, b.number, merge_numbers) ||
      !merge_group(out.array, b.array, merge_arrays)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace zorvane::json_schema::combinators

// The schema tree: one loaded JSON Schema document as plain values. Every
// node carries the JSON-pointer location where it stands ("#", "#/properties/a",
// ...) or a marker text in angle brackets for nodes the system made up, so an
// error found anywhere can name its place.
//
// Invariants: a node owns its whole subtree; copying is a deep copy and two
// trees never share anything. `Box` is the owning pointer that lets the types
// contain each other (the assertions of a node, array items, the schema of
// additional properties). Variant and field orders are fixed: they are the
// indices and order used wherever nodes are compared or encoded.
// Equality is structural over every field, locations included; "const" and
// "enum" values compare as JSON (1 differs from 1.0, member order ignored).
// Cost: copies and comparisons are linear in the subtree.
// Thread-safety: plain data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane/json_schema/json_value.hpp"

namespace zorvane::json_schema {

// Owning, never-null pointer with value semantics (deep copy, deep equality).
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

enum class SchemaType : uint8_t { Null, Boolean, Object, Array, String, Number, Integer };

// "null", "boolean", ...
std::string_view schema_type_name(SchemaType t);

struct SchemaAssertions;

struct SchemaTrue {
  bool operator==(const SchemaTrue&) const = default;
};
struct SchemaFalse {
  bool operator==(const SchemaFalse&) const = default;
};
struct SchemaRef {
  std::string reference;  // as written
  bool operator==(const SchemaRef&) const = default;
};

// Variant index order: True, False, Ref, Assertions.
using SchemaKind = std::variant<SchemaTrue, SchemaFalse, SchemaRef, Box<SchemaAssertions>>;

struct Schema {
  std::string location;
  SchemaKind kind;

  static Schema make_true(std::string location);
  static Schema make_false(std::string location);
  static Schema ref(std::string location, std::string reference);
  static Schema assertions(std::string location, SchemaAssertions keywords);

  bool is_true() const { return kind.index() == 0; }
  bool is_false() const { return kind.index() == 1; }
  const SchemaRef* as_ref() const { return std::get_if<SchemaRef>(&kind); }
  const SchemaAssertions* as_assertions() const;
  SchemaAssertions* as_assertions();

  // Rewrites the locations of the subtree relative to `base`: `base` itself
  // becomes "#", "base/rest" becomes "#/rest", anything else is unchanged.
  // Reference texts and JSON values are never touched.
  void normalize_locations_relative_to(std::string_view base);

  friend bool operator==(const Schema& a, const Schema& b);
};

struct PropertySchema {
  std::string name;  // raw, not escaped
  Schema schema;
  friend bool operator==(const PropertySchema&, const PropertySchema&) = default;
};

struct PatternPropertySchema {
  std::string pattern;
  Schema schema;
  friend bool operator==(const PatternPropertySchema&, const PatternPropertySchema&) = default;
};

struct AdditionalAny {
  bool operator==(const AdditionalAny&) const = default;
};
struct AdditionalForbidden {
  bool operator==(const AdditionalForbidden&) const = default;
};
// Variant index order: Any, Forbidden, Schema.
using AdditionalProperties = std::variant<AdditionalAny, AdditionalForbidden, Box<Schema>>;

struct ObjectSchema {
  std::vector<PropertySchema> properties;
  std::set<std::string> required;
  std::vector<std::string> required_order;
  std::map<std::string, std::set<std::string>> dependent_required;
  uint64_t min_properties = 0;
  std::optional<uint64_t> max_properties;
  std::vector<PatternPropertySchema> pattern_properties;
  std::optional<Schema> property_names;
  AdditionalProperties additional_properties;
  friend bool operator==(const ObjectSchema&, const ObjectSchema&) = default;
};

inline constexpr std::string_view kImplicitArrayItems = "<implicit-array-items>";

struct ArraySchema {
  Box<Schema> items;
  std::vector<Schema> prefix_items;
  uint64_t min_items = 0;
  std::optional<uint64_t> max_items;

  // Items a `True` node at "<implicit-array-items>", no prefix, no bounds.
  ArraySchema();
  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

struct StringSchema {
  uint64_t min_length = 0;
  std::optional<uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;
  friend bool operator==(const StringSchema&, const StringSchema&) = default;
};

struct NumberSchema {
  bool integer = false;
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  std::optional<double> multiple_of;
  std::optional<std::string> format;
  friend bool operator==(const NumberSchema&, const NumberSchema&) = default;
};

struct SchemaAssertions {
  std::optional<std::vector<SchemaType>> types;
  std::optional<JsonValue> const_value;
  std::optional<std::vector<JsonValue>> enum_values;
  std::optional<ObjectSchema> object;
  std::optional<ArraySchema> array;
  std::optional<StringSchema> string;
  std::optional<NumberSchema> number;
  std::vector<Schema> any_of;
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::optional<Schema> not_;

  // No keyword: every optional absent and every branch list empty.
  bool is_empty() const;
  // Deep copy of the first seven fields; branches empty, `not_` absent.
  SchemaAssertions clone_without_combinators() const;

  friend bool operator==(const SchemaAssertions& a, const SchemaAssertions& b);
};

struct SchemaDefinition {
  std::string pointer;
  Schema schema;
  friend bool operator==(const SchemaDefinition&, const SchemaDefinition&) = default;
};

struct SchemaDocument {
  Schema root;
  std::vector<SchemaDefinition> definitions;
  std::vector<SchemaDefinition> ref_targets;
};

// The value schemas of the k-th property of each object, in order. A position
// past an object's properties is an internal fault (invariant failure).
std::vector<const Schema*> property_schemas_at(const std::vector<const ObjectSchema*>& objects,
                                               size_t k);

}  // namespace zorvane::json_schema

// Schema dispatch: one schema node to the grammar expression of the JSON
// texts it accepts, through the structural memo.
#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

namespace {

class DepthScope {
 public:
  explicit DepthScope(size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  size_t& depth_;
};

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_schema(const Schema& schema) {
  DepthScope scope(depth_);
  // Reference chains are not bounded by the document's nesting; a guard here
  // turns a very long chain into an error instead of a stack overflow.
  if (depth_ > kMaxLowerDepth) {
    return std::unexpected(SchemaImportError::at(
        schema.location,
        fmt::format("schema nesting (including $ref chains) is deeper than {} levels",
                    kMaxLowerDepth)));
  }
  if (schema.as_assertions() != nullptr) return lower_schema_memoized(schema);
  return lower_kind(schema);
}

SchemaResult<GrammarExpr> Lowerer::lower_value_schema(const Schema& schema) {
  auto expr = lower_schema(schema);
  if (!expr) return expr;
  return wrap_programmatic_value_expr(std::move(*expr));
}

SchemaResult<GrammarExpr> Lowerer::lower_kind(const Schema& schema) {
  if (schema.is_true()) return r("json_value");
  if (schema.is_false()) return choice({});
  if (const auto* ref = schema.as_ref()) return lower_ref(ref->reference);
  return lower_assertions(schema, *schema.as_assertions());
}

SchemaResult<GrammarExpr> Lowerer::lower_schema_memoized(const Schema& schema) {
  StructuralSchemaCacheKey key{schema, current_terminal_class,
                               schema.location.ends_with("/additionalProperties"),
                               {active_closed_any_of_refs.begin(), active_closed_any_of_refs.end()}};
  key.schema.normalize_locations_relative_to(schema.location);
  const uint64_t h = structural_key_hash(key);

  if (structural_memo_enabled && !structural_memo.empty()) {
    if (auto it = structural_memo.find(h); it != structural_memo.end()) {
      for (const auto& entry : it->second) {
        if (entry.key == key) {
          ++memo_hits;
          return entry.expr;
        }
      }
    }
  }
  for (const auto& frame : active_frames) {
    if (frame.hash == h && frame.ref_rule_count == ref_rules.size() && frame.key == key) {
      return std::unexpected(SchemaImportError::at(
          schema.location,
          "recursive schema constraint revisits an unresolved lowering state; this recursive "
          "constraint specialization is not supported"));
    }
  }
  ++memo_misses;
  active_frames.push_back({h, std::move(key), ref_rules.size()});
  auto result = lower_kind(schema);
  ZORVANE_ASSERT(!active_frames.empty(), "active lowering frame must survive nested calls");
  StructuralSchemaCacheKey popped = std::move(active_frames.back().key);
  active_frames.pop_back();
  if (!result) return result;
  if (structural_memo_enabled) structural_memo[h].push_back({std::move(popped), *result});
  return result;
}

SchemaResult<GrammarExpr> Lowerer::lower_assertions(const Schema& schema,
                                                    const SchemaAssertions& a) {
  const std::string& loc = schema.location;
  if (!a.all_of.empty()) return lower_all_of(schema, a);
  if (!a.any_of.empty()) return lower_any_of(schema, a);
  if (!a.one_of.empty()) return lower_one_of(schema, a);
  if (a.not_) {
    return std::unexpected(SchemaImportError::at(
        loc, "not is only supported for mutually exclusive object-property anyOf branches"));
  }
  if (a.const_value) return lower_const(a);
  if (a.enum_values) return lower_enum(a);

  if (!a.types) {
    auto families = inferred_constrained_types(a);
    if (families.size() == 1) {
      SchemaType f = families.front();
      if (f == SchemaType::Object || f == SchemaType::Array) {
        return lower_untyped_single_family_assertions(f, schema, a);
      }
      if (config.is_compat()) {
        if (f == SchemaType::Number) return lower_for_type(f, schema, a);
        const StringSchema& s = *a.string;
        if (s.format && !s.pattern && s.min_length == 0 && !s.max_length) {
          return lower_for_type(SchemaType::String, schema, a);
        }
      }
      return lower_untyped_single_family_assertions(f, schema, a);
    }
  }
  auto types = selected_types(loc, a);
  if (!types) return std::unexpected(std::move(types.error()));
  if (types->empty()) return r("json_value");
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(types->size());
  for (SchemaType t : *types) {
    auto e = lower_for_type(t, schema, a);
    if (!e) return e;
    alternatives.push_back(std::move(*e));
  }
  return choice(std::move(alternatives));
}

std::vector<SchemaType> Lowerer::inferred_constrained_types(const SchemaAssertions& a) {
  std::vector<SchemaType> out;
  if (a.object) out.push_back(SchemaType::Object);
  if (a.array) out.push_back(SchemaType::Array);
  if (a.string) out.push_back(SchemaType::String);
  if (a.number) out.push_back(SchemaType::Number);
  return out;
}

std::expected<std::vector<SchemaType>, SchemaImportError> Lowerer::selected_types(
    const std::string& location, const SchemaAssertions& a) const {
  if (a.types) return *a.types;
  auto inferred = inferred_constrained_types(a);
  if (inferred.size() <= 1) return inferred;
  return std::unexpected(SchemaImportError::at(
      location, "untyped schemas with constraints for multiple primitive families are unsupported"));
}

SchemaResult<GrammarExpr> Lowerer::lower_for_type(SchemaType type, const Schema& schema,
                                                  const SchemaAssertions& a) {
  const std::string& loc = schema.location;
  switch (type) {
    case SchemaType::Null:
      return r("JSON_NULL");
    case SchemaType::Boolean:
      return r("JSON_BOOL");
    case SchemaType::Object:
      return a.object ? lower_object_internal(*a.object, loc) : r("json_object");
    case SchemaType::Array:
      return a.array ? lower_array(*a.array) : r("json_array");
    case SchemaType::String:
      return a.string ? lower_string(*a.string) : r("JSON_STRING");
    case SchemaType::Number:
    case SchemaType::Integer: {
      NumberSchema n = a.number ? *a.number : NumberSchema{};
      n.integer = type == SchemaType::Integer;
      return lower_number(n);
    }
  }
  return r("json_value");
}

SchemaResult<GrammarExpr> Lowerer::lower_untyped_single_family_assertions(
    SchemaType family, const Schema& schema, const SchemaAssertions& a) {
  auto first = lower_for_type(family, schema, a);
  if (!first) return first;
  std::vector<GrammarExpr> items;
  items.push_back(std::move(*first));
  const std::pair<SchemaType, const char*> others[] = {
      {SchemaType::Object, "json_object"}, {SchemaType::Array, "json_array"},
      {SchemaType::String, "JSON_STRING"}, {SchemaType::Number, "JSON_NUMBER"},
      {SchemaType::Boolean, "JSON_BOOL"},  {SchemaType::Null, "JSON_NULL"}};
  for (const auto& [t, name] : others) {
    if (t != family) items.push_back(r(name));
  }
  return choice(std::move(items));
}

}  // namespace zorvane::json_schema

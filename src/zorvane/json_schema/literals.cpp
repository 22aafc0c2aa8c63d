// Enum and const: a node with "const" or "enum" accepts exactly the listed
// values that also pass its other keywords. Each value is checked here by a
// small validator over the schema tree and then written as the grammar of
// its JSON text (the JSON writer's spelling, see json_writer.hpp). Large
// string enumerations become one literal-class terminal; small ones are
// factored on their opening quote.
#include <fmt/format.h>

#include <cmath>

#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/literal_checks.hpp"

namespace zorvane::json_schema {

bool json_value_is_integral(const JsonValue& v) {
  if (v.kind() == JsonKind::UInt || v.kind() == JsonKind::NegInt) return true;
  return v.kind() == JsonKind::Float && std::isfinite(v.float_value()) &&
         std::trunc(v.float_value()) == v.float_value();
}

bool json_value_has_type(const JsonValue& v, SchemaType t) {
  switch (t) {
    case SchemaType::Null:
      return v.is_null();
    case SchemaType::Boolean:
      return v.is_bool();
    case SchemaType::Object:
      return v.is_object();
    case SchemaType::Array:
      return v.is_array();
    case SchemaType::String:
      return v.is_string();
    case SchemaType::Number:
      return v.is_number();
    case SchemaType::Integer:
      return v.is_number() && json_value_is_integral(v);
  }
  return false;
}

namespace {

using Visiting = std::set<std::string>;

double json_number_as_double(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::UInt:
      return static_cast<double>(v.uint_value());
    case JsonKind::NegInt:
      return static_cast<double>(v.int_value());
    default:
      return v.float_value();
  }
}

SchemaResult<bool> fail_text(std::string text) {
  return std::unexpected(SchemaImportError::plain(std::move(text)));
}

}  // namespace

bool number_value_satisfies_schema(const JsonValue& value, const NumberSchema& n) {
  if (!value.is_number()) return true;
  const double v = json_number_as_double(value);
  if (n.integer && !json_value_is_integral(value)) return false;
  if (n.minimum && (n.exclusive_minimum ? !(v > *n.minimum) : !(v >= *n.minimum))) return false;
  if (n.maximum && (n.exclusive_maximum ? !(v < *n.maximum) : !(v <= *n.maximum))) return false;
  if (n.multiple_of) {
    const double q = v / *n.multiple_of;
    if (std::fabs(q - std::round(q)) > 1e-9) return false;
  }
  return true;
}

GrammarExpr Lowerer::lower_json_literal(const JsonValue& value) const {
  switch (value.kind()) {
    case JsonKind::Null:
      return lit("null");
    case JsonKind::Bool:
      return lit(value.bool_value() ? "true" : "false");
    case JsonKind::UInt:
    case JsonKind::NegInt:
    case JsonKind::Float:
      return lit(json_number_text(value).value_or("null"));
    case JsonKind::String:
      return lower_string_literal(value.string_value());
    case JsonKind::Array: {
      std::vector<GrammarExpr> items{lit("[")};
      for (size_t i = 0; i < value.items().size(); ++i) {
        if (i > 0) items.push_back(r("JSON_ITEM_SEPARATOR"));
        items.push_back(lower_json_literal(value.items()[i]));
      }
      items.push_back(lit("]"));
      return seq(std::move(items));
    }
    case JsonKind::Object: {
      std::vector<GrammarExpr> items{lit("{")};
      for (size_t i = 0; i < value.members().size(); ++i) {
        const JsonMember& m = value.members()[i];
        if (i > 0) items.push_back(r("JSON_ITEM_SEPARATOR"));
        items.push_back(lower_literal_key_colon_with_prefix("", m.key));
        items.push_back(lower_json_literal(m.value));
      }
      items.push_back(lit("}"));
      return seq(std::move(items));
    }
  }
  return lit("null");
}

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions(const JsonValue& value,
                                                              const SchemaAssertions& a) const {
  Visiting visiting;
  return json_literal_satisfies_assertions_inner(value, a, visiting, true);
}

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions_without_enum_membership(
    const JsonValue& value, const SchemaAssertions& a) const {
  Visiting visiting;
  return json_literal_satisfies_assertions_inner(value, a, visiting, false);
}

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions_inner(const JsonValue& value,
                                                                    const SchemaAssertions& a,
                                                                    Visiting& visiting,
                                                                    bool check_enum) const {
  for (const Schema& s : a.all_of) {
    auto ok = json_literal_satisfies_schema_inner(value, s, visiting);
    if (!ok || !*ok) return ok;
  }
  if (!a.any_of.empty()) {
    bool any = false;
    for (const Schema& s : a.any_of) {
      auto ok = json_literal_satisfies_schema_inner(value, s, visiting);
      if (!ok) return ok;
      if (*ok) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!a.one_of.empty()) {
    size_t matched = 0;
    for (const Schema& s : a.one_of) {
      auto ok = json_literal_satisfies_schema_inner(value, s, visiting);
      if (!ok) return ok;
      matched += *ok ? 1 : 0;
    }
    if (matched != 1) return false;
  }
  if (a.not_) {
    auto ok = json_literal_satisfies_schema_inner(value, *a.not_, visiting);
    if (!ok) return ok;
    if (*ok) return false;
  }
  if (a.const_value && !json_equal(value, *a.const_value)) return false;
  if (check_enum && a.enum_values) {
    bool member = false;
    for (const JsonValue& e : *a.enum_values) member |= json_equal(value, e);
    if (!member) return false;
  }
  if (a.types) {
    bool listed = false;
    for (SchemaType t : *a.types) listed |= json_value_has_type(value, t);
    if (!listed) return false;
  }
  if (a.string) {
    auto ok = string_value_satisfies_schema(value, *a.string);
    if (!ok) return fail_text(ok.error());
    if (!*ok) return false;
  }
  if (a.number && !number_value_satisfies_schema(value, *a.number)) return false;
  if (a.object) {
    auto ok = object_value_satisfies_schema(value, *a.object, visiting);
    if (!ok || !*ok) return ok;
  }
  if (a.array) {
    auto ok = array_value_satisfies_schema(value, *a.array, visiting);
    if (!ok || !*ok) return ok;
  }
  return true;
}

SchemaResult<bool> Lowerer::json_literal_satisfies_schema_inner(const JsonValue& value,
                                                                const Schema& schema,
                                                                Visiting& visiting) const {
  if (schema.is_true()) return true;
  if (schema.is_false()) return false;
  if (const auto* a = schema.as_assertions()) {
    return json_literal_satisfies_assertions_inner(value, *a, visiting, true);
  }
  const SchemaRef* ref = schema.as_ref();
  auto pointer = normalize_local_ref(ref->reference);
  if (!pointer) return fail_text(pointer.error());
  // A cycle closes only where the same reference meets the same value again
  // (no progress); a reference met again on a nested value must be checked,
  // or a recursive schema would pass every value below its second level.
  const std::string key = fmt::format("{}\n{}", *pointer, static_cast<const void*>(&value));
  if (!visiting.insert(key).second) return true;  // the cycle closes here
  // Each hop holds one entry in the set, so this bounds the native stack
  // that a long chain of references would take.
  if (visiting.size() > kMaxLowerDepth) {
    return std::unexpected(SchemaImportError::at(
        schema.location,
        fmt::format("$ref chain deeper than {} levels while checking a literal", kMaxLowerDepth)));
  }
  auto target = resolve_ref_target(ref->reference);
  if (!target) return fail_text(target.error());
  auto ok = json_literal_satisfies_schema_inner(value, **target, visiting);
  visiting.erase(key);
  return ok;
}

SchemaResult<bool> Lowerer::array_value_satisfies_schema(const JsonValue& value,
                                                         const ArraySchema& array,
                                                         Visiting& visiting) const {
  if (!value.is_array()) return true;
  const auto& items = value.items();
  if (items.size() < array.min_items) return false;
  if (array.max_items && items.size() > *array.max_items) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    const Schema& s = i < array.prefix_items.size() ? array.prefix_items[i] : *array.items;
    auto ok = json_literal_satisfies_schema_inner(items[i], s, visiting);
    if (!ok || !*ok) return ok;
  }
  return true;
}

SchemaResult<bool> Lowerer::object_value_satisfies_schema(const JsonValue& value,
                                                          const ObjectSchema& object,
                                                          Visiting& visiting) const {
  if (!value.is_object()) return true;
  const auto& members = value.members();
  if (members.size() < object.min_properties) return false;
  if (object.max_properties && members.size() > *object.max_properties) return false;
  auto has = [&](const std::string& name) { return value.find(name) != nullptr; };
  for (const auto& name : object.required) {
    if (!has(name)) return false;
  }
  for (const auto& [name, needed] : object.dependent_required) {
    if (!has(name)) continue;
    for (const auto& n : needed) {
      if (!has(n)) return false;
    }
  }
  if (object.property_names && !members.empty()) {
    for (const JsonMember& m : members) {
      JsonValue name = *parse_schema_json(json_string_text(m.key));
      auto ok = json_literal_satisfies_schema_inner(name, *object.property_names, visiting);
      if (!ok || !*ok) return ok;
    }
  }
  for (const JsonMember& m : members) {
    bool covered = false;
    for (const auto& p : object.properties) {
      if (p.name != m.key) continue;
      covered = true;
      auto ok = json_literal_satisfies_schema_inner(m.value, p.schema, visiting);
      if (!ok || !*ok) return ok;
      break;
    }
    for (const auto& p : object.pattern_properties) {
      auto matches = property_name_matches_pattern(p.pattern, m.key);
      if (!matches) return fail_text(matches.error());
      if (!*matches) continue;
      covered = true;
      auto ok = json_literal_satisfies_schema_inner(m.value, p.schema, visiting);
      if (!ok || !*ok) return ok;
    }
    if (covered) continue;
    if (std::holds_alternative<AdditionalForbidden>(object.additional_properties)) return false;
    if (const auto* s = std::get_if<Box<Schema>>(&object.additional_properties)) {
      auto ok = json_literal_satisfies_schema_inner(m.value, **s, visiting);
      if (!ok || !*ok) return ok;
    }
  }
  return true;
}

namespace {

// The kept values' JSON texts when they form a large string enumeration.
SchemaResult<std::optional<std::vector<std::string>>> large_string_enum_literals(
    const SchemaAssertions& a, const std::vector<const JsonValue*>& kept) {
  if (a.const_value || !a.any_of.empty() || !a.one_of.empty() || !a.all_of.empty()) {
    return std::nullopt;
  }
  if (a.object || a.array || a.number) return std::nullopt;
  if (a.types && !(a.types->size() == 1 && a.types->front() == SchemaType::String)) {
    return std::nullopt;
  }
  if (a.string && a.string->pattern) return std::nullopt;
  std::vector<std::string> texts;
  uint64_t bytes = 0;
  for (const JsonValue* v : kept) {
    if (!v->is_string()) return std::nullopt;
    if (a.string) {
      auto ok = string_value_satisfies_schema(*v, *a.string);
      if (!ok) return std::unexpected(SchemaImportError::plain(ok.error()));
      if (!*ok) continue;
    }
    texts.push_back(json_string_text(v->string_value()));
    bytes += texts.back().size();
  }
  if (texts.empty() || (texts.size() < 64 && bytes < 1024)) return std::nullopt;
  return texts;
}

std::optional<GrammarExpr> factored_small_string_enum_expr(
    const std::vector<const JsonValue*>& kept) {
  if (kept.size() < 2) return std::nullopt;
  std::vector<GrammarExpr> tails;
  for (const JsonValue* v : kept) {
    if (!v->is_string()) return std::nullopt;
    const std::string text = json_string_text(v->string_value());
    if (text.size() < 2 || text.front() != '"') return std::nullopt;
    tails.push_back(lit(std::string_view(text).substr(1)));
  }
  return seq({lit("\""), choice(std::move(tails))});
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_const(const SchemaAssertions& a) {
  auto ok = json_literal_satisfies_assertions(*a.const_value, a);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return choice({});
  return lower_json_literal(*a.const_value);
}

SchemaResult<GrammarExpr> Lowerer::lower_enum(const SchemaAssertions& a) {
  std::vector<const JsonValue*> kept;
  for (const JsonValue& v : *a.enum_values) {
    auto ok = json_literal_satisfies_assertions_without_enum_membership(v, a);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (*ok) kept.push_back(&v);
  }
  auto large = large_string_enum_literals(a, kept);
  if (!large) return std::unexpected(std::move(large.error()));
  if (*large) {
    std::string name = fresh_rule_name("json_literal_string_enum");
    std::vector<GrammarExpr> literals;
    for (const auto& text : **large) literals.push_back(lit(text));
    const JsonTerminalPartitionClass saved = current_terminal_class;
    current_terminal_class = JsonTerminalPartitionClass::Literal;
    add_terminal_rule(name, choice(std::move(literals)));
    current_terminal_class = saved;
    return r(std::move(name));
  }
  if (auto factored = factored_small_string_enum_expr(kept)) return std::move(*factored);
  std::vector<GrammarExpr> alternatives;
  for (const JsonValue* v : kept) alternatives.push_back(lower_json_literal(*v));
  return choice(std::move(alternatives));
}

}  // namespace zorvane::json_schema

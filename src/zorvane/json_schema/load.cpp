#include "zorvane/json_schema/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <oneapi/tbb/parallel_for.h>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

// Passes the failure of a fallible step up unchanged.
#define ZORVANE_SCHEMA_TRY(expr)                                  \
  do {                                                            \
    if (auto try_result_ = (expr); !try_result_) [[unlikely]]     \
      return std::unexpected(std::move(try_result_).error());     \
  } while (0)

namespace zorvane::json_schema {

namespace {

std::string child(const std::string& loc, std::string_view segment) {
  return fmt::format("{}/{}", loc, segment);
}
std::string child(const std::string& loc, std::string_view keyword, std::string_view segment) {
  return fmt::format("{}/{}/{}", loc, keyword, segment);
}

std::unexpected<SchemaImportError> fail(const std::string& loc, std::string_view message) {
  return std::unexpected(SchemaImportError::at(loc, message));
}

bool has(const JsonValue& object, std::string_view key) { return object.find(key) != nullptr; }

bool lists_type(const std::optional<std::vector<SchemaType>>& types, SchemaType t) {
  return types && std::find(types->begin(), types->end(), t) != types->end();
}

// A count: a JSON number holding a non-negative integer written without
// fraction or exponent.
SchemaResult<std::optional<uint64_t>> read_usize_keyword(const JsonValue& object,
                                                         std::string_view keyword,
                                                         const std::string& loc) {
  const JsonValue* v = object.find(keyword);
  if (v == nullptr) return std::nullopt;
  if (v->kind() != JsonKind::UInt || v->fractional_text()) {
    return fail(loc, fmt::format("{} must be a non-negative integer", keyword));
  }
  return v->uint_value();
}

double as_f64(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::UInt: return static_cast<double>(v.uint_value());
    case JsonKind::NegInt: return static_cast<double>(v.int_value());
    default: return v.float_value();
  }
}

SchemaResult<std::optional<double>> read_f64_keyword(const JsonValue& object,
                                                     std::string_view keyword,
                                                     const std::string& loc) {
  const JsonValue* v = object.find(keyword);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) return fail(loc, fmt::format("{} must be a number", keyword));
  return as_f64(*v);
}

SchemaResult<std::optional<std::string>> read_string_keyword(const JsonValue& object,
                                                             std::string_view keyword,
                                                             const std::string& loc) {
  const JsonValue* v = object.find(keyword);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return fail(loc, fmt::format("{} must be a string", keyword));
  return v->string_value();
}

bool null_only(const Schema& s) {
  const SchemaAssertions* a = s.as_assertions();
  return a != nullptr && a->types && *a->types == std::vector<SchemaType>{SchemaType::Null} &&
         !a->const_value && !a->enum_values && !a->object && !a->array && !a->string &&
         !a->number && a->any_of.empty() && a->one_of.empty() && a->all_of.empty();
}

bool local_ref(const SchemaRef& r) { return !r.reference.empty() && r.reference[0] == '#'; }

std::optional<std::string> identifier(const JsonValue& object) {
  const JsonValue* id = object.find("$id");
  if (id == nullptr) id = object.find("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->string_value();
}

bool is_local_id(const std::string& id, bool root) {
  return !id.empty() && (id.front() == '#' || (root && id.back() == '#'));
}

SchemaResult<void> load_property_dependency_array(const JsonValue& value, const std::string& loc,
                                                  ObjectSchema& object, const std::string& name) {
  if (!value.is_array()) return fail(loc, "property dependency must be an array");
  const auto& items = value.items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      return fail(loc, fmt::format("property dependency[{}] must be a string", i));
    }
    object.dependent_required[name].insert(items[i].string_value());
  }
  return {};
}

SchemaResult<ObjectSchema> load_object_keywords(const JsonValue& object, const std::string& loc) {
  ObjectSchema out;
  const JsonValue* items = object.find("items");
  const JsonValue* required = object.find("required");
  bool required_has_string = false;
  if (required != nullptr && required->is_array()) {
    for (const auto& r : required->items()) required_has_string |= r.is_string();
  }
  const bool lifting = items != nullptr && items->is_object() && !has(object, "properties") &&
                       has(*items, "properties") && required_has_string;
  // Lifting reads these three from "items" when the object lacks them.
  auto lifted = [&](std::string_view key) -> std::pair<const JsonValue*, std::string> {
    if (const JsonValue* v = object.find(key)) return {v, child(loc, key)};
    if (lifting) {
      if (const JsonValue* v = items->find(key)) return {v, child(loc, "items", key)};
    }
    return {nullptr, {}};
  };

  if (auto [props, base] = lifted("properties"); props != nullptr) {
    if (!props->is_object()) return fail(loc, "properties must be an object");
    for (const auto& m : props->members()) {
      std::string at = child(base, escape_pointer_segment(m.key));
      if (lifting) {
        // Lifted property schemas are not loaded: each value is accepted
        // unconstrained (a known over-acceptance, kept as the loader defines it).
        out.properties.push_back({m.key, Schema::make_true(std::move(at))});
      } else {
        auto s = load_schema_at(m.value, at);
        if (!s) return std::unexpected(s.error());
        out.properties.push_back({m.key, std::move(*s)});
      }
    }
  }
  if (required != nullptr) {
    if (!required->is_array()) return fail(loc, "required must be an array");
    const auto& names = required->items();
    for (size_t i = 0; i < names.size(); ++i) {
      if (!names[i].is_string()) return fail(loc, fmt::format("required[{}] must be a string", i));
      out.required_order.push_back(names[i].string_value());
      out.required.insert(names[i].string_value());
    }
  }
  if (lifting) {
    auto rank = [&](const std::string& name) {
      auto it = std::find(out.required_order.begin(), out.required_order.end(), name);
      return static_cast<size_t>(it - out.required_order.begin());  // absent: after all
    };
    std::stable_sort(out.properties.begin(), out.properties.end(),
                     [&](const PropertySchema& a, const PropertySchema& b) {
                       return rank(a.name) < rank(b.name);
                     });
  }
  if (const JsonValue* deps = object.find("dependencies")) {
    if (!deps->is_object()) return fail(loc, "dependencies must be an object");
    for (const auto& m : deps->members()) {
      std::string at = child(loc, "dependencies", escape_pointer_segment(m.key));
      if (m.value.is_array()) {
        ZORVANE_SCHEMA_TRY(load_property_dependency_array(m.value, at, out, m.key));
      } else if (m.value.is_bool() || m.value.is_object()) {
        return fail(at, "schema dependencies are not supported");
      } else {
        return fail(at, "dependencies entries must be arrays or schemas");
      }
    }
  }
  if (const JsonValue* deps = object.find("dependentRequired")) {
    if (!deps->is_object()) return fail(loc, "dependentRequired must be an object");
    for (const auto& m : deps->members()) {
      std::string at = child(loc, "dependentRequired", escape_pointer_segment(m.key));
      ZORVANE_SCHEMA_TRY(load_property_dependency_array(m.value, at, out, m.key));
    }
  }
  if (auto [pats, base] = lifted("patternProperties"); pats != nullptr) {
    if (!pats->is_object()) return fail(loc, "patternProperties must be an object");
    for (const auto& m : pats->members()) {
      auto s = load_schema_at(m.value, child(base, escape_pointer_segment(m.key)));
      if (!s) return std::unexpected(s.error());
      out.pattern_properties.push_back({m.key, std::move(*s)});
    }
  }
  auto names = load_schema_member(object, "propertyNames", loc);
  if (!names) return std::unexpected(names.error());
  out.property_names = std::move(*names);
  if (auto [ap, base] = lifted("additionalProperties"); ap != nullptr) {
    if (ap->is_bool()) {
      if (ap->bool_value()) {
        out.additional_properties = AdditionalAny{};
      } else {
        out.additional_properties = AdditionalForbidden{};
      }
    } else {
      auto s = load_schema_at(*ap, base);
      if (!s) return std::unexpected(s.error());
      out.additional_properties = Box<Schema>(std::move(*s));
    }
  }
  auto min = read_usize_keyword(object, "minProperties", loc);
  if (!min) return std::unexpected(min.error());
  out.min_properties = min->value_or(0);
  auto max = read_usize_keyword(object, "maxProperties", loc);
  if (!max) return std::unexpected(max.error());
  out.max_properties = *max;
  return out;
}

bool should_load_object(const JsonValue& object, const std::optional<std::vector<SchemaType>>& t) {
  if (lists_type(t, SchemaType::Object)) return true;
  // Every object keyword counts: a lone maxProperties or dependentRequired
  // (an allOf branch, say) must not be dropped.
  for (std::string_view k : {"properties", "required", "patternProperties", "propertyNames",
                             "additionalProperties", "minProperties", "maxProperties",
                             "dependentRequired", "dependencies"}) {
    if (has(object, k)) return true;
  }
  return false;
}

bool should_load_array(const JsonValue& object, const std::optional<std::vector<SchemaType>>& t) {
  return lists_type(t, SchemaType::Array) || has(object, "items") || has(object, "prefixItems") ||
         has(object, "minItems") || has(object, "maxItems");
}

bool should_load_string(const JsonValue& object, const std::optional<std::vector<SchemaType>>& t) {
  return lists_type(t, SchemaType::String) || has(object, "minLength") ||
         has(object, "maxLength") || has(object, "pattern") || has(object, "format");
}

bool should_load_number(const JsonValue& object, const std::optional<std::vector<SchemaType>>& t) {
  return lists_type(t, SchemaType::Number) || lists_type(t, SchemaType::Integer) ||
         has(object, "minimum") || has(object, "maximum") || has(object, "exclusiveMinimum") ||
         has(object, "exclusiveMaximum") || has(object, "multipleOf");
}

// Definition maps and combinator lists this long are loaded in parallel.
constexpr size_t kParallelThreshold = 16;

bool parallel_definitions_enabled() {
  auto raw = util::switches::json_schema_parallel_definitions();
  if (!raw) return true;
  std::string v(util::trim_ascii(*raw));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

// Runs `task(i)` for i < n on the pool and returns the results in index
// order, or the error of the lowest failing index (so the reported error
// does not depend on scheduling). Workers take the caller's compatibility
// mode.
template <class T, class F>
SchemaResult<std::vector<T>> parallel_map(size_t n, F&& task) {
  std::vector<std::optional<SchemaResult<T>>> results(n);
  const JsonStringCompatMode mode = thread_compat_mode();
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    CompatModeScope scope(mode);
    results[i].emplace(task(i));
  });
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : results) {
    if (!*r) return std::unexpected(r->error());
    out.push_back(std::move(**r));
  }
  return out;
}

// "$dynamicRef" and "$recursiveRef" are references resolved at validation
// time; ignoring them would accept any value where the referenced schema
// constrains it, so they are refused with the other unsupported keywords.
constexpr std::string_view kRefusedKeys[] = {
    "contains",         "minContains",           "maxContains", "dependentSchemas",
    "unevaluatedItems", "unevaluatedProperties", "$dynamicRef", "$recursiveRef"};

// Keywords the loader reads no further (or only in some families) whose
// value must still have the keyword's type: a malformed "$ref" would
// otherwise be read as "no constraint" and accept any value. The
// subschema-valued ones are checked for shape only ("if" branches are not
// loaded). Identifiers and "$defs" keep their lenient reading.
SchemaResult<void> check_keyword_value_types(const JsonValue& object, const std::string& loc) {
  if (const JsonValue* v = object.find("$ref"); v != nullptr && !v->is_string()) {
    return fail(loc, "$ref must be a string");
  }
  if (const JsonValue* v = object.find("uniqueItems"); v != nullptr && !v->is_bool()) {
    return fail(loc, "uniqueItems must be a boolean");
  }
  for (std::string_view k : {"if", "then", "else", "additionalItems"}) {
    if (const JsonValue* v = object.find(k); v != nullptr && !v->is_bool() && !v->is_object()) {
      return fail(child(loc, k), "schema must be a boolean or object");
    }
  }
  return {};
}

}  // namespace

void scan_document_features_inner(const JsonValue& value, bool root, DocumentFeatures& f) {
  if (value.is_array()) {
    for (const auto& item : value.items()) scan_document_features_inner(item, false, f);
    return;
  }
  if (!value.is_object()) return;
  if (has(value, "oneOf")) f.has_one_of = true;
  if (has(value, "$defs") || has(value, "definitions")) f.has_definitions = true;
  if (const JsonValue* ref = value.find("$ref"); ref != nullptr && ref->is_string()) {
    f.ref_texts.insert(ref->string_value());
  }
  if (auto id = identifier(value); id && is_local_id(*id, root)) f.has_local_ids = true;
  for (const auto& m : value.members()) scan_document_features_inner(m.value, false, f);
}

DocumentFeatures scan_document_features(const JsonValue& document) {
  DocumentFeatures f;
  scan_document_features_inner(document, true, f);
  return f;
}

SchemaResult<Schema> load_schema_at(const JsonValue& value, const std::string& location) {
  if (value.is_bool()) {
    return value.bool_value() ? Schema::make_true(location) : Schema::make_false(location);
  }
  if (!value.is_object()) return fail(location, "schema must be a boolean or object");
  if (auto trivial = load_trivial_single_type_schema(value, location)) return std::move(*trivial);
  const auto& members = value.members();
  if (members.size() == 2) {
    const JsonValue* type = value.find("type");
    const JsonValue* items = value.find("items");
    if (type != nullptr && items != nullptr && type->is_string() &&
        type->string_value() == "array" &&
        (items->is_bool() || items->is_object())) {
      auto loaded = load_schema_at(*items, child(location, "items"));
      if (!loaded) return std::unexpected(loaded.error());
      SchemaAssertions a;
      a.types = std::vector<SchemaType>{SchemaType::Array};
      a.array.emplace();
      a.array->items = std::move(*loaded);
      return Schema::assertions(location, std::move(a));
    }
  }
  std::vector<std::string> refused;
  for (const auto& m : members) {
    if (std::ranges::find(kRefusedKeys, m.key) != std::end(kRefusedKeys)) {
      refused.push_back(json_quote(m.key));
    }
  }
  if (!refused.empty()) {
    return fail(location, fmt::format("Unimplemented keys: [{}]", fmt::join(refused, ", ")));
  }
  ZORVANE_SCHEMA_TRY(check_keyword_value_types(value, location));
  auto assertions = load_assertions(value, location);
  if (!assertions) return std::unexpected(assertions.error());
  if (const JsonValue* ref = value.find("$ref"); ref != nullptr && ref->is_string()) {
    if (assertions->is_empty()) return Schema::ref(location, ref->string_value());
    SchemaAssertions wrapper;
    wrapper.all_of.push_back(Schema::ref(location, ref->string_value()));
    wrapper.all_of.push_back(
        Schema::assertions(child(location, "<ref-siblings>"), std::move(*assertions)));
    return Schema::assertions(location, std::move(wrapper));
  }
  if (auto only = singleton_all_of_ref_without_siblings(*assertions)) {
    return Schema::ref(location, std::move(*only));
  }
  return Schema::assertions(location, std::move(*assertions));
}

SchemaResult<std::vector<Schema>> load_schema_array(const JsonValue& object,
                                                    std::string_view keyword,
                                                    const std::string& location) {
  std::vector<Schema> out;
  const JsonValue* v = object.find(keyword);
  if (v == nullptr) return out;
  if (!v->is_array()) return fail(location, fmt::format("{} must be an array", keyword));
  const auto& items = v->items();
  if (items.size() >= kParallelThreshold) {
    return parallel_map<Schema>(items.size(), [&](size_t i) {
      return load_schema_at(items[i], child(location, keyword, std::to_string(i)));
    });
  }
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto s = load_schema_at(items[i], child(location, keyword, std::to_string(i)));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

SchemaResult<std::optional<Schema>> load_schema_member(const JsonValue& object,
                                                       std::string_view keyword,
                                                       const std::string& location) {
  const JsonValue* v = object.find(keyword);
  if (v == nullptr) return std::optional<Schema>{};
  auto s = load_schema_at(*v, child(location, keyword));
  if (!s) return std::unexpected(s.error());
  return std::optional<Schema>(std::move(*s));
}

SchemaResult<void> collect_definitions(const JsonValue& value, const std::string& pointer,
                                       std::vector<SchemaDefinition>& out) {
  if (!value.is_object()) return {};
  for (std::string_view keyword : {"$defs", "definitions"}) {
    const JsonValue* defs = value.find(keyword);
    if (defs == nullptr || !defs->is_object()) continue;
    const auto& entries = defs->members();
    if (entries.size() >= kParallelThreshold && parallel_definitions_enabled()) {
      // Each entry yields its definition followed by those nested in it;
      // appending the lists in member order matches the sequential walk.
      auto lists = parallel_map<std::vector<SchemaDefinition>>(
          entries.size(), [&](size_t i) -> SchemaResult<std::vector<SchemaDefinition>> {
            const auto& m = entries[i];
            std::string key =
                child(pointer, escape_pointer_segment(keyword), escape_pointer_segment(m.key));
            std::vector<SchemaDefinition> list;
            auto s = load_schema_at(m.value, key);
            if (!s) return std::unexpected(s.error());
            list.push_back({key, std::move(*s)});
            ZORVANE_SCHEMA_TRY(collect_definitions(m.value, key, list));
            return list;
          });
      if (!lists) return std::unexpected(lists.error());
      for (auto& list : *lists) {
        for (auto& d : list) out.push_back(std::move(d));
      }
      continue;
    }
    for (const auto& m : entries) {
      std::string key =
          child(pointer, escape_pointer_segment(keyword), escape_pointer_segment(m.key));
      auto s = load_schema_at(m.value, key);
      if (!s) return std::unexpected(s.error());
      out.push_back({key, std::move(*s)});
      ZORVANE_SCHEMA_TRY(collect_definitions(m.value, key, out));
    }
  }
  for (const auto& m : value.members()) {
    if (m.key == "$defs" || m.key == "definitions") continue;
    std::string at = child(pointer, escape_pointer_segment(m.key));
    if ((m.key == "properties" || m.key == "patternProperties") && m.value.is_object()) {
      for (const auto& entry : m.value.members()) {
        ZORVANE_SCHEMA_TRY(
            collect_definitions(entry.value, child(at, escape_pointer_segment(entry.key)), out));
      }
    } else {
      ZORVANE_SCHEMA_TRY(collect_definitions(m.value, at, out));
    }
  }
  return {};
}

SchemaResult<void> collect_local_id_aliases(const JsonValue& value, const std::string& pointer,
                                            std::vector<SchemaDefinition>& out) {
  if (!value.is_object()) return {};
  if (auto id = identifier(value); id && is_local_id(*id, pointer == "#")) {
    auto s = load_schema_at(value, pointer);
    if (!s) return std::unexpected(s.error());
    out.push_back({*id, std::move(*s)});
  }
  for (std::string_view keyword : {"properties", "patternProperties", "$defs", "definitions"}) {
    const JsonValue* map = value.find(keyword);
    if (map == nullptr || !map->is_object()) continue;
    for (const auto& m : map->members()) {
      ZORVANE_SCHEMA_TRY(collect_local_id_aliases(
          m.value, child(pointer, keyword, escape_pointer_segment(m.key)), out));
    }
  }
  for (std::string_view keyword :
       {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"}) {
    if (const JsonValue* v = value.find(keyword)) {
      ZORVANE_SCHEMA_TRY(collect_local_id_aliases(*v, child(pointer, keyword), out));
    }
  }
  if (const JsonValue* items = value.find("items")) {
    if (items->is_array()) {
      for (size_t i = 0; i < items->items().size(); ++i) {
        ZORVANE_SCHEMA_TRY(collect_local_id_aliases(
            items->items()[i], child(pointer, "items", std::to_string(i)), out));
      }
    } else {
      ZORVANE_SCHEMA_TRY(collect_local_id_aliases(*items, child(pointer, "items"), out));
    }
  }
  for (std::string_view keyword : {"prefixItems", "anyOf", "oneOf", "allOf"}) {
    const JsonValue* list = value.find(keyword);
    if (list == nullptr || !list->is_array()) continue;
    for (size_t i = 0; i < list->items().size(); ++i) {
      ZORVANE_SCHEMA_TRY(collect_local_id_aliases(
          list->items()[i], child(pointer, keyword, std::to_string(i)), out));
    }
  }
  return {};
}

SchemaResult<SchemaDocument> load_document_with_features(const JsonValue& document,
                                                         const DocumentFeatures& features) {
  using Clock = std::chrono::steady_clock;
  const bool profile = util::switches::profile_compile();
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = Clock::now();
  std::vector<SchemaDefinition> definitions;
  if (features.has_definitions) {
    ZORVANE_SCHEMA_TRY(collect_definitions(document, "#", definitions));
  }
  const auto t1 = Clock::now();
  std::vector<SchemaDefinition> targets;
  if (features.has_local_ids) {
    ZORVANE_SCHEMA_TRY(collect_local_id_aliases(document, "#", targets));
  }
  const auto t2 = Clock::now();
  for (const std::string& ref : features.ref_texts) {
    if (ref.size() < 2 || !ref.starts_with("#/")) continue;
    auto same = [&](const SchemaDefinition& d) { return d.pointer == ref; };
    if (std::any_of(definitions.begin(), definitions.end(), same) ||
        std::any_of(targets.begin(), targets.end(), same)) {
      continue;
    }
    const JsonValue* target = resolve_json_pointer(document, std::string_view(ref).substr(1));
    if (target == nullptr) continue;
    auto s = load_schema_at(*target, ref);
    if (!s) return std::unexpected(s.error());
    targets.push_back({ref, std::move(*s)});
  }
  const auto t3 = Clock::now();
  auto root = load_schema_at(document, "#");
  if (!root) return std::unexpected(root.error());
  const auto t4 = Clock::now();
  if (profile) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("[zorvane/profile][json_schema_load] definitions={} ref_targets={} "
                             "definitions_ms={:.3f} aliases_ms={:.3f} refs_ms={:.3f} "
                             "root_ms={:.3f} total_ms={:.3f}",
                             definitions.size(), targets.size(), ms(t0, t1), ms(t1, t2),
                             ms(t2, t3), ms(t3, t4), ms(t0, t4))
                     .c_str());
  }
  return SchemaDocument{std::move(*root), std::move(definitions), std::move(targets)};
}

SchemaResult<SchemaDocument> load_document(const JsonValue& document) {
  return load_document_with_features(document, scan_document_features(document));
}

SchemaResult<SchemaType> parse_type_name(std::string_view name, const std::string& location) {
  static constexpr SchemaType kAll[] = {SchemaType::Null,   SchemaType::Boolean, SchemaType::Object,
                                        SchemaType::Array,  SchemaType::String,  SchemaType::Number,
                                        SchemaType::Integer};
  for (SchemaType t : kAll) {
    if (schema_type_name(t) == name) return t;
  }
  return fail(location, fmt::format("unsupported JSON Schema type {}", json_quote(name)));
}

SchemaResult<SchemaAssertions> load_assertions(const JsonValue& object, const std::string& loc) {
  SchemaAssertions a;
  if (const JsonValue* type = object.find("type")) {
    std::vector<SchemaType> types;
    if (type->is_string()) {
      auto t = parse_type_name(type->string_value(), loc);
      if (!t) return std::unexpected(t.error());
      types.push_back(*t);
    } else if (type->is_array()) {
      const auto& items = type->items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_string()) return fail(loc, fmt::format("type[{}] must be a string", i));
        auto t = parse_type_name(items[i].string_value(), loc);
        if (!t) return std::unexpected(t.error());
        if (std::find(types.begin(), types.end(), *t) == types.end()) types.push_back(*t);
      }
      // An empty list names no type at all: refused as malformed (as JSON
      // Schema's meta-schema does) rather than read as "any value".
      if (items.empty()) return fail(loc, "type must not be an empty array");
    } else {
      return fail(loc, "type must be a string or string array");
    }
    a.types = std::move(types);
  }
  if (const JsonValue* c = object.find("const")) a.const_value = *c;
  if (const JsonValue* e = object.find("enum")) {
    if (!e->is_array()) return fail(loc, "enum must be an array");
    a.enum_values = e->items();
  }
  // The tree cannot tell an empty branch list from an absent keyword, so an
  // empty "anyOf" (which matches nothing) would read as "any value": the
  // three combinators need at least one branch, as the meta-schema says.
  for (std::string_view k : {"anyOf", "oneOf", "allOf"}) {
    if (const JsonValue* v = object.find(k); v != nullptr && v->is_array() && v->items().empty()) {
      return fail(loc, fmt::format("{} must not be empty", k));
    }
  }
  auto any_of = load_schema_array(object, "anyOf", loc);
  if (!any_of) return std::unexpected(any_of.error());
  a.any_of = std::move(*any_of);
  auto one_of = load_schema_array(object, "oneOf", loc);
  if (!one_of) return std::unexpected(one_of.error());
  a.one_of = std::move(*one_of);
  if (a.one_of.size() >= 2 &&
      std::any_of(a.one_of.begin(), a.one_of.end(), [](const Schema& s) { return s.as_ref(); })) {
    auto ref_or_null = [](const Schema& s) { return s.as_ref() != nullptr || null_only(s); };
    auto normalisable = [](const Schema& s) {
      if (const SchemaRef* r = s.as_ref()) return local_ref(*r);
      const SchemaAssertions* x = s.as_assertions();
      return x != nullptr && (x->object || x->array || null_only(s));
    };
    if (std::all_of(a.one_of.begin(), a.one_of.end(), ref_or_null)) {
      // unchanged
    } else if (std::all_of(a.one_of.begin(), a.one_of.end(), normalisable)) {
      normalize_mixed_ref_one_of_branches(a.one_of);
    } else if (!one_of_can_defer_local_ref_disjoint_family_proof(a.one_of)) {
      return fail(loc, "oneOf constraints with mixed $ref and inline branches are not supported");
    }
  }
  auto all_of = load_schema_array(object, "allOf", loc);
  if (!all_of) return std::unexpected(all_of.error());
  a.all_of = std::move(*all_of);
  auto not_ = load_schema_member(object, "not", loc);
  if (!not_) return std::unexpected(not_.error());
  a.not_ = std::move(*not_);
  if (should_load_object(object, a.types)) {
    auto o = load_object_keywords(object, loc);
    if (!o) return std::unexpected(o.error());
    a.object = std::move(*o);
  }
  if (should_load_array(object, a.types)) {
    auto arr = load_array_keywords(object, loc);
    if (!arr) return std::unexpected(arr.error());
    a.array = std::move(*arr);
  }
  if (should_load_string(object, a.types)) {
    auto s = load_string_keywords(object, loc);
    if (!s) return std::unexpected(s.error());
    a.string = std::move(*s);
  }
  if (should_load_number(object, a.types)) {
    auto n = load_number_keywords(object, loc);
    if (!n) return std::unexpected(n.error());
    a.number = std::move(*n);
  }
  return a;
}

SchemaResult<ArraySchema> load_array_keywords(const JsonValue& object, const std::string& loc) {
  ArraySchema out;
  bool tuple = false;
  if (const JsonValue* items = object.find("items")) {
    if (items->is_array()) {
      tuple = true;
      for (size_t i = 0; i < items->items().size(); ++i) {
        auto s = load_schema_at(items->items()[i], child(loc, "items", std::to_string(i)));
        if (!s) return std::unexpected(s.error());
        out.prefix_items.push_back(std::move(*s));
      }
    } else {
      auto s = load_schema_at(*items, child(loc, "items"));
      if (!s) return std::unexpected(s.error());
      out.items = std::move(*s);
    }
  }
  if (const JsonValue* prefix = object.find("prefixItems")) {
    if (tuple) return fail(loc, "cannot use tuple-form items together with prefixItems");
    if (!prefix->is_array()) return fail(loc, "prefixItems must be an array");
    auto list = load_schema_array(object, "prefixItems", loc);
    if (!list) return std::unexpected(list.error());
    out.prefix_items = std::move(*list);
  }
  if (const JsonValue* extra = object.find("additionalItems"); extra && !out.prefix_items.empty()) {
    auto s = load_schema_at(*extra, child(loc, "additionalItems"));
    if (!s) return std::unexpected(s.error());
    out.items = std::move(*s);
  }
  auto min = read_usize_keyword(object, "minItems", loc);
  if (!min) return std::unexpected(min.error());
  out.min_items = min->value_or(0);
  auto max = read_usize_keyword(object, "maxItems", loc);
  if (!max) return std::unexpected(max.error());
  out.max_items = *max;
  return out;
}

SchemaResult<StringSchema> load_string_keywords(const JsonValue& object, const std::string& loc) {
  StringSchema out;
  auto min = read_usize_keyword(object, "minLength", loc);
  if (!min) return std::unexpected(min.error());
  out.min_length = min->value_or(0);
  auto max = read_usize_keyword(object, "maxLength", loc);
  if (!max) return std::unexpected(max.error());
  out.max_length = *max;
  auto pattern = read_string_keyword(object, "pattern", loc);
  if (!pattern) return std::unexpected(pattern.error());
  out.pattern = std::move(*pattern);
  auto format = read_string_keyword(object, "format", loc);
  if (!format) return std::unexpected(format.error());
  out.format = std::move(*format);
  return out;
}

SchemaResult<NumberSchema> load_number_keywords(const JsonValue& object, const std::string& loc) {
  NumberSchema out;
  for (auto [key, field] : {std::pair{"minimum", &out.minimum}, std::pair{"maximum", &out.maximum},
                            std::pair{"multipleOf", &out.multiple_of}}) {
    auto v = read_f64_keyword(object, key, loc);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  auto format = read_string_keyword(object, "format", loc);
  if (!format) return std::unexpected(format.error());
  out.format = std::move(*format);
  struct Exclusive {
    const char* key;
    std::optional<double>* bound;
    bool* flag;
    const char* message;
  };
  for (const Exclusive& e :
       {Exclusive{"exclusiveMinimum", &out.minimum, &out.exclusive_minimum,
                  "exclusiveMinimum must be a bool or number"},
        Exclusive{"exclusiveMaximum", &out.maximum, &out.exclusive_maximum,
                  "exclusiveMaximum must be a bool or number"}}) {
    const JsonValue* v = object.find(e.key);
    if (v == nullptr) continue;
    if (v->is_bool()) {
      *e.flag = v->bool_value();
    } else if (v->is_number()) {
      *e.bound = as_f64(*v);
      *e.flag = true;
    } else {
      return fail(loc, e.message);
    }
  }
  // Written as "not greater than 0" so that NaN could not slip through either.
  if (out.multiple_of && !(*out.multiple_of > 0)) return fail(loc, "multipleOf must be positive");
  out.integer = false;
  return out;
}

std::optional<Schema> load_trivial_single_type_schema(const JsonValue& object,
                                                      const std::string& location) {
  if (object.members().size() != 1 || object.members()[0].key != "type") return std::nullopt;
  const JsonValue& type = object.members()[0].value;
  if (!type.is_string()) return std::nullopt;
  auto t = parse_type_name(type.string_value(), location);
  if (!t) return std::nullopt;
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{*t};
  switch (*t) {
    case SchemaType::Object: a.object.emplace(); break;
    case SchemaType::Array: a.array.emplace(); break;
    case SchemaType::String: a.string.emplace(); break;
    case SchemaType::Number:
    case SchemaType::Integer: a.number.emplace(); break;
    case SchemaType::Null:
    case SchemaType::Boolean: break;
  }
  return Schema::assertions(location, std::move(a));
}

std::optional<std::string> singleton_all_of_ref_without_siblings(const SchemaAssertions& a) {
  if (a.all_of.size() != 1) return std::nullopt;
  const SchemaRef* r = a.all_of[0].as_ref();
  if (r == nullptr) return std::nullopt;
  if (a.types || a.const_value || a.enum_values || a.not_ || a.object || a.array || a.string ||
      a.number || !a.any_of.empty() || !a.one_of.empty()) {
    return std::nullopt;
  }
  return r->reference;
}

void normalize_mixed_ref_one_of_branches(std::vector<Schema>& branches) {
  for (Schema& b : branches) {
    if (b.as_ref() == nullptr) continue;
    std::string at = child(b.location, "<mixed-ref-oneof>");
    SchemaAssertions wrapper;
    wrapper.all_of.push_back(std::move(b));
    b = Schema::assertions(std::move(at), std::move(wrapper));
  }
}

bool one_of_can_defer_local_ref_disjoint_family_proof(const std::vector<Schema>& branches) {
  if (branches.size() < 2) return false;
  if (std::none_of(branches.begin(), branches.end(), [](const Schema& s) { return s.as_ref(); })) {
    return false;
  }
  auto passes = [](const Schema& s) {
    if (const SchemaRef* r = s.as_ref()) return local_ref(*r);
    const SchemaAssertions* a = s.as_assertions();
    if (a == nullptr) return false;  // true / false
    if (!a->object && !a->array && a->any_of.empty() && a->one_of.empty() && a->all_of.empty() &&
        !a->not_) {
      if (a->types && a->types->size() == 1) {
        SchemaType t = (*a->types)[0];
        if (t == SchemaType::Boolean || t == SchemaType::String || t == SchemaType::Number ||
            t == SchemaType::Integer) {
          return true;
        }
      }
      if (a->const_value &&
          (a->const_value->is_bool() || a->const_value->is_number() ||
           a->const_value->is_string())) {
        return true;
      }
    }
    if (a->types && *a->types == std::vector<SchemaType>{SchemaType::Null} && !a->const_value &&
        !a->enum_values) {
      if (a->object || a->array) return true;
      if (a->string || a->number || !a->any_of.empty() || !a->one_of.empty() ||
          !a->all_of.empty()) {
        return false;
      }
      return true;
    }
    return a->object.has_value() || a->array.has_value();
  };
  return std::all_of(branches.begin(), branches.end(), passes);
}

}  // namespace zorvane::json_schema

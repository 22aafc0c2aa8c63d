#include "zorvane/json_schema/import.hpp"

#include <chrono>

#include "zorvane/json_schema/driver.hpp"
#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/preflight.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

// The coerced document is built as a light tree over the original values and
// written as JSON text, which the reader turns back into a value (the value
// type has no public builders).
struct Coerced {
  enum class Kind : uint8_t { Leaf, Array, Object } kind = Kind::Leaf;
  const JsonValue* leaf = nullptr;
  std::vector<Coerced> items;
  std::vector<std::pair<std::string, Coerced>> members;

  static Coerced of(const JsonValue& v) { return {Kind::Leaf, &v, {}, {}}; }
  static Coerced array(std::vector<Coerced> items) {
    return {Kind::Array, nullptr, std::move(items), {}};
  }
};

bool is_list_key(std::string_view k) { return k == "allOf" || k == "anyOf" || k == "prefixItems"; }
bool is_map_key(std::string_view k) {
  return k == "$defs" || k == "definitions" || k == "properties" || k == "patternProperties" ||
         k == "dependencies" || k == "dependentSchemas";
}
bool is_data_key(std::string_view k) {
  return k == "enum" || k == "const" || k == "default" || k == "examples";
}

Coerced coerce_object(const JsonValue& obj);

Coerced coerce_element(const JsonValue& v) {
  return v.is_object() ? coerce_object(v) : Coerced::of(v);
}

Coerced coerce_elements(const JsonValue& arr) {
  std::vector<Coerced> items;
  items.reserve(arr.items().size());
  for (const auto& i : arr.items()) items.push_back(coerce_element(i));
  return Coerced::array(std::move(items));
}

Coerced* find_member(Coerced& obj, std::string_view key) {
  for (auto& [k, v] : obj.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Coerced coerce_object(const JsonValue& obj) {
  Coerced out{Coerced::Kind::Object, nullptr, {}, {}};
  for (const auto& m : obj.members()) {
    const std::string& k = m.key;
    const JsonValue& v = m.value;
    if (k == "oneOf") continue;
    Coerced value;
    if (is_data_key(k)) {
      value = Coerced::of(v);
    } else if (is_list_key(k)) {
      value = v.is_array() ? coerce_elements(v) : Coerced::of(v);
    } else if (is_map_key(k)) {
      if (v.is_object()) {
        value = Coerced{Coerced::Kind::Object, nullptr, {}, {}};
        for (const auto& e : v.members()) value.members.emplace_back(e.key, coerce_element(e.value));
      } else {
        value = Coerced::of(v);
      }
    } else if (v.is_object()) {  // a single schema, or an unrecognised keyword
      value = coerce_object(v);
    } else if (v.is_array()) {
      value = coerce_elements(v);
    } else {
      value = Coerced::of(v);
    }
    out.members.emplace_back(k, std::move(value));
  }
  const JsonValue* one_of = obj.find("oneOf");
  if (one_of == nullptr) return out;
  // A malformed or empty "oneOf" stays as written, so that the loader's
  // error names the keyword the schema used.
  if (!one_of->is_array() || one_of->items().empty()) {
    out.members.emplace_back("oneOf", Coerced::of(*one_of));
    return out;
  }
  Coerced branches = coerce_elements(*one_of);
  if (find_member(out, "anyOf") == nullptr) {
    out.members.emplace_back("anyOf", std::move(branches));
    return out;
  }
  Coerced wrapper{Coerced::Kind::Object, nullptr, {}, {}};
  wrapper.members.emplace_back("anyOf", std::move(branches));
  Coerced* all_of = find_member(out, "allOf");
  const bool all_of_is_array =
      all_of != nullptr && (all_of->kind == Coerced::Kind::Array ||
                            (all_of->kind == Coerced::Kind::Leaf && all_of->leaf->is_array()));
  if (all_of_is_array) {
    if (all_of->kind == Coerced::Kind::Leaf) *all_of = coerce_elements(*all_of->leaf);
    all_of->items.push_back(std::move(wrapper));
  } else if (all_of != nullptr) {
    std::vector<Coerced> one;
    one.push_back(std::move(wrapper));
    *all_of = Coerced::array(std::move(one));
  } else {
    std::vector<Coerced> one;
    one.push_back(std::move(wrapper));
    out.members.emplace_back("allOf", Coerced::array(std::move(one)));
  }
  return out;
}

bool write_coerced(const Coerced& c, std::string& out) {
  switch (c.kind) {
    case Coerced::Kind::Leaf:
      return write_json_into(*c.leaf, out);
    case Coerced::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < c.items.size(); ++i) {
        if (i != 0) out += ',';
        if (!write_coerced(c.items[i], out)) return false;
      }
      out += ']';
      return true;
    }
    case Coerced::Kind::Object: {
      out += '{';
      for (size_t i = 0; i < c.members.size(); ++i) {
        if (i != 0) out += ',';
        out += json_string_text(c.members[i].first);
        out += ':';
        if (!write_coerced(c.members[i].second, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

double since_ms(std::chrono::steady_clock::time_point t) { return util::elapsed_ms(t); }

}  // namespace

std::expected<JsonValue, SchemaImportError> coerce_one_of_to_any_of_schema_node(
    const JsonValue& value) {
  if (!value.is_object()) return value;
  Coerced c = coerce_object(value);
  std::string text;
  if (!write_coerced(c, text)) {
    return std::unexpected(SchemaImportError::at("#", "schema holds a number without a JSON text"));
  }
  auto parsed = parse_schema_json(text);
  if (!parsed) {
    // Only the nesting bound can fail here: wrapping oneOf beside anyOf adds
    // two levels per occurrence.
    return std::unexpected(SchemaImportError::at(
        "#", "schema nests too deeply after rewriting oneOf into anyOf: " + parsed.error().text));
  }
  return std::move(*parsed);
}

std::expected<JsonSchemaNamedGrammar, SchemaImportError>
schema_to_named_grammar_with_config_runtime_impl(const JsonValue& schema,
                                                 const JsonSchemaConfig& config,
                                                 bool with_name_provenance,
                                                 bool early_rule_pruning) {
  const bool profiling =
      util::switches::profile_compile() || util::switches::profile_dynamic_top();
  const auto start = std::chrono::steady_clock::now();

  DocumentFeatures features = scan_document_features(schema);
  std::optional<JsonValue> coerced;
  if (config.coerce_one_of_to_any_of && features.has_one_of) {
    auto c = coerce_one_of_to_any_of_schema_node(schema);
    if (!c) return std::unexpected(std::move(c.error()));
    coerced = std::move(*c);
    // The rewrite removes every oneOf of a schema position; the features of
    // the new document are those the loader must see.
    features = scan_document_features(*coerced);
  }
  const JsonValue& document = coerced ? *coerced : schema;

  auto t = std::chrono::steady_clock::now();
  if (auto message = run_preflight(document)) {
    return std::unexpected(SchemaImportError::plain(std::move(*message)));
  }
  const double preflight_ms = since_ms(t);

  t = std::chrono::steady_clock::now();
  auto loaded = load_document_with_features(document, features);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const double load_ms = since_ms(t);

  t = std::chrono::steady_clock::now();
  auto lowered =
      lower_document_with_runtime_pruning(*loaded, config, with_name_provenance, early_rule_pruning);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  const double lower_ms = since_ms(t);

  if (profiling) {
    util::ProfileLine("json_schema_import")
        .ms("preflight_ms", preflight_ms)
        .ms("load_ms", load_ms)
        .ms("lower_ms", lower_ms)
        .ms("total_ms", since_ms(start))
        .emit();
  }
  return lowered;
}

std::expected<grammar::NamedGrammar, SchemaImportError> schema_to_named_grammar_with_config(
    const JsonValue& schema, const JsonSchemaConfig& config) {
  auto result = schema_to_named_grammar_with_config_runtime_impl(schema, config, false, false);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->grammar);
}

std::expected<grammar::NamedGrammar, SchemaImportError> schema_to_named_grammar(
    const JsonValue& schema) {
  return schema_to_named_grammar_with_config(schema, JsonSchemaConfig::from_env());
}

std::expected<grammar::NamedGrammar, SchemaImportError> schema_to_named_grammar_for_runtime_dynamic(
    const JsonValue& schema, bool vocabulary_partition) {
  JsonSchemaConfig config = JsonSchemaConfig::from_env();
  config.runtime_dynamic = true;
  config.runtime_dynamic_pattern_values = true;
  config.runtime_dynamic_large_objects = !vocabulary_partition;
  const bool pruning = !util::switches::disable_early_json_rule_prune();
  auto result = schema_to_named_grammar_with_config_runtime_impl(schema, config, false, pruning);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->grammar);
}

}  // namespace zorvane::json_schema

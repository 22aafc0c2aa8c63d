// The loader: turns a parsed JSON Schema document into a `SchemaDocument`
// (the root node, the definitions under "$defs"/"definitions", and further
// reference targets: local "$id" aliases and JSON-pointer targets of "$ref"
// texts that are not definitions), and one schema object's keywords into
// `SchemaAssertions`.
//
// Locations: "#" for the root; a child is the parent, "/", and a segment:
// keywords as they are, member names escaped ("~" to "~0", "/" to "~1"),
// array positions in decimal. Synthetic segments: "<ref-siblings>" (a "$ref"
// with sibling keywords) and "<mixed-ref-oneof>".
//
// Every failure is a `SchemaImportError` at the node's location (or the
// offending member's); the first failure ends the load and nothing partial
// is returned. Refused keywords fail with "Unimplemented keys: [...]";
// unknown ones are ignored.
//
// Bounded: the loader recurses once per nesting level of the JSON value,
// which the reader bounds (`parse_schema_json`).
// Cost: linear in the document, plus one JSON-pointer resolution per "$ref".
// Thread-safety: pure functions; the loads share nothing mutable.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/json_schema/ast.hpp"

namespace zorvane::json_schema {

template <class T>
using SchemaResult = std::expected<T, SchemaImportError>;

struct DocumentFeatures {
  std::set<std::string> ref_texts;
  bool has_one_of = false;
  bool has_definitions = false;
  bool has_local_ids = false;
};

void scan_document_features_inner(const JsonValue& value, bool root, DocumentFeatures& features);
[[nodiscard]] DocumentFeatures scan_document_features(const JsonValue& document);

[[nodiscard]] SchemaResult<SchemaDocument> load_document_with_features(
    const JsonValue& document, const DocumentFeatures& features);
// Scan, then load (no preflight, no oneOf coercion).
[[nodiscard]] SchemaResult<SchemaDocument> load_document(const JsonValue& document);

[[nodiscard]] SchemaResult<Schema> load_schema_at(const JsonValue& value,
                                                  const std::string& location);
[[nodiscard]] SchemaResult<std::vector<Schema>> load_schema_array(const JsonValue& object,
                                                                  std::string_view keyword,
                                                                  const std::string& location);
[[nodiscard]] SchemaResult<std::optional<Schema>> load_schema_member(const JsonValue& object,
                                                                     std::string_view keyword,
                                                                     const std::string& location);
[[nodiscard]] SchemaResult<void> collect_definitions(const JsonValue& value,
                                                     const std::string& pointer,
                                                     std::vector<SchemaDefinition>& out);
[[nodiscard]] SchemaResult<void> collect_local_id_aliases(const JsonValue& value,
                                                          const std::string& pointer,
                                                          std::vector<SchemaDefinition>& out);

[[nodiscard]] SchemaResult<SchemaAssertions> load_assertions(const JsonValue& object,
                                                             const std::string& location);
[[nodiscard]] SchemaResult<SchemaType> parse_type_name(std::string_view name,
                                                       const std::string& location);
[[nodiscard]] SchemaResult<ArraySchema> load_array_keywords(const JsonValue& object,
                                                            const std::string& location);
[[nodiscard]] SchemaResult<StringSchema> load_string_keywords(const JsonValue& object,
                                                              const std::string& location);
[[nodiscard]] SchemaResult<NumberSchema> load_number_keywords(const JsonValue& object,
                                                              const std::string& location);
[[nodiscard]] std::optional<Schema> load_trivial_single_type_schema(const JsonValue& object,
                                                                    const std::string& location);
[[nodiscard]] std::optional<std::string> singleton_all_of_ref_without_siblings(
    const SchemaAssertions& assertions);
void normalize_mixed_ref_one_of_branches(std::vector<Schema>& branches);
[[nodiscard]] bool one_of_can_defer_local_ref_disjoint_family_proof(
    const std::vector<Schema>& branches);

}  // namespace zorvane::json_schema

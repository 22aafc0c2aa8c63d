// The road from a JSON Schema document (already parsed into a JSON value) to
// a named grammar: read the configuration, optionally rewrite every "oneOf"
// into "anyOf", run the size preflight, load the schema tree and lower it.
//
// Entries:
//   schema_to_named_grammar               configuration from the environment
//   schema_to_named_grammar_with_config   the given configuration
//   schema_to_named_grammar_for_runtime_dynamic
//       configuration from the environment with the three runtime-dynamic
//       fields set (large-object form off when building a vocabulary
//       partition), early rule pruning on unless
//       ZORVANE_DISABLE_EARLY_JSON_RULE_PRUNE is present (any value).
// The grammar is not yet prepared for compiling: callers run
// `prepare_named_grammar` (prepare.hpp) before lowering it to the flat form.
//
// Errors: every failure of the preflight, loader and lowering is a
// `SchemaImportError` (usually "{location}: {message}"); the first one ends
// the import and nothing partial is returned. Keywords that this build does
// not lower refuse the schema with an error at their node, never silently.
//
// Profile: with ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_DYNAMIC_TOP
// present, one "[zorvane/profile][json_schema_import] ..." line on success.
// Threads: runs on the caller's thread in the caller's JSON string
// compatibility mode.
#pragma once

#include <expected>

#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/error.hpp"
#include "zorvane/json_schema/json_value.hpp"
#include "zorvane/json_schema/name_provenance.hpp"

namespace zorvane::json_schema {

// The full result of a lowering; the public entries keep only the grammar.
struct JsonSchemaNamedGrammar {
  grammar::NamedGrammar grammar;
  JsonNameProvenanceSidecar name_provenance;
};

[[nodiscard]] std::expected<grammar::NamedGrammar, SchemaImportError> schema_to_named_grammar(
    const JsonValue& schema);

[[nodiscard]] std::expected<grammar::NamedGrammar, SchemaImportError>
schema_to_named_grammar_with_config(const JsonValue& schema, const JsonSchemaConfig& config);

// `vocabulary_partition`: a vocabulary partition is being built.
[[nodiscard]] std::expected<grammar::NamedGrammar, SchemaImportError>
schema_to_named_grammar_for_runtime_dynamic(const JsonValue& schema, bool vocabulary_partition);

[[nodiscard]] std::expected<JsonSchemaNamedGrammar, SchemaImportError>
schema_to_named_grammar_with_config_runtime_impl(const JsonValue& schema,
                                                 const JsonSchemaConfig& config,
                                                 bool with_name_provenance,
                                                 bool early_rule_pruning);

// A copy of `value` in which every "oneOf" of a schema position becomes an
// "anyOf" (or, beside an existing "anyOf", an {"anyOf": [...]} entry of
// "allOf"). Data keywords ("enum", "const", "default", "examples") are
// copied untouched. Fails only when the rewritten document nests deeper than
// the JSON reader allows.
[[nodiscard]] std::expected<JsonValue, SchemaImportError> coerce_one_of_to_any_of_schema_node(
    const JsonValue& value);

}  // namespace zorvane::json_schema

// The document lowering driver: runs the pre-walks for shared keys, builds
// the document `Lowerer` (reference targets from the definitions, the
// further targets and "#" for the root; structural memo on unless
// ZORVANE_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO is a true word; name
// provenance only when asked), installs the builtins and hands it to the
// finishing step, which lowers the root.
//
// Profile: "[zorvane/profile][json_schema_lower_document] setup_ms=...
// finish_ms=... total_ms=..." with ZORVANE_PROFILE_COMPILE or
// ZORVANE_PROFILE_DYNAMIC_TOP present, on success only.
// Errors: those of the finishing step. Thread-safety: the caller's thread.
#pragma once

#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/load.hpp"

namespace zorvane::json_schema {

[[nodiscard]] SchemaResult<JsonSchemaNamedGrammar> lower_document_with_runtime_pruning(
    const SchemaDocument& document, const JsonSchemaConfig& config, bool with_name_provenance,
    bool early_rule_pruning);

// ZORVANE_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO: trimmed, lowered 1/true/yes/on.
[[nodiscard]] bool structural_memo_disabled();

}  // namespace zorvane::json_schema

// The finishing step of a JSON Schema lowering: lower the root into
// "schema_root_0" and "start", optionally drop every rule the start rule
// cannot reach, simplify terminal bodies and then all expressions, resolve
// the emitting terminals, give each a lexer partition (json_literals,
// json_other, json_patterns or one "json_pattern_family_{i}" per distinct
// pattern key; equal resolved expressions share one partition), run the
// repeated single-byte terminal audit (one warning line per hazard), and put
// anonymous literals into "json_literals". `Lowerer::finish_with_early_rule_pruning`
// runs it (lowerer.hpp).
//
// Profile: "[zorvane/profile][json_schema_structural_memo] ..." with
// ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY;
// "[zorvane/profile][json_schema_lower_finish] ..." with ZORVANE_PROFILE_COMPILE
// or ZORVANE_PROFILE_DYNAMIC_TOP. Nothing is printed when the root fails.
// Thread-safety: the caller's thread; the name provenance is read under its
// lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {

// Removes every rule whose name is not reachable from `root` (order kept).
void prune_generated_rules_in_place(std::vector<NamedRule>& rules, const std::string& root);

// Terminal name -> partition name for every emitting terminal of `grammar`.
[[nodiscard]] std::map<std::string, std::string> build_json_lexer_partition_classes(
    const NamedGrammar& grammar, const ResolvedTerminalExprs& resolved,
    const std::map<std::string, JsonTerminalPartitionClass>& terminal_classes,
    const std::map<std::string, JsonPatternPartitionKey>& pattern_partition_keys);

}  // namespace zorvane::json_schema

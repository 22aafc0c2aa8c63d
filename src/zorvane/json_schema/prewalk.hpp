// Document pre-walks run before any node is lowered:
// - the names and patterns that the shared additional-property key terminal
//   must leave out: the required and declared names and the pattern texts
//   of every open object (additional properties not forbidden, or pattern
//   properties present);
// - how many declared properties share one pattern-string partition key.
// Both visit assertion nodes only and never follow "$ref"; the exclusion walk
// skips "not" and "propertyNames", the key count enters both.
// Depth: recursion per schema level, bounded by the JSON reader's nesting.
// Thread-safety: pure functions adding to the caller's containers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

void collect_shared_ap_exclusions_from_schema(const Schema& schema,
                                              std::set<std::string>& excluded_keys,
                                              std::set<std::string>& excluded_patterns);

void collect_pattern_property_key_counts(const Schema& schema,
                                         std::map<JsonPatternPartitionKey, uint64_t>& counts);

}  // namespace zorvane::json_schema

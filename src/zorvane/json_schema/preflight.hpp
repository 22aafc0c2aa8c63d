// The size preflight: cheap checks on the raw JSON value tree of a schema
// document before it is loaded, without knowing which members are schemas.
//
// - Size: counts every JSON value (member names are not values) and refuses
//   a document with more than the node limit (default 100000, from
//   ZORVANE_JSON_SCHEMA_MAX_NODES; ZORVANE_JSON_SCHEMA_ALLOW_LARGE bypasses).
// - Pattern properties (compatibility mode only): the patterns of one
//   "patternProperties" object must match disjoint sets of names, proven by
//   the derivative library's emptiness test of each pair's intersection
//   under a work budget of 10000 steps.
// Both report plain message texts, without a location.
//
// Counters saturate instead of wrapping. Walks recurse at most as deep as
// the reader's nesting bound. Cost: counting is linear; the pattern check is
// quadratic in the patterns of one object, each pair bounded by the budget.
// Thread-safety: the two overrides are per-thread cells; the environment is
// read on every check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zorvane/json_schema/json_value.hpp"

namespace zorvane::json_schema {

inline constexpr uint64_t kDefaultMaxNodes = 100000;
inline constexpr uint64_t kPatternDisjointnessBudget = 10000;

struct SchemaMetrics {
  size_t nodes = 0;
  size_t objects = 0;
  size_t arrays = 0;
  size_t refs = 0;
  size_t definitions = 0;
  size_t any_of_branches = 0;
  size_t one_of_branches = 0;
  size_t all_of_branches = 0;
};

// Adds the counts of `value` and everything below it.
void collect_metrics(const JsonValue& value, SchemaMetrics& metrics);

// Trimmed; empty gives the default; else "+"? digits, fitting, not 0.
[[nodiscard]] std::expected<uint64_t, std::string> parse_max_nodes_limit(std::string_view text);

// nullopt when the document passes, else the message.
[[nodiscard]] std::optional<std::string> check_schema_size(const JsonValue& document);

[[nodiscard]] std::optional<std::string> walk_schema_for_pattern_properties(const JsonValue& value);
[[nodiscard]] std::optional<std::string> check_pattern_properties_object(const JsonValue& patterns);
[[nodiscard]] bool contains_kubernetes_schema_props_pattern_overlap(const JsonValue& value);

// Both checks in order, as an import runs them: the pattern walk in the
// calling thread's compatibility mode (unless the Kubernetes exemption
// holds), then the size check.
[[nodiscard]] std::optional<std::string> run_preflight(const JsonValue& document);

// Per-thread overrides taking the place of the two variables when present.
void set_max_nodes_override(std::optional<std::string> text);
void set_allow_large_override(std::optional<bool> value);

// \d and \w written as explicit ASCII classes ("[0-9]", "[A-Za-z0-9_]",
// without the outer brackets inside a bracket class); all else unchanged.
[[nodiscard]] std::string preprocess_ascii_shorthand(std::string_view pattern);

}  // namespace zorvane::json_schema

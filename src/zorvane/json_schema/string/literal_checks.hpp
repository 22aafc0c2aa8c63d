// Checks of concrete strings against string schemas and patterns, and the
// key-and-colon regex of a property-name pattern.
//
// The first two run the regex search engine on concrete text; results are
// not cached here (callers cache by pattern text). Lengths count Unicode
// characters of the decoded string. Thread-safety: pure functions of their
// arguments and the thread's compatibility mode.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zorvane/json_schema/ast.hpp"
#include "zorvane/json_schema/error.hpp"
#include "zorvane/json_schema/json_value.hpp"

namespace zorvane::json_schema {

enum class StringPatternContext : uint8_t;

struct PatternKeyColonLowered {
  std::string regex;  // "\"" body "\": "
  bool start_anchored = false;
  bool end_anchored = false;
  StringPatternContext context{};
};

// Non-strings satisfy. The pattern is compiled as written (Unicode \d).
// Errors: "invalid string pattern {}: {}",
// "invalid recognized string format regex {}: {}".
[[nodiscard]] std::expected<bool, std::string> string_value_satisfies_schema(
    const JsonValue& value, const StringSchema& schema);
// Shorthands rewritten to ASCII first; unanchored search.
// Error: "invalid patternProperties regex {}: {}".
[[nodiscard]] std::expected<bool, std::string> property_name_matches_pattern(
    std::string_view pattern, std::string_view name);
[[nodiscard]] std::expected<PatternKeyColonLowered, SchemaImportError> pattern_key_colon_lowered(
    std::string_view pattern, bool with_anchor_flags);

}  // namespace zorvane::json_schema

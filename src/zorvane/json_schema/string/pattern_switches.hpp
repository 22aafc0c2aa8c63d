// Process-wide switches of the pattern lowering: how unanchored patterns are
// split over terminals, their prefix chunk size, and the small boolean text
// parser they use. The JSON string compatibility mode itself is per thread
// and lives with the configuration (`json_string_compat_mode`, config.hpp).
//
// Both settings are read from the environment once per process (later
// changes have no effect). Thread-safety: once-initialised statics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane::json_schema {

enum class UnanchoredPatternSplitMode : uint8_t { ChunkedPrefixMiddle = 0, OpenMiddle = 1 };

// Trimmed; empty is false; 1/true/yes/on true, 0/false/no/off false (any
// letter case); anything else no answer.
[[nodiscard]] std::optional<bool> parse_env_bool(std::string_view text);
// Trimmed, any case: chunk/chunked/chunked_prefix_middle/chunked-prefix-middle
// or legacy/openmiddle/open_middle/open-middle; anything else no answer.
[[nodiscard]] std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(
    std::string_view text);
// ZORVANE_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE, else the boolean
// ZORVANE_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE; default OpenMiddle.
[[nodiscard]] UnanchoredPatternSplitMode unanchored_pattern_split_mode();
// ZORVANE_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE; 0 or unreadable: 8.
[[nodiscard]] uint64_t unanchored_pattern_prefix_chunk_size();

namespace detail {
// The uncached readers behind the two settings (for tests).
[[nodiscard]] UnanchoredPatternSplitMode read_unanchored_pattern_split_mode();
[[nodiscard]] uint64_t read_unanchored_pattern_prefix_chunk_size();
}  // namespace detail

}  // namespace zorvane::json_schema

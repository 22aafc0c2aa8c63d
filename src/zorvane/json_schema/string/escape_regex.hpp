// Small text builders for JSON string body regexes: the \uXXXX escape forms
// of a code-point range, the \u00XX forms of a set of ASCII codes, single hex
// digits in both letter cases, class items for characters that may stand raw
// in a string body, and UTF-8 byte-range sequences. The output is text for
// the grammar's full-match byte regex reader (\xHH is one byte).
//
// Nibble arguments outside 0..15 are caller bugs: they raise the internal
// invariant exception. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/utf8_ranges.hpp"

namespace zorvane::json_schema {

// "0".."9", or "[Aa]".."[Ff]".
[[nodiscard]] std::string hex_digit_exact_regex(uint32_t nibble);
[[nodiscard]] std::string ascii_hex_digit_regex_fragment(uint32_t nibble);
// Class items for the hex digits lo..hi ("0-9", "Aa", "A-Fa-f").
void push_hex_nibble_class_range(uint32_t lo, uint32_t hi, std::vector<std::string>& items);
// One digit text, or a class ("[0-9A-Fa-f]"); the set must not be empty.
[[nodiscard]] std::string hex_low_nibble_set_regex_fragment(const std::set<uint8_t>& nibbles);
// The \u00XX escapes of the codes; none for an empty set.
[[nodiscard]] std::optional<std::string> json_unicode_escape_regex_for_ascii_codes(
    const std::set<uint8_t>& codes);
// The patterns of the four-digit hex numbers lo..hi from digit `depth` on.
void push_hex_range_patterns(uint32_t lo, uint32_t hi, uint32_t depth,
                             std::vector<std::string>& out);
// The \uXXXX escapes of lo..hi (hi <= 0xFFFF); "[^\s\S]" when empty.
[[nodiscard]] std::string json_unicode_escape_range_regex_string(uint32_t lo, uint32_t hi);
// Class items for the runs of lo..hi (ASCII) that may stand raw in a body:
// 0x20-0x21, 0x23-0x5B, 0x5D-0x7E.
void push_safe_raw_char_ranges(uint32_t lo, uint32_t hi, std::vector<std::string>& items);
[[nodiscard]] std::string regex_char_class_range(uint32_t a, uint32_t b);
[[nodiscard]] std::string escape_regex_class_char(uint32_t c);
// "\xc3[\x80-\xbf]".
[[nodiscard]] std::string utf8_sequence_to_regex_string(const lexer::Utf8Sequence& seq);

}  // namespace zorvane::json_schema

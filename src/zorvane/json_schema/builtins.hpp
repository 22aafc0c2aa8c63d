// The JSON builtins every lowering starts from: the character classes of a
// JSON string body (as raw byte-level regular expressions over UTF-8) and
// the rules and terminals `Lowerer::install_json_builtins` adds (json_value,
// json_object, json_array, JSON_STRING, JSON_NUMBER, JSON_INTEGER,
// JSON_BOOL, JSON_NULL and the separators). They fix the accepted spacing:
// no white space except exactly one space after each item comma and after
// each key colon ("[1, 2]", "{\"a\": 1, \"b\": true}").
//
// The three classes share eight alternatives for one unescaped character
// (printable ASCII except quote and backslash; well-formed 2-, 3- and 4-byte
// UTF-8 without overlongs or surrogates) and differ in their escapes:
//   standard (263 bytes)          the eight JSON escapes, any \uXXXX
//   compatibility (275 bytes)     no escaped solidus; \u only for U+0000-U+001F
//                                 and U+007F
//   truncated-escape (271 bytes)  standard, but \u followed by at most three
//                                 hex digits at the end of the text
// Thread-safety: constants.
#pragma once

#include <string_view>

namespace zorvane::json_schema {

inline constexpr std::string_view kJsonStringCharStandard =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["/\\bfnrt]|\\u[0-9A-Fa-f]{4}))";

inline constexpr std::string_view kJsonStringCharCompat =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["\\bfnrt]|\\u00(?:[01][0-9A-Fa-f]|7[Ff])))";

inline constexpr std::string_view kJsonStringCharTruncatedEscape =
    R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\["/\\bfnrt]|\\u(?:[0-9A-Fa-f]{0,3})?$))";

inline constexpr std::string_view kJsonIntegerPattern = "-?(0|[1-9][0-9]*)";
inline constexpr std::string_view kJsonNumberPattern =
    R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)";

static_assert(kJsonStringCharStandard.size() == 263);
static_assert(kJsonStringCharCompat.size() == 275);
static_assert(kJsonStringCharTruncatedEscape.size() == 271);

}  // namespace zorvane::json_schema

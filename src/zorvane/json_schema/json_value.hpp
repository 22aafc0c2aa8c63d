// The JSON value model of the schema front end: the reader's `JsonValue`
// (objects keep member order, numbers are one of three kinds: non-negative
// integer, negative integer, 64-bit float), with the operations the loader
// and the schema tree need on it.
//
// Equality is JSON equality: numbers are equal only when of the same kind
// and value (1 and 1.0 differ; floats compare as doubles, so -0.0 equals 0.0
// and NaN equals nothing), strings by bytes, arrays element by element, and
// objects as maps (same member count, every member of one present in the
// other with an equal value, whatever the order).
//
// JSON Pointer (RFC 6901): tokens after "/", "~1" read as "/", "~0" as "~",
// array elements by decimal index without leading zeros; no percent-decoding.
//
// Nesting: values come from `parse_schema_json`, whose reader refuses more
// than 127 open arrays and objects with a located error, so every recursive
// walk over a value here and in the loader is bounded by that depth.
//
// Cost: equality and pointer resolution are linear in what they visit (object
// equality is quadratic in the member count of one object).
// Thread-safety: pure functions on immutable values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zorvane/json_schema/error.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::json_schema {

using util::JsonKind;
using util::JsonMember;
using util::JsonValue;

[[nodiscard]] bool json_equal(const JsonValue& a, const JsonValue& b);

// "~" to "~0", then "/" to "~1".
[[nodiscard]] std::string escape_pointer_segment(std::string_view segment);

// Resolves `pointer` (the text after "#": "" is the whole value, else
// "/"-separated tokens) against `root`; nullptr when nothing is found there.
[[nodiscard]] const JsonValue* resolve_json_pointer(const JsonValue& root,
                                                    std::string_view pointer);

// The text in double quotes with JSON escapes (quote, backslash, control
// characters); other bytes are copied unchanged.
[[nodiscard]] std::string json_quote(std::string_view text);

// Parses a schema text. Malformed text and nesting deeper than the reader's
// bound are errors located at "#" with the line and column of the fault.
[[nodiscard]] std::expected<JsonValue, SchemaImportError> parse_schema_json(std::string_view text);

}  // namespace zorvane::json_schema

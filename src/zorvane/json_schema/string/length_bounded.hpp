// Helpers shared by the string lowerings (length_bounded.cpp and its
// neighbours): the chunk size K, the JSON string character regex of the
// thread's compatibility mode and the quoted-body template of whole-string
// regexes. The lowering operations themselves are `Lowerer` methods
// (lowerer.hpp). Thread-safety: pure functions; the character regex reads
// the calling thread's compatibility mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane/json_schema/config.hpp"

namespace zorvane::json_schema {

// K: the string repeat chunk raised to at least 1.
[[nodiscard]] uint64_t string_repeat_chunk(const JsonSchemaConfig& config);
// Any one JSON string body character, in the thread's compatibility mode.
[[nodiscard]] std::string_view json_string_char_regex();
// "\"(?:{body})\"".
[[nodiscard]] std::string quoted_body_regex(std::string_view body);

}  // namespace zorvane::json_schema

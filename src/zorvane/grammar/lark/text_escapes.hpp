// Small text helpers shared by the Lark and EBNF lexers: UTF-8 encoding of a
// scalar value, hex digits, the "\x" byte rule (values from 0x80 up become
// the characters U+0080..U+00FF), the display of a byte as the character of
// that code, and the "@token(<id>)" special-token form.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane/error/error.hpp"

namespace zorvane::grammar::lark {

void append_utf8(std::string& out, uint32_t code_point);
int hex_digit(char c);
// Below 0x80 the byte itself, else the two-byte UTF-8 form of U+0080..U+00FF.
void append_hex_byte(std::string& out, uint8_t value);
// The character whose code is `byte`, in UTF-8 (0xC3 shows as "Ã").
std::string char_of_byte(uint8_t byte);
// Reads "@token(<digits>)" at `pos` (which holds "@") and moves past it.
// Errors: "expected @token(<token-id>)", "special LLM token id does not fit
// in u32".
[[nodiscard]] Result<uint64_t> special_token(std::string_view src, size_t& pos);

}  // namespace zorvane::grammar::lark

#include "zorvane/grammar/lark/text_escapes.hpp"

#include "zorvane/lexer/ast/utf8_ranges.hpp"
#include "zorvane/vocab/token_limits.hpp"

namespace zorvane::grammar::lark {

void append_utf8(std::string& out, uint32_t code_point) {
  uint8_t buf[4];
  const int n = lexer::encode_utf8(code_point, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex_byte(std::string& out, uint8_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else {
    append_utf8(out, value);
  }
}

std::string char_of_byte(uint8_t byte) {
  std::string out;
  append_utf8(out, byte);
  return out;
}

Result<uint64_t> special_token(std::string_view src, size_t& pos) {
  auto bad = [] { return std::unexpected(Error::grammar_parse("expected @token(<token-id>)")); };
  size_t p = pos + 1;
  if (src.substr(p, 6) != "token(") return bad();
  p += 6;
  const size_t digits = p;
  uint64_t v = 0;
  bool too_big = false;
  while (p < src.size() && src[p] >= '0' && src[p] <= '9') {
    v = v * 10 + static_cast<uint64_t>(src[p] - '0');
    // Stop accumulating once past u32; the digits still have to be consumed.
    if (v > UINT32_MAX) {
      too_big = true;
      v = UINT64_C(1) << 33;
    }
    ++p;
  }
  if (p == digits || p >= src.size() || src[p] != ')') return bad();
  if (too_big) return std::unexpected(Error::grammar_parse("special LLM token id does not fit in u32"));
  // Masks are sized by the largest token id: ids past the bound are refused.
  if (!vocab::token_id_in_range(v)) {
    return std::unexpected(Error::grammar_parse(vocab::token_id_out_of_range_message(v)));
  }
  pos = p + 1;
  return v;
}

}  // namespace zorvane::grammar::lark

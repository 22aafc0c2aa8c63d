// The zorv lexer: grammar text to a token vector that ends with one `Eof`.
//
// Blanks are space, tab, line feed and carriage return; "//" comments run to
// the line feed, "/* */" comments do not nest, and a comment that reaches
// the end silently ends the input. The first malformed token stops the scan
// with one message (no partial token list).
//
// Hostile input: the text must be valid UTF-8 (anything else is refused up
// front, so decoding a character in a class or regex never reads past the
// end), and a decimal literal that does not fit 64 bits is an error rather
// than a wrapped value.
//
// Cost: one pass, O(text). Threads: a Lexer is used by one thread once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/grammar/zorv/token.hpp"

namespace zorvane::grammar::zorv {

using ZorvResult = std::expected<void, std::string>;

// An owned error message; the zorv front end builds every fixed text with it.
inline std::unexpected<std::string> err(std::string text) {
  return std::unexpected(std::move(text));
}

// The value 0..15 of one hex digit, or "invalid hex digit '{}'".
std::expected<uint8_t, std::string> hex_digit(uint8_t byte);

// A byte shown as the character of that code (Latin-1 above 0x7F), UTF-8
// encoded.
std::string byte_as_char(uint8_t byte);

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  [[nodiscard]] std::expected<std::vector<Tok>, std::string> tokenize();

 private:
  // Skips blanks and comments; false when a comment ran to the end.
  bool skip_trivia();
  [[nodiscard]] std::expected<Tok, std::string> string_lit(char quote);
  [[nodiscard]] std::expected<Tok, std::string> regex_lit();
  [[nodiscard]] std::expected<Tok, std::string> char_class();
  [[nodiscard]] std::expected<Tok, std::string> integer();
  void push_utf8_char_from(size_t pos, std::string& out);
  bool at(size_t i, char c) const { return i < src_.size() && src_[i] == c; }

  std::string_view src_;
  size_t pos_ = 0;
};

}  // namespace zorvane::grammar::zorv

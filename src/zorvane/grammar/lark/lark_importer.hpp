// The Lark importer: a subset of the Lark grammar notation read into a
// NamedGrammar. A lexer turns the text into tokens, a recursive-descent
// parser makes one NamedRule per rule or terminal definition (names of only
// A-Z, 0-9 and "_" are terminals), and `normalize_lark_named`
// (lark_normalize.hpp) checks references and compiles large terminal graphs.
// `parse_lark_to_named` then runs the partial right-linear compression unless
// ZORVANE_ENABLE_RIGHT_LINEAR_COMPRESSION (read on every call) switches it
// off.
//
// Not supported by design: "%import" and "%declare" lines are skipped, so a
// grammar that uses an imported terminal fails with "unknown Lark rule
// reference {}"; rule templates ("{...}") are refused by the lexer; regex
// flags after the closing "/" and the "i" flag after a string are refused by
// name (none is supported, and read as a rule reference they would silently
// change the grammar).
//
// Input safety: parenthesis and bracket nesting is bounded
// (kMaxLarkNestingDepth), numbers that do not fit in 64 bits and regexes that
// `lexer::validate_regular_regex` refuses are grammar errors, and bytes that
// are not valid UTF-8 are copied byte by byte (never read past the end).
//
// Errors: every failure is Error::grammar_parse with the texts of the
// importer; nothing partial is returned. Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::lark {

inline constexpr size_t kMaxLarkNestingDepth = 256;

enum class TokenKind : uint8_t {
  Ident,
  Terminal,
  Literal,
  SpecialToken,
  Regex,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Pipe,
  Star,
  Plus,
  Question,
  Colon,
  Newline,
  Dot,
  Tilde,
  Number,
  Comma,
  Arrow,
  Bang,
  PercentIgnore,
};

struct Token {
  TokenKind kind;
  std::string text;     // Ident, Terminal, Literal, Regex
  uint64_t number = 0;  // SpecialToken, Number

  bool operator==(const Token&) const = default;
  // "Colon", Ident("expr"), Number(3).
  std::string debug() const;
};

[[nodiscard]] Result<std::vector<Token>> tokenize(std::string_view source);

[[nodiscard]] Result<NamedGrammar> parse_lark_to_named(std::string_view source);
[[nodiscard]] Result<NamedGrammar> parse_lark_to_named_uncompressed(std::string_view source);

// One endpoint of a literal range in character-class syntax.
std::string escape_char_class_byte(uint8_t byte);

}  // namespace zorvane::grammar::lark

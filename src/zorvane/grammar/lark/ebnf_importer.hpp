// The EBNF importer: one rule per line, "name : alternatives" (":", ":=" or
// "::="), with names, quoted literals, bracketed character classes, "." for
// any byte, "@token(<id>)", parentheses and the postfix operators "*", "+"
// and "?". Names of only A-Z, 0-9 and "_" are terminals. The first rule is
// the start. References are not checked here (lowering finds undefined
// names); no normalisation or compression runs.
//
// Input safety: parenthesis nesting is bounded (kMaxEbnfNestingDepth), and
// bytes that are not valid UTF-8 inside literals and classes are copied byte
// by byte. Errors: Error::grammar_parse with the importer's texts; nothing
// partial is returned. Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::ebnf {

inline constexpr size_t kMaxEbnfNestingDepth = 256;

enum class TokenKind : uint8_t {
  Ident,
  Literal,
  SpecialToken,
  CharClass,
  LParen,
  RParen,
  Pipe,
  Star,
  Plus,
  Question,
  Separator,
  Newline,
  Dot,
};

struct Token {
  TokenKind kind;
  std::string text;  // Ident, Literal, CharClass (its def)
  uint32_t id = 0;   // SpecialToken
  bool negate = false;

  bool operator==(const Token&) const = default;
  // "Separator", Ident("expr"), CharClass { def: "a-z", negate: false }.
  std::string debug() const;
};

[[nodiscard]] Result<std::vector<Token>> tokenize(std::string_view source);
[[nodiscard]] Result<NamedGrammar> parse_ebnf_to_named(std::string_view source);

}  // namespace zorvane::grammar::ebnf

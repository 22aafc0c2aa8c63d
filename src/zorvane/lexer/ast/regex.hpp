// The full-match byte regex parser: turns the regex text of a grammar
// terminal into an Expr, and checks user patterns against the accepted
// syntax.
//
// Patterns match whole strings: no anchors, captures, flags or search; lazy
// markers are accepted and mean nothing. Two modes: byte mode (every pattern
// byte stands for itself, '.' is any byte) and UTF-8 mode ('.', negated
// classes and non-ASCII characters work on whole UTF-8 characters; \u and \U
// escapes are understood).
//
// `parse_regex` never fails: what it cannot read to the end becomes a literal
// byte string. `validate_regular_regex` returns the first problem as a fixed
// message. Positions are byte offsets into the pattern.
//
// Limits: groups nest at most kMaxRegexGroupDepth deep; a deeper pattern
// cannot be read to its end, so `parse_regex` takes it as a literal and the
// validator reports malformed syntax. This keeps the recursive group parse
// (and every later walk of the tree) off deep stacks. Patterns that are not
// valid UTF-8, or whose \x escape ends inside a character, never make the
// UTF-8 helpers read out of bounds: the byte in question is read on its own
// and the validator reports malformed syntax.
//
// Threads: pure functions; any number may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/utf8_ranges.hpp"

namespace zorvane::lexer {

inline constexpr size_t kMaxRegexGroupDepth = 256;

struct RegexParse {
  Expr expr;
  // Where parsing stopped; one past the end when a bounded repetition ran
  // off the end of the pattern.
  size_t pos;
};

Expr parse_regex(std::string_view pattern, bool utf8);
// Success, or the message of the first problem.
std::expected<void, std::string> validate_regular_regex(std::string_view pattern);
// Checks one whole bracketed class ("[...]" or "[^...]", as the grammar
// front ends write a class token) read in the given mode, with the class
// rules of `validate_regular_regex`; an empty class is allowed here.
std::expected<void, std::string> validate_regex_class(std::string_view text, bool utf8);

RegexParse parse_alternation(std::string_view pattern, size_t pos, bool utf8);
RegexParse parse_sequence(std::string_view pattern, size_t pos, bool utf8);

// (character, position after the escape) for a \u or \U escape at `pos`
// (which holds a backslash).
std::optional<std::pair<uint32_t, size_t>> decode_unicode_escape(std::string_view pattern,
                                                                 size_t pos);
// Exactly four hexadecimal digits at `pos`: (value, pos + 4).
std::optional<std::pair<uint32_t, size_t>> parse_unicode_hex(std::string_view pattern, size_t pos);
// The byte an escape at `pos` (a backslash) stands for inside a UTF-8 class.
uint8_t parse_escape_byte(std::string_view pattern, size_t pos);

struct Utf8ClassAtom {
  enum class Kind : uint8_t { Byte, Char };
  Kind kind;
  uint32_t value;  // the byte, or the scalar value
  size_t next;     // position after the element
};
// One class element in UTF-8 mode; nothing at the end or at ']'.
std::optional<Utf8ClassAtom> parse_utf8_class_atom(std::string_view pattern, size_t pos);

// Decodes the character starting at `pos`. Precondition: `pos` starts a
// well-formed UTF-8 character; otherwise unwinds as an internal invariant
// failure ("position must contain a UTF-8 character" / "regex pattern
// originated from valid UTF-8"). The parser itself never relies on it.
std::pair<uint32_t, size_t> utf8_char_at(std::string_view pattern, size_t pos);
size_t utf8_char_end(std::string_view pattern, size_t pos);

Expr utf8_sequence_expr(const Utf8Sequence& seq);
// Every UTF-8 character except the excluded ASCII bytes (the low 128 bits of
// `excluded`).
Expr utf8_aware_negated_ascii_class(const U8Set& excluded);
// The expressions of the UTF-8 sequences of [lo, hi].
std::vector<Expr> utf8_range_expr(uint32_t lo, uint32_t hi);
// One expression for [lo, hi]: one sequence as is, several as a Choice.
Expr positive_utf8_class_expr(uint32_t lo, uint32_t hi);

// Success with q + n, or "incomplete {} escape" / "invalid {} escape".
std::expected<size_t, std::string> require_hex(std::string_view pattern, size_t q, size_t n,
                                               std::string_view name);

}  // namespace zorvane::lexer

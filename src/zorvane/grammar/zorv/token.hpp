// Tok: one token of zorv grammar text, as the zorv lexer produces it and the
// zorv parser consumes it.
//
// The lexer knows no keywords: every word is an `Ident` and the parser gives
// it meaning. Tokens are plain values; equality compares the kind and the
// payload exactly (the parser matches expected punctuation this way).
//
// `debug()` is the form every parser message uses to show a token: the bare
// kind name for kinds without payload (`Semi`), else the kind name and the
// payload in parentheses (Ident("start"), StringLit([97, 98]),
// CharClass("^0-9", false), Int(3)).
//
// Threads: plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::grammar::zorv {

enum class TokKind : uint8_t {
  Ident,
  StringLit,
  RegexLit,
  CharClass,
  Int,
  DeclEq,
  Equals,
  Colon,
  Semi,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Pipe,
  Amp,
  Minus,
  Dashes,
  Arrow,
  ThinArrow,
  Tilde,
  Star,
  At,
  Plus,
  Quest,
  Comma,
  Dot,
  Eof,
};

struct Tok {
  TokKind kind = TokKind::Eof;
  // Ident, RegexLit and CharClass text; StringLit bytes (any byte values).
  std::string text;
  uint64_t value = 0;  // Int
  bool utf8 = false;   // CharClass "/utf8" suffix

  static Tok ident(std::string s) { return {TokKind::Ident, std::move(s), 0, false}; }
  static Tok string_lit(std::string bytes) { return {TokKind::StringLit, std::move(bytes), 0, false}; }
  static Tok regex_lit(std::string s) { return {TokKind::RegexLit, std::move(s), 0, false}; }
  static Tok char_class(std::string s, bool utf8) { return {TokKind::CharClass, std::move(s), 0, utf8}; }
  static Tok integer(uint64_t v) { return {TokKind::Int, {}, v, false}; }
  static Tok punct(TokKind k) { return {k, {}, 0, false}; }

  bool is_ident(std::string_view word) const { return kind == TokKind::Ident && text == word; }
  // Whether an expression may start at this token.
  bool can_start_expr() const;

  bool operator==(const Tok&) const = default;

  std::string debug() const;
};

const char* tok_kind_name(TokKind kind);

// A byte vector in debug form: [97, 98], [] when empty.
std::string debug_bytes(std::string_view bytes);

}  // namespace zorvane::grammar::zorv

// The parsed regular-expression tree (`Hir`), its constructors, the printer
// and meta-character escaping.
//
// Node kinds: empty, literal (bytes; UTF-8 in Unicode mode), class (sorted,
// merged, inclusive ranges: code points in Unicode mode, bytes in byte mode),
// look-around assertion, repetition (min, optional max, greedy), capture,
// concatenation and alternation. Case-insensitive parts arrive already folded
// into classes. Trees are plain values (owned children); the parser bounds
// their depth by its nesting limit, constructors do not add depth.
//
// The printer writes text that the parser, in the tree's mode, reads back to
// an equal tree; escaped meta characters are also read literally by the
// full-match byte regex reader of grammar terminals.
//
// Threads: values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ast/utf8_ranges.hpp"

namespace zorvane::regex {

enum class HirKind : uint8_t { Empty, Literal, Class, Look, Repetition, Capture, Concat, Alternation };

enum class Look : uint8_t {
  Start,          // \A, or ^ without multi-line
  End,            // \z, or $ without multi-line
  StartLF,        // (?m)^
  EndLF,          // (?m)$
  StartCRLF,      // (?mR)^
  EndCRLF,        // (?mR)$
  WordUnicode,    // \b
  WordUnicodeNegate,  // \B
};

const char* look_name(Look look);

struct ClassRange {
  uint32_t lo;
  uint32_t hi;
  friend bool operator==(const ClassRange&, const ClassRange&) = default;
};

struct Hir {
  HirKind kind = HirKind::Empty;
  std::string literal;              // Literal: the bytes
  bool byte_class = false;          // Class: ranges are bytes (0..255)
  std::vector<ClassRange> ranges;   // Class
  Look look = Look::Start;          // Look
  uint32_t min = 0;                 // Repetition
  std::optional<uint32_t> max;      // Repetition; none = unbounded
  bool greedy = true;               // Repetition
  uint32_t capture_index = 0;       // Capture (1-based, in pattern order)
  std::optional<std::string> name;  // Capture
  std::vector<Hir> subs;            // Repetition/Capture: one; Concat/Alternation: parts

  friend bool operator==(const Hir&, const Hir&) = default;

  static Hir empty();
  static Hir lit(std::string bytes);
  static Hir unicode_class(std::vector<ClassRange> ranges);  // canonicalised
  static Hir byte_class_of(std::vector<ClassRange> ranges);  // canonicalised
  static Hir look_of(Look look);
  static Hir repetition(uint32_t min, std::optional<uint32_t> max, bool greedy, Hir sub);
  static Hir capture(uint32_t index, std::optional<std::string> name, Hir sub);
  // Flattens nested concatenations, drops empty parts, merges adjacent
  // literals; no parts gives empty, one part stands alone.
  static Hir concat(std::vector<Hir> parts);
  // Flattens nested alternations; one part stands alone; no parts gives the
  // class with no members (matches nothing).
  static Hir alternation(std::vector<Hir> parts);
};

// A backslash before each of \.+*?()|[]{}^$#&-~ .
std::string escape(std::string_view text);
bool is_meta_character(char c);

// Pattern text that parses (in the tree's mode) back to an equal tree.
std::string print(const Hir& hir);

// The UTF-8 byte-range sequences of a code-point range (surrogates skipped).
inline std::vector<lexer::Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi) {
  return lexer::utf8_sequences(lo, hi);
}

}  // namespace zorvane::regex

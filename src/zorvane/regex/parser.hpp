// The regular-expression parser: pattern text to `Hir`.
//
// Two modes. Unicode (default): the pattern must be UTF-8, classes hold code
// points, \d \s \w and \p{..} have their Unicode meaning, "." is any
// character but "\n". Byte mode: the pattern need not be UTF-8, \xHH and
// \x{..} are single bytes, "." and classes are byte classes, \d \s \w are
// ASCII and Unicode classes are refused.
//
// Syntax: literals; \n \t \r \f \v \a \e \xHH \x{..} \uHHHH \u{..}
// \UHHHHHHHH; escaped punctuation; "."; classes with ranges, negation,
// nesting (union) and [[:alpha:]]; \d \s \w \D \S \W; \p{..} \P{..} \pL;
// ^ $ \A \z \b \B; ( ) (?: ) (?P<n> ) (?<n> ); flags imsxU (and R for CR/LF
// line anchors) as (?flags) and (?flags:...); * + ? {n} {n,} {n,m} with lazy
// "?"; |. Look-around, backreferences, \cX, a "{" that starts no repetition
// and class set operations (&& -- ~~) are errors.
//
// Bounds: patterns longer than kMaxPatternLength, groups and classes nested
// deeper than kMaxNesting and counts above u32 are errors, so parsing and
// every later walk of the tree stay shallow and linear. Counted repetitions
// stay symbolic (never expanded).
//
// Errors carry the byte offset of the offending construct.
// Threads: pure function.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zorvane/regex/hir.hpp"

namespace zorvane::regex {

inline constexpr size_t kMaxPatternLength = size_t{1} << 20;
inline constexpr size_t kMaxNesting = 256;

struct ParseOptions {
  bool unicode = true;  // false: byte mode
};

struct ParseError {
  size_t offset = 0;
  std::string message;
  // "regex parse error at offset {}: {}"
  std::string text() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

[[nodiscard]] std::expected<Hir, ParseError> parse(std::string_view pattern,
                                                   ParseOptions options = {});

}  // namespace zorvane::regex

// Shape queries over terminal expressions: recognisers of simple shapes (a
// set of one-byte words, a fixed-length run of bytes and classes, a literal
// suffix, an optional tail, a small finite literal set) that let the
// compilers pick cheap constructions, plus two predicates and the short text
// by which expressions appear in profile lines.
//
// "Through Shared" below means every Shared wrapper around the expression is
// removed first. All functions are pure and depth guarded; absent answers are
// ordinary ("not this shape").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

// Limits of `collect_finite_literal_language`.
inline constexpr size_t kFiniteLiteralMaxStrings = 4096;
inline constexpr size_t kFiniteLiteralMaxBytes = 1u << 20;

// The set S when the language is exactly the one-byte words over S (through Shared).
std::optional<U8Set> exact_unit_byte_language(const Expr& expr);
// Concatenated bytes of parts that are each a U8Seq or one Shared directly
// holding a U8Seq; absent for any other part or an empty concatenation.
std::optional<std::vector<uint8_t>> collect_suffix_bytes(std::span<const Expr> parts);
// Appends one byte set per position of a fixed-length expression (U8Seq,
// U8Class, Epsilon and Seq of those, through Shared); false otherwise, with
// `out` possibly partly filled.
bool collect_fixed_sequence_byte_sets(const Expr& expr, std::vector<U8Set>& out);
// The bytes when every position of the fixed sequence holds one byte.
std::optional<std::vector<uint8_t>> collect_fixed_sequence_literal_bytes(const Expr& expr);
// For a two-part Choice with one epsilon-only part: the other part as a list
// of parts (through Shared).
std::optional<std::vector<Expr>> optional_tail_parts(const Expr& expr);
// Epsilon, an empty U8Seq, or a Seq of such (through Shared); a Choice is never.
bool expr_is_epsilon_only(const Expr& expr);
// A Shared node occurs anywhere in the expression.
bool expr_is_shared(const Expr& expr);
// The debug text, cut to 77 bytes plus "..." when longer than 80 bytes.
std::string expr_profile_summary(const Expr& expr);
// The words of a finite language of literals (at most 4096 words and 2^20
// bytes per step), duplicates kept, in cross-product / list order.
std::optional<std::vector<std::vector<uint8_t>>> collect_finite_literal_language(
    const Expr& expr);

}  // namespace zorvane::lexer

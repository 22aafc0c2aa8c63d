// Small analyses and rewrites of terminal expressions used when a JSON
// Schema lowering finishes: length bounds and a bounded matcher on resolved
// lexer expressions, the local simplification of terminal rule bodies, and
// the quoted repeated-character body of the string terminals.
//
// The matcher answers the set of end positions of matches starting at
// `start` (ascending, no duplicates), or none for a part it does not handle
// (DFAs, unbounded repeats of nullable expressions); it serves inputs of at
// most a few dozen bytes.
// Depth: the walks recurse per nesting level up to `kMaxTerminalExprDepth`;
// deeper trees get the conservative answer (no bound, 0, none, unchanged).
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/grammar/model/grammar_expr.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::json_schema {

inline constexpr size_t kMaxTerminalExprDepth = 1000;

// Longest match in bytes; none for no bound.
[[nodiscard]] std::optional<uint64_t> expr_max_byte_len(const lexer::Expr& expr);
// Shortest match in bytes (saturating).
[[nodiscard]] uint64_t expr_min_byte_len(const lexer::Expr& expr);
[[nodiscard]] std::optional<std::vector<size_t>> expr_match_ends_small(
    const lexer::Expr& expr, std::span<const uint8_t> input, size_t start);

// One-byte and escaped one-byte raw regexes become literals; sequences merge
// adjacent literals and drop empties; choices rebuild through `choice`.
[[nodiscard]] grammar::GrammarExpr simplify_terminal_expr(grammar::GrammarExpr expr);

// "\"" name* "\"".
[[nodiscard]] grammar::GrammarExpr quoted_repeated_char_rule_expr(const std::string& name);

}  // namespace zorvane::json_schema

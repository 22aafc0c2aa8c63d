// Roads that spread one patterned string over several terminals and a
// nonterminal, so that no single terminal holds a long counted repetition
// or an unanchored search:
//  - anchored prefix: ^prefix.* under a large maxLength: a terminal for the
//    quote and the prefix, then counted chunks for the tail;
//  - complex pattern: branches with one long counted repetition of a
//    variable unit (see complex_pattern.hpp) as prefix, chunk, full-tail and
//    final-tail terminals;
//  - unanchored split: a pattern not anchored at the start as an
//    open-middle (or prefix-chunk and middle) terminal and an end terminal.
// Each `try_lower_` entry answers the expression of the nonterminal the
// caller registers, none when its road does not apply (never an error for
// declining), or an error of the pattern. Terminals are registered on the
// `Lowerer` with the patterns class; an abandoned complex road leaves its
// earlier terminals behind, unreferenced. One thread (the `Lowerer`'s).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/complex_pattern.hpp"
#include "zorvane/json_schema/string/pattern_expr.hpp"

namespace zorvane::json_schema {

struct AnchoredPrefixPlan {
  regex::Hir prefix;
  uint64_t tail_min = 0;
  uint64_t tail_max = 0;  // below tail_min: nothing can match
};

[[nodiscard]] SchemaResult<std::optional<AnchoredPrefixPlan>> anchored_prefix_any_suffix_bounded_pattern_plan(
    const JsonSchemaConfig& config, const StringSchema& schema);
// The tail builders of the length-bounded strings: exactly n characters, and
// up to n characters followed by the closing quote.
struct StringTailBuilders {
  std::function<GrammarExpr(uint64_t)> exact;
  std::function<GrammarExpr(uint64_t)> upto_close;
};
[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_string_anchored_prefix(
    Lowerer& l, const StringSchema& schema, const StringTailBuilders& tails);

[[nodiscard]] SchemaResult<std::optional<ComplexPatternPlan>> complex_anchored_pattern_plan(
    bool compat, bool split_complex_patterns, const StringSchema& schema);
// "json_string_complex_pattern_{mode}" with the partition key.
[[nodiscard]] GrammarExpr add_complex_pattern_terminal(Lowerer& l, std::string_view mode, GrammarExpr expr,
                                                       const JsonPatternPartitionKey& key);
// `large`: lower parts with the large form (never declines).
[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_string_complex_pattern(
    Lowerer& l, const StringSchema& schema, bool large);

[[nodiscard]] GrammarExpr lower_string_pattern_split_expr_from_body_expr(Lowerer& l, GrammarExpr expr,
                                                                         bool start_anchored,
                                                                         bool end_anchored);
[[nodiscard]] GrammarExpr lower_string_pattern_split_expr_from_expr_branches(
    Lowerer& l, std::vector<PatternBranchExpr> branches);
// Only without length bounds; declines when every branch is anchored at
// the start.
[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_string_unanchored_split(
    Lowerer& l, const StringSchema& schema);

}  // namespace zorvane::json_schema

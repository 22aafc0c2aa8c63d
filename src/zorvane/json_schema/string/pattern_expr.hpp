// Parsed pattern trees as grammar expressions over JSON string bodies: the
// same language as the body regex text, but with the shared character-class
// rules referenced and counted repetitions kept as repetitions, so the
// pattern roads can cut an expression per branch and into chunks.
//
// Two forms. The at-start form declines (none) when a class has no
// expression form; the large form (patterns of 512 bytes or more, standard
// mode) never declines and writes such a class as a regex. Anchors are
// handled as in the body regex: outer ones become the branch flags, inner
// ones are dropped only where they certainly hold, else refused.
//
// Errors: "string pattern literal is not valid UTF-8 after parsing: {}",
// "unsupported zero-width assertion in string pattern: {}",
// "unsupported anchor inside string pattern: {}". Trees come from the regex
// parser (bounded depth). These operate on a `Lowerer` (one thread).
#pragma once

#include <optional>
#include <vector>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {

struct PatternBranchExpr {
  GrammarExpr expr;
  bool start_anchored = false;
  bool end_anchored = false;
};

[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> lower_decoded_regex_hir_to_json_body_expr_at_start(
    Lowerer& l, const regex::Hir& tree);
[[nodiscard]] SchemaResult<GrammarExpr> lower_large_ordinary_pattern_hir_expr(Lowerer& l,
                                                                             const regex::Hir& tree);
[[nodiscard]] SchemaResult<std::optional<PatternBranchExpr>> lower_string_pattern_branch_expr_parts(
    Lowerer& l, const regex::Hir& branch);
// None when any branch declines.
[[nodiscard]] SchemaResult<std::optional<std::vector<PatternBranchExpr>>>
lower_string_pattern_hir_branch_expr_parts(Lowerer& l, const regex::Hir& tree);
[[nodiscard]] SchemaResult<std::vector<PatternBranchExpr>> lower_large_ordinary_pattern_hir_branch_expr_parts(
    Lowerer& l, const regex::Hir& tree);

}  // namespace zorvane::json_schema

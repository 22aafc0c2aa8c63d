// Choice factoring: turns a choice whose (already factored) arms begin or end
// alike into a sequence that reads the common part once, or merges the arms
// that share a part. Rules, the first that applies wins:
//   1. 64 or more plain literal arms: unchanged;  2. one arm: that arm;
//   3. no arm: the empty choice;  4. all literals with one first byte x:
//   x then the factored remainders;  5./6. a common first / last element;
//   7. exclusions sharing one right operand merged into one exclusion;
//   8./9. the first group of arms (not all) sharing a first / last element
//   merged, the rest factored again.
// Results are always two-part sequences or choices; languages are kept.
// Recursion is bounded by the depth guard of expression walks.
#pragma once

#include <vector>

#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::compiler {

lexer::Expr factor_choice_of_factored(std::vector<lexer::Expr> arms);
// A Seq loses its first (last) part; any other kind gives Epsilon.
lexer::Expr choice_without_first_part(const lexer::Expr& arm);
lexer::Expr choice_without_last_part(const lexer::Expr& arm);

}  // namespace zorvane::compiler

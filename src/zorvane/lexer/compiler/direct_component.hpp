// Direct compilation of one product component into a single-group DFA by a
// construction chosen from the expression's shape. No direct construction is
// built in this version: the entry always declines, and callers compile the
// expression through the general compile plan, exactly as they do for any
// shape the direct constructions do not cover.
#pragma once

#include <optional>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

struct DirectComponentDfa {
  DFA dfa;
  // The caller recomputes possible futures after installing group 0's bytes.
  bool recompute_futures = false;
};

std::optional<DirectComponentDfa> compile_product_component_dfa_direct_with_options_and_cache(
    const Expr& expr, bool allow_lazy, const RepeatBaseCache* repeat_base_cache);

}  // namespace zorvane::lexer

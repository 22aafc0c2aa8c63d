// Lazy zero-minimum repeat suffix components and their dominance DFA. These
// specialised constructions are not built in this version: both entries
// decline, and callers take the general road (a materialised component DFA
// or the compile plan), as they do whenever the shape does not apply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

// The residual DFA of a lazy suffix component and what its lazy runtime needs.
struct ZeroMinRepeatSuffixComponentTrace {
  std::shared_ptr<const DFA> dfa;
};

std::optional<ZeroMinRepeatSuffixComponentTrace> zero_min_repeat_suffix_component_trace(
    const Expr& expr);

std::optional<DFA> build_zero_min_repeat_suffix_dominance_dfa_internal(const DFA& body,
                                                                       const DFA& suffix,
                                                                       uint32_t max,
                                                                       bool keep_dominance_states);

}  // namespace zorvane::lexer

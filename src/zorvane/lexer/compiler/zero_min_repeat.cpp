// Lazy zero-minimum repeat constructions: decline in this version (see the
// header).
#include "zorvane/lexer/compiler/zero_min_repeat.hpp"

namespace zorvane::lexer {

std::optional<ZeroMinRepeatSuffixComponentTrace> zero_min_repeat_suffix_component_trace(
    const Expr& /*expr*/) {
  return std::nullopt;
}

std::optional<DFA> build_zero_min_repeat_suffix_dominance_dfa_internal(
    const DFA& /*body*/, const DFA& /*suffix*/, uint32_t /*max*/,
    bool /*keep_dominance_states*/) {
  return std::nullopt;
}

}  // namespace zorvane::lexer

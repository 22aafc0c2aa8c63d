#include "zorvane/runtime/state/recursive_layout_queries.hpp"

#include "zorvane/runtime/constraint/constraint_fwd.hpp"

namespace zorvane::runtime {

// Layouts are built by the composition stage, which this build does not
// have; every query answers as for a constraint without a layout.
std::optional<uint32_t> recursive_tokenizer_reset_state(const Constraint&, uint32_t) {
  return std::nullopt;
}

bool recursive_tokenizer_is_reset_state(const Constraint&, uint32_t) { return false; }

std::optional<std::pair<uint32_t, uint32_t>> recursive_parser_leaf_state(const Constraint&, uint32_t) {
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> recursive_tokenizer_leaf_state(const Constraint&,
                                                                           uint32_t) {
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> recursive_terminal_leaf_local(const Constraint&,
                                                                          uint32_t) {
  return std::nullopt;
}

}  // namespace zorvane::runtime

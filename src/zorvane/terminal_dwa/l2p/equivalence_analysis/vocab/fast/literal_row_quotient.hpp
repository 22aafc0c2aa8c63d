// A cheap, exact merge of analysis-DFA states that no walk over a chosen set
// of byte classes can tell apart: states with the same outputs and the same
// target on every chosen class (their literal row) share a class, and one
// optional round merges states whose targets were merged by that first pass.
// Sound but not the coarsest partition: only literal evidence is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

struct LiteralRowQuotient {
  std::vector<uint32_t> class_of_state;     // dense class ids from 0
  std::vector<size_t> representative;       // smallest state of each class
};

// Nothing when the DFA has no states (or 2^32 or more), or when
// `active_byte_classes` does not have one entry per byte class.
std::optional<LiteralRowQuotient> exact_literal_state_row_quotient(const Dfa& dfa,
                                                                   std::span<const uint8_t> active_byte_classes,
                                                                   bool profile);

}  // namespace zorvane::terminal_dwa::equivalence::fast

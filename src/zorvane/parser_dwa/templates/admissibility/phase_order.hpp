// The shape check of one template phase automaton: labels of the right
// phase, targets inside the automaton, no cycle; returns Kahn's topological
// order (first-in first-out from the states without predecessors, in
// ascending index order; each taken state releases its targets in label
// order) and the largest stack symbol the phase names.
//
// Phase labels: POP 0..2147483647 with 2147483646 the wildcard (any symbol);
// READ the same without the wildcard; PUSH negative, the symbol in the low 31
// bits. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"

namespace zorvane::parser_dwa::templates::admissibility {

enum class Phase : uint8_t { Pop = 0, Read = 1, Push = 2 };

// "Pop", "Read", "Push".
const char* phase_name(Phase phase);

inline constexpr int32_t kPopWildcard = 2147483646;

struct PhaseOrder {
  std::vector<uint32_t> order;
  // The largest symbol (label AND 0x7FFFFFFF) over every transition except
  // POP wildcards; none when there is no such transition.
  std::optional<uint32_t> max_symbol;
};

// Errors, the first found: "empty {} DFA has nonzero start {}", "{} start {}
// outside {} states", "{} state count exceeds the template domain
// coordinate", "{} state {} contains wrong-phase label {}", "{} state {}
// targets missing state {}", "{} template is cyclic" (the phase name first).
std::expected<PhaseOrder, std::string> topological_order(const finite_automata::unweighted_u32::dfa::DFA& dfa,
                                                         Phase phase);

}  // namespace zorvane::parser_dwa::templates::admissibility

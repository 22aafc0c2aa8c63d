// Dense binary exclusion: the DFA of the strings a left single-group DFA
// accepts and a right one does not, by walking reachable (left, right) pairs
// over shared byte classes with a flat pair table. The right coordinate has
// one extra value, "gone", once the right side can no longer accept.
//
// The result is complete (one group with the given byte set, finalizers,
// futures, byte rows). Declining (none) is normal: DFAs with other than one
// group, with epsilon edges, without states, or a pair table above 40,000,000
// cells; the caller then uses its general construction.
//
// Threads: class rows of the operands run on the pool; the walk is serial.
#pragma once

#include <optional>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

std::optional<DFA> build_dense_binary_exclusion_dfa(const DFA& left, const DFA& right,
                                                    U8Set group_bytes);

}  // namespace zorvane::lexer

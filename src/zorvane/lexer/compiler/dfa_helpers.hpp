// Small utilities over single-group byte DFAs, used by the bounded-repeat
// builders, expression factoring and the product compiler.
//
// A state accepts when its finalizer set has any bit set. All functions are
// pure (except `mark_state_accepting`, which edits its argument), linear in
// states plus transitions, and run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

// Per state: some accepting state is reachable over byte transitions
// (accepting states included). Epsilon edges are ignored.
std::vector<bool> productive_dfa_states(const DFA& dfa);
// The start does not accept and no accepting state moves to a productive
// state: no matched word extends into another. False for a DFA without states.
bool dfa_is_nonnullable_and_prefix_free(const DFA& dfa);
// Adds group 0 to the state's finalizers and possible futures (a state id
// past the state count changes nothing but the group capacity).
void mark_state_accepting(DFA& dfa, uint32_t state);
// The DFA that reads `prefix` first: prefix states 0..k-1, then the input's
// states shifted by k (epsilon edges and group byte sets not carried over).
DFA prepend_literal_prefix_to_dfa(std::span<const uint8_t> prefix, DFA dfa);
// The first non-accepting state whose 256 transitions all lead to itself.
std::optional<uint32_t> explicit_dead_sink_state(const DFA& dfa);
// Same groups and byte sets, same states in the same order with equal
// transitions, epsilon lists, finalizers and futures (no renumbering).
bool dfa_has_same_numbered_layout(const DFA& a, const DFA& b);

}  // namespace zorvane::lexer

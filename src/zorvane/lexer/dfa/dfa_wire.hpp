// The saved form of a lexer DFA: a plain wire record whose states have no
// field for epsilon edges. Epsilon edges travel as extra "epsilon metadata"
// wire states after the real states, followed by one trailer state; a DFA
// without epsilon edges is saved as exactly its states.
//
// Record layout (little-endian, no padding):
//   u64 N, then N wire states:
//     CharTransitions (u64 T, T x (u8 byte, u32 target)),
//     finalizers BitSet, possible_future_group_ids BitSet
//   u64 G, then G U8Set records (32 bytes each)
// Wire states, in order, with R real states and M metadata states:
//   0 .. R-1     the real states as held;
//   R .. R+M-1   per real state s with epsilon edges (increasing s), its
//                targets cut into chunks of at most 253; a chunk's row is
//                0 -> 0xFFFFFFFF, 1 -> 0x45505345 ("ESPE"), 2 -> s,
//                3+k -> k-th target; both bit sets empty (no words, length 0);
//   N-1          the trailer, present exactly when M > 0:
//                0 -> 0xFFFFFFFF, 1 -> 0x45505354 ("TSPE"), 2 -> R, 3 -> M.
// Reading checks the trailer and every metadata state (twelve decode
// messages) and refuses real-state transition targets that name no real
// state, so a decoded DFA is always safe to query.
//
// Ownership and threads: plain values and pure functions; nothing shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

// Marker tags of the epsilon metadata rows.
inline constexpr uint32_t kEpsilonEdgeTag = 0x45505345u;     // "ESPE" on the wire
inline constexpr uint32_t kEpsilonTrailerTag = 0x45505354u;  // "TSPE" on the wire
// Targets per metadata state: bytes 3..255.
inline constexpr size_t kEpsilonTargetsPerWireState = 253;

struct DfaStateWire {
  CharTransitions<uint32_t> transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;
};

struct DfaWire {
  std::vector<DfaStateWire> states;
  std::vector<U8Set> group_id_to_u8set;
};

// A transition row wrapped as a wire state with empty bit sets (no words,
// length 0); the writer builds every metadata state and the trailer with it.
DfaStateWire epsilon_wire_state(CharTransitions<uint32_t> transitions);

// Decodes the epsilon metadata at the end of a read state list. Returns the
// decoding message on failure; nullopt when the list holds no epsilon
// metadata (left untouched); otherwise one target list per real state (in
// wire order), and the list is cut down to its R real states.
std::expected<std::optional<std::vector<std::vector<uint32_t>>>, std::string>
decode_epsilon_wire_states(std::vector<DfaStateWire>& states);

// Wire states to a DFA, shared by the record and JSON readers: decodes the
// epsilon metadata and checks every real transition target. Returns the
// decoding message on failure.
std::expected<DFA, std::string> dfa_from_wire(DfaWire wire);

}  // namespace zorvane::lexer

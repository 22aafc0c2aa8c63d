// Shared records of terminal-path classification: the boundary a token can
// cross between two terminals, and the result of every exact stage.
//
// A boundary inside a token b at split position p (1 <= p < len(b)): a lexer
// state exists from which b[0..p) completes a terminal t1, and b[p..), lexed
// from the initial configuration, completes or stays inside a terminal t2
// that may follow t1. Both t1 and t2 are "two-plus". Stages may also follow
// chains (t2 completed inside the token starts a further boundary).
//
// Plain values; no sharing, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::terminal_dwa::classify {

// Terminal id to the terminals that can never directly follow it; a terminal
// without an entry (or with an empty set) may be followed by any terminal.
using DisallowedFollowMap = std::map<uint32_t, lexer::BitSet>;

// True when `second` may directly follow `first` under `map` (null: no map).
inline bool follow_allowed(const DisallowedFollowMap* map, uint32_t first, uint32_t second) {
  if (map == nullptr) return true;
  auto it = map->find(first);
  return it == map->end() || !it->second.contains(second);
}

struct TerminalBoundaryWitness {
  uint32_t token_id = 0;
  std::vector<uint8_t> token_bytes;
  size_t split_position = 0;  // token bytes before the boundary
  size_t terminal_1 = 0;      // completed at the boundary
  size_t terminal_2 = 0;      // lexed after it

  friend bool operator==(const TerminalBoundaryWitness&, const TerminalBoundaryWitness&) = default;
  // "TerminalBoundaryWitness { token_id: 3, token_bytes: [98, 99], split_position: 1, terminal_1: 0,
  // terminal_2: 1 }"
  std::string debug() const;
};

struct ExactTerminalPathTwoPlus {
  // One slot per terminal id: the first boundary recorded that involves it.
  std::vector<std::optional<TerminalBoundaryWitness>> witnesses;
  lexer::BitSet two_plus;

  // The empty result over `terminals` ids.
  static ExactTerminalPathTwoPlus empty(size_t terminals) {
    ExactTerminalPathTwoPlus out;
    out.witnesses.resize(terminals);
    out.two_plus = lexer::BitSet(terminals);
    return out;
  }
  // Fills the empty slots among t1 and t2 with this boundary.
  void record_witness(uint32_t token_id, const uint8_t* bytes, size_t len, size_t split, size_t t1, size_t t2);
};

// "None" or "Some(TerminalBoundaryWitness { .. })".
std::string debug_optional_witness(const std::optional<TerminalBoundaryWitness>& w);

}  // namespace zorvane::terminal_dwa::classify

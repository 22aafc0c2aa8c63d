// The result of every L1 build of one vocabulary partition: the partition's
// local id maps and its two-state terminal DWA, the record the DWA merge
// consumes.
//
// The DWA's start state 0 has one transition per completed terminal,
// labelled with the terminal id, into state 1, whose final weight is the full
// weight; a weight maps each TSID (class of raw lexer states in
// `id_map.tokenizer_states`) to the internal tokens (classes of
// `id_map.vocab_tokens`) that complete that terminal from it.
//
// Plain value, moved between owners; no locking.
#pragma once

#include <array>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::terminal_dwa::l1 {

struct LocalIdMapTerminalDwa {
  artifact::InternalIdMap id_map;
  weighted_automata::DWA dwa;
  // Seven profile values; the first four are milliseconds. The shared
  // finishing step writes scan, automaton build, column compaction and total
  // time; other producers document their own use. Never read by the merge.
  std::array<double, 7> profile{};
};

}  // namespace zorvane::terminal_dwa::l1

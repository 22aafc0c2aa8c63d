// The result of every L1 build of one vocabulary partition: the partition's
// local id maps and its two-state terminal DWA, the record the DWA merge
// consumes (defined with the merge, dwa_merge/types.hpp).
//
// The DWA's start state 0 has one transition per completed terminal,
// labelled with the terminal id, into state 1, whose final weight is the full
// weight; a weight maps each TSID (class of raw lexer states in
// `id_map.tokenizer_states`) to the internal tokens (classes of
// `id_map.vocab_tokens`) that complete that terminal from it.
//
// Profile: the shared finishing step writes scan, automaton build, column
// compaction and total time into the first four slots.
#pragma once

#include "zorvane/dwa_merge/types.hpp"

namespace zorvane::terminal_dwa::l1 {

using dwa_merge::LocalIdMapTerminalDwa;

}  // namespace zorvane::terminal_dwa::l1

// The entry of the L1 branch for one vocabulary partition: the tokens of the
// partition complete at most one terminal, and the branch produces their
// terminal DWA with the internal id map its weights are written in.
//
// Full mode: asks the environment for the implementation plan and runs it.
// Vocabulary-only mode: computes only the token classes and returns an
// automaton with a start state and no transitions; its tokenizer-state map
// is the seed map, or the identity over the lexer's states.
//
// Absent means the partition contributes no L1 terminal DWA. Panics of the
// implementations propagate unchanged. Runs on the caller's branch thread.
#pragma once

#include <optional>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1 {

// Every original id whose entry is unmapped, ascending, gets the next class
// id and a class of its own (it is the representative). Only ids inside the
// map's original-to-internal array are considered.
void complete_with_continuation_singletons(artifact::ManyToOneIdMap& map);

// `request.vocab_only` selects the vocabulary-only mode.
std::optional<LocalIdMapTerminalDwa> build_l1_id_map_and_terminal_dwa_mode(const L1BuildInput& request,
                                                                           bool complete_continuation_singletons);

}  // namespace zorvane::terminal_dwa::l1

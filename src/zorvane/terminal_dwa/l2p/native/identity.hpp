// Validation of two identity-refinement results of one partition: their id
// maps must be equal field by field and their terminal DWAs isomorphic as
// graphs. Any difference aborts the compile as a broken internal invariant
// (the message shows both values, or for the DWAs "direct identity changed
// the ordinary terminal graph: \"<first difference>\""). Only reads its
// inputs; may run on any thread.
#pragma once

#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l2p::native_identity {

void validate(const l1::LocalIdMapTerminalDwa& first, const l1::LocalIdMapTerminalDwa& second);

}  // namespace zorvane::terminal_dwa::l2p::native_identity

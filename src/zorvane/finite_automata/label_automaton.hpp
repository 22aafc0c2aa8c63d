// Shared vocabulary of the small label automata (`unweighted_u32`): edges
// carry signed 32-bit labels, states are numbered by unsigned 32-bit ids.
// Grammar transforms, terminal templates and the template parser backend
// build these automata; the lexer's byte automata are a different family.
//
// This header holds the id types that the DFA and the NFA share. Everything here is a plain value or a pure function: no state,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvane::finite_automata::unweighted_u32 {

using Label = int32_t;
using StateId = uint32_t;

// The largest u32; marks "no state" in renumbering maps.
inline constexpr StateId kNoState = 0xFFFFFFFFu;

}  // namespace zorvane::finite_automata::unweighted_u32

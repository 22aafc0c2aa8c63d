// Topological orders of commit-template automata, the shared first step of
// every prepared template program (push words, push DAG, input cursor, phase
// ranks). A commit template is validated acyclic before decoding, but these
// programs are also prepared from unvalidated templates, so a cycle or an edge
// to a missing state is an answer ("no order"), never a failure.
//
// Cost: O(states + edges). Pure functions over immutable input; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"

namespace zorvane::runtime::commit::template_programs {

using artifact::CommitTemplateDfas;
using artifact::LabelDfa;

// The PUSH label bit: a pushed symbol is the label with this bit cleared.
inline constexpr uint32_t kPushBit = 0x80000000u;
// The POP default label: every top symbol without an edge of its own.
inline constexpr int32_t kDefaultLabel = 0x7FFFFFFE;

// The three phases of a template run, in the order a run passes them.
enum class Phase : uint8_t { Pop, Read, Push };

namespace single_cursor {
// Kahn's sort: states of in-degree 0 in ascending index, then targets as
// their in-degree reaches 0, edges taken in label order. None for a start
// state out of range (a DFA without states orders as empty only with start
// 0), an edge to a missing state, or a cycle.
std::optional<std::vector<uint32_t>> order(const LabelDfa& dfa);
}  // namespace single_cursor

// The template's three phase automata order, each phase's labels of the kind
// the phase needs (POP: non-negative, default allowed; READ: non-negative,
// no default; PUSH: highest bit set).
bool phase_labels_well_formed(const CommitTemplateDfas& templ);

}  // namespace zorvane::runtime::commit::template_programs

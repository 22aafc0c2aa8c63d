// The residual kernel's entry: the one call through which the projected
// builder hands a partition to the residual projected kernel (the kernel
// that scans the vocabulary as a residual automaton instead of a trie).
//
// Callers: the kernel choice of `projected::build` (full mode, with the
// switch back to the finite kernel allowed), the finite kernel after a
// budget abort (full mode, switch disallowed), and the vocabulary-only
// routing and the finite vocabulary-only twin (vocabulary-only mode, with
// their switch count).
//
// An outcome may be `declined`: the residual kernel is not available for
// this request. The caller then finishes with the finite kernel without
// budgets, which gives the same result more slowly. The residual kernel
// (residual_kernel.cpp) never declines.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1::projected {

struct ResidualRequest {
  enum class Mode { Full, VocabOnly };
  Mode mode = Mode::Full;
  // Full mode: whether the residual kernel may hand the partition back to
  // the finite kernel (precheck, switch threshold).
  bool allow_finite_switch = true;
  // Vocabulary-only mode: the configuration count above which it switches
  // to the finite twin (none: never).
  std::optional<uint64_t> switch_states;
};

struct ResidualOutcome {
  bool declined = false;
  std::optional<LocalIdMapTerminalDwa> dwa;         // full mode
  std::optional<ProjectedVocabEquivalence> vocab;   // vocabulary-only mode
};

// The residual kernel's entry.
ResidualOutcome residual_kernel_entry(const L1BuildInput& input, const ResidualRequest& request);

}  // namespace zorvane::terminal_dwa::l1::projected

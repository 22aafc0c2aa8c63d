// Token classes of a partition's L1 behaviour without an automaton: two
// tokens share a class exactly when they reach the same signature from every
// start configuration of the partition's lexer. Routes the partition to the
// vocabulary-only twin of the finite kernel or of the residual kernel.
//
// No result for an empty vocabulary (or when the chosen twin gives none).
// Runs on the caller's worker; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"

namespace zorvane::terminal_dwa::l1::projected {

struct ProjectedVocabEquivalence {
  artifact::ManyToOneIdMap token_map;
  const char* kernel = "finite_projected";  // or "residual_projected"
  uint64_t state_count = 0;
  uint64_t classes = 0;
  double prep_ms = 0;
  double scan_ms = 0;
  double second_scan_ms = 0;
  double compact_ms = 0;
  double total_ms = 0;
  uint64_t run_events = 0;
  uint64_t referenced_runs = 0;
};

std::optional<ProjectedVocabEquivalence> build_projected_vocab_equivalence(const L1BuildInput& input);
std::optional<ProjectedVocabEquivalence> build_finite_projected_vocab_only(const L1BuildInput& input, bool unbounded);
// (summed signature lengths of the start states, whether they passed `limit`).
std::pair<uint64_t, bool> projected_root_membership_precheck(const L1BuildInput& input, uint64_t limit);
std::optional<uint64_t> vocab_only_residual_finite_switch_states(const L1BuildInput& input);

}  // namespace zorvane::terminal_dwa::l1::projected

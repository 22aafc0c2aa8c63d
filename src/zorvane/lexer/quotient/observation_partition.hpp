// Terminal observation partitions: for one terminal t, the tokenizer's
// states grouped into classes that behave alike for t: whatever bytes
// follow, two states of one class match t at the same moments and lose it at
// the same moments. Class 0 means t can no longer occur; classes from 1 up.
//
// The observation of a state (or a set of states) is 2 when t is in its
// finalizers (any member's), plus 1 when t is in its futures.
//
// `exact_terminal_observation_partition` explores the part of the lexer that
// is still live for t and refines it to the coarsest partition that respects
// the observation. With a scalar dispatch root for t it explores the root's
// component state by state and refines with Hopcroft; live states outside
// the exploration each get a class of their own above the refined ones.
// Without a root it explores epsilon-closed projected state sets and refines
// by Moore rounds. Both answer nothing past `max_states` explored states or
// sets, past `max_work` units of work, or when numbering would overflow u32;
// also for a terminal past the count or zero limits.
//
// `terminal_residual_coordinate_observation_partition` reads classes off the
// terminal residual coordinates; this tokenizer build never carries them, so
// it always answers nothing and callers fall back to the exact partition.
//
// Pure functions of a shared tokenizer; any thread, no threads started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvane::lexer {

class Tokenizer;

struct ExactObservationPartition {
  std::vector<uint32_t> classes;  // one per physical state
  size_t explored = 0;            // states (first method) or state sets (second)
  size_t rounds = 0;              // refinement rounds of the second method; 0 for the first
  friend bool operator==(const ExactObservationPartition&, const ExactObservationPartition&) = default;
};

struct ResidualObservationPartition {
  std::vector<uint32_t> classes;
  size_t class_count = 0;
  bool merged = false;  // two states share one residual state
};

std::optional<ExactObservationPartition> exact_terminal_observation_partition(const Tokenizer& tokenizer,
                                                                              uint32_t terminal,
                                                                              size_t max_states,
                                                                              size_t max_work);

std::optional<ResidualObservationPartition> terminal_residual_coordinate_observation_partition(
    const Tokenizer& tokenizer, uint32_t terminal);

}  // namespace zorvane::lexer

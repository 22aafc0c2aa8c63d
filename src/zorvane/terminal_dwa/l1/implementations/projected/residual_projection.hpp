// The middle of the residual kernel, apart from the build-input record and
// the finishing step: explore the lexer as a machine over projected
// configurations (or take the direct terminal residual machine), minimise
// it, and classify the distinct tokens backwards into sparse terminal rows.
//
// Outcomes: the rows; a hand-off to the finite kernel (the configuration
// count passed the switch threshold, or passed the maximum during
// expansion); or a resource limit (more configurations than the maximum
// right after the roots), which the caller reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_grouped.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_token_classes.hpp"

namespace zorvane::terminal_dwa::l1::projected {

struct ResidualProjectionInput {
  std::string_view partition;
  const lexer::Tokenizer* tokenizer = nullptr;
  std::span<const uint8_t> active_terminal_flags;
  std::span<const uint32_t> transition_table;
  const artifact::ManyToOneIdMap* tokenizer_state_map = nullptr;
  bool skip_unmapped_states = false;
  // Byte classes: representative bytes (symbol i is position i) and the
  // representative of every byte; the relevant bytes the tokens use.
  std::span<const uint8_t> representative_bytes;
  std::array<uint8_t, 256> byte_representative{};
  std::span<const uint8_t> relevant_bytes;
  size_t switch_threshold = SIZE_MAX;  // SIZE_MAX: never hand to the finite kernel
  size_t max_states = 2000000;
  bool try_direct = false;
  bool grouped_minimize = true;
  bool profile = false;
  // The vocabulary-only twin: the switch and the limit also apply to the
  // direct machine, both only hand off (no resource limit), and the switch
  // prints no line.
  bool vocab_only = false;
};

enum class ResidualProjectionOutcome { Rows, SwitchToFinite, ResourceLimit };

struct ResidualProjection {
  ResidualProjectionOutcome outcome = ResidualProjectionOutcome::Rows;
  size_t configurations = 0;  // at the moment of a hand-off or limit
  size_t roots_configurations = 0;  // interned by the root rows
  bool direct = false;
  std::optional<Projected> scanner;
  SparseRoots roots;  // mapped to minimised states
  Minimized minimized;
  GroupedMinimized grouped;  // statistics only (its `minimized` is moved out); zero when not run
  size_t expanded = 0;
  double new_ms = 0, roots_ms = 0, expand_ms = 0, project_ms = 0, minimize_ms = 0;
};

// Steps up to the minimised machine and the mapped roots.
ResidualProjection project_residual_machine(const ResidualProjectionInput& input);

}  // namespace zorvane::terminal_dwa::l1::projected

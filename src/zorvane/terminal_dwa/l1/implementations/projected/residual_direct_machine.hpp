// Direct terminal residual machines: the residual kernel's machine built
// from the tokenizer's terminal residual coordinates instead of by exploring
// configurations. Every active terminal has its own DFA there and every
// lexer state lists where it stands in them. One local machine per active
// terminal (the DFA states from which the terminal can still be matched,
// over the symbol alphabet, minimised when small) is placed side by side;
// the root row of a lexer state holds, per active terminal, the machine
// state its epsilon closure reaches through the coordinates.
//
// The result has the scanner's form, every expansion filled: each active
// terminal is its own group (its position among the active terminals), each
// machine state a one-state configuration (that position, local index).
// Returns nothing when a precondition fails (no coordinates, mismatched
// offsets, a terminal without DFA or group, a closure whose states sit in
// two different classes of one terminal); the kernel then explores instead.
//
// Local machines run in parallel on the current worker pool for larger
// inputs; results do not depend on scheduling.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_scanner.hpp"

namespace zorvane::terminal_dwa::l1::projected {

struct DirectLocalResidual {
  std::vector<uint32_t> state_map;  // local state per DFA state, kNoTarget when dead for the terminal
  ProjectedEdges edges;             // the local machine
  double elapsed_ms = 0;
};

// `byte_to_symbol`: alphabet position of each alphabet byte, 0xFF elsewhere.
DirectLocalResidual build_direct_local_residual(const lexer::DFA& dfa, uint32_t group,
                                                std::span<const uint8_t> alphabet,
                                                const std::array<uint8_t, 256>& byte_to_symbol);

struct DirectResidualMachine {
  Projected scanner;
  SparseRoots roots;
};

// `alphabet`: one representative byte per class, ascending.
std::optional<DirectResidualMachine> build_direct_terminal_residual_machine(
    std::string_view partition, const lexer::Tokenizer& tokenizer, std::span<const uint8_t> active_terminal_flags,
    std::span<const uint32_t> transition_table, std::span<const uint8_t> alphabet);

}  // namespace zorvane::terminal_dwa::l1::projected

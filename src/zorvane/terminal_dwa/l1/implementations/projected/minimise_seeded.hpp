// Exact minimisation of a partial deterministic machine over a small symbol
// alphabet, refining optional seed blocks (Hopcroft-style partition
// refinement). The projected L1 builder's residual kernels, its direct
// terminal machines and its grouped minimisers all end in this pass.
//
// Machine. One edge list per state, states 0..n-1; an edge is (symbol,
// target) with the symbol a position in the caller's alphabet (one
// representative byte per byte class, at most 256). At most one edge per
// state and symbol. A missing edge is observable: a state with an edge on a
// symbol never merges with one without.
//
// Result. `Minimized`: the class of every state; one row per symbol with the
// class reached from every class (kNoTarget where the class has no edge);
// the byte-to-symbol table; the class count and the refinement pops. Seed
// blocks keep their ids, each split takes the next id; the representative
// of a class is its smallest state.
//
// Preconditions are the caller's: symbols below A, targets below n, seeds as
// long as the machine and dense. Breaking them is an internal invariant
// failure. Runs on the calling thread; the profile switch is read per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zorvane::terminal_dwa::l1::projected {

// A missing transition or an unmapped state.
inline constexpr uint32_t kNoTarget = 0xFFFFFFFFu;

// (symbol, target): the symbol is a position in the caller's alphabet.
using ProjectedEdge = std::pair<uint8_t, uint32_t>;
using ProjectedEdges = std::vector<std::vector<ProjectedEdge>>;

struct Minimized {
  std::vector<uint32_t> state_map;               // class of every state
  std::vector<std::vector<uint32_t>> transitions;  // A rows, one entry per class
  std::array<uint8_t, 256> symbol_of_byte{};     // alphabet position of each byte; 0 elsewhere
  size_t class_count = 0;
  size_t pops = 0;
};

// The 256-entry table of alphabet positions: byte alphabet[i] maps to i (the
// last position for a repeated byte), every other byte to 0.
std::array<uint8_t, 256> alphabet_symbol_table(std::span<const uint8_t> alphabet);

// The coarsest transition-compatible partition refining `seeds` (one block
// when absent).
Minimized minimize_seeded(const ProjectedEdges& edges, std::span<const uint8_t> alphabet,
                          std::optional<std::span<const uint32_t>> seeds);

// The partition `block_of` (its blocks, non-empty, in `blocks`) as the
// state map and class count of `out`, and the transition rows read off each
// class's representative (its smallest state). Shared by the minimisers'
// output steps.
void fill_minimized(const ProjectedEdges& edges, std::span<const std::vector<uint32_t>> blocks,
                    std::vector<uint32_t> block_of, size_t alphabet_size, Minimized& out);

}  // namespace zorvane::terminal_dwa::l1::projected

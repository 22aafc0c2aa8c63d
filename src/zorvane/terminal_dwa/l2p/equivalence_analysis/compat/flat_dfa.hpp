// Flat analysis views of a deterministic lexer: one row of 256 targets per
// state (kNoTransition = none) plus, per state, the sorted terminal ids it
// matches and the sorted terminal ids still reachable from it.
//
// Only the pieces the state-equivalence analyses read are built here: the
// flat form of a tokenizer (optionally filtered by a terminal mask, which
// also cuts the edges into states the filter leaves without observation),
// the byte grouping by column hashes, and the congruence test of a state map
// on the relevant bytes.
//
// Values are built once and then only read; the transition table is shared
// and immutable, so views may be handed between threads freely.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::terminal_dwa::equivalence {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

struct FlatDfaState {
  std::vector<uint64_t> matched_groups;  // ascending, no duplicates
  std::vector<uint64_t> future_groups;   // ascending, no duplicates; empty = dead
  bool operator==(const FlatDfaState&) const = default;
};

struct TokenizerView {
  std::vector<FlatDfaState> states;
  // states.size() * 256 entries; entry 256*s + b is the target or kNone.
  std::shared_ptr<const std::vector<uint32_t>> transitions;
  uint32_t start = 0;

  uint32_t num_states() const { return static_cast<uint32_t>(states.size()); }
  uint32_t target(uint32_t s, uint8_t b) const { return (*transitions)[size_t{s} * 256 + b]; }

  // Whether `map` is a congruence of the view on the relevant bytes: every
  // member of a class observes like its representative and steps, on every
  // relevant byte, into the representative's target class (both absent is
  // equal).
  static bool is_relevant_byte_congruent(const TokenizerView& view,
                                         const artifact::ManyToOneIdMap& map,
                                         const std::array<bool, 256>& relevant);

  // One state per class of `map` (a map over this view's states), built from
  // each class's representative row; classes left without observation become
  // dead. Assumes `map` is a congruence. Unwinds with "invalid quotient
  // representative", "quotient target must be mapped" or "quotient start
  // state must be mapped" when the map does not cover the view.
  static TokenizerView quotient_by_state_map(const TokenizerView& view, const artifact::ManyToOneIdMap& map);
};

// Terminal t passes a mask when t < mask.size() and mask[t].
using TerminalMask = std::span<const bool>;

struct FlatDfa {
  // One view state per raw state (ids equal), start 0. Unwinds when the
  // tokenizer has epsilon edges: the flat form would lose them.
  static TokenizerView from_tokenizer(const lexer::Tokenizer& tokenizer);
  // Only terminals passing the mask are listed; edges out of and into
  // states left without any listed terminal are removed.
  static TokenizerView from_tokenizer_filtered(const lexer::Tokenizer& tokenizer, TerminalMask mask);
  // Group lists from the tokenizer; `table` (num_states * 256 entries, the
  // tokenizer's flat table) is shared as is, or projected through the mask.
  // A table of another length unwinds.
  static TokenizerView from_flat_trans(const lexer::Tokenizer& tokenizer,
                                       std::shared_ptr<const std::vector<uint32_t>> table);
  static TokenizerView from_flat_trans_filtered(const lexer::Tokenizer& tokenizer, TerminalMask mask,
                                                std::span<const uint32_t> table);
};

// Byte classes of a view by column hashes over its whole table (classes
// numbered by ascending hash).
std::array<uint8_t, 256> compute_byte_classes(const TokenizerView& view);

// Byte classes of the raw flat table as seen through `mask`: rows of states
// without a passing terminal, and edges into them, count as missing. Classes
// are numbered by their smallest byte. `table` must hold num_states * 256.
std::array<uint8_t, 256> compute_active_physical_byte_classes_from_flat_trans(const lexer::Tokenizer& tokenizer,
                                                                              TerminalMask mask,
                                                                              std::span<const uint32_t> table);

// Copy of `table` in which states without observation (both lists empty)
// lose every edge, and every edge into such a state is removed.
std::shared_ptr<const std::vector<uint32_t>> project_filtered_transition_topology(
    std::span<const FlatDfaState> states, std::span<const uint32_t> table);

// Two bytes share a class exactly when their columns of `table` (n rows of
// 256) are equal. Bytes are visited in order of `hashes`; classes are dense
// from 0.
void byte_classes_from_column_hashes(std::array<uint8_t, 256>& out, std::span<const uint32_t> table,
                                     size_t n, const std::array<uint64_t, 256>& hashes);

}  // namespace zorvane::terminal_dwa::equivalence

// The inputs of one partition's L1 build, assembled by the L1 branch entry
// (and, for token classes only, by the partition vocabulary-equivalence
// driver) and handed by reference to every L1 implementation.
//
// It holds only borrowed views, numbers and flags: everything it points to
// must outlive the build, and copying the record is free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::l1 {

struct L1IdentityVocabOrder;

struct L1BuildInput {
  // Label of the partition ("p1", "single_terminal_global", ...); compared
  // literally by the named-partition rules and printed in profile lines.
  std::string_view partition;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  // Terminal count T of the grammar served: the label space of the DWA.
  uint32_t num_terminals = 0;
  // One byte per terminal id, non-zero for a terminal active in this
  // partition; ids at or past the end count as inactive.
  std::span<const uint8_t> active_terminal_flags;
  // State-major transitions (build_flat_transition_table): 256 entries per
  // lexer state, kNoTransition where there is none.
  std::span<const uint32_t> transition_table;
  // The same transitions byte-major (entry byte * states + state), optional.
  std::optional<std::span<const uint32_t>> flat_transitions;
  // Optional classes of raw tokenizer states that seed the L1 classes.
  const artifact::ManyToOneIdMap* tokenizer_state_map = nullptr;
  // The states `tokenizer_state_map` leaves unmapped lie outside the exact
  // initial-state domain and get no row.
  bool skip_unmapped_states = false;
  // Token classes only.
  bool vocab_only = false;
  // A caller-supplied identity order (for instance the parent vocabulary's).
  const L1IdentityVocabOrder* identity_order = nullptr;

  uint32_t num_states() const { return tokenizer->num_states(); }
  bool terminal_active(uint64_t t) const { return t < active_terminal_flags.size() && active_terminal_flags[t] != 0; }
};

}  // namespace zorvane::terminal_dwa::l1

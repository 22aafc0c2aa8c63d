// Flat transition tables of the dense full-walk kernels: borrowed views of
// the dynamic-mask vocabulary's full-walk record (`Flat16Transitions` /
// `Flat32Transitions`), one row of 256 entries per mask-tokenizer state.
//
// Entry encoding (Entry = u16 for FullWalkFlat16, u32 for FullWalkFlat32):
//   all ones                dead: the state has no transition on the byte;
//   top bit clear           plain: the low bits are the target state, which
//                           matches no terminal;
//   top bit set, not dead   flagged: the target matches at least one terminal.
// A dead entry has the flag bit set too, so every reader tests for the dead
// value before the flag (`flagged` does). Targets stay below 0x7FFF (16-bit)
// or 0x7FFFFFFF (32-bit): the 16-bit form is only built below 32768 states,
// the 32-bit one up to 65536, so no live entry equals the dead value.
// `widened` gives the common u32 form of both widths (0xFFFFFFFF dead, bit
// 31 the flag, low 31 bits the target), which the two-branch and triple
// steps compare across widths.
//
// The companion arrays (per state: finaliser code, continue flag) come from
// the same record and travel beside the view (`FullWalkFlatFinalizers`).
//
// `from_record` checks the record's shape (rows a whole number of 256-entry
// rows, companions one entry per row) in constant time: a record that
// disagrees with itself gives no view and the caller walks another way.
// Every live target is a row by construction (the only builder,
// `flat16_for` / `flat32_for`, writes the tokenizer's own targets), and the
// walks check that the rows count the walk tokenizer's states, so the hot
// reads below need no range test. (Scanning every entry here instead would
// cost more than a whole walk on large lexers.)
//
// Ownership: views borrow the record's shared arrays, copy nothing and must
// not outlive the record. Threads: read-only, any number of walks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_mask/fast_tokenizer_transitions.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime::full_walk_dense {

using lexer::BitSet;
using lexer::U8Set;

inline constexpr uint32_t kWidenedDead = 0xFFFFFFFFu;
inline constexpr uint32_t kWidenedFlag = 0x80000000u;
inline constexpr uint32_t kWidenedTargetMask = 0x7FFFFFFFu;

// Per-state terminal metadata of a flat record (one entry per row).
struct FullWalkFlatFinalizers {
  std::span<const uint32_t> finalizer_code;             // kNoFinalizer / kManyFinalizers / the terminal
  std::span<const uint8_t> single_finalizer_continues;  // 0 or 1
};

// Bytes on which a state's row leads back to the state itself, split by the
// entry's flag.
struct FullWalkIdentityByteClasses {
  U8Set identity_bytes;        // self-loop, flag clear
  U8Set identity_final_bytes;  // self-loop, flag set
  friend bool operator==(const FullWalkIdentityByteClasses&, const FullWalkIdentityByteClasses&) = default;
};

using FlatTerminals = absl::InlinedVector<uint32_t, 4>;

template <class Entry>
class FullWalkFlatRows {
  static_assert(sizeof(Entry) == 2 || sizeof(Entry) == 4);

 public:
  using entry_type = Entry;
  static constexpr Entry kDead = static_cast<Entry>(~Entry{0});
  static constexpr Entry kFlag = static_cast<Entry>(Entry{1} << (sizeof(Entry) * 8 - 1));
  static constexpr Entry kTargetMask = static_cast<Entry>(kFlag - 1);

  FullWalkFlatRows() = default;
  // Takes the rows as they come (no check); see `from_record`.
  explicit FullWalkFlatRows(std::span<const Entry> transitions) : transitions_(transitions) {}

  // The view and its companions when `record` holds this width with a
  // consistent shape (see the file comment); none otherwise.
  static std::optional<std::pair<FullWalkFlatRows, FullWalkFlatFinalizers>> from_record(
      const FastTokenizerTransitions& record);

  uint32_t state_count() const { return static_cast<uint32_t>(transitions_.size() / 256); }
  std::span<const Entry> transitions() const { return transitions_; }

  Entry entry(uint32_t state, uint8_t byte) const { return transitions_[(size_t{state} << 8) | byte]; }
  static bool dead(Entry e) { return e == kDead; }
  // Meaningful on any entry: a dead entry is not flagged.
  static bool flagged(Entry e) { return e != kDead && (e & kFlag) != 0; }
  static uint32_t target(Entry e) { return static_cast<uint32_t>(e & kTargetMask); }
  static uint32_t widen(Entry e) {
    if (e == kDead) return kWidenedDead;
    return static_cast<uint32_t>(e & kTargetMask) | ((e & kFlag) != 0 ? kWidenedFlag : 0u);
  }
  uint32_t widened(uint32_t state, uint8_t byte) const { return widen(entry(state, byte)); }

  // The row scan of `state`: its self-loop bytes by flag (always present).
  FullWalkIdentityByteClasses proven_identity_byte_classes(uint32_t state) const;
  // Bytes with a live entry.
  U8Set next_bytes(uint32_t state) const;

 private:
  std::span<const Entry> transitions_;
};

using FullWalkFlat16 = FullWalkFlatRows<uint16_t>;
using FullWalkFlat32 = FullWalkFlatRows<uint32_t>;

// ---- Terminal questions of a flat state, answered from the companions and
// the tokenizer the rows were built from.

// The terminals matched at `state`: the finaliser code when it names one,
// the tokenizer's list when it says several, nothing when none.
FlatTerminals flat_matched_terminals(const lexer::Tokenizer& tokenizer, const FullWalkFlatFinalizers& meta,
                                     uint32_t state);
bool flat_future_contains(const lexer::Tokenizer& tokenizer, uint32_t state, uint32_t terminal);
// Over the words both sets hold; an empty set on either side gives false.
bool flat_future_intersects(const lexer::Tokenizer& tokenizer, uint32_t state, const BitSet& terminals);

extern template class FullWalkFlatRows<uint16_t>;
extern template class FullWalkFlatRows<uint32_t>;

}  // namespace zorvane::runtime::full_walk_dense

// Packed tables of the tokenizer: integer arrays held either owned (a shared
// immutable vector) or backed (a view into the byte buffer of a loaded
// artifact), packed transition rows, and packed per-state metadata.
//
// Backed views. A view is (backing, start, len): element i of width w bytes
// is buffer bytes start + w*i .. start + w*i + w - 1, little-endian, no
// padding, no alignment. Every read re-checks the element against the buffer
// (overflow-checked), so a view that leaves its buffer answers absent rather
// than reading past it; loaders check each view's extent once anyway.
//
// Transition rows. Row r of `PackedRuntimeTransitions` is positions
// byte_offsets[r] .. byte_offsets[r + 1] of `bytes` and `targets`, bytes
// strictly ascending. A row that runs backwards or past its arrays answers
// no transition.
//
// Metadata. Finalizer and future sets are deduplicated into rows; each state
// carries a row id. Epsilon edges are listed for the states that have them.
//
// Ownership and threads: everything is immutable after construction and
// shared by reference count; copies share storage; read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/tokenizer/compressed_transition_segment.hpp"

namespace zorvane::lexer {

// The shared buffer of a loaded artifact; backed views keep it alive.
using ArtifactBacking = std::shared_ptr<const std::vector<uint8_t>>;

struct BackedView {
  ArtifactBacking backing;
  size_t start = 0;
  size_t len = 0;  // elements, not bytes

  // Byte offset of element i of width w when it lies inside the buffer.
  std::optional<size_t> element_offset(size_t i, size_t w) const;
  // Whether start + w*len fits the buffer (overflow-checked).
  bool extent_fits(size_t w) const;
  std::string debug() const;
};

// Unsigned integers of width 1, 2 or 4, owned or backed. Serves both the
// row-id arrays (all three widths) and the transition targets (2 and 4).
class PackedUints {
 public:
  enum class Kind : uint8_t { U8, U16, U32, BackedU8, BackedU16, BackedU32 };

  PackedUints() : kind_(Kind::U8), u8_(std::make_shared<const std::vector<uint8_t>>()) {}
  static PackedUints owned_u8(std::vector<uint8_t> v);
  static PackedUints owned_u16(std::vector<uint16_t> v);
  static PackedUints owned_u32(std::vector<uint32_t> v);
  // Width 1, 2 or 4; anything else is a broken invariant of the caller.
  static PackedUints backed(size_t width, BackedView view);

  Kind kind() const { return kind_; }
  bool is_backed() const { return kind_ >= Kind::BackedU8; }
  size_t width() const;
  size_t size() const;
  std::optional<uint32_t> get(size_t pos) const;
  // Every element strictly below `bound`; a backed view that does not fit
  // its buffer answers false.
  bool all_lt(size_t bound) const;
  // The element bytes as stored (owned: the vector's bytes; backed: the
  // buffer range); absent for a backed view that does not fit.
  std::optional<std::span<const uint8_t>> le_bytes() const;
  const BackedView* view() const { return is_backed() ? &view_ : nullptr; }
  // "U16([1, 2])" or "BackedU16 { backing: .., start: 3, len: 2 }".
  std::string debug() const;

 private:
  Kind kind_;
  std::shared_ptr<const std::vector<uint8_t>> u8_;
  std::shared_ptr<const std::vector<uint16_t>> u16_;
  std::shared_ptr<const std::vector<uint32_t>> u32_;
  BackedView view_;
};

using PackedRowIds = PackedUints;
using PackedRuntimeTargets = PackedUints;

// Row ids of `row_count` rows in the narrowest width that holds them:
// 1 byte up to 256 rows, 2 bytes up to 65536, else 4.
PackedRowIds packed_row_ids_from_u32(std::vector<uint32_t> ids, size_t row_count);

class PackedI16Values {
 public:
  PackedI16Values() : owned_(std::make_shared<const std::vector<int16_t>>()) {}
  static PackedI16Values owned(std::vector<int16_t> v);
  static PackedI16Values backed(BackedView view);
  bool is_backed() const { return owned_ == nullptr; }
  size_t size() const { return owned_ ? owned_->size() : view_.len; }
  std::optional<int16_t> get(size_t i) const;
  // Backed: the 2*len stored bytes when the view fits; owned: absent.
  std::optional<std::span<const uint8_t>> backed_le_bytes() const;
  std::string debug() const;

 private:
  std::shared_ptr<const std::vector<int16_t>> owned_;
  BackedView view_;
};

class PackedRuntimeBytes {
 public:
  PackedRuntimeBytes() : owned_(std::make_shared<const std::vector<uint8_t>>()) {}
  static PackedRuntimeBytes owned(std::vector<uint8_t> v);
  static PackedRuntimeBytes backed(BackedView view);
  bool is_backed() const { return owned_ == nullptr; }
  size_t size() const { return owned_ ? owned_->size() : view_.len; }
  // The whole array; a backed view that does not fit its buffer reads as
  // empty (loaders never create one).
  std::span<const uint8_t> slice() const;
  std::string debug() const;

 private:
  std::shared_ptr<const std::vector<uint8_t>> owned_;
  BackedView view_;
};

struct PackedRuntimeTransitions {
  std::shared_ptr<const std::vector<uint32_t>> byte_offsets;
  PackedRuntimeBytes bytes;
  PackedRuntimeTargets targets;

  size_t row_count() const {
    return byte_offsets && !byte_offsets->empty() ? byte_offsets->size() - 1 : 0;
  }
  // [lo, hi) of row r when the row is consistent with both arrays.
  std::optional<std::pair<uint32_t, uint32_t>> row_range(size_t r) const;
  // The stored target of byte b in row r; absent without one.
  std::optional<uint32_t> lookup(size_t r, uint8_t b) const;
  std::string debug() const;
};

struct PackedTokenizerMetadata {
  uint32_t state_count = 0;
  PackedRowIds finalizer_row_ids;
  std::shared_ptr<const std::vector<BitSet>> finalizer_rows;
  std::shared_ptr<const std::vector<std::vector<uint32_t>>> finalizer_lists;
  PackedRowIds future_row_ids;
  std::shared_ptr<const std::vector<BitSet>> future_rows;
  std::shared_ptr<const std::vector<uint32_t>> epsilon_states;
  std::shared_ptr<const std::vector<uint32_t>> epsilon_offsets;
  std::shared_ptr<const std::vector<uint32_t>> epsilon_target_values;  // all targets, state after state

  const BitSet* finalizer_set(uint32_t state) const;
  const BitSet* future_set(uint32_t state) const;
  const std::vector<uint32_t>* finalizer_list(uint32_t state) const;
  // Empty for an unlisted state or an inconsistent range.
  std::span<const uint32_t> epsilon_targets(uint32_t state) const;
  bool has_epsilon_edges() const { return epsilon_states && !epsilon_states->empty(); }
  // Every terminal moved up by `offset` inside a space of `domain` ids;
  // unwinds (internal invariant) with "packed tokenizer terminal offset
  // overflow" or "rebased packed tokenizer terminal exceeds merged domain".
  std::shared_ptr<const PackedTokenizerMetadata> rebased_terminals(uint32_t offset, uint32_t domain) const;
  std::string debug() const;
};

// A run of states stored by byte class with shared rows: local state l uses
// row row_ids[l]; an entry (class c, delta d) sends every byte of class c
// to l + d. Delta -32768 marks an entry whose delta is in the overflow table.
// Lookups never trust the tables: a missing row, delta or class, or a target
// outside the segment, answers no transition.
struct PackedCompressedTransitionSegment {
  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  PackedRuntimeBytes byte_to_class;  // 256 entries
  std::shared_ptr<const std::vector<SharedByteList>> class_members;
  PackedRowIds row_ids;
  std::shared_ptr<const std::vector<uint32_t>> row_offsets;
  PackedRuntimeBytes classes;
  PackedI16Values deltas;
  std::shared_ptr<const std::vector<uint32_t>> overflow_indices;
  std::shared_ptr<const std::vector<int32_t>> overflow_deltas;
  uint64_t expanded_transition_count = 0;

  bool holds(uint32_t state) const { return state >= state_offset && state - state_offset < state_count; }
  // Entry positions [lo, hi) of the state's row when consistent.
  std::optional<std::pair<uint32_t, uint32_t>> row_of(uint32_t state) const;
  std::optional<int32_t> delta(size_t entry) const;
  std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const;
  size_t transition_count(uint32_t state) const;
  // All 256 entries, 0xFFFFFFFF where there is no transition.
  void fill_transition_row(uint32_t state, std::array<uint32_t, 256>& row) const;
  // One row per state with local targets; unwinds (internal invariant) with
  // "validated packed segment covers every state", "validated packed segment
  // has every delta", "packed segment target must remain in its component"
  // or "compressed segment entry count exceeds u32".
  CompressedTransitionSegment to_compressed_segment() const;
  std::string debug() const;
};

// The delta-row form of a compressed segment; absent when it cannot be
// packed (2^31 states or more, 256 classes or more, a delta beyond i32, more
// entries than u32 counts).
struct PackedSegmentBuild {
  std::vector<uint32_t> row_ids;
  std::vector<uint32_t> row_offsets;
  std::vector<uint8_t> classes;
  std::vector<int16_t> deltas;
  std::vector<uint32_t> overflow_indices;
  std::vector<int32_t> overflow_deltas;
};
std::optional<PackedSegmentBuild> packed_segment_build(const CompressedTransitionSegment& segment);
// The segment with a build's rows (row ids packed by row count).
PackedCompressedTransitionSegment packed_segment_from_build(const CompressedTransitionSegment& segment,
                                                            PackedSegmentBuild build);

}  // namespace zorvane::lexer

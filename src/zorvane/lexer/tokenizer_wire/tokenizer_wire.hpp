// The saved forms of a tokenizer.
//
// Record forms (util/record.hpp encoding), used inside saved records:
//   - the tokenizer field: an external placeholder byte, the packed artifact
//     or the plain form (DFA record, u32 terminal count, segment list),
//     chosen by two per-thread switches;
//   - the `Tokenizer` record (materialised DFA record, u32 terminal count)
//     and the optional tokenizer (tag byte, then the record);
//   - the compressed segment record and list, the compact artifact and the
//     packed artifact ("TKP1" standalone).
// Byte layouts (flat little-endian tables, no padding):
//   - fast layouts "TKF1" (read only), "TKF2" and "TKF3" (deduplicated
//     metadata appended as a record);
//   - the segment layout "TKS2" (flat tables plus a segment block).
// `from_fast_bytes` is the one reader of every byte layout; it dispatches on
// the magic.
//
// Untrusted input. Every reader checks counts, offsets, ids and lengths
// against the bytes left and the declared sizes before it allocates or
// indexes (overflow-checked arithmetic), and answers a defect with a fixed
// text (layouts) or a Serialization error (records); nothing it builds is
// kept on failure. Segments attached to a loaded tokenizer are always
// checked for inner consistency and order, because stepping trusts them.
//
// Threads: the two switches are per thread; everything else is a pure
// function of its input. Loaded tokenizers share their tables by reference
// count; backed columns keep the artifact buffer alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer::wire {

// ---- Per-thread switches of the tokenizer field ----
// Each setter returns the previous value of this thread's switch.
bool set_compact_artifact_serde(bool on);
bool set_external_artifact_serde(bool on);
bool compact_artifact_serde_enabled();
bool external_artifact_serde_enabled();

// ---- Shared checks ----
// "{name} offsets have length {}, expected {}", "... do not start at zero",
// "... are not monotonic", "... end at Some({}), expected {}".
std::optional<std::string> validate_offsets(std::span<const uint32_t> offsets, uint64_t count,
                                            uint64_t expected_end, std::string_view name);
// The length as u32, or "{name} count exceeds u32".
std::expected<uint32_t, std::string> offset(uint64_t length, std::string_view name);

// ---- Records of the tokenizer's parts ----
void write_compressed_segment(util::RecordWriter& w, const CompressedTransitionSegment& seg);
void write_compressed_segments(util::RecordWriter& w, std::span<const CompressedTransitionSegment> segs);
// Record-level readers: throw util::DecodeError; no consistency checks.
CompressedTransitionSegment read_compressed_segment(util::RecordReader& r);
std::vector<CompressedTransitionSegment> read_compressed_segments(util::RecordReader& r);
// Inner consistency, order and range of segments attached to a tokenizer of
// `state_count` states; the text of the first defect.
std::optional<std::string> check_attached_segments(std::span<const CompressedTransitionSegment> segs,
                                                   uint64_t state_count);

// ---- Tokenizer field (switch-selected) and the Tokenizer record ----
Result<void> serialize_field(const Tokenizer& t, util::RecordWriter& w);
// Throws util::DecodeError.
Tokenizer deserialize_field(util::RecordReader& r);
Result<void> write_tokenizer_record(const Tokenizer& t, util::RecordWriter& w);
Tokenizer read_tokenizer_record(util::RecordReader& r);
Result<void> write_optional_tokenizer(const Tokenizer* t, util::RecordWriter& w);
std::optional<Tokenizer> read_optional_tokenizer(util::RecordReader& r);

// ---- Compact artifact ----
Result<void> compact_serialize(const Tokenizer& t, util::RecordWriter& w);
Tokenizer compact_deserialize(util::RecordReader& r);  // throws util::DecodeError

// ---- Packed artifact ----
Result<void> packed_serialize(const Tokenizer& t, util::RecordWriter& w);
Tokenizer packed_deserialize(util::RecordReader& r);  // throws util::DecodeError
// "TKP1" and the record.
std::vector<uint8_t> to_packed_bytes(const Tokenizer& t);
// One target row: a mode byte (0 plain, 1 zigzag deltas) and LEB128 varints,
// the shorter mode (plain on a tie).
void encode_targets(std::span<const uint32_t> targets, std::vector<uint8_t>& out);
std::optional<std::string> decode_targets_into(std::span<const uint8_t> row, uint64_t count, uint64_t state_bound,
                                               std::vector<uint32_t>& out);

// ---- Packed row ids in byte layouts ----
std::expected<PackedRowIds, std::string> read_packed_row_ids(std::span<const uint8_t> bytes, size_t& position,
                                                             uint64_t count, size_t width,
                                                             const ArtifactBacking& backing,
                                                             size_t backing_offset);
void write_packed_row_ids(std::vector<uint8_t>& out, std::span<const uint32_t> ids, size_t width);
void write_packed_row_ids_any(std::vector<uint8_t>& out, const PackedRowIds& table, size_t width);

// ---- Fast layouts ----
struct FastTokenizerLayout {
  uint64_t states = 0, transitions = 0, epsilons = 0, finalizers = 0, futures = 0;
  uint32_t terminals = 0;
  uint8_t state_id_width = 2, terminal_id_width = 2;
  uint64_t total_len = 0;
  friend bool operator==(const FastTokenizerLayout&, const FastTokenizerLayout&) = default;
};
FastTokenizerLayout fast_layout(const Tokenizer& t, const DFA& dfa);
// Absent when the tokenizer holds compressed segments.
std::optional<FastTokenizerLayout> fast_layout_for_write(const Tokenizer& t);
// Writes TKF2 into `buffer`, which must be exactly `layout.total_len` long.
std::optional<std::string> write_fast_bytes_with_layout(const Tokenizer& t, const FastTokenizerLayout& layout,
                                                        std::span<uint8_t> buffer);
std::vector<uint8_t> to_fast_bytes(const Tokenizer& t);
std::vector<uint8_t> to_fast_bytes_with_packed_metadata(const Tokenizer& t);
void mark_fast_wire_scalar_deterministic_dispatch(std::vector<uint8_t>& bytes);
// Any tokenizer byte layout; everything is copied.
std::expected<Tokenizer, std::string> from_fast_bytes(std::span<const uint8_t> bytes);
// `bytes` must be the range of `backing` at `backing_offset`; the transition
// columns of fast layouts stay in the backing.
std::expected<Tokenizer, std::string> from_fast_bytes_backed(std::span<const uint8_t> bytes,
                                                             const ArtifactBacking& backing,
                                                             size_t backing_offset);

// ---- Segment layout ----
std::vector<uint8_t> to_segment_bytes(const Tokenizer& t);
std::expected<Tokenizer, std::string> from_segment_bytes(std::span<const uint8_t> bytes);

// ---- Giant layout ----
// TKS3 of a tokenizer whose transitions live in compressed segments (or in
// packed compressed segments beside packed metadata); absent when it cannot
// be written so (the caller writes TKS2 instead).
std::optional<std::vector<uint8_t>> build_huge_bytes(const Tokenizer& t);
// Reached through `from_fast_bytes` on "TKS3"; with a backing, the row ids
// and the segments' classes and deltas stay in it.
std::expected<Tokenizer, std::string> from_huge_bytes(std::span<const uint8_t> bytes, const ArtifactBacking& backing,
                                                      size_t backing_offset);

// ---- Compaction ----
// Segmented tokenizers of at most 128 terminals and at least 100000
// segment states get packed compressed segments and packed metadata.
bool compact_large_runtime(Tokenizer& t);
// The tokenizer with packed tables expanded into its automaton and packed
// compressed segments turned back into compressed segments (sorted), for
// the forms that store an automaton and a segment list.
Tokenizer plain_equivalent(const Tokenizer& t);
// Plain tokenizers of at least 3907 states and 1000000 transitions get
// packed rows holding the same transitions; true when changed.
bool compact_large_fast_runtime(Tokenizer& t);

}  // namespace zorvane::lexer::wire

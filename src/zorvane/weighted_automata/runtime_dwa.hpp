// PackedRuntimeDwa: the decode-time view of a deterministic weighted
// automaton (dwa.hpp), the form the decoder reads once per step.
//
// Concept. The view holds no DWA, no Weight and no map: states, rows,
// transitions, weights and token sets live in flat lists indexed by u32 ids.
// A state names a row and optionally a final weight; a row is a slice of
// (label, target, weight id) triples in strictly ascending signed label
// order; a weight id names either the full weight or a geometry (ascending,
// disjoint TSID ranges) whose range k is paired with token-set id
// `weight_token_ids[token_ids_start + k]`; a token-set id names an ascending
// list of disjoint inclusive token-id ranges. Rows, weights, geometries and
// token sets are shared by many users.
//
// Forms. A view is either
//   owned         the u32 pools, rows, states, weights and weight token ids
//                 below, with exactly one token-set store filled (chunks,
//                 flat u32 or u16 ranges, or the shared token sets
//                 themselves), or
//   owned narrow  `owned_narrow` present: 7-byte transitions, 4-byte states,
//                 6-byte weights and u16 token codes; the queries read
//                 everything but the geometries from it (the u32 lists are
//                 kept filled but not read).
// The builders (runtime_dwa_build.cpp, runtime_dwa_direct.cpp) pick the form.
//
// Reads never fail loudly: an id that names nothing, or any read that falls
// outside the stored data, answers "nothing" (std::nullopt), so decoding over
// a view needs no validity pass and can never read out of bounds, even on a
// view assembled from hostile bytes. Targets and final weight ids are not
// checked against the tables when a view is built.
//
// Cost. `transition` is a binary search over one row plus a constant number
// of bounds-checked reads; `final_weight`, `token_set` and
// `token_set_for_tsid` allocate nothing. Only `transition_token_set_ids`
// allocates.
//
// Ownership and threads. A view is immutable after construction and may be
// queried from any number of threads at once. Weight and token-set refs
// borrow the view and must not outlive it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvane/weight/token_set.hpp"

namespace zorvane::weighted_automata {

class DWA;

// An inclusive range of token ids or TSIDs.
struct PackedRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  friend bool operator==(const PackedRange&, const PackedRange&) = default;
  friend auto operator<=>(const PackedRange&, const PackedRange&) = default;
};

struct PackedRangeU16 {
  uint16_t lo = 0;
  uint16_t hi = 0;
  friend bool operator==(const PackedRangeU16&, const PackedRangeU16&) = default;
};
static_assert(sizeof(PackedRangeU16) == 4 && alignof(PackedRangeU16) == 2);

// A token set's slice of a range list. `word_spans` is the number of 64-bit
// mask words the set touches range by range: the sum over its ranges of
// hi/64 - lo/64 + 1, saturating at 4294967295. In `owned_narrow` the `start`
// field is 2 × (first u16 unit) + raw flag (1: raw (lo, hi) pairs, 0: codes).
struct PackedRuntimeTokenSetSpan {
  uint32_t start = 0;
  uint32_t len = 0;
  uint32_t word_spans = 0;
  friend bool operator==(const PackedRuntimeTokenSetSpan&,
                         const PackedRuntimeTokenSetSpan&) = default;
};

// The sets of up to 1024 consecutive token-set ids, ranges laid end to end.
struct PackedRuntimeTokenSetChunk {
  std::vector<PackedRange> ranges;
  std::vector<PackedRuntimeTokenSetSpan> spans;
};

// Where token set i lies: (i / 1024, i % 1024) as built here.
struct PackedRuntimeTokenSetLocation {
  uint32_t chunk = 0;
  uint32_t local = 0;
  friend bool operator==(const PackedRuntimeTokenSetLocation&,
                         const PackedRuntimeTokenSetLocation&) = default;
};

struct PackedRuntimeSpan {
  uint32_t start = 0;
  uint32_t len = 0;
  friend bool operator==(const PackedRuntimeSpan&, const PackedRuntimeSpan&) = default;
};

// Sequences laid end to end; span i is values[start .. start + len].
template <class T>
struct PackedRuntimeSeqPool {
  std::vector<T> values;
  std::vector<PackedRuntimeSpan> spans;
};

// Span ids into the label, target and weight-id pools.
struct PackedRuntimeRow {
  uint32_t labels = 0;
  uint32_t targets = 0;
  uint32_t weights = 0;
  friend bool operator==(const PackedRuntimeRow&, const PackedRuntimeRow&) = default;
};

inline constexpr uint32_t kNoFinalWeight = 0xFFFFFFFFu;

struct PackedRuntimeState {
  uint32_t row = 0;
  uint32_t final_weight = kNoFinalWeight;  // weight id, kNoFinalWeight for none
  friend bool operator==(const PackedRuntimeState&, const PackedRuntimeState&) = default;
};

// A full weight (`full` nonzero) reads neither other field.
struct PackedRuntimeWeight {
  uint32_t geometry = 0;
  uint32_t token_ids_start = 0;
  uint32_t full = 0;
  friend bool operator==(const PackedRuntimeWeight&, const PackedRuntimeWeight&) = default;
};

// The owned narrow form; every multi-byte value little-endian.
//   token_ranges     u16 units, set after set: raw (lo, hi) pairs, or one
//                    compact code per range: lo = c & 0x1FFF, hi = lo + x with
//                    x = c >> 13 below 0xE000, else the set's next overflow
//   transitions      7 bytes per transition: u16 label (0xFFFF stands for
//                    2147483646), u24 target, u16 weight id
//   spans            per row: start << 10 | len (len in the low 10 bits)
//   states           4 bytes: u16 row, u16 final weight id + 1 (0: none)
//   weights          6 bytes: u16 geometry, u24 token_ids_start, u8 full
struct OwnedNarrowPackedRuntimeDwa {
  std::vector<uint16_t> token_ranges;
  std::vector<PackedRuntimeTokenSetSpan> token_spans;
  std::vector<uint32_t> token_range_overflow_starts;
  std::vector<uint16_t> token_range_overflows;
  std::vector<uint8_t> transitions;
  std::vector<uint32_t> spans;
  std::vector<uint8_t> states;
  std::vector<uint8_t> weights;
  std::vector<uint16_t> weight_token_ids;
};

// The u16 label that stands for the reserved label 2147483646 in narrow forms.
inline constexpr int32_t kReservedNarrowLabel = 0x7FFFFFFE;

// A borrowed view of one token set in whichever form the view stores it.
// Payload kinds (index order of `payload`):
//   Ranges         u32 pairs
//   RangesU16      u16 pairs
//   RangeBytesU16  little-endian (u16 lo, u16 hi) pairs in bytes
//   Compact        u16 codes with their overflow values (see above)
//   CompactBytes   the same as little-endian bytes
//   Varint         `count` ranges as (LEB128 gap, LEB128 extent) pairs:
//                  lo = next + gap, hi = lo + extent, next = hi + 1 from 0
//   Materialized   the shared token set itself
class PackedRuntimeDwaTokenSetRef {
 public:
  struct Ranges {
    std::span<const PackedRange> pairs;
  };
  // Two units per range, lo then hi (flat u16 pairs are read through their
  // u16 members, never through a struct view of a u16 list).
  struct RangesU16 {
    std::span<const uint16_t> units;
  };
  struct RangeBytesU16 {
    std::span<const uint8_t> bytes;
  };
  struct Compact {
    std::span<const uint16_t> codes;
    std::span<const uint16_t> overflows;
  };
  struct CompactBytes {
    std::span<const uint8_t> codes;
    std::span<const uint8_t> overflows;
  };
  struct Varint {
    uint32_t count = 0;
    std::span<const uint8_t> bytes;
  };
  struct Materialized {
    const weight::TokenSet* set = nullptr;
  };
  using Payload =
      std::variant<Ranges, RangesU16, RangeBytesU16, Compact, CompactBytes, Varint, Materialized>;
  enum class Kind : uint8_t {
    Ranges,
    RangesU16,
    RangeBytesU16,
    Compact,
    CompactBytes,
    Varint,
    Materialized
  };

  PackedRuntimeDwaTokenSetRef(uint32_t id, uint32_t word_spans, Payload payload)
      : payload(payload), id(id), word_spans(word_spans) {}

  Kind kind() const { return static_cast<Kind>(payload.index()); }
  // The number of ranges the payload states (codes, pairs or varint count).
  uint32_t range_count() const;
  // Calls f(lo, hi) for each range in order. Stops at data that cannot be
  // decoded (a missing overflow value, a bad varint, a bound past u32) and
  // then answers false; true when every stated range was visited.
  template <class F>
  bool for_each_range(F&& f) const;
  // The decoded ranges (for tests and slow paths); nullopt on bad data.
  std::optional<std::vector<PackedRange>> decode() const;

  Payload payload;
  uint32_t id = 0;
  uint32_t word_spans = 0;
};

class PackedRuntimeDwa;
class PackedRuntimeWeightEntries;

// A view read in place over a fast wire form ("DWF3" to "DWF8") held in a
// shared byte buffer (runtime_dwa_backed.cpp). Opening checks the framing
// once and records where each section starts and how many elements it has;
// every query then reads the element it needs from the bytes, bounds-checked,
// so the contents of the sections are never trusted. Offsets count from the
// form's first byte (its magic).
//
// Geometries are decoded once at opening (they are small and every weight
// lookup binary-searches one), into `geometry_pairs` sliced by
// `geometry_spans`, for the wide and the narrow forms alike; each pair takes
// at least four input bytes, so the decoded list is bounded by the input.
struct BackedPackedRuntimeDwa {
  std::shared_ptr<const std::vector<uint8_t>> backing;
  size_t section_start = 0;
  size_t section_len = 0;
  bool narrow = false;               // DWF4, DWF5, DWF6, DWF8
  bool label_dedup = false;          // DWF5
  bool split_target_weight = false;  // DWF6, DWF8
  bool direct_token_spans = false;   // DWF7
  bool compact_token_ranges = false; // DWF8
  size_t compact_overflow_locations_start = 0;
  size_t compact_overflow_values_start = 0;
  size_t compact_overflow_count = 0;
  size_t token_set_count = 0;
  size_t token_locations_start = 0;  // DWF7: the token spans
  size_t token_word_spans_start = 0;
  size_t token_body_start = 0;       // DWF7: the token ranges
  size_t token_body_end = 0;
  std::vector<uint32_t> chunk_starts;  // DWF3
  std::vector<uint32_t> chunk_lens;    // DWF3
  std::vector<uint32_t> geometry_offsets;
  std::vector<PackedRuntimeSpan> geometry_spans;
  std::vector<PackedRange> geometry_pairs;
  size_t weights_start = 0, weight_count = 0;
  size_t weight_token_ids_start = 0, weight_token_id_count = 0;
  size_t label_values_start = 0, label_value_count = 0;
  size_t label_spans_start = 0, label_span_count = 0;
  size_t target_values_start = 0, target_value_count = 0;
  size_t target_spans_start = 0, target_span_count = 0;
  size_t weight_values_start = 0, weight_value_count = 0;
  size_t weight_spans_start = 0, weight_span_count = 0;
  size_t rows_start = 0, row_count = 0;
  size_t states_start = 0, state_count = 0;

  // The form's bytes.
  std::span<const uint8_t> bytes() const {
    return std::span<const uint8_t>(*backing).subspan(section_start, section_len);
  }
  // Open a "DWF3" form, or one of the narrow forms; (start state, view).
  static std::expected<std::pair<uint32_t, BackedPackedRuntimeDwa>, std::string> parse_dwf3(
      std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start, size_t length);
  static std::expected<std::pair<uint32_t, BackedPackedRuntimeDwa>, std::string> parse_dwf7(
      std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start, size_t length);
  static std::expected<std::pair<uint32_t, BackedPackedRuntimeDwa>, std::string> parse_narrow(
      std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start, size_t length,
      bool label_dedup, bool split_target_weight, bool compact_token_ranges);

  // Element reads; nothing for an index at or past its count and for any
  // read that would pass the end of the form.
  std::optional<PackedRuntimeState> state(uint32_t s) const;
  std::optional<PackedRuntimeWeight> weight(uint32_t w) const;
  std::optional<PackedRuntimeRow> row(uint32_t r) const;
  std::optional<PackedRuntimeSpan> label_span(uint32_t i) const;
  std::optional<PackedRuntimeSpan> target_span(uint32_t i) const;
  std::optional<PackedRuntimeSpan> weight_span(uint32_t i) const;
  std::optional<int32_t> label_value(uint64_t k) const;
  std::optional<uint32_t> target_value(uint64_t k) const;
  std::optional<uint32_t> weight_value(uint64_t k) const;
  std::optional<uint32_t> weight_token_id(uint64_t j) const;
  std::optional<std::span<const PackedRange>> geometry(uint32_t g) const;
  std::optional<PackedRuntimeDwaTokenSetRef> token_set(uint32_t a) const;
};

// A weight of a view by id; valid while the view lives.
struct PackedRuntimeWeightRef {
  const PackedRuntimeDwa* view = nullptr;
  uint32_t weight_id = 0;

  // The token set the weight gives `tsid`; nothing for the full weight, for
  // a TSID no range covers and for unreadable data.
  std::optional<PackedRuntimeDwaTokenSetRef> token_set_for_tsid(uint32_t tsid) const;
  // The (TSID range, token set) entries in geometry order.
  PackedRuntimeWeightEntries entries() const;
};

struct PackedRuntimeWeightEntry {
  PackedRange tsids;
  PackedRuntimeDwaTokenSetRef tokens;
};

// Walks one weight's entries; ends at the end of its geometry or at the
// first range, weight token id or token set that cannot be read. A full
// weight (and a weight id that names nothing) has no entries; `full()`
// reports the stored flag (1 for a missing record).
class PackedRuntimeWeightEntries {
 public:
  std::optional<PackedRuntimeWeightEntry> next();
  uint32_t full() const { return full_; }
  uint32_t entry_count() const { return count_; }

 private:
  friend struct PackedRuntimeWeightRef;
  const PackedRuntimeDwa* view_ = nullptr;
  uint32_t position_ = 0;
  uint32_t count_ = 0;
  uint32_t geometry_ = 0;
  uint32_t token_ids_start_ = 0;
  uint32_t full_ = 0;
};

struct PackedRuntimeTransition {
  uint32_t target = 0;
  PackedRuntimeWeightRef weight;
};

class PackedRuntimeDwa {
 public:
  // ---- builders (runtime_dwa_build.cpp, runtime_dwa_direct.cpp) ----
  // The view of `dwa`: through the identity-grouped direct road when the
  // DWA's rows are shared, else through its pooled parts. The error texts
  // are fixed messages naming a size past u32 or a dangling pool index; the
  // compile pipeline treats them as broken invariants. Leaves `dwa` as is.
  static std::expected<PackedRuntimeDwa, std::string> from_dwa(const DWA& dwa);
  // The direct road: groups rows, weights and token sets by object
  // identity; stores token sets as u16 pairs when every token id fits, as
  // the shared sets otherwise, and adds an owned narrow copy when the
  // automaton is small in every dimension but too large for the narrow
  // backed wire layout.
  static std::expected<PackedRuntimeDwa, std::string> from_shared_dwa_direct(const DWA& dwa);
  // Reads a "DWP6" image straight into the owned view (no DWA, Weight or
  // shared token set is built); the error is a plain text naming the defect
  // (runtime_dwa_packed_load.cpp).
  static std::expected<PackedRuntimeDwa, std::string> from_packed_bytes(
      std::span<const uint8_t> bytes);

  // ---- fast wire forms (runtime_dwa_fast_wire.cpp, runtime_dwa_fast_wire_narrow.cpp) ----
  // The most compact fast wire form the view allows: "DWF8" for an owned
  // narrow view, "DWF7" for a large view with the u16 slab, "DWF5" or "DWF6"
  // when every value fits the narrow fields, else "DWF2", which holds every
  // view without `backed`. Never fails; a token set the view cannot read is
  // a broken invariant.
  std::vector<uint8_t> fast_wire_bytes() const;
  void append_fast_wire_bytes(std::vector<uint8_t>& out) const;
  // Exact "DWF2" length with the given chunk bodies (saturating).
  size_t fast_wire_len_for_chunks(std::span<const std::vector<uint8_t>> bodies) const;
  // A backed view: its section's length; else `direct_fast_wire_len`.
  std::optional<size_t> fast_wire_len() const;
  // `owned_narrow_fast_wire_len` when present, else `runtime_shaped_fast_wire_len`.
  std::optional<size_t> direct_fast_wire_len() const;
  // Exact "DWF8" length of an owned narrow view.
  std::optional<size_t> owned_narrow_fast_wire_len() const;
  // Exact "DWF7" length of an unbacked view with the u16 slab and more than
  // 19999 states or more than 0x3FFFF u16 ranges.
  std::optional<size_t> runtime_shaped_fast_wire_len() const;
  // Fill `out` (exactly the form's length) with "DWF8" or "DWF7"; false when
  // the length differs or the form is not possible.
  bool write_direct_fast_wire_bytes(std::span<uint8_t> out) const;
  bool write_owned_narrow_fast_wire_bytes(std::span<uint8_t> out) const;
  bool write_runtime_shaped_fast_wire_bytes(std::span<uint8_t> out) const;
  // Append "DWF7", or "DWF5"/"DWF6"; the bytes appended, or nothing with
  // `out` untouched.
  std::optional<size_t> try_append_runtime_shaped_fast_wire_bytes(std::vector<uint8_t>& out) const;
  std::optional<size_t> try_append_narrow_backed_fast_wire_bytes(std::vector<uint8_t>& out) const;
  // Reads "DWF1" or "DWF2" into an owned view and hands "DWF3" to "DWF8" to
  // the in-place reader over a private copy. The error is a plain text
  // naming the defect.
  static std::expected<PackedRuntimeDwa, std::string> from_fast_wire_bytes(
      std::span<const uint8_t> bytes);
  // Opens "DWF3" to "DWF8" in place over `backing`; `bytes` must be the
  // slice of `backing` that starts at `section_start`. Other forms are read
  // by `from_fast_wire_bytes`.
  static std::expected<PackedRuntimeDwa, std::string> from_fast_wire_bytes_backed(
      std::span<const uint8_t> bytes, std::shared_ptr<const std::vector<uint8_t>> backing,
      size_t section_start);

  // ---- queries ----
  std::optional<PackedRuntimeTransition> transition(uint32_t state, int32_t label) const;
  std::optional<PackedRuntimeWeightRef> final_weight(uint32_t state) const;
  // (row, final weight id or kNoFinalWeight).
  std::optional<PackedRuntimeState> state_record(uint32_t state) const;
  std::optional<PackedRuntimeWeight> weight_record(uint32_t weight_id) const;
  std::optional<uint32_t> target_value_at(uint64_t index) const;
  std::optional<uint32_t> weight_value_at(uint64_t index) const;
  std::optional<uint32_t> weight_token_id_at(uint64_t index) const;
  std::optional<PackedRuntimeDwaTokenSetRef> token_set(uint32_t id) const;
  // Token-set ids used by weights of transitions (not of final weights
  // alone), ascending.
  std::vector<uint32_t> transition_token_set_ids() const;

  // Counts in the form in use.
  uint64_t num_states() const;
  uint64_t num_rows() const;
  uint64_t num_weights() const;
  uint64_t num_token_sets() const;

  // ---- internal reads (also used by the entry iterator) ----
  std::optional<std::span<const PackedRange>> geometry(uint32_t id) const;
  std::optional<int32_t> label_value_at(uint64_t index) const;
  // The label, target and weight spans of row `row`.
  struct RowSpans {
    PackedRuntimeSpan labels, targets, weights;
    bool narrow = false;  // one 7-byte entry per transition
  };
  std::optional<RowSpans> row_spans(uint32_t row) const;

  // ---- data (fields in the order of the format) ----
  uint32_t start_state = 0;
  std::optional<OwnedNarrowPackedRuntimeDwa> owned_narrow;
  // Set for a view read in place; every query then reads from it alone.
  std::shared_ptr<const BackedPackedRuntimeDwa> backed;
  std::vector<PackedRuntimeTokenSetChunk> token_set_chunks;
  std::vector<PackedRuntimeTokenSetLocation> token_set_locations;
  std::optional<std::vector<PackedRange>> flat_token_ranges;
  std::optional<std::vector<PackedRangeU16>> flat_token_ranges_u16;
  std::optional<std::vector<PackedRuntimeTokenSetSpan>> flat_token_spans;
  std::optional<std::vector<weight::SharedTokenSet>> materialized_token_sets;
  std::optional<std::vector<uint32_t>> materialized_token_word_spans;
  std::vector<std::vector<PackedRange>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<int32_t> label_pool;
  PackedRuntimeSeqPool<uint32_t> target_pool;
  PackedRuntimeSeqPool<uint32_t> weight_id_pool;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;
};

// ---- shared helpers of the runtime writers ----

// Mask words a range touches: hi/64 - lo/64 + 1 (no overflow at hi = u32 max).
inline uint64_t range_word_span(uint32_t lo, uint32_t hi) {
  return static_cast<uint64_t>(hi / 64) - lo / 64 + 1;
}

// One chunk of token sets (at most 1024) in the chunked store; fails with
// "packed runtime token-set chunk exceeds u32 offsets" or "packed runtime
// token set exceeds u32 ranges".
std::expected<PackedRuntimeTokenSetChunk, std::string> encode_token_set_chunk(
    std::span<const weight::SharedTokenSet> sets);

// ---- byte readers of the packed and fast wire forms ----
// Each advances `cursor` only on success.
// Unsigned LEB128, at most 5 bytes; "overflowing packed DWA u32 varint" or
// "truncated packed DWA varint".
std::expected<uint32_t, std::string> take_var_u32(std::span<const uint8_t> bytes, size_t& cursor);
// At most 10 bytes; "overflowing packed DWA u64 varint" or "truncated packed
// DWA varint".
std::expected<uint64_t, std::string> take_var_u64(std::span<const uint8_t> bytes, size_t& cursor);
// 4 bytes little-endian; "overflowing fast DWA offset" or "truncated fast DWA
// u32".
std::expected<uint32_t, std::string> take_fixed_u32(std::span<const uint8_t> bytes,
                                                    size_t& cursor);

// ---- inline bodies ----

namespace detail {
inline uint16_t load_u16_le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
// Decodes one compact code; false when an overflow value is needed but none
// is left.
template <class NextOverflow>
inline bool decode_compact_code(uint16_t code, NextOverflow&& next_overflow, uint32_t& lo,
                                uint32_t& hi) {
  lo = code & 0x1FFFu;
  uint32_t extent;
  if (code < 0xE000u) {
    extent = code >> 13;
  } else {
    std::optional<uint16_t> o = next_overflow();
    if (!o) return false;
    extent = *o;
  }
  hi = lo + extent;
  return true;
}
}  // namespace detail

template <class F>
bool PackedRuntimeDwaTokenSetRef::for_each_range(F&& f) const {
  switch (kind()) {
    case Kind::Ranges:
      for (const PackedRange& r : std::get<Ranges>(payload).pairs) f(r.lo, r.hi);
      return true;
    case Kind::RangesU16: {
      std::span<const uint16_t> u = std::get<RangesU16>(payload).units;
      for (size_t i = 0; i + 2 <= u.size(); i += 2) f(uint32_t{u[i]}, uint32_t{u[i + 1]});
      return u.size() % 2 == 0;
    }
    case Kind::RangeBytesU16: {
      std::span<const uint8_t> b = std::get<RangeBytesU16>(payload).bytes;
      for (size_t i = 0; i + 4 <= b.size(); i += 4)
        f(uint32_t{detail::load_u16_le(&b[i])}, uint32_t{detail::load_u16_le(&b[i + 2])});
      return b.size() % 4 == 0;
    }
    case Kind::Compact: {
      const Compact& c = std::get<Compact>(payload);
      size_t next = 0;
      auto overflow = [&]() -> std::optional<uint16_t> {
        if (next >= c.overflows.size()) return std::nullopt;
        return c.overflows[next++];
      };
      for (uint16_t code : c.codes) {
        uint32_t lo, hi;
        if (!detail::decode_compact_code(code, overflow, lo, hi)) return false;
        f(lo, hi);
      }
      return true;
    }
    case Kind::CompactBytes: {
      const CompactBytes& c = std::get<CompactBytes>(payload);
      size_t next = 0;
      auto overflow = [&]() -> std::optional<uint16_t> {
        if (next + 2 > c.overflows.size()) return std::nullopt;
        uint16_t v = detail::load_u16_le(&c.overflows[next]);
        next += 2;
        return v;
      };
      for (size_t i = 0; i + 2 <= c.codes.size(); i += 2) {
        uint32_t lo, hi;
        if (!detail::decode_compact_code(detail::load_u16_le(&c.codes[i]), overflow, lo, hi))
          return false;
        f(lo, hi);
      }
      return true;
    }
    case Kind::Varint: {
      const Varint& v = std::get<Varint>(payload);
      size_t cursor = 0;
      uint64_t next = 0;
      for (uint32_t k = 0; k < v.count; ++k) {
        auto gap = take_var_u64(v.bytes, cursor);
        if (!gap) return false;
        auto extent = take_var_u32(v.bytes, cursor);
        if (!extent) return false;
        // next is at most 2^32 here, so neither sum can wrap.
        if (*gap > 0xFFFFFFFFull || next + *gap > 0xFFFFFFFFull) return false;
        const uint64_t lo = next + *gap;
        const uint64_t hi = lo + *extent;
        if (hi > 0xFFFFFFFFull) return false;
        f(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
        next = hi + 1;
      }
      return true;
    }
    case Kind::Materialized: {
      const weight::TokenSet* set = std::get<Materialized>(payload).set;
      if (set == nullptr) return false;
      for (const weight::TokenRange& r : set->ranges()) f(r.first, r.last);
      return true;
    }
  }
  return false;
}

}  // namespace zorvane::weighted_automata

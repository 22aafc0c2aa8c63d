// Weights inside saved records, in one of two forms of the record encoding
// (util/record.hpp):
//
//   inline   the weight itself:
//              full flag      1 byte (1 only for the full weight)
//              entry count    u64 (0 for the full weight)
//              per entry      u32 first TSID, u32 last TSID, u64 range count,
//                             then per range u32 first token, u32 last token
//            The empty weight is nine zero bytes; the full weight 01 + 8 zeros.
//   pooled   one u32: the weight's index in a weight pool stored elsewhere
//            once (weight_pool.hpp).
//
// The form is chosen per thread by the pooled contexts below: while an
// encode context is active every weight the thread writes is an index; while
// a decode (or deferred decode) context is active every weight it reads is
// one. Writer and reader must agree on the context for a record.
//
// Reading hostile bytes: counts are checked against the bytes left before
// anything is reserved; a truncated record, a full flag other than 0/1, or
// entries whose TSID runs are not ascending and disjoint (or whose first TSID
// exceeds the last) throw util::DecodeError, which `util::read_record` turns
// into a Serialization error. Inline weights are interned on reading.
//
// Thread-safety: every context is thread-local; begin, every read or write
// under it, and end must run on one thread. Nesting a context, or ending a
// sequence-mode encode that did not hand out exactly its indexes, is a broken
// invariant and unwinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/util/record.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

struct WeightSerdeEntry {
  std::pair<uint32_t, uint32_t> tsid;                  // first, last (inclusive)
  std::vector<std::pair<uint32_t, uint32_t>> tokens;  // first, last (inclusive)
  friend bool operator==(const WeightSerdeEntry&, const WeightSerdeEntry&) = default;
};

struct WeightSerde {
  bool full = false;
  std::vector<WeightSerdeEntry> entries;  // empty when `full`
  friend bool operator==(const WeightSerde&, const WeightSerde&) = default;
};

// The interned weight of inline entries: each entry's ranges are united,
// entries left without tokens are dropped. The runs must be ascending and
// disjoint (a broken invariant otherwise; `Weight::deserialize` checks this
// before calling).
Weight weight_from_serde_entries(std::vector<WeightSerdeEntry>&& entries);

// ---- pooled encode context ----
// Identity mode: weights[i] gets index i (by identity; a value listed twice
// takes its later position). The caller keeps the weights alive until end.
void begin_pooled_weight_serde_encode(const std::vector<Weight>& weights);
// Sequence mode: the k-th weight written gets ids[k], whatever it is.
void begin_pooled_weight_serde_encode_ids(std::vector<uint32_t>&& ids);
std::optional<uint32_t> pooled_weight_serde_encode_index(const Weight& weight);
void end_pooled_weight_serde_encode();
bool pooled_weight_serde_encode_enabled();

// ---- pooled decode context and deferred decoding ----
void begin_pooled_weight_serde_decode(std::vector<Weight>&& weights);
void begin_pooled_weight_serde_deferred_decode(size_t count);
std::optional<Weight> pooled_weight_serde_decode_index(uint32_t index);
// Records `index` and answers the empty weight as a placeholder.
std::optional<Weight> pooled_weight_serde_deferred_decode_index(uint32_t index);
std::vector<uint32_t> take_pooled_weight_serde_deferred_ids();
void end_pooled_weight_serde_decode();
bool pooled_weight_serde_decode_enabled();

// ---- record containers holding weights (each weight follows the context) ----
// Maps are written in increasing key order; on reading, a repeated key keeps
// the value read last. Writers fail only as Weight::serialize does.
[[nodiscard]] Result<void> write_weight_map(util::RecordWriter& w,
                                            const std::map<int32_t, Weight>& map);
std::map<int32_t, Weight> read_weight_map_i32(util::RecordReader& r);
[[nodiscard]] Result<void> write_weight_map(util::RecordWriter& w,
                                            const std::map<uint32_t, Weight>& map);
std::map<uint32_t, Weight> read_weight_map_u32(util::RecordReader& r);
[[nodiscard]] Result<void> write_weight_list_map(
    util::RecordWriter& w, const std::map<int32_t, std::vector<Weight>>& map);
std::map<int32_t, std::vector<Weight>> read_weight_list_map(util::RecordReader& r);
[[nodiscard]] Result<void> write_optional_weight(util::RecordWriter& w,
                                                 const std::optional<Weight>& weight);
std::optional<Weight> read_optional_weight(util::RecordReader& r);
[[nodiscard]] Result<void> write_u32_weight_pairs(
    util::RecordWriter& w, const std::vector<std::pair<uint32_t, Weight>>& pairs);
std::vector<std::pair<uint32_t, Weight>> read_u32_weight_pairs(util::RecordReader& r);

}  // namespace zorvane::weight

// Saved forms of a DWA: the packed "DWP6" image and the record form.
//
// "DWP6" (nothing aligned, no checksum; varints are unsigned LEB128, a u32
// varint at most 5 bytes with the fifth at most 0x0F, a u64 varint at most 10
// bytes with the tenth at most 0x01, zigzag for signed deltas):
//   magic "DWP6", start state, N token sets, C chunks, C × (length, chunk),
//   G, G × (length, geometry), W, W × (length, weight), row mode byte,
//   rows (mode 0: R × (length, transition row); mode 1: label, target and
//   weight-id sequences, each counted and length-prefixed, then R triples),
//   S, S × (row index, final reference: 0 none, k weight k - 1).
// Bodies:
//   chunk         K, per set: prefix length P (ranges shared with the previous
//                 set of the chunk), Q, Q × (u64 gap, u32 span) from the floor
//   geometry      n, n × (u64 gap, u32 span) of TSID runs
//   weight        tag 1 full | tag 0, geometry index, one set index per run
//   row           E, E × (zigzag label delta, target, weight index)
//   label seq     count, count × zigzag label delta
//   u32 seq       mode byte (0 plain, 1 zigzag deltas), count, values
//
// Readers take untrusted bytes: every defect is a plain error text naming it
// ("truncated packed DWA varint", "invalid packed DWA weight index", ...),
// every index is checked against its table, and no declared count sizes a
// reservation beyond what the remaining bytes can hold. Decoded weights and
// token sets stay outside the global interners.
//
// The record form (inside saved records, util/record.hpp): token sets, weights
// as WeightPoolEntry, states (transitions as (label, target, weight index),
// optional final weight index) and the start state; or, while this thread's
// external switch is on, the single placeholder byte 0.
//
// Thread-safety: the decoders are pure; the external switch and the token-set
// inventory slot are per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::weighted_automata {

template <class T>
using WireResult = std::expected<T, std::string>;

// The first three fields of the record form.
struct DwaPooledParts {
  std::vector<std::vector<weight::TokenRange>> token_sets;
  std::vector<WeightPoolEntry> weights;
  struct State {
    std::vector<std::tuple<Label, StateId, uint32_t>> transitions;  // label order
    std::optional<uint32_t> final_weight;
    bool operator==(const State&) const = default;
  };
  std::vector<State> states;
};

// Token sets named by the weights of a row-component image, by identity:
// those of transition weights (with their word-span counts) and those of
// final weights.
struct PackedDwaTokenSetInventory {
  std::unordered_map<uintptr_t, weight::SharedTokenSet> transition_sets;
  std::unordered_map<uintptr_t, weight::SharedTokenSet> final_sets;
  std::unordered_map<uintptr_t, uint32_t> word_spans;
};

namespace dwa {
// This thread's placeholder switch; returns the previous value.
bool set_external_serde(bool enabled);
bool external_serde_enabled();
// This thread's inventory slot.
void install_packed_decode_token_set_inventory(PackedDwaTokenSetInventory inventory);
std::optional<PackedDwaTokenSetInventory> take_packed_decode_token_set_inventory();
}  // namespace dwa

// ---- DWP6 building blocks (shared by both readers) ----
WireResult<std::vector<std::span<const uint8_t>>> take_length_prefixed_slices(
    std::span<const uint8_t> bytes, size_t& cursor, uint32_t count, std::string_view name);
// The chunk's sets (artifact-local) with their word-span counts.
WireResult<std::vector<std::pair<weight::SharedTokenSet, uint32_t>>>
decode_packed_token_set_chunk(std::span<const uint8_t> body);
WireResult<std::vector<PackedRange>> decode_packed_weight_geometry(std::span<const uint8_t> body);
WireResult<Weight> decode_packed_weight(std::span<const uint8_t> body,
                                        std::span<const std::vector<PackedRange>> geometries,
                                        std::span<const weight::SharedTokenSet> token_sets);
WireResult<DwaRowMap> decode_packed_transition_row(std::span<const uint8_t> body,
                                                   std::span<const Weight> weights,
                                                   uint32_t state_count);
WireResult<std::vector<Label>> decode_packed_label_sequence(std::span<const uint8_t> body);
// `name` is "target" or "weight-id".
WireResult<std::vector<uint32_t>> decode_packed_u32_sequence(std::span<const uint8_t> body,
                                                             std::string_view name);

// Prefix sharing lets a few bytes of a chunk repeat a long range list for
// every set; a hostile chunk could thus ask for far more ranges than its
// bytes justify. A writer of this system puts at most 64 sets in a chunk and
// each new range takes two bytes at least, so it never materialises more
// than 32 ranges per body byte; past 64 per byte the chunk is refused with
// "packed DWA token-set chunk expands beyond its size".
WireResult<void> check_chunk_expansion(uint64_t materialized, size_t body_size);

// Writer helpers.
void put_var_u64(std::vector<uint8_t>& out, uint64_t v);
inline void put_var_u32(std::vector<uint8_t>& out, uint32_t v) { put_var_u64(out, v); }
inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t u) {
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

}  // namespace zorvane::weighted_automata

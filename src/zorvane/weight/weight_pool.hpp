// Weight pools: a byte image of a list of weights in which every token set is
// stored once and named by index.
//
// Integers are unsigned LEB128 varints (var-u32: at most 5 bytes, the fifth
// at most 0x0F; var-u64: at most 10 bytes, the tenth at most 0x01; longer
// than minimal encodings are read, the writer emits minimal ones). Sorted
// disjoint ranges are run-coded as (gap = first - next, length = last -
// first) with next = 0 first and last + 1 after each range.
//
//   token-set body   R, then R × (var-u64 gap, var-u32 length)
//   weight body      tag 1 (full, nothing follows) | tag 0, N, then
//                    N × (var-u64 gap, var-u32 length, var-u32 token-set index)
//   "WPL3"           magic, T, T × (length, token-set body),
//                    W, W × (length, weight body)          (written and read)
//   "WPL2"           magic, T bodies, G geometry bodies, W "WPL2" weight
//                    bodies (tag, geometry index, one set index per run), all
//                    length-prefixed                          (read only)
//   "WPL1"           magic, T token-set bodies, W weight bodies, without
//                    length prefixes                          (read only)
//
// Reading untrusted bytes: every defect is an error text naming it ("truncated
// packed Weight-pool varint", "invalid packed Weight-pool token-set index",
// ...); nothing partly built survives. Counts never size a reservation beyond
// what the remaining bytes can hold (each counted item takes a byte at least).
//
// Unpacked token sets and weights are new shared values outside the global
// interners; all weights naming one token-set index share that set. Bodies of
// "WPL2"/"WPL3" lists of 256 or more are decoded on the current tbb arena
// when it has two threads or more; the result does not depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

template <class T>
using PoolResult = std::expected<T, std::string>;

// The "WPL3" image of `weights` (pool index i = weights[i]; no deduplication
// of weights, token sets numbered by first appearance by identity). Never
// fails; a run map that breaks ordering, or bodies past u32 lengths, unwind.
std::vector<uint8_t> pack_pooled_weights(std::span<const Weight> weights);

// The weights of a "WPL1", "WPL2" or "WPL3" image, in pool order.
PoolResult<std::vector<Weight>> unpack_pooled_weights(std::span<const uint8_t> bytes);

// Varint readers; the position moves only on success.
PoolResult<uint32_t> pooled_take_var_u32(std::span<const uint8_t> bytes, size_t& pos);
PoolResult<uint64_t> pooled_take_var_u64(std::span<const uint8_t> bytes, size_t& pos);
// `count` slices, each a var-u32 length and that many bytes; `label` names
// them in "overflowing packed {} length" and "truncated packed {}".
PoolResult<std::vector<std::span<const uint8_t>>> pooled_take_length_prefixed_slices(
    std::span<const uint8_t> bytes, size_t& pos, uint32_t count, std::string_view label);

// Body decoders; each checks its whole body.
PoolResult<std::pair<SharedTokenSet, uint32_t>> decode_pooled_token_set_v2(
    std::span<const uint8_t> body);
PoolResult<std::vector<std::pair<uint32_t, uint32_t>>> decode_pooled_geometry_v2(
    std::span<const uint8_t> body);
PoolResult<std::pair<Weight, uint32_t>> decode_pooled_weight_v2(
    std::span<const uint8_t> body, std::span<const SharedTokenSet> token_sets,
    std::span<const std::vector<std::pair<uint32_t, uint32_t>>> geometries);
PoolResult<std::pair<Weight, uint32_t>> decode_pooled_weight_v3(
    std::span<const uint8_t> body, std::span<const SharedTokenSet> token_sets);

// Collects runs decoded from saved bytes (ascending, disjoint) into an
// artifact-local weight. Runs naming an empty token set are dropped and
// touching runs naming the same shared set are merged: a writer of this
// system never emits either, and keeping them would break the run-map
// invariants that equality and lookups rely on.
class ArtifactRunCollector {
 public:
  void add(uint32_t first, uint32_t last, const SharedTokenSet& tokens);
  // Weight::empty when no run was kept.
  Weight finish() &&;

 private:
  RunMap map_;
};

// Appends v as a minimal var-u32 / var-u64.
void pooled_put_var_u32(std::vector<uint8_t>& out, uint32_t v);
void pooled_put_var_u64(std::vector<uint8_t>& out, uint64_t v);

}  // namespace zorvane::weight

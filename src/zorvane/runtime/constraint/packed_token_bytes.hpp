// Packed token bytes: every vocabulary token's bytes in one contiguous table,
// readable in place from a shared buffer (normally a loaded artifact), so a
// load copies no token bytes.
//
// Two layouts, integers little-endian:
//   "TBP2" (written): magic, mode u8 (0 dense: entry i is token i; 1 sparse:
//     ids stored), count n u32, [sparse: n ascending u32 ids], n + 1 u32
//     offsets (offsets[0] = 0, offsets[i+1] = end of entry i relative to the
//     data start D), then the bytes of all entries; exactly D + offsets[n]
//     bytes. An empty map packs to 13 bytes.
//   "TBP1" (still read): magic, mode u8, var-u32 count, then per entry
//     [sparse: var-u32 gap = id - (previous id + 1)], var-u32 length, bytes.
//
// Invariants of a parsed table: entries ascend strictly by token id and
// every entry resolves to a byte range inside the table. A "TBP2" table is
// validated completely when it is parsed (every offset in order and in
// range, stored ids strictly ascending), so iteration cannot meet a broken
// entry, whatever bytes a hostile artifact holds.
//
// Cost: parsing "TBP2" reads the header and scans the offsets (and ids)
// once, copying nothing; a dense lookup is two u32 reads, a sparse one a
// binary search. "TBP1" keeps one span per entry.
// Ownership: the table holds a handle on its buffer. Immutable after
// parsing; read without locks from any thread.
//
// Errors: parsing and unpacking return Error::serialization with the texts
// listed at each function; lookups never fail (a bad read is an absent
// entry).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {

using TokenBytesMap = std::map<uint32_t, std::vector<uint8_t>>;
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct PackedTokenBytesIndexed {
  size_t count = 0;
  std::optional<size_t> sparse_ids_start;  // 9 in sparse mode
  size_t offsets_start = 0;                // S
  size_t data_start = 0;                   // D = S + 4 (n + 1)
};

class PackedTokenBytes {
 public:
  // Checks the table at [start, start + len) of `wire` and returns a view.
  // Errors: "overflowing packed token-byte backing range", "packed
  // token-byte backing range is out of bounds", "invalid packed token-byte
  // header", "invalid indexed token-byte header", "invalid indexed
  // token-byte mode", "truncated indexed token-byte tables", "invalid
  // indexed token-byte offset bounds" (also for inner offsets out of
  // order), "invalid indexed token-byte id order" (stored ids not strictly
  // ascending), and for "TBP1" "invalid packed token-byte mode", the varint
  // texts, "overflowing packed token id", "overflowing packed token-byte
  // length", "truncated packed token bytes", "packed token byte offset
  // exceeds u32", "trailing bytes in packed token-byte vocabulary".
  [[nodiscard]] static Result<std::shared_ptr<const PackedTokenBytes>> parse_backed(
      SharedBytes wire, size_t start, size_t len);
  // `pack` into a private buffer, then a view of all of it.
  static std::shared_ptr<const PackedTokenBytes> from_runtime_entries(const TokenBytesMap& map);

  // Number of entries.
  size_t count() const { return indexed_ ? indexed_->count : spans_.size(); }
  bool is_indexed() const { return indexed_.has_value(); }
  // The whole table (magic included).
  std::span<const uint8_t> table() const {
    return std::span<const uint8_t>(*wire_).subspan(wire_start_, wire_len_);
  }
  const SharedBytes& wire() const { return wire_; }

  std::optional<std::span<const uint8_t>> get(uint32_t token_id) const;
  std::optional<uint32_t> token_id_at(size_t index) const;
  std::optional<std::span<const uint8_t>> bytes_at_index(size_t index) const;
  std::optional<std::span<const uint8_t>> indexed_bytes_at(size_t index) const;
  // The entry index of a stored id of a sparse "TBP2" table.
  std::pair<bool, size_t> indexed_sparse_token_index(uint32_t token_id) const;

  // Calls f(token id, bytes) for every entry in ascending id order.
  template <class F>
  void for_each(F&& f) const {
    const size_t n = count();
    for (size_t i = 0; i < n; ++i) {
      auto [id, bytes] = entry_at(i);
      f(id, bytes);
    }
  }
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> materialize() const;
  size_t max_token_byte_len() const;

 private:
  PackedTokenBytes() = default;
  // Entry `index` of a parsed table; a missing id or range is a broken
  // invariant (parsing validated every entry).
  std::pair<uint32_t, std::span<const uint8_t>> entry_at(size_t index) const;

  SharedBytes wire_;
  size_t wire_start_ = 0;
  size_t wire_len_ = 0;
  std::optional<PackedTokenBytesIndexed> indexed_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // "TBP1": (offset from table start, length)
  std::optional<std::vector<uint32_t>> sparse_ids_;   // sparse "TBP1"
};

// The "TBP2" form of `map`; "TBP1" when the bytes sum to 2^32 or more.
std::vector<uint8_t> pack(const TokenBytesMap& map);
std::vector<uint8_t> pack_legacy(const TokenBytesMap& map);
// Either layout back to a map. Errors: "invalid packed token-byte header",
// those of `parse_backed`, and for "TBP1" also "duplicate packed token id".
[[nodiscard]] Result<std::shared_ptr<const TokenBytesMap>> unpack(std::span<const uint8_t> bytes);

// One var-u32 ("truncated packed token-byte varint", "overflowing packed
// token-byte varint").
[[nodiscard]] Result<uint32_t> take_token_bytes_var_u32(std::span<const uint8_t> bytes, size_t& cursor);
// A little-endian u32 at `pos` ("truncated packed token-byte u32",
// "packed token-byte u32 offset overflows").
[[nodiscard]] Result<uint32_t> read_u32_at(std::span<const uint8_t> bytes, size_t pos);

}  // namespace zorvane::runtime

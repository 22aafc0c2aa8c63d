// Precomputed token-mask rows of the static mask engine, built in memory or
// read in place from a loaded artifact's bytes:
//   DenseBufMaskRows              equally long rows of u32 mask-buffer words
//                                 (word-group runs, word prefixes);
//   PackedInternalTokenBufMask    one sparse entry of an internal token's
//                                 buffer mask (8 bytes);
//   BackedInternalTokenBufMasks   a run of such entries inside the artifact;
//   PackedDwaDenseWeightMaskCache dense internal-token masks of the token sets
//                                 of a packed parser automaton.
// Constructors check their geometry and return a text on failure; reads never
// fail (an index past the table answers nothing). All four are immutable
// once built and may be read from any thread; backed forms keep the
// artifact's bytes alive through their shared handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::util {
class RecordWriter;
class RecordReader;
}  // namespace zorvane::util

namespace zorvane::runtime {

using SharedArtifactBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Where the words of a DenseBufMaskRows live; variants in saved order.
struct DenseBufMaskRowsStorage {
  struct Rows {
    std::vector<std::vector<uint32_t>> rows;
  };
  struct Flat {
    std::vector<uint32_t> words;
  };
  // rows × row_len little-endian u32 words inside `backing`, from the
  // 4-aligned address `base_addr` on.
  struct Backed {
    SharedArtifactBytes backing;
    const uint8_t* base_addr = nullptr;
  };
  std::variant<Rows, Flat, Backed> value;
};

class DenseBufMaskRows {
 public:
  DenseBufMaskRowsStorage storage;
  size_t rows = 0;
  size_t row_len = 0;

  // `Rows` storage; rows = the count, row_len = the first row's length.
  // "dense mask rows have inconsistent lengths".
  static std::expected<DenseBufMaskRows, std::string> from_rows(std::vector<std::vector<uint32_t>> rows);
  // `Flat` storage. "dense mask row dimensions overflow", "dense mask flat
  // length does not match row dimensions".
  static std::expected<DenseBufMaskRows, std::string> from_flat(std::vector<uint32_t> words, size_t rows,
                                                                size_t row_len);
  // `Backed` storage over bytes [start, start + 4·rows·row_len) of `backing`.
  // Errors, checked in this order: "backed dense mask dimensions overflow",
  // "backed dense mask byte length overflow", "backed dense mask range
  // overflow", "backed dense mask range is outside artifact", "backed dense
  // mask range is not u32-aligned".
  static std::expected<DenseBufMaskRows, std::string> from_backed(SharedArtifactBytes backing, size_t start,
                                                                  size_t rows, size_t row_len);

  // Row `index`, or nothing when it is not below `rows` or its words are not
  // stored.
  std::optional<std::span<const uint32_t>> get(size_t index) const;
  size_t row_count() const { return rows; }
  bool empty() const { return rows == 0; }

  // Record encoding: the storage as a tagged union (0 `Rows`: the rows as
  // sequences of u32; 1 `Flat`: the words), then `rows` and `row_len` as
  // u64. A `Backed` table cannot be saved: Serialization error "the enum
  // variant DenseBufMaskRowsStorage::Backed cannot be serialized".
  [[nodiscard]] Result<void> serialize(util::RecordWriter& writer) const;
  // Reads the encoding above and checks it through from_rows / from_flat;
  // throws util::DecodeError on malformed bytes or an inconsistent table.
  static DenseBufMaskRows deserialize(util::RecordReader& reader);
};

// One sparse entry: the bits `mask` of buffer word `word_idx`. Saved as
// word_idx u16, _pad u16, mask u32, little-endian.
struct PackedInternalTokenBufMask {
  uint16_t word_idx = 0;
  uint16_t _pad = 0;
  uint32_t mask = 0;
  friend bool operator==(const PackedInternalTokenBufMask&, const PackedInternalTokenBufMask&) = default;
};
static_assert(sizeof(PackedInternalTokenBufMask) == 8);

// `len` saved entries from byte `entries_start` of `backing` on.
struct BackedInternalTokenBufMasks {
  SharedArtifactBytes backing;
  size_t entries_start = 0;
  size_t len = 0;
  // The first entry's address when it is a multiple of 4.
  std::optional<uintptr_t> aligned_base_addr;

  // Errors, in order: "backed internal-token buffer-mask length overflow",
  // "backed internal-token buffer-mask range overflow", "backed
  // internal-token buffer-mask range is outside artifact". A misaligned run
  // is accepted (entries are then read byte-wise).
  static std::expected<BackedInternalTokenBufMasks, std::string> make(SharedArtifactBytes backing,
                                                                      size_t entries_start, size_t len);

  size_t size() const { return len; }
  // Entry i (i < len).
  PackedInternalTokenBufMask entry(size_t i) const {
    const uint8_t* p = backing->data() + entries_start + 8 * i;
    PackedInternalTokenBufMask e;
    e.word_idx = static_cast<uint16_t>(p[0] | (p[1] << 8));
    e._pad = static_cast<uint16_t>(p[2] | (p[3] << 8));
    e.mask = static_cast<uint32_t>(p[4]) | (static_cast<uint32_t>(p[5]) << 8) |
             (static_cast<uint32_t>(p[6]) << 16) | (static_cast<uint32_t>(p[7]) << 24);
    return e;
  }
};

// Dense internal-token masks (u64 words, bit i of word w = token 64·w + i)
// of the token sets of a packed parser automaton, by token-set id.
struct PackedDwaDenseWeightMaskCache {
  size_t words_per_row = 0;
  std::vector<uint32_t> row_by_token_set;  // 0xFFFFFFFF: no row
  std::vector<uint32_t> token_set_ids;     // per row
  std::shared_ptr<const std::vector<uint64_t>> rows;

  // Errors: "packed DWA dense-mask slab has {} words for {} rows of width
  // {}", "packed DWA dense-mask token-set id {} out of bounds", "duplicate
  // packed DWA dense-mask token-set id {}", "too many packed DWA dense-mask
  // rows".
  static std::expected<PackedDwaDenseWeightMaskCache, std::string> from_flat(size_t token_set_count,
                                                                             size_t words_per_row,
                                                                             std::vector<uint32_t> token_set_ids,
                                                                             std::vector<uint64_t> words);
  // The route of runtime preparation: pairs sorted by id, every row of
  // `words_per_row` words; a failure is a broken invariant and aborts.
  static PackedDwaDenseWeightMaskCache from_rows(std::vector<std::pair<uint32_t, std::vector<uint64_t>>> rows,
                                                 size_t token_set_count, size_t words_per_row);

  // The row of token set `token_set`, or nothing.
  std::optional<std::span<const uint64_t>> row(uint32_t token_set) const;
  bool empty() const { return token_set_ids.empty(); }
};

}  // namespace zorvane::runtime

// The packed original-token map: vocabulary token id -> internal token id
// (0xFFFFFFFF unmapped) at a fixed width of 1, 2 or 4 bytes per entry, read
// in place from a shared buffer (normally a loaded artifact).
//
// Layout "OTM2" (written), little-endian: magic, width u8, count n u32, then
// n values of `width` bytes; exactly 9 + width * n bytes. The all-ones value
// of widths 1 and 2 (0xFF, 0xFFFF) stands for 0xFFFFFFFF, which is why the
// width only stays 1 while the largest mapped value is below 255 (2 below
// 65535). Layout "OTM1" (still read): magic, var-u32 count, then count
// var-u32 values each holding internal id + 1 (0 = unmapped).
//
// Ownership: a parsed map holds a handle on its buffer; immutable, read
// without locks. Errors are Error::serialization with the texts at each
// function; `get` never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/constraint/packed_token_bytes.hpp"

namespace zorvane::runtime {

class PackedOriginalTokenMap {
 public:
  // Checks an "OTM2" table at [start, start + len) of `backing`. Errors:
  // "fixed original-token map range overflows", "fixed original-token map
  // is outside artifact backing", "invalid fixed original-token map
  // header", "invalid fixed original-token map width", "invalid fixed
  // original-token map length".
  [[nodiscard]] static Result<std::shared_ptr<const PackedOriginalTokenMap>> parse_backed(
      SharedBytes backing, size_t start, size_t len);

  size_t count() const { return count_; }
  uint8_t width() const { return width_; }
  // Absent when `id` is not below `count`; all-ones of the width reads as
  // 0xFFFFFFFF.
  std::optional<uint32_t> get(uint32_t id) const;
  std::vector<uint32_t> materialize() const;

 private:
  PackedOriginalTokenMap() = default;
  SharedBytes backing_;
  size_t payload_start_ = 0;
  size_t count_ = 0;
  uint8_t width_ = 1;
};

std::vector<uint8_t> pack_fixed(std::span<const uint32_t> values);
// "OTM2" or "OTM1" back to a list. Errors: "invalid fixed original-token map
// header|width|length", "invalid packed original-token map header",
// "trailing bytes in packed original-token map", "truncated packed
// original-token map", "overflowing packed original-token map".
[[nodiscard]] Result<std::vector<uint32_t>> unpack_original_token_map(std::span<const uint8_t> bytes);

}  // namespace zorvane::runtime

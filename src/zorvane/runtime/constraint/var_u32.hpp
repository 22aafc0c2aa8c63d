// The var-u32 of the packed vocabulary tables: unsigned little-endian base
// 128 in one to five bytes, seven value bits per byte, least significant
// group first, bit 7 set when another byte follows. The fifth byte carries
// bits 28..31 and must be at most 15. 300 is AC 02; 0xFFFFFFFF is
// FF FF FF FF 0F. Each table reports its own error texts, so the reader
// takes them as arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime::detail {

inline void write_var_u32(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads one var-u32 at `cursor` and advances it; `truncated` when the input
// ends inside the number, `overflowing` when the fifth byte exceeds 15.
inline Result<uint32_t> take_var_u32(std::span<const uint8_t> bytes, size_t& cursor,
                                     std::string_view truncated, std::string_view overflowing) {
  uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (cursor >= bytes.size()) return std::unexpected(Error::serialization(std::string(truncated)));
    const uint8_t b = bytes[cursor++];
    if (i == 4) {
      if (b > 15) return std::unexpected(Error::serialization(std::string(overflowing)));
      return value | (uint32_t{b} << 28);
    }
    value |= uint32_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return value;  // unreachable: the fifth byte always returns
}

}  // namespace zorvane::runtime::detail

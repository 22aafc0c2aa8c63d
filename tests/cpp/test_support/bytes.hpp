// Building expected byte strings for golden record tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zorvane::test_support {

using Bytes = std::vector<uint8_t>;

// The 8 little-endian bytes of `v`.
inline Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zorvane::test_support

// The fast non-cryptographic hasher used for in-memory tables and for the
// few hash values the system exposes: per word, rotate left by 5, xor the
// word, multiply by 0x517CC1B727220A95 (wrapping). Not for untrusted keys
// that an attacker could use to flood a table.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace zorvane::util {

inline constexpr uint64_t kFxSeed = 0x517CC1B727220A95ull;

inline constexpr uint64_t fx_add(uint64_t hash, uint64_t word) {
  return (std::rotl(hash, 5) ^ word) * kFxSeed;
}

class FxHasher {
 public:
  constexpr FxHasher() = default;
  constexpr explicit FxHasher(uint64_t state) : hash_(state) {}

  constexpr void add(uint64_t word) { hash_ = fx_add(hash_, word); }
  // Bytes in 8-byte little-endian words, then 4, 2 and 1-byte tails.
  void add_bytes(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      add(w);
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      add(w);
      p += 4;
      n -= 4;
    }
    if (n >= 2) {
      uint16_t w;
      std::memcpy(&w, p, 2);
      add(w);
      p += 2;
      n -= 2;
    }
    if (n >= 1) add(*p);
  }
  constexpr uint64_t finish() const { return hash_; }

 private:
  uint64_t hash_ = 0;
};

}  // namespace zorvane::util

// The keyed 64-bit hasher of the token-class analysis. Its key is built once
// per process from four fixed words, so values are equal across runs, but
// they are only ever compared with each other inside one run.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace zorvane::terminal_dwa::equivalence::fast {

struct HashRandomState {
  uint64_t k0, k1, k2, k3;
};
const HashRandomState& hash_random_state();

class ModuleHasher {
 public:
  ModuleHasher() {
    const HashRandomState& key = hash_random_state();
    buffer_ = key.k0;
    pad_ = key.k1;
    extra_ = key.k2 ^ key.k3;
  }
  void write(uint64_t word) { buffer_ = folded_multiply(word ^ buffer_ ^ extra_, kMultiple); }
  uint64_t finish() const {
    const unsigned rot = static_cast<unsigned>(buffer_ & 63);
    const uint64_t v = folded_multiply(buffer_, pad_);
    return rot == 0 ? v : (v << rot) | (v >> (64 - rot));
  }

 private:
  static constexpr uint64_t kMultiple = 6364136223846793005ull;
  static uint64_t folded_multiply(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  }
  uint64_t buffer_;
  uint64_t pad_;
  uint64_t extra_;
};

// H(x1, ..., xk): a fresh hasher fed the words in order, then finished.
inline uint64_t hash_words(std::initializer_list<uint64_t> words) {
  ModuleHasher h;
  for (uint64_t w : words) h.write(w);
  return h.finish();
}

// The fold of slot values into a signature and of rows into row keys.
inline constexpr uint64_t kSignatureSeed = 0x165667B19E379F9Bull;
inline constexpr uint64_t kSignatureMultiplier = 0x9E3779B97F4A7C15ull;

}  // namespace zorvane::terminal_dwa::equivalence::fast

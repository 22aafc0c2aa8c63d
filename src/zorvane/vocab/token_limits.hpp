// The bounds on what a vocabulary may hold, in one place.
//
// Token ids: every id the system takes from outside (vocabulary entries and
// exact-only ids, end tokens, special and exact token ids in grammars and
// bindings) must be below `kTokenIdLimit` = 2^24 = 16,777,216. Masks and
// per-token tables are sized by the largest id, so an unbounded id (up to
// 2^32 - 1) would cost gigabytes of buffers for a single token; real
// vocabularies stay near 256k, far below the bound. A mask of more than
// `kTokenIdLimit` entries is refused for the same reason.
//
// Token length: one vocabulary token holds at most `kMaxTokenByteLen` =
// 32,767 bytes. The dynamic mask engine counts the characters of a token in
// 15 bits and walks its prefix trie with 16-bit edge lengths; a longer token
// would make every compile fail deep inside, so it is refused where the
// vocabulary is built.
//
// Header-only and light: included by the front ends that read token ids.
#pragma once

#include <cstdint>
#include <string>

namespace zorvane::vocab {

inline constexpr uint32_t kTokenIdLimit = uint32_t{1} << 24;
inline constexpr uint64_t kMaxTokenByteLen = 32767;

inline bool token_id_in_range(uint64_t id) { return id < kTokenIdLimit; }

// "token ID {id} is out of range: token IDs must be below 16777216"
inline std::string token_id_out_of_range_message(uint64_t id) {
  return "token ID " + std::to_string(id) + " is out of range: token IDs must be below " +
         std::to_string(kTokenIdLimit);
}

}  // namespace zorvane::vocab

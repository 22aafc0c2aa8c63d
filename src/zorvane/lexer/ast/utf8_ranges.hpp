// UTF-8 range splitting: a range of Unicode scalar values [lo, hi] becomes the
// increasing, non-overlapping list of byte-range sequences whose byte strings
// are exactly the UTF-8 encodings of the scalar values of the range. The
// surrogate block U+D800..U+DFFF is skipped, values above U+10FFFF are
// dropped. Each sequence holds one byte range per encoded byte (1 to 4).
//
// Method: cut the range at the encoding-length boundaries (U+007F, U+07FF,
// U+FFFF) and then at continuation-byte boundaries until the first and last
// code point of each piece differ only in bytes that span whole 0x80..0xBF
// ranges; each piece is then one sequence. At most a few dozen sequences for
// any range. Pure function; no allocation beyond the result.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvane::lexer {

struct Utf8ByteRange {
  uint8_t lo;
  uint8_t hi;
  friend bool operator==(const Utf8ByteRange&, const Utf8ByteRange&) = default;
};

struct Utf8Sequence {
  Utf8ByteRange ranges[4];
  uint8_t len;  // 1..4
  friend bool operator==(const Utf8Sequence& a, const Utf8Sequence& b) {
    if (a.len != b.len) return false;
    for (uint8_t i = 0; i < a.len; ++i) {
      if (!(a.ranges[i] == b.ranges[i])) return false;
    }
    return true;
  }
};

std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi);

// Encodes one scalar value; returns the byte count (1..4).
int encode_utf8(uint32_t cp, uint8_t out[4]);

}  // namespace zorvane::lexer

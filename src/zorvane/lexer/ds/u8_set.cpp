#include "zorvane/lexer/ds/u8_set.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/util/fx_hash.hpp"

namespace zorvane::lexer {

namespace {

// Bits lo..hi (inclusive, 0 <= lo <= hi <= 127) of a 128-bit half.
u128 half_range(unsigned lo, unsigned hi) {
  u128 upto_hi = hi == 127 ? ~u128{0} : (u128{1} << (hi + 1)) - 1;
  return upto_hi & ~((u128{1} << lo) - 1);
}

}  // namespace

U8Set U8Set::from_range(uint8_t start, uint8_t end) {
  if (start > end) return U8Set();
  U8Set s;
  if (start < 128) s.lo_ = half_range(start, end < 128 ? end : 127);
  if (end >= 128) s.hi_ = half_range(start >= 128 ? start - 128u : 0u, end - 128u);
  return s;
}

uint64_t U8Set::hash() const {
  util::FxHasher h;
  for (uint64_t w : words()) h.add(w);
  return h.finish();
}

std::string U8Set::debug() const {
  uint32_t n = count();
  if (n > 16) return fmt::format("U8Set({} bytes)", n);
  std::vector<unsigned> members;
  for (uint8_t b : iter()) members.push_back(b);
  return fmt::format("U8Set([{}])", fmt::join(members, ", "));
}

std::vector<U8Set> refine_u8_partitions(std::vector<U8Set> blocks, U8Set s) {
  std::vector<U8Set> out;
  out.reserve(blocks.size() + 1);
  for (const U8Set& b : blocks) {
    U8Set in = b.intersection(s);
    U8Set outside = b.difference(s);
    if (!in.is_empty()) out.push_back(in);
    if (!outside.is_empty()) out.push_back(outside);
  }
  return out;
}

void number_byte_blocks(std::span<const U8Set> blocks, std::array<uint8_t, 256>& class_of,
                        std::vector<std::vector<uint8_t>>& members) {
  members.assign(blocks.size(), {});
  for (size_t k = 0; k < blocks.size(); ++k) {
    for (uint8_t b : blocks[k]) {
      class_of[b] = static_cast<uint8_t>(k);
      members[k].push_back(b);
    }
  }
}

}  // namespace zorvane::lexer

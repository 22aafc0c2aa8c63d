// Fx hashing of the keys the dynamic-mask vocabulary's memo maps use: an
// integer is one Fx step (widened to 64 bits); a u32 list writes its length
// and then its elements' bytes (8, 4, 2 and 1 at a time, little-endian); a
// tuple writes its fields in order; a list of tuples its length and then each
// tuple. Maps keyed with these hashers never let iteration order reach an
// output: every reader looks keys up exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/util/fx_hash.hpp"

namespace zorvane::runtime {

inline void fx_add_u32_list(util::FxHasher& h, std::span<const uint32_t> list) {
  h.add(list.size());
  h.add_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(list.data()),
                                       list.size() * sizeof(uint32_t)));
}

struct FxU32ListHash {
  size_t operator()(const std::vector<uint32_t>& list) const {
    util::FxHasher h;
    fx_add_u32_list(h, list);
    return static_cast<size_t>(h.finish());
  }
};

struct FxU32PairListHash {
  size_t operator()(const std::vector<std::pair<uint32_t, uint32_t>>& list) const {
    util::FxHasher h;
    h.add(list.size());
    for (const auto& [a, b] : list) {
      h.add(a);
      h.add(b);
    }
    return static_cast<size_t>(h.finish());
  }
};

struct FxIntHash {
  size_t operator()(uint64_t v) const { return static_cast<size_t>(util::fx_add(0, v)); }
};

}  // namespace zorvane::runtime

// Helpers shared by the two builders of the packed runtime DWA
// (runtime_dwa_build.cpp and runtime_dwa_direct.cpp); not a public surface.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/util/env.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::weighted_automata::detail {

inline constexpr uint64_t kU32Max = 0xFFFFFFFFull;
using BuildClock = std::chrono::steady_clock;

// Profile lines of both builders; presence only, looked up on every call.
inline bool profile_dwa_runtime_build_enabled() {
  return util::switches::profile_dwa_runtime_build();
}

inline uint32_t saturate_u32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Deduplicates weight geometries by content: id 0 is the empty geometry,
// new ones are appended to `geometries` in first-appearance order. Keyed by
// a content hash with a short collision list, so each geometry is stored
// once (in the output list) rather than again as a map key.
class GeometryInterner {
 public:
  explicit GeometryInterner(std::vector<std::vector<PackedRange>>& geometries)
      : geometries_(geometries) {
    geometries_.assign(1, {});
    by_hash_[hash(geometries_[0])].push_back(0);
  }

  // The id of `g`; `fresh` tells whether it was appended. Fails (nullopt)
  // when a new id would pass u32.
  std::optional<uint32_t> intern(std::vector<PackedRange>&& g) {
    auto& ids = by_hash_[hash(g)];
    for (uint32_t id : ids)
      if (geometries_[id] == g) return id;
    if (geometries_.size() > 0xFFFFFFFFull) return std::nullopt;
    const auto id = static_cast<uint32_t>(geometries_.size());
    g.shrink_to_fit();
    geometries_.push_back(std::move(g));
    ids.push_back(id);
    return id;
  }

 private:
  static uint64_t hash(std::span<const PackedRange> g) {
    util::FxHasher h;
    h.add(g.size());
    for (const PackedRange& r : g) h.add((uint64_t{r.lo} << 32) | r.hi);
    return h.finish();
  }

  std::vector<std::vector<PackedRange>>& geometries_;
  absl::flat_hash_map<uint64_t, absl::InlinedVector<uint32_t, 1>> by_hash_;
};

}  // namespace zorvane::weighted_automata::detail

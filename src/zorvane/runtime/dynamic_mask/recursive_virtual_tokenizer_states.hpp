// The interner of scoped virtual tokenizer states of recursive compositions:
// a (component, local state) pair gets one scoped id, handed out from a
// counter that callers raise to a base above the ordinary scoped states.
//
// Invariants: the two maps are inverse to each other; ids are below 2^31 and
// only grow. Shared by reference between clones of a constraint, so ids one
// sequence obtains are valid for all.
//
// Thread-safety: one mutex serialises both operations; two threads asking for
// the same pair get the same id. An operation that throws (allocation) leaves
// the maps inverse to each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"

namespace zorvane::runtime {

struct FxU32PairHash {
  size_t operator()(const std::pair<uint32_t, uint32_t>& p) const {
    util::FxHasher h;
    h.add(p.first);
    h.add(p.second);
    return static_cast<size_t>(h.finish());
  }
};

struct RecursiveVirtualTokenizerStateStore {
  uint32_t next_state = 0;
  std::unordered_map<std::pair<uint32_t, uint32_t>, uint32_t, FxU32PairHash> scoped_by_local;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>, FxIntHash> local_by_scoped;
};

class RecursiveVirtualTokenizerStates {
 public:
  // The id of (component, local); a new id is max(next, base). Absent when the
  // component does not fit u32 or the 2^31 range is exhausted.
  std::optional<uint32_t> scoped_state(uint32_t base, size_t component, uint32_t local);
  // The (component, local) pair recorded for an id, or absent.
  std::optional<std::pair<uint32_t, uint32_t>> local_state(uint32_t scoped);

 private:
  std::mutex mutex_;
  RecursiveVirtualTokenizerStateStore store_;
};

}  // namespace zorvane::runtime

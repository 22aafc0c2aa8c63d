// Pieces shared by the static strategies: the internal dense vector borrowed
// from the state's mask scratch, final-weight merges into it, and the
// finishing step that turns it into vocabulary words and the cache entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/runtime/static_mask/dense_mask_acc.hpp"

namespace zorvane::runtime {
class ConstraintState;
}

namespace zorvane::runtime::static_mask {

// Borrows a vector of the state's mask scratch (its mutex held only for the
// exchange) sized to the constraint's internal dense word count, all zero;
// gives it back when destroyed.
class ScratchDense {
 public:
  explicit ScratchDense(const ConstraintState& state);
  ~ScratchDense();
  ScratchDense(const ScratchDense&) = delete;
  ScratchDense& operator=(const ScratchDense&) = delete;
  std::vector<uint64_t>& words() { return words_; }

 private:
  const ConstraintState& state_;
  std::vector<uint64_t> words_;
};

// internal |= (acc AND w) per entry at the entry's TSID; true when nothing
// was merged (a full weight merges every entry).
bool merge_final_weight(const StaticWeightRef& w, const DenseMaskAcc& acc, const DenseMap* dense,
                        std::span<uint64_t> internal);

// Expands `internal` into the (zeroed) body words and stores the cache: the
// cached mask is copied and only re-stamped when the cached internal words
// equal the new ones; with `keep_zero` (weights were merged and nothing was
// added) an all-zero set is stored without an expansion.
void finish_internal_mask(const ConstraintState& state, std::span<const uint64_t> internal,
                          std::span<uint32_t> body, bool keep_zero);

}  // namespace zorvane::runtime::static_mask

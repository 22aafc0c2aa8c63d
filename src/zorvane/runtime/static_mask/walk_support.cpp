// Scratch borrowing, final-weight merges, the finishing step and the
// internal-to-vocabulary expansion of the static strategies.
#include "zorvane/runtime/static_mask/walk_support.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <utility>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"

namespace zorvane::runtime::static_mask {

using runtime::detail::StateInternals;

ScratchDense::ScratchDense(const ConstraintState& state) : state_(state) {
  MaskScratchCell& cell = StateInternals::scratch(state);
  {
    std::lock_guard lock(cell.mutex);
    words_ = std::exchange(cell.scratch.work_u64, {});
  }
  words_.assign(state.constraint().static_road().internal_token_dense_words, 0);
}

ScratchDense::~ScratchDense() {
  MaskScratchCell& cell = StateInternals::scratch(state_);
  std::lock_guard lock(cell.mutex);
  cell.scratch.work_u64 = std::move(words_);
}

bool merge_final_weight(const StaticWeightRef& w, const DenseMaskAcc& acc, const DenseMap* dense,
                        std::span<uint64_t> internal) {
  if (w.is_full()) {
    acc.or_into_merged(internal);
    return acc.entries().empty();
  }
  bool none = true;
  for (const DenseAccEntry& e : acc.entries()) {
    std::optional<StaticTokenSetRef> set = w.token_set_for_tsid(e.tsid);
    if (!set) continue;
    none = false;
    or_dense_and_runtime_token_set_into(*e.words, *set, dense, internal);
  }
  return none;
}

void finish_internal_mask(const ConstraintState& state, std::span<const uint64_t> internal,
                          std::span<uint32_t> body, bool keep_zero) {
  const bool zero = std::all_of(internal.begin(), internal.end(), [](uint64_t w) { return w == 0; });
  if (!(zero && keep_zero)) {
    MaskCacheSlot& cache = StateInternals::cache(state);
    bool copied = false;
    {
      std::lock_guard lock(cache.mutex);
      if (cache.data && cache.data->mask_words.size() == body.size() &&
          cache.data->internal_dense_words.size() == internal.size() &&
          std::equal(internal.begin(), internal.end(), cache.data->internal_dense_words.begin())) {
        // The previous mask came from the same internal set: reuse its words.
        std::copy(cache.data->mask_words.begin(), cache.data->mask_words.end(), body.begin());
        cache.data->generation = state.generation();
        copied = true;
      }
    }
    if (copied) return;
    if (!zero) or_internal_dense_to_buf(state.constraint(), internal, body);
  }
  runtime::detail::store_mask_cache(state, body, internal);
}

void or_internal_dense_to_buf(const Constraint& c, std::span<const uint64_t> dense, std::span<uint32_t> buf) {
  const std::vector<std::vector<uint32_t>>* groups = c.internal_token_groups();
  auto set = [&](uint32_t t) {
    size_t w = t / 32;
    if (w < buf.size()) buf[w] |= 1u << (t % 32);
  };
  for (size_t wi = 0; wi < dense.size(); ++wi) {
    uint64_t word = dense[wi];
    while (word != 0) {
      const uint32_t i = static_cast<uint32_t>(wi * 64 + static_cast<size_t>(std::countr_zero(word)));
      word &= word - 1;
      if (groups == nullptr) {
        set(i);  // no token map: internal ids are the vocabulary's ids
      } else if (i < groups->size()) {
        for (uint32_t t : (*groups)[i]) set(t);
      }
    }
  }
}

}  // namespace zorvane::runtime::static_mask

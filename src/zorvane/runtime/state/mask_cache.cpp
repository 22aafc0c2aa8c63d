// The per-state mask cache: the last body mask a state computed, stamped
// with its generation, and the prefill that computes a new state's first
// mask.
#include <algorithm>
#include <mutex>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

namespace detail {

bool try_fill_mask_from_cache(const ConstraintState& state, std::span<uint32_t> body) {
  MaskCacheSlot& cache = StateInternals::cache(state);
  std::lock_guard lock(cache.mutex);
  if (!cache.data || cache.data->generation != state.generation()) return false;
  ZORVANE_ASSERT(cache.data->mask_words.size() == body.size(),
                 "cached mask has {} words where the mask body has {}", cache.data->mask_words.size(),
                 body.size());
  std::copy(cache.data->mask_words.begin(), cache.data->mask_words.end(), body.begin());
  return true;
}

void store_mask_cache(const ConstraintState& state, std::span<const uint32_t> mask,
                      std::span<const uint64_t> dense) {
  MaskCacheSlot& cache = StateInternals::cache(state);
  std::lock_guard lock(cache.mutex);
  if (!cache.data) {
    cache.data.emplace();
    cache.data->generation = state.generation();
  }
  MaskCacheData& data = *cache.data;
  try {
    // Reuses the record's arrays; the generation is stamped only once both
    // arrays hold the new contents.
    data.mask_words.assign(mask.begin(), mask.end());
    data.internal_dense_words.assign(dense.begin(), dense.end());
    data.generation = state.generation();
  } catch (...) {
    // A half-written record must never answer a request.
    cache.data.reset();
    throw;
  }
}

void store_mask_cache_reuse_dense(const ConstraintState& state, std::span<const uint32_t> mask) {
  store_mask_cache(state, mask, {});
}

}  // namespace detail

Result<void> ConstraintState::prefill_mask_cache() const {
  return decode_guard([&]() -> Result<void> {
    const Constraint& constraint = *constraint_;
    if (const auto& overlay = constraint.static_dynamic_overlay) {
      bool has_components = !overlay->segmented_parser_components.empty();
      // The segmented road owns these fills.
      if (has_components && util::switches::experiment_segmented_parser_mask()) return {};
      if (overlay->segmented_mask_authoritative &&
          (has_components || overlay->segmented_static_baseline)) {
        return {};
      }
    }
    {
      std::lock_guard lock(mask_cache_->mutex);
      if (mask_cache_->data && mask_cache_->data->generation == generation_) return {};
    }
    std::vector<uint32_t> body(detail::body_word_count(constraint), 0);
    if (constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
      Result<void> filled = fill_mask_dynamic(body);
      if (!filled) return filled;
    } else {
      Result<void> filled = static_mask::fill_mask_uncached(*this, body);
      if (!filled) return filled;
      detail::update_control_special_token_mask(*this, body);
    }
    detail::store_mask_cache_reuse_dense(*this, body);
    return {};
  });
}

}  // namespace zorvane::runtime

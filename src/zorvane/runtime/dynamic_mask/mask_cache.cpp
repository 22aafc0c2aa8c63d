#include "zorvane/runtime/dynamic_mask/mask_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {
namespace {

uint32_t original_word(std::span<const uint32_t> all_original, size_t i) {
  return i < all_original.size() ? all_original[i] : 0;
}

// Whether the payload decodes to exactly `words`.
bool payload_equals(const DynamicMaskCachePayload& payload, std::span<const uint32_t> words,
                    std::span<const uint32_t> all_original) {
  if (const auto* dense = std::get_if<DensePayload>(&payload)) {
    return std::ranges::equal(*dense->words, words);
  }
  const MaskWordPairs* pairs = nullptr;
  const bool over_original = std::holds_alternative<SparseAllOriginalPayload>(payload);
  if (const auto* z = std::get_if<SparseZeroPayload>(&payload)) pairs = &z->pairs;
  if (const auto* o = std::get_if<SparseAllOriginalPayload>(&payload)) pairs = &o->pairs;
  if (pairs == nullptr) return false;
  size_t next = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    uint32_t expected = over_original ? original_word(all_original, i) : 0;
    if (next < pairs->size() && (*pairs)[next].first == i) expected = (*pairs)[next++].second;
    if (expected != words[i]) return false;
  }
  return next == pairs->size();
}

std::shared_ptr<const DynamicMaskCachePayload> obtain_payload(
    DynamicMaskCache& cache, uint64_t content_hash, std::span<const uint32_t> words,
    std::span<const uint32_t> all_original, bool dense_only) {
  if (auto found = cache.values.get(content_hash, words, all_original)) return found;
  auto payload = std::make_shared<const DynamicMaskCachePayload>(
      mask_cache_payload_from_words(words, all_original, dense_only));
  cache.values.insert(content_hash, words.size(), payload);
  return payload;
}

// Cheap, large masks (more than 32 nonzero words and more than 32 words away
// from the all-original mask) wait on probation.
bool goes_on_probation(std::span<const uint32_t> words, std::span<const uint32_t> all_original) {
  size_t nonzero = 0, differing = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != 0) ++nonzero;
    if (words[i] != original_word(all_original, i)) ++differing;
    if (nonzero > 32 && differing > 32) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const DynamicMaskCachePayload> MaskValueIndex::get(
    uint64_t content_hash, std::span<const uint32_t> words,
    std::span<const uint32_t> all_original_words) const {
  for (size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (e.hash != content_hash || e.word_count != words.size()) continue;
    auto payload = e.payload.lock();
    if (payload && payload_equals(*payload, words, all_original_words)) return payload;
  }
  return nullptr;
}

void MaskValueIndex::insert(uint64_t content_hash, size_t word_count,
                            const std::shared_ptr<const DynamicMaskCachePayload>& payload) {
  if (entries_.size() < kCapacity) {
    entries_.push_back({content_hash, word_count, payload});
    return;
  }
  entries_[ring_] = {content_hash, word_count, payload};
  ring_ = (ring_ + 1) % kCapacity;
}

uint64_t mask_content_hash(std::span<const uint32_t> words) {
  uint64_t lanes[8] = {};
  size_t i = 0;
  for (; i + 16 <= words.size(); i += 16) {
    for (size_t lane = 0; lane < 8; ++lane) {
      const uint64_t value =
          uint64_t{words[i + 2 * lane]} | (uint64_t{words[i + 2 * lane + 1]} << 32);
      lanes[lane] = util::fx_add(lanes[lane], value);
    }
  }
  uint64_t h = util::fx_add(0, words.size());
  for (uint64_t lane : lanes) h = util::fx_add(h, lane);
  for (; i < words.size(); ++i) h = util::fx_add(h, words[i]);
  return h;
}

size_t mask_cache_capacity(size_t word_count, uint64_t budget_mib,
                           std::optional<size_t> entry_cap) {
  const uint64_t bytes = word_count == 0 ? 1 : uint64_t{word_count} * 4;
  uint64_t cap = std::max<uint64_t>(budget_mib * 1048576 / bytes, kMaskCacheMinEntries);
  if (entry_cap) cap = std::min<uint64_t>(cap, *entry_cap);
  return static_cast<size_t>(std::min<uint64_t>(cap, kMaskCacheMaxEntries));
}

uint64_t mask_cache_budget_mib_from(std::optional<std::string_view> value) {
  constexpr uint64_t kDefault = 32;
  if (!value || value->empty() || util::trim_ascii(*value) != *value) return kDefault;
  const auto parsed = util::parse_u64(*value);
  if (!parsed || *parsed == 0 || *parsed > 64) return kDefault;
  return *parsed;
}

uint64_t mask_cache_budget_mib() {
  static const uint64_t budget = [] {
    const auto value = util::switches::experiment_dynamic_mask_cache_budget_mib();
    return mask_cache_budget_mib_from(value ? std::optional<std::string_view>(*value)
                                            : std::nullopt);
  }();
  return budget;
}

bool mask_cache_dense_only() {
  static const bool dense_only = util::switches::experiment_dynamic_mask_cache_dense_only();
  return dense_only;
}

DynamicMaskCachePayload mask_cache_payload_from_words(std::span<const uint32_t> words,
                                                      std::span<const uint32_t> all_original,
                                                      bool dense_only) {
  auto dense = [&] {
    return DensePayload{std::make_shared<const std::vector<uint32_t>>(words.begin(), words.end())};
  };
  if (dense_only) return dense();
  size_t nonzero = 0, differing = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != 0) ++nonzero;
    if (words[i] != original_word(all_original, i)) ++differing;
  }
  const uint64_t dense_bytes = 4 * uint64_t{words.size()};
  const uint64_t zero_bytes = 8 * uint64_t{nonzero};
  const uint64_t original_bytes = 8 * uint64_t{differing};
  if (zero_bytes < dense_bytes && zero_bytes <= original_bytes) {
    SparseZeroPayload p;
    p.pairs.reserve(nonzero);
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] != 0) p.pairs.emplace_back(static_cast<uint32_t>(i), words[i]);
    }
    return p;
  }
  if (original_bytes < dense_bytes) {
    SparseAllOriginalPayload p;
    p.pairs.reserve(differing);
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] != original_word(all_original, i)) {
        p.pairs.emplace_back(static_cast<uint32_t>(i), words[i]);
      }
    }
    return p;
  }
  return dense();
}

void cache_mask_locked(DynamicMaskCache& cache, DynamicMaskOwnedStateKey state, uint64_t hash,
                       std::span<const uint32_t> mask_words, bool cheap_to_recompute,
                       std::span<const uint32_t> all_original, uint64_t budget_mib,
                       bool dense_only) {
  const size_t cap = mask_cache_capacity(mask_words.size(), budget_mib, cache.entry_cap);
  if (auto it = cache.by_hash.find(hash); it != cache.by_hash.end()) {
    const absl::InlinedVector<size_t, 1> slots = it->second;
    for (size_t slot : slots) {
      if (slot >= cache.entries.size() || !cache.entries[slot]) continue;
      if (cache.entries[slot]->state != state) continue;
      if (!cache.entries[slot]->mask) {
        auto payload = obtain_payload(cache, mask_content_hash(mask_words), mask_words,
                                      all_original, dense_only);
        ZORVANE_ASSERT(cache.entries[slot].has_value(), "probation cache slot disappeared");
        cache.entries[slot]->mask = std::move(payload);
      }
      return;
    }
  }
  const uint64_t content_hash = mask_content_hash(mask_words);
  std::shared_ptr<const DynamicMaskCachePayload> payload =
      cache.values.get(content_hash, mask_words, all_original);
  if (!payload && !(cheap_to_recompute && !mask_words.empty() &&
                    goes_on_probation(mask_words, all_original))) {
    payload = obtain_payload(cache, content_hash, mask_words, all_original, dense_only);
  }
  // Everything that can throw happens before the first change below, so a
  // failed store leaves the cache as it was.
  const bool append = cache.entries.size() < cap;
  if (append) cache.entries.reserve(cache.entries.size() + 1);
  auto [list, created] = cache.by_hash.try_emplace(hash);
  try {
    list->second.reserve(list->second.size() + 1);
  } catch (...) {
    if (created) cache.by_hash.erase(list);
    throw;
  }
  size_t slot;
  if (append) {
    slot = cache.entries.size();
    cache.entries.emplace_back();
  } else {
    slot = cache.next_slot % cap;
    cache.next_slot = slot + 1 == cap ? 0 : slot + 1;
    if (cache.entries[slot]) {
      const uint64_t old_hash = cache.entries[slot]->hash;
      auto old = cache.by_hash.find(old_hash);
      if (old != cache.by_hash.end()) {
        auto& indices = old->second;
        auto pos = std::find(indices.begin(), indices.end(), slot);
        if (pos != indices.end()) {
          std::swap(*pos, indices.back());
          indices.pop_back();
        }
        // The new hash's list stays (reserved above) even when it empties.
        if (indices.empty() && old_hash != hash) cache.by_hash.erase(old);
      }
      cache.entries[slot].reset();
    }
  }
  cache.entries[slot] = DynamicMaskCacheEntry{hash, std::move(state), std::move(payload)};
  cache.by_hash.find(hash)->second.push_back(slot);
  if (cache.entries.size() == cap && cache.next_slot >= cap) cache.next_slot = 0;
}

bool has_cached_mask_locked(const DynamicMaskCache& cache, uint64_t hash,
                            MaskKeyPredicate query) {
  auto it = cache.by_hash.find(hash);
  if (it == cache.by_hash.end()) return false;
  for (size_t i = it->second.size(); i-- > 0;) {
    const size_t slot = it->second[i];
    if (slot >= cache.entries.size() || !cache.entries[slot]) continue;
    if (cache.entries[slot]->mask && query(cache.entries[slot]->state)) return true;
  }
  return false;
}

bool copy_cached_mask_locked(const DynamicMaskCache& cache, uint64_t hash, MaskKeyPredicate query,
                             std::span<const uint32_t> all_original, std::span<uint32_t> out) {
  auto it = cache.by_hash.find(hash);
  if (it == cache.by_hash.end()) return false;
  for (size_t i = it->second.size(); i-- > 0;) {
    const size_t slot = it->second[i];
    if (slot >= cache.entries.size() || !cache.entries[slot]) continue;
    const DynamicMaskCacheEntry& entry = *cache.entries[slot];
    if (!query(entry.state)) continue;
    if (!entry.mask) return false;
    const DynamicMaskCachePayload& payload = *entry.mask;
    if (const auto* dense = std::get_if<DensePayload>(&payload)) {
      if (dense->words->size() != out.size()) return false;
      std::copy(dense->words->begin(), dense->words->end(), out.begin());
      return true;
    }
    const MaskWordPairs* pairs = nullptr;
    if (const auto* z = std::get_if<SparseZeroPayload>(&payload)) {
      std::fill(out.begin(), out.end(), 0u);
      pairs = &z->pairs;
    } else if (const auto* o = std::get_if<SparseAllOriginalPayload>(&payload)) {
      const size_t n = std::min(all_original.size(), out.size());
      std::copy_n(all_original.begin(), n, out.begin());
      std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), 0u);
      pairs = &o->pairs;
    } else {
      return false;  // probation payload
    }
    for (const auto& [index, word] : *pairs) {
      if (index >= out.size()) return false;
      out[index] = word;
    }
    return true;
  }
  return false;
}

void set_mask_cache_entry_cap_locked(DynamicMaskCache& cache, size_t cap) {
  ZORVANE_ASSERT(cache.entries.empty(),
                 "dynamic mask cache entry cap must be set before masks are cached");
  cache.entry_cap = std::clamp<size_t>(cap, 1, kMaskCacheMaxEntries);
}

}  // namespace zorvane::runtime

// Internal to the mask expansion files: the constraint's mask tables as the
// expansion kernels, the cost model and the delta replay read them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime::expansion {

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Internal token count: the offsets list minus one (0 below two entries).
inline size_t token_count_from_offsets(const ConstraintStaticRoadFields& sr) {
  return sr.internal_token_buf_offsets.size() < 2 ? 0 : sr.internal_token_buf_offsets.size() - 1;
}

inline uint64_t valid_mask(size_t n, size_t w) {
  const size_t rest = n - 64 * w;
  return rest >= 64 ? ~uint64_t{0} : (uint64_t{1} << rest) - 1;
}
inline bool full_width(size_t n, size_t w) { return n - 64 * w >= 64; }

// Run rows of span 32, 16, 8, 4 and 2 word groups, largest first.
struct RunLevel {
  size_t span;
  const DenseBufMaskRows* rows;
};

struct Tables {
  const ConstraintStaticRoadFields& sr;
  size_t n;  // internal tokens
  size_t L;  // buffer words

  Tables(const ConstraintStaticRoadFields& sr, size_t n, size_t L) : sr(sr), n(n), L(L) {}

  std::array<RunLevel, 5> levels() const {
    return {RunLevel{32, &sr.giga_word_group_buf_masks}, RunLevel{16, &sr.mega_word_group_buf_masks},
            RunLevel{8, &sr.super_word_group_buf_masks}, RunLevel{4, &sr.quad_word_group_buf_masks},
            RunLevel{2, &sr.pair_word_group_buf_masks}};
  }

  // Entry count of word groups a .. b-1.
  size_t run_entries(size_t a, size_t b) const {
    const auto& prefix = sr.word_group_sparse_prefix_entries;
    if (b < prefix.size()) return prefix[b] - prefix[a];
    ZORVANE_ASSERT(b <= sr.word_group_sparse_masks.size(),
                   "word-group run {}..{} reaches past the {} word groups", a, b, sr.word_group_sparse_masks.size());
    size_t e = 0;
    for (size_t g = a; g < b; ++g) e += sr.word_group_sparse_masks[g].size();
    return e;
  }
  size_t group_entries(size_t g) const {
    return g < sr.word_group_sparse_masks.size() ? sr.word_group_sparse_masks[g].size() : 0;
  }

  std::span<const uint32_t> row_at(const DenseBufMaskRows& rows, size_t i) const {
    std::optional<std::span<const uint32_t>> r = rows.get(i);
    ZORVANE_ASSERT(r.has_value(), "dense mask row index out of bounds");
    return *r;
  }

  // Entries of token t in the flat list (or the backed view); nothing when
  // the range lies in neither.
  size_t token_entry_count(size_t t) const {
    const auto& off = sr.internal_token_buf_offsets;
    ZORVANE_ASSERT(t + 1 < off.size(), "internal token {} has no buffer-mask offsets ({} offsets)", t, off.size());
    return off[t + 1] >= off[t] ? off[t + 1] - off[t] : 0;
  }
  const std::vector<uint32_t>* heavy_row(size_t t) const {
    if (t < sr.heavy_token_dense_masks.size() && sr.heavy_token_dense_masks[t]) return &*sr.heavy_token_dense_masks[t];
    return nullptr;
  }
  // cost(t): the listed cost, else L for a heavy token, else its entries.
  uint64_t token_cost(size_t t, size_t heavy_cost) const {
    if (t < sr.internal_token_buf_op_costs.size()) return sr.internal_token_buf_op_costs[t];
    if (heavy_row(t) != nullptr) return heavy_cost;
    return token_entry_count(t);
  }
  // Work units of the single-token step: the heavy row's length or the
  // entry count.
  uint64_t token_step_units(size_t t) const {
    if (const auto* h = heavy_row(t)) return h->size();
    return token_entry_count(t);
  }

  // ---- buffer operations ----
  template <bool kClear>
  void apply_sparse(std::span<const SparseMaskEntry> entries, std::span<uint32_t> buf) const {
    for (const SparseMaskEntry& e : entries) {
      if constexpr (kClear) {
        buf[e.first] &= ~e.second;
      } else {
        buf[e.first] |= e.second;
      }
    }
  }
  template <bool kClear>
  static void apply_row(std::span<const uint32_t> row, std::span<uint32_t> buf) {
    const size_t k = std::min(row.size(), buf.size());
    for (size_t i = 0; i < k; ++i) {
      if constexpr (kClear) {
        buf[i] &= ~row[i];
      } else {
        buf[i] |= row[i];
      }
    }
  }
  // OR: buf |= hi AND NOT lo; clear: buf &= lo OR NOT hi.
  template <bool kClear>
  static void apply_prefix_diff(std::span<const uint32_t> lo, std::span<const uint32_t> hi, std::span<uint32_t> buf) {
    const size_t k = std::min({lo.size(), hi.size(), buf.size()});
    for (size_t i = 0; i < k; ++i) {
      if constexpr (kClear) {
        buf[i] &= lo[i] | ~hi[i];
      } else {
        buf[i] |= hi[i] & ~lo[i];
      }
    }
  }
  template <bool kClear>
  void apply_token(size_t t, std::span<uint32_t> buf) const {
    if (const auto* h = heavy_row(t)) {
      apply_row<kClear>(*h, buf);
      return;
    }
    const auto& off = sr.internal_token_buf_offsets;
    ZORVANE_ASSERT(t + 1 < off.size(), "internal token {} has no buffer-mask offsets ({} offsets)", t, off.size());
    const size_t a = off[t], b = off[t + 1];
    if (a > b) return;
    const auto& flat = sr.internal_token_buf_flat;
    if (b <= flat.size()) {
      for (size_t j = a; j < b; ++j) {
        if constexpr (kClear) {
          buf[flat[j].word_idx] &= ~flat[j].mask;
        } else {
          buf[flat[j].word_idx] |= flat[j].mask;
        }
      }
      return;
    }
    if (sr.backed_internal_token_buf_flat && b <= sr.backed_internal_token_buf_flat->size()) {
      for (size_t j = a; j < b; ++j) {
        const PackedInternalTokenBufMask e = sr.backed_internal_token_buf_flat->entry(j);
        if constexpr (kClear) {
          buf[e.word_idx] &= ~e.mask;
        } else {
          buf[e.word_idx] |= e.mask;
        }
      }
    }
  }
};

inline uint64_t byte_of(uint64_t x, unsigned i) { return (x >> (8 * i)) & 0xFF; }
inline uint64_t nibble_of(uint64_t x, unsigned i) { return (x >> (4 * i)) & 0xF; }

}  // namespace zorvane::runtime::expansion

// The word kernels that expand an internal dense set into the caller's
// vocabulary mask buffer: a union of the precomputed masks of single
// internal tokens, of nibble, byte and word groups, of runs of whole words
// and of word prefixes, or, for nearly full sets, a copy of the all-tokens
// mask with the missing tokens cleared. Every route gives the same bits.
#include <bit>

#include "zorvane/runtime/static_tables/expansion_stats.hpp"
#include "zorvane/runtime/static_tables/expansion_tables.hpp"

namespace zorvane::runtime {

namespace {

using expansion::byte_of;
using expansion::nibble_of;
using expansion::Tables;

template <bool kStats>
inline void bump(uint64_t& field, uint64_t v) {
  if constexpr (kStats) field += v;
}

// The byte- and nibble-group cover of `bits` (a subset of `valid`) of word
// w, OR-ed or cleared; returns the bits left for single tokens. `on_group`
// receives (is_byte, work units) per group applied.
template <bool kClear, class OnGroup>
uint64_t apply_small_groups(const Tables& t, size_t w, uint64_t bits, uint64_t valid, std::span<uint32_t> buf,
                            OnGroup&& on_group) {
  const auto& sr = t.sr;
  for (unsigned i = 0; i < 8; ++i) {
    if (byte_of(valid, i) != 0xFF || byte_of(bits, i) != 0xFF) continue;
    const size_t g = 8 * w + i;
    if (g >= sr.byte_group_sparse_masks.size()) continue;
    if (g < sr.byte_group_dense_masks.size() && sr.byte_group_dense_masks[g]) {
      Tables::apply_row<kClear>(*sr.byte_group_dense_masks[g], buf);
      on_group(true, sr.byte_group_dense_masks[g]->size());
    } else {
      t.apply_sparse<kClear>(sr.byte_group_sparse_masks[g], buf);
      on_group(true, sr.byte_group_sparse_masks[g].size());
    }
    bits &= ~(uint64_t{0xFF} << (8 * i));
  }
  for (unsigned i = 0; i < 16; ++i) {
    if (nibble_of(valid, i) != 0xF || nibble_of(bits, i) != 0xF) continue;
    const size_t g = 16 * w + i;
    if (g >= sr.quad_group_sparse_masks.size()) continue;
    if (g < sr.quad_group_dense_masks.size() && sr.quad_group_dense_masks[g]) {
      Tables::apply_row<kClear>(*sr.quad_group_dense_masks[g], buf);
      on_group(false, sr.quad_group_dense_masks[g]->size());
    } else {
      t.apply_sparse<kClear>(sr.quad_group_sparse_masks[g], buf);
      on_group(false, sr.quad_group_sparse_masks[g].size());
    }
    bits &= ~(uint64_t{0xF} << (4 * i));
  }
  return bits;
}

// The normal route of a partial word: byte and nibble groups, then single
// tokens.
template <bool kStats>
void or_bits_normal(const Tables& t, size_t w, uint64_t bits, uint64_t valid, std::span<uint32_t> buf,
                    InternalDenseToBufStats& st) {
  bits = apply_small_groups<false>(t, w, bits, valid, buf,
                                   [&](bool, uint64_t units) { bump<kStats>(st.group_or_sparse_entries, units); });
  while (bits != 0) {
    const size_t tok = 64 * w + static_cast<size_t>(std::countr_zero(bits));
    bits &= bits - 1;
    bump<kStats>(st.normal_token_iterations, 1);
    t.apply_token<false>(tok, buf);
    if constexpr (kStats) st.normal_sparse_entries += t.token_step_units(tok);
  }
}

// Grouped clearing of the tokens `clear` of word w.
template <bool kStats>
void andnot_grouped(const Tables& t, size_t w, uint64_t clear, uint64_t valid, std::span<uint32_t> buf,
                    InternalDenseToBufStats& st) {
  clear = apply_small_groups<true>(t, w, clear, valid, buf, [&](bool is_byte, uint64_t units) {
    bump<kStats>(is_byte ? st.complement_full_byte_groups : st.complement_full_nibble_groups, 1);
    bump<kStats>(st.group_andnot_sparse_entries, units);
  });
  while (clear != 0) {
    const size_t tok = 64 * w + static_cast<size_t>(std::countr_zero(clear));
    clear &= clear - 1;
    bump<kStats>(st.complement_token_iterations, 1);
    if (tok < t.n) {
      t.apply_token<true>(tok, buf);
      if constexpr (kStats) st.complement_sparse_entries += t.token_step_units(tok);
    }
  }
}

// OR (or clear) the whole word group w: its sparse entries, or the prefix
// difference when they are many. Returns the work units.
template <bool kClear>
uint64_t apply_word_group(const Tables& t, size_t w, std::span<uint32_t> buf) {
  const auto& sr = t.sr;
  const size_t e = sr.word_group_sparse_masks[w].size();
  if (e <= t.L / 4 || w + 1 >= sr.word_group_prefix_buf_masks.row_count()) {
    t.apply_sparse<kClear>(sr.word_group_sparse_masks[w], buf);
    return e;
  }
  Tables::apply_prefix_diff<kClear>(t.row_at(sr.word_group_prefix_buf_masks, w),
                                    t.row_at(sr.word_group_prefix_buf_masks, w + 1), buf);
  return t.L;
}

// A run of whole words w .. end-1, all present (OR) or all missing (clear).
template <bool kStats, bool kClear>
void apply_full_run(const Tables& t, size_t w, size_t end, std::span<uint32_t> buf, InternalDenseToBufStats& st) {
  const auto& sr = t.sr;
  uint64_t& hits = kClear ? st.complement_full_word_hits : st.normal_full_word_hits;
  uint64_t& units = kClear ? st.group_andnot_sparse_entries : st.group_or_sparse_entries;
  const DenseBufMaskRows& prefix = sr.word_group_prefix_buf_masks;
  if (end < prefix.row_count() && t.run_entries(w, end) > t.L / 4) {
    Tables::apply_prefix_diff<kClear>(t.row_at(prefix, w), t.row_at(prefix, end), buf);
    bump<kStats>(hits, end - w);
    bump<kStats>(units, t.L);
    return;
  }
  size_t p = w;
  while (p < end) {
    const size_t r = end - p;
    bool applied = false;
    if (r >= 2) {
      for (const expansion::RunLevel& level : t.levels()) {
        if (level.span > r || p >= level.rows->row_count()) continue;
        const std::span<const uint32_t> row = t.row_at(*level.rows, p);
        if (t.run_entries(p, p + level.span) <= row.size() / 4) continue;
        Tables::apply_row<kClear>(row, buf);
        bump<kStats>(hits, level.span);
        bump<kStats>(units, row.size());
        p += level.span;
        applied = true;
        break;
      }
    }
    if (applied) continue;
    if (p < sr.word_group_sparse_masks.size()) {
      bump<kStats>(hits, 1);
      const uint64_t u = apply_word_group<kClear>(t, p, buf);
      bump<kStats>(units, u);
    } else {
      // A word past the word-group tables (tables not built for it) still
      // has its tokens: expand them one by one rather than dropping them.
      const uint64_t valid = expansion::valid_mask(t.n, p);
      if constexpr (kClear) {
        andnot_grouped<kStats>(t, p, valid, valid, buf, st);
      } else {
        or_bits_normal<kStats>(t, p, valid, valid, buf, st);
      }
    }
    p += 1;
  }
}

template <bool kStats>
void complement_fill(const Tables& t, std::span<const uint64_t> dense, size_t n,
                     std::span<uint32_t> buf, InternalDenseToBufStats& st) {
  const auto& all = t.sr.all_tokens_buf_mask;
  const size_t k = std::min(all.size(), buf.size());
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), buf.begin());
  size_t w = 0;
  while (w < dense.size() && 64 * w < n) {
    bump<kStats>(st.words_visited, 1);
    const uint64_t valid = expansion::valid_mask(n, w);
    const uint64_t missing = valid & ~dense[w];
    if (missing == 0) {
      ++w;
      continue;
    }
    if (missing != valid) {
      andnot_grouped<kStats>(t, w, missing, valid, buf, st);
      ++w;
      continue;
    }
    size_t end = w + 1;
    while (end < dense.size() && 64 * end < n && expansion::full_width(n, end) && dense[end] == 0) {
      ++end;
      bump<kStats>(st.words_visited, 1);
    }
    apply_full_run<kStats, true>(t, w, end, buf, st);
    w = end;
  }
}

}  // namespace

template <bool kStats>
void Constraint::andnot_internal_bits_from_buf_grouped(size_t w, uint64_t clear, uint64_t valid, std::span<uint32_t> buf,
                                                       InternalDenseToBufStats& stats) const {
  const Tables t(static_road(), expansion::token_count_from_offsets(static_road()), buf.size());
  andnot_grouped<kStats>(t, w, clear, valid, buf, stats);
}

template <bool kStats>
void Constraint::fill_internal_dense_complement_to_buf(std::span<const uint64_t> dense, size_t n,
                                                       std::span<uint32_t> buf, InternalDenseToBufStats& stats) const {
  const Tables t(static_road(), expansion::token_count_from_offsets(static_road()), buf.size());
  complement_fill<kStats>(t, dense, n, buf, stats);
}

InternalDenseToBufStats Constraint::or_internal_dense_to_buf(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                                             bool buf_is_clear) const {
  return or_internal_dense_to_buf_impl<true>(dense, buf, buf_is_clear, nullptr);
}

template <bool kStats>
InternalDenseToBufStats Constraint::or_internal_dense_to_buf_impl(std::span<const uint64_t> dense,
                                                                  std::span<uint32_t> buf, bool buf_is_clear,
                                                                  std::vector<uint32_t>* scratch) const {
  const ConstraintStaticRoadFields& sr = static_road();
  InternalDenseToBufStats st;
  if (sr.final_mask_mapping.is_populated()) {
    if constexpr (kStats) {
      return sr.final_mask_mapping.or_dense_to_buf(dense, buf, buf_is_clear);
    } else {
      sr.final_mask_mapping.or_dense_to_buf_fast(dense, buf, buf_is_clear);
      return st;
    }
  }
  const size_t n = expansion::token_count_from_offsets(sr);
  if (n == 0 || dense.empty()) return st;
  uint64_t p = 0;
  for (uint64_t x : dense) p += static_cast<uint64_t>(std::popcount(x));
  const auto& all = sr.all_tokens_buf_mask;
  const size_t L = buf.size();
  if (p >= n && !all.empty()) {
    const size_t k = std::min(all.size(), L);
    for (size_t i = 0; i < k; ++i) buf[i] = buf_is_clear ? all[i] : (buf[i] | all[i]);
    return st;
  }
  if (p == 0) return st;
  if (buf_is_clear && expansion::sat_mul(5, p) >= expansion::sat_mul(4, n) && n - std::min<uint64_t>(p, n) <= 128 &&
      !all.empty()) {
    if constexpr (kStats) st.complement_path_used = true;
    fill_internal_dense_complement_to_buf<kStats>(dense, n, buf, st);
    return st;
  }
  const Tables t(sr, n, L);
  if constexpr (!kStats) {
    if (!buf_is_clear && scratch != nullptr && !all.empty()) {
      const uint64_t c_or = internal_dense_buf_replay_cost(dense, n, L, false);
      const uint64_t c_cmp = internal_dense_buf_replay_cost(dense, n, L, true);
      const uint64_t two_l = expansion::sat_mul(2, L);
      if (c_or > two_l && expansion::sat_add(two_l, c_cmp) < c_or) {
        // Words beyond the all-tokens mask must be zero for the OR below;
        // the list is cleared rather than trusted.
        scratch->assign(L, 0);
        complement_fill<false>(t, dense, n, *scratch, st);
        const size_t k = std::min(scratch->size(), L);
        for (size_t i = 0; i < k; ++i) buf[i] |= (*scratch)[i];
        return st;
      }
    }
  }
  size_t w = 0;
  while (w < dense.size() && 64 * w < n) {
    const uint64_t valid = expansion::valid_mask(n, w);
    const uint64_t b = dense[w] & valid;
    bump<kStats>(st.words_visited, 1);
    if (b == 0) {
      ++w;
      continue;
    }
    if (b == valid) {
      size_t end = w + 1;
      while (end < dense.size() && 64 * end < n && expansion::full_width(n, end) && dense[end] == ~uint64_t{0}) {
        ++end;
        bump<kStats>(st.words_visited, 1);
      }
      apply_full_run<kStats, false>(t, w, end, buf, st);
      w = end;
      continue;
    }
    const uint64_t m = valid & ~dense[w];
    if (buf_is_clear && w < sr.word_group_sparse_masks.size()) {
      uint64_t pc = 0, mc = 0;
      for (uint64_t x = b; x != 0; x &= x - 1) pc = expansion::sat_add(pc, t.token_cost(64 * w + std::countr_zero(x), L));
      uint64_t gc;
      if (w < sr.word_group_buf_op_costs.size()) {
        gc = sr.word_group_buf_op_costs[w];
      } else {
        for (uint64_t x = m; x != 0; x &= x - 1) mc = expansion::sat_add(mc, t.token_cost(64 * w + std::countr_zero(x), L));
        gc = expansion::sat_add(pc, mc);
      }
      if (expansion::sat_add(expansion::sat_sub(gc, pc), sr.word_group_sparse_masks[w].size()) < pc) {
        bump<kStats>(st.normal_group_complement_hits, 1);
        const uint64_t u = apply_word_group<false>(t, w, buf);
        bump<kStats>(st.group_or_sparse_entries, u);
        InternalDenseToBufStats sub;
        andnot_grouped<kStats>(t, w, m, valid, buf, sub);
        if constexpr (kStats) {
          st.normal_group_complement_sparse_entries += sub.group_andnot_sparse_entries + sub.complement_sparse_entries;
          st.complement_full_byte_groups += sub.complement_full_byte_groups;
          st.complement_full_nibble_groups += sub.complement_full_nibble_groups;
        }
        ++w;
        continue;
      }
    }
    or_bits_normal<kStats>(t, w, b, valid, buf, st);
    ++w;
  }
  return st;
}

template InternalDenseToBufStats Constraint::or_internal_dense_to_buf_impl<true>(std::span<const uint64_t>,
                                                                                 std::span<uint32_t>, bool,
                                                                                 std::vector<uint32_t>*) const;
template InternalDenseToBufStats Constraint::or_internal_dense_to_buf_impl<false>(std::span<const uint64_t>,
                                                                                  std::span<uint32_t>, bool,
                                                                                  std::vector<uint32_t>*) const;
template void Constraint::fill_internal_dense_complement_to_buf<true>(std::span<const uint64_t>, size_t,
                                                                      std::span<uint32_t>,
                                                                      InternalDenseToBufStats&) const;
template void Constraint::fill_internal_dense_complement_to_buf<false>(std::span<const uint64_t>, size_t,
                                                                       std::span<uint32_t>,
                                                                       InternalDenseToBufStats&) const;
template void Constraint::andnot_internal_bits_from_buf_grouped<true>(size_t, uint64_t, uint64_t, std::span<uint32_t>,
                                                                      InternalDenseToBufStats&) const;
template void Constraint::andnot_internal_bits_from_buf_grouped<false>(size_t, uint64_t, uint64_t,
                                                                       std::span<uint32_t>,
                                                                       InternalDenseToBufStats&) const;

}  // namespace zorvane::runtime

#include "zorvane/runtime/static_tables/final_mask_mapping.hpp"

#include <algorithm>
#include <bit>
#include <map>

#include "zorvane/invariant/check.hpp"

namespace zorvane::runtime {

std::span<const FinalMaskSparseEntry> FinalMaskEntryTable::group(size_t g) const {
  if (g >= ranges.size()) return {};
  const FinalMaskEntryRange& r = ranges[g];
  ZORVANE_ASSERT(uint64_t{r.start} + r.len <= entries.size(), "final mask entry range {}..{} passes {} entries",
                 r.start, uint64_t{r.start} + r.len, entries.size());
  return std::span<const FinalMaskSparseEntry>(entries.data() + r.start, r.len);
}

namespace {

using Row = std::optional<FinalMaskDenseRow>;

uint64_t fmm_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t fmm_sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t fmm_valid(size_t n, size_t w) {
  const size_t rest = n - 64 * w;
  return rest >= 64 ? ~uint64_t{0} : (uint64_t{1} << rest) - 1;
}

template <bool kClear>
void fmm_apply_entries(std::span<const FinalMaskSparseEntry> entries, std::span<uint32_t> buf) {
  for (const FinalMaskSparseEntry& e : entries) {
    if constexpr (kClear) {
      buf[e.word_idx] &= ~e.mask;
    } else {
      buf[e.word_idx] |= e.mask;
    }
  }
}

template <bool kClear>
void fmm_apply_row(const FinalMaskDenseRow& row, std::span<uint32_t> buf) {
  const size_t k = std::min(row.size(), buf.size());
  for (size_t i = 0; i < k; ++i) {
    if constexpr (kClear) {
      buf[i] &= ~row[i];
    } else {
      buf[i] |= row[i];
    }
  }
}

// Applies group g of a level: its dense row when present, else its entries.
template <bool kClear>
void fmm_apply_group(const FinalMaskEntryTable& table, const std::vector<Row>& dense, size_t g,
                     std::span<uint32_t> buf) {
  if (g < dense.size() && dense[g]) {
    fmm_apply_row<kClear>(*dense[g], buf);
  } else {
    fmm_apply_entries<kClear>(table.group(g), buf);
  }
}

template <bool kStats>
inline void fmm_bump(uint64_t& f, uint64_t v) {
  if constexpr (kStats) f += v;
}

struct Kernels {
  const FinalMaskMapping& m;
  size_t n;

  explicit Kernels(const FinalMaskMapping& m) : m(m), n(m.token_count()) {}

  size_t token_len(size_t t) const { return t < m.token_entry_lens.size() ? m.token_entry_lens[t] : 0; }
  uint64_t lens_of(size_t base, uint64_t bits) const {
    uint64_t s = 0;
    for (; bits != 0; bits &= bits - 1) s = fmm_sat_add(s, token_len(base + std::countr_zero(bits)));
    return s;
  }
  uint64_t present_count(std::span<const uint64_t> dense) const {
    uint64_t p = 0;
    for (size_t w = 0; 64 * w < n && w < dense.size(); ++w) p += std::popcount(dense[w] & fmm_valid(n, w));
    return p;
  }
  size_t groups_entries(size_t a, size_t b) const {
    if (b < m.word_group_entry_prefix.size()) return m.word_group_entry_prefix[b] - m.word_group_entry_prefix[a];
    size_t e = 0;
    for (size_t g = a; g < b; ++g) e += m.word_group_entries.group_len(g);
    return e;
  }

  uint64_t or_cost(std::span<const uint64_t> dense) const {
    uint64_t cost = 0;
    for (size_t w = 0; 64 * w < n && w < dense.size(); ++w) {
      const uint64_t valid = fmm_valid(n, w);
      const uint64_t present = dense[w] & valid, missing = valid & ~dense[w];
      if (std::popcount(present) > std::popcount(missing)) {
        const uint64_t sum = w < m.word_entry_len_sums.size() ? m.word_entry_len_sums[w] : 0;
        const uint64_t miss = lens_of(64 * w, missing);
        cost = fmm_sat_add(cost, sum > miss ? sum - miss : 0);
      } else {
        cost = fmm_sat_add(cost, lens_of(64 * w, present));
      }
    }
    return cost;
  }

  bool complement_preferred(uint64_t p, uint64_t or_cost_v, uint64_t clear_cost) const {
    const uint64_t bw = m.buf_words;
    uint64_t three_bw = 0;
    const bool big = 3 * p >= 2 * uint64_t{n} && !__builtin_mul_overflow(bw, uint64_t{3}, &three_bw) &&
                     or_cost_v > three_bw;
    return big || fmm_sat_add(bw, clear_cost) < or_cost_v;
  }

  bool or_full_group_run(size_t a, size_t b, std::span<uint32_t> buf, bool overwrite) const {
    if (a >= b) return false;
    if (b == a + 1 && a < m.word_group_dense.size() && m.word_group_dense[a]) {
      const FinalMaskDenseRow& row = *m.word_group_dense[a];
      const size_t k = std::min(row.size(), buf.size());
      for (size_t i = 0; i < k; ++i) buf[i] = overwrite ? row[i] : (buf[i] | row[i]);
      return true;
    }
    const size_t e = groups_entries(a, b);
    if (e <= m.buf_words / 4 || b >= m.word_group_dense_prefix.size()) {
      bool any = false;
      for (size_t g = a; g < b; ++g) {
        std::span<const FinalMaskSparseEntry> entries = m.word_group_entries.group(g);
        any |= !entries.empty();
        fmm_apply_entries<false>(entries, buf);
      }
      return any;
    }
    const FinalMaskDenseRow& lo = m.word_group_dense_prefix[a];
    const FinalMaskDenseRow& hi = m.word_group_dense_prefix[b];
    const size_t k = std::min({lo.size(), hi.size(), buf.size()});
    for (size_t i = 0; i < k; ++i) buf[i] = overwrite ? (hi[i] & ~lo[i]) : (buf[i] | (hi[i] & ~lo[i]));
    return true;
  }

  std::optional<std::pair<size_t, uint64_t>> group_complement_bits(size_t base, uint64_t b) const {
    if (base + 64 > n || std::popcount(b) < 48) return std::nullopt;
    const uint64_t present = lens_of(base, b);
    const uint64_t missing = ~b;
    const uint64_t missing_cost = lens_of(base, missing);
    const size_t w = base / 64;
    const size_t e = m.word_group_entries.group_len(w);
    const uint64_t group_cost = e > m.buf_words / 4 ? m.buf_words : e;
    if (fmm_sat_add(missing_cost, group_cost) < present) return std::pair<size_t, uint64_t>{w, missing};
    return std::nullopt;
  }

  bool andnot_word_group(size_t w, std::span<uint32_t> buf) const {
    if (w >= m.word_group_entries.ranges.size()) return false;
    const size_t e = m.word_group_entries.group_len(w);
    if (w < m.word_group_dense.size() && m.word_group_dense[w]) {
      fmm_apply_row<true>(*m.word_group_dense[w], buf);
      return true;
    }
    if (e <= m.buf_words / 4 || w + 1 >= m.word_group_dense_prefix.size()) {
      fmm_apply_entries<true>(m.word_group_entries.group(w), buf);
      return e > 0;
    }
    const FinalMaskDenseRow& lo = m.word_group_dense_prefix[w];
    const FinalMaskDenseRow& hi = m.word_group_dense_prefix[w + 1];
    const size_t k = std::min({lo.size(), hi.size(), buf.size()});
    for (size_t i = 0; i < k; ++i) buf[i] &= lo[i] | ~hi[i];
    return true;
  }

  bool andnot_word_group_run(size_t a, size_t b, std::span<uint32_t> buf) const {
    if (a >= b) return false;
    if (b == a + 1) return andnot_word_group(a, buf);
    const size_t e = groups_entries(a, b);
    if (e > m.buf_words / 4 && b < m.word_group_dense_prefix.size()) {
      const FinalMaskDenseRow& lo = m.word_group_dense_prefix[a];
      const FinalMaskDenseRow& hi = m.word_group_dense_prefix[b];
      const size_t k = std::min({lo.size(), hi.size(), buf.size()});
      for (size_t i = 0; i < k; ++i) buf[i] &= lo[i] | ~hi[i];
      return true;
    }
    bool any = false;
    for (size_t g = a; g < b; ++g) {
      std::span<const FinalMaskSparseEntry> entries = m.word_group_entries.group(g);
      any |= !entries.empty();
      fmm_apply_entries<true>(entries, buf);
    }
    return any;
  }

  template <bool kStats>
  void andnot_bits(size_t base, uint64_t c, std::span<uint32_t> buf, InternalDenseToBufStats& st) const {
    if (c == ~uint64_t{0}) {
      if (andnot_word_group(base / 64, buf)) {
        fmm_bump<kStats>(st.complement_full_word_hits, 1);
        fmm_bump<kStats>(st.group_andnot_sparse_entries, m.word_group_entries.group_len(base / 64));
      }
      return;
    }
    auto level = [&](unsigned width, const FinalMaskEntryTable& table, const std::vector<Row>& dense,
                     uint64_t* byte_counter) {
      const uint64_t all = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
      for (unsigned k = 0; k < 64 / width; ++k) {
        if (((c >> (width * k)) & all) != all) continue;
        const size_t g = base / width + k;
        fmm_apply_group<true>(table, dense, g, buf);
        fmm_bump<kStats>(st.group_andnot_sparse_entries, table.group_len(g));
        if (byte_counter != nullptr) fmm_bump<kStats>(*byte_counter, 1);
        c &= ~(all << (width * k));
      }
    };
    level(32, m.word32_group_entries, m.word32_group_dense, nullptr);
    level(16, m.halfword_group_entries, m.halfword_group_dense, nullptr);
    level(8, m.byte_group_entries, m.byte_group_dense, &st.complement_full_byte_groups);
    for (unsigned k = 0; k < 16; ++k) {
      const uint64_t s = (c >> (4 * k)) & 15;
      if (s == 0) continue;
      const size_t idx = 16 * (base / 4 + k) + s;
      fmm_apply_group<true>(m.quad_pattern_entries, m.quad_pattern_dense, idx, buf);
      fmm_bump<kStats>(st.group_andnot_sparse_entries, m.quad_pattern_entries.group_len(idx));
      if (s == 15) fmm_bump<kStats>(st.complement_full_nibble_groups, 1);
      c &= ~(uint64_t{15} << (4 * k));
    }
  }

  template <bool kStats>
  void or_selected_dense(std::span<const uint64_t> dense, std::span<uint32_t> buf, bool clear,
                         InternalDenseToBufStats& st) const {
    const size_t words = std::min((n + 63) / 64, dense.size());
    auto full_ones = [&](size_t w) { return n - 64 * w >= 64 && dense[w] == ~uint64_t{0}; };
    size_t run_start = SIZE_MAX, run_end = SIZE_MAX;
    bool written = false;
    if (clear) {
      for (size_t w = 0; w < words; ++w) {
        if (!full_ones(w)) continue;
        size_t end = w + 1;
        while (end < words && full_ones(end)) ++end;
        or_full_group_run(w, end, buf, true);
        fmm_bump<kStats>(st.normal_full_word_hits, end - w);
        written = true;
        run_start = w;
        run_end = end;
        break;
      }
    }
    size_t w = 0;
    while (64 * w < n && w < dense.size()) {
      if (w == run_start) {
        fmm_bump<kStats>(st.words_visited, run_end - run_start);
        w = run_end;
        continue;
      }
      fmm_bump<kStats>(st.words_visited, 1);
      uint64_t b = dense[w] & fmm_valid(n, w);
      if (b == 0) {
        ++w;
        continue;
      }
      if (full_ones(w)) {
        size_t end = w + 1;
        while (end < words && full_ones(end)) {
          ++end;
          fmm_bump<kStats>(st.words_visited, 1);
        }
        or_full_group_run(w, end, buf, clear && !written);
        fmm_bump<kStats>(st.normal_full_word_hits, end - w);
        written = true;
        w = end;
        continue;
      }
      if (clear) {
        if (auto gc = group_complement_bits(64 * w, b)) {
          if (or_full_group_run(gc->first, gc->first + 1, buf, false)) {
            fmm_bump<kStats>(st.normal_group_complement_hits, 1);
            fmm_bump<kStats>(st.normal_group_complement_sparse_entries, m.word_group_entries.group_len(gc->first));
          }
          andnot_bits<kStats>(64 * w, gc->second, buf, st);
          written = true;
          ++w;
          continue;
        }
      }
      for (unsigned i = 0; i < 8; ++i) {
        if (((b >> (8 * i)) & 0xFF) != 0xFF) continue;
        const size_t g = 8 * w + i;
        fmm_apply_group<false>(m.byte_group_entries, m.byte_group_dense, g, buf);
        fmm_bump<kStats>(st.group_or_sparse_entries, m.byte_group_entries.group_len(g));
        b &= ~(uint64_t{0xFF} << (8 * i));
      }
      for (unsigned i = 0; i < 16; ++i) {
        const uint64_t s = (b >> (4 * i)) & 15;
        if (s == 0) continue;
        const size_t idx = 16 * (16 * w + i) + s;
        fmm_apply_group<false>(m.quad_pattern_entries, m.quad_pattern_dense, idx, buf);
        fmm_bump<kStats>(st.group_or_sparse_entries, m.quad_pattern_entries.group_len(idx));
        b &= ~(uint64_t{15} << (4 * i));
      }
      written = true;
      ++w;
    }
  }

  template <bool kStats>
  InternalDenseToBufStats or_dense_to_buf(std::span<const uint64_t> dense, std::span<uint32_t> buf, bool clear) const {
    InternalDenseToBufStats st;
    if (dense.empty() || n == 0) return st;
    const uint64_t p = present_count(dense);
    const auto& all = m.all_tokens_mask;
    if (p >= n && !all.empty()) {
      const size_t k = std::min(all.size(), buf.size());
      for (size_t i = 0; i < k; ++i) buf[i] = clear ? all[i] : (buf[i] | all[i]);
      return st;
    }
    if (p == 0) return st;
    if (clear && !all.empty() && fmm_sat_mul(5, p) >= fmm_sat_mul(3, n) && n - std::min<uint64_t>(p, n) <= 800 &&
        complement_preferred(p, or_cost(dense), estimate_missing_dense_clear_cost(dense))) {
      if constexpr (kStats) st.complement_path_used = true;
      const size_t k = std::min(all.size(), buf.size());
      std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), buf.begin());
      size_t w = 0;
      while (64 * w < n && w < dense.size()) {
        fmm_bump<kStats>(st.words_visited, 1);
        if (n - 64 * w < 64) {
          const uint64_t valid = fmm_valid(n, w);
          const uint64_t missing = valid & ~dense[w];
          if (missing != 0) andnot_bits<kStats>(64 * w, missing, buf, st);
          ++w;
          continue;
        }
        if (dense[w] == ~uint64_t{0}) {
          ++w;
          continue;
        }
        if (dense[w] != 0) {
          andnot_bits<kStats>(64 * w, ~dense[w], buf, st);
          ++w;
          continue;
        }
        size_t end = w + 1;
        while (end < dense.size() && 64 * end < n && n - 64 * end >= 64 && dense[end] == 0) {
          ++end;
          fmm_bump<kStats>(st.words_visited, 1);
        }
        if (andnot_word_group_run(w, end, buf)) fmm_bump<kStats>(st.complement_full_word_hits, end - w);
        w = end;
      }
      return st;
    }
    or_selected_dense<kStats>(dense, buf, clear, st);
    return st;
  }

  size_t estimate_missing_dense_clear_cost(std::span<const uint64_t> dense) const {
    uint64_t cost = 0;
    size_t w = 0;
    while (64 * w < n && w < dense.size()) {
      const uint64_t valid = fmm_valid(n, w);
      const uint64_t c = valid & ~dense[w];
      if (c == 0) {
        ++w;
        continue;
      }
      if (n - 64 * w >= 64 && c == ~uint64_t{0}) {
        size_t end = w + 1;
        while (end < dense.size() && 64 * end < n && n - 64 * end >= 64 && dense[end] == 0) ++end;
        size_t e;
        if (w < m.word_group_entry_prefix.size() && end < m.word_group_entry_prefix.size()) {
          e = m.word_group_entry_prefix[end] - m.word_group_entry_prefix[w];
        } else {
          e = 0;
          for (size_t g = w; g < end; ++g) e += m.word_group_entries.group_len(g);
        }
        cost = fmm_sat_add(cost, std::min<uint64_t>(m.buf_words, e));
        w = end;
        continue;
      }
      uint64_t rest = c;
      const size_t base = 64 * w;
      auto level = [&](unsigned width, const FinalMaskEntryTable& table) {
        const uint64_t all = (uint64_t{1} << width) - 1;
        for (unsigned k = 0; k < 64 / width; ++k) {
          if (((rest >> (width * k)) & all) != all) continue;
          cost = fmm_sat_add(cost, table.group_len(base / width + k));
          rest &= ~(all << (width * k));
        }
      };
      level(32, m.word32_group_entries);
      level(16, m.halfword_group_entries);
      level(8, m.byte_group_entries);
      for (unsigned k = 0; k < 16; ++k) {
        const uint64_t s = (rest >> (4 * k)) & 15;
        if (s != 0) cost = fmm_sat_add(cost, m.quad_pattern_entries.group_len(16 * (base / 4 + k) + s));
      }
      ++w;
    }
    return cost;
  }

  size_t estimate_dense_to_buf_cost(std::span<const uint64_t> dense) const {
    if (dense.empty() || n == 0) return 0;
    const uint64_t p = present_count(dense);
    const bool has_all = !m.all_tokens_mask.empty();
    if (p >= n && has_all) return m.buf_words;
    if (p == 0) return 0;
    if (has_all && fmm_sat_mul(5, p) >= fmm_sat_mul(3, n) && n - std::min<uint64_t>(p, n) <= 800) {
      const uint64_t clear_cost = estimate_missing_dense_clear_cost(dense);
      if (complement_preferred(p, or_cost(dense), clear_cost)) return fmm_sat_add(m.buf_words, clear_cost);
    }
    uint64_t cost = 0;
    for (size_t w = 0; 64 * w < n && w < dense.size(); ++w) {
      for (uint64_t b = dense[w] & fmm_valid(n, w); b != 0; b &= b - 1) {
        cost = fmm_sat_add(cost, m.token_entries.group_len(64 * w + std::countr_zero(b)));
      }
    }
    return cost;
  }
};

}  // namespace

InternalDenseToBufStats FinalMaskMapping::or_dense_to_buf(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                                          bool clear) const {
  return Kernels(*this).or_dense_to_buf<true>(dense, buf, clear);
}
void FinalMaskMapping::or_dense_to_buf_fast(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                            bool clear) const {
  (void)Kernels(*this).or_dense_to_buf<false>(dense, buf, clear);
}
void FinalMaskMapping::or_selected_dense(std::span<const uint64_t> dense, std::span<uint32_t> buf, bool clear,
                                         InternalDenseToBufStats& stats) const {
  Kernels(*this).or_selected_dense<true>(dense, buf, clear, stats);
}
void FinalMaskMapping::or_selected_dense_fast(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                              bool clear) const {
  InternalDenseToBufStats unused;
  Kernels(*this).or_selected_dense<false>(dense, buf, clear, unused);
}
bool FinalMaskMapping::or_full_group_run(size_t a, size_t b, std::span<uint32_t> buf, bool overwrite) const {
  return Kernels(*this).or_full_group_run(a, b, buf, overwrite);
}
std::optional<std::pair<size_t, uint64_t>> FinalMaskMapping::group_complement_bits(size_t base,
                                                                                   uint64_t present) const {
  return Kernels(*this).group_complement_bits(base, present);
}
void FinalMaskMapping::andnot_bits(size_t base, uint64_t bits, std::span<uint32_t> buf,
                                   InternalDenseToBufStats& stats) const {
  Kernels(*this).andnot_bits<true>(base, bits, buf, stats);
}
void FinalMaskMapping::andnot_bits_fast(size_t base, uint64_t bits, std::span<uint32_t> buf) const {
  InternalDenseToBufStats unused;
  Kernels(*this).andnot_bits<false>(base, bits, buf, unused);
}
bool FinalMaskMapping::andnot_word_group(size_t w, std::span<uint32_t> buf) const {
  return Kernels(*this).andnot_word_group(w, buf);
}
bool FinalMaskMapping::andnot_word_group_run(size_t a, size_t b, std::span<uint32_t> buf) const {
  return Kernels(*this).andnot_word_group_run(a, b, buf);
}
size_t FinalMaskMapping::estimate_dense_to_buf_cost(std::span<const uint64_t> dense) const {
  return Kernels(*this).estimate_dense_to_buf_cost(dense);
}
size_t FinalMaskMapping::estimate_missing_dense_clear_cost(std::span<const uint64_t> dense) const {
  return Kernels(*this).estimate_missing_dense_clear_cost(dense);
}

namespace {

// The union of token masks as sorted, merged entries.
std::vector<FinalMaskSparseEntry> merge_masks(const std::vector<std::vector<FinalMaskSparseEntry>>& token_masks,
                                              size_t first, size_t last_excl) {
  std::map<uint16_t, uint32_t> words;
  for (size_t t = first; t < std::min(last_excl, token_masks.size()); ++t) {
    for (const FinalMaskSparseEntry& e : token_masks[t]) words[e.word_idx] |= e.mask;
  }
  std::vector<FinalMaskSparseEntry> out;
  out.reserve(words.size());
  for (const auto& [w, bits] : words) {
    if (bits != 0) out.push_back({w, bits});
  }
  return out;
}

FinalMaskDenseRow dense_row_of(std::span<const FinalMaskSparseEntry> entries, size_t buf_words) {
  FinalMaskDenseRow row(buf_words, 0);
  for (const FinalMaskSparseEntry& e : entries) {
    if (e.word_idx < buf_words) row[e.word_idx] |= e.mask;
  }
  return row;
}

void push_group(FinalMaskEntryTable& table, const std::vector<FinalMaskSparseEntry>& entries) {
  table.ranges.push_back({static_cast<uint32_t>(table.entries.size()), static_cast<uint32_t>(entries.size())});
  table.entries.insert(table.entries.end(), entries.begin(), entries.end());
}

}  // namespace

FinalMaskMapping FinalMaskMapping::from_token_masks(const std::vector<std::vector<FinalMaskSparseEntry>>& token_masks,
                                                    size_t buf_words) {
  FinalMaskMapping m;
  m.buf_words = buf_words;
  const size_t n = token_masks.size();
  auto dense_if_heavy = [&](const std::vector<FinalMaskSparseEntry>& entries) -> Row {
    if (entries.size() > buf_words / 4) return dense_row_of(entries, buf_words);
    return std::nullopt;
  };
  auto build_level = [&](size_t width, FinalMaskEntryTable& table, std::vector<Row>& dense) {
    for (size_t g = 0; g * width < n; ++g) {
      std::vector<FinalMaskSparseEntry> e = merge_masks(token_masks, g * width, (g + 1) * width);
      dense.push_back(dense_if_heavy(e));
      push_group(table, e);
    }
  };
  for (size_t t = 0; t < n; ++t) {
    std::vector<FinalMaskSparseEntry> e = merge_masks(token_masks, t, t + 1);
    m.token_entry_lens.push_back(e.size());
    push_group(m.token_entries, e);
  }
  for (size_t w = 0; 64 * w < n; ++w) {
    size_t sum = 0;
    for (size_t t = 64 * w; t < std::min(n, 64 * w + 64); ++t) sum += m.token_entry_lens[t];
    m.word_entry_len_sums.push_back(sum);
  }
  for (size_t q = 0; 4 * q < n; ++q) {
    for (unsigned s = 0; s < 16; ++s) {
      std::map<uint16_t, uint32_t> words;
      for (unsigned i = 0; i < 4; ++i) {
        if (((s >> i) & 1) == 0 || 4 * q + i >= n) continue;
        for (const FinalMaskSparseEntry& e : m.token_entries.group(4 * q + i)) words[e.word_idx] |= e.mask;
      }
      std::vector<FinalMaskSparseEntry> e;
      for (const auto& [w, bits] : words) e.push_back({w, bits});
      m.quad_pattern_dense.push_back(s == 0 ? Row() : dense_if_heavy(e));
      push_group(m.quad_pattern_entries, e);
    }
  }
  build_level(4, m.quad_group_entries, m.quad_group_dense);
  build_level(8, m.byte_group_entries, m.byte_group_dense);
  build_level(16, m.halfword_group_entries, m.halfword_group_dense);
  build_level(32, m.word32_group_entries, m.word32_group_dense);
  build_level(64, m.word_group_entries, m.word_group_dense);
  const size_t groups = m.word_group_entries.ranges.size();
  m.word_group_entry_prefix.push_back(0);
  m.word_group_dense_prefix.push_back(FinalMaskDenseRow(buf_words, 0));
  for (size_t g = 0; g < groups; ++g) {
    m.word_group_entry_prefix.push_back(m.word_group_entry_prefix.back() + m.word_group_entries.group_len(g));
    FinalMaskDenseRow row = m.word_group_dense_prefix.back();
    for (const FinalMaskSparseEntry& e : m.word_group_entries.group(g)) {
      if (e.word_idx < buf_words) row[e.word_idx] |= e.mask;
    }
    m.word_group_dense_prefix.push_back(std::move(row));
  }
  m.all_tokens_mask = n == 0 ? FinalMaskDenseRow() : m.word_group_dense_prefix.back();
  return m;
}

}  // namespace zorvane::runtime

// Per-token and grouped vocabulary-mask caches (see token_buf_masks.hpp).
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint32_t kUnmapped = 0xFFFFFFFFu;
constexpr size_t kFlatPrefixWords = 131072;

bool single_threaded() { return tbb::this_task_arena::max_concurrency() <= 1; }

// f(i) for i in [0, n), on the pool unless it has one thread.
template <class F>
void for_each_index(size_t n, F&& f) {
  if (n == 0) return;
  if (single_threaded() || n == 1) {
    for (size_t i = 0; i < n; ++i) f(i);
  } else {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { f(i); });
  }
}

SparseMaskEntry entry_for(uint32_t token) {
  return {static_cast<uint16_t>(token >> 5), uint32_t{1} << (token & 31)};
}

[[noreturn]] void word_out_of_range(size_t word, size_t width) {
  fail_internal_invariant_fmt("mask word index {} out of range for a mask of {} words", word, width);
}

void or_entry(std::vector<uint32_t>& row, uint16_t word, uint32_t bits) {
  if (word >= row.size()) word_out_of_range(word, row.size());
  row[word] |= bits;
}

std::vector<uint32_t> dense_row(const SparseMaskList& list, size_t width) {
  std::vector<uint32_t> row(width, 0);
  for (const auto& [w, bits] : list) or_entry(row, w, bits);
  return row;
}

}  // namespace

size_t token_mask_width(const Constraint& constraint) {
  const std::optional<uint32_t> m = constraint.body_max_original_token_id();
  return m ? size_t{*m} / 32 + 1 : 0;
}

size_t internal_token_entry_count(const ConstraintStaticRoadFields& fields, size_t i) {
  size_t n = 0;
  for_each_internal_token_entry(fields, i, [&](uint16_t, uint32_t) { ++n; });
  return n;
}

size_t mask_cache_token_count(const ConstraintStaticRoadFields& fields) {
  const auto& offsets = fields.internal_token_buf_offsets;
  if (offsets.size() >= 2) {
    size_t flat_len = 0;
    if (!fields.internal_token_buf_flat.empty()) {
      flat_len = fields.internal_token_buf_flat.size();
    } else if (fields.backed_internal_token_buf_flat) {
      flat_len = fields.backed_internal_token_buf_flat->len;
    }
    if (offsets.back() == flat_len) return offsets.size() - 1;
  }
  return fields.internal_token_buf_masks.size();
}

// ---- per-token entry lists ----

SparseMaskList build_internal_token_buf_mask(std::span<const uint32_t> ids) {
  SparseMaskList out;
  if (ids.empty()) return out;
  SparseMaskEntry current = entry_for(ids[0]);
  for (size_t k = 1; k < ids.size(); ++k) {
    const SparseMaskEntry e = entry_for(ids[k]);
    if (e.first == current.first) {
      current.second |= e.second;
    } else if (e.first > current.first) {
      out.push_back(current);
      current = e;
    } else {
      // Ids out of word order: collect every id by word instead.
      std::map<uint16_t, uint32_t> by_word;
      for (uint32_t id : ids) {
        const SparseMaskEntry x = entry_for(id);
        by_word[x.first] |= x.second;
      }
      return SparseMaskList(by_word.begin(), by_word.end());
    }
  }
  out.push_back(current);
  return out;
}

std::vector<SparseMaskList> buf_masks_from_original_map(std::span<const uint32_t> original_to_internal,
                                                        size_t groups) {
  std::vector<SparseMaskList> lists(groups);
  for (size_t t = 0; t < original_to_internal.size(); ++t) {
    const uint32_t c = original_to_internal[t];
    if (c == kUnmapped || c >= groups) continue;
    const SparseMaskEntry e = entry_for(static_cast<uint32_t>(t));
    auto& list = lists[c];
    if (!list.empty() && list.back().first == e.first) {
      list.back().second |= e.second;
    } else {
      list.push_back(e);
    }
  }
  return lists;
}

namespace {
std::vector<SparseMaskList> grouped_buf_masks(std::span<const std::vector<uint32_t>> groups) {
  std::vector<SparseMaskList> lists(groups.size());
  for_each_index(groups.size(), [&](size_t i) { lists[i] = build_internal_token_buf_mask(groups[i]); });
  return lists;
}
}  // namespace

std::vector<SparseMaskList> compute_buf_masks(const Constraint& constraint) {
  const auto* groups = constraint.internal_token_groups();
  if (groups == nullptr) return {};
  if (!util::switches::grouped_internal_token_masks()) {
    const auto& map = constraint.original_token_map();
    if (!map.empty()) return buf_masks_from_original_map(map, groups->size());
  }
  return grouped_buf_masks(*groups);
}

FlatBufMasks compute_flat_buf_masks(std::span<const SparseMaskList> lists) {
  FlatBufMasks out;
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  if (total > std::numeric_limits<uint32_t>::max()) {
    fail_internal_invariant("internal-token buffer-mask entries do not fit u32 offsets");
  }
  out.flat.reserve(total);
  out.offsets.reserve(lists.size() + 1);
  for (const auto& l : lists) {
    out.offsets.push_back(static_cast<uint32_t>(out.flat.size()));
    for (const auto& [w, bits] : l) {
      PackedInternalTokenBufMask m{};
      m.word_idx = w;
      m._pad = 0;
      m.mask = bits;
      out.flat.push_back(m);
    }
  }
  out.offsets.push_back(static_cast<uint32_t>(out.flat.size()));
  return out;
}

namespace {
// Heavy rows over n tokens whose entries `entries(i, f)` yields.
template <class Entries>
std::vector<OptionalDenseRow> heavy_rows_impl(size_t n, size_t width, const Entries& entries) {
  if (width == 0) return {};
  const size_t threshold = width / 4;
  std::vector<OptionalDenseRow> out(n);
  for_each_index(n, [&](size_t i) {
    size_t count = 0;
    entries(i, [&](uint16_t, uint32_t) { ++count; });
    if (count <= threshold) return;
    std::vector<uint32_t> row(width, 0);
    entries(i, [&](uint16_t w, uint32_t bits) { or_entry(row, w, bits); });
    out[i] = std::move(row);
  });
  return out;
}

template <class Entries>
BlockSparseMasks block_masks_impl(size_t n, size_t width, size_t block, const Entries& entries) {
  if (block == 0) fail_internal_invariant("token block size must not be zero");
  if (n == 0) return {};
  const size_t blocks = block == 64 ? (n + 63) / 64 : n / block;
  std::vector<SparseMaskList> lists(blocks);
  for_each_index(blocks, [&](size_t k) {
    std::vector<uint32_t> scratch(width, 0);
    std::vector<uint16_t> touched;
    const size_t end = std::min(block * k + block, n);
    for (size_t i = block * k; i < end; ++i) {
      entries(i, [&](uint16_t w, uint32_t bits) {
        if (w >= width) word_out_of_range(w, width);
        if (scratch[w] == 0) touched.push_back(w);
        scratch[w] |= bits;
      });
    }
    std::sort(touched.begin(), touched.end());
    auto& list = lists[k];
    list.reserve(touched.size());
    for (uint16_t w : touched) list.emplace_back(w, scratch[w]);
  });
  return recount_block_sparse_masks(std::move(lists));
}

auto field_entries(const ConstraintStaticRoadFields& fields) {
  return [&fields](size_t i, auto&& f) { for_each_internal_token_entry(fields, i, f); };
}
auto list_entries(std::span<const SparseMaskList> lists) {
  return [lists](size_t i, auto&& f) {
    for (const auto& [w, bits] : lists[i]) f(w, bits);
  };
}
}  // namespace

std::vector<OptionalDenseRow> compute_heavy_token_dense_masks(const ConstraintStaticRoadFields& fields,
                                                              size_t width) {
  return heavy_rows_impl(mask_cache_token_count(fields), width, field_entries(fields));
}

std::vector<OptionalDenseRow> heavy_token_dense_masks_from_lists(std::span<const SparseMaskList> lists,
                                                                 size_t width) {
  return heavy_rows_impl(lists.size(), width, list_entries(lists));
}

std::vector<OptionalDenseRow> compute_heavy_token_dense_masks(const Constraint& constraint) {
  return compute_heavy_token_dense_masks(constraint.static_road(), token_mask_width(constraint));
}

TokenMaskCostStats compute_token_mask_cost_stats(std::span<const uint32_t> offsets,
                                                 std::span<const OptionalDenseRow> heavy, size_t width) {
  TokenMaskCostStats s;
  const size_t n = offsets.size() < 2 ? 0 : offsets.size() - 1;
  s.internal_token_buf_op_costs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const bool is_heavy = i < heavy.size() && heavy[i].has_value();
    const size_t cost = is_heavy ? width : size_t{offsets[i + 1]} - size_t{offsets[i]};
    s.internal_token_buf_op_costs.push_back(cost);
    s.total_internal_buf_cost += cost;
  }
  for (size_t i = 0; i < heavy.size(); ++i) {
    if (heavy[i]) s.heavy_token_indices.push_back(i);
  }
  s.heavy_total_cost = s.heavy_token_indices.size() * width;
  for (size_t g = 0; g < n; g += 64) {
    size_t sum = 0;
    for (size_t i = g; i < std::min(n, g + 64); ++i) sum += s.internal_token_buf_op_costs[i];
    s.word_group_buf_op_costs.push_back(sum);
  }
  const size_t h = s.heavy_token_indices.size();
  if (n > h) {
    const size_t light = s.total_internal_buf_cost > s.heavy_total_cost ? s.total_internal_buf_cost - s.heavy_total_cost : 0;
    s.light_avg_cost_x256 = light * 256 / (n - h);
  }
  return s;
}

void store_token_mask_cost_stats(ConstraintStaticRoadFields& f, TokenMaskCostStats s) {
  f.total_internal_buf_cost = s.total_internal_buf_cost;
  f.heavy_token_indices = std::move(s.heavy_token_indices);
  f.heavy_total_cost = s.heavy_total_cost;
  f.light_avg_cost_x256 = s.light_avg_cost_x256;
  f.internal_token_buf_op_costs = std::move(s.internal_token_buf_op_costs);
  f.word_group_buf_op_costs = std::move(s.word_group_buf_op_costs);
}

// ---- grouped caches ----

BlockSparseMasks recount_block_sparse_masks(std::vector<SparseMaskList> lists) {
  BlockSparseMasks out;
  for (const auto& l : lists) {
    out.total_entries += l.size();
    out.max_entries = std::max(out.max_entries, l.size());
  }
  out.lists = std::move(lists);
  return out;
}

BlockSparseMasks compute_token_block_sparse_masks(const ConstraintStaticRoadFields& fields, size_t width,
                                                  size_t block) {
  return block_masks_impl(mask_cache_token_count(fields), width, block, field_entries(fields));
}

BlockSparseMasks block_sparse_masks_from_lists(std::span<const SparseMaskList> lists, size_t width, size_t block) {
  return block_masks_impl(lists.size(), width, block, list_entries(lists));
}

BlockSparseMasks compute_token_block_sparse_masks(const Constraint& constraint, size_t block) {
  return compute_token_block_sparse_masks(constraint.static_road(), token_mask_width(constraint), block);
}

std::vector<OptionalDenseRow> compute_heavy_group_dense_masks(std::span<const SparseMaskList> lists, size_t width) {
  if (width == 0) return {};
  std::vector<OptionalDenseRow> out(lists.size());
  for_each_index(lists.size(), [&](size_t i) {
    if (lists[i].size() > width / 4) out[i] = dense_row(lists[i], width);
  });
  return out;
}

DenseBufMaskRows compute_word_group_prefix_rows(std::span<const SparseMaskList> word_groups, size_t width) {
  const size_t rows = word_groups.size() + 1;
  std::vector<uint32_t> acc(width, 0);
  const bool overflow = width != 0 && rows > std::numeric_limits<size_t>::max() / width;
  if (!overflow && rows * width >= kFlatPrefixWords) {
    std::vector<uint32_t> flat;
    flat.reserve(rows * width);
    flat.insert(flat.end(), acc.begin(), acc.end());
    for (const auto& g : word_groups) {
      for (const auto& [w, bits] : g) or_entry(acc, w, bits);
      flat.insert(flat.end(), acc.begin(), acc.end());
    }
    auto table = DenseBufMaskRows::from_flat(std::move(flat), rows, width);
    if (!table) fail_internal_invariant("word-group prefix dimensions should match construction");
    return std::move(*table);
  }
  std::vector<std::vector<uint32_t>> out;
  out.reserve(rows);
  out.push_back(acc);
  for (const auto& g : word_groups) {
    for (const auto& [w, bits] : g) or_entry(acc, w, bits);
    out.push_back(acc);
  }
  auto table = DenseBufMaskRows::from_rows(std::move(out));
  if (!table) fail_internal_invariant("word-group prefix rows should have uniform dimensions");
  return std::move(*table);
}

std::vector<size_t> compute_sparse_entry_prefix(std::span<const SparseMaskList> lists) {
  std::vector<size_t> out;
  out.reserve(lists.size() + 1);
  size_t sum = 0;
  out.push_back(0);
  for (const auto& l : lists) {
    sum += l.size();
    out.push_back(sum);
  }
  return out;
}

namespace {
DenseBufMaskRows no_rows() {
  auto t = DenseBufMaskRows::from_rows({});
  return std::move(*t);
}

std::span<const uint32_t> prefix_row(const DenseBufMaskRows& prefix, size_t j) {
  auto r = prefix.get(j);
  if (!r) fail_internal_invariant("dense mask row index out of bounds");
  return *r;
}
}  // namespace

DenseBufMaskRows compute_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix, size_t s) {
  const size_t r = prefix.rows;
  const size_t p = prefix.row_len;
  if (s == 0 || r == 0 || r - 1 < s) return no_rows();
  const size_t out_rows = r - s;
  if (p == 0) {
    auto t = DenseBufMaskRows::from_flat({}, out_rows, 0);
    if (!t) fail_internal_invariant("zero-width sliding dense-mask dimensions should match");
    return std::move(*t);
  }
  if (out_rows > std::numeric_limits<size_t>::max() / p) fail_internal_invariant("sliding dense-mask dimensions fit usize");
  std::vector<uint32_t> flat(out_rows * p, 0);
  for_each_index(out_rows, [&](size_t j) {
    const auto hi = prefix_row(prefix, j + s);
    const auto lo = prefix_row(prefix, j);
    const size_t m = std::min({hi.size(), lo.size(), p});
    uint32_t* dst = flat.data() + j * p;
    for (size_t i = 0; i < m; ++i) dst[i] = hi[i] & ~lo[i];
  });
  auto t = DenseBufMaskRows::from_flat(std::move(flat), out_rows, p);
  if (!t) fail_internal_invariant("sliding dense-mask dimensions should match construction");
  return std::move(*t);
}

DenseBufMaskRows compute_sliding_word_group_dense_masks(const Constraint& constraint, size_t s) {
  return compute_sliding_word_group_dense_masks(constraint.static_road().word_group_prefix_buf_masks, s);
}

std::array<DenseBufMaskRows, 5> compute_all_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix) {
  static constexpr std::array<size_t, 5> kSizes = {2, 4, 8, 16, 32};
  const size_t r = prefix.rows;
  const size_t p = prefix.row_len;
  std::array<DenseBufMaskRows, 5> out;
  if (r == 0) {
    for (auto& t : out) t = no_rows();
    return out;
  }
  std::array<std::vector<uint32_t>, 5> flats;
  std::array<size_t, 5> counts{};
  for (size_t k = 0; k < 5; ++k) {
    counts[k] = r > kSizes[k] ? r - kSizes[k] : 0;
    if (p != 0 && counts[k] > std::numeric_limits<size_t>::max() / p) {
      fail_internal_invariant("sliding dense-mask dimensions fit usize");
    }
    flats[k].assign(counts[k] * p, 0);
  }
  auto fill = [&](size_t j) {
    const auto lo = prefix_row(prefix, j);
    for (size_t k = 0; k < 5; ++k) {
      if (j >= counts[k]) continue;
      const auto hi = prefix_row(prefix, j + kSizes[k]);
      const size_t m = std::min({hi.size(), lo.size(), p});
      uint32_t* dst = flats[k].data() + j * p;
      for (size_t i = 0; i < m; ++i) dst[i] = hi[i] & ~lo[i];
    }
  };
  const size_t starts = r >= 2 ? r - 1 : 0;
  if (single_threaded() || r < 9) {
    for (size_t j = 0; j < starts; ++j) fill(j);
  } else {
    tbb::parallel_for(size_t{0}, starts, fill);
  }
  for (size_t k = 0; k < 5; ++k) {
    auto t = DenseBufMaskRows::from_flat(std::move(flats[k]), counts[k], p);
    if (!t) {
      fail_internal_invariant(p == 0 ? "zero-width sliding dense-mask dimensions should match"
                                     : "fused sliding dense-mask dimensions should match");
    }
    out[k] = std::move(*t);
  }
  return out;
}

std::array<DenseBufMaskRows, 5> compute_all_sliding_word_group_dense_masks(const Constraint& constraint) {
  return compute_all_sliding_word_group_dense_masks(constraint.static_road().word_group_prefix_buf_masks);
}

std::vector<uint32_t> or_all_entries(std::span<const SparseMaskList> lists, size_t width) {
  std::vector<uint32_t> out(width, 0);
  for (const auto& l : lists) {
    for (const auto& [w, bits] : l) or_entry(out, w, bits);
  }
  return out;
}

void rebuild_token_mask_cache_stats(Constraint& constraint) {
  auto& f = constraint.static_road();
  f.word_group_sparse_prefix_entries = compute_sparse_entry_prefix(f.word_group_sparse_masks);
  f.word_group_sparse_total_entries = 0;
  f.word_group_sparse_max_entries = 0;
  for (const auto& l : f.word_group_sparse_masks) {
    f.word_group_sparse_total_entries += l.size();
    f.word_group_sparse_max_entries = std::max(f.word_group_sparse_max_entries, l.size());
  }
  f.all_tokens_buf_mask.clear();
  if (f.word_group_prefix_buf_masks.rows > 0) {
    const auto last = prefix_row(f.word_group_prefix_buf_masks, f.word_group_prefix_buf_masks.rows - 1);
    f.all_tokens_buf_mask.assign(last.begin(), last.end());
  }
  store_token_mask_cost_stats(
      f, compute_token_mask_cost_stats(f.internal_token_buf_offsets, f.heavy_token_dense_masks,
                                       token_mask_width(constraint)));
}

void rebuild_heavy_and_sliding_token_mask_caches(Constraint& constraint) {
  auto& f = constraint.static_road();
  const size_t width = token_mask_width(constraint);
  const size_t r = f.word_group_prefix_buf_masks.rows;
  const size_t g = r == 0 ? 0 : r - 1;
  const size_t limit = width / 4;
  const auto& lists = f.word_group_sparse_masks;
  const auto& prefix = f.word_group_sparse_prefix_entries;
  auto run_entries = [&](size_t j, size_t s) {
    if (j + s < prefix.size()) return prefix[j + s] - prefix[j];
    size_t sum = 0;
    for (size_t k = j; k < j + s && k < lists.size(); ++k) sum += lists[k].size();
    return sum;
  };
  bool needed = false;
  for (size_t s : {size_t{2}, size_t{4}, size_t{8}, size_t{16}, size_t{32}}) {
    if (needed || g < s) continue;
    for (size_t j = 0; j + s <= g; ++j) {
      if (run_entries(j, s) > limit) {
        needed = true;
        break;
      }
    }
  }
  std::vector<OptionalDenseRow> heavy;
  std::array<DenseBufMaskRows, 5> sliding;
  auto heavy_side = [&] { heavy = compute_heavy_token_dense_masks(f, width); };
  auto sliding_side = [&] {
    if (needed) {
      sliding = compute_all_sliding_word_group_dense_masks(f.word_group_prefix_buf_masks);
    } else {
      for (auto& t : sliding) t = no_rows();
    }
  };
  if (single_threaded()) {
    heavy_side();
    sliding_side();
  } else {
    tbb::parallel_invoke(heavy_side, sliding_side);
  }
  f.heavy_token_dense_masks = std::move(heavy);
  f.pair_word_group_buf_masks = std::move(sliding[0]);
  f.quad_word_group_buf_masks = std::move(sliding[1]);
  f.super_word_group_buf_masks = std::move(sliding[2]);
  f.mega_word_group_buf_masks = std::move(sliding[3]);
  f.giga_word_group_buf_masks = std::move(sliding[4]);
}

std::vector<SparseMaskEntry> dense_buf_to_sparse_entries(std::span<const uint32_t> buf) {
  std::vector<SparseMaskEntry> out;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != 0) out.emplace_back(static_cast<uint16_t>(i), buf[i]);
  }
  return out;
}

bool skip_small_group_mask_caches() { return util::switches::skip_small_group_mask_caches(); }

}  // namespace zorvane::runtime

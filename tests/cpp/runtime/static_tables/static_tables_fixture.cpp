#include "runtime/static_tables/static_tables_fixture.hpp"

#include <algorithm>
#include <map>

namespace zorvane::testing {

using runtime::DenseBufMaskRows;
using runtime::SparseMaskEntry;

namespace {

std::vector<SparseMaskEntry> union_of(const std::vector<std::vector<SparseMaskEntry>>& masks, size_t a, size_t b) {
  std::map<uint16_t, uint32_t> words;
  for (size_t t = a; t < std::min(b, masks.size()); ++t) {
    for (const auto& [w, bits] : masks[t]) words[w] |= bits;
  }
  return {words.begin(), words.end()};
}

std::vector<uint32_t> dense_row(const std::vector<SparseMaskEntry>& entries, size_t words) {
  std::vector<uint32_t> row(words, 0);
  for (const auto& [w, bits] : entries) row[w] |= bits;
  return row;
}

DenseBufMaskRows make_rows(std::vector<std::vector<uint32_t>> rows, size_t row_len, int storage) {
  if (storage == 1) return *DenseBufMaskRows::from_rows(std::move(rows));
  std::vector<uint32_t> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const size_t count = rows.size();
  if (storage == 0) return *DenseBufMaskRows::from_flat(std::move(flat), count, row_len);
  // Backed: the words at byte 8 of an "artifact" (u32 little-endian).
  auto bytes = std::make_shared<std::vector<uint8_t>>(8 + 4 * flat.size(), 0xAB);
  for (size_t i = 0; i < flat.size(); ++i) {
    for (int k = 0; k < 4; ++k) (*bytes)[8 + 4 * i + k] = static_cast<uint8_t>(flat[i] >> (8 * k));
  }
  return *DenseBufMaskRows::from_backed(std::move(bytes), 8, count, row_len);
}

}  // namespace

std::vector<uint32_t> random_token_map(std::mt19937_64& rng, size_t vocab, size_t n) {
  std::vector<uint32_t> map(vocab, kNoInternal);
  if (n == 0) return map;
  std::vector<size_t> order(vocab);
  for (size_t i = 0; i < vocab; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < vocab; ++i) {
    if (i < n) {
      map[order[i]] = static_cast<uint32_t>(i);
    } else if (rng() % 10 != 0) {
      // Many-to-one, often clustered so that tokens share words.
      map[order[i]] = static_cast<uint32_t>(rng() % 3 == 0 ? rng() % std::min<size_t>(n, 5) : rng() % n);
    }
  }
  return map;
}

void build_static_tables(runtime::Constraint& c, const std::vector<uint32_t>& map, size_t n, const TableShape& shape) {
  auto& sr = c.static_road();
  const size_t words = map.empty() ? 0 : (map.size() - 1) / 32 + 1;
  std::vector<std::vector<SparseMaskEntry>> tok(n);
  for (size_t t = 0; t < map.size(); ++t) {
    if (map[t] == kNoInternal) continue;
    tok[map[t]].push_back({static_cast<uint16_t>(t / 32), uint32_t{1} << (t % 32)});
  }
  for (auto& e : tok) e = union_of({e}, 0, 1);
  sr.internal_token_buf_masks = tok;
  sr.internal_token_buf_offsets.assign(1, 0);
  std::vector<runtime::PackedInternalTokenBufMask> flat;
  for (size_t t = 0; t < n; ++t) {
    for (const auto& [w, bits] : tok[t]) flat.push_back({w, 0, bits});
    sr.internal_token_buf_offsets.push_back(static_cast<uint32_t>(flat.size()));
  }
  if (shape.backed_flat) {
    // Entries at byte 2 of the bytes: misaligned on purpose.
    auto bytes = std::make_shared<std::vector<uint8_t>>(2 + 8 * flat.size(), 0);
    for (size_t i = 0; i < flat.size(); ++i) {
      uint8_t* p = bytes->data() + 2 + 8 * i;
      p[0] = static_cast<uint8_t>(flat[i].word_idx);
      p[1] = static_cast<uint8_t>(flat[i].word_idx >> 8);
      for (int k = 0; k < 4; ++k) p[4 + k] = static_cast<uint8_t>(flat[i].mask >> (8 * k));
    }
    sr.backed_internal_token_buf_flat = *runtime::BackedInternalTokenBufMasks::make(bytes, 2, flat.size());
  } else {
    sr.internal_token_buf_flat = flat;
  }
  sr.heavy_token_dense_masks.assign(n, std::nullopt);
  sr.internal_token_buf_op_costs.clear();
  for (size_t t = 0; t < n; ++t) {
    const bool heavy = shape.heavy_tokens && tok[t].size() > words / 4 && tok[t].size() > 1;
    if (heavy) sr.heavy_token_dense_masks[t] = dense_row(tok[t], words);
    if (shape.op_costs) sr.internal_token_buf_op_costs.push_back(heavy ? words : tok[t].size());
  }
  const size_t groups = (n + 63) / 64;
  const size_t built_groups = shape.partial_word_groups ? groups / 2 : groups;
  sr.word_group_sparse_masks.clear();
  sr.word_group_sparse_prefix_entries.clear();
  sr.word_group_buf_op_costs.clear();
  if (shape.word_groups) {
    sr.word_group_sparse_prefix_entries.push_back(0);
    for (size_t g = 0; g < built_groups; ++g) {
      sr.word_group_sparse_masks.push_back(union_of(tok, 64 * g, 64 * g + 64));
      sr.word_group_sparse_prefix_entries.push_back(sr.word_group_sparse_prefix_entries.back() +
                                                    sr.word_group_sparse_masks.back().size());
      if (shape.op_costs) {
        size_t cost = 0;
        for (size_t t = 64 * g; t < std::min(n, 64 * g + 64); ++t) cost += sr.internal_token_buf_op_costs[t];
        sr.word_group_buf_op_costs.push_back(cost);
      }
    }
  }
  sr.word_group_prefix_buf_masks = DenseBufMaskRows();
  if (shape.prefix_rows) {
    std::vector<std::vector<uint32_t>> rows(1, std::vector<uint32_t>(words, 0));
    for (size_t g = 0; g < built_groups; ++g) {
      std::vector<uint32_t> row = rows.back();
      for (const auto& [w, bits] : union_of(tok, 64 * g, 64 * g + 64)) row[w] |= bits;
      rows.push_back(std::move(row));
    }
    sr.word_group_prefix_buf_masks = make_rows(std::move(rows), words, shape.row_storage);
  }
  DenseBufMaskRows* levels[] = {&sr.pair_word_group_buf_masks, &sr.quad_word_group_buf_masks,
                                &sr.super_word_group_buf_masks, &sr.mega_word_group_buf_masks,
                                &sr.giga_word_group_buf_masks};
  for (int k = 0; k < 5; ++k) {
    const size_t span = size_t{2} << k;
    *levels[k] = DenseBufMaskRows();
    if (!shape.run_rows || built_groups < span) continue;
    std::vector<std::vector<uint32_t>> rows;
    for (size_t p = 0; p + span <= built_groups; ++p) rows.push_back(dense_row(union_of(tok, 64 * p, 64 * (p + span)), words));
    *levels[k] = make_rows(std::move(rows), words, shape.row_storage);
  }
  sr.byte_group_sparse_masks.clear();
  sr.byte_group_dense_masks.clear();
  sr.quad_group_sparse_masks.clear();
  sr.quad_group_dense_masks.clear();
  if (shape.small_groups) {
    for (size_t g = 0; 8 * g < n; ++g) {
      sr.byte_group_sparse_masks.push_back(union_of(tok, 8 * g, 8 * g + 8));
      const bool dense = shape.group_dense_rows && sr.byte_group_sparse_masks.back().size() > words / 4;
      sr.byte_group_dense_masks.push_back(dense ? std::optional(dense_row(sr.byte_group_sparse_masks.back(), words))
                                                : std::nullopt);
    }
    for (size_t g = 0; 4 * g < n; ++g) {
      sr.quad_group_sparse_masks.push_back(union_of(tok, 4 * g, 4 * g + 4));
      const bool dense = shape.group_dense_rows && sr.quad_group_sparse_masks.back().size() > words / 4;
      sr.quad_group_dense_masks.push_back(dense ? std::optional(dense_row(sr.quad_group_sparse_masks.back(), words))
                                                : std::nullopt);
    }
  }
  sr.all_tokens_buf_mask.clear();
  if (shape.all_tokens && n > 0) sr.all_tokens_buf_mask = dense_row(union_of(tok, 0, n), words);
  sr.internal_token_dense_words = (n + 63) / 64;
  c.original_token_to_internal = map;
}

StaticTablesCase make_static_tables_case(const std::vector<uint32_t>& map, size_t n, const TableShape& shape) {
  StaticTablesCase k;
  k.map = map;
  k.n = n;
  k.mask_words = map.empty() ? 0 : (map.size() - 1) / 32 + 1;
  std::vector<vocab::TokenBytes> bytes;
  for (size_t t = 0; t < map.size(); ++t) bytes.emplace_back(static_cast<uint32_t>(t), std::vector<uint8_t>{'a'});
  k.constraint.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(bytes));
  build_static_tables(k.constraint, map, n, shape);
  return k;
}

void brute_force_expand(const std::vector<uint32_t>& map, const std::vector<uint64_t>& dense,
                        std::vector<uint32_t>& buf) {
  for (size_t t = 0; t < map.size(); ++t) {
    const uint32_t i = map[t];
    if (i == kNoInternal || i / 64 >= dense.size()) continue;
    if ((dense[i / 64] >> (i % 64)) & 1) buf[t / 32] |= uint32_t{1} << (t % 32);
  }
}

}  // namespace zorvane::testing

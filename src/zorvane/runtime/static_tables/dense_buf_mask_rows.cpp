#include "zorvane/runtime/static_tables/dense_buf_mask_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::runtime {

namespace {

template <class T>
std::expected<T, std::string> dense_rows_fail(std::string message) {
  return std::unexpected(std::move(message));
}

bool mul_overflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

std::expected<DenseBufMaskRows, std::string> DenseBufMaskRows::from_rows(std::vector<std::vector<uint32_t>> rows) {
  const size_t row_len = rows.empty() ? 0 : rows.front().size();
  for (const std::vector<uint32_t>& r : rows) {
    if (r.size() != row_len) return dense_rows_fail<DenseBufMaskRows>("dense mask rows have inconsistent lengths");
  }
  DenseBufMaskRows t;
  t.rows = rows.size();
  t.row_len = row_len;
  t.storage.value = DenseBufMaskRowsStorage::Rows{std::move(rows)};
  return t;
}

std::expected<DenseBufMaskRows, std::string> DenseBufMaskRows::from_flat(std::vector<uint32_t> words, size_t rows,
                                                                        size_t row_len) {
  size_t total = 0;
  if (mul_overflows(rows, row_len, total)) return dense_rows_fail<DenseBufMaskRows>("dense mask row dimensions overflow");
  if (total != words.size()) {
    return dense_rows_fail<DenseBufMaskRows>("dense mask flat length does not match row dimensions");
  }
  DenseBufMaskRows t;
  t.rows = rows;
  t.row_len = row_len;
  t.storage.value = DenseBufMaskRowsStorage::Flat{std::move(words)};
  return t;
}

std::expected<DenseBufMaskRows, std::string> DenseBufMaskRows::from_backed(SharedArtifactBytes backing, size_t start,
                                                                          size_t rows, size_t row_len) {
  size_t total = 0;
  if (mul_overflows(rows, row_len, total)) {
    return dense_rows_fail<DenseBufMaskRows>("backed dense mask dimensions overflow");
  }
  if (total > (size_t{1} << 62) - 1) return dense_rows_fail<DenseBufMaskRows>("backed dense mask byte length overflow");
  size_t end = 0;
  if (__builtin_add_overflow(start, total * 4, &end)) {
    return dense_rows_fail<DenseBufMaskRows>("backed dense mask range overflow");
  }
  if (!backing || end > backing->size()) {
    return dense_rows_fail<DenseBufMaskRows>("backed dense mask range is outside artifact");
  }
  const uint8_t* base = backing->data() + start;
  if (reinterpret_cast<uintptr_t>(base) % 4 != 0) {
    return dense_rows_fail<DenseBufMaskRows>("backed dense mask range is not u32-aligned");
  }
  DenseBufMaskRows t;
  t.rows = rows;
  t.row_len = row_len;
  t.storage.value = DenseBufMaskRowsStorage::Backed{std::move(backing), base};
  return t;
}

std::optional<std::span<const uint32_t>> DenseBufMaskRows::get(size_t index) const {
  if (index >= rows) return std::nullopt;
  switch (storage.value.index()) {
    case 0: {
      const auto& r = std::get<DenseBufMaskRowsStorage::Rows>(storage.value).rows;
      if (index >= r.size()) return std::nullopt;
      return std::span<const uint32_t>(r[index]);
    }
    case 1: {
      const auto& w = std::get<DenseBufMaskRowsStorage::Flat>(storage.value).words;
      size_t a = 0, b = 0;
      if (mul_overflows(index, row_len, a) || __builtin_add_overflow(a, row_len, &b) || b > w.size()) {
        return std::nullopt;
      }
      return std::span<const uint32_t>(w.data() + a, row_len);
    }
    default: {
      const auto& bk = std::get<DenseBufMaskRowsStorage::Backed>(storage.value);
      // The words were checked to lie inside the artifact and to start on a
      // 4-byte boundary when the view was made; the artifact is little-endian
      // like every platform this library targets.
      const auto* words = reinterpret_cast<const uint32_t*>(bk.base_addr);
      return std::span<const uint32_t>(words + index * row_len, row_len);
    }
  }
}

Result<void> DenseBufMaskRows::serialize(util::RecordWriter& writer) const {
  switch (storage.value.index()) {
    case 0: {
      const auto& r = std::get<DenseBufMaskRowsStorage::Rows>(storage.value).rows;
      writer.variant(0);
      writer.len(r.size());
      for (const std::vector<uint32_t>& row : r) {
        writer.len(row.size());
        for (uint32_t w : row) writer.u32(w);
      }
      break;
    }
    case 1: {
      const auto& w = std::get<DenseBufMaskRowsStorage::Flat>(storage.value).words;
      writer.variant(1);
      writer.len(w.size());
      for (uint32_t x : w) writer.u32(x);
      break;
    }
    default:
      return std::unexpected(
          Error::serialization("the enum variant DenseBufMaskRowsStorage::Backed cannot be serialized"));
  }
  writer.u64(rows);
  writer.u64(row_len);
  return {};
}

DenseBufMaskRows DenseBufMaskRows::deserialize(util::RecordReader& reader) {
  auto read_words = [&]() {
    const uint64_t n = reader.len();
    std::vector<uint32_t> words;
    words.reserve(util::RecordReader::reserve_hint(n, 4));
    for (uint64_t i = 0; i < n; ++i) words.push_back(reader.u32());
    return words;
  };
  const uint32_t v = reader.variant(2);
  std::vector<std::vector<uint32_t>> row_list;
  std::vector<uint32_t> flat;
  if (v == 0) {
    const uint64_t n = reader.len();
    row_list.reserve(util::RecordReader::reserve_hint(n, 8));
    for (uint64_t i = 0; i < n; ++i) row_list.push_back(read_words());
  } else {
    flat = read_words();
  }
  const uint64_t rows = reader.u64();
  const uint64_t row_len = reader.u64();
  std::expected<DenseBufMaskRows, std::string> t =
      v == 0 ? from_rows(std::move(row_list)) : from_flat(std::move(flat), rows, row_len);
  if (!t) util::fail_decode(t.error());
  if (v == 0 && (t->rows != rows || (rows > 0 && t->row_len != row_len))) {
    util::fail_decode("dense mask row dimensions do not match their rows");
  }
  if (v == 0) t->row_len = row_len;
  return std::move(*t);
}

std::expected<BackedInternalTokenBufMasks, std::string> BackedInternalTokenBufMasks::make(SharedArtifactBytes backing,
                                                                                         size_t entries_start,
                                                                                         size_t len) {
  using R = std::expected<BackedInternalTokenBufMasks, std::string>;
  if (len > (size_t{1} << 61) - 1) return R(std::unexpect, "backed internal-token buffer-mask length overflow");
  size_t end = 0;
  if (__builtin_add_overflow(entries_start, len * 8, &end)) {
    return R(std::unexpect, "backed internal-token buffer-mask range overflow");
  }
  if (!backing || end > backing->size()) {
    return R(std::unexpect, "backed internal-token buffer-mask range is outside artifact");
  }
  BackedInternalTokenBufMasks b;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(backing->data() + entries_start);
  if (addr % 4 == 0) b.aligned_base_addr = addr;
  b.backing = std::move(backing);
  b.entries_start = entries_start;
  b.len = len;
  return b;
}

std::expected<PackedDwaDenseWeightMaskCache, std::string> PackedDwaDenseWeightMaskCache::from_flat(
    size_t token_set_count, size_t words_per_row, std::vector<uint32_t> token_set_ids, std::vector<uint64_t> words) {
  using R = std::expected<PackedDwaDenseWeightMaskCache, std::string>;
  size_t expected_words = 0;
  if (mul_overflows(token_set_ids.size(), words_per_row, expected_words) || expected_words != words.size()) {
    return R(std::unexpect, fmt::format("packed DWA dense-mask slab has {} words for {} rows of width {}",
                                        words.size(), token_set_ids.size(), words_per_row));
  }
  PackedDwaDenseWeightMaskCache c;
  c.words_per_row = words_per_row;
  c.row_by_token_set.assign(token_set_count, 0xFFFFFFFFu);
  for (size_t i = 0; i < token_set_ids.size(); ++i) {
    const uint32_t t = token_set_ids[i];
    if (t >= token_set_count) {
      return R(std::unexpect, fmt::format("packed DWA dense-mask token-set id {} out of bounds", t));
    }
    if (c.row_by_token_set[t] != 0xFFFFFFFFu) {
      return R(std::unexpect, fmt::format("duplicate packed DWA dense-mask token-set id {}", t));
    }
    if (i == (size_t{1} << 32)) return R(std::unexpect, "too many packed DWA dense-mask rows");
    c.row_by_token_set[t] = static_cast<uint32_t>(i);
  }
  token_set_ids.shrink_to_fit();
  words.shrink_to_fit();
  c.token_set_ids = std::move(token_set_ids);
  c.rows = std::make_shared<const std::vector<uint64_t>>(std::move(words));
  return c;
}

PackedDwaDenseWeightMaskCache PackedDwaDenseWeightMaskCache::from_rows(
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> rows, size_t token_set_count, size_t words_per_row) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint32_t> ids;
  std::vector<uint64_t> words;
  ids.reserve(rows.size());
  words.reserve(rows.size() * words_per_row);
  for (auto& [id, row] : rows) {
    ZORVANE_ASSERT(row.size() == words_per_row,
                   "compiler-built packed DWA dense-mask cache must be internally consistent: "
                   "packed DWA dense-mask row has {} words; expected {}",
                   row.size(), words_per_row);
    ids.push_back(id);
    words.insert(words.end(), row.begin(), row.end());
  }
  auto c = from_flat(token_set_count, words_per_row, std::move(ids), std::move(words));
  ZORVANE_ASSERT(c.has_value(), "compiler-built packed DWA dense-mask cache must be internally consistent: {}",
                 c ? std::string() : c.error());
  return std::move(*c);
}

std::optional<std::span<const uint64_t>> PackedDwaDenseWeightMaskCache::row(uint32_t token_set) const {
  if (token_set >= row_by_token_set.size() || !rows) return std::nullopt;
  const uint32_t r = row_by_token_set[token_set];
  if (r == 0xFFFFFFFFu) return std::nullopt;
  const size_t a = size_t{r} * words_per_row;
  if (a + words_per_row > rows->size()) return std::nullopt;
  return std::span<const uint64_t>(rows->data() + a, words_per_row);
}

}  // namespace zorvane::runtime

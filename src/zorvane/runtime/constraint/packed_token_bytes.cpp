#include "zorvane/runtime/constraint/packed_token_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/var_u32.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint8_t kMagic2[4] = {'T', 'B', 'P', '2'};
constexpr uint8_t kMagic1[4] = {'T', 'B', 'P', '1'};

std::unexpected<Error> fail(const char* message) {
  return std::unexpected(Error::serialization(message));
}

bool has_magic(std::span<const uint8_t> b, const uint8_t (&magic)[4]) {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t load_u32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

bool is_dense(const TokenBytesMap& map) {
  uint64_t i = 0;
  for (const auto& [id, bytes] : map) {
    if (id != i) return false;
    ++i;
  }
  return true;
}

}  // namespace

Result<uint32_t> take_token_bytes_var_u32(std::span<const uint8_t> bytes, size_t& cursor) {
  return detail::take_var_u32(bytes, cursor, "truncated packed token-byte varint",
                              "overflowing packed token-byte varint");
}

Result<uint32_t> read_u32_at(std::span<const uint8_t> bytes, size_t pos) {
  if (pos > std::numeric_limits<size_t>::max() - 4) return fail("packed token-byte u32 offset overflows");
  if (pos + 4 > bytes.size()) return fail("truncated packed token-byte u32");
  return load_u32(bytes.data() + pos);
}

std::vector<uint8_t> pack_legacy(const TokenBytesMap& map) {
  const bool dense = is_dense(map);
  std::vector<uint8_t> out(kMagic1, kMagic1 + 4);
  out.push_back(dense ? 0 : 1);
  ZORVANE_ASSERT(map.size() <= 0xFFFFFFFFu, "token vocabulary should fit u32");
  detail::write_var_u32(out, static_cast<uint32_t>(map.size()));
  uint64_t expected = 0;
  for (const auto& [id, bytes] : map) {
    if (!dense) {
      ZORVANE_ASSERT(id >= expected, "token ids are sorted");
      detail::write_var_u32(out, static_cast<uint32_t>(id - expected));
      expected = uint64_t{id} + 1;
    }
    ZORVANE_ASSERT(bytes.size() <= 0xFFFFFFFFu, "token byte length should fit u32");
    detail::write_var_u32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::vector<uint8_t> pack(const TokenBytesMap& map) {
  const bool dense = is_dense(map);
  uint64_t total = 0;
  for (const auto& [id, bytes] : map) total += bytes.size();
  if (total > 0xFFFFFFFFu) return pack_legacy(map);
  ZORVANE_ASSERT(map.size() <= 0xFFFFFFFFu, "token vocabulary should fit u32");
  const size_t n = map.size();
  const size_t s = dense ? 9 : 9 + 4 * n;
  const size_t d = s + 4 * (n + 1);
  std::vector<uint8_t> out(d + total, 0);
  std::memcpy(out.data(), kMagic2, 4);
  out[4] = dense ? 0 : 1;
  put_u32(out.data() + 5, static_cast<uint32_t>(n));
  size_t i = 0;
  uint64_t end = 0;
  for (const auto& [id, bytes] : map) {
    if (!dense) put_u32(out.data() + 9 + 4 * i, id);
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(d + end));
    end += bytes.size();
    ZORVANE_ASSERT(end <= 0xFFFFFFFFu, "indexed token-byte data length was prevalidated");
    put_u32(out.data() + s + 4 * (i + 1), static_cast<uint32_t>(end));
    ++i;
  }
  return out;
}

Result<std::shared_ptr<const PackedTokenBytes>> PackedTokenBytes::parse_backed(SharedBytes wire,
                                                                                size_t start,
                                                                                size_t len) {
  if (start > std::numeric_limits<size_t>::max() - len) {
    return fail("overflowing packed token-byte backing range");
  }
  if (!wire || start + len > wire->size()) return fail("packed token-byte backing range is out of bounds");
  const std::span<const uint8_t> t = std::span<const uint8_t>(*wire).subspan(start, len);
  if (!has_magic(t, kMagic2) && !has_magic(t, kMagic1)) return fail("invalid packed token-byte header");

  std::shared_ptr<PackedTokenBytes> out(new PackedTokenBytes());
  out->wire_start_ = start;
  out->wire_len_ = len;
  if (has_magic(t, kMagic2)) {
    if (len <= 8) return fail("invalid indexed token-byte header");
    const uint8_t mode = t[4];
    if (mode > 1) return fail("invalid indexed token-byte mode");
    const uint64_t n = load_u32(t.data() + 5);
    const uint64_t s = mode == 0 ? 9 : 9 + 4 * n;
    const uint64_t d = s + 4 * (n + 1);
    if (len < d) return fail("truncated indexed token-byte tables");
    const uint8_t* offsets = t.data() + s;
    if (load_u32(offsets) != 0 || load_u32(offsets + 4 * n) != len - d) {
      return fail("invalid indexed token-byte offset bounds");
    }
    // Every inner offset is checked here, not only the two ends: a table
    // from a hostile artifact could otherwise make iteration meet an entry
    // that ends before it starts.
    for (uint64_t i = 0; i < n; ++i) {
      if (load_u32(offsets + 4 * i) > load_u32(offsets + 4 * (i + 1))) {
        return fail("invalid indexed token-byte offset bounds");
      }
    }
    // Lookups binary-search the stored ids, so they must ascend strictly.
    if (mode == 1) {
      for (uint64_t i = 1; i < n; ++i) {
        if (load_u32(t.data() + 9 + 4 * (i - 1)) >= load_u32(t.data() + 9 + 4 * i)) {
          return fail("invalid indexed token-byte id order");
        }
      }
    }
    out->indexed_ = PackedTokenBytesIndexed{static_cast<size_t>(n),
                                            mode == 1 ? std::optional<size_t>(9) : std::nullopt,
                                            static_cast<size_t>(s), static_cast<size_t>(d)};
  } else {
    if (len == 4 || t[4] > 1) return fail("invalid packed token-byte mode");
    const bool sparse = t[4] == 1;
    size_t cursor = 5;
    auto count = take_token_bytes_var_u32(t, cursor);
    if (!count) return std::unexpected(count.error());
    // Every entry takes at least one byte, so the count cannot honestly
    // exceed the table length; never reserve more than that.
    const size_t reserve = std::min<size_t>(*count, len);
    out->spans_.reserve(reserve);
    if (sparse) out->sparse_ids_.emplace().reserve(reserve);
    uint64_t expected = 0;
    for (uint32_t i = 0; i < *count; ++i) {
      uint64_t id = i;
      if (sparse) {
        auto gap = take_token_bytes_var_u32(t, cursor);
        if (!gap) return std::unexpected(gap.error());
        id = expected + *gap;
        if (id > 0xFFFFFFFFu) return fail("overflowing packed token id");
        expected = id + 1;
      }
      auto length = take_token_bytes_var_u32(t, cursor);
      if (!length) return std::unexpected(length.error());
      const uint64_t end = uint64_t{cursor} + *length;
      if (end > len) return fail("truncated packed token bytes");
      if (cursor > 0xFFFFFFFFu) return fail("packed token byte offset exceeds u32");
      out->spans_.emplace_back(static_cast<uint32_t>(cursor), *length);
      if (sparse) out->sparse_ids_->push_back(static_cast<uint32_t>(id));
      cursor = static_cast<size_t>(end);
    }
    if (cursor != len) return fail("trailing bytes in packed token-byte vocabulary");
  }
  out->wire_ = std::move(wire);
  return std::shared_ptr<const PackedTokenBytes>(std::move(out));
}

std::shared_ptr<const PackedTokenBytes> PackedTokenBytes::from_runtime_entries(const TokenBytesMap& map) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(pack(map));
  const size_t len = bytes->size();
  auto parsed = parse_backed(std::move(bytes), 0, len);
  ZORVANE_ASSERT(parsed.has_value(), "freshly packed token bytes must parse: {}", parsed.error().message());
  return *std::move(parsed);
}

std::pair<bool, size_t> PackedTokenBytes::indexed_sparse_token_index(uint32_t token_id) const {
  if (!indexed_ || !indexed_->sparse_ids_start) return {false, 0};
  const uint8_t* ids = table().data() + *indexed_->sparse_ids_start;
  size_t lo = 0;
  size_t hi = indexed_->count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t v = load_u32(ids + 4 * mid);
    if (v == token_id) return {true, mid};
    if (v < token_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {false, lo};
}

std::optional<std::span<const uint8_t>> PackedTokenBytes::indexed_bytes_at(size_t index) const {
  if (!indexed_ || index >= indexed_->count) return std::nullopt;
  const auto t = table();
  auto a = read_u32_at(t, indexed_->offsets_start + 4 * index);
  auto b = read_u32_at(t, indexed_->offsets_start + 4 * (index + 1));
  if (!a || !b || *b < *a || indexed_->data_start + *b > wire_len_) return std::nullopt;
  return t.subspan(indexed_->data_start + *a, *b - *a);
}

std::optional<std::span<const uint8_t>> PackedTokenBytes::bytes_at_index(size_t index) const {
  if (indexed_) return indexed_bytes_at(index);
  if (index >= spans_.size()) return std::nullopt;
  const auto [offset, length] = spans_[index];
  if (uint64_t{offset} + length > wire_len_) return std::nullopt;
  return table().subspan(offset, length);
}

std::optional<uint32_t> PackedTokenBytes::token_id_at(size_t index) const {
  if (indexed_) {
    if (index >= indexed_->count) return std::nullopt;
    if (!indexed_->sparse_ids_start) return static_cast<uint32_t>(index);
    auto id = read_u32_at(table(), *indexed_->sparse_ids_start + 4 * index);
    return id ? std::optional<uint32_t>(*id) : std::nullopt;
  }
  if (sparse_ids_) {
    if (index >= sparse_ids_->size()) return std::nullopt;
    return (*sparse_ids_)[index];
  }
  if (index > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(index);
}

std::optional<std::span<const uint8_t>> PackedTokenBytes::get(uint32_t token_id) const {
  size_t index = token_id;
  if (indexed_ && indexed_->sparse_ids_start) {
    auto [found, at] = indexed_sparse_token_index(token_id);
    if (!found) return std::nullopt;
    index = at;
  } else if (sparse_ids_) {
    auto it = std::lower_bound(sparse_ids_->begin(), sparse_ids_->end(), token_id);
    if (it == sparse_ids_->end() || *it != token_id) return std::nullopt;
    index = static_cast<size_t>(it - sparse_ids_->begin());
  } else if (index >= count()) {
    return std::nullopt;
  }
  return bytes_at_index(index);
}

std::pair<uint32_t, std::span<const uint8_t>> PackedTokenBytes::entry_at(size_t index) const {
  auto id = token_id_at(index);
  ZORVANE_ASSERT(id.has_value(), "validated packed token index should have an id");
  auto bytes = bytes_at_index(index);
  ZORVANE_ASSERT(bytes.has_value(), "validated packed token index should have bytes");
  return {*id, *bytes};
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> PackedTokenBytes::materialize() const {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  out.reserve(count());
  for_each([&](uint32_t id, std::span<const uint8_t> b) { out.emplace_back(id, std::vector<uint8_t>(b.begin(), b.end())); });
  return out;
}

size_t PackedTokenBytes::max_token_byte_len() const {
  size_t m = 0;
  for_each([&](uint32_t, std::span<const uint8_t> b) { m = std::max(m, b.size()); });
  return m;
}

Result<std::shared_ptr<const TokenBytesMap>> unpack(std::span<const uint8_t> bytes) {
  if (has_magic(bytes, kMagic2)) {
    auto wire = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    auto parsed = PackedTokenBytes::parse_backed(std::move(wire), 0, bytes.size());
    if (!parsed) return std::unexpected(parsed.error());
    auto map = std::make_shared<TokenBytesMap>();
    (*parsed)->for_each([&](uint32_t id, std::span<const uint8_t> b) {
      map->emplace_hint(map->end(), id, std::vector<uint8_t>(b.begin(), b.end()));
    });
    return std::shared_ptr<const TokenBytesMap>(std::move(map));
  }
  if (!has_magic(bytes, kMagic1)) return fail("invalid packed token-byte header");
  if (bytes.size() == 4 || bytes[4] > 1) return fail("invalid packed token-byte mode");
  const bool sparse = bytes[4] == 1;
  size_t cursor = 5;
  auto count = take_token_bytes_var_u32(bytes, cursor);
  if (!count) return std::unexpected(count.error());
  auto map = std::make_shared<TokenBytesMap>();
  uint64_t expected = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    uint64_t id = i;
    if (sparse) {
      auto gap = take_token_bytes_var_u32(bytes, cursor);
      if (!gap) return std::unexpected(gap.error());
      id = expected + *gap;
      if (id > 0xFFFFFFFFu) return fail("overflowing packed token id");
      expected = id + 1;
    }
    auto length = take_token_bytes_var_u32(bytes, cursor);
    if (!length) return std::unexpected(length.error());
    const uint64_t end = uint64_t{cursor} + *length;
    if (end > bytes.size()) return fail("truncated packed token bytes");
    auto [it, fresh] = map->try_emplace(static_cast<uint32_t>(id), bytes.begin() + static_cast<ptrdiff_t>(cursor),
                                        bytes.begin() + static_cast<ptrdiff_t>(end));
    if (!fresh) return fail("duplicate packed token id");
    cursor = static_cast<size_t>(end);
  }
  if (cursor != bytes.size()) return fail("trailing bytes in packed token-byte vocabulary");
  return std::shared_ptr<const TokenBytesMap>(std::move(map));
}

}  // namespace zorvane::runtime

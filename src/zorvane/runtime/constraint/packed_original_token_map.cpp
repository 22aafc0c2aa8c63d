#include "zorvane/runtime/constraint/packed_original_token_map.hpp"

#include <cstring>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/var_u32.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

std::unexpected<Error> fail(const char* message) {
  return std::unexpected(Error::serialization(message));
}

bool has_magic(std::span<const uint8_t> b, const char* magic) {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

uint32_t load_value(const uint8_t* at, uint8_t width) {
  uint32_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= uint32_t{at[i]} << (8 * i);
  if (width == 1 && v == 0xFF) return kUnmapped;
  if (width == 2 && v == 0xFFFF) return kUnmapped;
  return v;
}

bool valid_width(uint8_t w) { return w == 1 || w == 2 || w == 4; }

}  // namespace

std::vector<uint8_t> pack_fixed(std::span<const uint32_t> values) {
  uint32_t m = 0;
  for (uint32_t v : values) {
    if (v != kUnmapped && v > m) m = v;
  }
  const uint8_t width = m < 255 ? 1 : m < 65535 ? 2 : 4;
  ZORVANE_ASSERT(values.size() <= 0xFFFFFFFFu, "token vocabulary should fit u32");
  std::vector<uint8_t> out(9 + size_t{width} * values.size());
  std::memcpy(out.data(), "OTM2", 4);
  out[4] = width;
  const uint32_t n = static_cast<uint32_t>(values.size());
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<uint8_t>(n >> (8 * i));
  uint8_t* p = out.data() + 9;
  for (uint32_t v : values) {
    for (uint8_t i = 0; i < width; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
  return out;
}

Result<std::vector<uint32_t>> unpack_original_token_map(std::span<const uint8_t> bytes) {
  if (has_magic(bytes, "OTM2")) {
    if (bytes.size() < 9) return fail("invalid fixed original-token map header");
    const uint8_t width = bytes[4];
    if (!valid_width(width)) return fail("invalid fixed original-token map width");
    const uint64_t n = uint64_t{bytes[5]} | uint64_t{bytes[6]} << 8 | uint64_t{bytes[7]} << 16 |
                       uint64_t{bytes[8]} << 24;
    if (bytes.size() != 9 + width * n) return fail("invalid fixed original-token map length");
    std::vector<uint32_t> out(static_cast<size_t>(n));
    for (size_t i = 0; i < n; ++i) out[i] = load_value(bytes.data() + 9 + width * i, width);
    return out;
  }
  if (!has_magic(bytes, "OTM1")) return fail("invalid packed original-token map header");
  size_t cursor = 4;
  auto take = [&] {
    return detail::take_var_u32(bytes, cursor, "truncated packed original-token map",
                                "overflowing packed original-token map");
  };
  auto count = take();
  if (!count) return std::unexpected(count.error());
  std::vector<uint32_t> out;
  // Each value takes at least one byte: never reserve past the input.
  out.reserve(std::min<size_t>(*count, bytes.size()));
  for (uint32_t i = 0; i < *count; ++i) {
    auto v = take();
    if (!v) return std::unexpected(v.error());
    out.push_back(*v - 1);  // 0 wraps to 0xFFFFFFFF, unmapped
  }
  if (cursor != bytes.size()) return fail("trailing bytes in packed original-token map");
  return out;
}

Result<std::shared_ptr<const PackedOriginalTokenMap>> PackedOriginalTokenMap::parse_backed(
    SharedBytes backing, size_t start, size_t len) {
  if (start > std::numeric_limits<size_t>::max() - len) return fail("fixed original-token map range overflows");
  if (!backing || start + len > backing->size()) return fail("fixed original-token map is outside artifact backing");
  const auto t = std::span<const uint8_t>(*backing).subspan(start, len);
  if (len < 9 || !has_magic(t, "OTM2")) return fail("invalid fixed original-token map header");
  const uint8_t width = t[4];
  if (!valid_width(width)) return fail("invalid fixed original-token map width");
  const uint64_t n = uint64_t{t[5]} | uint64_t{t[6]} << 8 | uint64_t{t[7]} << 16 | uint64_t{t[8]} << 24;
  if (len != 9 + width * n) return fail("invalid fixed original-token map length");
  std::shared_ptr<PackedOriginalTokenMap> out(new PackedOriginalTokenMap());
  out->backing_ = std::move(backing);
  out->payload_start_ = start + 9;
  out->count_ = static_cast<size_t>(n);
  out->width_ = width;
  return std::shared_ptr<const PackedOriginalTokenMap>(std::move(out));
}

std::optional<uint32_t> PackedOriginalTokenMap::get(uint32_t id) const {
  if (id >= count_) return std::nullopt;
  const size_t at = payload_start_ + size_t{id} * width_;
  if (at + width_ > backing_->size()) return std::nullopt;
  return load_value(backing_->data() + at, width_);
}

std::vector<uint32_t> PackedOriginalTokenMap::materialize() const {
  std::vector<uint32_t> out(count_);
  for (size_t i = 0; i < count_; ++i) {
    auto v = get(static_cast<uint32_t>(i));
    ZORVANE_ASSERT(v.has_value(), "validated packed original-token map index");
    out[i] = *v;
  }
  return out;
}

}  // namespace zorvane::runtime

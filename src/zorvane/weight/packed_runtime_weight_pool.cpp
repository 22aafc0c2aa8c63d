// Opening a "WPL3" pool in place and the lookups over its bytes.
#include "zorvane/weight/packed_runtime_weight_pool.hpp"

#include <string_view>

#include "zorvane/invariant/check.hpp"
#include "zorvane/weight/weight_pool.hpp"

namespace zorvane::weight {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_wpl3(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 'W' && bytes[1] == 'P' && bytes[2] == 'L' &&
         bytes[3] == '3';
}

// Walks the runs of a weight body (from its second byte): calls
// visit(first, last, token_span or nullopt when the index cannot be used)
// until visit returns false; stops at the first defect.
template <class F>
void walk_runs(const PackedRuntimeWeightPool& pool, uint32_t index, F&& visit) {
  ZORVANE_ASSERT(index < pool.weight_spans.size(), "packed runtime Weight index {} out of range",
                 index);
  const PackedRuntimeWeightSpan& span = pool.weight_spans[index];
  if (span.full) return;
  const std::vector<uint8_t>& wire = *pool.wire;
  if (uint64_t{span.body_start} + span.body_len > wire.size() || span.body_len == 0) return;
  std::span<const uint8_t> body(wire.data() + span.body_start + 1, span.body_len - 1);
  size_t pos = 0;
  uint64_t runs = 0;
  if (!detail::pool_read_var(body, pos, runs, false)) return;
  uint64_t next = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    uint64_t gap = 0, length = 0, set = 0;
    if (!detail::pool_read_var(body, pos, gap, true)) return;
    if (gap > UINT32_MAX || next + gap > UINT32_MAX) return;
    const uint64_t first = next + gap;
    if (!detail::pool_read_var(body, pos, length, false)) return;
    const uint64_t last = first + length;
    if (last > UINT32_MAX) return;
    if (!detail::pool_read_var(body, pos, set, false)) return;
    std::optional<PackedRuntimePoolTokenSetRef> ref;
    if (set < pool.token_spans.size()) {
      const PackedRuntimeTokenSpan& ts = pool.token_spans[set];
      if (uint64_t{ts.start} + ts.len <= wire.size())
        ref = PackedRuntimePoolTokenSetRef{{wire.data() + ts.start, ts.len},
                                           static_cast<uint32_t>(set)};
    }
    if (!visit(static_cast<uint32_t>(first), static_cast<uint32_t>(last), ref)) return;
    next = last + 1;
  }
}

}  // namespace

bool detail::pool_read_var(std::span<const uint8_t> bytes, size_t& pos, uint64_t& value,
                           bool wide) {
  if (wide) {
    auto v = pooled_take_var_u64(bytes, pos);
    if (!v) return false;
    value = *v;
    return true;
  }
  auto v = pooled_take_var_u32(bytes, pos);
  if (!v) return false;
  value = *v;
  return true;
}

std::expected<PackedRuntimeWeightPool, std::string> PackedRuntimeWeightPool::from_packed_bytes(
    std::span<const uint8_t> bytes) {
  if (!is_wpl3(bytes)) return fail("packed runtime Weight pool requires WPL3");
  PackedRuntimeWeightPool pool;
  size_t pos = 4;
  auto t = pooled_take_var_u32(bytes, pos);
  if (!t) return std::unexpected(t.error());
  pool.token_spans.reserve(std::min<size_t>(*t, bytes.size() - pos));
  for (uint32_t i = 0; i < *t; ++i) {
    auto len = pooled_take_var_u32(bytes, pos);
    if (!len) return std::unexpected(len.error());
    if (*len > SIZE_MAX - pos) return fail("overflowing packed Weight-pool token-set length");
    if (pos + *len > bytes.size()) return fail("truncated packed Weight-pool token set");
    if (pos > UINT32_MAX) return fail("packed Weight-pool offset exceeds u32");
    pool.token_spans.push_back({static_cast<uint32_t>(pos), *len});
    pos += *len;
  }
  auto w = pooled_take_var_u32(bytes, pos);
  if (!w) return std::unexpected(w.error());
  pool.weight_spans.reserve(std::min<size_t>(*w, bytes.size() - pos));
  for (uint32_t i = 0; i < *w; ++i) {
    auto len = pooled_take_var_u32(bytes, pos);
    if (!len) return std::unexpected(len.error());
    if (*len > SIZE_MAX - pos) return fail("overflowing packed Weight-pool weight length");
    if (pos + *len > bytes.size()) return fail("truncated packed Weight-pool weight");
    if (*len == 0) return fail("truncated packed Weight-pool tag");
    const uint8_t tag = bytes[pos];
    uint32_t entries = 0;
    if (tag == 1) {
      if (*len != 1) return fail("trailing bytes in packed full weight");
    } else if (tag == 0) {
      size_t inner = 1;
      auto n = pooled_take_var_u32(bytes.subspan(pos, *len), inner);
      if (!n) return std::unexpected(n.error());
      entries = *n;
    } else {
      return fail("invalid packed Weight-pool tag");
    }
    if (pos > UINT32_MAX) return fail("packed Weight-pool offset exceeds u32");
    pool.weight_spans.push_back({static_cast<uint32_t>(pos), *len, entries, tag == 1});
    pos += *len;
  }
  if (pos != bytes.size()) return fail("trailing bytes in packed Weight pool");
  pool.wire = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  return pool;
}

std::expected<uint32_t, std::string> PackedRuntimeWeightPool::peek_weight_count(
    std::span<const uint8_t> bytes) {
  if (!is_wpl3(bytes)) return fail("packed runtime Weight pool requires WPL3");
  size_t pos = 4;
  auto t = pooled_take_var_u32(bytes, pos);
  if (!t) return std::unexpected(t.error());
  auto slices = pooled_take_length_prefixed_slices(bytes, pos, *t, "Weight-pool token set");
  if (!slices) return std::unexpected(slices.error());
  return pooled_take_var_u32(bytes, pos);
}

std::optional<PackedRuntimePoolTokenSetRef> PackedRuntimePoolWeightRef::token_set_for_tsid(
    uint32_t tsid) const {
  std::optional<PackedRuntimePoolTokenSetRef> found;
  walk_runs(*pool, index, [&](uint32_t first, uint32_t last,
                              const std::optional<PackedRuntimePoolTokenSetRef>& ref) {
    if (tsid < first) return false;  // between runs
    if (tsid <= last) {
      found = ref;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<PackedRuntimePoolWeightEntry> PackedRuntimePoolWeightRef::entries() const {
  std::vector<PackedRuntimePoolWeightEntry> out;
  walk_runs(*pool, index, [&](uint32_t first, uint32_t last,
                              const std::optional<PackedRuntimePoolTokenSetRef>& ref) {
    if (!ref) return false;
    out.push_back({{first, last}, *ref});
    return true;
  });
  return out;
}

}  // namespace zorvane::weight

// PackedRuntimeWeightPool: a "WPL3" weight pool (weight_pool.hpp) read in
// place. Opening checks the framing, copies the image once and records where
// each token-set and weight body lies; it decodes no token set and builds no
// Weight. Lookups decode only the varints they need, straight from the bytes.
//
// Opening reports framing defects as error texts (the weight-pool texts plus
// "packed runtime Weight pool requires WPL3"). After a successful open no
// lookup fails loudly: a malformed run or token-set body makes
// `token_set_for_tsid` answer nothing, cuts `entries` short and ends
// `for_each_range` early. A weight index at or above the weight count is a
// broken invariant (callers only hold indexes checked when read).
//
// Thread-safety: immutable after opening; references borrow the pool and must
// not outlive it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::weight {

struct PackedRuntimeWeightSpan {
  uint32_t body_start = 0;  // offset of the weight's tag byte in `wire`
  uint32_t body_len = 0;
  uint32_t entry_count = 0;  // run count N; 0 for the full weight
  bool full = false;
};

struct PackedRuntimeTokenSpan {
  uint32_t start = 0;
  uint32_t len = 0;
};

class PackedRuntimeWeightPool;

// One token-set body inside the pool's bytes, with its pool index (the token
// set's identity for callers).
struct PackedRuntimePoolTokenSetRef {
  std::span<const uint8_t> body;
  uint32_t index = 0;

  // Calls f(first, last) per range in increasing order; stops silently at the
  // first defect.
  template <class F>
  void for_each_range(F&& f) const;
};

struct PackedRuntimePoolWeightEntry {
  std::pair<uint32_t, uint32_t> tsids;
  PackedRuntimePoolTokenSetRef tokens;
};

struct PackedRuntimePoolWeightRef {
  const PackedRuntimeWeightPool* pool = nullptr;
  uint32_t index = 0;

  std::optional<PackedRuntimePoolTokenSetRef> token_set_for_tsid(uint32_t tsid) const;
  std::vector<PackedRuntimePoolWeightEntry> entries() const;
};

class PackedRuntimeWeightPool {
 public:
  static std::expected<PackedRuntimeWeightPool, std::string> from_packed_bytes(
      std::span<const uint8_t> bytes);
  static std::expected<uint32_t, std::string> peek_weight_count(std::span<const uint8_t> bytes);

  PackedRuntimePoolWeightRef weight(uint32_t index) const { return {this, index}; }
  size_t weight_count() const { return weight_spans.size(); }
  size_t token_set_count() const { return token_spans.size(); }

  std::shared_ptr<const std::vector<uint8_t>> wire;
  std::vector<PackedRuntimeTokenSpan> token_spans;
  std::vector<PackedRuntimeWeightSpan> weight_spans;
};

namespace detail {
// A var-u32 / var-u64 read without error texts: false on any defect.
bool pool_read_var(std::span<const uint8_t> bytes, size_t& pos, uint64_t& value, bool wide);
}  // namespace detail

template <class F>
void PackedRuntimePoolTokenSetRef::for_each_range(F&& f) const {
  size_t pos = 0;
  uint64_t count = 0;
  if (!detail::pool_read_var(body, pos, count, false)) return;
  uint64_t next = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, length = 0;
    if (!detail::pool_read_var(body, pos, gap, true)) return;
    if (gap > UINT32_MAX || next + gap > UINT32_MAX) return;  // next <= 2^32: no wrap
    const uint64_t first = next + gap;
    if (!detail::pool_read_var(body, pos, length, false)) return;
    const uint64_t last = first + length;
    if (last > UINT32_MAX) return;
    f(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    next = last + 1;
  }
}

}  // namespace zorvane::weight

// Weight-pool writer ("WPL3") and readers ("WPL1", "WPL2", "WPL3").
#include "zorvane/weight/weight_pool.hpp"

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <optional>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::weight {
namespace {

// ZORVANE_PROFILE_SERIALIZATION: presence, looked up on every call.
bool profile_serialization_enabled() {
  return util::switches::profile_serialization();
}

constexpr size_t kParallelBodies = 256;

using Geometry = std::vector<std::pair<uint32_t, uint32_t>>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Reads one run-coded range: first = next + gap (64-bit), last = first +
// length (32-bit). The three texts name the overflow in the caller's terms.
struct RangeTexts {
  const char* range;
  const char* start;
  const char* end;
};

PoolResult<std::pair<uint32_t, uint32_t>> take_run(std::span<const uint8_t> bytes, size_t& pos,
                                                   uint64_t next, const RangeTexts& texts) {
  auto gap = pooled_take_var_u64(bytes, pos);
  if (!gap) return std::unexpected(gap.error());
  if (*gap > UINT64_MAX - next) return fail(texts.range);
  const uint64_t first = next + *gap;
  if (first > UINT32_MAX) return fail(texts.start);
  auto length = pooled_take_var_u32(bytes, pos);
  if (!length) return std::unexpected(length.error());
  const uint64_t last = first + *length;
  if (last > UINT32_MAX) return fail(texts.end);
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

constexpr RangeTexts kTokenTexts{"overflowing packed token-set range",
                                 "overflowing packed token-set start",
                                 "overflowing packed token-set end"};
constexpr RangeTexts kGeometryTexts{"overflowing packed weight geometry",
                                    "overflowing packed weight geometry start",
                                    "overflowing packed weight geometry end"};
constexpr RangeTexts kWeightTexts{"overflowing packed weight range",
                                  "overflowing packed weight start",
                                  "overflowing packed weight end"};

// A token-set body from `pos`, without the trailing-bytes test.
PoolResult<std::pair<SharedTokenSet, uint32_t>> take_token_set(std::span<const uint8_t> bytes,
                                                               size_t& pos) {
  auto count = pooled_take_var_u32(bytes, pos);
  if (!count) return std::unexpected(count.error());
  RangeSetBuilder builder;
  uint64_t next = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    auto run = take_run(bytes, pos, next, kTokenTexts);
    if (!run) return std::unexpected(run.error());
    builder.add(run->first, run->second);  // adjacent ranges merge here
    next = uint64_t{run->second} + 1;
  }
  return std::pair{shared_rangeset_artifact_local(std::move(builder).finish()), *count};
}

// N runs with token-set indexes from `pos` (the "WPL1"/"WPL3" weight form).
PoolResult<Weight> take_weight_runs(std::span<const uint8_t> bytes, size_t& pos, uint32_t runs,
                                    std::span<const SharedTokenSet> token_sets) {
  ArtifactRunCollector collector;
  uint64_t next = 0;
  for (uint32_t i = 0; i < runs; ++i) {
    auto run = take_run(bytes, pos, next, kWeightTexts);
    if (!run) return std::unexpected(run.error());
    auto index = pooled_take_var_u32(bytes, pos);
    if (!index) return std::unexpected(index.error());
    if (*index >= token_sets.size()) return fail("invalid packed Weight-pool token-set index");
    collector.add(run->first, run->second, token_sets[*index]);
    next = uint64_t{run->second} + 1;
  }
  return std::move(collector).finish();
}

bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() >= 2; }

// Decodes every slice with `decode`, in parallel for long lists; the first
// failing slice (in slice order) gives the error.
template <class T, class F>
PoolResult<std::vector<T>> decode_all(const std::vector<std::span<const uint8_t>>& slices,
                                      F&& decode) {
  // Filled by assignment over placeholders (the form g++ 12 handles without
  // false -Wfree-nonheap-object warnings or a mangled error string).
  const size_t count = slices.size();
  std::vector<PoolResult<T>> results(count, std::unexpected(std::string()));
  if (count >= kParallelBodies && pool_is_parallel()) {
    tbb::parallel_for(size_t{0}, count, [&](size_t i) { results[i] = decode(slices[i]); });
  } else {
    for (size_t i = 0; i < count; ++i) {
      results[i] = decode(slices[i]);
      if (!results[i]) return std::unexpected(std::move(results[i].error()));
    }
  }
  std::vector<T> out;
  out.reserve(count);
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

void put_run(std::vector<uint8_t>& out, uint64_t& next, uint32_t first, uint32_t last,
             const char* order_text) {
  ZORVANE_ASSERT(first >= next, "{}", order_text);
  pooled_put_var_u64(out, first - next);
  pooled_put_var_u32(out, last - first);
  next = uint64_t{last} + 1;
}

}  // namespace

void ArtifactRunCollector::add(uint32_t first, uint32_t last, const SharedTokenSet& tokens) {
  if (tokens->is_empty()) return;
  if (!map_.runs.empty()) {
    Run& prev = map_.runs.back();
    if (prev.tokens.same(tokens) && uint64_t{prev.last} + 1 == first) {
      prev.last = last;
      return;
    }
  }
  map_.runs.push_back(Run{first, last, tokens});
}

Weight ArtifactRunCollector::finish() && {
  if (map_.runs.empty()) return Weight::empty();
  map_.recount();
  return finalize_weight_map_artifact_local(std::move(map_));
}

void pooled_put_var_u32(std::vector<uint8_t>& out, uint32_t v) { pooled_put_var_u64(out, v); }

void pooled_put_var_u64(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

PoolResult<uint32_t> pooled_take_var_u32(std::span<const uint8_t> bytes, size_t& pos) {
  uint32_t value = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (pos + i >= bytes.size()) return fail("truncated packed Weight-pool varint");
    const uint8_t b = bytes[pos + i];
    if (i == 4 && b > 0x0F) return fail("overflowing packed Weight-pool u32 varint");
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
  return fail("overflowing packed Weight-pool u32 varint");  // unreachable: byte 5 <= 0x0F
}

PoolResult<uint64_t> pooled_take_var_u64(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos + i >= bytes.size()) return fail("truncated packed Weight-pool varint");
    const uint8_t b = bytes[pos + i];
    if (i == 9 && b > 0x01) return fail("overflowing packed Weight-pool u64 varint");
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
  return fail("overflowing packed Weight-pool u64 varint");
}

PoolResult<std::vector<std::span<const uint8_t>>> pooled_take_length_prefixed_slices(
    std::span<const uint8_t> bytes, size_t& pos, uint32_t count, std::string_view label) {
  std::vector<std::span<const uint8_t>> slices;
  // Every slice takes one length byte at least.
  slices.reserve(std::min<size_t>(count, bytes.size() - std::min(pos, bytes.size())));
  for (uint32_t i = 0; i < count; ++i) {
    auto len = pooled_take_var_u32(bytes, pos);
    if (!len) return std::unexpected(len.error());
    if (*len > SIZE_MAX - pos) return fail(std::string("overflowing packed ") + std::string(label) + " length");
    if (pos + *len > bytes.size()) return fail(std::string("truncated packed ") + std::string(label));
    slices.push_back(bytes.subspan(pos, *len));
    pos += *len;
  }
  return slices;
}

PoolResult<std::pair<SharedTokenSet, uint32_t>> decode_pooled_token_set_v2(
    std::span<const uint8_t> body) {
  size_t pos = 0;
  auto set = take_token_set(body, pos);
  if (set && pos != body.size()) return fail("trailing bytes in packed token set");
  return set;
}

PoolResult<Geometry> decode_pooled_geometry_v2(std::span<const uint8_t> body) {
  size_t pos = 0;
  auto count = pooled_take_var_u32(body, pos);
  if (!count) return std::unexpected(count.error());
  Geometry runs;
  runs.reserve(std::min<size_t>(*count, body.size() - pos));
  uint64_t next = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    auto run = take_run(body, pos, next, kGeometryTexts);
    if (!run) return std::unexpected(run.error());
    runs.push_back(*run);
    next = uint64_t{run->second} + 1;
  }
  if (pos != body.size()) return fail("trailing bytes in packed weight geometry");
  return runs;
}

PoolResult<std::pair<Weight, uint32_t>> decode_pooled_weight_v3(
    std::span<const uint8_t> body, std::span<const SharedTokenSet> token_sets) {
  if (body.empty()) return fail("truncated packed Weight-pool tag");
  if (body[0] == 1) {
    if (body.size() != 1) return fail("trailing bytes in packed full weight");
    return std::pair{Weight::all(), uint32_t{0}};
  }
  if (body[0] != 0) return fail("invalid packed Weight-pool tag");
  size_t pos = 1;
  auto runs = pooled_take_var_u32(body, pos);
  if (!runs) return std::unexpected(runs.error());
  if (*runs == 0) {
    if (pos != body.size()) return fail("trailing bytes in packed empty weight");
    return std::pair{Weight::empty(), uint32_t{0}};
  }
  auto weight = take_weight_runs(body, pos, *runs, token_sets);
  if (!weight) return std::unexpected(weight.error());
  if (pos != body.size()) return fail("trailing bytes in packed weight");
  return std::pair{*std::move(weight), *runs};
}

PoolResult<std::pair<Weight, uint32_t>> decode_pooled_weight_v2(
    std::span<const uint8_t> body, std::span<const SharedTokenSet> token_sets,
    std::span<const Geometry> geometries) {
  if (body.empty()) return fail("truncated packed Weight-pool tag");
  if (body[0] == 1) {
    if (body.size() != 1) return fail("trailing bytes in packed full weight");
    return std::pair{Weight::all(), uint32_t{0}};
  }
  if (body[0] != 0) return fail("invalid packed Weight-pool tag");
  size_t pos = 1;
  auto g = pooled_take_var_u32(body, pos);
  if (!g) return std::unexpected(g.error());
  if (*g >= geometries.size()) return fail("invalid packed Weight-pool geometry index");
  const Geometry& geometry = geometries[*g];
  if (geometry.empty()) {
    if (pos != body.size()) return fail("trailing bytes in packed empty weight");
    return std::pair{Weight::empty(), uint32_t{0}};
  }
  ArtifactRunCollector collector;
  for (const auto& [first, last] : geometry) {
    auto index = pooled_take_var_u32(body, pos);
    if (!index) return std::unexpected(index.error());
    if (*index >= token_sets.size()) return fail("invalid packed Weight-pool token-set index");
    collector.add(first, last, token_sets[*index]);
  }
  if (pos != body.size()) return fail("trailing bytes in packed weight");
  return std::pair{std::move(collector).finish(), static_cast<uint32_t>(geometry.size())};
}

std::vector<uint8_t> pack_pooled_weights(std::span<const Weight> weights) {
  size_t total_runs = 0;
  for (const Weight& w : weights)
    if (!w.is_full()) total_runs += w.run_count();

  std::vector<const TokenSet*> sets;
  absl::flat_hash_map<uintptr_t, uint32_t> set_index;
  set_index.reserve(std::min(total_runs, 2 * weights.size()));
  std::vector<uint8_t> weight_bodies;
  weight_bodies.reserve(2 * weights.size() + 5 * total_runs);
  std::vector<size_t> weight_ends;
  weight_ends.reserve(weights.size());
  uintptr_t prev_identity = 0;
  uint32_t prev_index = 0;
  for (const Weight& w : weights) {
    if (w.is_full()) {
      weight_bodies.push_back(1);
    } else {
      weight_bodies.push_back(0);
      pooled_put_var_u32(weight_bodies, static_cast<uint32_t>(w.run_count()));
      uint64_t next = 0;
      for (const Run& run : w.runs()) {
        const uintptr_t id = run.tokens.identity();
        if (id != prev_identity || sets.empty()) {
          auto [it, fresh] = set_index.try_emplace(id, static_cast<uint32_t>(sets.size()));
          if (fresh) sets.push_back(&*run.tokens);
          prev_identity = id;
          prev_index = it->second;
        }
        put_run(weight_bodies, next, run.first, run.last,
                "pooled weight ranges are sorted and disjoint");
        pooled_put_var_u32(weight_bodies, prev_index);
      }
    }
    ZORVANE_ASSERT(weight_bodies.size() <= UINT32_MAX,
                   "packed Weight-pool bodies must fit the WPL3 u32 length domain");
    weight_ends.push_back(weight_bodies.size());
  }

  std::vector<uint8_t> set_bodies;
  std::vector<size_t> set_ends;
  set_ends.reserve(sets.size());
  for (const TokenSet* set : sets) {
    pooled_put_var_u32(set_bodies, static_cast<uint32_t>(set->range_count()));
    uint64_t next = 0;
    for (const TokenRange& r : set->ranges())
      put_run(set_bodies, next, r.first, r.last, "pooled token-set ranges are sorted and disjoint");
    ZORVANE_ASSERT(set_bodies.size() <= UINT32_MAX,
                   "packed Weight-pool token-set bodies must fit u32");
    set_ends.push_back(set_bodies.size());
  }

  std::vector<uint8_t> out{'W', 'P', 'L', '3'};
  out.reserve(weight_bodies.size() + set_bodies.size() + 8 * sets.size() + 2 * weights.size() +
              16);
  auto put_bodies = [&](const std::vector<uint8_t>& bodies, const std::vector<size_t>& ends) {
    pooled_put_var_u32(out, static_cast<uint32_t>(ends.size()));
    size_t start = 0;
    for (size_t end : ends) {
      pooled_put_var_u32(out, static_cast<uint32_t>(end - start));
      out.insert(out.end(), bodies.begin() + static_cast<ptrdiff_t>(start),
                 bodies.begin() + static_cast<ptrdiff_t>(end));
      start = end;
    }
  };
  put_bodies(set_bodies, set_ends);
  put_bodies(weight_bodies, weight_ends);
  return out;
}

PoolResult<std::vector<Weight>> unpack_pooled_weights(std::span<const uint8_t> bytes) {
  using Clock = std::chrono::steady_clock;
  const bool profile = profile_serialization_enabled();
  const auto t_start = Clock::now();
  if (bytes.size() < 4) return fail("invalid packed Weight-pool header");
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  if (magic != "WPL1" && magic != "WPL2" && magic != "WPL3")
    return fail("invalid packed Weight-pool header");
  size_t pos = 4;

  uint64_t token_ranges = 0;
  uint64_t weight_entries = 0;
  std::vector<SharedTokenSet> token_sets;
  std::vector<Weight> weights;
  double token_sets_ms = 0;
  Clock::time_point t_weights;
  size_t geometry_count = 0;

  if (magic == "WPL1") {
    auto t = pooled_take_var_u32(bytes, pos);
    if (!t) return std::unexpected(t.error());
    token_sets.reserve(std::min<size_t>(*t, bytes.size() - pos));
    for (uint32_t i = 0; i < *t; ++i) {
      auto set = take_token_set(bytes, pos);
      if (!set) return std::unexpected(set.error());
      token_ranges += set->second;
      token_sets.push_back(std::move(set->first));
    }
    token_sets_ms = util::elapsed_ms(t_start);
    t_weights = Clock::now();
    auto w = pooled_take_var_u32(bytes, pos);
    if (!w) return std::unexpected(w.error());
    weights.reserve(std::min<size_t>(*w, bytes.size() - pos));
    for (uint32_t i = 0; i < *w; ++i) {
      if (pos >= bytes.size()) return fail("truncated packed Weight-pool tag");
      const uint8_t tag = bytes[pos++];
      if (tag == 1) {
        weights.push_back(Weight::all());
        continue;
      }
      if (tag != 0) return fail("invalid packed Weight-pool tag");
      auto n = pooled_take_var_u32(bytes, pos);
      if (!n) return std::unexpected(n.error());
      auto weight = take_weight_runs(bytes, pos, *n, token_sets);
      if (!weight) return std::unexpected(weight.error());
      weight_entries += *n;
      weights.push_back(*std::move(weight));
    }
    if (pos != bytes.size()) return fail("trailing bytes in packed Weight pool");
  } else {
    auto t = pooled_take_var_u32(bytes, pos);
    if (!t) return std::unexpected(t.error());
    auto set_slices = pooled_take_length_prefixed_slices(bytes, pos, *t, "Weight-pool token set");
    if (!set_slices) return std::unexpected(set_slices.error());
    auto decoded_sets = decode_all<std::pair<SharedTokenSet, uint32_t>>(
        *set_slices, [](std::span<const uint8_t> s) { return decode_pooled_token_set_v2(s); });
    if (!decoded_sets) return std::unexpected(decoded_sets.error());
    token_sets.reserve(decoded_sets->size());
    for (auto& [set, ranges] : *decoded_sets) {
      token_ranges += ranges;
      token_sets.push_back(std::move(set));
    }
    token_sets_ms = util::elapsed_ms(t_start);

    std::vector<Geometry> geometries;
    if (magic == "WPL2") {
      auto g = pooled_take_var_u32(bytes, pos);
      if (!g) return std::unexpected(g.error());
      auto geo_slices = pooled_take_length_prefixed_slices(bytes, pos, *g, "Weight-pool geometry");
      if (!geo_slices) return std::unexpected(geo_slices.error());
      auto decoded = decode_all<Geometry>(
          *geo_slices, [](std::span<const uint8_t> s) { return decode_pooled_geometry_v2(s); });
      if (!decoded) return std::unexpected(decoded.error());
      geometries = *std::move(decoded);
      geometry_count = geometries.size();
    }
    t_weights = Clock::now();
    auto w = pooled_take_var_u32(bytes, pos);
    if (!w) return std::unexpected(w.error());
    auto weight_slices = pooled_take_length_prefixed_slices(bytes, pos, *w, "Weight-pool weight");
    if (!weight_slices) return std::unexpected(weight_slices.error());
    if (pos != bytes.size()) return fail("trailing bytes in packed Weight pool");
    const bool v2 = magic == "WPL2";
    auto decoded = decode_all<std::pair<Weight, uint32_t>>(
        *weight_slices, [&](std::span<const uint8_t> s) {
          return v2 ? decode_pooled_weight_v2(s, token_sets, geometries)
                    : decode_pooled_weight_v3(s, token_sets);
        });
    if (!decoded) return std::unexpected(decoded.error());
    weights.reserve(decoded->size());
    for (auto& [weight, runs] : *decoded) {
      weight_entries += runs;
      weights.push_back(std::move(weight));
    }
  }

  if (profile) {
    const double weights_ms = util::elapsed_ms(t_weights);
    util::ProfileLine line("pooled_weight_load");
    if (magic != "WPL1") line.kv("format", magic);
    line.kv("bytes", bytes.size()).kv("token_sets", token_sets.size()).kv("token_ranges",
                                                                           token_ranges);
    if (magic == "WPL2") line.kv("geometries", geometry_count);
    line.kv("weights", weights.size())
        .kv("weight_entries", weight_entries)
        .ms("token_sets_ms", token_sets_ms)
        .ms("weights_ms", weights_ms)
        .emit();
  }
  return weights;
}

}  // namespace zorvane::weight

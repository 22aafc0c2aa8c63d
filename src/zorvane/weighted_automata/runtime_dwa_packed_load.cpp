// PackedRuntimeDwa::from_packed_bytes: a "DWP6" image straight into the owned
// runtime view. One structural scan of the image (slices are views, nothing
// decoded) checks the framing and the state references; then the token-set
// chunks, the geometries with the weights, and the rows are decoded, side by
// side on the data-parallel pool when it has two threads or more.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <array>
#include <chrono>

#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"
#include "zorvane/weighted_automata/dwa_wire_internal.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::weighted_automata {

namespace {

// ZORVANE_PROFILE_DWA_RUNTIME: presence, looked up on every call.
bool profile_dwa_runtime_enabled() { return util::switches::profile_dwa_runtime(); }

constexpr size_t kParallelChunksAbove = 15;
constexpr size_t kParallelGeometriesAbove = 1023;
constexpr uint64_t kU32Max = 0xFFFFFFFFull;
using Clock = std::chrono::steady_clock;
using Slices = std::vector<std::span<const uint8_t>>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

#define ZORVANE_WIRE_TRY(var, expr)                         \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())

size_t bytes_left(std::span<const uint8_t> bytes, size_t cursor) {
  return cursor < bytes.size() ? bytes.size() - cursor : 0;
}

std::optional<int64_t> add_delta(int64_t prev, uint64_t raw) {
  int64_t sum;
  if (__builtin_add_overflow(prev, unzigzag(raw), &sum)) return std::nullopt;
  return sum;
}

}  // namespace

WireResult<PackedRuntimeTokenSetChunk> decode_packed_runtime_token_set_chunk(
    std::span<const uint8_t> body) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(k, take_var_u32(body, c));
  PackedRuntimeTokenSetChunk chunk;
  chunk.spans.reserve(std::min<size_t>(*k, bytes_left(body, c)));
  std::vector<PackedRange> working;
  std::vector<uint32_t> sums;
  for (uint32_t s = 0; s < *k; ++s) {
    ZORVANE_WIRE_TRY(p, take_var_u32(body, c));
    if (*p > working.size()) return fail("invalid packed DWA token-set prefix length");
    ZORVANE_WIRE_TRY(q, take_var_u32(body, c));
    working.resize(*p);
    sums.resize(*p);
    uint64_t floor = *p == 0 ? 0 : uint64_t{working.back().hi} + 1;
    uint64_t sum = *p == 0 ? 0 : sums.back();
    for (uint32_t i = 0; i < *q; ++i) {
      ZORVANE_WIRE_TRY(gap, take_var_u64(body, c));
      uint64_t first;
      if (__builtin_add_overflow(floor, *gap, &first))
        return fail("overflowing packed token-set range");
      if (first > kU32Max) return fail("overflowing packed token-set start");
      ZORVANE_WIRE_TRY(span, take_var_u32(body, c));
      const uint64_t last = first + *span;
      if (last > kU32Max) return fail("overflowing packed token-set end");
      working.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
      sum = std::min<uint64_t>(kU32Max, sum + range_word_span(working.back().lo, working.back().hi));
      sums.push_back(static_cast<uint32_t>(sum));
      floor = last + 1;
    }
    if (chunk.ranges.size() > kU32Max)
      return fail("packed runtime token-set chunk exceeds u32 offsets");
    if (working.size() > kU32Max) return fail("packed runtime token set exceeds u32 ranges");
    if (auto ok = check_chunk_expansion(chunk.ranges.size() + working.size(), body.size()); !ok)
      return std::unexpected(ok.error());
    chunk.spans.push_back({static_cast<uint32_t>(chunk.ranges.size()),
                           static_cast<uint32_t>(working.size()), static_cast<uint32_t>(sum)});
    chunk.ranges.insert(chunk.ranges.end(), working.begin(), working.end());
  }
  if (c != body.size()) return fail("invalid packed DWA token-set chunk length");
  chunk.ranges.shrink_to_fit();
  chunk.spans.shrink_to_fit();
  return chunk;
}

WireResult<std::pair<std::vector<PackedRuntimeWeight>, std::vector<uint32_t>>>
decode_packed_runtime_weights_flat(const Slices& bodies,
                                   std::span<const std::vector<PackedRange>> geometries,
                                   uint32_t token_sets) {
  // Reserve the token ids the well-formed tag-0 bodies will need; every id
  // takes a byte of its body, so this is bounded by the input.
  uint64_t needed = 0;
  for (auto body : bodies) {
    if (body.empty() || body[0] != 0) continue;
    size_t c = 1;
    auto g = take_var_u32(body, c);
    if (g && *g < geometries.size())
      needed += std::min<uint64_t>(geometries[*g].size(), body.size());
  }
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> ids;
  weights.reserve(bodies.size());
  ids.reserve(static_cast<size_t>(needed));
  for (auto body : bodies) {
    if (body.empty()) return fail("truncated packed DWA weight tag");
    if (body[0] == 1) {
      if (body.size() != 1) return fail("trailing bytes in packed DWA full weight");
      weights.push_back({0, static_cast<uint32_t>(ids.size()), 1});
      continue;
    }
    if (body[0] != 0) return fail("invalid packed DWA weight tag");
    size_t c = 1;
    ZORVANE_WIRE_TRY(g, take_var_u32(body, c));
    if (*g >= geometries.size()) return fail("invalid packed DWA weight-geometry index");
    if (ids.size() > kU32Max) return fail("packed runtime Weight token ids exceed u32");
    const uint32_t start = static_cast<uint32_t>(ids.size());
    for (size_t r = 0; r < geometries[*g].size(); ++r) {
      ZORVANE_WIRE_TRY(set, take_var_u32(body, c));
      if (*set >= token_sets) return fail("invalid packed DWA token-set index");
      ids.push_back(*set);
    }
    if (c != body.size()) return fail("trailing bytes in packed DWA weight body");
    weights.push_back({*g, start, 0});
  }
  return std::pair{std::move(weights), std::move(ids)};
}

WireResult<PackedRuntimeSeqPool<int32_t>> decode_packed_runtime_label_pool(const Slices& bodies) {
  PackedRuntimeSeqPool<int32_t> pool;
  pool.spans.reserve(bodies.size());
  for (auto body : bodies) {
    size_t c = 0;
    ZORVANE_WIRE_TRY(n, take_var_u32(body, c));
    if (pool.values.size() > kU32Max) return fail("packed runtime label pool exceeds u32");
    const auto start = static_cast<uint32_t>(pool.values.size());
    int64_t label = 0;
    for (uint32_t i = 0; i < *n; ++i) {
      ZORVANE_WIRE_TRY(delta, take_var_u64(body, c));
      const std::optional<int64_t> next = add_delta(label, *delta);
      if (!next || *next < INT32_MIN || *next > INT32_MAX)
        return fail("overflowing packed DWA label sequence");
      label = *next;
      pool.values.push_back(static_cast<int32_t>(label));
    }
    if (c != body.size()) return fail("trailing bytes in packed DWA label sequence");
    pool.spans.push_back({start, *n});
  }
  return pool;
}

WireResult<PackedRuntimeSeqPool<uint32_t>> decode_packed_runtime_u32_pool(const Slices& bodies,
                                                                          std::string_view name) {
  const std::string n(name);
  PackedRuntimeSeqPool<uint32_t> pool;
  pool.spans.reserve(bodies.size());
  for (auto body : bodies) {
    if (body.empty()) return fail("truncated packed DWA " + n + " sequence mode");
    const uint8_t mode = body[0];
    size_t c = 1;
    ZORVANE_WIRE_TRY(count, take_var_u32(body, c));
    if (pool.values.size() > kU32Max) return fail("packed runtime " + n + " pool exceeds u32");
    if (mode > 1) return fail("invalid packed DWA " + n + " sequence mode");
    const auto start = static_cast<uint32_t>(pool.values.size());
    int64_t value = 0;
    for (uint32_t i = 0; i < *count; ++i) {
      if (mode == 0) {
        ZORVANE_WIRE_TRY(v, take_var_u32(body, c));
        pool.values.push_back(*v);
        continue;
      }
      ZORVANE_WIRE_TRY(delta, take_var_u64(body, c));
      const std::optional<int64_t> next = add_delta(value, *delta);
      if (!next || *next < 0 || *next > static_cast<int64_t>(kU32Max))
        return fail("overflowing packed DWA " + n + " sequence");
      value = *next;
      pool.values.push_back(static_cast<uint32_t>(value));
    }
    if (c != body.size()) return fail("trailing bytes in packed DWA " + n + " sequence");
    pool.spans.push_back({start, *count});
  }
  return pool;
}

struct DirectRowPools {
  PackedRuntimeSeqPool<int32_t> labels;
  PackedRuntimeSeqPool<uint32_t> targets;
  PackedRuntimeSeqPool<uint32_t> weight_ids;
  std::vector<PackedRuntimeRow> rows;
};

WireResult<DirectRowPools> decode_packed_runtime_direct_row_pools(const Slices& bodies,
                                                                  uint32_t weight_count) {
  DirectRowPools out;
  out.rows.reserve(bodies.size());
  for (size_t j = 0; j < bodies.size(); ++j) {
    const auto body = bodies[j];
    size_t c = 0;
    ZORVANE_WIRE_TRY(e, take_var_u32(body, c));
    // Span starts are u32; a pool that outgrows them cannot be described.
    if (out.labels.values.size() > kU32Max) return fail("packed runtime label pool exceeds u32");
    const auto start = static_cast<uint32_t>(out.labels.values.size());
    int64_t label = 0;
    for (uint32_t i = 0; i < *e; ++i) {
      ZORVANE_WIRE_TRY(delta, take_var_u64(body, c));
      const std::optional<int64_t> next = add_delta(label, *delta);
      if (!next || *next < INT32_MIN || *next > INT32_MAX)
        return fail("overflowing packed DWA label");
      if (i > 0 && *next <= label)
        return fail("packed DWA transition labels are not strictly increasing");
      label = *next;
      ZORVANE_WIRE_TRY(target, take_var_u32(body, c));
      ZORVANE_WIRE_TRY(w, take_var_u32(body, c));
      if (*w >= weight_count) return fail("invalid packed DWA weight index");
      out.labels.values.push_back(static_cast<int32_t>(label));
      out.targets.values.push_back(*target);
      out.weight_ids.values.push_back(*w);
    }
    if (c != body.size()) return fail("trailing bytes in packed DWA transition-row body");
    const PackedRuntimeSpan span{start, *e};
    out.labels.spans.push_back(span);
    out.targets.spans.push_back(span);
    out.weight_ids.spans.push_back(span);
    const auto id = static_cast<uint32_t>(j);
    out.rows.push_back({id, id, id});
  }
  return out;
}

std::expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_packed_bytes(
    std::span<const uint8_t> bytes) {
  const bool profile = profile_dwa_runtime_enabled();
  const auto t_total = Clock::now();

  // ---- scan ----
  if (bytes.size() < 4 || bytes[0] != 'D' || bytes[1] != 'W' || bytes[2] != 'P' || bytes[3] != '6')
    return fail("invalid packed runtime DWA header");
  size_t c = 4;
  ZORVANE_WIRE_TRY(start, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(n_sets, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(n_chunks, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(chunk_slices, take_length_prefixed_slices(bytes, c, *n_chunks, "token-set chunk"));
  ZORVANE_WIRE_TRY(n_geometries, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(geometry_slices,
                   take_length_prefixed_slices(bytes, c, *n_geometries, "weight geometry"));
  ZORVANE_WIRE_TRY(n_weights, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(weight_slices, take_length_prefixed_slices(bytes, c, *n_weights, "weight"));
  if (c >= bytes.size()) return fail("truncated packed DWA row mode");
  const uint8_t row_mode = bytes[c++];
  Slices row_slices, label_slices, target_slices, wid_slices;
  std::vector<std::array<uint32_t, 3>> triples;
  uint32_t n_rows = 0;
  if (row_mode == 0) {
    ZORVANE_WIRE_TRY(r, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(s, take_length_prefixed_slices(bytes, c, *r, "transition row"));
    n_rows = *r;
    row_slices = std::move(*s);
  } else if (row_mode == 1) {
    ZORVANE_WIRE_TRY(nl, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(ls, take_length_prefixed_slices(bytes, c, *nl, "label sequence"));
    ZORVANE_WIRE_TRY(nt, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(ts, take_length_prefixed_slices(bytes, c, *nt, "target sequence"));
    ZORVANE_WIRE_TRY(nw, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(ws, take_length_prefixed_slices(bytes, c, *nw, "weight-id sequence"));
    label_slices = std::move(*ls);
    target_slices = std::move(*ts);
    wid_slices = std::move(*ws);
    ZORVANE_WIRE_TRY(r, take_var_u32(bytes, c));
    n_rows = *r;
    triples.reserve(std::min<size_t>(*r, bytes_left(bytes, c)));
    for (uint32_t i = 0; i < *r; ++i) {
      std::array<uint32_t, 3> t{};
      for (auto& v : t) {
        ZORVANE_WIRE_TRY(x, take_var_u32(bytes, c));
        v = *x;
      }
      triples.push_back(t);
    }
  } else {
    return fail("invalid packed DWA row mode");
  }
  ZORVANE_WIRE_TRY(n_states, take_var_u32(bytes, c));
  if (*start >= *n_states) return fail("invalid packed DWA start state");
  std::vector<PackedRuntimeState> states;
  states.reserve(std::min<size_t>(*n_states, bytes_left(bytes, c)));
  for (uint32_t s = 0; s < *n_states; ++s) {
    ZORVANE_WIRE_TRY(row, take_var_u32(bytes, c));
    if (*row >= n_rows) return fail("invalid packed DWA transition-row index");
    ZORVANE_WIRE_TRY(final_ref, take_var_u32(bytes, c));
    if (*final_ref >= 1 && *final_ref - 1 >= *n_weights)
      return fail("invalid packed DWA final-weight index");
    states.push_back({*row, *final_ref == 0 ? kNoFinalWeight : *final_ref - 1});
  }
  if (c != bytes.size()) return fail("trailing bytes in packed runtime DWA");
  const double scan_ms = util::elapsed_ms(t_total);

  // ---- decode ----
  const bool parallel = pool_is_parallel();
  std::optional<std::string> token_error, weight_error, row_error;
  std::vector<PackedRuntimeTokenSetChunk> chunks;
  auto token_part = [&] {
    const auto t = Clock::now();
    auto decoded = detail::decode_bodies<PackedRuntimeTokenSetChunk>(
        chunk_slices->size(), parallel && chunk_slices->size() > kParallelChunksAbove,
        [&](size_t i) { return decode_packed_runtime_token_set_chunk((*chunk_slices)[i]); });
    if (!decoded) {
      token_error = decoded.error();
      return;
    }
    chunks = std::move(*decoded);
    if (profile) util::ProfileLine("packed_runtime_dwa").ms("token_sets_ms", util::elapsed_ms(t)).emit();
  };

  std::vector<std::vector<PackedRange>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> weight_token_ids;
  auto weight_half = [&] {
    const auto t = Clock::now();
    auto decoded = detail::decode_bodies<std::vector<PackedRange>>(
        geometry_slices->size(), parallel && geometry_slices->size() > kParallelGeometriesAbove,
        [&](size_t i) { return decode_packed_weight_geometry((*geometry_slices)[i]); });
    if (!decoded) {
      weight_error = decoded.error();
      return;
    }
    geometries = std::move(*decoded);
    auto flat = decode_packed_runtime_weights_flat(*weight_slices, geometries, *n_sets);
    if (!flat) {
      weight_error = flat.error();
      return;
    }
    weights = std::move(flat->first);
    weight_token_ids = std::move(flat->second);
    if (profile)
      util::ProfileLine("packed_runtime_dwa").ms("geometry_weights_ms", util::elapsed_ms(t)).emit();
  };

  PackedRuntimeSeqPool<int32_t> label_pool;
  PackedRuntimeSeqPool<uint32_t> target_pool, weight_id_pool;
  std::vector<PackedRuntimeRow> rows;
  auto row_half = [&] {
    const auto t = Clock::now();
    if (row_mode == 0) {
      auto pools = decode_packed_runtime_direct_row_pools(row_slices, *n_weights);
      if (!pools) {
        row_error = pools.error();
        return;
      }
      label_pool = std::move(pools->labels);
      target_pool = std::move(pools->targets);
      weight_id_pool = std::move(pools->weight_ids);
      rows = std::move(pools->rows);
    } else {
      WireResult<PackedRuntimeSeqPool<int32_t>> labels = fail("");
      WireResult<PackedRuntimeSeqPool<uint32_t>> targets = fail(""), wids = fail("");
      if (parallel) {
        tbb::parallel_invoke([&] { labels = decode_packed_runtime_label_pool(label_slices); },
                             [&] {
                               tbb::parallel_invoke(
                                   [&] { targets = decode_packed_runtime_u32_pool(target_slices, "target"); },
                                   [&] { wids = decode_packed_runtime_u32_pool(wid_slices, "weight-id"); });
                             });
      } else {
        labels = decode_packed_runtime_label_pool(label_slices);
        if (labels) targets = decode_packed_runtime_u32_pool(target_slices, "target");
        if (labels && targets) wids = decode_packed_runtime_u32_pool(wid_slices, "weight-id");
      }
      for (const std::string* e : {labels ? nullptr : &labels.error(),
                                   targets ? nullptr : &targets.error(),
                                   wids ? nullptr : &wids.error()}) {
        if (e != nullptr) {
          row_error = *e;
          return;
        }
      }
      rows.reserve(triples.size());
      for (const auto& [l, tg, w] : triples) {
        if (l >= labels->spans.size() || tg >= targets->spans.size() || w >= wids->spans.size()) {
          row_error = "invalid packed DWA row-component index";
          return;
        }
        const uint32_t len = labels->spans[l].len;
        if (targets->spans[tg].len != len || wids->spans[w].len != len) {
          row_error = "mismatched packed DWA row-component lengths";
          return;
        }
        const PackedRuntimeSpan span = wids->spans[w];
        for (uint64_t k = span.start; k < uint64_t{span.start} + span.len; ++k) {
          if (wids->values[k] >= *n_weights) {
            row_error = "invalid packed DWA weight index";
            return;
          }
        }
        rows.push_back({l, tg, w});
      }
      label_pool = std::move(*labels);
      target_pool = std::move(*targets);
      weight_id_pool = std::move(*wids);
    }
    if (profile) util::ProfileLine("packed_runtime_dwa").ms("rows_ms", util::elapsed_ms(t)).emit();
  };

  if (parallel) {
    tbb::parallel_invoke(token_part, [&] { tbb::parallel_invoke(weight_half, row_half); });
  } else {
    token_part();
    if (!token_error) weight_half();
    if (!token_error && !weight_error) row_half();
  }
  for (const auto* e : {&token_error, &weight_error, &row_error})
    if (*e) return std::unexpected(**e);

  // ---- cross checks and assembly ----
  PackedRuntimeDwa view;
  view.token_set_locations.reserve(*n_sets);
  uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.spans.size();
  if (total != *n_sets) return fail("invalid packed DWA token-set count");
  for (size_t ch = 0; ch < chunks.size(); ++ch)
    for (size_t l = 0; l < chunks[ch].spans.size(); ++l)
      view.token_set_locations.push_back({static_cast<uint32_t>(ch), static_cast<uint32_t>(l)});
  for (uint32_t target : target_pool.values)
    if (target >= *n_states) return fail("invalid packed DWA target state");

  view.start_state = *start;
  view.token_set_chunks = std::move(chunks);
  view.geometries = std::move(geometries);
  view.weights = std::move(weights);
  view.weight_token_ids = std::move(weight_token_ids);
  view.label_pool = std::move(label_pool);
  view.target_pool = std::move(target_pool);
  view.weight_id_pool = std::move(weight_id_pool);
  view.rows = std::move(rows);
  view.states = std::move(states);
  if (profile) {
    util::ProfileLine("packed_runtime_dwa")
        .ms("scan_ms", scan_ms)
        .ms("total_ms", util::elapsed_ms(t_total))
        .emit();
  }
  return view;
}

}  // namespace zorvane::weighted_automata

// PackedRuntimeDwa::from_dwa: the runtime view of any DWA. A DWA whose rows
// are already shared goes to the direct builder (runtime_dwa_direct.cpp);
// every other DWA is reduced to its pooled parts and assembled here: token
// sets in chunks of 1024, geometries deduplicated by content, one pool span
// per row class.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <chrono>

#include "zorvane/util/profile.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"
#include "zorvane/weighted_automata/runtime_dwa_build_internal.hpp"

namespace zorvane::weighted_automata {

namespace {

constexpr size_t kChunkSets = 1024;
// Token-set counts from which chunks are encoded (and, when profiling,
// ranges walked) on the data-parallel pool.
constexpr size_t kParallelChunkSets = 2048;

using detail::BuildClock;
using detail::kU32Max;

}  // namespace

std::expected<PackedRuntimeTokenSetChunk, std::string> encode_token_set_chunk(
    std::span<const weight::SharedTokenSet> sets) {
  size_t total = 0;
  for (const auto& s : sets) total += s->range_count();
  PackedRuntimeTokenSetChunk chunk;
  chunk.ranges.reserve(total);
  chunk.spans.reserve(sets.size());
  for (const auto& s : sets) {
    const uint64_t offset = chunk.ranges.size();
    if (offset > kU32Max) return std::unexpected("packed runtime token-set chunk exceeds u32 offsets");
    uint64_t words = 0;
    for (const weight::TokenRange& r : s->ranges()) {
      chunk.ranges.push_back({r.first, r.last});
      words += range_word_span(r.first, r.last);
    }
    const uint64_t count = chunk.ranges.size() - offset;
    if (count > kU32Max) return std::unexpected("packed runtime token set exceeds u32 ranges");
    chunk.spans.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(count),
                           detail::saturate_u32(words)});
  }
  return chunk;
}

std::expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_dwa(const DWA& dwa) {
  if (dwa.shared_transition_rows()) return from_shared_dwa_direct(dwa);

  const bool profile = detail::profile_dwa_runtime_build_enabled();
  const auto t_total = BuildClock::now();

  PooledDwaParts parts = dwa.packed_pooled_parts();
  const double pooled_ms = profile ? util::ms_since(t_total) : 0;

  PackedRuntimeDwa out;
  out.start_state = dwa.start_state();

  // Token sets in chunks of 1024 ids.
  const auto t_token = BuildClock::now();
  const size_t set_count = parts.token_sets.size();
  const size_t chunk_count = (set_count + kChunkSets - 1) / kChunkSets;
  const std::span<const weight::SharedTokenSet> sets(parts.token_sets);
  auto chunk_slice = [&](size_t c) {
    return sets.subspan(c * kChunkSets, std::min(kChunkSets, set_count - c * kChunkSets));
  };
  out.token_set_chunks.reserve(chunk_count);
  if (set_count >= kParallelChunkSets && pool_is_parallel()) {
    std::vector<std::expected<PackedRuntimeTokenSetChunk, std::string>> encoded(
        chunk_count, std::unexpected(std::string()));
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunk_count),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t c = r.begin(); c != r.end(); ++c)
                          encoded[c] = encode_token_set_chunk(chunk_slice(c));
                      });
    for (auto& e : encoded) {
      if (!e) return std::unexpected(std::move(e.error()));
      out.token_set_chunks.push_back(std::move(*e));
    }
  } else {
    for (size_t c = 0; c < chunk_count; ++c) {
      auto e = encode_token_set_chunk(chunk_slice(c));
      if (!e) return std::unexpected(std::move(e.error()));
      out.token_set_chunks.push_back(std::move(*e));
    }
  }
  out.token_set_locations.reserve(set_count);
  for (size_t t = 0; t < set_count; ++t)
    out.token_set_locations.push_back(
        {static_cast<uint32_t>(t / kChunkSets), static_cast<uint32_t>(t % kChunkSets)});
  const double token_ms = profile ? util::ms_since(t_token) : 0;

  // Profiling only: a checksummed walk over every range.
  double range_ms = 0;
  uint64_t walked_ranges = 0;
  uint64_t checksum = 0;
  if (profile) {
    const auto t_range = BuildClock::now();
    auto walk = [&](size_t first, size_t last, uint64_t& count, uint64_t& sum) {
      for (size_t i = first; i < last; ++i)
        for (const weight::TokenRange& r : sets[i]->ranges()) {
          ++count;
          sum += uint64_t{r.first} + (uint64_t{r.last} << 17);
        }
    };
    if (set_count >= kParallelChunkSets && pool_is_parallel()) {
      std::vector<std::pair<uint64_t, uint64_t>> parts_sum(chunk_count);
      tbb::parallel_for(size_t{0}, chunk_count, [&](size_t c) {
        walk(c * kChunkSets, std::min(set_count, (c + 1) * kChunkSets), parts_sum[c].first,
             parts_sum[c].second);
      });
      for (const auto& [c, s] : parts_sum) {
        walked_ranges += c;
        checksum += s;
      }
    } else {
      walk(0, set_count, walked_ranges, checksum);
    }
    range_ms = util::ms_since(t_range);
  }

  // Weights: geometries deduplicated by content.
  const auto t_weights = BuildClock::now();
  size_t token_id_total = 0;
  for (const WeightPoolEntry& w : parts.weights) token_id_total += w.entries.size();
  out.weights.reserve(parts.weights.size());
  out.weight_token_ids.reserve(token_id_total);
  detail::GeometryInterner geometries(out.geometries);
  for (const WeightPoolEntry& w : parts.weights) {
    if (w.full) {
      out.weights.push_back({0, static_cast<uint32_t>(out.weight_token_ids.size()), 1});
      continue;
    }
    std::vector<PackedRange> g;
    g.reserve(w.entries.size());
    for (const auto& [lo, hi, set] : w.entries) g.push_back({lo, hi});
    const auto geometry = geometries.intern(std::move(g));
    if (!geometry) return std::unexpected("packed runtime DWA has too many weight geometries");
    const uint64_t start = out.weight_token_ids.size();
    if (start > kU32Max)
      return std::unexpected("packed runtime DWA weight token ids exceed u32 offsets");
    for (const auto& [lo, hi, set] : w.entries) {
      if (set >= set_count) return std::unexpected("invalid direct packed-runtime token-set id");
      out.weight_token_ids.push_back(set);
    }
    out.weights.push_back({*geometry, static_cast<uint32_t>(start), 0});
  }
  const double weights_ms = profile ? util::ms_since(t_weights) : 0;

  // Rows: one span per row class, identical in the three pools.
  const auto t_rows = BuildClock::now();
  size_t entry_total = 0;
  for (const auto& row : parts.unique_rows) entry_total += row.size();
  out.label_pool.values.reserve(entry_total);
  out.target_pool.values.reserve(entry_total);
  out.weight_id_pool.values.reserve(entry_total);
  out.label_pool.spans.reserve(parts.unique_rows.size());
  out.target_pool.spans.reserve(parts.unique_rows.size());
  out.weight_id_pool.spans.reserve(parts.unique_rows.size());
  out.rows.reserve(parts.unique_rows.size());
  const uint64_t weight_count = out.weights.size();
  for (uint64_t i = 0; i < parts.unique_rows.size(); ++i) {
    const auto& row = parts.unique_rows[i];
    const uint64_t start = out.label_pool.values.size();
    if (start > kU32Max) return std::unexpected("packed runtime DWA row pool exceeds u32 offsets");
    if (row.size() > kU32Max) return std::unexpected("packed runtime DWA row exceeds u32 entries");
    for (const PooledRowEntry& e : row) {
      if (e.weight >= weight_count)
        return std::unexpected("invalid direct packed-runtime Weight id");
      out.label_pool.values.push_back(e.label);
      out.target_pool.values.push_back(e.target);
      out.weight_id_pool.values.push_back(e.weight);
    }
    const PackedRuntimeSpan span{static_cast<uint32_t>(start), static_cast<uint32_t>(row.size())};
    out.label_pool.spans.push_back(span);
    out.target_pool.spans.push_back(span);
    out.weight_id_pool.spans.push_back(span);
    if (i == (uint64_t{1} << 32)) return std::unexpected("packed runtime DWA has too many rows");
    const auto id = static_cast<uint32_t>(i);
    out.rows.push_back({id, id, id});
  }
  const double rows_ms = profile ? util::ms_since(t_rows) : 0;

  // States.
  const auto t_states = BuildClock::now();
  out.states.reserve(parts.state_refs.size());
  for (const PooledStateRef& s : parts.state_refs) {
    if (s.row_class >= out.rows.size())
      return std::unexpected("invalid direct packed-runtime row id");
    uint32_t final_weight = kNoFinalWeight;
    if (s.final_weight && *s.final_weight != kNoFinalWeight) {
      if (*s.final_weight >= weight_count)
        return std::unexpected("invalid direct packed-runtime final Weight id");
      final_weight = *s.final_weight;
    }
    out.states.push_back({s.row_class, final_weight});
  }
  const double states_ms = profile ? util::ms_since(t_states) : 0;

  if (profile) {
    uint64_t token_ranges = 0;
    for (const auto& c : out.token_set_chunks) token_ranges += c.ranges.size();
    util::ProfileLine("packed_runtime_dwa_from_dwa")
        .ms("pooled_ms", pooled_ms)
        .ms("token_ms", token_ms)
        .ms("weights_ms", weights_ms)
        .ms("rows_ms", rows_ms)
        .ms("states_ms", states_ms)
        .ms("total_ms", util::ms_since(t_total))
        .kv("token_sets", set_count)
        .kv("token_ranges", token_ranges)
        .kv("weights", out.weights.size())
        .kv("geometries", out.geometries.size())
        .kv("rows", out.rows.size())
        .kv("row_entries", entry_total)
        .kv("states", out.states.size())
        .emit();
    util::ProfileLine("packed_runtime_dwa_range_iter")
        .ms("ms", range_ms)
        .kv("ranges", walked_ranges)
        .kv("checksum", checksum)
        .emit();
  }

  // Every list at exact length.
  out.geometries.shrink_to_fit();
  out.weights.shrink_to_fit();
  out.weight_token_ids.shrink_to_fit();
  out.label_pool.values.shrink_to_fit();
  out.target_pool.values.shrink_to_fit();
  out.weight_id_pool.values.shrink_to_fit();
  return out;
}

}  // namespace zorvane::weighted_automata

// DWA::to_packed_bytes: the "DWP6" writer. Token sets go out in chunks of 64
// sharing range prefixes (sorted by range list from 1024 sets on), weight
// geometries and, for large automata, label/target/weight-id sequences are
// deduplicated by content and numbered by first appearance.
#include <absl/container/node_hash_map.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"

namespace zorvane::weighted_automata {
namespace {

// ZORVANE_PROFILE_DWA_SERIALIZATION: presence, looked up on every call.
bool profile_dwa_serialization_enabled() {
  return util::switches::profile_dwa_serialization();
}
// ZORVANE_DWA_DIRECT_ARTIFACT_ROWS: presence, looked up on every call.
bool dwa_direct_artifact_rows_enabled() {
  return util::switches::dwa_direct_artifact_rows();
}

constexpr size_t kChunkSets = 64;
constexpr size_t kSortFromSets = 1024;
constexpr size_t kComponentRowsFromEntries = 100000;

using Clock = std::chrono::steady_clock;
using RangeList = std::vector<std::pair<uint32_t, uint32_t>>;

void put_length_prefixed(std::vector<uint8_t>& out, const std::vector<uint8_t>& body) {
  put_var_u64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

size_t var_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void encode_chunk(std::span<const weight::SharedTokenSet> sets, std::vector<uint8_t>& body) {
  put_var_u64(body, sets.size());
  std::span<const weight::TokenRange> prev;
  for (const weight::SharedTokenSet& set : sets) {
    std::span<const weight::TokenRange> ranges = set->ranges();
    size_t p = 0;
    while (p < prev.size() && p < ranges.size() && prev[p] == ranges[p]) ++p;
    put_var_u64(body, p);
    put_var_u64(body, ranges.size() - p);
    uint64_t floor = p == 0 ? 0 : uint64_t{ranges[p - 1].last} + 1;
    for (size_t k = p; k < ranges.size(); ++k) {
      ZORVANE_ASSERT(ranges[k].first >= floor, "token-set ranges are sorted and disjoint");
      put_var_u64(body, ranges[k].first - floor);
      put_var_u32(body, ranges[k].last - ranges[k].first);
      floor = uint64_t{ranges[k].last} + 1;
    }
    prev = ranges;
  }
}

void encode_u32_sequence(const std::vector<uint32_t>& values, std::vector<uint8_t>& body) {
  size_t plain = 0, delta = 0;
  int64_t prev = 0;
  for (uint32_t v : values) {
    plain += var_len(v);
    delta += var_len(zigzag(int64_t{v} - prev));
    prev = v;
  }
  const bool use_delta = delta < plain;
  body.push_back(use_delta ? 1 : 0);
  put_var_u64(body, values.size());
  prev = 0;
  for (uint32_t v : values) {
    if (use_delta) {
      put_var_u64(body, zigzag(int64_t{v} - prev));
      prev = v;
    } else {
      put_var_u32(body, v);
    }
  }
}

// Numbers lists by first appearance, by content.
template <class T>
class SequenceTable {
 public:
  uint32_t index(const std::vector<T>& seq) {
    auto [it, fresh] = index_.try_emplace(seq, static_cast<uint32_t>(order_.size()));
    if (fresh) order_.push_back(&it->first);
    return it->second;
  }
  size_t size() const { return order_.size(); }
  const std::vector<T>& at(size_t i) const { return *order_[i]; }

 private:
  absl::node_hash_map<std::vector<T>, uint32_t> index_;
  std::vector<const std::vector<T>*> order_;
};

}  // namespace

void put_var_u64(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> DWA::to_packed_bytes() const {
  const bool profile = profile_dwa_serialization_enabled();
  const auto t_total = Clock::now();
  PooledDwaParts parts = packed_pooled_parts();
  const double pooled_ms = util::elapsed_ms(t_total);

  // Token-set order: large tables are sorted by range list so that sets with
  // common prefixes sit next to each other in a chunk.
  auto t = Clock::now();
  const size_t n_sets = parts.token_sets.size();
  std::vector<weight::SharedTokenSet> sets = std::move(parts.token_sets);
  double materialize_ms = 0, sort_ms = 0;
  if (n_sets >= kSortFromSets) {
    std::vector<uint32_t> order(n_sets);
    for (uint32_t i = 0; i < n_sets; ++i) order[i] = i;
    materialize_ms = util::elapsed_ms(t);
    t = Clock::now();
    auto less = [&](uint32_t a, uint32_t b) {
      return std::ranges::lexicographical_compare(
          sets[a]->ranges(), sets[b]->ranges(),
          [](const weight::TokenRange& x, const weight::TokenRange& y) {
            return x.first != y.first ? x.first < y.first : x.last < y.last;
          });
    };
    std::stable_sort(order.begin(), order.end(), less);  // stable: same bytes on every run
    std::vector<uint32_t> position(n_sets);
    std::vector<weight::SharedTokenSet> sorted(n_sets);
    for (uint32_t k = 0; k < n_sets; ++k) {
      position[order[k]] = k;
      sorted[k] = sets[order[k]];
    }
    sets = std::move(sorted);
    for (WeightPoolEntry& w : parts.weights)
      for (auto& [first, last, set] : w.entries) set = position[set];
    sort_ms = util::elapsed_ms(t);
  }

  // Geometries by content, first appearance over the weights.
  t = Clock::now();
  SequenceTable<std::pair<uint32_t, uint32_t>> geometries;
  std::vector<uint32_t> geometry_of(parts.weights.size(), 0);
  RangeList runs;
  uint64_t weight_entries = 0;
  for (size_t i = 0; i < parts.weights.size(); ++i) {
    const WeightPoolEntry& w = parts.weights[i];
    if (w.full) continue;
    runs.clear();
    for (const auto& [first, last, set] : w.entries) runs.emplace_back(first, last);
    weight_entries += runs.size();
    geometry_of[i] = geometries.index(runs);
  }
  const double geometry_ms = util::elapsed_ms(t);

  // Header and token-set chunks.
  t = Clock::now();
  std::vector<uint8_t> out{'D', 'W', 'P', '6'};
  put_var_u32(out, start_state_);
  put_var_u64(out, n_sets);
  const size_t chunks = (n_sets + kChunkSets - 1) / kChunkSets;
  put_var_u64(out, chunks);
  std::vector<uint8_t> body;
  uint64_t token_ranges = 0;
  for (size_t c = 0; c < chunks; ++c) {
    body.clear();
    const size_t first = c * kChunkSets;
    encode_chunk(std::span(sets).subspan(first, std::min(kChunkSets, n_sets - first)), body);
    put_length_prefixed(out, body);
  }
  for (const auto& s : sets) token_ranges += s->range_count();
  const size_t token_set_bytes = out.size() - 4;
  const double token_set_encode_ms = util::elapsed_ms(t);

  t = Clock::now();
  const size_t geometry_start = out.size();
  put_var_u64(out, geometries.size());
  for (size_t g = 0; g < geometries.size(); ++g) {
    body.clear();
    const RangeList& geometry = geometries.at(g);
    put_var_u64(body, geometry.size());
    uint64_t next = 0;
    for (const auto& [first, last] : geometry) {
      ZORVANE_ASSERT(first >= next, "weight geometry is sorted and disjoint");
      put_var_u64(body, first - next);
      put_var_u32(body, last - first);
      next = uint64_t{last} + 1;
    }
    put_length_prefixed(out, body);
  }
  const size_t geometry_bytes = out.size() - geometry_start;
  const double geometry_encode_ms = util::elapsed_ms(t);

  t = Clock::now();
  const size_t weight_start = out.size();
  put_var_u64(out, parts.weights.size());
  for (size_t i = 0; i < parts.weights.size(); ++i) {
    body.clear();
    const WeightPoolEntry& w = parts.weights[i];
    if (w.full) {
      body.push_back(1);
    } else {
      body.push_back(0);
      put_var_u32(body, geometry_of[i]);
      for (const auto& [first, last, set] : w.entries) put_var_u32(body, set);
    }
    put_length_prefixed(out, body);
  }
  const size_t weight_bytes = out.size() - weight_start;
  const double weight_encode_ms = util::elapsed_ms(t);

  // Rows.
  t = Clock::now();
  const size_t row_start = out.size();
  size_t row_entries = 0;
  for (const auto& row : parts.unique_rows) row_entries += row.size();
  const bool components =
      row_entries >= kComponentRowsFromEntries && !dwa_direct_artifact_rows_enabled();
  out.push_back(components ? 1 : 0);
  if (!components) {
    put_var_u64(out, parts.unique_rows.size());
    for (const auto& row : parts.unique_rows) {
      body.clear();
      put_var_u64(body, row.size());
      int64_t prev = 0;
      for (const PooledRowEntry& e : row) {
        put_var_u64(body, zigzag(int64_t{e.label} - prev));
        prev = e.label;
        put_var_u32(body, e.target);
        put_var_u32(body, e.weight);
      }
      put_length_prefixed(out, body);
    }
  } else {
    SequenceTable<Label> labels;
    SequenceTable<uint32_t> targets, weight_ids;
    std::vector<std::array<uint32_t, 3>> triples;
    triples.reserve(parts.unique_rows.size());
    std::vector<Label> l;
    std::vector<uint32_t> tg, wi;
    for (const auto& row : parts.unique_rows) {
      l.clear();
      tg.clear();
      wi.clear();
      for (const PooledRowEntry& e : row) {
        l.push_back(e.label);
        tg.push_back(e.target);
        wi.push_back(e.weight);
      }
      triples.push_back({labels.index(l), targets.index(tg), weight_ids.index(wi)});
    }
    put_var_u64(out, labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      body.clear();
      const auto& seq = labels.at(i);
      put_var_u64(body, seq.size());
      int64_t prev = 0;
      for (Label v : seq) {
        put_var_u64(body, zigzag(int64_t{v} - prev));
        prev = v;
      }
      put_length_prefixed(out, body);
    }
    for (const auto* table : {&targets, &weight_ids}) {
      put_var_u64(out, table->size());
      for (size_t i = 0; i < table->size(); ++i) {
        body.clear();
        encode_u32_sequence(table->at(i), body);
        put_length_prefixed(out, body);
      }
    }
    put_var_u64(out, triples.size());
    for (const auto& [a, b, c] : triples) {
      put_var_u32(out, a);
      put_var_u32(out, b);
      put_var_u32(out, c);
    }
  }
  const size_t row_bytes = out.size() - row_start;
  const double row_encode_ms = util::elapsed_ms(t);

  t = Clock::now();
  const size_t state_start = out.size();
  put_var_u64(out, parts.state_refs.size());
  for (const PooledStateRef& s : parts.state_refs) {
    put_var_u32(out, s.row_class);
    put_var_u64(out, s.final_weight ? uint64_t{*s.final_weight} + 1 : 0);
  }
  const size_t state_bytes = out.size() - state_start;
  const double state_encode_ms = util::elapsed_ms(t);

  if (profile) {
    util::ProfileLine("dwa_packed_phases")
        .ms("pooled_ms", pooled_ms)
        .ms("token_set_materialize_ms", materialize_ms)
        .ms("token_set_sort_remap_ms", sort_ms)
        .ms("geometry_ms", geometry_ms)
        .ms("token_set_encode_ms", token_set_encode_ms)
        .ms("geometry_encode_ms", geometry_encode_ms)
        .ms("weight_encode_ms", weight_encode_ms)
        .ms("row_encode_ms", row_encode_ms)
        .ms("state_encode_ms", state_encode_ms)
        .ms("total_ms", util::elapsed_ms(t_total))
        .emit();
    util::ProfileLine("dwa_packed")
        .kv("bytes", out.size())
        .kv("token_set_bytes", token_set_bytes)
        .kv("weight_geometry_bytes", geometry_bytes)
        .kv("weight_bytes", weight_bytes)
        .kv("row_bytes", row_bytes)
        .kv("state_ref_bytes", state_bytes)
        .kv("states", parts.state_refs.size())
        .kv("unique_rows", parts.unique_rows.size())
        .kv("transitions", parts.transition_count)
        .kv("weights", parts.weights.size())
        .kv("weight_geometries", geometries.size())
        .kv("weight_entries", weight_entries)
        .kv("token_sets", n_sets)
        .kv("token_ranges", token_ranges)
        .emit();
  }
  return out;
}

}  // namespace zorvane::weighted_automata

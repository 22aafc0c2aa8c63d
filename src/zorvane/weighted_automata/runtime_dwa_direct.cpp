// PackedRuntimeDwa::from_shared_dwa_direct: the runtime view of a DWA whose
// identical rows are already shared objects. Rows, weights and token sets
// are grouped by object identity (no content hashing except for weight
// geometries). The token sets are stored as u16 pairs when every token id
// fits in 16 bits, else as the shared sets themselves; an automaton small in
// every dimension but too large for the narrow backed wire layout also gets
// an owned narrow copy, which then holds the token sets alone.
#include <absl/container/flat_hash_map.h>

#include <chrono>

#include "zorvane/util/profile.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"
#include "zorvane/weighted_automata/runtime_dwa_build_internal.hpp"

namespace zorvane::weighted_automata {

namespace {

using detail::BuildClock;
using detail::kU32Max;

constexpr size_t kMaxRowClassReserve = 32768;
constexpr size_t kWeightMapReserve = 32768;
constexpr size_t kTokenSetMapReserve = 65536;

// Compact token stream: sets of at most this many ranges get one code per
// range; larger ones are stored as raw (lo, hi) pairs.
constexpr size_t kMaxCodedRanges = 320;
constexpr uint32_t kMaxCodedLo = 8191;
constexpr size_t kMaxStreamCodes = 8388607;
constexpr size_t kMaxStreamOverflows = 16777215;

// The narrow backed wire layout (written straight from the u32 lists).
constexpr uint64_t kNarrowBackedMaxStates = 131072;
constexpr uint32_t kNarrowBackedMaxTarget = 0x1FFFF;
constexpr uint32_t kNarrowBackedMaxWeightId = 0x7FFF;

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u24(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, v);
  out.push_back(static_cast<uint8_t>(v >> 16));
}

// Labels that a u16 label field can carry: 0 to 0xFFFE as themselves and the
// reserved label as 0xFFFF. Negative labels must not narrow: their low bits
// would read back as other labels (and break the row's order).
bool narrow_label_fits(int32_t label) {
  return label == kReservedNarrowLabel || (label >= 0 && label <= 0xFFFE);
}

struct CompactStream {
  std::vector<uint16_t> codes;
  std::vector<PackedRuntimeTokenSetSpan> spans;
  std::vector<uint32_t> overflow_starts;
  std::vector<uint16_t> overflows;
};

}  // namespace

std::expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_shared_dwa_direct(
    const DWA& dwa) {
  const bool profile = detail::profile_dwa_runtime_build_enabled();
  const auto t_total = BuildClock::now();
  const std::vector<DWAState>& states = dwa.states();
  const size_t state_count = states.size();

  // Row classes by object identity; an owned row is a class of its own.
  std::vector<uint32_t> class_of_state(state_count);
  std::vector<size_t> representatives;
  {
    absl::flat_hash_map<uintptr_t, uint32_t> by_identity;
    by_identity.reserve(std::min(state_count, kMaxRowClassReserve));
    for (size_t s = 0; s < state_count; ++s) {
      const uintptr_t id = states[s].transitions.shared_identity();
      if (id != 0) {
        auto [it, fresh] = by_identity.try_emplace(id, 0);
        if (fresh) {
          it->second = static_cast<uint32_t>(representatives.size());
          representatives.push_back(s);
        }
        class_of_state[s] = it->second;
      } else {
        class_of_state[s] = static_cast<uint32_t>(representatives.size());
        representatives.push_back(s);
      }
    }
  }
  const double classes_ms = profile ? util::ms_since(t_total) : 0;

  PackedRuntimeDwa out;
  out.start_state = dwa.start_state();

  // Rows, and the distinct weights in order of first use.
  const auto t_rows = BuildClock::now();
  size_t entry_total = 0;
  for (size_t rep : representatives) entry_total += states[rep].transitions.len();
  out.label_pool.values.reserve(entry_total);
  out.target_pool.values.reserve(entry_total);
  out.weight_id_pool.values.reserve(entry_total);
  out.label_pool.spans.reserve(representatives.size());
  out.target_pool.spans.reserve(representatives.size());
  out.weight_id_pool.spans.reserve(representatives.size());
  out.rows.reserve(representatives.size());
  std::vector<const Weight*> distinct_weights;
  absl::flat_hash_map<uintptr_t, uint32_t> weight_ids;
  weight_ids.reserve(kWeightMapReserve);
  auto weight_id_of = [&](const Weight& w) {
    auto [it, fresh] = weight_ids.try_emplace(w.identity(), 0);
    if (fresh) {
      it->second = static_cast<uint32_t>(distinct_weights.size());
      distinct_weights.push_back(&w);
    }
    return it->second;
  };
  for (uint64_t c = 0; c < representatives.size(); ++c) {
    const DwaTransitionMap& row = states[representatives[c]].transitions;
    const uint64_t start = out.label_pool.values.size();
    if (start > kU32Max) return std::unexpected("packed runtime DWA row pool exceeds u32 offsets");
    if (row.len() > kU32Max) return std::unexpected("packed runtime DWA row exceeds u32 entries");
    DwaTransitionEntries entries = row.entries();
    while (auto e = entries.next()) {
      out.label_pool.values.push_back(e->label);
      out.target_pool.values.push_back(e->target);
      out.weight_id_pool.values.push_back(weight_id_of(*e->weight));
    }
    const PackedRuntimeSpan span{static_cast<uint32_t>(start),
                                 static_cast<uint32_t>(out.label_pool.values.size() - start)};
    out.label_pool.spans.push_back(span);
    out.target_pool.spans.push_back(span);
    out.weight_id_pool.spans.push_back(span);
    if (c == (uint64_t{1} << 32)) return std::unexpected("packed runtime DWA has too many rows");
    const auto id = static_cast<uint32_t>(c);
    out.rows.push_back({id, id, id});
  }
  const double rows_ms = profile ? util::ms_since(t_rows) : 0;

  // States; final weights not met on a transition are numbered after all
  // transition weights.
  const auto t_states = BuildClock::now();
  out.states.reserve(state_count);
  for (size_t s = 0; s < state_count; ++s) {
    const auto& fw = states[s].final_weight;
    out.states.push_back({class_of_state[s], fw ? weight_id_of(*fw) : kNoFinalWeight});
  }
  const double states_ms = profile ? util::ms_since(t_states) : 0;

  // Weight pool: geometries by content, token sets by identity.
  const auto t_weights = BuildClock::now();
  std::vector<const weight::SharedTokenSet*> distinct_sets;
  {
    absl::flat_hash_map<uintptr_t, uint32_t> set_ids;
    set_ids.reserve(std::max(kTokenSetMapReserve, 4 * distinct_weights.size()));
    detail::GeometryInterner geometries(out.geometries);
    out.weights.reserve(distinct_weights.size());
    for (const Weight* w : distinct_weights) {
      if (w->is_full()) {
        out.weights.push_back({0, static_cast<uint32_t>(out.weight_token_ids.size()), 1});
        continue;
      }
      const uint64_t start = out.weight_token_ids.size();
      if (start > kU32Max)
        return std::unexpected("packed runtime DWA weight token ids exceed u32 offsets");
      std::vector<PackedRange> g;
      g.reserve(w->run_count());
      for (const weight::Run& run : w->runs()) {
        g.push_back({run.first, run.last});
        auto [it, fresh] = set_ids.try_emplace(run.tokens.identity(), 0);
        if (fresh) {
          if (distinct_sets.size() > kU32Max)
            return std::unexpected("packed runtime DWA has too many token sets");
          it->second = static_cast<uint32_t>(distinct_sets.size());
          distinct_sets.push_back(&run.tokens);
        }
        out.weight_token_ids.push_back(it->second);
      }
      const auto geometry = geometries.intern(std::move(g));
      if (!geometry) return std::unexpected("packed runtime DWA has too many weight geometries");
      out.weights.push_back({*geometry, static_cast<uint32_t>(start), 0});
    }
  }
  const double weights_ms = profile ? util::ms_since(t_weights) : 0;

  // Token statistics and the flat u16 store, while every token id fits.
  const auto t_tokens = BuildClock::now();
  size_t range_total = 0;
  for (const auto* set : distinct_sets) range_total += (*set)->range_count();
  bool u16_store = true;
  bool all_lo_codable = true;
  std::vector<PackedRangeU16> u16_pairs;
  std::vector<PackedRuntimeTokenSetSpan> flat_spans;
  std::vector<uint32_t> word_spans;
  u16_pairs.reserve(range_total);
  flat_spans.reserve(distinct_sets.size());
  word_spans.reserve(distinct_sets.size());
  for (const auto* set : distinct_sets) {
    const uint64_t before = u16_pairs.size();
    uint64_t words = 0;
    for (const weight::TokenRange& r : (*set)->ranges()) {
      words += range_word_span(r.first, r.last);
      if (r.last > 0xFFFF) u16_store = false;
      if (r.first > kMaxCodedLo) all_lo_codable = false;
      if (u16_store)
        u16_pairs.push_back({static_cast<uint16_t>(r.first), static_cast<uint16_t>(r.last)});
    }
    word_spans.push_back(detail::saturate_u32(words));
    if (u16_store) {
      if (before > kU32Max) return std::unexpected("packed runtime token range slab exceeds u32");
      const uint64_t count = u16_pairs.size() - before;
      if (count > kU32Max) return std::unexpected("packed runtime token set exceeds u32 ranges");
      flat_spans.push_back(
          {static_cast<uint32_t>(before), static_cast<uint32_t>(count), word_spans.back()});
    }
  }
  if (!u16_store) {
    u16_pairs = {};
    flat_spans = {};
  }
  const double tokens_ms = profile ? util::ms_since(t_tokens) : 0;

  // Automata that the narrow backed wire layout covers need no narrow copy.
  bool fits_narrow_backed = state_count <= kNarrowBackedMaxStates;
  for (size_t i = 0; fits_narrow_backed && i < out.target_pool.values.size(); ++i)
    fits_narrow_backed = out.target_pool.values[i] <= kNarrowBackedMaxTarget &&
                         out.weight_id_pool.values[i] <= kNarrowBackedMaxWeightId;

  // Compact token stream.
  std::optional<CompactStream> stream;
  if (u16_store && all_lo_codable) {
    stream.emplace();
    stream->spans.reserve(distinct_sets.size());
    stream->overflow_starts.reserve(distinct_sets.size());
    for (size_t t = 0; t < distinct_sets.size(); ++t) {
      if (stream->overflows.size() > kU32Max)
        return std::unexpected("compact runtime overflow stream exceeds u32");
      const PackedRuntimeTokenSetSpan& flat = flat_spans[t];
      const uint64_t set_start = stream->codes.size();
      const bool raw = flat.len > kMaxCodedRanges;
      stream->overflow_starts.push_back(static_cast<uint32_t>(stream->overflows.size()));
      for (uint32_t k = 0; k < flat.len; ++k) {
        const PackedRangeU16 r = u16_pairs[flat.start + k];
        if (raw) {
          stream->codes.push_back(r.lo);
          stream->codes.push_back(r.hi);
          continue;
        }
        const uint32_t extent = uint32_t{r.hi} - r.lo;
        if (extent <= 6) {
          stream->codes.push_back(static_cast<uint16_t>(r.lo | (extent << 13)));
        } else {
          stream->codes.push_back(static_cast<uint16_t>(r.lo | (7u << 13)));
          stream->overflows.push_back(static_cast<uint16_t>(extent));
        }
      }
      if (set_start >= (uint64_t{1} << 31))
        return std::unexpected("compact runtime token stream exceeds u32");
      stream->spans.push_back({static_cast<uint32_t>(set_start * 2 + (raw ? 1 : 0)), flat.len,
                               flat.word_spans});
    }
    if (stream->codes.size() > kMaxStreamCodes || stream->overflows.size() > kMaxStreamOverflows)
      stream.reset();
  }

  // Owned narrow copy: only when every field fits its narrow width.
  bool narrow = stream.has_value() && !fits_narrow_backed;
  narrow = narrow && distinct_sets.size() <= 65536;
  for (size_t t = 0; narrow && t < word_spans.size(); ++t) narrow = word_spans[t] <= 0xFFFF;
  narrow = narrow && out.weights.size() <= 0xFFFE && out.geometries.size() <= 65536;
  for (size_t g = 0; narrow && g < out.geometries.size(); ++g) {
    narrow = out.geometries[g].size() < 65536;
    for (const PackedRange& r : out.geometries[g]) narrow = narrow && r.lo <= 0xFFFF && r.hi <= 0xFFFF;
  }
  for (size_t j = 0; narrow && j < out.weight_token_ids.size(); ++j)
    narrow = out.weight_token_ids[j] <= 0xFFFF;
  for (size_t w = 0; narrow && w < out.weights.size(); ++w)
    narrow = out.weights[w].geometry <= 0xFFFF && out.weights[w].token_ids_start < (1u << 24) &&
             out.weights[w].full <= 255;
  for (size_t i = 0; narrow && i < out.label_pool.values.size(); ++i)
    narrow = narrow_label_fits(out.label_pool.values[i]) &&
             out.target_pool.values[i] < (1u << 24) && out.weight_id_pool.values[i] <= 0xFFFF;
  for (size_t r = 0; narrow && r < out.label_pool.spans.size(); ++r)
    narrow = out.label_pool.spans[r].start < (1u << 22) && out.label_pool.spans[r].len <= 1023;
  for (size_t s = 0; narrow && s < out.states.size(); ++s)
    narrow = out.states[s].row <= 0xFFFF && (out.states[s].final_weight == kNoFinalWeight ||
                                             out.states[s].final_weight <= 0xFFFE);

  if (narrow) {
    OwnedNarrowPackedRuntimeDwa n;
    n.token_ranges = std::move(stream->codes);
    n.token_spans = std::move(stream->spans);
    n.token_range_overflow_starts = std::move(stream->overflow_starts);
    n.token_range_overflows = std::move(stream->overflows);
    n.token_ranges.shrink_to_fit();
    n.token_range_overflows.shrink_to_fit();
    const size_t entries = out.label_pool.values.size();
    n.transitions.reserve(7 * entries);
    for (size_t i = 0; i < entries; ++i) {
      const int32_t label = out.label_pool.values[i];
      put_u16(n.transitions, label == kReservedNarrowLabel ? 0xFFFFu : static_cast<uint32_t>(label));
      put_u24(n.transitions, out.target_pool.values[i]);
      put_u16(n.transitions, out.weight_id_pool.values[i]);
    }
    n.spans.reserve(out.label_pool.spans.size());
    for (const PackedRuntimeSpan& span : out.label_pool.spans)
      n.spans.push_back((span.start << 10) | span.len);
    n.states.reserve(4 * out.states.size());
    for (const PackedRuntimeState& s : out.states) {
      put_u16(n.states, s.row);
      put_u16(n.states, s.final_weight + 1);  // none (u32 max) wraps to 0
    }
    n.weights.reserve(6 * out.weights.size());
    for (const PackedRuntimeWeight& w : out.weights) {
      put_u16(n.weights, w.geometry);
      put_u24(n.weights, w.token_ids_start);
      n.weights.push_back(static_cast<uint8_t>(w.full));
    }
    n.weight_token_ids.reserve(out.weight_token_ids.size());
    for (uint32_t t : out.weight_token_ids) n.weight_token_ids.push_back(static_cast<uint16_t>(t));
    out.owned_narrow = std::move(n);
  } else if (u16_store) {
    out.flat_token_ranges_u16 = std::move(u16_pairs);
    out.flat_token_spans = std::move(flat_spans);
  } else {
    std::vector<weight::SharedTokenSet> sets;
    sets.reserve(distinct_sets.size());
    for (const auto* set : distinct_sets) sets.push_back(*set);
    out.materialized_token_sets = std::move(sets);
    out.materialized_token_word_spans = std::move(word_spans);
  }

  if (profile) {
    util::ProfileLine("packed_runtime_dwa_from_shared_dwa")
        .ms("row_classes_ms", classes_ms)
        .ms("rows_ms", rows_ms)
        .ms("states_ms", states_ms)
        .ms("weight_pool_ms", weights_ms)
        .ms("token_stats_ms", tokens_ms)
        .ms("total_ms", util::ms_since(t_total))
        .kv("token_sets", distinct_sets.size())
        .kv("token_ranges", range_total)
        .kv("weight_entries", out.weight_token_ids.size())
        .kv("weights", out.weights.size())
        .kv("geometries", out.geometries.size())
        .kv("rows", out.rows.size())
        .kv("row_entries", entry_total)
        .kv("states", out.states.size())
        .emit();
  }

  out.geometries.shrink_to_fit();
  out.weight_token_ids.shrink_to_fit();
  return out;
}

}  // namespace zorvane::weighted_automata

// The wide fast wire forms of the runtime view: the "DWF2" writer (the form
// that holds every owned view) and the copying reader of "DWF1" and "DWF2".
//
// DWF1/DWF2: magic, u32 start state, u32 chunk count C, C × (u32 body length;
// DWF2 only: u32 set count, u32 range count; varint token chunk body), then
// the wide tail: geometries (count, per geometry a range count and u32
// pairs), weights (12 bytes each), weight token ids, label values and spans,
// target values and spans, weight-id values and spans, rows (12 bytes) and
// states (8 bytes), each section preceded by its u32 count. Little-endian,
// nothing aligned, nothing after the states.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "zorvane/invariant/check.hpp"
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
// ZORVANE_PROFILE_DWA_LAYOUT: presence, looked up on every call.
bool profile_dwa_layout_enabled() { return util::switches::profile_dwa_layout(); }
// ZORVANE_PROFILE_DWA_FAST_WIRE: presence, looked up on every call.
bool profile_dwa_fast_wire_enabled() {
  return util::switches::profile_dwa_fast_wire();
}

constexpr size_t kChunkSets = 1024;
constexpr size_t kParallelChunksFrom = 4;
constexpr uint64_t kU32Max = 0xFFFFFFFFull;
using Clock = std::chrono::steady_clock;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

#define ZORVANE_WIRE_TRY(var, expr)                         \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}


struct Chunk {
  std::vector<uint8_t> body;
  uint32_t sets = 0;
  uint32_t ranges = 0;
};

Chunk encode_chunk(const PackedRuntimeDwa& view, uint64_t first, uint64_t end) {
  Chunk c;
  c.sets = static_cast<uint32_t>(end - first);
  put_var_u32(c.body, c.sets);
  uint64_t ranges = 0;
  std::vector<PackedRange> set;
  for (uint64_t id = first; id < end; ++id) {
    const auto ref = view.token_set(static_cast<uint32_t>(id));
    ZORVANE_ASSERT(ref.has_value(), "packed runtime token-set id is valid");
    set.clear();
    const bool whole = ref->for_each_range([&](uint32_t lo, uint32_t hi) { set.push_back({lo, hi}); });
    ZORVANE_ASSERT(whole, "packed runtime token-set id is valid");
    put_var_u32(c.body, static_cast<uint32_t>(set.size()));
    uint64_t next = 0;
    for (const PackedRange& r : set) {
      put_var_u64(c.body, r.lo - next);
      put_var_u32(c.body, r.hi - r.lo);
      next = uint64_t{r.hi} + 1;
    }
    ranges += set.size();
  }
  ZORVANE_ASSERT(ranges <= kU32Max, "packed runtime token chunk range count fits u32");
  c.ranges = static_cast<uint32_t>(ranges);
  return c;
}

template <class T>
void put_section(std::vector<uint8_t>& out, const std::vector<T>& values) {
  static_assert(std::is_trivially_copyable_v<T>);
  put_u32(out, static_cast<uint32_t>(values.size()));
  const size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
}

// ---- reader cursor operations ----

struct VecTexts {
  const char* length;
  const char* offset;
  const char* truncated;
};

// `count` elements of `size` bytes, copied out; checks the count against the
// bytes first so that no allocation exceeds what the input holds.
template <class T>
WireResult<std::vector<T>> take_vec(std::span<const uint8_t> in, size_t& cursor, uint32_t count,
                                    const VecTexts& texts) {
  static_assert(std::is_trivially_copyable_v<T>);
  const uint64_t len = uint64_t{count} * sizeof(T);
  if (len > SIZE_MAX) return fail(texts.length);
  size_t end;
  if (__builtin_add_overflow(cursor, static_cast<size_t>(len), &end)) return fail(texts.offset);
  if (end > in.size()) return fail(texts.truncated);
  std::vector<T> out(count);
  if (count) std::memcpy(out.data(), in.data() + cursor, len);
  cursor = end;
  return out;
}

constexpr VecTexts kStates{"overflowing fast DWA state vector length",
                           "overflowing fast DWA state vector offset",
                           "truncated fast DWA state vector"};
constexpr VecTexts kI32{"overflowing fast DWA i32 vector length",
                        "overflowing fast DWA i32 vector offset", "truncated fast DWA i32 vector"};
constexpr VecTexts kU32{"overflowing fast DWA vector length", "overflowing fast DWA vector offset",
                        "truncated fast DWA u32 vector"};
constexpr VecTexts kPairs{"overflowing fast DWA pair vector length",
                          "overflowing fast DWA pair vector offset",
                          "truncated fast DWA pair vector"};
constexpr VecTexts kWeights{"overflowing fast DWA Weight vector length",
                            "overflowing fast DWA Weight vector offset",
                            "truncated fast DWA Weight vector"};
constexpr VecTexts kRows{"overflowing fast DWA row vector length",
                         "overflowing fast DWA row vector offset", "truncated fast DWA row vector"};

static_assert(sizeof(PackedRuntimeWeight) == 12 && sizeof(PackedRuntimeRow) == 12 &&
              sizeof(PackedRuntimeState) == 8 && sizeof(PackedRuntimeSpan) == 8 &&
              sizeof(PackedRange) == 8);

WireResult<std::span<const uint8_t>> take_fixed_bytes(std::span<const uint8_t> in, size_t& cursor,
                                                      uint64_t len) {
  size_t end;
  if (len > SIZE_MAX || __builtin_add_overflow(cursor, static_cast<size_t>(len), &end))
    return fail("overflowing fast DWA fixed-section offset");
  if (end > in.size()) return fail("truncated fast DWA fixed section");
  auto s = in.subspan(cursor, static_cast<size_t>(len));
  cursor = end;
  return s;
}

// One range of a token chunk: (gap, extent) from `next`.
WireResult<PackedRange> take_token_range(std::span<const uint8_t> body, size_t& c, uint64_t next) {
  uint32_t gap, extent;
  if (c + 1 < body.size() && body[c] < 0x80 && body[c + 1] < 0x80) {
    gap = body[c];
    extent = body[c + 1];
    c += 2;
  } else {
    ZORVANE_WIRE_TRY(g, take_var_u32(body, c));
    ZORVANE_WIRE_TRY(e, take_var_u32(body, c));
    gap = *g;
    extent = *e;
  }
  const uint64_t lo = next + gap;
  if (lo > kU32Max) return fail("overflowing fast DWA token start");
  const uint64_t hi = lo + extent;
  if (hi > kU32Max) return fail("overflowing fast DWA token end");
  return PackedRange{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

WireResult<PackedRuntimeTokenSetChunk> decode_token_chunk(std::span<const uint8_t> body) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(sets, take_var_u32(body, c));
  PackedRuntimeTokenSetChunk chunk;
  chunk.spans.reserve(std::min<size_t>(*sets, body.size() - c));
  for (uint32_t s = 0; s < *sets; ++s) {
    ZORVANE_WIRE_TRY(m, take_var_u32(body, c));
    if (chunk.ranges.size() > kU32Max) return fail("fast DWA token chunk exceeds u32 offsets");
    const auto start = static_cast<uint32_t>(chunk.ranges.size());
    uint64_t next = 0, words = 0;
    for (uint32_t i = 0; i < *m; ++i) {
      ZORVANE_WIRE_TRY(r, take_token_range(body, c, next));
      chunk.ranges.push_back(*r);
      words = std::min(kU32Max, words + range_word_span(r->lo, r->hi));
      next = uint64_t{r->hi} + 1;
    }
    chunk.spans.push_back({start, *m, static_cast<uint32_t>(words)});
  }
  if (c != body.size()) return fail("trailing bytes in fast DWA token chunk");
  return chunk;
}

WireResult<void> decode_token_chunk_into(std::span<const uint8_t> body, uint32_t declared_sets,
                                         uint64_t base, std::span<PackedRange> ranges,
                                         std::span<PackedRuntimeTokenSetSpan> spans) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(sets, take_var_u32(body, c));
  if (*sets != declared_sets) return fail("fast DWA token chunk set-count mismatch");
  uint64_t used = 0;
  for (uint32_t s = 0; s < *sets; ++s) {
    ZORVANE_WIRE_TRY(m, take_var_u32(body, c));
    if (used + *m > ranges.size()) return fail("fast DWA token chunk exceeds declared range count");
    const uint64_t first = used;
    uint64_t next = 0, words = 0;
    for (uint32_t i = 0; i < *m; ++i) {
      ZORVANE_WIRE_TRY(r, take_token_range(body, c, next));
      ranges[used++] = *r;
      words = std::min(kU32Max, words + range_word_span(r->lo, r->hi));
      next = uint64_t{r->hi} + 1;
    }
    if (base + first > kU32Max) return fail("fast DWA token range slab exceeds u32");
    spans[s] = {static_cast<uint32_t>(base + first), *m, static_cast<uint32_t>(words)};
  }
  if (used < ranges.size()) return fail("fast DWA token chunk used fewer ranges than declared");
  if (c != body.size()) return fail("trailing bytes in fast DWA token chunk");
  return {};
}

struct ChunkSlice {
  std::span<const uint8_t> body;
  uint32_t sets = 0;
  uint32_t ranges = 0;
};

struct Tail {
  std::vector<std::vector<PackedRange>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<int32_t> labels;
  PackedRuntimeSeqPool<uint32_t> targets, weight_ids;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;
};

WireResult<Tail> read_tail(std::span<const uint8_t> in, size_t c, uint32_t start_state,
                           bool profile) {
  Tail t;
  auto clock = Clock::now();
  double geometry_ms = 0, weights_ms = 0, pools_ms = 0;
  auto lap = [&](double& ms) {
    if (!profile) return;
    ms = util::elapsed_ms(clock);
    clock = Clock::now();
  };
  ZORVANE_WIRE_TRY(g, take_fixed_u32(in, c));
  t.geometries.reserve(std::min<size_t>(*g, (in.size() - c) / 4));
  for (uint32_t i = 0; i < *g; ++i) {
    ZORVANE_WIRE_TRY(k, take_fixed_u32(in, c));
    ZORVANE_WIRE_TRY(pairs, take_vec<PackedRange>(in, c, *k, kPairs));
    t.geometries.push_back(std::move(*pairs));
  }
  lap(geometry_ms);
  ZORVANE_WIRE_TRY(nw, take_fixed_u32(in, c));
  ZORVANE_WIRE_TRY(weights, take_vec<PackedRuntimeWeight>(in, c, *nw, kWeights));
  for (const PackedRuntimeWeight& w : *weights)
    if (w.full == 0 && w.geometry >= t.geometries.size()) return fail("invalid fast DWA Weight geometry");
  t.weights = std::move(*weights);
  ZORVANE_WIRE_TRY(nk, take_fixed_u32(in, c));
  ZORVANE_WIRE_TRY(ids, take_vec<uint32_t>(in, c, *nk, kU32));
  t.weight_token_ids = std::move(*ids);
  lap(weights_ms);
  std::span<const uint8_t> sections[6];
  uint32_t counts[6];
  for (int s = 0; s < 6; ++s) {
    ZORVANE_WIRE_TRY(n, take_fixed_u32(in, c));
    ZORVANE_WIRE_TRY(bytes, take_fixed_bytes(in, c, uint64_t{*n} * (s % 2 == 0 ? 4 : 8)));
    counts[s] = *n;
    sections[s] = *bytes;
  }
  if (counts[1] != counts[3] || counts[1] != counts[5])
    return fail("mismatched fast DWA row-pool spans");
  auto copy = [&](int s, auto& dst, const VecTexts& texts) -> WireResult<void> {
    using V = typename std::decay_t<decltype(dst)>::value_type;
    size_t z = 0;
    ZORVANE_WIRE_TRY(v, take_vec<V>(sections[s], z, counts[s], texts));
    dst = std::move(*v);
    return {};
  };
  for (auto r : {copy(0, t.labels.values, kI32), copy(1, t.labels.spans, kPairs),
                 copy(2, t.targets.values, kU32), copy(3, t.targets.spans, kPairs),
                 copy(4, t.weight_ids.values, kU32), copy(5, t.weight_ids.spans, kPairs)})
    if (!r) return std::unexpected(r.error());
  lap(pools_ms);
  ZORVANE_WIRE_TRY(nr, take_fixed_u32(in, c));
  ZORVANE_WIRE_TRY(rows, take_vec<PackedRuntimeRow>(in, c, *nr, kRows));
  t.rows = std::move(*rows);
  ZORVANE_WIRE_TRY(ns, take_fixed_u32(in, c));
  if (*ns != 0 && start_state >= *ns) return fail("invalid fast DWA start state");
  ZORVANE_WIRE_TRY(states, take_vec<PackedRuntimeState>(in, c, *ns, kStates));
  for (const PackedRuntimeState& s : *states)
    if (s.row >= t.rows.size() ||
        (s.final_weight != kNoFinalWeight && s.final_weight >= t.weights.size()))
      return fail("invalid fast DWA state row/final Weight");
  t.states = std::move(*states);
  if (c != in.size()) return fail("trailing bytes in fast runtime DWA");
  if (profile) {
    uint64_t geometry_ranges = 0;
    for (const auto& g : t.geometries) geometry_ranges += g.size();
    util::ProfileLine("packed_runtime_dwa_fast_load_other")
        .ms("geometry_ms", geometry_ms)
        .ms("weights_ms", weights_ms)
        .ms("pools_ms", pools_ms)
        .ms("rows_states_ms", util::elapsed_ms(clock))
        .kv("geometries", t.geometries.size())
        .kv("geometry_ranges", geometry_ranges)
        .kv("label_values", t.labels.values.size())
        .kv("spans", t.labels.spans.size())
        .kv("weights", t.weights.size())
        .kv("states", t.states.size())
        .emit();
  }
  return t;
}

}  // namespace

size_t PackedRuntimeDwa::fast_wire_len_for_chunks(std::span<const std::vector<uint8_t>> bodies) const {
  auto add = [](size_t& total, uint64_t v) {
    total = v > SIZE_MAX - total ? SIZE_MAX : total + static_cast<size_t>(v);
  };
  size_t total = 12;
  for (const auto& b : bodies) add(total, uint64_t{b.size()} + 12);
  uint64_t ranges = 0;
  for (const auto& g : geometries) ranges += g.size();
  add(total, 4 + 4 * uint64_t{geometries.size()} + 8 * ranges);
  add(total, 4 + 12 * uint64_t{weights.size()});
  add(total, 4 + 4 * uint64_t{weight_token_ids.size()});
  add(total, 4 + 4 * uint64_t{label_pool.values.size()} + 4 + 8 * uint64_t{label_pool.spans.size()});
  add(total, 4 + 4 * uint64_t{target_pool.values.size()} + 4 + 8 * uint64_t{target_pool.spans.size()});
  add(total, 4 + 4 * uint64_t{weight_id_pool.values.size()} + 4 +
                 8 * uint64_t{weight_id_pool.spans.size()});
  add(total, 4 + 12 * uint64_t{rows.size()});
  add(total, 4 + 8 * uint64_t{states.size()});
  return total;
}

namespace {

// The counts and extremes of every part of a view, for choosing its layout.
void print_layout(const PackedRuntimeDwa& v) {
  uint64_t token_ranges = 0, token_max = 0;
  auto tokens = [&](uint32_t, uint32_t hi) {
    ++token_ranges;
    token_max = std::max<uint64_t>(token_max, hi);
  };
  if (v.materialized_token_sets) {
    for (const auto& set : *v.materialized_token_sets)
      for (const weight::TokenRange& r : set->ranges()) tokens(r.first, r.last);
  } else if (v.flat_token_ranges) {
    for (const PackedRange& r : *v.flat_token_ranges) tokens(r.lo, r.hi);
  } else {
    for (const auto& chunk : v.token_set_chunks)
      for (const PackedRange& r : chunk.ranges) tokens(r.lo, r.hi);
  }
  uint64_t geometry_ranges = 0, geometry_max = 0;
  for (const auto& g : v.geometries)
    for (const PackedRange& r : g) {
      ++geometry_ranges;
      geometry_max = std::max<uint64_t>(geometry_max, r.hi);
    }
  auto max_of = [](const std::vector<uint32_t>& values) {
    return values.empty() ? uint64_t{0} : uint64_t{*std::max_element(values.begin(), values.end())};
  };
  auto span_max = [](const std::vector<PackedRuntimeSpan>& spans, bool len) {
    uint64_t m = 0;
    for (const PackedRuntimeSpan& s : spans) m = std::max<uint64_t>(m, len ? s.len : s.start);
    return m;
  };
  const auto& labels = v.label_pool.values;
  const int64_t label_min = labels.empty() ? 0 : *std::min_element(labels.begin(), labels.end());
  const int64_t label_max = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end());
  uint64_t row_field_max = 0, state_row_max = 0, state_final_max = 0;
  for (const PackedRuntimeRow& r : v.rows)
    row_field_max = std::max<uint64_t>({row_field_max, r.labels, r.targets, r.weights});
  for (const PackedRuntimeState& st : v.states) {
    state_row_max = std::max<uint64_t>(state_row_max, st.row);
    if (st.final_weight != kNoFinalWeight) state_final_max = std::max<uint64_t>(state_final_max, st.final_weight);
  }
  util::ProfileLine("packed_runtime_dwa_layout")
      .kv("token_sets", v.num_token_sets())
      .kv("token_ranges", token_ranges)
      .kv("token_max", token_max)
      .kv("geometries", v.geometries.size())
      .kv("geometry_ranges", geometry_ranges)
      .kv("geometry_max", geometry_max)
      .kv("weights", v.weights.size())
      .kv("weight_token_ids", v.weight_token_ids.size())
      .kv("weight_token_id_max", max_of(v.weight_token_ids))
      .kv("label_values", labels.size())
      .kv("label_min", label_min)
      .kv("label_max", label_max)
      .kv("label_spans", v.label_pool.spans.size())
      .kv("label_span_start_max", span_max(v.label_pool.spans, false))
      .kv("label_span_len_max", span_max(v.label_pool.spans, true))
      .kv("target_values", v.target_pool.values.size())
      .kv("target_max", max_of(v.target_pool.values))
      .kv("target_spans", v.target_pool.spans.size())
      .kv("target_span_start_max", span_max(v.target_pool.spans, false))
      .kv("target_span_len_max", span_max(v.target_pool.spans, true))
      .kv("weight_values", v.weight_id_pool.values.size())
      .kv("weight_value_max", max_of(v.weight_id_pool.values))
      .kv("weight_spans", v.weight_id_pool.spans.size())
      .kv("weight_span_start_max", span_max(v.weight_id_pool.spans, false))
      .kv("weight_span_len_max", span_max(v.weight_id_pool.spans, true))
      .kv("rows", v.rows.size())
      .kv("row_field_max", row_field_max)
      .kv("states", v.states.size())
      .kv("state_row_max", state_row_max)
      .kv("state_final_max", state_final_max)
      .emit();
}

}  // namespace

std::vector<uint8_t> PackedRuntimeDwa::fast_wire_bytes() const {
  if (profile_dwa_layout_enabled()) print_layout(*this);
  std::vector<uint8_t> out;
  if (backed) {
    append_fast_wire_bytes(out);
    return out;
  }
  if (const auto len = owned_narrow_fast_wire_len()) {
    out.assign(*len, 0);
    if (write_owned_narrow_fast_wire_bytes(out)) return out;
    out.clear();
  } else if (runtime_shaped_fast_wire_len()) {
    if (try_append_runtime_shaped_fast_wire_bytes(out)) return out;
  } else if (try_append_narrow_backed_fast_wire_bytes(out)) {
    return out;
  }
  append_fast_wire_bytes(out);
  return out;
}

void PackedRuntimeDwa::append_fast_wire_bytes(std::vector<uint8_t>& out) const {
  // A view read in place is saved as the section it was read from: its
  // lists are empty and its form is already a fast wire form.
  if (backed) {
    const auto section = backed->bytes();
    out.insert(out.end(), section.begin(), section.end());
    return;
  }
  const bool profile = profile_dwa_fast_wire_enabled();
  if (profile_dwa_layout_enabled()) {
    const auto direct = direct_fast_wire_len();
    util::ProfileLine("packed_runtime_dwa_append_layout")
        .kv("states", num_states())
        .kv("token_sets", num_token_sets())
        .kv("token_ranges_u16", flat_token_ranges_u16 ? flat_token_ranges_u16->size() : 0)
        .kv("prefer_runtime_shaped", runtime_shaped_fast_wire_len().has_value() ? "true" : "false")
        .kv("direct_len", direct ? "Some(" + std::to_string(*direct) + ")" : std::string("None"))
        .emit();
  }
  const auto t0 = Clock::now();
  if (const auto n = try_append_runtime_shaped_fast_wire_bytes(out)) {
    if (profile)
      util::ProfileLine("packed_runtime_dwa_fast_wire_emit")
          .kv("format", "DWF7")
          .ms("total_ms", util::elapsed_ms(t0))
          .kv("bytes", *n)
          .emit();
    return;
  }
  if (const auto n = try_append_narrow_backed_fast_wire_bytes(out)) {
    if (profile)
      util::ProfileLine("packed_runtime_dwa_fast_wire_emit")
          .kv("format", std::string(out.end() - static_cast<ptrdiff_t>(*n),
                                    out.end() - static_cast<ptrdiff_t>(*n) + 4))
          .ms("total_ms", util::elapsed_ms(t0))
          .kv("bytes", *n)
          .emit();
    return;
  }
  const uint64_t n = num_token_sets();
  const size_t chunk_count = static_cast<size_t>((n + kChunkSets - 1) / kChunkSets);
  std::vector<Chunk> chunks(chunk_count);
  auto build = [&](size_t i) {
    chunks[i] = encode_chunk(*this, i * kChunkSets, std::min<uint64_t>(n, (i + 1) * kChunkSets));
  };
  if (chunk_count >= kParallelChunksFrom && pool_is_parallel()) {
    tbb::parallel_for(size_t{0}, chunk_count, build);
  } else {
    for (size_t i = 0; i < chunk_count; ++i) build(i);
  }
  std::vector<std::vector<uint8_t>> bodies;
  bodies.reserve(chunk_count);
  for (const Chunk& c : chunks) bodies.push_back(c.body);
  const double token_ms = util::elapsed_ms(t0);

  out.reserve(out.size() + fast_wire_len_for_chunks(bodies));
  put_u32(out, 0x32465744);  // "DWF2"
  put_u32(out, start_state);
  put_u32(out, static_cast<uint32_t>(chunk_count));
  for (const Chunk& c : chunks) {
    put_u32(out, static_cast<uint32_t>(c.body.size()));
    put_u32(out, c.sets);
    put_u32(out, c.ranges);
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  auto t = Clock::now();
  put_u32(out, static_cast<uint32_t>(geometries.size()));
  for (const auto& g : geometries) put_section(out, g);
  put_section(out, weights);
  put_section(out, weight_token_ids);
  const double geometry_weight_ms = util::elapsed_ms(t);
  t = Clock::now();
  put_section(out, label_pool.values);
  put_section(out, label_pool.spans);
  put_section(out, target_pool.values);
  put_section(out, target_pool.spans);
  put_section(out, weight_id_pool.values);
  put_section(out, weight_id_pool.spans);
  const double pools_ms = util::elapsed_ms(t);
  t = Clock::now();
  put_section(out, rows);
  put_section(out, states);
  if (profile) {
    util::ProfileLine("packed_runtime_dwa_fast_wire_emit")
        .ms("token_ms", token_ms)
        .ms("geometry_weight_ms", geometry_weight_ms)
        .ms("pools_ms", pools_ms)
        .ms("rows_states_ms", util::elapsed_ms(t))
        .ms("total_ms", util::elapsed_ms(t0))
        .kv("bytes", out.size())
        .emit();
  }
}

std::expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_fast_wire_bytes(
    std::span<const uint8_t> in) {
  const bool profile = profile_dwa_runtime_enabled();
  const auto t_total = Clock::now();
  if (in.size() < 4 || in[0] != 'D' || in[1] != 'W' || in[2] != 'F' || in[3] < '1' || in[3] > '8')
    return fail("invalid fast runtime DWA header");
  const char version = static_cast<char>(in[3]);
  // The indexed, direct and narrow forms are read in place, here over a
  // private copy that the view keeps alive.
  if (version != '1' && version != '2') {
    auto copy = std::make_shared<const std::vector<uint8_t>>(in.begin(), in.end());
    const std::span<const uint8_t> whole(*copy);
    return from_fast_wire_bytes_backed(whole, std::move(copy), 0);
  }
  const bool dwf2 = version == '2';
  size_t c = 4;
  ZORVANE_WIRE_TRY(start, take_fixed_u32(in, c));
  const auto t_scan = Clock::now();
  ZORVANE_WIRE_TRY(count, take_fixed_u32(in, c));
  std::vector<ChunkSlice> slices;
  slices.reserve(std::min<size_t>(*count, (in.size() - c) / 4));
  for (uint32_t i = 0; i < *count; ++i) {
    ChunkSlice s;
    ZORVANE_WIRE_TRY(len, take_fixed_u32(in, c));
    if (dwf2) {
      ZORVANE_WIRE_TRY(sets, take_fixed_u32(in, c));
      ZORVANE_WIRE_TRY(ranges, take_fixed_u32(in, c));
      s.sets = *sets;
      s.ranges = *ranges;
    }
    size_t end;
    if (__builtin_add_overflow(c, size_t{*len}, &end)) return fail("overflowing fast DWA token-chunk length");
    if (end > in.size()) return fail("truncated fast DWA token chunk");
    s.body = in.subspan(c, *len);
    // Declared counts size the flat arrays below; every set takes a byte of
    // its body and every range two, so larger claims cannot be honest and
    // are refused before anything is allocated for them.
    if (dwf2 && (s.sets > s.body.size() || uint64_t{s.ranges} * 2 > s.body.size()))
      return fail("fast DWA token chunk declares more than its body holds");
    c = end;
    slices.push_back(s);
  }
  const size_t tail_start = c;
  const bool parallel = pool_is_parallel();

  PackedRuntimeDwa view;
  std::optional<std::string> token_error;
  double token_ms = 0, other_ms = 0;
  uint64_t token_ranges = 0;
  auto token_part = [&] {
    const auto t = Clock::now();
    const bool fan_out = parallel && slices.size() >= kParallelChunksFrom;
    if (!dwf2) {
      auto decoded = detail::decode_bodies<PackedRuntimeTokenSetChunk>(
          slices.size(), fan_out, [&](size_t i) { return decode_token_chunk(slices[i].body); });
      if (!decoded) {
        token_error = decoded.error();
        return;
      }
      view.token_set_chunks = std::move(*decoded);
      for (size_t ch = 0; ch < view.token_set_chunks.size(); ++ch) {
        token_ranges += view.token_set_chunks[ch].ranges.size();
        for (size_t l = 0; l < view.token_set_chunks[ch].spans.size(); ++l)
          view.token_set_locations.push_back({static_cast<uint32_t>(ch), static_cast<uint32_t>(l)});
      }
    } else {
      uint64_t sets = 0, ranges = 0;
      std::vector<uint64_t> set_base, range_base;
      for (const ChunkSlice& s : slices) {
        set_base.push_back(sets);
        range_base.push_back(ranges);
        sets += s.sets;
        ranges += s.ranges;
      }
      // Each chunk's claims were bounded by its body above, so both totals
      // are bounded by the input length and cannot overflow.
      std::vector<PackedRange> flat(ranges);
      std::vector<PackedRuntimeTokenSetSpan> spans(sets);
      std::vector<std::optional<std::string>> errors(slices.size());
      auto one = [&](size_t i) {
        auto r = decode_token_chunk_into(
            slices[i].body, slices[i].sets, range_base[i],
            std::span(flat).subspan(range_base[i], slices[i].ranges),
            std::span(spans).subspan(set_base[i], slices[i].sets));
        if (!r) errors[i] = r.error();
      };
      if (fan_out) {
        tbb::parallel_for(size_t{0}, slices.size(), one);
      } else {
        for (size_t i = 0; i < slices.size(); ++i) {
          one(i);
          if (errors[i]) break;
        }
      }
      for (auto& e : errors)
        if (e) {
          token_error = std::move(*e);
          return;
        }
      token_ranges = ranges;
      view.flat_token_ranges = std::move(flat);
      view.flat_token_spans = std::move(spans);
    }
    token_ms = util::elapsed_ms(t);
  };
  WireResult<Tail> tail = fail("");
  auto tail_part = [&] {
    const auto t = Clock::now();
    tail = read_tail(in, tail_start, *start, profile);
    other_ms = util::elapsed_ms(t);
  };
  if (parallel) {
    tbb::parallel_invoke(token_part, tail_part);
  } else {
    token_part();
    if (!token_error) tail_part();
  }
  if (token_error) return std::unexpected(*token_error);
  if (!tail) return std::unexpected(tail.error());

  view.start_state = *start;
  view.geometries = std::move(tail->geometries);
  view.weights = std::move(tail->weights);
  view.weight_token_ids = std::move(tail->weight_token_ids);
  view.label_pool = std::move(tail->labels);
  view.target_pool = std::move(tail->targets);
  view.weight_id_pool = std::move(tail->weight_ids);
  view.rows = std::move(tail->rows);
  view.states = std::move(tail->states);
  if (profile) {
    util::ProfileLine("packed_runtime_dwa_fast_load")
        .ms("token_ms", token_ms)
        .ms("other_ms", other_ms)
        .ms("scan_inclusive_ms", util::elapsed_ms(t_scan))
        .ms("total_ms", util::elapsed_ms(t_total))
        .kv("bytes", in.size())
        .kv("states", view.states.size())
        .kv("token_sets", view.num_token_sets())
        .kv("token_ranges", token_ranges)
        .kv("weights", view.weights.size())
        .kv("rows", view.rows.size())
        .emit();
  }
  return view;
}

}  // namespace zorvane::weighted_automata

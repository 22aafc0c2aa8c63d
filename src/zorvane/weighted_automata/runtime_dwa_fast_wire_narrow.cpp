// The fast wire writers of the forms read in place: "DWF7" (the u16 range
// slab with the wide tail), "DWF8" (the owned narrow arrays copied as they
// are), and "DWF5"/"DWF6" (narrow fields re-encoded from the owned view).
// Every length is computed before writing; DWF7 and DWF8 are written into a
// region of exactly their length.
#include <tbb/parallel_for.h>

#include <cstring>
#include <unordered_map>

#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::weighted_automata {
namespace {

constexpr size_t kChunkSets = 1024;
constexpr size_t kCopyJobBytes = 0x100000;

// Saturating size arithmetic for the exact lengths.
struct Len {
  size_t total = 0;
  Len& add(uint64_t v) {
    total = v > SIZE_MAX - total ? SIZE_MAX : total + static_cast<size_t>(v);
    return *this;
  }
};

uint64_t wide_tail_len(const PackedRuntimeDwa& v) {
  uint64_t ranges = 0;
  for (const auto& g : v.geometries) ranges += g.size();
  return 4 + 4 * uint64_t{v.geometries.size()} + 8 * ranges + 4 + 12 * uint64_t{v.weights.size()} +
         4 + 4 * uint64_t{v.weight_token_ids.size()} + 4 + 4 * uint64_t{v.label_pool.values.size()} +
         4 + 8 * uint64_t{v.label_pool.spans.size()} + 4 + 4 * uint64_t{v.target_pool.values.size()} +
         4 + 8 * uint64_t{v.target_pool.spans.size()} + 4 +
         4 * uint64_t{v.weight_id_pool.values.size()} + 4 +
         8 * uint64_t{v.weight_id_pool.spans.size()} + 4 + 12 * uint64_t{v.rows.size()} + 4 +
         8 * uint64_t{v.states.size()};
}

// Writes into a region of known length; large copies become jobs run
// together at the end.
class RegionWriter {
 public:
  explicit RegionWriter(std::span<uint8_t> out) : out_(out) {}
  void u8(uint8_t v) { out_[at_++] = v; }
  void u16(uint16_t v) {
    out_[at_++] = static_cast<uint8_t>(v);
    out_[at_++] = static_cast<uint8_t>(v >> 8);
  }
  void u24(uint32_t v) {
    for (int k = 0; k < 3; ++k) out_[at_++] = static_cast<uint8_t>(v >> (8 * k));
  }
  void u32(uint32_t v) {
    for (int k = 0; k < 4; ++k) out_[at_++] = static_cast<uint8_t>(v >> (8 * k));
  }
  // Queues a copy of `len` bytes, cut into jobs of at most `job` bytes.
  void copy(const void* src, size_t len, size_t job = kCopyJobBytes) {
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t done = 0; done < len; done += job)
      jobs_.push_back({out_.data() + at_ + done, s + done, std::min(job, len - done)});
    at_ += len;
  }
  template <class T>
  void section(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    u32(static_cast<uint32_t>(values.size()));
    copy(values.data(), values.size() * sizeof(T));
  }
  void finish() {
    auto run = [&](size_t i) { std::memcpy(jobs_[i].dst, jobs_[i].src, jobs_[i].len); };
    if (jobs_.size() >= 2 && pool_is_parallel()) {
      tbb::parallel_for(size_t{0}, jobs_.size(), run);
    } else {
      for (size_t i = 0; i < jobs_.size(); ++i) run(i);
    }
  }
  size_t at() const { return at_; }

 private:
  struct Job {
    uint8_t* dst;
    const uint8_t* src;
    size_t len;
  };
  std::span<uint8_t> out_;
  size_t at_ = 0;
  std::vector<Job> jobs_;
};

void write_wide_tail(const PackedRuntimeDwa& v, RegionWriter& w) {
  w.u32(static_cast<uint32_t>(v.geometries.size()));
  for (const auto& g : v.geometries) w.section(g);
  w.section(v.weights);
  w.section(v.weight_token_ids);
  w.section(v.label_pool.values);
  w.section(v.label_pool.spans);
  w.section(v.target_pool.values);
  w.section(v.target_pool.spans);
  w.section(v.weight_id_pool.values);
  w.section(v.weight_id_pool.spans);
  w.section(v.rows);
  w.section(v.states);
}

bool prefers_runtime_shaped(const PackedRuntimeDwa& v) {
  return !v.backed && v.flat_token_ranges_u16 && v.flat_token_spans &&
         (v.states.size() > 19999 || v.flat_token_ranges_u16->size() > 0x3FFFF);
}

uint16_t narrow_label(int32_t label) {
  return label == kReservedNarrowLabel ? uint16_t{0xFFFF} : static_cast<uint16_t>(label);
}

}  // namespace

// ------------------------------------------------------------------ lengths

std::optional<size_t> PackedRuntimeDwa::fast_wire_len() const {
  if (backed) return backed->section_len;
  return direct_fast_wire_len();
}

std::optional<size_t> PackedRuntimeDwa::direct_fast_wire_len() const {
  if (auto n = owned_narrow_fast_wire_len()) return n;
  return runtime_shaped_fast_wire_len();
}

std::optional<size_t> PackedRuntimeDwa::owned_narrow_fast_wire_len() const {
  if (backed || !owned_narrow) return std::nullopt;
  const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
  if (n.token_spans.size() != n.token_range_overflow_starts.size()) return std::nullopt;
  uint64_t pairs = 0;
  for (const auto& g : geometries) pairs += g.size();
  Len len;
  len.add(16).add(8 * uint64_t{n.token_spans.size()}).add(2 * uint64_t{n.token_ranges.size()});
  len.add(4).add(2 * uint64_t{n.token_range_overflows.size()});
  len.add(4).add(2 * uint64_t{geometries.size()}).add(4 * pairs);
  len.add(4).add(n.weights.size()).add(4).add(2 * uint64_t{n.weight_token_ids.size()});
  len.add(4).add(n.transitions.size()).add(4).add(4 * uint64_t{n.spans.size()});
  len.add(4).add(n.states.size());
  return len.total;
}

std::optional<size_t> PackedRuntimeDwa::runtime_shaped_fast_wire_len() const {
  if (!prefers_runtime_shaped(*this) || flat_token_spans->size() != num_token_sets())
    return std::nullopt;
  return Len()
      .add(16)
      .add(12 * uint64_t{flat_token_spans->size()})
      .add(4 * uint64_t{flat_token_ranges_u16->size()})
      .add(wide_tail_len(*this))
      .total;
}

// ------------------------------------------------------------ direct writes

bool PackedRuntimeDwa::write_direct_fast_wire_bytes(std::span<uint8_t> out) const {
  if (owned_narrow) return write_owned_narrow_fast_wire_bytes(out);
  return write_runtime_shaped_fast_wire_bytes(out);
}

bool PackedRuntimeDwa::write_runtime_shaped_fast_wire_bytes(std::span<uint8_t> out) const {
  const auto len = runtime_shaped_fast_wire_len();
  if (!len || *len != out.size()) return false;
  const auto& spans = *flat_token_spans;
  const auto& slab = *flat_token_ranges_u16;
  // Counts past u32 cannot be stored, and a span outside the slab would
  // make a form that its reader refuses.
  if (spans.size() > 0xFFFFFFFFu || slab.size() > 0xFFFFFFFFu) return false;
  for (const PackedRuntimeTokenSetSpan& s : spans)
    if (uint64_t{s.start} + s.len > slab.size()) return false;
  RegionWriter w(out);
  w.u32(0x37465744);  // "DWF7"
  w.u32(start_state);
  w.u32(static_cast<uint32_t>(spans.size()));
  w.u32(static_cast<uint32_t>(slab.size()));
  w.copy(spans.data(), spans.size() * sizeof(PackedRuntimeTokenSetSpan));
  w.copy(slab.data(), slab.size() * sizeof(PackedRangeU16));
  write_wide_tail(*this, w);
  w.finish();
  return w.at() == out.size();
}

bool PackedRuntimeDwa::write_owned_narrow_fast_wire_bytes(std::span<uint8_t> out) const {
  const auto len = owned_narrow_fast_wire_len();
  if (!len || *len != out.size()) return false;
  const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
  if (n.token_range_overflows.size() > 0xFFFFFFFFu ||
      2 * uint64_t{n.token_ranges.size()} > 0xFFFFFFFFu)
    return false;
  // The stored fields are narrower than the owned lists; a value that does
  // not fit would be cut silently, so such a view is not written narrow.
  if (n.token_spans.size() > 0xFFFFFFFFu || geometries.size() > 0xFFFFFFFFu ||
      n.weight_token_ids.size() > 0xFFFFFFFFu || n.spans.size() > 0xFFFFFFFFu)
    return false;
  for (size_t a = 0; a < n.token_spans.size(); ++a)
    if (n.token_spans[a].start > 0xFFFFFF || n.token_spans[a].word_spans > 0xFFFF ||
        n.token_range_overflow_starts[a] > 0xFFFFFF)
      return false;
  for (const auto& g : geometries) {
    if (g.size() > 0xFFFF) return false;
    for (const PackedRange& r : g)
      if (r.lo > 0xFFFF || r.hi > 0xFFFF) return false;
  }
  RegionWriter w(out);
  w.u32(0x38465744);  // "DWF8"
  w.u32(start_state);
  w.u32(static_cast<uint32_t>(n.token_spans.size()));
  w.u32(static_cast<uint32_t>(2 * n.token_ranges.size()));
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.u24(s.start);
  for (uint32_t o : n.token_range_overflow_starts) w.u24(o);
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.u16(static_cast<uint16_t>(s.word_spans));
  constexpr size_t kHalfFrom = 0x400000;
  auto bytes = [&](const void* src, size_t len) {
    w.copy(src, len, len >= kHalfFrom ? (len + 1) / 2 : std::max<size_t>(len, 1));
  };
  bytes(n.token_ranges.data(), 2 * n.token_ranges.size());
  w.u32(static_cast<uint32_t>(n.token_range_overflows.size()));
  bytes(n.token_range_overflows.data(), 2 * n.token_range_overflows.size());
  w.u32(static_cast<uint32_t>(geometries.size()));
  for (const auto& g : geometries) {
    w.u16(static_cast<uint16_t>(g.size()));
    for (const PackedRange& r : g) {
      w.u16(static_cast<uint16_t>(r.lo));
      w.u16(static_cast<uint16_t>(r.hi));
    }
  }
  w.u32(static_cast<uint32_t>(n.weights.size() / 6));
  bytes(n.weights.data(), n.weights.size());
  w.u32(static_cast<uint32_t>(n.weight_token_ids.size()));
  bytes(n.weight_token_ids.data(), 2 * n.weight_token_ids.size());
  w.u32(static_cast<uint32_t>(n.transitions.size() / 7));
  bytes(n.transitions.data(), n.transitions.size());
  w.u32(static_cast<uint32_t>(n.spans.size()));
  bytes(n.spans.data(), 4 * n.spans.size());
  w.u32(static_cast<uint32_t>(n.states.size() / 4));
  bytes(n.states.data(), n.states.size());
  w.finish();
  return w.at() == out.size();
}

std::optional<size_t> PackedRuntimeDwa::try_append_runtime_shaped_fast_wire_bytes(
    std::vector<uint8_t>& out) const {
  const auto len = runtime_shaped_fast_wire_len();
  if (!len) return std::nullopt;
  const size_t at = out.size();
  out.resize(at + *len);
  if (!write_runtime_shaped_fast_wire_bytes(std::span<uint8_t>(out).subspan(at))) {
    out.resize(at);
    return std::nullopt;
  }
  return *len;
}

// ------------------------------------------------------- DWF5 and DWF6

std::optional<size_t> PackedRuntimeDwa::try_append_narrow_backed_fast_wire_bytes(
    std::vector<uint8_t>& out) const {
  if (backed) return std::nullopt;
  const uint64_t set_count = num_token_sets();
  if (set_count > 0x10000) return std::nullopt;
  auto all_below = [](const std::vector<uint32_t>& values, uint32_t limit) {
    return std::all_of(values.begin(), values.end(), [&](uint32_t x) { return x < limit; });
  };
  const bool dwf5 = states.size() <= 0x20000 && all_below(target_pool.values, 0x20000) &&
                    all_below(weight_id_pool.values, 0x8000);

  // Token part: the body, each set's location and word span.
  std::vector<uint8_t> body;
  std::vector<uint32_t> locations, word_spans;
  locations.reserve(set_count);
  word_spans.reserve(set_count);
  if (dwf5) {
    std::vector<PackedRange> set;
    for (uint64_t first = 0; first < set_count; first += kChunkSets) {
      const uint64_t end = std::min<uint64_t>(set_count, first + kChunkSets);
      put_var_u32(body, static_cast<uint32_t>(end - first));
      for (uint64_t id = first; id < end; ++id) {
        const auto ref = token_set(static_cast<uint32_t>(id));
        if (!ref) return std::nullopt;
        set.clear();
        if (!ref->for_each_range([&](uint32_t lo, uint32_t hi) { set.push_back({lo, hi}); }))
          return std::nullopt;
        if (body.size() > 0xFFFFFF) return std::nullopt;
        locations.push_back(static_cast<uint32_t>(body.size()));
        put_var_u32(body, static_cast<uint32_t>(set.size()));
        uint64_t next = 0, words = 0;
        for (const PackedRange& r : set) {
          put_var_u64(body, r.lo - next);
          put_var_u32(body, r.hi - r.lo);
          next = uint64_t{r.hi} + 1;
          words = std::min<uint64_t>(0xFFFFFFFF, words + range_word_span(r.lo, r.hi));
        }
        word_spans.push_back(materialized_token_word_spans &&
                                     id < materialized_token_word_spans->size()
                                 ? (*materialized_token_word_spans)[id]
                                 : static_cast<uint32_t>(words));
      }
      if (body.size() > 0x1000000) return std::nullopt;
    }
  } else {
    if (!flat_token_ranges_u16 || !flat_token_spans) return std::nullopt;
    const auto& spans = *flat_token_spans;
    const auto& slab = *flat_token_ranges_u16;
    if (spans.size() != set_count) return std::nullopt;
    // The body holds the sets' ranges in id order without gaps, each set's
    // ranges running to the next set's location; a slab laid out otherwise
    // (shared or reordered slices) cannot be stored this way.
    uint64_t expect = 0;
    for (const PackedRuntimeTokenSetSpan& s : spans) {
      if (s.start != expect || s.start > 0x3FFFFF) return std::nullopt;
      expect = uint64_t{s.start} + s.len;
      locations.push_back(4 * s.start);
      word_spans.push_back(s.word_spans);
    }
    if (expect != slab.size() || 4 * uint64_t{slab.size()} > 0x1000000) return std::nullopt;
    body.resize(4 * slab.size());
    if (!slab.empty()) std::memcpy(body.data(), slab.data(), body.size());
  }
  if (word_spans.size() != set_count) return std::nullopt;
  for (uint32_t ws : word_spans)
    if (ws >= 0x10000) return std::nullopt;

  // Shape checks: every field fits its narrow width.
  if (geometries.size() > 0x10000) return std::nullopt;
  for (const auto& g : geometries) {
    if (g.size() > 0xFFFF) return std::nullopt;
    for (const PackedRange& r : g)
      if (r.lo > 0xFFFF || r.hi > 0xFFFF) return std::nullopt;
  }
  if (weights.size() >= 0x10000) return std::nullopt;
  for (const PackedRuntimeWeight& w : weights)
    if (w.geometry >= 0x10000 || w.token_ids_start > 0xFFFFFF || w.full > 255) return std::nullopt;
  if (!all_below(weight_token_ids, 0x10000)) return std::nullopt;
  for (int32_t l : label_pool.values)
    if ((l < 0 || l > 0xFFFE) && l != kReservedNarrowLabel) return std::nullopt;
  const size_t value_count = label_pool.values.size();
  if (target_pool.values.size() != value_count || weight_id_pool.values.size() != value_count)
    return std::nullopt;
  const auto& lspans = label_pool.spans;
  if (lspans.size() > 0x10000) return std::nullopt;
  for (const PackedRuntimeSpan& s : lspans)
    if (s.start > 0x3FFFFF || s.len > 1023 || uint64_t{s.start} + s.len > value_count)
      return std::nullopt;
  if (!all_below(target_pool.values, dwf5 ? 0x20000 : 0x1000000) ||
      !all_below(weight_id_pool.values, dwf5 ? 0x8000 : 0x10000))
    return std::nullopt;
  if (target_pool.spans != lspans || weight_id_pool.spans != lspans) return std::nullopt;
  if (rows.size() != lspans.size()) return std::nullopt;
  for (uint32_t i = 0; i < rows.size(); ++i)
    if (rows[i] != PackedRuntimeRow{i, i, i}) return std::nullopt;
  if (states.size() > 0x1000000) return std::nullopt;
  for (const PackedRuntimeState& s : states)
    if (s.row >= 0x10000 || (s.final_weight != kNoFinalWeight && s.final_weight > 0xFFFE))
      return std::nullopt;

  // DWF5: one label span per distinct label sequence.
  std::vector<int32_t> dedup_values;
  std::vector<PackedRuntimeSpan> dedup_spans;
  std::vector<uint16_t> row_label_ids;
  if (dwf5) {
    struct Hash {
      size_t operator()(const std::vector<int32_t>& v) const {
        size_t h = v.size();
        for (int32_t x : v) h = h * 1000003u ^ static_cast<uint32_t>(x);
        return h;
      }
    };
    std::unordered_map<std::vector<int32_t>, uint32_t, Hash> ids;
    ids.reserve(std::min<size_t>(lspans.size(), 0xFFFF));
    row_label_ids.reserve(rows.size());
    for (const PackedRuntimeSpan& s : lspans) {
      std::vector<int32_t> seq(label_pool.values.begin() + s.start,
                               label_pool.values.begin() + s.start + s.len);
      auto [it, fresh] = ids.try_emplace(std::move(seq), static_cast<uint32_t>(dedup_spans.size()));
      if (fresh) {
        if (dedup_values.size() > 0x3FFFFF) return std::nullopt;
        dedup_spans.push_back({static_cast<uint32_t>(dedup_values.size()), s.len});
        dedup_values.insert(dedup_values.end(), it->first.begin(), it->first.end());
      }
      row_label_ids.push_back(static_cast<uint16_t>(it->second));
    }
  }

  // Exact length, then write.
  uint64_t pairs = 0;
  for (const auto& g : geometries) pairs += g.size();
  Len len;
  len.add(16).add(5 * set_count).add(body.size());
  len.add(4).add(2 * uint64_t{geometries.size()}).add(4 * pairs);
  len.add(4).add(6 * uint64_t{weights.size()}).add(4).add(2 * uint64_t{weight_token_ids.size()});
  if (dwf5) {
    len.add(4).add(2 * uint64_t{dedup_values.size()}).add(4).add(4 * uint64_t{dedup_spans.size()});
    len.add(4).add(2 * uint64_t{row_label_ids.size()}).add(4).add(4 * value_count);
    len.add(4).add(4 * uint64_t{lspans.size()});
  } else {
    len.add(4).add(7 * value_count).add(4).add(4 * uint64_t{lspans.size()});
  }
  len.add(4).add(4 * uint64_t{states.size()});
  const size_t at = out.size();
  out.resize(at + len.total);
  RegionWriter w(std::span<uint8_t>(out).subspan(at));
  w.u32(dwf5 ? 0x35465744 : 0x36465744);  // "DWF5" or "DWF6"
  w.u32(start_state);
  w.u32(static_cast<uint32_t>(set_count));
  w.u32(static_cast<uint32_t>(body.size()));
  for (uint32_t l : locations) w.u24(l);
  for (uint32_t ws : word_spans) w.u16(static_cast<uint16_t>(ws));
  w.copy(body.data(), body.size());
  w.u32(static_cast<uint32_t>(geometries.size()));
  for (const auto& g : geometries) {
    w.u16(static_cast<uint16_t>(g.size()));
    for (const PackedRange& r : g) {
      w.u16(static_cast<uint16_t>(r.lo));
      w.u16(static_cast<uint16_t>(r.hi));
    }
  }
  w.u32(static_cast<uint32_t>(weights.size()));
  for (const PackedRuntimeWeight& x : weights) {
    w.u16(static_cast<uint16_t>(x.geometry));
    w.u24(x.token_ids_start);
    w.u8(static_cast<uint8_t>(x.full));
  }
  w.u32(static_cast<uint32_t>(weight_token_ids.size()));
  for (uint32_t t : weight_token_ids) w.u16(static_cast<uint16_t>(t));
  auto put_span = [&](const PackedRuntimeSpan& s) { w.u32(s.start << 10 | s.len); };
  if (dwf5) {
    w.u32(static_cast<uint32_t>(dedup_values.size()));
    for (int32_t l : dedup_values) w.u16(narrow_label(l));
    w.u32(static_cast<uint32_t>(dedup_spans.size()));
    for (const PackedRuntimeSpan& s : dedup_spans) put_span(s);
    w.u32(static_cast<uint32_t>(row_label_ids.size()));
    for (uint16_t id : row_label_ids) w.u16(id);
    w.u32(static_cast<uint32_t>(value_count));
    for (size_t i = 0; i < value_count; ++i)
      w.u32(target_pool.values[i] | weight_id_pool.values[i] << 17);
    w.u32(static_cast<uint32_t>(lspans.size()));
    for (const PackedRuntimeSpan& s : target_pool.spans) put_span(s);
  } else {
    w.u32(static_cast<uint32_t>(value_count));
    for (size_t i = 0; i < value_count; ++i) {
      w.u16(narrow_label(label_pool.values[i]));
      w.u24(target_pool.values[i]);
      w.u16(static_cast<uint16_t>(weight_id_pool.values[i]));
    }
    w.u32(static_cast<uint32_t>(lspans.size()));
    for (const PackedRuntimeSpan& s : lspans) put_span(s);
  }
  w.u32(static_cast<uint32_t>(states.size()));
  for (const PackedRuntimeState& s : states) {
    w.u16(static_cast<uint16_t>(s.row));
    w.u16(static_cast<uint16_t>(s.final_weight == kNoFinalWeight ? 0 : s.final_weight + 1));
  }
  w.finish();
  return len.total;
}

}  // namespace zorvane::weighted_automata

// Queries of the packed runtime DWA view and the byte readers of the packed
// and fast wire forms. Every read is bounds-checked in 64-bit arithmetic, so
// no id or offset, however large, reads outside the stored lists.
#include "zorvane/weighted_automata/runtime_dwa.hpp"

#include <algorithm>

namespace zorvane::weighted_automata {

namespace {

uint32_t load_u24_le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

// Index of a fixed-width record's byte `offset` inside a byte list, or
// nullopt when `index * width + offset + need` passes the end. Checked so
// that a huge index cannot wrap.
std::optional<size_t> record_at(size_t size, uint64_t index, uint64_t width, uint64_t offset,
                                uint64_t need) {
  if (index > size / width) return std::nullopt;
  const uint64_t at = index * width + offset;
  if (at + need > size) return std::nullopt;
  return static_cast<size_t>(at);
}

const uint16_t* u16_units(const std::vector<PackedRangeU16>& pairs) {
  // The members are u16 objects laid out without padding (static_assert in
  // the header); reading them through u16 lvalues keeps type-based aliasing
  // sound.
  return pairs.empty() ? nullptr : &pairs.front().lo;
}

}  // namespace

// ---------------------------------------------------------------- elements

std::optional<PackedRuntimeState> PackedRuntimeDwa::state_record(uint32_t state) const {
  if (backed) return backed->state(state);
  if (owned_narrow) {
    const std::vector<uint8_t>& b = owned_narrow->states;
    auto at = record_at(b.size(), state, 4, 0, 4);
    if (!at) return std::nullopt;
    const uint16_t row = detail::load_u16_le(&b[*at]);
    const uint16_t final_plus_one = detail::load_u16_le(&b[*at + 2]);
    return PackedRuntimeState{row, static_cast<uint32_t>(final_plus_one) - 1u};
  }
  if (state >= states.size()) return std::nullopt;
  return states[state];
}

std::optional<PackedRuntimeWeight> PackedRuntimeDwa::weight_record(uint32_t weight_id) const {
  if (backed) return backed->weight(weight_id);
  if (owned_narrow) {
    const std::vector<uint8_t>& b = owned_narrow->weights;
    auto at = record_at(b.size(), weight_id, 6, 0, 6);
    if (!at) return std::nullopt;
    return PackedRuntimeWeight{detail::load_u16_le(&b[*at]), load_u24_le(&b[*at + 2]),
                               b[*at + 5]};
  }
  if (weight_id >= weights.size()) return std::nullopt;
  return weights[weight_id];
}

std::optional<PackedRuntimeDwa::RowSpans> PackedRuntimeDwa::row_spans(uint32_t row) const {
  if (backed) {
    const auto r = backed->row(row);
    if (!r) return std::nullopt;
    const auto labels = backed->label_span(r->labels);
    const auto targets = backed->target_span(r->targets);
    const auto weights = backed->weight_span(r->weights);
    if (!labels || !targets || !weights) return std::nullopt;
    return RowSpans{*labels, *targets, *weights, backed->narrow};
  }
  if (owned_narrow) {
    if (row >= owned_narrow->spans.size()) return std::nullopt;
    const uint32_t v = owned_narrow->spans[row];
    const PackedRuntimeSpan span{v >> 10, v & 0x3FFu};
    return RowSpans{span, span, span, true};
  }
  if (row >= rows.size()) return std::nullopt;
  const PackedRuntimeRow& r = rows[row];
  if (r.labels >= label_pool.spans.size() || r.targets >= target_pool.spans.size() ||
      r.weights >= weight_id_pool.spans.size())
    return std::nullopt;
  return RowSpans{label_pool.spans[r.labels], target_pool.spans[r.targets],
                  weight_id_pool.spans[r.weights], false};
}

std::optional<int32_t> PackedRuntimeDwa::label_value_at(uint64_t index) const {
  if (backed) return backed->label_value(index);
  if (owned_narrow) {
    const std::vector<uint8_t>& b = owned_narrow->transitions;
    auto at = record_at(b.size(), index, 7, 0, 2);
    if (!at) return std::nullopt;
    const uint16_t v = detail::load_u16_le(&b[*at]);
    return v == 0xFFFF ? kReservedNarrowLabel : int32_t{v};
  }
  if (index >= label_pool.values.size()) return std::nullopt;
  return label_pool.values[index];
}

std::optional<uint32_t> PackedRuntimeDwa::target_value_at(uint64_t index) const {
  if (backed) return backed->target_value(index);
  if (owned_narrow) {
    const std::vector<uint8_t>& b = owned_narrow->transitions;
    auto at = record_at(b.size(), index, 7, 2, 3);
    if (!at) return std::nullopt;
    return load_u24_le(&b[*at]);
  }
  if (index >= target_pool.values.size()) return std::nullopt;
  return target_pool.values[index];
}

std::optional<uint32_t> PackedRuntimeDwa::weight_value_at(uint64_t index) const {
  if (backed) return backed->weight_value(index);
  if (owned_narrow) {
    const std::vector<uint8_t>& b = owned_narrow->transitions;
    auto at = record_at(b.size(), index, 7, 5, 2);
    if (!at) return std::nullopt;
    return detail::load_u16_le(&b[*at]);
  }
  if (index >= weight_id_pool.values.size()) return std::nullopt;
  return weight_id_pool.values[index];
}

std::optional<uint32_t> PackedRuntimeDwa::weight_token_id_at(uint64_t index) const {
  if (backed) return backed->weight_token_id(index);
  if (owned_narrow) {
    if (index >= owned_narrow->weight_token_ids.size()) return std::nullopt;
    return owned_narrow->weight_token_ids[index];
  }
  if (index >= weight_token_ids.size()) return std::nullopt;
  return weight_token_ids[index];
}

std::optional<std::span<const PackedRange>> PackedRuntimeDwa::geometry(uint32_t id) const {
  if (backed) return backed->geometry(id);
  if (id >= geometries.size()) return std::nullopt;
  return std::span<const PackedRange>(geometries[id]);
}

uint64_t PackedRuntimeDwa::num_states() const {
  if (backed) return backed->state_count;
  return owned_narrow ? owned_narrow->states.size() / 4 : states.size();
}
uint64_t PackedRuntimeDwa::num_rows() const {
  if (backed) return backed->row_count;
  return owned_narrow ? owned_narrow->spans.size() : rows.size();
}
uint64_t PackedRuntimeDwa::num_weights() const {
  if (backed) return backed->weight_count;
  return owned_narrow ? owned_narrow->weights.size() / 6 : weights.size();
}
uint64_t PackedRuntimeDwa::num_token_sets() const {
  if (backed) return backed->token_set_count;
  if (owned_narrow) return owned_narrow->token_spans.size();
  if (materialized_token_sets) return materialized_token_sets->size();
  if (flat_token_spans) return flat_token_spans->size();
  return token_set_locations.size();
}

// ----------------------------------------------------------------- queries

std::optional<PackedRuntimeTransition> PackedRuntimeDwa::transition(uint32_t state,
                                                                    int32_t label) const {
  const auto s = state_record(state);
  if (!s) return std::nullopt;
  const auto spans = row_spans(s->row);
  if (!spans) return std::nullopt;
  const uint64_t ls = spans->labels.start;
  uint32_t lo = 0;
  uint32_t hi = spans->labels.len;
  if (hi == 0) return std::nullopt;
  uint32_t k;
  for (;;) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const auto v = label_value_at(ls + mid);
    if (!v) return std::nullopt;
    if (label < *v) {
      if (lo >= mid) return std::nullopt;
      hi = mid;
    } else if (label == *v) {
      k = mid;
      break;
    } else {
      lo = mid + 1;
      if (lo >= hi) return std::nullopt;
    }
  }
  if (k >= spans->targets.len || k >= spans->weights.len) return std::nullopt;
  const auto target = target_value_at(uint64_t{spans->targets.start} + k);
  const auto weight_id = weight_value_at(uint64_t{spans->weights.start} + k);
  if (!target || !weight_id) return std::nullopt;
  if (!weight_record(*weight_id)) return std::nullopt;
  return PackedRuntimeTransition{*target, PackedRuntimeWeightRef{this, *weight_id}};
}

std::optional<PackedRuntimeWeightRef> PackedRuntimeDwa::final_weight(uint32_t state) const {
  const auto s = state_record(state);
  if (!s || s->final_weight == kNoFinalWeight) return std::nullopt;
  if (!weight_record(s->final_weight)) return std::nullopt;
  return PackedRuntimeWeightRef{this, s->final_weight};
}

std::optional<PackedRuntimeDwaTokenSetRef> PackedRuntimeDwa::token_set(uint32_t id) const {
  using Ref = PackedRuntimeDwaTokenSetRef;
  if (backed) return backed->token_set(id);
  if (owned_narrow) {
    const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
    if (id >= n.token_spans.size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = n.token_spans[id];
    const uint64_t limit = 2 * uint64_t{n.token_ranges.size()};
    const uint64_t begin = span.start & ~1u;
    const uint64_t end = id + 1 < n.token_spans.size() ? (n.token_spans[id + 1].start & ~1u) : limit;
    if (!(begin <= end && end <= limit)) return std::nullopt;
    const uint64_t units = end / 2 - begin / 2;
    const uint16_t* first = n.token_ranges.data() + begin / 2;
    if (span.start & 1u) {
      if (units % 2 != 0 || units / 2 != span.len) return std::nullopt;
      return Ref(id, span.word_spans, Ref::RangesU16{{first, static_cast<size_t>(units)}});
    }
    if (units != span.len || id >= n.token_range_overflow_starts.size()) return std::nullopt;
    const uint64_t o1 = n.token_range_overflow_starts[id];
    const uint64_t o2 = id + 1 < n.token_range_overflow_starts.size()
                            ? n.token_range_overflow_starts[id + 1]
                            : n.token_range_overflows.size();
    if (!(o1 <= o2 && o2 <= n.token_range_overflows.size())) return std::nullopt;
    return Ref(id, span.word_spans,
               Ref::Compact{{first, static_cast<size_t>(units)},
                            {n.token_range_overflows.data() + o1, static_cast<size_t>(o2 - o1)}});
  }
  if (materialized_token_sets) {
    if (id >= materialized_token_sets->size() || !materialized_token_word_spans ||
        id >= materialized_token_word_spans->size())
      return std::nullopt;
    return Ref(id, (*materialized_token_word_spans)[id],
               Ref::Materialized{&*(*materialized_token_sets)[id]});
  }
  if (flat_token_ranges_u16 && flat_token_spans) {
    if (id >= flat_token_spans->size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = (*flat_token_spans)[id];
    if (uint64_t{span.start} + span.len > flat_token_ranges_u16->size()) return std::nullopt;
    const uint16_t* units = u16_units(*flat_token_ranges_u16);
    return Ref(id, span.word_spans,
               Ref::RangesU16{{units ? units + 2 * size_t{span.start} : nullptr,
                               2 * size_t{span.len}}});
  }
  if (flat_token_ranges && flat_token_spans) {
    if (id >= flat_token_spans->size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = (*flat_token_spans)[id];
    if (uint64_t{span.start} + span.len > flat_token_ranges->size()) return std::nullopt;
    return Ref(id, span.word_spans,
               Ref::Ranges{std::span<const PackedRange>(*flat_token_ranges)
                               .subspan(span.start, span.len)});
  }
  if (id >= token_set_locations.size()) return std::nullopt;
  const PackedRuntimeTokenSetLocation loc = token_set_locations[id];
  if (loc.chunk >= token_set_chunks.size()) return std::nullopt;
  const PackedRuntimeTokenSetChunk& chunk = token_set_chunks[loc.chunk];
  if (loc.local >= chunk.spans.size()) return std::nullopt;
  const PackedRuntimeTokenSetSpan& span = chunk.spans[loc.local];
  // The builders keep every span inside its chunk; a view that breaks this
  // answers nothing rather than reading past the chunk.
  if (uint64_t{span.start} + span.len > chunk.ranges.size()) return std::nullopt;
  return Ref(id, span.word_spans,
             Ref::Ranges{std::span<const PackedRange>(chunk.ranges).subspan(span.start, span.len)});
}

std::vector<uint32_t> PackedRuntimeDwa::transition_token_set_ids() const {
  const uint64_t weight_count = num_weights();
  std::vector<bool> used_weights(weight_count, false);
  const uint64_t row_count = std::min<uint64_t>(num_rows(), uint64_t{1} << 32);
  for (uint64_t r = 0; r < row_count; ++r) {
    const auto spans = row_spans(static_cast<uint32_t>(r));
    if (!spans) continue;
    // A span read from untrusted bytes may claim up to 2^32 values; the
    // values end where the first index past the list answers nothing, so
    // the walk stops there instead of probing billions of absent indexes.
    for (uint32_t k = 0; k < spans->weights.len; ++k) {
      const auto w = weight_value_at(uint64_t{spans->weights.start} + k);
      if (!w) break;
      if (*w < weight_count) used_weights[*w] = true;
    }
  }
  const uint64_t set_count = num_token_sets();
  std::vector<bool> used_sets(set_count, false);
  for (uint64_t w = 0; w < weight_count && w <= 0xFFFFFFFFull; ++w) {
    if (!used_weights[w]) continue;
    const auto record = weight_record(static_cast<uint32_t>(w));
    if (!record || record->full != 0) continue;
    const auto g = geometry(record->geometry);
    if (!g) continue;
    for (uint64_t j = 0; j < g->size(); ++j) {
      const auto t = weight_token_id_at(uint64_t{record->token_ids_start} + j);
      if (t && *t < set_count) used_sets[*t] = true;
    }
  }
  std::vector<uint32_t> out;
  for (uint64_t t = 0; t < set_count; ++t)
    if (used_sets[t]) out.push_back(static_cast<uint32_t>(t));
  return out;
}

// ------------------------------------------------------------ weight reads

std::optional<PackedRuntimeDwaTokenSetRef> PackedRuntimeWeightRef::token_set_for_tsid(
    uint32_t tsid) const {
  const auto record = view->weight_record(weight_id);
  if (!record || record->full != 0) return std::nullopt;
  const auto g = view->geometry(record->geometry);
  if (!g || g->empty()) return std::nullopt;
  size_t lo = 0;
  size_t hi = g->size();
  size_t k;
  for (;;) {
    const size_t mid = lo + (hi - lo) / 2;
    const PackedRange& r = (*g)[mid];
    if (tsid < r.lo) {
      if (lo >= mid) return std::nullopt;
      hi = mid;
    } else if (r.hi >= tsid) {
      k = mid;
      break;
    } else {
      lo = mid + 1;
      if (lo >= hi) return std::nullopt;
    }
  }
  const auto t = view->weight_token_id_at(uint64_t{record->token_ids_start} + k);
  if (!t) return std::nullopt;
  return view->token_set(*t);
}

PackedRuntimeWeightEntries PackedRuntimeWeightRef::entries() const {
  PackedRuntimeWeightEntries it;
  it.view_ = view;
  const auto record = view->weight_record(weight_id);
  if (!record) {
    it.full_ = 1;
    return it;
  }
  if (record->full != 0) {
    it.full_ = record->full;
    return it;
  }
  const auto g = view->geometry(record->geometry);
  it.count_ = g ? static_cast<uint32_t>(std::min<size_t>(g->size(), 0xFFFFFFFFu)) : 0;
  it.geometry_ = record->geometry;
  it.token_ids_start_ = record->token_ids_start;
  return it;
}

std::optional<PackedRuntimeWeightEntry> PackedRuntimeWeightEntries::next() {
  if (position_ >= count_) return std::nullopt;
  const uint32_t k = position_++;
  const auto g = view_->geometry(geometry_);
  std::optional<PackedRuntimeDwaTokenSetRef> set;
  if (g && k < g->size()) {
    if (const auto t = view_->weight_token_id_at(uint64_t{token_ids_start_} + k))
      set = view_->token_set(*t);
  }
  if (!set) {
    position_ = count_;  // the walk ends at the first unreadable entry
    return std::nullopt;
  }
  return PackedRuntimeWeightEntry{(*g)[k], *set};
}

// ----------------------------------------------------- token-set refs

uint32_t PackedRuntimeDwaTokenSetRef::range_count() const {
  using K = Kind;
  switch (kind()) {
    case K::Ranges:
      return static_cast<uint32_t>(std::get<Ranges>(payload).pairs.size());
    case K::RangesU16:
      return static_cast<uint32_t>(std::get<RangesU16>(payload).units.size() / 2);
    case K::RangeBytesU16:
      return static_cast<uint32_t>(std::get<RangeBytesU16>(payload).bytes.size() / 4);
    case K::Compact:
      return static_cast<uint32_t>(std::get<Compact>(payload).codes.size());
    case K::CompactBytes:
      return static_cast<uint32_t>(std::get<CompactBytes>(payload).codes.size() / 2);
    case K::Varint:
      return std::get<Varint>(payload).count;
    case K::Materialized: {
      const weight::TokenSet* set = std::get<Materialized>(payload).set;
      return set ? static_cast<uint32_t>(set->range_count()) : 0;
    }
  }
  return 0;
}

std::optional<std::vector<PackedRange>> PackedRuntimeDwaTokenSetRef::decode() const {
  std::vector<PackedRange> out;
  out.reserve(std::min<uint32_t>(range_count(), 1u << 16));
  if (!for_each_range([&](uint32_t lo, uint32_t hi) { out.push_back({lo, hi}); }))
    return std::nullopt;
  return out;
}

// ------------------------------------------------------------ byte readers

std::expected<uint32_t, std::string> take_var_u32(std::span<const uint8_t> bytes,
                                                  size_t& cursor) {
  uint32_t value = 0;
  size_t at = cursor;
  for (int i = 0; i < 5; ++i) {
    if (at >= bytes.size()) return std::unexpected("truncated packed DWA varint");
    const uint8_t b = bytes[at++];
    if (i == 4 && b > 0x0F) return std::unexpected("overflowing packed DWA u32 varint");
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      cursor = at;
      return value;
    }
  }
  return std::unexpected("overflowing packed DWA u32 varint");  // not reached
}

std::expected<uint64_t, std::string> take_var_u64(std::span<const uint8_t> bytes,
                                                  size_t& cursor) {
  uint64_t value = 0;
  size_t at = cursor;
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return std::unexpected("truncated packed DWA varint");
    const uint8_t b = bytes[at++];
    if (i == 9 && b > 0x01) return std::unexpected("overflowing packed DWA u64 varint");
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      cursor = at;
      return value;
    }
  }
  return std::unexpected("overflowing packed DWA u64 varint");  // not reached
}

std::expected<uint32_t, std::string> take_fixed_u32(std::span<const uint8_t> bytes,
                                                    size_t& cursor) {
  size_t end;
  if (__builtin_add_overflow(cursor, size_t{4}, &end))
    return std::unexpected("overflowing fast DWA offset");
  if (end > bytes.size()) return std::unexpected("truncated fast DWA u32");
  const uint8_t* p = bytes.data() + cursor;
  const uint32_t v =
      uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  cursor = end;
  return v;
}

}  // namespace zorvane::weighted_automata

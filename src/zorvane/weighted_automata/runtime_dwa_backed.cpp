// The in-place reader of the fast wire forms "DWF3" to "DWF8": opening
// checks every section's framing against the form's length, and the element
// reads below answer nothing for whatever the framing does not vouch for.
//
// DWF3: magic, u32 start, u32 chunk count C, u32 set count N, C × (u32 body
// length, u32 set count), N u32 locations (chunk << 24 | offset), N u32 word
// spans, the chunk bodies, the wide tail.
// DWF7: magic, u32 start, u32 N, u32 range count R, N × (u32 start, u32 len,
// u32 word spans), R × (u16 lo, u16 hi), the wide tail.
// Narrow (DWF4, DWF5, DWF6, DWF8): magic, u32 start, u32 N, u32 body length
// B, N u24 locations, DWF8: N u24 overflow locations, N u16 word spans, the
// body, DWF8: u32 V and V u16 overflow values, narrow geometries, 6-byte
// weights, u16 weight token ids, the transition sections of the version, and
// 4-byte states.
#include <cstring>
#include <string>

#include "zorvane/weighted_automata/dwa_wire.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::weighted_automata {
namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFull;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

#define ZORVANE_BACKED_TRY(var, expr)                       \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())

uint16_t u16_at(const uint8_t* p) { return detail::load_u16_le(p); }
uint32_t u24_at(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}
uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A cursor over one form; `form` names it in the messages ("DWF3", "DWF7"
// or "DWF4" for every narrow version).
struct Cursor {
  std::span<const uint8_t> in;
  size_t at = 0;
  const char* form = "DWF3";

  // Passes `bytes` bytes; the start of the section passed.
  WireResult<size_t> skip(uint64_t bytes, const char* section) {
    size_t end;
    if (bytes > SIZE_MAX || __builtin_add_overflow(at, static_cast<size_t>(bytes), &end))
      return fail(std::string("overflowing ") + form + " " + section + " range");
    if (end > in.size()) return fail(std::string("truncated ") + form + " " + section);
    const size_t start = at;
    at = end;
    return start;
  }
  WireResult<uint32_t> read_u32(size_t pos) const {
    if (pos > in.size() || in.size() - pos < 4) return fail(std::string("truncated ") + form + " u32");
    return u32_at(&in[pos]);
  }
  WireResult<uint32_t> read_u24(size_t pos) const {
    if (pos > in.size() || in.size() - pos < 3) return fail(std::string("truncated ") + form + " u24");
    return u24_at(&in[pos]);
  }
  WireResult<uint16_t> read_u16(size_t pos) const {
    if (pos > in.size() || in.size() - pos < 2) return fail(std::string("truncated ") + form + " u16");
    return u16_at(&in[pos]);
  }
  // A u32 count at the cursor, then `count * width` bytes of section.
  WireResult<std::pair<size_t, size_t>> counted(uint64_t width, const char* section) {
    ZORVANE_BACKED_TRY(n, read_u32(at));
    at += 4;
    ZORVANE_BACKED_TRY(start, skip(uint64_t{*n} * width, section));
    return std::pair<size_t, size_t>{*start, *n};
  }
};

std::expected<BackedPackedRuntimeDwa, std::string> open_view(
    const std::shared_ptr<const std::vector<uint8_t>>& backing, size_t section_start,
    size_t length) {
  BackedPackedRuntimeDwa v;
  v.backing = backing;
  v.section_start = section_start;
  v.section_len = length;
  return v;
}

// The wide tail of DWF3 and DWF7, from the cursor where the token part ends.
WireResult<void> parse_wide_tail(Cursor& c, BackedPackedRuntimeDwa& v, uint32_t start_state) {
  ZORVANE_BACKED_TRY(g, c.read_u32(c.at));
  c.at += 4;
  // Every geometry takes at least its four-byte count, so the reservation
  // is bounded by the bytes left.
  v.geometry_offsets.reserve(std::min<size_t>(*g, (c.in.size() - c.at) / 4));
  for (uint32_t i = 0; i < *g; ++i) {
    if (c.at > kU32Max) return fail(std::string(c.form) + " geometry offset exceeds u32");
    v.geometry_offsets.push_back(static_cast<uint32_t>(c.at));
    ZORVANE_BACKED_TRY(k, c.read_u32(c.at));
    c.at += 4;
    ZORVANE_BACKED_TRY(start, c.skip(uint64_t{*k} * 8, "geometry ranges"));
    v.geometry_spans.push_back({static_cast<uint32_t>(v.geometry_pairs.size()), *k});
    for (uint32_t j = 0; j < *k; ++j)
      v.geometry_pairs.push_back({u32_at(&c.in[*start + 8 * size_t{j}]),
                                  u32_at(&c.in[*start + 8 * size_t{j} + 4])});
  }
  auto section = [&](uint64_t width, const char* name, size_t& start, size_t& count) -> WireResult<void> {
    ZORVANE_BACKED_TRY(s, c.counted(width, name));
    start = s->first;
    count = s->second;
    return {};
  };
  for (auto r : {section(12, "weights", v.weights_start, v.weight_count),
                 section(4, "weight token ids", v.weight_token_ids_start, v.weight_token_id_count),
                 section(4, "label values", v.label_values_start, v.label_value_count),
                 section(8, "label spans", v.label_spans_start, v.label_span_count),
                 section(4, "target values", v.target_values_start, v.target_value_count),
                 section(8, "target spans", v.target_spans_start, v.target_span_count),
                 section(4, "weight-id values", v.weight_values_start, v.weight_value_count),
                 section(8, "weight-id spans", v.weight_spans_start, v.weight_span_count)})
    if (!r) return std::unexpected(r.error());
  if (v.label_span_count != v.target_span_count || v.label_span_count != v.weight_span_count)
    return fail(std::string(c.form) + " row-pool span counts do not match");
  for (auto r : {section(12, "rows", v.rows_start, v.row_count),
                 section(8, "states", v.states_start, v.state_count)})
    if (!r) return std::unexpected(r.error());
  if (c.at != c.in.size()) return fail(std::string("trailing bytes in ") + c.form + " runtime DWA");
  if (v.state_count != 0 && start_state >= v.state_count)
    return fail(std::string("invalid ") + c.form + " start state");
  return {};
}

}  // namespace

using Opened = std::expected<std::pair<uint32_t, BackedPackedRuntimeDwa>, std::string>;

Opened BackedPackedRuntimeDwa::parse_dwf3(std::shared_ptr<const std::vector<uint8_t>> backing,
                                          size_t section_start, size_t length) {
  ZORVANE_BACKED_TRY(opened, open_view(backing, section_start, length));
  BackedPackedRuntimeDwa& v = *opened;
  Cursor c{v.bytes(), 0, "DWF3"};
  if (length < 16) return fail("invalid backed runtime DWA header");
  const uint32_t start = u32_at(&c.in[4]);
  const uint32_t chunks = u32_at(&c.in[8]);
  const uint32_t sets = u32_at(&c.in[12]);
  c.at = 16;
  ZORVANE_BACKED_TRY(descriptors, c.skip(uint64_t{chunks} * 8, "chunk descriptors"));
  ZORVANE_BACKED_TRY(locations, c.skip(uint64_t{sets} * 4, "token locations"));
  ZORVANE_BACKED_TRY(word_spans, c.skip(uint64_t{sets} * 4, "token word spans"));
  v.token_set_count = sets;
  v.token_locations_start = *locations;
  v.token_word_spans_start = *word_spans;
  v.chunk_starts.reserve(chunks);  // backed by the descriptors passed above
  v.chunk_lens.reserve(chunks);
  uint64_t total = 0;
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t len = u32_at(&c.in[*descriptors + 8 * size_t{j}]);
    total += u32_at(&c.in[*descriptors + 8 * size_t{j} + 4]);
    if (c.at > kU32Max) return fail("DWF3 chunk offset exceeds u32");
    v.chunk_starts.push_back(static_cast<uint32_t>(c.at));
    v.chunk_lens.push_back(len);
    if (len > c.in.size() - c.at) return fail("truncated DWF3 chunk body");
    c.at += len;
  }
  if (total != sets) return fail("DWF3 token-set count mismatch");
  ZORVANE_BACKED_TRY(tail, parse_wide_tail(c, v, start));
  return std::pair{start, std::move(v)};
}

Opened BackedPackedRuntimeDwa::parse_dwf7(std::shared_ptr<const std::vector<uint8_t>> backing,
                                          size_t section_start, size_t length) {
  ZORVANE_BACKED_TRY(opened, open_view(backing, section_start, length));
  BackedPackedRuntimeDwa& v = *opened;
  Cursor c{v.bytes(), 0, "DWF7"};
  if (length <= 15) return fail("invalid DWF7 runtime DWA header");
  const uint32_t start = u32_at(&c.in[4]);
  const uint32_t sets = u32_at(&c.in[8]);
  const uint32_t ranges = u32_at(&c.in[12]);
  c.at = 16;
  ZORVANE_BACKED_TRY(spans, c.skip(uint64_t{sets} * 12, "token spans"));
  ZORVANE_BACKED_TRY(body, c.skip(uint64_t{ranges} * 4, "token ranges"));
  for (uint32_t a = 0; a < sets; ++a) {
    const uint8_t* p = &c.in[*spans + 12 * size_t{a}];
    if (uint64_t{u32_at(p)} + u32_at(p + 4) > ranges)
      return fail("DWF7 token span is outside range slab");
  }
  v.direct_token_spans = true;
  v.token_set_count = sets;
  v.token_locations_start = *spans;
  v.token_body_start = *body;
  v.token_body_end = c.at;
  ZORVANE_BACKED_TRY(tail, parse_wide_tail(c, v, start));
  return std::pair{start, std::move(v)};
}

Opened BackedPackedRuntimeDwa::parse_narrow(std::shared_ptr<const std::vector<uint8_t>> backing,
                                            size_t section_start, size_t length, bool label_dedup,
                                            bool split_target_weight, bool compact_token_ranges) {
  ZORVANE_BACKED_TRY(opened, open_view(backing, section_start, length));
  BackedPackedRuntimeDwa& v = *opened;
  Cursor c{v.bytes(), 0, "DWF4"};
  if (length < 16) return fail("invalid backed narrow runtime DWA header");
  const uint32_t start = u32_at(&c.in[4]);
  const uint32_t sets = u32_at(&c.in[8]);
  const uint32_t body_len = u32_at(&c.in[12]);
  v.narrow = true;
  v.label_dedup = label_dedup;
  v.split_target_weight = split_target_weight;
  v.compact_token_ranges = compact_token_ranges;
  v.token_set_count = sets;
  c.at = 16;
  ZORVANE_BACKED_TRY(locations, c.skip(uint64_t{sets} * 3, "token locations"));
  v.token_locations_start = *locations;
  if (compact_token_ranges) {
    ZORVANE_BACKED_TRY(overflow_locations, c.skip(uint64_t{sets} * 3, "compact overflow locations"));
    v.compact_overflow_locations_start = *overflow_locations;
  }
  ZORVANE_BACKED_TRY(word_spans, c.skip(uint64_t{sets} * 2, "token word spans"));
  ZORVANE_BACKED_TRY(body, c.skip(body_len, "token body"));
  v.token_word_spans_start = *word_spans;
  v.token_body_start = *body;
  v.token_body_end = c.at;
  if (compact_token_ranges) {
    if (body_len % 2 != 0) return fail("DWF8 compact token body is not u16-aligned");
    ZORVANE_BACKED_TRY(overflow, c.counted(2, "compact overflow stream"));
    v.compact_overflow_values_start = overflow->first;
    v.compact_overflow_count = overflow->second;
    uint32_t previous_offset = 0, previous_overflow = 0;
    for (uint32_t a = 0; a < sets; ++a) {
      ZORVANE_BACKED_TRY(location, c.read_u24(v.token_locations_start + 3 * size_t{a}));
      ZORVANE_BACKED_TRY(o, c.read_u24(v.compact_overflow_locations_start + 3 * size_t{a}));
      const uint32_t offset = *location & ~1u;
      if (*o > v.compact_overflow_count || offset > body_len || offset < previous_offset ||
          *o < previous_overflow)
        return fail("invalid DWF8 compact token offsets");
      previous_offset = offset;
      previous_overflow = *o;
    }
  }
  ZORVANE_BACKED_TRY(g, c.read_u32(c.at));
  c.at += 4;
  v.geometry_offsets.reserve(std::min<size_t>(*g, (c.in.size() - c.at) / 2));
  for (uint32_t i = 0; i < *g; ++i) {
    if (c.at > kU32Max) return fail("DWF4 geometry offset exceeds u32");
    v.geometry_offsets.push_back(static_cast<uint32_t>(c.at));
    ZORVANE_BACKED_TRY(k, c.read_u16(c.at));
    if (v.geometry_pairs.size() > kU32Max) return fail("DWF4 geometry pair offset exceeds u32");
    c.at += 2;
    ZORVANE_BACKED_TRY(pairs, c.skip(uint64_t{*k} * 4, "geometry ranges"));
    v.geometry_spans.push_back({static_cast<uint32_t>(v.geometry_pairs.size()), *k});
    for (uint32_t j = 0; j < *k; ++j)
      v.geometry_pairs.push_back({u16_at(&c.in[*pairs + 4 * size_t{j}]),
                                  u16_at(&c.in[*pairs + 4 * size_t{j} + 2])});
  }
  auto section = [&](uint64_t width, const char* name, size_t& at, size_t& count) -> WireResult<void> {
    ZORVANE_BACKED_TRY(s, c.counted(width, name));
    at = s->first;
    count = s->second;
    return {};
  };
  for (auto r : {section(6, "weights", v.weights_start, v.weight_count),
                 section(2, "weight token ids", v.weight_token_ids_start, v.weight_token_id_count)})
    if (!r) return std::unexpected(r.error());
  if (label_dedup) {
    size_t row_ids_start = 0, row_ids = 0;
    for (auto r : {section(2, "label values", v.label_values_start, v.label_value_count),
                   section(4, "label spans", v.label_spans_start, v.label_span_count),
                   section(2, "row label ids", row_ids_start, row_ids),
                   section(4, "target-weight entries", v.target_values_start, v.target_value_count),
                   section(4, "transition spans", v.target_spans_start, v.target_span_count)})
      if (!r) return std::unexpected(r.error());
    if (row_ids != v.target_span_count) return fail("DWF5 row/span count mismatch");
    v.rows_start = row_ids_start;
    v.row_count = row_ids;
  } else {
    ZORVANE_BACKED_TRY(r1, section(split_target_weight ? 7 : 6, "transition entries",
                                   v.target_values_start, v.target_value_count));
    ZORVANE_BACKED_TRY(r2, section(4, "transition spans", v.target_spans_start, v.target_span_count));
    v.label_values_start = v.target_values_start;
    v.label_value_count = v.target_value_count;
    v.label_spans_start = v.target_spans_start;
    v.label_span_count = v.target_span_count;
    v.rows_start = 0;
    v.row_count = v.target_span_count;
  }
  v.weight_values_start = v.target_values_start;
  v.weight_value_count = v.target_value_count;
  v.weight_spans_start = v.target_spans_start;
  v.weight_span_count = v.target_span_count;
  ZORVANE_BACKED_TRY(states, section(4, "states", v.states_start, v.state_count));
  if (c.at != c.in.size()) return fail("trailing bytes in DWF4 runtime DWA");
  if (v.state_count != 0 && start >= v.state_count) return fail("invalid DWF4 start state");
  return std::pair{start, std::move(v)};
}

std::expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_fast_wire_bytes_backed(
    std::span<const uint8_t> bytes, std::shared_ptr<const std::vector<uint8_t>> backing,
    size_t section_start) {
  size_t end;
  if (__builtin_add_overflow(section_start, bytes.size(), &end))
    return fail("overflowing backed DWA section range");
  if (!backing || end > backing->size()) return fail("backed DWA section is outside artifact");
  if (bytes.data() != backing->data() + section_start)
    return fail("backed DWA section does not match artifact backing");
  const size_t length = bytes.size();
  const bool in_place = length >= 4 && bytes[0] == 'D' && bytes[1] == 'W' && bytes[2] == 'F' &&
                        bytes[3] >= '3' && bytes[3] <= '8';
  if (!in_place) return from_fast_wire_bytes(bytes);
  Opened opened = fail("");
  switch (bytes[3]) {
    case '3': opened = BackedPackedRuntimeDwa::parse_dwf3(backing, section_start, length); break;
    case '4':
      opened = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, false, false, false);
      break;
    case '5':
      opened = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, true, false, false);
      break;
    case '6':
      opened = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, false, true, false);
      break;
    case '7': opened = BackedPackedRuntimeDwa::parse_dwf7(backing, section_start, length); break;
    default:
      opened = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, false, true, true);
      break;
  }
  if (!opened) return std::unexpected(std::move(opened).error());
  PackedRuntimeDwa view;
  view.start_state = opened->first;
  view.backed = std::make_shared<const BackedPackedRuntimeDwa>(std::move(opened->second));
  return view;
}

// ------------------------------------------------------------ element reads

namespace {

// Byte position of field `offset` of element `index` (of `width` bytes) in a
// section of `count` elements starting at `start`, when `need` bytes there
// lie inside the form.
std::optional<size_t> element_at(const BackedPackedRuntimeDwa& v, size_t start, size_t count,
                                 uint64_t index, uint64_t width, uint64_t offset, uint64_t need) {
  if (index >= count) return std::nullopt;
  const uint64_t at = uint64_t{start} + index * width + offset;
  if (at > v.section_len || v.section_len - at < need) return std::nullopt;
  return static_cast<size_t>(at);
}

// The narrow transition entry width: 6 (DWF4) or 7 (DWF6, DWF8).
uint64_t entry_width(const BackedPackedRuntimeDwa& v) { return v.split_target_weight ? 7 : 6; }

}  // namespace

std::optional<PackedRuntimeState> BackedPackedRuntimeDwa::state(uint32_t s) const {
  const auto b = bytes();
  if (narrow) {
    auto at = element_at(*this, states_start, state_count, s, 4, 0, 4);
    if (!at) return std::nullopt;
    return PackedRuntimeState{u16_at(&b[*at]), static_cast<uint32_t>(u16_at(&b[*at + 2])) - 1u};
  }
  auto at = element_at(*this, states_start, state_count, s, 8, 0, 8);
  if (!at) return std::nullopt;
  return PackedRuntimeState{u32_at(&b[*at]), u32_at(&b[*at + 4])};
}

std::optional<PackedRuntimeWeight> BackedPackedRuntimeDwa::weight(uint32_t w) const {
  const auto b = bytes();
  if (narrow) {
    auto at = element_at(*this, weights_start, weight_count, w, 6, 0, 6);
    if (!at) return std::nullopt;
    return PackedRuntimeWeight{u16_at(&b[*at]), u24_at(&b[*at + 2]), b[*at + 5]};
  }
  auto at = element_at(*this, weights_start, weight_count, w, 12, 0, 12);
  if (!at) return std::nullopt;
  return PackedRuntimeWeight{u32_at(&b[*at]), u32_at(&b[*at + 4]), u32_at(&b[*at + 8])};
}

std::optional<PackedRuntimeRow> BackedPackedRuntimeDwa::row(uint32_t r) const {
  const auto b = bytes();
  if (narrow) {
    if (r >= row_count) return std::nullopt;
    if (!label_dedup) return PackedRuntimeRow{r, r, r};
    auto at = element_at(*this, rows_start, row_count, r, 2, 0, 2);
    if (!at) return std::nullopt;
    return PackedRuntimeRow{u16_at(&b[*at]), r, r};
  }
  auto at = element_at(*this, rows_start, row_count, r, 12, 0, 12);
  if (!at) return std::nullopt;
  return PackedRuntimeRow{u32_at(&b[*at]), u32_at(&b[*at + 4]), u32_at(&b[*at + 8])};
}

namespace {
std::optional<PackedRuntimeSpan> span_at(const BackedPackedRuntimeDwa& v, size_t start,
                                         size_t count, uint32_t i) {
  const auto b = v.bytes();
  if (v.narrow) {
    auto at = element_at(v, start, count, i, 4, 0, 4);
    if (!at) return std::nullopt;
    const uint32_t word = u32_at(&b[*at]);
    return PackedRuntimeSpan{word >> 10, word & 0x3FFu};
  }
  auto at = element_at(v, start, count, i, 8, 0, 8);
  if (!at) return std::nullopt;
  return PackedRuntimeSpan{u32_at(&b[*at]), u32_at(&b[*at + 4])};
}
}  // namespace

std::optional<PackedRuntimeSpan> BackedPackedRuntimeDwa::label_span(uint32_t i) const {
  return span_at(*this, label_spans_start, label_span_count, i);
}
std::optional<PackedRuntimeSpan> BackedPackedRuntimeDwa::target_span(uint32_t i) const {
  return span_at(*this, target_spans_start, target_span_count, i);
}
std::optional<PackedRuntimeSpan> BackedPackedRuntimeDwa::weight_span(uint32_t i) const {
  return span_at(*this, weight_spans_start, weight_span_count, i);
}

std::optional<int32_t> BackedPackedRuntimeDwa::label_value(uint64_t k) const {
  const auto b = bytes();
  if (narrow) {
    const uint64_t width = label_dedup ? 2 : entry_width(*this);
    auto at = element_at(*this, label_values_start, label_value_count, k, width, 0, 2);
    if (!at) return std::nullopt;
    const uint16_t value = u16_at(&b[*at]);
    return value == 0xFFFF ? kReservedNarrowLabel : int32_t{value};
  }
  auto at = element_at(*this, label_values_start, label_value_count, k, 4, 0, 4);
  if (!at) return std::nullopt;
  return static_cast<int32_t>(u32_at(&b[*at]));
}

std::optional<uint32_t> BackedPackedRuntimeDwa::target_value(uint64_t k) const {
  const auto b = bytes();
  if (!narrow) {
    auto at = element_at(*this, target_values_start, target_value_count, k, 4, 0, 4);
    if (!at) return std::nullopt;
    return u32_at(&b[*at]);
  }
  if (split_target_weight) {
    auto at = element_at(*this, target_values_start, target_value_count, k, 7, 2, 3);
    if (!at) return std::nullopt;
    return u24_at(&b[*at]);
  }
  const uint64_t width = label_dedup ? 4 : 6, offset = label_dedup ? 0 : 2;
  auto at = element_at(*this, target_values_start, target_value_count, k, width, offset, 4);
  if (!at) return std::nullopt;
  return u32_at(&b[*at]) & 0x1FFFFu;
}

std::optional<uint32_t> BackedPackedRuntimeDwa::weight_value(uint64_t k) const {
  const auto b = bytes();
  if (!narrow) {
    auto at = element_at(*this, weight_values_start, weight_value_count, k, 4, 0, 4);
    if (!at) return std::nullopt;
    return u32_at(&b[*at]);
  }
  if (split_target_weight) {
    auto at = element_at(*this, weight_values_start, weight_value_count, k, 7, 5, 2);
    if (!at) return std::nullopt;
    return u16_at(&b[*at]);
  }
  const uint64_t width = label_dedup ? 4 : 6, offset = label_dedup ? 0 : 2;
  auto at = element_at(*this, weight_values_start, weight_value_count, k, width, offset, 4);
  if (!at) return std::nullopt;
  return u32_at(&b[*at]) >> 17;
}

std::optional<uint32_t> BackedPackedRuntimeDwa::weight_token_id(uint64_t j) const {
  const auto b = bytes();
  const uint64_t width = narrow ? 2 : 4;
  auto at = element_at(*this, weight_token_ids_start, weight_token_id_count, j, width, 0, width);
  if (!at) return std::nullopt;
  return narrow ? uint32_t{u16_at(&b[*at])} : u32_at(&b[*at]);
}

std::optional<std::span<const PackedRange>> BackedPackedRuntimeDwa::geometry(uint32_t g) const {
  if (g >= geometry_spans.size()) return std::nullopt;
  const PackedRuntimeSpan s = geometry_spans[g];
  if (uint64_t{s.start} + s.len > geometry_pairs.size()) return std::nullopt;
  return std::span<const PackedRange>(geometry_pairs).subspan(s.start, s.len);
}

std::optional<PackedRuntimeDwaTokenSetRef> BackedPackedRuntimeDwa::token_set(uint32_t a) const {
  using Ref = PackedRuntimeDwaTokenSetRef;
  if (a >= token_set_count) return std::nullopt;
  const auto b = bytes();
  // A varint set: its range count at `from`, its ranges after it up to `to`.
  auto varint_set = [&](size_t from, size_t to, uint32_t word_spans) -> std::optional<Ref> {
    const auto set_bytes = b.subspan(from, to - from);
    size_t cursor = 0;
    auto count = take_var_u32(set_bytes, cursor);
    if (!count) return std::nullopt;
    return Ref(a, word_spans, Ref::Varint{*count, set_bytes.subspan(cursor)});
  };
  if (direct_token_spans) {
    auto at = element_at(*this, token_locations_start, token_set_count, a, 12, 0, 12);
    if (!at) return std::nullopt;
    const uint64_t start = u32_at(&b[*at]), len = u32_at(&b[*at + 4]);
    const uint64_t from = token_body_start + 4 * start, to = from + 4 * len;
    if (to > token_body_end) return std::nullopt;
    return Ref(a, u32_at(&b[*at + 8]), Ref::RangeBytesU16{b.subspan(from, to - from)});
  }
  if (!narrow) {
    auto at = element_at(*this, token_locations_start, token_set_count, a, 4, 0, 4);
    auto ws = element_at(*this, token_word_spans_start, token_set_count, a, 4, 0, 4);
    if (!at || !ws) return std::nullopt;
    const uint32_t location = u32_at(&b[*at]);
    const uint32_t chunk = location >> 24, offset = location & 0xFFFFFFu;
    if (chunk >= chunk_starts.size() || offset >= chunk_lens[chunk]) return std::nullopt;
    const uint64_t from = uint64_t{chunk_starts[chunk]} + offset;
    const uint64_t to = uint64_t{chunk_starts[chunk]} + chunk_lens[chunk];
    if (to > section_len) return std::nullopt;
    return varint_set(from, to, u32_at(&b[*ws]));
  }
  auto at = element_at(*this, token_locations_start, token_set_count, a, 3, 0, 3);
  auto ws = element_at(*this, token_word_spans_start, token_set_count, a, 2, 0, 2);
  if (!at || !ws) return std::nullopt;
  const uint32_t word_spans = u16_at(&b[*ws]);
  const uint64_t body = token_body_end - token_body_start;
  const uint32_t location = u24_at(&b[*at]);
  if (!split_target_weight) {
    if (location >= body) return std::nullopt;
    return varint_set(token_body_start + location, token_body_end, word_spans);
  }
  // DWF6 and DWF8: the set's units run to the next set's location.
  const bool last = uint64_t{a} + 1 >= token_set_count;
  uint64_t next = body;
  if (!last) {
    auto next_at = element_at(*this, token_locations_start, token_set_count, a + 1, 3, 0, 3);
    if (!next_at) return std::nullopt;
    next = u24_at(&b[*next_at]);
  }
  uint64_t m = location, l = next;
  if (compact_token_ranges) {
    m &= ~uint64_t{1};
    if (!last) l &= ~uint64_t{1};
  }
  if (!(m <= l && l <= body)) return std::nullopt;
  const auto units = b.subspan(token_body_start + m, l - m);
  if (!compact_token_ranges || (location & 1u)) {
    if ((l - m) % 4 != 0) return std::nullopt;
    return Ref(a, word_spans, Ref::RangeBytesU16{units});
  }
  if (l % 2 != 0) return std::nullopt;
  auto o1_at = element_at(*this, compact_overflow_locations_start, token_set_count, a, 3, 0, 3);
  if (!o1_at) return std::nullopt;
  const uint64_t o1 = u24_at(&b[*o1_at]);
  uint64_t o2 = compact_overflow_count;
  if (!last) {
    auto o2_at = element_at(*this, compact_overflow_locations_start, token_set_count, a + 1, 3, 0, 3);
    if (!o2_at) return std::nullopt;
    o2 = u24_at(&b[*o2_at]);
  }
  if (!(o1 <= o2 && o2 <= compact_overflow_count)) return std::nullopt;
  return Ref(a, word_spans,
             Ref::CompactBytes{units, b.subspan(compact_overflow_values_start + 2 * o1, 2 * (o2 - o1))});
}

}  // namespace zorvane::weighted_automata

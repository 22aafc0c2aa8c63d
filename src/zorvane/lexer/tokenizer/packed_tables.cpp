// Packed integer arrays, packed transition rows and packed metadata.
#include "zorvane/lexer/tokenizer/packed_tables.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::lexer {

namespace {

uint32_t read_le(const uint8_t* p, size_t w) {
  uint32_t v = 0;
  for (size_t k = 0; k < w; ++k) v |= uint32_t{p[k]} << (8 * k);
  return v;
}

template <class T>
std::span<const uint8_t> vector_bytes(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

}  // namespace

std::optional<size_t> BackedView::element_offset(size_t i, size_t w) const {
  size_t o = 0, end = 0;
  if (!backing || __builtin_mul_overflow(i, w, &o) || __builtin_add_overflow(o, start, &o) ||
      __builtin_add_overflow(o, w, &end) || end > backing->size()) {
    return std::nullopt;
  }
  return o;
}

bool BackedView::extent_fits(size_t w) const {
  size_t bytes = 0, end = 0;
  return backing && !__builtin_mul_overflow(len, w, &bytes) && !__builtin_add_overflow(start, bytes, &end) &&
         end <= backing->size();
}

std::string BackedView::debug() const {
  return fmt::format("backing: [{} bytes], start: {}, len: {}", backing ? backing->size() : 0, start, len);
}

PackedUints PackedUints::owned_u8(std::vector<uint8_t> v) {
  PackedUints p;
  p.kind_ = Kind::U8;
  p.u8_ = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  return p;
}

PackedUints PackedUints::owned_u16(std::vector<uint16_t> v) {
  PackedUints p;
  p.kind_ = Kind::U16;
  p.u8_.reset();
  p.u16_ = std::make_shared<const std::vector<uint16_t>>(std::move(v));
  return p;
}

PackedUints PackedUints::owned_u32(std::vector<uint32_t> v) {
  PackedUints p;
  p.kind_ = Kind::U32;
  p.u8_.reset();
  v.shrink_to_fit();
  p.u32_ = std::make_shared<const std::vector<uint32_t>>(std::move(v));
  return p;
}

PackedUints PackedUints::backed(size_t width, BackedView view) {
  PackedUints p;
  p.u8_.reset();
  switch (width) {
    case 1: p.kind_ = Kind::BackedU8; break;
    case 2: p.kind_ = Kind::BackedU16; break;
    case 4: p.kind_ = Kind::BackedU32; break;
    default: invariant::fail_internal_invariant(fmt::format("packed array width {} is not 1, 2 or 4", width));
  }
  p.view_ = std::move(view);
  return p;
}

size_t PackedUints::width() const {
  switch (kind_) {
    case Kind::U8:
    case Kind::BackedU8: return 1;
    case Kind::U16:
    case Kind::BackedU16: return 2;
    default: return 4;
  }
}

size_t PackedUints::size() const {
  switch (kind_) {
    case Kind::U8: return u8_->size();
    case Kind::U16: return u16_->size();
    case Kind::U32: return u32_->size();
    default: return view_.len;
  }
}

std::optional<uint32_t> PackedUints::get(size_t pos) const {
  if (pos >= size()) return std::nullopt;
  switch (kind_) {
    case Kind::U8: return (*u8_)[pos];
    case Kind::U16: return (*u16_)[pos];
    case Kind::U32: return (*u32_)[pos];
    default: {
      const size_t w = width();
      auto o = view_.element_offset(pos, w);
      if (!o) return std::nullopt;
      return read_le(view_.backing->data() + *o, w);
    }
  }
}

bool PackedUints::all_lt(size_t bound) const {
  if (is_backed() && !view_.extent_fits(width())) return false;
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    auto v = get(i);
    if (!v || *v >= bound) return false;
  }
  return true;
}

std::optional<std::span<const uint8_t>> PackedUints::le_bytes() const {
  switch (kind_) {
    case Kind::U8: return vector_bytes(*u8_);
    case Kind::U16: return vector_bytes(*u16_);
    case Kind::U32: return vector_bytes(*u32_);
    default:
      if (!view_.extent_fits(width())) return std::nullopt;
      return std::span<const uint8_t>(view_.backing->data() + view_.start, view_.len * width());
  }
}

std::string PackedUints::debug() const {
  switch (kind_) {
    case Kind::U8: return fmt::format("U8({})", *u8_);
    case Kind::U16: return fmt::format("U16({})", *u16_);
    case Kind::U32: return fmt::format("U32({})", *u32_);
    case Kind::BackedU8: return "BackedU8 { " + view_.debug() + " }";
    case Kind::BackedU16: return "BackedU16 { " + view_.debug() + " }";
    default: return "BackedU32 { " + view_.debug() + " }";
  }
}

PackedRowIds packed_row_ids_from_u32(std::vector<uint32_t> ids, size_t row_count) {
  if (row_count <= 256) {
    std::vector<uint8_t> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<uint8_t>(ids[i]);
    return PackedUints::owned_u8(std::move(out));
  }
  if (row_count <= 65536) {
    std::vector<uint16_t> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<uint16_t>(ids[i]);
    return PackedUints::owned_u16(std::move(out));
  }
  return PackedUints::owned_u32(std::move(ids));
}

PackedI16Values PackedI16Values::owned(std::vector<int16_t> v) {
  PackedI16Values p;
  p.owned_ = std::make_shared<const std::vector<int16_t>>(std::move(v));
  return p;
}

PackedI16Values PackedI16Values::backed(BackedView view) {
  PackedI16Values p;
  p.owned_.reset();
  p.view_ = std::move(view);
  return p;
}

std::optional<int16_t> PackedI16Values::get(size_t i) const {
  if (i >= size()) return std::nullopt;
  if (owned_) return (*owned_)[i];
  auto o = view_.element_offset(i, 2);
  if (!o) return std::nullopt;
  return static_cast<int16_t>(static_cast<uint16_t>(read_le(view_.backing->data() + *o, 2)));
}

std::optional<std::span<const uint8_t>> PackedI16Values::backed_le_bytes() const {
  if (owned_ || !view_.extent_fits(2)) return std::nullopt;
  return std::span<const uint8_t>(view_.backing->data() + view_.start, view_.len * 2);
}

std::string PackedI16Values::debug() const {
  if (owned_) return fmt::format("Owned({})", *owned_);
  return "Backed { " + view_.debug() + " }";
}

PackedRuntimeBytes PackedRuntimeBytes::owned(std::vector<uint8_t> v) {
  PackedRuntimeBytes p;
  p.owned_ = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  return p;
}

PackedRuntimeBytes PackedRuntimeBytes::backed(BackedView view) {
  PackedRuntimeBytes p;
  p.owned_.reset();
  p.view_ = std::move(view);
  return p;
}

std::span<const uint8_t> PackedRuntimeBytes::slice() const {
  if (owned_) return *owned_;
  if (!view_.extent_fits(1)) return {};
  return {view_.backing->data() + view_.start, view_.len};
}

std::string PackedRuntimeBytes::debug() const {
  if (owned_) return fmt::format("Owned({})", *owned_);
  return "Backed { " + view_.debug() + " }";
}

std::optional<std::pair<uint32_t, uint32_t>> PackedRuntimeTransitions::row_range(size_t r) const {
  if (r >= row_count()) return std::nullopt;
  const uint32_t lo = (*byte_offsets)[r], hi = (*byte_offsets)[r + 1];
  // Against the readable bytes: a backed view that leaves its buffer reads
  // as empty.
  if (hi < lo || hi > bytes.slice().size() || hi > targets.size()) return std::nullopt;
  if (targets.is_backed() && !targets.view()->extent_fits(targets.width())) return std::nullopt;
  return std::pair{lo, hi};
}

std::optional<uint32_t> PackedRuntimeTransitions::lookup(size_t r, uint8_t b) const {
  auto range = row_range(r);
  if (!range) return std::nullopt;
  const auto [lo, hi] = *range;
  if (lo == hi) return std::nullopt;
  const auto row = bytes.slice().subspan(lo, hi - lo);
  if (row.size() != hi - lo) return std::nullopt;
  const size_t n = row.size();
  // A long contiguous run of bytes is indexed directly.
  if (n >= 32 && static_cast<uint8_t>(row.back() - row.front()) + size_t{1} == n) {
    if (b < row.front() || b > row.back()) return std::nullopt;
    return targets.get(lo + (b - row.front()));
  }
  auto it = std::lower_bound(row.begin(), row.end(), b);
  if (it == row.end() || *it != b) return std::nullopt;
  return targets.get(lo + static_cast<size_t>(it - row.begin()));
}

std::string PackedRuntimeTransitions::debug() const {
  return fmt::format("PackedRuntimeTransitions {{ byte_offsets: {}, bytes: {}, targets: {} }}",
                     byte_offsets ? *byte_offsets : std::vector<uint32_t>{}, bytes.debug(), targets.debug());
}

const BitSet* PackedTokenizerMetadata::finalizer_set(uint32_t state) const {
  auto r = finalizer_row_ids.get(state);
  if (!r || !finalizer_rows || *r >= finalizer_rows->size()) return nullptr;
  return &(*finalizer_rows)[*r];
}

const BitSet* PackedTokenizerMetadata::future_set(uint32_t state) const {
  auto r = future_row_ids.get(state);
  if (!r || !future_rows || *r >= future_rows->size()) return nullptr;
  return &(*future_rows)[*r];
}

const std::vector<uint32_t>* PackedTokenizerMetadata::finalizer_list(uint32_t state) const {
  auto r = finalizer_row_ids.get(state);
  if (!r || !finalizer_lists || *r >= finalizer_lists->size()) return nullptr;
  return &(*finalizer_lists)[*r];
}

std::span<const uint32_t> PackedTokenizerMetadata::epsilon_targets(uint32_t state) const {
  if (!epsilon_states || epsilon_states->empty() || !epsilon_offsets || !epsilon_target_values) return {};
  auto it = std::lower_bound(epsilon_states->begin(), epsilon_states->end(), state);
  if (it == epsilon_states->end() || *it != state) return {};
  const size_t i = static_cast<size_t>(it - epsilon_states->begin());
  if (i + 1 >= epsilon_offsets->size()) return {};
  const uint32_t lo = (*epsilon_offsets)[i], hi = (*epsilon_offsets)[i + 1];
  if (hi < lo || hi > epsilon_target_values->size()) return {};
  return std::span<const uint32_t>(*epsilon_target_values).subspan(lo, hi - lo);
}

std::shared_ptr<const PackedTokenizerMetadata> PackedTokenizerMetadata::rebased_terminals(uint32_t offset,
                                                                                         uint32_t domain) const {
  auto moved = [&](uint64_t v) {
    const uint64_t t = v + offset;
    if (t > 0xFFFFFFFFull) invariant::fail_internal_invariant("packed tokenizer terminal offset overflow");
    return t;
  };
  auto rebase_rows = [&](const std::shared_ptr<const std::vector<BitSet>>& rows) {
    auto out = std::make_shared<std::vector<BitSet>>();
    if (!rows) return std::shared_ptr<const std::vector<BitSet>>(out);
    out->reserve(rows->size());
    for (const BitSet& row : *rows) {
      BitSet b(domain);
      for (uint64_t v : row.iter()) {
        const uint64_t t = moved(v);
        if (t >= domain) invariant::fail_internal_invariant("rebased packed tokenizer terminal exceeds merged domain");
        b.set(t);
      }
      out->push_back(std::move(b));
    }
    return std::shared_ptr<const std::vector<BitSet>>(out);
  };
  auto out = std::make_shared<PackedTokenizerMetadata>(*this);
  out->finalizer_rows = rebase_rows(finalizer_rows);
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
  if (finalizer_lists) {
    for (const auto& list : *finalizer_lists) {
      std::vector<uint32_t> l;
      l.reserve(list.size());
      for (uint32_t t : list) l.push_back(static_cast<uint32_t>(moved(t)));
      lists->push_back(std::move(l));
    }
  }
  out->finalizer_lists = std::move(lists);
  out->future_rows = rebase_rows(future_rows);
  return out;
}

std::string PackedTokenizerMetadata::debug() const {
  auto rows = [](const std::shared_ptr<const std::vector<BitSet>>& r) {
    return fmt::format("[{} rows]", r ? r->size() : 0);
  };
  auto list = [](const std::shared_ptr<const std::vector<uint32_t>>& v) {
    return v ? fmt::format("{}", *v) : std::string("[]");
  };
  return fmt::format(
      "PackedTokenizerMetadata {{ state_count: {}, finalizer_row_ids: {}, finalizer_rows: {}, finalizer_lists: {}, "
      "future_row_ids: {}, future_rows: {}, epsilon_states: {}, epsilon_offsets: {}, epsilon_targets: {} }}",
      state_count, finalizer_row_ids.debug(), rows(finalizer_rows),
      finalizer_lists ? fmt::format("{}", *finalizer_lists) : std::string("[]"), future_row_ids.debug(),
      rows(future_rows), list(epsilon_states), list(epsilon_offsets), list(epsilon_target_values));
}

}  // namespace zorvane::lexer

namespace zorvane::lexer {

std::optional<std::pair<uint32_t, uint32_t>> PackedCompressedTransitionSegment::row_of(uint32_t state) const {
  auto r = row_ids.get(state - state_offset);
  if (!r || !row_offsets || size_t{*r} + 1 >= row_offsets->size()) return std::nullopt;
  const uint32_t lo = (*row_offsets)[*r], hi = (*row_offsets)[*r + 1];
  if (hi < lo || hi > classes.size()) return std::nullopt;
  return std::pair{lo, hi};
}

std::optional<int32_t> PackedCompressedTransitionSegment::delta(size_t entry) const {
  auto v = deltas.get(entry);
  if (!v) return std::nullopt;
  if (*v != -32768) return *v;
  if (!overflow_indices || !overflow_deltas) return std::nullopt;
  auto it = std::lower_bound(overflow_indices->begin(), overflow_indices->end(), entry);
  if (it == overflow_indices->end() || *it != entry) return std::nullopt;
  const size_t k = static_cast<size_t>(it - overflow_indices->begin());
  if (k >= overflow_deltas->size()) return std::nullopt;
  return (*overflow_deltas)[k];
}

std::optional<uint32_t> PackedCompressedTransitionSegment::transition(uint32_t state, uint8_t byte) const {
  const auto map = byte_to_class.slice();
  if (byte >= map.size()) return std::nullopt;
  const uint8_t c = map[byte];
  auto range = row_of(state);
  if (!range || range->first == range->second) return std::nullopt;
  const auto cls = classes.slice();
  if (cls.size() < range->second) return std::nullopt;
  const auto first = cls.begin() + range->first, last = cls.begin() + range->second;
  auto it = std::lower_bound(first, last, c);
  if (it == last || *it != c) return std::nullopt;
  auto d = delta(static_cast<size_t>(it - cls.begin()));
  if (!d) return std::nullopt;
  const int64_t t = int64_t{state} + *d;
  if (t < state_offset || t - state_offset >= state_count) return std::nullopt;
  return static_cast<uint32_t>(t);
}

size_t PackedCompressedTransitionSegment::transition_count(uint32_t state) const {
  auto range = row_of(state);
  if (!range || !class_members) return 0;
  const auto cls = classes.slice();
  size_t n = 0;
  for (uint32_t e = range->first; e < range->second && e < cls.size(); ++e) {
    if (cls[e] < class_members->size()) n += (*class_members)[cls[e]]->size();
  }
  return n;
}

void PackedCompressedTransitionSegment::fill_transition_row(uint32_t state, std::array<uint32_t, 256>& row) const {
  row.fill(0xFFFFFFFFu);
  auto range = row_of(state);
  if (!range || !class_members) return;
  const auto cls = classes.slice();
  for (uint32_t e = range->first; e < range->second; ++e) {
    if (e >= cls.size() || cls[e] >= class_members->size()) continue;
    auto d = delta(e);
    if (!d) continue;
    // A target outside the segment is no transition, as in `transition`.
    const int64_t t = int64_t{state} + *d;
    if (t < state_offset || t - state_offset >= state_count) continue;
    for (uint8_t b : *(*class_members)[cls[e]]) row[b] = static_cast<uint32_t>(t);
  }
}

CompressedTransitionSegment PackedCompressedTransitionSegment::to_compressed_segment() const {
  const uint32_t n = state_count;
  std::vector<uint32_t> offsets{0};
  offsets.reserve(size_t{n} + 1);
  std::vector<uint8_t> out_classes;
  std::vector<uint32_t> out_targets;
  const auto cls = classes.slice();
  for (uint32_t i = 0; i < n; ++i) {
    auto r = row_ids.get(i);
    if (!r || size_t{*r} + 1 >= row_offsets->size()) {
      invariant::fail_internal_invariant("validated packed segment covers every state");
    }
    for (uint32_t p = (*row_offsets)[*r]; p < (*row_offsets)[*r + 1]; ++p) {
      auto d = delta(p);
      if (!d || p >= cls.size()) invariant::fail_internal_invariant("validated packed segment has every delta");
      const int64_t t = int64_t{i} + *d;
      if (t < 0 || t >= n) invariant::fail_internal_invariant("packed segment target must remain in its component");
      out_classes.push_back(cls[p]);
      out_targets.push_back(static_cast<uint32_t>(t));
    }
    if (out_classes.size() > 0xFFFFFFFFull) invariant::fail_internal_invariant("compressed segment entry count exceeds u32");
    offsets.push_back(static_cast<uint32_t>(out_classes.size()));
  }
  CompressedTransitionSegment out;
  out.state_offset = state_offset;
  out.state_count = n;
  std::array<uint8_t, 256> map{};
  const auto src = byte_to_class.slice();
  std::copy_n(src.begin(), std::min<size_t>(256, src.size()), map.begin());
  // Bytes that no state of a loaded segment reads carry the marker 255 (no
  // class); the working form needs a class for every byte, so they join one
  // extra class that no row uses.
  auto members = class_members;
  std::vector<uint8_t> unclassed;
  for (int b = 0; b < 256; ++b) {
    if (map[b] >= members->size()) unclassed.push_back(static_cast<uint8_t>(b));
  }
  if (!unclassed.empty()) {
    auto extended = std::make_shared<std::vector<SharedByteList>>(*members);
    const auto extra = static_cast<uint8_t>(extended->size());
    for (uint8_t b : unclassed) map[b] = extra;
    extended->push_back(std::make_shared<const std::vector<uint8_t>>(std::move(unclassed)));
    members = std::move(extended);
  }
  out.byte_to_class = std::make_shared<const std::array<uint8_t, 256>>(map);
  out.class_members = std::move(members);
  out.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  out.entries = CompressedTransitionEntries::from_parts(std::move(out_classes), std::move(out_targets));
  out.expanded_transition_count = expanded_transition_count;
  return out;
}

std::string PackedCompressedTransitionSegment::debug() const {
  return fmt::format(
      "PackedCompressedTransitionSegment {{ state_offset: {}, state_count: {}, byte_to_class: {}, class_members: [{} "
      "classes], row_ids: {}, row_offsets: {}, classes: {}, deltas: {}, overflow_indices: {}, overflow_deltas: {}, "
      "expanded_transition_count: {} }}",
      state_offset, state_count, byte_to_class.debug(), class_members ? class_members->size() : 0, row_ids.debug(),
      row_offsets ? *row_offsets : std::vector<uint32_t>{}, classes.debug(), deltas.debug(),
      overflow_indices ? *overflow_indices : std::vector<uint32_t>{},
      overflow_deltas ? *overflow_deltas : std::vector<int32_t>{}, expanded_transition_count);
}

std::optional<PackedSegmentBuild> packed_segment_build(const CompressedTransitionSegment& segment) {
  const uint32_t n = segment.state_count;
  if (n >= (uint32_t{1} << 31) || segment.class_members->size() >= 256) return std::nullopt;
  if (segment.row_offsets->size() < size_t{n} + 1) {
    invariant::fail_internal_invariant("compressed segment rows must cover every state");
  }
  PackedSegmentBuild out;
  out.row_offsets.push_back(0);
  out.row_ids.reserve(n);
  // Rows by signature hash; each candidate is compared exactly.
  absl::flat_hash_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> table;  // hash -> (row id, creator)
  auto entries_of = [&](uint32_t i) { return std::pair{(*segment.row_offsets)[i], (*segment.row_offsets)[i + 1]}; };
  for (uint32_t i = 0; i < n; ++i) {
    const auto [a, b] = entries_of(i);
    if (b < a || b > segment.entries.size()) invariant::fail_internal_invariant("compressed segment rows must cover every state");
    uint64_t h = absl::HashOf(b - a);
    for (uint32_t e = a; e < b; ++e) {
      h = absl::HashOf(h, segment.entries.class_at(e), static_cast<uint32_t>(segment.entries.target_at(e) - i));
    }
    auto& candidates = table[h];
    std::optional<uint32_t> found;
    for (const auto& [row, s] : candidates) {
      const auto [sa, sb] = entries_of(s);
      if (sb - sa != b - a) continue;
      bool same = true;
      for (uint32_t k = 0; same && k < b - a; ++k) {
        same = segment.entries.class_at(a + k) == segment.entries.class_at(sa + k) &&
               static_cast<uint32_t>(segment.entries.target_at(a + k) - i) ==
                   static_cast<uint32_t>(segment.entries.target_at(sa + k) - s);
      }
      if (same) {
        found = row;
        break;
      }
    }
    if (!found) {
      if (out.row_offsets.size() - 1 > 0xFFFFFFFFull) return std::nullopt;
      const auto row = static_cast<uint32_t>(out.row_offsets.size() - 1);
      for (uint32_t e = a; e < b; ++e) {
        const int64_t d = int64_t{segment.entries.target_at(e)} - int64_t{i};
        if (d < INT32_MIN || d > INT32_MAX || out.classes.size() > 0xFFFFFFFFull) return std::nullopt;
        if (d >= -32767 && d <= 32767) {
          out.deltas.push_back(static_cast<int16_t>(d));
        } else {
          out.deltas.push_back(-32768);
          out.overflow_indices.push_back(static_cast<uint32_t>(out.classes.size()));
          out.overflow_deltas.push_back(static_cast<int32_t>(d));
        }
        out.classes.push_back(segment.entries.class_at(e));
      }
      if (out.classes.size() > 0xFFFFFFFFull) return std::nullopt;
      out.row_offsets.push_back(static_cast<uint32_t>(out.classes.size()));
      candidates.emplace_back(row, i);
      found = row;
    }
    out.row_ids.push_back(*found);
  }
  return out;
}

PackedCompressedTransitionSegment packed_segment_from_build(const CompressedTransitionSegment& segment,
                                                            PackedSegmentBuild build) {
  PackedCompressedTransitionSegment p;
  p.state_offset = segment.state_offset;
  p.state_count = segment.state_count;
  p.byte_to_class = PackedRuntimeBytes::owned(std::vector<uint8_t>(segment.byte_to_class->begin(), segment.byte_to_class->end()));
  p.class_members = segment.class_members;
  const size_t rows = build.row_offsets.size() - 1;
  p.row_ids = packed_row_ids_from_u32(std::move(build.row_ids), rows);
  p.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(build.row_offsets));
  p.classes = PackedRuntimeBytes::owned(std::move(build.classes));
  p.deltas = PackedI16Values::owned(std::move(build.deltas));
  p.overflow_indices = std::make_shared<const std::vector<uint32_t>>(std::move(build.overflow_indices));
  p.overflow_deltas = std::make_shared<const std::vector<int32_t>>(std::move(build.overflow_deltas));
  p.expanded_transition_count = segment.expanded_transition_count;
  return p;
}

}  // namespace zorvane::lexer

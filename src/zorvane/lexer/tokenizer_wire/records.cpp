// Record forms: the switches, the shared offset checks, segment records, the
// tokenizer field, the Tokenizer record and the compact artifact.
#include <fmt/format.h>

#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer_wire/tokenizer_wire.hpp"
#include "zorvane/lexer/tokenizer_wire/wire_detail.hpp"

namespace zorvane::lexer::wire {

namespace {
thread_local bool t_compact = false;
thread_local bool t_external = false;
}  // namespace

bool set_compact_artifact_serde(bool on) { return std::exchange(t_compact, on); }
bool set_external_artifact_serde(bool on) { return std::exchange(t_external, on); }
bool compact_artifact_serde_enabled() { return t_compact; }
bool external_artifact_serde_enabled() { return t_external; }

std::optional<std::string> validate_offsets(std::span<const uint32_t> offsets, uint64_t count,
                                            uint64_t expected_end, std::string_view name) {
  const uint64_t want = count == UINT64_MAX ? UINT64_MAX : count + 1;
  if (offsets.size() != want) return fmt::format("{} offsets have length {}, expected {}", name, offsets.size(), want);
  if (offsets[0] != 0) return fmt::format("{} offsets do not start at zero", name);
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return fmt::format("{} offsets are not monotonic", name);
  }
  if (offsets.back() != expected_end) {
    return fmt::format("{} offsets end at Some({}), expected {}", name, offsets.back(), expected_end);
  }
  return std::nullopt;
}

std::expected<uint32_t, std::string> offset(uint64_t length, std::string_view name) {
  if (length > 0xFFFFFFFFull) return std::unexpected(fmt::format("{} count exceeds u32", name));
  return static_cast<uint32_t>(length);
}

// ---- Segment records ----

void write_compressed_segment(util::RecordWriter& w, const CompressedTransitionSegment& seg) {
  w.u32(seg.state_offset);
  w.u32(seg.state_count);
  if (seg.byte_to_class) {
    w.bytes(*seg.byte_to_class);
  } else {
    w.len(0);
  }
  const size_t classes = seg.class_members ? seg.class_members->size() : 0;
  w.len(classes);
  for (size_t c = 0; c < classes; ++c) {
    const auto& m = (*seg.class_members)[c];
    if (m) {
      w.bytes(*m);
    } else {
      w.len(0);
    }
  }
  const size_t rows = seg.row_offsets ? seg.row_offsets->size() : 0;
  w.len(rows);
  for (size_t i = 0; i < rows; ++i) w.u32((*seg.row_offsets)[i]);
  const size_t n = seg.entries.size();
  w.len(n);
  for (size_t i = 0; i < n; ++i) {
    w.u8(seg.entries.class_at(i));
    w.u32(seg.entries.target_at(i));
  }
  w.u64(seg.expanded_transition_count);
}

void write_compressed_segments(util::RecordWriter& w, std::span<const CompressedTransitionSegment> segs) {
  w.len(segs.size());
  for (const auto& s : segs) write_compressed_segment(w, s);
}

CompressedTransitionSegment read_compressed_segment(util::RecordReader& r) {
  CompressedTransitionSegment seg;
  seg.state_offset = r.u32();
  seg.state_count = r.u32();
  // The byte map is kept as 256 entries; any other length is rejected by
  // the consistency check of the tokenizer builders (marked by a null map).
  const uint64_t map_len = r.len();
  auto map_bytes = r.raw(checked_size(r, map_len, 1));
  if (map_len == 256) {
    std::array<uint8_t, 256> map{};
    std::copy(map_bytes.begin(), map_bytes.end(), map.begin());
    seg.byte_to_class = std::make_shared<const std::array<uint8_t, 256>>(map);
  }
  const uint64_t classes = r.len();
  std::vector<SharedByteList> members;
  members.reserve(util::RecordReader::reserve_hint(classes, 8));
  for (uint64_t c = 0; c < classes; ++c) members.push_back(std::make_shared<const std::vector<uint8_t>>(r.bytes()));
  seg.class_members = std::make_shared<const std::vector<SharedByteList>>(std::move(members));
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(read_u32_list(r));
  const uint64_t n = r.len();
  checked_size(r, n, 5);
  std::vector<uint8_t> cls(static_cast<size_t>(n));
  std::vector<uint32_t> tgt(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    cls[i] = r.u8();
    tgt[i] = r.u32();
  }
  seg.entries = CompressedTransitionEntries::from_parts(std::move(cls), std::move(tgt));
  seg.expanded_transition_count = r.u64();
  return seg;
}

std::vector<CompressedTransitionSegment> read_compressed_segments(util::RecordReader& r) {
  const uint64_t n = r.len();
  std::vector<CompressedTransitionSegment> out;
  // A segment record takes at least 40 bytes.
  out.reserve(util::RecordReader::reserve_hint(std::min<uint64_t>(n, r.remaining() / 40), 64));
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_compressed_segment(r));
  return out;
}

std::optional<std::string> check_attached_segments(std::span<const CompressedTransitionSegment> segs,
                                                   uint64_t state_count) {
  uint64_t prev_end = 0;
  for (const auto& seg : segs) {
    const uint64_t end = uint64_t{seg.state_offset} + seg.state_count;
    if (end > 0xFFFFFFFFull) return std::string("compressed tokenizer segment state range overflow");
    if (end > state_count) {
      return fmt::format("compressed tokenizer segment ends at {}, beyond {} states", end, state_count);
    }
    if (seg.state_offset < prev_end) return std::string("invalid compressed tokenizer segment state range");
    prev_end = end;
    // Stepping trusts a segment's inner layout, so a loaded one is checked
    // in full: classes, rows, local targets, class members and the count.
    if (!seg.byte_to_class || !seg.row_offsets || !seg.class_members || seg.row_offsets->empty() ||
        !seg.well_formed()) {
      return std::string("compressed tokenizer segment is not well formed");
    }
    std::vector<std::vector<uint8_t>> want(seg.class_members->size());
    for (int b = 0; b < 256; ++b) want[(*seg.byte_to_class)[b]].push_back(static_cast<uint8_t>(b));
    for (size_t c = 0; c < want.size(); ++c) {
      if (*(*seg.class_members)[c] != want[c]) return std::string("compressed tokenizer segment is not well formed");
    }
    uint64_t expanded = 0;
    for (size_t e = 0; e < seg.entries.size(); ++e) expanded += want[seg.entries.class_at(e)].size();
    if (expanded != seg.expanded_transition_count) {
      return std::string("compressed tokenizer segment is not well formed");
    }
  }
  return std::nullopt;
}

// ---- Tokenizer field and record ----

namespace {

// The placeholder that stands for a tokenizer kept in its own section.
Tokenizer placeholder_tokenizer() { return Tokenizer::from_parts(DFA::new_(1), 0, nullptr); }

// The tokenizer's own automaton, or the materialised one when anything
// lives outside it.
DFA source_dfa(const Tokenizer& t) { return t.has_states_outside_dfa() ? t.materialized_dfa() : t.dfa(); }

}  // namespace

Result<void> serialize_field(const Tokenizer& t, util::RecordWriter& w) {
  if (t_external) {
    w.u8(0);
    return {};
  }
  if (t_compact) return packed_serialize(t, w);
  // Plain form. Packed tables live outside the automaton, so they are
  // written into it first and packed segments become segments, to keep the
  // round trip exact.
  const Tokenizer plain = plain_equivalent(t);
  if (auto ok = write_dfa_record(w, plain.dfa()); !ok) return ok;
  w.u32(plain.num_terminals());
  write_compressed_segments(w, plain.compressed_transition_segments());
  return {};
}

Tokenizer deserialize_field(util::RecordReader& r) {
  if (t_external) {
    if (r.u8() != 0) util::fail_decode("invalid external tokenizer placeholder");
    return placeholder_tokenizer();
  }
  if (t_compact) return packed_deserialize(r);
  DFA dfa = read_dfa_record(r);
  const uint32_t terminals = r.u32();
  auto segs = read_compressed_segments(r);
  // Mended: the plain form attaches segments only after the same checks as
  // the other readers, since stepping trusts them.
  if (auto e = check_attached_segments(segs, dfa.num_states())) util::fail_decode(*e);
  return Tokenizer::from_packed_parts(std::move(dfa), terminals, nullptr, nullptr, std::move(segs));
}

Result<void> write_tokenizer_record(const Tokenizer& t, util::RecordWriter& w) {
  if (auto ok = write_dfa_record(w, source_dfa(t)); !ok) return ok;
  w.u32(t.num_terminals());
  return {};
}

Tokenizer read_tokenizer_record(util::RecordReader& r) {
  DFA dfa = read_dfa_record(r);
  const uint32_t terminals = r.u32();
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

Result<void> write_optional_tokenizer(const Tokenizer* t, util::RecordWriter& w) {
  w.tag(t != nullptr);
  if (t == nullptr) return {};
  return write_tokenizer_record(*t, w);
}

std::optional<Tokenizer> read_optional_tokenizer(util::RecordReader& r) {
  if (!r.tag()) return std::nullopt;
  return read_tokenizer_record(r);
}

// ---- Compact artifact ----

Result<void> compact_serialize(const Tokenizer& t, util::RecordWriter& w) {
  // Packed tables are expanded into the automaton first; compressed
  // segments stay apart (field 13).
  const Tokenizer plain = plain_equivalent(t);
  const DFA& dfa = plain.dfa();
  FlatTables flat;
  if (auto e = flatten_dfa(dfa, nullptr, flat, "tokenizer transition")) return std::unexpected(Error::serialization(*e));
  if (dfa.num_states() > 0xFFFFFFFFull) {
    return std::unexpected(Error::serialization("number too large to fit in target type"));
  }
  w.u32(t.num_terminals());
  w.u32(static_cast<uint32_t>(dfa.num_states()));
  write_groups_record(w, dfa);
  write_u32_list(w, flat.transition_offsets);
  w.bytes(flat.transition_bytes);
  write_u32_list(w, flat.transition_targets);
  write_metadata_lists(w, flat);
  write_compressed_segments(w, plain.compressed_transition_segments());
  return {};
}

Tokenizer compact_deserialize(util::RecordReader& r) {
  const uint32_t terminals = r.u32();
  const uint32_t s = r.u32();
  auto groups = read_groups_record(r);
  auto transition_offsets = read_u32_list(r);
  auto transition_bytes = r.bytes();
  auto transition_targets = read_u32_list(r);
  auto [epsilon_offsets, epsilon_targets, finalizer_offsets, finalizers, future_offsets, futures] =
      read_metadata_lists(r);
  auto segs = read_compressed_segments(r);

  if (groups.size() != terminals) {
    util::fail_decode(fmt::format("compact tokenizer has {} group byte sets for {} terminals", groups.size(), terminals));
  }
  if (transition_bytes.size() != transition_targets.size()) {
    util::fail_decode("compact tokenizer transition byte/target lengths differ");
  }
  auto check = [&](const std::vector<uint32_t>& offs, size_t end, std::string_view name) {
    if (auto e = validate_offsets(offs, s, end, name)) util::fail_decode(*e);
  };
  check(transition_offsets, transition_bytes.size(), "transition");
  check(epsilon_offsets, epsilon_targets.size(), "epsilon");
  check(finalizer_offsets, finalizers.size(), "finalizer");
  check(future_offsets, futures.size(), "future");
  for (const auto* list : {&transition_targets, &epsilon_targets}) {
    for (uint32_t t : *list) {
      if (t >= s) util::fail_decode(fmt::format("compact tokenizer transition target {} is out of range for {} states", t, s));
    }
  }
  for (const auto* list : {&finalizers, &futures}) {
    for (uint32_t t : *list) {
      if (t >= terminals) {
        util::fail_decode(fmt::format("compact tokenizer terminal {} is out of range for {} terminals", t, terminals));
      }
    }
  }
  for (const auto& seg : segs) {
    const uint64_t end = uint64_t{seg.state_offset} + seg.state_count;
    if (end > 0xFFFFFFFFull) util::fail_decode("compressed tokenizer segment state range overflow");
    if (end > s) util::fail_decode(fmt::format("compressed tokenizer segment ends at {}, beyond {} states", end, s));
  }
  if (auto e = check_attached_segments(segs, s)) util::fail_decode(*e);
  // Mended: the automaton bisects each row, so a state's bytes must ascend.
  if (auto e = check_rows_ascending(transition_offsets, transition_bytes)) {
    util::fail_decode("compact tokenizer transition bytes are not sorted unique");
  }
  DFA dfa = build_metadata_dfa(std::move(groups), terminals, s, epsilon_offsets, epsilon_targets, finalizer_offsets,
                               finalizers, future_offsets, futures);
  install_flat_transitions(dfa, transition_offsets, transition_bytes, transition_targets);
  return Tokenizer::from_packed_parts(std::move(dfa), terminals, nullptr, nullptr, std::move(segs));
}

}  // namespace zorvane::lexer::wire

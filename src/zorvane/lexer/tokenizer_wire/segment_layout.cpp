// The segment tokenizer layout "TKS2": flat tables for the states no
// compressed segment covers, metadata for every state, then the segments as
// a record list. Also the compaction of large plain tokenizers.
#include <fmt/format.h>

#include <cstring>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer_wire/tokenizer_wire.hpp"
#include "zorvane/lexer/tokenizer_wire/wire_detail.hpp"

namespace zorvane::lexer::wire {

namespace {

using Text = std::unexpected<std::string>;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void put_ids(std::vector<uint8_t>& out, std::span<const uint32_t> ids, size_t w) {
  for (uint32_t v : ids) {
    for (size_t k = 0; k < w; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
}

bool has_packed_parts(const Tokenizer& t) {
  return t.packed_runtime_transitions() || t.packed_runtime_metadata() ||
         !t.packed_compressed_transition_segments().empty();
}

void write_plain(const Tokenizer& t, std::vector<uint8_t>& out) {
  const DFA& dfa = t.dfa();
  const auto segs = t.compressed_transition_segments();
  const uint64_t s = dfa.num_states();
  std::vector<bool> covered(s, false);
  for (const auto& seg : segs) {
    const uint64_t end = std::min<uint64_t>(s, uint64_t{seg.state_offset} + seg.state_count);
    for (uint64_t i = seg.state_offset; i < end; ++i) covered[i] = true;
  }
  FlatTables flat;
  if (flatten_dfa(dfa, &covered, flat, "tokenizer transition")) {
    invariant::fail_internal_invariant("segment tokenizer counts must fit u32");
  }
  std::vector<uint8_t> block;
  util::RecordWriter w(block);
  write_compressed_segments(w, segs);
  const size_t ws = s <= 65536 ? 2 : 4;
  const size_t wt = t.num_terminals() <= 65536 ? 2 : 4;
  out.insert(out.end(), {'T', 'K', 'S', '2'});
  put32(out, t.num_terminals());
  put32(out, static_cast<uint32_t>(s));
  put32(out, static_cast<uint32_t>(flat.transition_bytes.size()));
  put32(out, static_cast<uint32_t>(flat.epsilon_targets.size()));
  put32(out, static_cast<uint32_t>(flat.finalizers.size()));
  put32(out, static_cast<uint32_t>(flat.futures.size()));
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(uint64_t{block.size()} >> (8 * k)));
  const auto& groups = dfa.group_id_to_u8set();
  for (uint32_t g = 0; g < t.num_terminals(); ++g) put_u8set(out, g < groups.size() ? groups[g] : U8Set());
  put_ids(out, flat.transition_offsets, 4);
  out.insert(out.end(), flat.transition_bytes.begin(), flat.transition_bytes.end());
  put_ids(out, flat.transition_targets, ws);
  put_ids(out, flat.epsilon_offsets, 4);
  put_ids(out, flat.epsilon_targets, ws);
  put_ids(out, flat.finalizer_offsets, 4);
  put_ids(out, flat.finalizers, wt);
  put_ids(out, flat.future_offsets, 4);
  put_ids(out, flat.futures, wt);
  out.insert(out.end(), block.begin(), block.end());
}

struct Cursor {
  std::span<const uint8_t> in;
  size_t pos = 0;

  std::expected<size_t, std::string> end_of(uint64_t count, size_t width, const char* truncated) const {
    uint64_t bytes = 0, end = 0;
    if (__builtin_mul_overflow(count, uint64_t{width}, &bytes) || __builtin_add_overflow(uint64_t{pos}, bytes, &end)) {
      return Text("compressed tokenizer offset overflow");
    }
    if (end > in.size()) return Text(truncated);
    return static_cast<size_t>(end);
  }
  std::expected<std::vector<uint32_t>, std::string> ids(uint64_t count, size_t width, const char* truncated) {
    auto end = end_of(count, width, truncated);
    if (!end) return Text(end.error());
    std::vector<uint32_t> out(static_cast<size_t>(count));
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t v = 0;
      for (size_t k = 0; k < width; ++k) v |= uint32_t{in[pos + width * i + k]} << (8 * k);
      out[i] = v;
    }
    pos = *end;
    return out;
  }
  // S + 1 offsets, first 0, last `end`, never decreasing.
  std::expected<std::vector<uint32_t>, std::string> offsets(uint32_t s, uint32_t end, const char* name) {
    auto o = ids(uint64_t{s} + 1, 4, "truncated compressed tokenizer vector");
    if (!o) return o;
    if (validate_offsets(*o, s, end, name)) return Text(fmt::format("invalid compressed tokenizer {} offsets", name));
    return o;
  }
};

}  // namespace

Tokenizer plain_equivalent(const Tokenizer& t) {
  if (!has_packed_parts(t)) return t;
  std::vector<CompressedTransitionSegment> segs(t.compressed_transition_segments().begin(),
                                                t.compressed_transition_segments().end());
  for (const auto& p : t.packed_compressed_transition_segments()) segs.push_back(p.to_compressed_segment());
  std::sort(segs.begin(), segs.end(), [](const auto& a, const auto& b) { return a.state_offset < b.state_offset; });
  return Tokenizer::from_packed_parts(t.materialized_noncompressed_dfa(), t.num_terminals(), nullptr, nullptr,
                                      std::move(segs));
}

std::vector<uint8_t> to_segment_bytes(const Tokenizer& t) {
  // Packed tables are expanded first; segments of both kinds stay segments.
  std::vector<uint8_t> out;
  if (has_packed_parts(t)) {
    write_plain(plain_equivalent(t), out);
  } else {
    write_plain(t, out);
  }
  return out;
}


std::expected<Tokenizer, std::string> from_segment_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 35) return Text("invalid compressed tokenizer header");
  auto u32_at = [&](size_t p) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + p, 4);
    return v;
  };
  const uint32_t g = u32_at(4), s = u32_at(8), tc = u32_at(12), ec = u32_at(16), fc = u32_at(20), uc = u32_at(24);
  uint64_t l;
  std::memcpy(&l, bytes.data() + 28, 8);
  if (s == 0) return Text("compressed tokenizer has no states");
  Cursor c{bytes, 36};
  auto groups_end = c.end_of(g, 32, "truncated compressed tokenizer groups");
  if (!groups_end) return Text(groups_end.error());
  std::vector<U8Set> groups;
  groups.reserve(g);
  for (uint32_t k = 0; k < g; ++k) groups.push_back(get_u8set(bytes.data() + c.pos + 32 * size_t{k}));
  c.pos = *groups_end;
  const size_t ws = s <= 65536 ? 2 : 4;
  const size_t wt = g <= 65536 ? 2 : 4;
  auto t_offs = c.offsets(s, tc, "transition");
  if (!t_offs) return Text(t_offs.error());
  auto bytes_end = c.end_of(tc, 1, "truncated compressed tokenizer transition bytes");
  if (!bytes_end) return Text("truncated compressed tokenizer transition bytes");
  const auto t_bytes = bytes.subspan(c.pos, tc);
  c.pos = *bytes_end;
  auto t_targets = c.ids(tc, ws, "truncated compressed tokenizer ids");
  if (!t_targets) return Text(t_targets.error());
  for (uint32_t x : *t_targets) {
    if (x >= s) return Text("compressed tokenizer transition target is out of range");
  }
  auto e_offs = c.offsets(s, ec, "epsilon");
  if (!e_offs) return Text(e_offs.error());
  auto e_targets = c.ids(ec, ws, "truncated compressed tokenizer ids");
  if (!e_targets) return Text(e_targets.error());
  for (uint32_t x : *e_targets) {
    if (x >= s) return Text("compressed tokenizer epsilon target is out of range");
  }
  auto f_offs = c.offsets(s, fc, "finalizer");
  if (!f_offs) return Text(f_offs.error());
  auto f_ids = c.ids(fc, wt, "truncated compressed tokenizer ids");
  if (!f_ids) return Text(f_ids.error());
  auto u_offs = c.offsets(s, uc, "future");
  if (!u_offs) return Text(u_offs.error());
  auto u_ids = c.ids(uc, wt, "truncated compressed tokenizer ids");
  if (!u_ids) return Text(u_ids.error());
  for (const auto* list : {&*f_ids, &*u_ids}) {
    for (uint32_t x : *list) {
      if (x >= g) return Text("compressed tokenizer terminal id is out of range");
    }
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(uint64_t{c.pos}, l, &end)) return Text("compressed tokenizer segment length overflow");
  if (end > bytes.size()) return Text("truncated compressed tokenizer segments");
  if (end < bytes.size()) return Text("trailing bytes in compressed tokenizer");
  auto segs = util::read_record(bytes.subspan(c.pos, static_cast<size_t>(l)),
                                [](util::RecordReader& r) { return read_compressed_segments(r); });
  if (!segs) return Text(segs.error().message());
  uint64_t prev_end = 0;
  for (const auto& seg : *segs) {
    const uint64_t seg_end = uint64_t{seg.state_offset} + seg.state_count;
    if (seg.state_offset < prev_end || seg_end > s || !seg.row_offsets ||
        seg.row_offsets->size() != uint64_t{seg.state_count} + 1) {
      return Text("invalid compressed tokenizer segment state range");
    }
    prev_end = seg_end;
  }
  // Mended: the segments' inner layout is checked too, since stepping
  // trusts it.
  if (auto e = check_attached_segments(*segs, s)) return Text(*e);
  // Mended: the automaton bisects each row, so a row's bytes must ascend.
  if (check_rows_ascending(*t_offs, t_bytes)) return Text("compressed tokenizer transition bytes are not sorted unique");
  DFA dfa = build_metadata_dfa(std::move(groups), g, s, *e_offs, *e_targets, *f_offs, *f_ids, *u_offs, *u_ids);
  install_flat_transitions(dfa, *t_offs, t_bytes, *t_targets);
  return Tokenizer::from_packed_parts(std::move(dfa), g, nullptr, nullptr, std::move(*segs));
}

bool compact_large_fast_runtime(Tokenizer& t) {
  if (t.packed_runtime_transitions() || !t.compressed_transition_segments().empty()) return false;
  const DFA& dfa = t.dfa();
  // The state test first: small automata never compute their statistics.
  if (dfa.num_states() < 3907 || dfa.transition_count() < 1000000) return false;
  const bool narrow = dfa.num_states() <= 65536;
  std::vector<uint32_t> offsets{0};
  offsets.reserve(dfa.num_states() + 1);
  std::vector<uint8_t> bytes;
  bytes.reserve(dfa.transition_count());
  std::vector<uint16_t> t16;
  std::vector<uint32_t> t32;
  for (const auto& s : dfa.states()) {
    for (const auto& [b, tg] : s.transitions.entries()) {
      bytes.push_back(b);
      if (narrow) {
        if (tg > 0xFFFF) invariant::fail_internal_invariant("u16-sized DFA must have u16 transition targets");
        t16.push_back(static_cast<uint16_t>(tg));
      } else {
        t32.push_back(tg);
      }
    }
    if (bytes.size() > 0xFFFFFFFFull) invariant::fail_internal_invariant("runtime tokenizer transition count must fit u32");
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
  }
  auto p = std::make_shared<PackedRuntimeTransitions>();
  p->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  p->bytes = PackedRuntimeBytes::owned(std::move(bytes));
  p->targets = narrow ? PackedUints::owned_u16(std::move(t16)) : PackedUints::owned_u32(std::move(t32));
  t.set_packed_runtime_transitions(std::move(p));
  return true;
}

}  // namespace zorvane::lexer::wire

// Fast tokenizer layouts (TKF1 read only, TKF2, TKF3), packed row ids in
// byte layouts, and the dispatcher over every tokenizer byte layout.
#include <fmt/format.h>
#include <tbb/parallel_reduce.h>
#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer_wire/tokenizer_wire.hpp"
#include "zorvane/lexer/tokenizer_wire/wire_detail.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer::wire {

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::unexpected<std::string>;

constexpr size_t kHeader = 32;

bool magic_is(std::span<const uint8_t> b, const char* m) { return b.size() >= 4 && std::memcmp(b.data(), m, 4) == 0; }

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(uint8_t*& p, uint32_t v) {
  std::memcpy(p, &v, 4);
  p += 4;
}

void put_id(uint8_t*& p, uint32_t v, size_t w) {
  if (w == 2) {
    const auto x = static_cast<uint16_t>(v);
    std::memcpy(p, &x, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
  p += w;
}

uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

bool needs_materialized(const Tokenizer& t) {
  return !t.compressed_transition_segments().empty() || !t.packed_compressed_transition_segments().empty() ||
         t.packed_runtime_transitions() != nullptr;
}

uint64_t prefix_len(const FastTokenizerLayout& l) {
  return 36 + 4 * l.states + 32 * uint64_t{l.terminals} + l.transitions + l.transitions * l.state_id_width;
}

// The writer behind every fast layout; sections 2 to 4 come from packed rows
// of the right shape when the tokenizer has them, else from the automaton.
std::optional<std::string> write_for_dfa(const Tokenizer& t, const DFA& dfa, const FastTokenizerLayout& l,
                                         std::span<uint8_t> buffer, bool prefix_only) {
  const uint64_t expected = prefix_only ? prefix_len(l) : l.total_len;
  if (buffer.size() != expected) {
    return fmt::format("fast tokenizer output has length {}, expected {}", buffer.size(), expected);
  }
  const size_t ws = l.state_id_width, wt = l.terminal_id_width;
  uint8_t* p = buffer.data();
  std::memcpy(p, "TKF2", 4);
  p += 4;
  for (uint64_t v : {uint64_t{l.terminals}, l.states, l.transitions, l.epsilons, l.finalizers, l.futures}) {
    put32(p, static_cast<uint32_t>(v));
  }
  *p++ = static_cast<uint8_t>(ws);
  *p++ = static_cast<uint8_t>(wt);
  *p++ = 0;
  *p++ = 0;
  const auto& groups = dfa.group_id_to_u8set();
  if (groups.size() < l.terminals) invariant::fail_internal_invariant("fast tokenizer DFA must hold every group");
  std::vector<uint8_t> g;
  for (uint32_t k = 0; k < l.terminals; ++k) {
    g.clear();
    put_u8set(g, groups[k]);
    std::memcpy(p, g.data(), 32);
    p += 32;
  }
  const auto& states = dfa.states();
  const auto* packed = t.packed_runtime_transitions().get();
  if (packed != nullptr && packed->byte_offsets->size() == l.states + 1 && packed->bytes.size() == l.transitions) {
    std::memcpy(p, packed->byte_offsets->data(), packed->byte_offsets->size() * 4);
    p += packed->byte_offsets->size() * 4;
    const auto bytes = packed->bytes.slice();
    if (bytes.size() != l.transitions) invariant::fail_internal_invariant("packed runtime transition rows must cover every state");
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
    auto raw = packed->targets.le_bytes();
    if (packed->targets.width() == ws && raw && raw->size() == l.transitions * ws) {
      std::memcpy(p, raw->data(), raw->size());
      p += raw->size();
    } else {
      for (size_t r = 0; r < packed->row_count(); ++r) {
        auto range = packed->row_range(r);
        if (!range) invariant::fail_internal_invariant("packed runtime transition rows must cover every state");
        for (uint32_t j = range->first; j < range->second; ++j) {
          auto v = packed->targets.get(j);
          if (!v) invariant::fail_internal_invariant("packed runtime target row length was validated");
          put_id(p, *v, ws);
        }
      }
    }
  } else {
    uint64_t running = 0;
    put32(p, 0);
    for (const auto& s : states) {
      running += s.transitions.size();
      put32(p, sat32(running));
    }
    for (const auto& s : states) {
      for (const auto& e : s.transitions.entries()) *p++ = e.first;
    }
    for (const auto& s : states) {
      for (const auto& e : s.transitions.entries()) put_id(p, e.second, ws);
    }
  }
  if (prefix_only) return std::nullopt;
  auto section = [&](auto count_of, auto emit, size_t w) {
    uint64_t running = 0;
    put32(p, 0);
    for (const auto& s : states) {
      running += count_of(s);
      put32(p, sat32(running));
    }
    for (const auto& s : states) emit(s, w);
  };
  section([](const DFAState& s) { return s.epsilon_targets.size(); },
          [&](const DFAState& s, size_t w) {
            for (uint32_t x : s.epsilon_targets) put_id(p, x, w);
          },
          ws);
  section([](const DFAState& s) { return s.finalizers.count_ones(); },
          [&](const DFAState& s, size_t w) {
            for (uint64_t x : s.finalizers.iter()) put_id(p, static_cast<uint32_t>(x), w);
          },
          wt);
  section([](const DFAState& s) { return s.possible_future_group_ids.count_ones(); },
          [&](const DFAState& s, size_t w) {
            for (uint64_t x : s.possible_future_group_ids.iter()) put_id(p, static_cast<uint32_t>(x), w);
          },
          wt);
  return std::nullopt;
}

// A cursor over untrusted bytes: every read checks the bytes left first.
struct Cursor {
  std::span<const uint8_t> in;
  size_t pos = 0;

  // The end of a block of `count` elements of `width` bytes, or absent
  // when it passes the 64-bit range or the input.
  std::expected<size_t, std::string> block(uint64_t count, size_t width, const char* overflow, const char* truncated) {
    uint64_t bytes = 0, end = 0;
    if (__builtin_mul_overflow(count, uint64_t{width}, &bytes) || __builtin_add_overflow(uint64_t{pos}, bytes, &end)) {
      return Text(overflow);
    }
    if (end > in.size()) return Text(truncated);
    return static_cast<size_t>(end);
  }
  std::expected<std::vector<uint32_t>, std::string> u32s(uint64_t count) {
    auto end = block(count, 4, "fast tokenizer vector overflow", "truncated fast tokenizer vector");
    if (!end) return Text(end.error());
    std::vector<uint32_t> out(static_cast<size_t>(count));
    if (count) std::memcpy(out.data(), in.data() + pos, out.size() * 4);
    pos = *end;
    return out;
  }
  std::expected<std::vector<uint32_t>, std::string> ids(uint64_t count, size_t width) {
    if (width == 4) return u32s(count);
    if (width != 2) return Text("invalid fast tokenizer id width");
    auto end = block(count, 2, "fast tokenizer u16 vector overflow", "truncated fast tokenizer u16 vector");
    if (!end) return Text(end.error());
    std::vector<uint32_t> out(static_cast<size_t>(count));
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint32_t{in[pos + 2 * i]} | (uint32_t{in[pos + 2 * i + 1]} << 8);
    pos = *end;
    return out;
  }
};

bool offsets_ok(const std::vector<uint32_t>& offs, uint64_t end) {
  if (offs.empty() || offs[0] != 0 || offs.back() != end) return false;
  for (size_t i = 1; i < offs.size(); ++i) {
    if (offs[i] < offs[i - 1]) return false;
  }
  return true;
}

// Whether every target of width w in the block is below s; wide blocks are
// scanned in parallel chunks on the current pool.
bool targets_in_range(const uint8_t* data, uint64_t count, size_t w, uint32_t s) {
  auto scan = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const uint32_t v = w == 2 ? (uint32_t{data[2 * i]} | (uint32_t{data[2 * i + 1]} << 8)) : le32(data + 4 * i);
      if (v >= s) return false;
    }
    return true;
  };
  if (w == 4 && count >= 100000 && tbb::this_task_arena::max_concurrency() > 1) {
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, static_cast<size_t>(count), 262144), true,
        [&](const tbb::blocked_range<size_t>& r, bool ok) { return ok && scan(r.begin(), r.end()); },
        [](bool a, bool b) { return a && b; });
  }
  return scan(0, static_cast<size_t>(count));
}

// Numbers distinct id lists in order of first appearance.
struct RowDedup {
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> index;
  std::vector<std::vector<uint32_t>> rows;
  std::vector<uint32_t> ids;
  void add(std::vector<uint32_t> list) {
    auto [it, inserted] = index.try_emplace(list, static_cast<uint32_t>(rows.size()));
    if (inserted) rows.push_back(std::move(list));
    ids.push_back(it->second);
  }
};

std::shared_ptr<const std::vector<BitSet>> row_sets(const std::vector<std::vector<uint32_t>>& rows, uint32_t g) {
  auto out = std::make_shared<std::vector<BitSet>>();
  out->reserve(rows.size());
  for (const auto& row : rows) out->push_back(BitSet::from_sparse_u32(g, row));
  return out;
}

std::shared_ptr<const std::vector<std::vector<uint32_t>>> lists_of(const std::vector<BitSet>& sets) {
  auto out = std::make_shared<std::vector<std::vector<uint32_t>>>();
  out->reserve(sets.size());
  for (const auto& s : sets) {
    std::vector<uint32_t> l;
    for (uint64_t x : s.iter()) l.push_back(static_cast<uint32_t>(x));
    out->push_back(std::move(l));
  }
  return out;
}

template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

std::vector<std::vector<uint32_t>> read_rows(util::RecordReader& r) {
  const uint64_t n = r.len();
  checked_size(r, n, 8);
  std::vector<std::vector<uint32_t>> out;
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_u32_list(r));
  return out;
}

bool strictly_increasing_below(const std::vector<uint32_t>& v, uint64_t bound) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] >= bound || (i > 0 && v[i] <= v[i - 1])) return false;
  }
  return true;
}

std::expected<Tokenizer, std::string> read_fast(std::span<const uint8_t> bytes, const ArtifactBacking& backing,
                                                size_t backing_offset) {
  const bool profile = util::switches::profile_serialization();
  const auto start = Clock::now();
  if (bytes.size() < 4) return Text("invalid fast tokenizer header");
  if (magic_is(bytes, "TKP1")) {
    auto t = util::read_record(bytes.subspan(4), [](util::RecordReader& r) { return packed_deserialize(r); });
    if (!t) return Text(t.error().message());
    return std::move(*t);
  }
  if (magic_is(bytes, "TKS2")) return from_segment_bytes(bytes);
  if (magic_is(bytes, "TKS3")) return from_huge_bytes(bytes, backing, backing_offset);
  const bool v1 = magic_is(bytes, "TKF1"), v3 = magic_is(bytes, "TKF3");
  if (bytes.size() < 28 || !(v1 || v3 || magic_is(bytes, "TKF2"))) return Text("invalid fast tokenizer header");
  const uint32_t g = le32(&bytes[4]), s = le32(&bytes[8]), tc = le32(&bytes[12]), ec = le32(&bytes[16]),
                 fc = le32(&bytes[20]), pc = le32(&bytes[24]);
  if (s == 0) return Text("fast tokenizer has no states");
  size_t ws = 4, wt = 4;
  bool scalar = false;
  Cursor c{bytes, 28};
  if (!v1) {
    const char* missing[4] = {"truncated fast tokenizer state-id width", "truncated fast tokenizer terminal-id width",
                              "truncated fast tokenizer flags", "truncated fast tokenizer reserved byte"};
    for (size_t k = 0; k < 4; ++k) {
      if (bytes.size() <= 28 + k) return Text(missing[k]);
    }
    ws = bytes[28];
    wt = bytes[29];
    const uint8_t flags = bytes[30];
    if ((ws != 2 && ws != 4) || (wt != 2 && wt != 4) || flags > (v3 ? 1 : 0) || bytes[31] != 0) {
      return Text("invalid fast tokenizer id widths or flags");
    }
    scalar = flags == 1;
    c.pos = kHeader;
  }
  if (ws == 2 && s > 65536) return Text("fast tokenizer u16 state ids cannot address all states");
  if (wt == 2 && g > 65536) return Text("fast tokenizer u16 terminal ids cannot address all terminals");
  // Section 1: group byte sets.
  auto groups_end = c.block(g, 32, "fast tokenizer offset overflow", "truncated fast tokenizer groups");
  if (!groups_end) return Text(groups_end.error());
  DFA dfa = DFA::new_(1);
  dfa.ensure_group_capacity(g);
  for (uint32_t k = 0; k < g; ++k) dfa.set_group_u8set(k, get_u8set(bytes.data() + c.pos + 32 * size_t{k}));
  c.pos = *groups_end;
  const double groups_ms = util::elapsed_ms(start);
  const auto transitions_start = Clock::now();
  // Sections 2 to 4: transitions.
  auto offs = c.u32s(uint64_t{s} + 1);
  if (!offs) return Text(offs.error());
  if (!offsets_ok(*offs, tc)) return Text("invalid fast tokenizer transition offsets");
  auto bytes_end = c.block(tc, 1, "fast tokenizer offset overflow", "truncated fast tokenizer transition bytes");
  if (!bytes_end) return Text(bytes_end.error());
  const size_t bytes_pos = c.pos;
  c.pos = *bytes_end;
  if (ws != 2 && ws != 4) return Text("invalid fast tokenizer state-id width");
  auto targets_end = c.block(tc, ws, "fast tokenizer target offset overflow", "truncated fast tokenizer targets");
  if (!targets_end) return Text(targets_end.error());
  const size_t targets_pos = c.pos;
  c.pos = *targets_end;
  if (!targets_in_range(bytes.data() + targets_pos, tc, ws, s)) return Text("fast tokenizer transition target out of range");
  // Mended: stepping bisects each row, so a row's bytes must strictly
  // ascend; the writer always writes them so.
  if (check_rows_ascending(*offs, bytes.subspan(bytes_pos, tc))) {
    return Text("fast tokenizer transition bytes are not sorted unique");
  }
  auto transitions = std::make_shared<PackedRuntimeTransitions>();
  transitions->byte_offsets = share(std::move(*offs));
  if (backing) {
    transitions->bytes = PackedRuntimeBytes::backed({backing, backing_offset + bytes_pos, tc});
    transitions->targets = PackedUints::backed(ws, {backing, backing_offset + targets_pos, tc});
  } else {
    transitions->bytes =
        PackedRuntimeBytes::owned(std::vector<uint8_t>(bytes.begin() + bytes_pos, bytes.begin() + bytes_pos + tc));
    const uint8_t* tp = bytes.data() + targets_pos;
    if (ws == 2) {
      std::vector<uint16_t> v(tc);
      if (tc) std::memcpy(v.data(), tp, size_t{tc} * 2);
      transitions->targets = PackedUints::owned_u16(std::move(v));
    } else {
      std::vector<uint32_t> v(tc);
      if (tc) std::memcpy(v.data(), tp, size_t{tc} * 4);
      transitions->targets = PackedUints::owned_u32(std::move(v));
    }
  }
  const double transitions_ms = util::elapsed_ms(transitions_start);

  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = s;
  if (v3) {
    const auto meta_start = Clock::now();
    struct Wire {
      std::vector<std::vector<uint32_t>> finalizer_rows, future_rows;
      std::vector<uint32_t> finalizer_row_ids, future_row_ids, epsilon_states, epsilon_offsets, epsilon_targets;
    };
    auto wire = util::read_record(bytes.subspan(c.pos), [](util::RecordReader& r) {
      Wire w;
      w.finalizer_rows = read_rows(r);
      w.finalizer_row_ids = read_u32_list(r);
      w.future_rows = read_rows(r);
      w.future_row_ids = read_u32_list(r);
      w.epsilon_states = read_u32_list(r);
      w.epsilon_offsets = read_u32_list(r);
      w.epsilon_targets = read_u32_list(r);
      return w;
    });
    if (!wire) return Text(fmt::format("invalid TKF3 metadata: {}", wire.error().message()));
    Wire& w = *wire;
    bool ok = w.finalizer_row_ids.size() == s && w.future_row_ids.size() == s &&
              w.epsilon_offsets.size() == w.epsilon_states.size() + 1 &&
              offsets_ok(w.epsilon_offsets, w.epsilon_targets.size()) && strictly_increasing_below(w.epsilon_states, s);
    for (uint32_t x : w.epsilon_targets) ok = ok && x < s;
    for (uint32_t x : w.finalizer_row_ids) ok = ok && x < w.finalizer_rows.size();
    for (uint32_t x : w.future_row_ids) ok = ok && x < w.future_rows.size();
    for (const auto* rows : {&w.finalizer_rows, &w.future_rows}) {
      for (const auto& row : *rows) ok = ok && strictly_increasing_below(row, g);
    }
    if (!ok) return Text("invalid TKF3 packed metadata");
    auto fin = row_sets(w.finalizer_rows, g);
    meta->finalizer_lists = lists_of(*fin);
    meta->finalizer_rows = fin;
    meta->future_rows = row_sets(w.future_rows, g);
    meta->finalizer_row_ids = packed_row_ids_from_u32(std::move(w.finalizer_row_ids), w.finalizer_rows.size());
    meta->future_row_ids = packed_row_ids_from_u32(std::move(w.future_row_ids), w.future_rows.size());
    meta->epsilon_states = share(std::move(w.epsilon_states));
    meta->epsilon_offsets = share(std::move(w.epsilon_offsets));
    meta->epsilon_target_values = share(std::move(w.epsilon_targets));
    if (profile) {
      util::ProfileLine("tokenizer_tkf3_decode")
          .kv("states", s)
          .kv("transitions", tc)
          .kv("final_rows", meta->finalizer_rows->size())
          .kv("future_rows", meta->future_rows->size())
          .ms("metadata_ms", util::elapsed_ms(meta_start))
          .ms("total_ms", util::elapsed_ms(start))
          .emit();
    }
  } else {
    const auto wire_start = Clock::now();
    std::vector<uint32_t> sec_offs[3], sec_vals[3];
    const uint32_t counts[3] = {ec, fc, pc};
    const size_t widths[3] = {ws, wt, wt};
    for (int k = 0; k < 3; ++k) {
      auto o = c.u32s(uint64_t{s} + 1);
      if (!o) return Text(o.error());
      if (!offsets_ok(*o, counts[k])) return Text("invalid fast tokenizer metadata offsets");
      auto v = c.ids(counts[k], widths[k]);
      if (!v) return Text(v.error());
      sec_offs[k] = std::move(*o);
      sec_vals[k] = std::move(*v);
    }
    if (c.pos != bytes.size()) return Text("trailing bytes in fast tokenizer");
    for (uint32_t x : sec_vals[0]) {
      if (x >= s) return Text("fast tokenizer epsilon target out of range");
    }
    for (int k = 1; k < 3; ++k) {
      for (uint32_t x : sec_vals[k]) {
        if (x >= g) return Text("fast tokenizer terminal id out of range");
      }
    }
    const double wire_ms = util::elapsed_ms(wire_start);
    const auto build_start = Clock::now();
    RowDedup dedup[2];
    size_t nonempty[3] = {0, 0, 0};
    for (int k = 1; k < 3; ++k) {
      const auto& o = sec_offs[k];
      const auto& v = sec_vals[k];
      for (uint32_t st = 0; st < s; ++st) {
        if (o[st + 1] > o[st]) ++nonempty[k];
        dedup[k - 1].add(std::vector<uint32_t>(v.begin() + o[st], v.begin() + o[st + 1]));
      }
    }
    auto fin = row_sets(dedup[0].rows, g);
    meta->finalizer_lists = lists_of(*fin);
    meta->finalizer_rows = fin;
    meta->future_rows = row_sets(dedup[1].rows, g);
    meta->finalizer_row_ids = packed_row_ids_from_u32(std::move(dedup[0].ids), dedup[0].rows.size());
    meta->future_row_ids = packed_row_ids_from_u32(std::move(dedup[1].ids), dedup[1].rows.size());
    std::vector<uint32_t> eps_states, eps_offs{0};
    for (uint32_t st = 0; st < s; ++st) {
      if (sec_offs[0][st + 1] != sec_offs[0][st]) {
        eps_states.push_back(st);
        eps_offs.push_back(sec_offs[0][st + 1]);
      }
    }
    nonempty[0] = eps_states.size();
    meta->epsilon_states = share(std::move(eps_states));
    meta->epsilon_offsets = share(std::move(eps_offs));
    meta->epsilon_target_values = share(std::move(sec_vals[0]));
    if (profile) {
      util::ProfileLine("tokenizer_fast_decode")
          .kv("states", s)
          .kv("transitions", tc)
          .kv("epsilon", ec)
          .kv("epsilon_rows", nonempty[0])
          .kv("finalizers", fc)
          .kv("finalizer_rows", nonempty[1])
          .kv("futures", pc)
          .kv("future_rows", nonempty[2])
          .ms("dfa_groups_ms", groups_ms)
          .ms("transitions_ms", transitions_ms)
          .ms("metadata_wire_ms", wire_ms)
          .ms("metadata_build_ms", util::elapsed_ms(build_start))
          .ms("total_ms", util::elapsed_ms(start))
          .emit();
    }
  }
  Tokenizer out = Tokenizer::from_packed_parts(std::move(dfa), g, std::move(transitions), std::move(meta), {});
  if (scalar) out.preset_scalar_deterministic_dispatch();
  return out;
}

}  // namespace

// ---- Packed row ids ----

std::expected<PackedRowIds, std::string> read_packed_row_ids(std::span<const uint8_t> bytes, size_t& position,
                                                             uint64_t count, size_t width,
                                                             const ArtifactBacking& backing,
                                                             size_t backing_offset) {
  uint64_t len = 0, end = 0;
  if (__builtin_mul_overflow(count, uint64_t{width}, &len) || __builtin_add_overflow(uint64_t{position}, len, &end)) {
    return Text("packed tokenizer row-id offset overflow");
  }
  if (end > bytes.size()) return Text("truncated packed tokenizer row ids");
  if (width != 1 && width != 2 && width != 4) return Text("invalid packed tokenizer row-id width");
  const size_t at = position;
  position = static_cast<size_t>(end);
  if (backing) {
    size_t start = 0;
    if (__builtin_add_overflow(backing_offset, at, &start)) return Text("packed tokenizer backing offset overflow");
    return PackedUints::backed(width, {backing, start, static_cast<size_t>(count)});
  }
  const uint8_t* p = bytes.data() + at;
  if (width == 1) return PackedUints::owned_u8(std::vector<uint8_t>(p, p + count));
  if (width == 2) {
    std::vector<uint16_t> v(static_cast<size_t>(count));
    if (count) std::memcpy(v.data(), p, v.size() * 2);
    return PackedUints::owned_u16(std::move(v));
  }
  std::vector<uint32_t> v(static_cast<size_t>(count));
  if (count) std::memcpy(v.data(), p, v.size() * 4);
  return PackedUints::owned_u32(std::move(v));
}

void write_packed_row_ids(std::vector<uint8_t>& out, std::span<const uint32_t> ids, size_t width) {
  if (width != 1 && width != 2 && width != 4) invariant::fail_internal_invariant("packed row-id width must be 1, 2 or 4");
  for (uint32_t id : ids) {
    for (size_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(id >> (8 * k)));
  }
}

void write_packed_row_ids_any(std::vector<uint8_t>& out, const PackedRowIds& table, size_t width) {
  if (width != 1 && width != 2 && width != 4) invariant::fail_internal_invariant("packed row-id width must be 1, 2 or 4");
  if (!table.is_backed() && table.width() == width) {
    auto raw = table.le_bytes();
    out.insert(out.end(), raw->begin(), raw->end());
    return;
  }
  for (size_t i = 0; i < table.size(); ++i) {
    auto v = table.get(i);
    if (!v) invariant::fail_internal_invariant("packed row id was validated to cover every state");
    for (size_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(*v >> (8 * k)));
  }
}

// ---- Fast layouts ----

FastTokenizerLayout fast_layout(const Tokenizer& t, const DFA& dfa) {
  FastTokenizerLayout l;
  for (const auto& s : dfa.states()) {
    l.transitions += s.transitions.size();
    l.epsilons += s.epsilon_targets.size();
    l.finalizers += s.finalizers.count_ones();
    l.futures += s.possible_future_group_ids.count_ones();
  }
  l.states = dfa.num_states();
  l.terminals = t.num_terminals();
  l.state_id_width = l.states <= 65536 ? 2 : 4;
  l.terminal_id_width = l.terminals <= 65536 ? 2 : 4;
  l.total_len = 48 + 16 * l.states + l.transitions + (l.transitions + l.epsilons) * l.state_id_width +
                32 * uint64_t{l.terminals} + (l.finalizers + l.futures) * l.terminal_id_width;
  return l;
}

std::optional<FastTokenizerLayout> fast_layout_for_write(const Tokenizer& t) {
  if (!t.compressed_transition_segments().empty() || !t.packed_compressed_transition_segments().empty()) {
    return std::nullopt;
  }
  if (t.has_states_outside_dfa()) return fast_layout(t, t.materialized_dfa());
  return fast_layout(t, t.dfa());
}

std::optional<std::string> write_fast_bytes_with_layout(const Tokenizer& t, const FastTokenizerLayout& layout,
                                                        std::span<uint8_t> buffer) {
  if (!t.compressed_transition_segments().empty() || !t.packed_compressed_transition_segments().empty()) {
    return std::string("direct fast tokenizer write requires materialized transitions");
  }
  if (t.has_states_outside_dfa()) return write_for_dfa(t, t.materialized_dfa(), layout, buffer, false);
  return write_for_dfa(t, t.dfa(), layout, buffer, false);
}

std::vector<uint8_t> to_fast_bytes(const Tokenizer& t) {
  // Packed metadata lives outside the automaton too, so it is materialised
  // as well (writing the placeholder automaton would lose it).
  const bool mat = needs_materialized(t) || t.packed_runtime_metadata() != nullptr;
  const DFA copy = mat ? t.materialized_dfa() : DFA();
  const DFA& dfa = mat ? copy : t.dfa();
  const auto layout = fast_layout(t, dfa);
  std::vector<uint8_t> out(static_cast<size_t>(layout.total_len));
  if (write_for_dfa(t, dfa, layout, out, false)) {
    invariant::fail_internal_invariant("exact fast tokenizer layout should always write successfully");
  }
  return out;
}

std::vector<uint8_t> to_fast_bytes_with_packed_metadata(const Tokenizer& t) {
  const bool mat = needs_materialized(t) || t.packed_runtime_metadata() != nullptr;
  const DFA copy = mat ? t.materialized_dfa() : DFA();
  const DFA& dfa = mat ? copy : t.dfa();
  const auto layout = fast_layout(t, dfa);
  std::vector<uint8_t> out(static_cast<size_t>(prefix_len(layout)));
  if (write_for_dfa(t, dfa, layout, out, true)) {
    invariant::fail_internal_invariant("exact TKF3 transition-prefix layout should always write successfully");
  }
  std::memcpy(out.data(), "TKF3", 4);
  if (t.scalar_deterministic_dispatch_known_true()) out[30] |= 1;
  RowDedup fin, fut;
  std::vector<uint32_t> eps_states, eps_offs{0}, eps_targets;
  const auto& states = dfa.states();
  for (uint32_t s = 0; s < states.size(); ++s) {
    std::vector<uint32_t> f, u;
    for (uint64_t x : states[s].finalizers.iter()) f.push_back(static_cast<uint32_t>(x));
    for (uint64_t x : states[s].possible_future_group_ids.iter()) u.push_back(static_cast<uint32_t>(x));
    fin.add(std::move(f));
    fut.add(std::move(u));
    if (!states[s].epsilon_targets.empty()) {
      eps_states.push_back(s);
      eps_targets.insert(eps_targets.end(), states[s].epsilon_targets.begin(), states[s].epsilon_targets.end());
      eps_offs.push_back(static_cast<uint32_t>(eps_targets.size()));
    }
  }
  util::RecordWriter w(out);
  auto rows = [&](const std::vector<std::vector<uint32_t>>& r) {
    w.len(r.size());
    for (const auto& row : r) write_u32_list(w, row);
  };
  rows(fin.rows);
  write_u32_list(w, fin.ids);
  rows(fut.rows);
  write_u32_list(w, fut.ids);
  write_u32_list(w, eps_states);
  write_u32_list(w, eps_offs);
  write_u32_list(w, eps_targets);
  return out;
}

void mark_fast_wire_scalar_deterministic_dispatch(std::vector<uint8_t>& bytes) {
  if (bytes.size() <= 30 || !magic_is(bytes, "TKF3")) {
    invariant::fail_internal_invariant("scalar-dispatch fast-wire flag requires a TKF3 payload");
  }
  bytes[30] |= 1;
}

std::expected<Tokenizer, std::string> from_fast_bytes(std::span<const uint8_t> bytes) {
  return read_fast(bytes, nullptr, 0);
}

std::expected<Tokenizer, std::string> from_fast_bytes_backed(std::span<const uint8_t> bytes,
                                                             const ArtifactBacking& backing,
                                                             size_t backing_offset) {
  size_t end = 0;
  if (__builtin_add_overflow(backing_offset, bytes.size(), &end)) return Text("fast tokenizer backing range overflow");
  if (!backing || end > backing->size()) return Text("fast tokenizer section is outside artifact backing");
  if (bytes.data() != backing->data() + backing_offset) {
    return Text("fast tokenizer section does not match artifact backing");
  }
  return read_fast(bytes, backing, backing_offset);
}

}  // namespace zorvane::lexer::wire

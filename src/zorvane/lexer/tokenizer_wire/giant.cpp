// The giant tokenizer layout "TKS3" (compressed segments as delta rows,
// metadata as deduplicated rows) and the compaction of large segmented
// tokenizers into the same packed tables.
#include <fmt/format.h>

#include <chrono>
#include <cstring>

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

size_t row_id_width(uint64_t rows) { return rows <= 256 ? 1 : rows <= 65536 ? 2 : 4; }

template <class T>
void put(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

template <class T>
void put_all(std::vector<uint8_t>& out, std::span<const T> v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// Exactly `w` words of a set: its own words, cut or padded with zeros.
void put_words(std::vector<uint8_t>& out, const BitSet& set, size_t w) {
  const auto words = set.words();
  for (size_t k = 0; k < w; ++k) put<uint64_t>(out, k < words.size() ? words[k] : 0);
}

// Distinct sets numbered in order of first use.
struct SetRows {
  absl::flat_hash_map<std::vector<uint64_t>, uint32_t> index;
  std::vector<const BitSet*> rows;
  std::vector<uint32_t> ids;
  bool add(const BitSet& set) {
    std::vector<uint64_t> key(set.words().begin(), set.words().end());
    while (!key.empty() && key.back() == 0) key.pop_back();
    auto [it, fresh] = index.try_emplace(std::move(key), static_cast<uint32_t>(rows.size()));
    if (fresh) {
      if (rows.size() > 0xFFFFFFFFull) return false;
      rows.push_back(&set);
    }
    ids.push_back(it->second);
    return true;
  }
};

struct Header {
  uint32_t g, s, r, residual_transitions;
  uint64_t total;
  uint32_t k, finalizer_rows, future_rows, epsilon_states, epsilon_targets;
  uint8_t finalizer_width, future_width, flags;
};

void put_header(std::vector<uint8_t>& out, const Header& h) {
  out.insert(out.end(), {'T', 'K', 'S', '3'});
  put(out, h.g);
  put(out, h.s);
  put(out, h.r);
  put(out, h.residual_transitions);
  put(out, h.total);
  put(out, h.k);
  put(out, h.finalizer_rows);
  put(out, h.future_rows);
  put(out, h.epsilon_states);
  put(out, h.epsilon_targets);
  out.insert(out.end(), {h.finalizer_width, h.future_width, h.flags, 0});
}

// One segment's header and tables; false when a count does not fit.
bool put_segment(std::vector<uint8_t>& out, const PackedCompressedTransitionSegment& seg) {
  const size_t classes = seg.class_members->size();
  if (classes > 65535 || classes == 0 || seg.state_count == 0 || seg.row_offsets->empty()) return false;
  const uint64_t rows = seg.row_offsets->size() - 1;
  const uint64_t entries = seg.row_offsets->back();
  if (seg.expanded_transition_count > 0xFFFFFFFFull || rows > 0xFFFFFFFFull ||
      seg.overflow_indices->size() > 0xFFFFFFFFull || seg.classes.size() != entries || seg.deltas.size() != entries) {
    return false;
  }
  const size_t w = row_id_width(rows);
  put<uint32_t>(out, seg.state_offset);
  put<uint32_t>(out, seg.state_count);
  put<uint32_t>(out, static_cast<uint32_t>(seg.expanded_transition_count));
  put<uint32_t>(out, static_cast<uint32_t>(rows));
  put<uint32_t>(out, static_cast<uint32_t>(entries));
  put<uint32_t>(out, static_cast<uint32_t>(seg.overflow_indices->size()));
  put<uint16_t>(out, static_cast<uint16_t>(classes));
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(0);
  const auto map = seg.byte_to_class.slice();
  if (map.size() != 256) return false;
  out.insert(out.end(), map.begin(), map.end());
  write_packed_row_ids_any(out, seg.row_ids, w);
  put_all<uint32_t>(out, *seg.row_offsets);
  const auto cls = seg.classes.slice();
  out.insert(out.end(), cls.begin(), cls.end());
  if (auto raw = seg.deltas.backed_le_bytes()) {
    out.insert(out.end(), raw->begin(), raw->end());
  } else {
    for (size_t e = 0; e < entries; ++e) {
      auto v = seg.deltas.get(e);
      if (!v) invariant::fail_internal_invariant("packed delta row must cover every entry");
      put<int16_t>(out, *v);
    }
  }
  put_all<uint32_t>(out, *seg.overflow_indices);
  put_all<int32_t>(out, *seg.overflow_deltas);
  return true;
}

// Source A: the tokenizer's compressed segments and its automaton.
std::optional<std::vector<uint8_t>> huge_from_segments(const Tokenizer& t) {
  if (t.packed_runtime_transitions() || t.packed_runtime_metadata()) return std::nullopt;
  const DFA& dfa = t.dfa();
  const auto& segs = t.compressed_transition_segments();
  const uint64_t s = dfa.num_states();
  if (s > 0xFFFFFFFFull) return std::nullopt;
  const uint32_t r = segs.front().state_offset;
  uint64_t expected = r;
  std::vector<PackedCompressedTransitionSegment> packed;
  for (const auto& seg : segs) {
    if (seg.state_offset != expected) return std::nullopt;
    expected += seg.state_count;
    auto build = packed_segment_build(seg);
    if (!build) return std::nullopt;
    packed.push_back(packed_segment_from_build(seg, std::move(*build)));
  }
  if (expected != s) return std::nullopt;
  SetRows fin, fut;
  std::vector<uint32_t> eps_states, eps_offsets{0}, eps_targets;
  for (uint32_t i = 0; i < s; ++i) {
    const auto& st = dfa.states()[i];
    if (!fin.add(st.finalizers) || !fut.add(st.possible_future_group_ids)) return std::nullopt;
    if (!st.epsilon_targets.empty()) {
      eps_states.push_back(i);
      eps_targets.insert(eps_targets.end(), st.epsilon_targets.begin(), st.epsilon_targets.end());
      if (eps_targets.size() > 0xFFFFFFFFull - 1) return std::nullopt;
      eps_offsets.push_back(static_cast<uint32_t>(eps_targets.size()));
    }
  }
  uint64_t residual = 0;
  for (uint32_t i = 0; i < r; ++i) residual += dfa.states()[i].transitions.size();
  if (residual > 0xFFFFFFFFull) return std::nullopt;
  uint64_t total = residual;
  for (const auto& seg : segs) total += seg.expanded_transition_count;
  const uint32_t g = t.num_terminals();
  const size_t w = (size_t{g} + 63) / 64;
  Header h{g, static_cast<uint32_t>(s), r, static_cast<uint32_t>(residual), total, static_cast<uint32_t>(segs.size()),
           static_cast<uint32_t>(fin.rows.size()), static_cast<uint32_t>(fut.rows.size()),
           static_cast<uint32_t>(eps_states.size()), static_cast<uint32_t>(eps_targets.size()),
           static_cast<uint8_t>(row_id_width(fin.rows.size())), static_cast<uint8_t>(row_id_width(fut.rows.size())),
           static_cast<uint8_t>(t.scalar_deterministic_dispatch_known_true() ? 1 : 0)};
  std::vector<uint8_t> out;
  put_header(out, h);
  const auto& groups = dfa.group_id_to_u8set();
  for (uint32_t k = 0; k < g; ++k) put_u8set(out, k < groups.size() ? groups[k] : U8Set());
  uint64_t running = 0;
  put<uint32_t>(out, 0);
  for (uint32_t i = 0; i < r; ++i) {
    running += dfa.states()[i].transitions.size();
    put<uint32_t>(out, static_cast<uint32_t>(running));
  }
  for (uint32_t i = 0; i < r; ++i) {
    for (const auto& e : dfa.states()[i].transitions.entries()) out.push_back(e.first);
  }
  for (uint32_t i = 0; i < r; ++i) {
    for (const auto& e : dfa.states()[i].transitions.entries()) put<uint32_t>(out, e.second);
  }
  for (const BitSet* row : fin.rows) put_words(out, *row, w);
  for (const BitSet* row : fut.rows) put_words(out, *row, w);
  write_packed_row_ids(out, fin.ids, h.finalizer_width);
  write_packed_row_ids(out, fut.ids, h.future_width);
  put_all<uint32_t>(out, eps_states);
  put_all<uint32_t>(out, eps_offsets);
  put_all<uint32_t>(out, eps_targets);
  for (const auto& seg : packed) {
    if (!put_segment(out, seg)) return std::nullopt;
  }
  return out;
}

// Source B: packed metadata and packed compressed segments (a compacted or
// loaded tokenizer), written without expanding anything.
std::optional<std::vector<uint8_t>> huge_from_packed_runtime(const Tokenizer& t) {
  const auto* meta = t.packed_runtime_metadata().get();
  const auto& segs = t.packed_compressed_transition_segments();
  const uint64_t m = meta->state_count;
  if (m < t.dfa().num_states() || meta->finalizer_row_ids.size() != m || meta->future_row_ids.size() != m) {
    return std::nullopt;
  }
  const uint32_t r = segs.front().state_offset;
  uint64_t expected = r;
  for (const auto& seg : segs) {
    if (seg.state_offset != expected) return std::nullopt;
    expected += seg.state_count;
  }
  if (expected != m) return std::nullopt;
  // Residual rows: packed rows of exactly R states, or the automaton's.
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> targets;
  if (const auto* p = t.packed_runtime_transitions().get()) {
    if (p->row_count() != r) return std::nullopt;
    const auto all = p->bytes.slice();
    for (uint32_t i = 0; i < r; ++i) {
      auto range = p->row_range(i);
      if (!range) return std::nullopt;
      for (uint32_t j = range->first; j < range->second; ++j) {
        bytes.push_back(all[j]);
        targets.push_back(*p->targets.get(j));
      }
      if (bytes.size() > 0xFFFFFFFFull) return std::nullopt;
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
    }
  } else {
    const auto& states = t.dfa().states();
    for (uint32_t i = 0; i < r; ++i) {
      if (i < states.size()) {
        for (const auto& e : states[i].transitions.entries()) {
          bytes.push_back(e.first);
          targets.push_back(e.second);
        }
      }
      if (bytes.size() > 0xFFFFFFFFull) return std::nullopt;
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
    }
  }
  uint64_t total = bytes.size();
  for (const auto& seg : segs) total += seg.expanded_transition_count;
  const uint32_t g = t.num_terminals();
  const size_t w = (size_t{g} + 63) / 64;
  const auto& fin_rows = *meta->finalizer_rows;
  const auto& fut_rows = *meta->future_rows;
  const auto eps_states = meta->epsilon_states ? *meta->epsilon_states : std::vector<uint32_t>{};
  const auto eps_offsets = meta->epsilon_offsets ? *meta->epsilon_offsets : std::vector<uint32_t>{0};
  const auto eps_targets = meta->epsilon_target_values ? *meta->epsilon_target_values : std::vector<uint32_t>{};
  if (fin_rows.size() > 0xFFFFFFFFull || fut_rows.size() > 0xFFFFFFFFull || eps_targets.size() > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  Header h{g, static_cast<uint32_t>(m), r, static_cast<uint32_t>(bytes.size()), total, static_cast<uint32_t>(segs.size()),
           static_cast<uint32_t>(fin_rows.size()), static_cast<uint32_t>(fut_rows.size()),
           static_cast<uint32_t>(eps_states.size()), static_cast<uint32_t>(eps_targets.size()),
           static_cast<uint8_t>(row_id_width(fin_rows.size())), static_cast<uint8_t>(row_id_width(fut_rows.size())),
           static_cast<uint8_t>(t.scalar_deterministic_dispatch_known_true() ? 1 : 0)};
  std::vector<uint8_t> out;
  put_header(out, h);
  const auto& groups = t.dfa().group_id_to_u8set();
  for (uint32_t k = 0; k < g; ++k) put_u8set(out, k < groups.size() ? groups[k] : U8Set());
  put_all<uint32_t>(out, offsets);
  out.insert(out.end(), bytes.begin(), bytes.end());
  put_all<uint32_t>(out, targets);
  for (const auto& row : fin_rows) put_words(out, row, w);
  for (const auto& row : fut_rows) put_words(out, row, w);
  write_packed_row_ids_any(out, meta->finalizer_row_ids, h.finalizer_width);
  write_packed_row_ids_any(out, meta->future_row_ids, h.future_width);
  put_all<uint32_t>(out, eps_states);
  put_all<uint32_t>(out, eps_offsets);
  put_all<uint32_t>(out, eps_targets);
  for (const auto& seg : segs) {
    if (!put_segment(out, seg)) return std::nullopt;
  }
  return out;
}

struct GiantCursor {
  std::span<const uint8_t> in;
  size_t pos = 0;

  std::expected<size_t, std::string> end_of(uint64_t count, size_t width, const char* truncated) const {
    uint64_t bytes = 0, end = 0;
    if (__builtin_mul_overflow(count, uint64_t{width}, &bytes)) return Text("giant vector overflow");
    if (__builtin_add_overflow(uint64_t{pos}, bytes, &end)) return Text("giant tokenizer offset overflow");
    if (end > in.size()) return Text(truncated);
    return static_cast<size_t>(end);
  }
  template <class T>
  std::expected<std::vector<T>, std::string> vec(uint64_t n, const char* truncated = "truncated giant tokenizer vector") {
    auto end = end_of(n, sizeof(T), truncated);
    if (!end) return Text(end.error());
    std::vector<T> out(static_cast<size_t>(n));
    if (n) std::memcpy(out.data(), in.data() + pos, out.size() * sizeof(T));
    pos = *end;
    return out;
  }
  template <class T>
  std::expected<T, std::string> one(const char* truncated) {
    auto end = end_of(1, sizeof(T), truncated);
    if (!end) return Text(end.error());
    T v;
    std::memcpy(&v, in.data() + pos, sizeof(T));
    pos = *end;
    return v;
  }
};

bool monotone_from_zero(const std::vector<uint32_t>& offs, uint64_t end) {
  if (offs.empty() || offs[0] != 0 || offs.back() != end) return false;
  for (size_t i = 1; i < offs.size(); ++i) {
    if (offs[i] < offs[i - 1]) return false;
  }
  return true;
}

// The rows of a metadata table as bit sets of G bits.
std::expected<std::shared_ptr<const std::vector<BitSet>>, std::string> read_set_rows(GiantCursor& c, uint32_t rows,
                                                                                   uint32_t g) {
  const size_t w = (size_t{g} + 63) / 64;
  auto end = c.end_of(uint64_t{rows} * w, 8, "truncated giant tokenizer metadata");
  if (!end) return Text(end.error());
  auto out = std::make_shared<std::vector<BitSet>>();
  out->reserve(rows);
  std::vector<uint64_t> words(w);
  for (uint32_t i = 0; i < rows; ++i) {
    if (w) std::memcpy(words.data(), c.in.data() + c.pos + i * w * 8, w * 8);
    // Mended: a bit at or past G would name a terminal that does not exist.
    auto set = BitSet::from_dense_words(g, words);
    if (!set) return Text("giant tokenizer metadata row names a terminal beyond the terminal count");
    out->push_back(std::move(*set));
  }
  c.pos = *end;
  return std::shared_ptr<const std::vector<BitSet>>(std::move(out));
}

std::expected<Tokenizer, std::string> read_huge(std::span<const uint8_t> bytes, const ArtifactBacking& backing,
                                                size_t backing_offset) {
  const bool profile = util::switches::profile_serialization();
  const auto start = Clock::now();
  if (bytes.size() < 52 || std::memcmp(bytes.data(), "TKS3", 4) != 0) return Text("invalid giant tokenizer header");
  auto u32_at = [&](size_t p) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + p, 4);
    return v;
  };
  const uint32_t g = u32_at(4), s = u32_at(8), r = u32_at(12), residual = u32_at(16);
  uint64_t total;
  std::memcpy(&total, bytes.data() + 20, 8);
  const uint32_t k = u32_at(28), fin_rows = u32_at(32), fut_rows = u32_at(36), eps_states_n = u32_at(40),
                 eps_targets_n = u32_at(44);
  const uint8_t fw = bytes[48], uw = bytes[49], flags = bytes[50];
  auto width_ok = [](uint8_t w) { return w == 1 || w == 2 || w == 4; };
  if (!width_ok(fw) || !width_ok(uw) || flags > 1 || bytes[51] != 0) return Text("invalid giant tokenizer row-id widths");
  if (s == 0 || r > s) return Text("invalid giant tokenizer dimensions");
  GiantCursor c{bytes, 52};
  auto groups_end = c.end_of(g, 32, "truncated giant tokenizer groups");
  if (!groups_end) return Text(groups_end.error());
  std::vector<U8Set> groups;
  groups.reserve(g);
  for (uint32_t i = 0; i < g; ++i) groups.push_back(get_u8set(bytes.data() + c.pos + 32 * size_t{i}));
  c.pos = *groups_end;
  auto res_offsets = c.vec<uint32_t>(uint64_t{r} + 1);
  if (!res_offsets) return Text(res_offsets.error());
  if (!monotone_from_zero(*res_offsets, residual)) return Text("invalid giant tokenizer residual offsets");
  auto res_bytes = c.vec<uint8_t>(residual, "truncated giant tokenizer residual bytes");
  if (!res_bytes) return Text(res_bytes.error());
  auto res_targets = c.vec<uint32_t>(residual);
  if (!res_targets) return Text(res_targets.error());
  for (uint32_t t : *res_targets) {
    if (t >= s) return Text("giant tokenizer residual target out of range");
  }
  // Mended: stepping bisects a residual row, so its bytes must ascend.
  if (check_rows_ascending(*res_offsets, *res_bytes)) return Text("giant tokenizer residual bytes are not sorted unique");
  auto fin = read_set_rows(c, fin_rows, g);
  if (!fin) return Text(fin.error());
  auto fut = read_set_rows(c, fut_rows, g);
  if (!fut) return Text(fut.error());
  auto fin_ids = read_packed_row_ids(bytes, c.pos, s, fw, backing, backing_offset);
  if (!fin_ids) return Text(fin_ids.error());
  auto fut_ids = read_packed_row_ids(bytes, c.pos, s, uw, backing, backing_offset);
  if (!fut_ids) return Text(fut_ids.error());
  const auto ids_start = Clock::now();
  if (!fin_ids->all_lt(fin_rows) || !fut_ids->all_lt(fut_rows)) return Text("giant tokenizer metadata row id out of range");
  if (profile) util::ProfileLine("tks3").ms("meta_ids_validate_ms", util::elapsed_ms(ids_start)).emit();
  auto eps_states = c.vec<uint32_t>(eps_states_n);
  if (!eps_states) return Text(eps_states.error());
  auto eps_offsets = c.vec<uint32_t>(uint64_t{eps_states_n} + 1);
  if (!eps_offsets) return Text(eps_offsets.error());
  auto eps_targets = c.vec<uint32_t>(eps_targets_n);
  if (!eps_targets) return Text(eps_targets.error());
  bool eps_ok = monotone_from_zero(*eps_offsets, eps_targets_n);
  for (size_t i = 0; eps_ok && i < eps_states->size(); ++i) {
    eps_ok = (*eps_states)[i] < s && (i == 0 || (*eps_states)[i] > (*eps_states)[i - 1]);
  }
  for (uint32_t t : *eps_targets) eps_ok = eps_ok && t < s;
  if (!eps_ok) return Text("invalid giant tokenizer epsilon metadata");

  std::vector<PackedCompressedTransitionSegment> segs;
  uint64_t expected = r, expanded_sum = 0;
  for (uint32_t seg_i = 0; seg_i < k; ++seg_i) {
    const auto seg_start = Clock::now();
    uint32_t head[6];
    for (auto& v : head) {
      auto x = c.one<uint32_t>("truncated giant tokenizer");
      if (!x) return Text(x.error());
      v = *x;
    }
    const auto [offset, count, expanded, rows, entries, overflows] =
        std::tuple{head[0], head[1], head[2], head[3], head[4], head[5]};
    auto class_count = c.one<uint16_t>("truncated giant segment class count");
    if (!class_count) return Text(class_count.error());
    auto wr = c.one<uint16_t>("truncated giant segment row width");
    if (!wr) return Text(wr.error());
    const uint8_t width = static_cast<uint8_t>(*wr & 0xFF), reserved = static_cast<uint8_t>(*wr >> 8);
    if (offset != expected || count == 0 || *class_count == 0 || *class_count > 255 || !width_ok(width) ||
        reserved != 0) {
      return Text("invalid giant tokenizer segment header");
    }
    if (uint64_t{offset} + count > 0xFFFFFFFFull) return Text("giant tokenizer state range overflow");
    auto map_end = c.end_of(256, 1, "truncated giant tokenizer byte classes");
    if (!map_end) return Text(map_end.error());
    const size_t map_pos = c.pos;
    for (size_t b = 0; b < 256; ++b) {
      const uint8_t v = bytes[map_pos + b];
      if (v != 255 && v >= *class_count) return Text("giant tokenizer byte class out of range");
    }
    c.pos = *map_end;
    auto row_ids = read_packed_row_ids(bytes, c.pos, count, width, backing, backing_offset);
    if (!row_ids) return Text(row_ids.error());
    auto row_offsets = c.vec<uint32_t>(uint64_t{rows} + 1);
    if (!row_offsets) return Text(row_offsets.error());
    if (!monotone_from_zero(*row_offsets, entries)) return Text("invalid giant tokenizer transition dictionary offsets");
    auto classes_end = c.end_of(entries, 1, "truncated giant tokenizer transition classes");
    if (!classes_end) return Text(classes_end.error());
    const size_t classes_pos = c.pos;
    const auto cls = bytes.subspan(classes_pos, entries);
    for (uint8_t v : cls) {
      if (v >= *class_count) return Text("giant tokenizer transition class out of range");
    }
    // Mended: lookups bisect a row's classes, so they must strictly ascend.
    if (check_rows_ascending(*row_offsets, cls)) return Text("giant tokenizer transition classes are not sorted unique");
    c.pos = *classes_end;
    auto deltas_end = c.end_of(entries, 2, "truncated giant tokenizer deltas");
    if (!deltas_end) return Text(deltas_end.error());
    const size_t deltas_pos = c.pos;
    c.pos = *deltas_end;
    auto ov_idx = c.vec<uint32_t>(overflows);
    if (!ov_idx) return Text(ov_idx.error());
    auto ov_d = c.vec<int32_t>(overflows);
    if (!ov_d) return Text(ov_d.error());

    PackedCompressedTransitionSegment seg;
    seg.state_offset = offset;
    seg.state_count = count;
    auto members = std::make_shared<std::vector<std::vector<uint8_t>>>(*class_count);
    for (int b = 0; b < 256; ++b) {
      const uint8_t v = bytes[map_pos + b];
      if (v != 255) (*members)[v].push_back(static_cast<uint8_t>(b));
    }
    auto shared_members = std::make_shared<std::vector<SharedByteList>>();
    for (auto& m : *members) shared_members->push_back(std::make_shared<const std::vector<uint8_t>>(std::move(m)));
    seg.class_members = std::move(shared_members);
    seg.row_ids = std::move(*row_ids);
    seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(*row_offsets));
    if (backing) {
      seg.byte_to_class = PackedRuntimeBytes::backed({backing, backing_offset + map_pos, 256});
      seg.classes = PackedRuntimeBytes::backed({backing, backing_offset + classes_pos, entries});
      seg.deltas = PackedI16Values::backed({backing, backing_offset + deltas_pos, entries});
    } else {
      seg.byte_to_class = PackedRuntimeBytes::owned({bytes.begin() + map_pos, bytes.begin() + map_pos + 256});
      seg.classes = PackedRuntimeBytes::owned({cls.begin(), cls.end()});
      std::vector<int16_t> d(entries);
      if (entries) std::memcpy(d.data(), bytes.data() + deltas_pos, size_t{entries} * 2);
      seg.deltas = PackedI16Values::owned(std::move(d));
    }
    seg.overflow_indices = std::make_shared<const std::vector<uint32_t>>(std::move(*ov_idx));
    seg.overflow_deltas = std::make_shared<const std::vector<int32_t>>(std::move(*ov_d));
    seg.expanded_transition_count = expanded;

    // Delta extrema per row; sentinels resolve through the overflow table.
    const auto extrema_start = Clock::now();
    const auto& offs = *seg.row_offsets;
    std::vector<int64_t> lo(rows, 0), hi(rows, 0);
    const auto& idx = *seg.overflow_indices;
    size_t p = 0;
    for (uint32_t row = 0; row < rows; ++row) {
      if (offs[row] < offs[row + 1]) {
        lo[row] = INT32_MAX;
        hi[row] = INT32_MIN;
      }
      for (uint32_t e = offs[row]; e < offs[row + 1]; ++e) {
        int64_t d;
        if (backing) {
          // Strict scan: the overflow table names exactly the sentinels.
          const int16_t raw = *seg.deltas.get(e);
          if (raw != -32768) {
            if (p < idx.size() && idx[p] == e) return Text("invalid giant tokenizer overflow table");
            d = raw;
          } else {
            if (p >= idx.size()) return Text("missing giant tokenizer overflow record");
            if (idx[p] != e) return Text("invalid giant tokenizer overflow table");
            if (p >= seg.overflow_deltas->size()) return Text("missing giant tokenizer overflow delta");
            d = (*seg.overflow_deltas)[p++];
          }
        } else {
          auto v = seg.delta(e);
          if (!v) return Text("invalid giant tokenizer row delta");
          d = *v;
        }
        lo[row] = std::min(lo[row], d);
        hi[row] = std::max(hi[row], d);
      }
    }
    if (backing && p != idx.size()) return Text("unused giant tokenizer overflow record");
    if (profile) {
      util::ProfileLine("tks3").kv("segment", offset).ms("delta_extrema_ms", util::elapsed_ms(extrema_start)).emit();
    }
    const auto rows_start = Clock::now();
    // Mended: the stored expanded count is checked against the rows, since
    // transition counting trusts it.
    std::vector<uint64_t> row_bytes(rows, 0);
    for (uint32_t row = 0; row < rows; ++row) {
      for (uint32_t e = offs[row]; e < offs[row + 1]; ++e) row_bytes[row] += (*seg.class_members)[cls[e]]->size();
    }
    uint64_t counted = 0;
    for (uint32_t i = 0; i < count; ++i) {
      auto row = seg.row_ids.get(i);
      if (!row || *row >= rows || int64_t{i} + lo[*row] < 0 || int64_t{i} + hi[*row] >= int64_t{count}) {
        return Text("giant tokenizer transition row or target out of range");
      }
      counted += row_bytes[*row];
    }
    if (counted != expanded) return Text("giant tokenizer segment transition count does not match its rows");
    if (profile) {
      util::ProfileLine("tks3").kv("segment", offset).ms("row_ids_validate_ms", util::elapsed_ms(rows_start)).emit();
      util::ProfileLine("tks3").kv("segment", offset).ms("total_segment_ms", util::elapsed_ms(seg_start)).emit();
    }
    expected = uint64_t{offset} + count;
    expanded_sum += expanded;
    segs.push_back(std::move(seg));
  }
  if (expected != s || uint64_t{residual} + expanded_sum != total || c.pos != bytes.size()) {
    return Text("invalid giant tokenizer coverage or trailing bytes");
  }
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = s;
  meta->finalizer_row_ids = std::move(*fin_ids);
  meta->future_row_ids = std::move(*fut_ids);
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
  for (const auto& row : **fin) {
    std::vector<uint32_t> l;
    for (uint64_t x : row.iter()) l.push_back(static_cast<uint32_t>(x));
    lists->push_back(std::move(l));
  }
  meta->finalizer_lists = std::move(lists);
  meta->finalizer_rows = std::move(*fin);
  meta->future_rows = std::move(*fut);
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(*eps_states));
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(*eps_offsets));
  meta->epsilon_target_values = std::make_shared<const std::vector<uint32_t>>(std::move(*eps_targets));
  DFA dfa = DFA::new_(r);
  dfa.ensure_group_capacity(g);
  for (uint32_t i = 0; i < g; ++i) dfa.set_group_u8set(i, groups[i]);
  for (uint32_t i = 0; i < r; ++i) {
    dfa.overwrite_state_metadata(i, *meta->finalizer_set(i), *meta->future_set(i));
    for (uint32_t t : meta->epsilon_targets(i)) dfa.add_epsilon_transition(i, t);
  }
  auto rows = std::make_shared<PackedRuntimeTransitions>();
  rows->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(*res_offsets));
  rows->bytes = PackedRuntimeBytes::owned(std::move(*res_bytes));
  rows->targets = PackedUints::owned_u32(std::move(*res_targets));
  Tokenizer out = Tokenizer::from_packed_parts(std::move(dfa), g, std::move(rows), std::move(meta), {});
  out.set_packed_compressed_transition_segments(std::move(segs), total);
  if (flags == 1) out.preset_scalar_deterministic_dispatch();
  if (profile) util::ProfileLine("tks3").ms("total_ms", util::elapsed_ms(start)).emit();
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> build_huge_bytes(const Tokenizer& t) {
  if (!t.compressed_transition_segments().empty()) return huge_from_segments(t);
  if (t.packed_runtime_metadata() && !t.packed_compressed_transition_segments().empty()) {
    return huge_from_packed_runtime(t);
  }
  return std::nullopt;
}

std::expected<Tokenizer, std::string> from_huge_bytes(std::span<const uint8_t> bytes, const ArtifactBacking& backing,
                                                      size_t backing_offset) {
  return read_huge(bytes, backing, backing_offset);
}

bool compact_large_runtime(Tokenizer& t) {
  const auto& segs = t.compressed_transition_segments();
  if (segs.empty() || t.packed_runtime_metadata() || !t.packed_compressed_transition_segments().empty() ||
      t.num_terminals() > 128) {
    return false;
  }
  uint64_t covered = 0;
  for (const auto& seg : segs) covered += seg.state_count;
  if (covered < 100000) return false;
  std::vector<PackedCompressedTransitionSegment> packed;
  for (const auto& seg : segs) {
    auto build = packed_segment_build(seg);
    if (!build) return false;
    packed.push_back(packed_segment_from_build(seg, std::move(*build)));
  }
  // Sets of at most 128 terminals: two words are the whole key.
  const DFA& dfa = t.dfa();
  const uint32_t g = t.num_terminals();
  auto key_of = [](const BitSet& set) {
    const auto w = set.words();
    return std::pair<uint64_t, uint64_t>{w.size() > 0 ? w[0] : 0, w.size() > 1 ? w[1] : 0};
  };
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, uint32_t> fin_index, fut_index;
  std::vector<std::pair<uint64_t, uint64_t>> fin_keys, fut_keys;
  std::vector<uint32_t> fin_ids, fut_ids;
  for (const auto& st : dfa.states()) {
    for (auto [set, index, keys, ids] : {std::tuple{&st.finalizers, &fin_index, &fin_keys, &fin_ids},
                                         std::tuple{&st.possible_future_group_ids, &fut_index, &fut_keys, &fut_ids}}) {
      auto [it, fresh] = index->try_emplace(key_of(*set), static_cast<uint32_t>(keys->size()));
      if (fresh) {
        if (keys->size() > 0xFFFFFFFFull) return false;
        keys->push_back(it->first);
      }
      ids->push_back(it->second);
    }
  }
  auto sets_of = [&](const std::vector<std::pair<uint64_t, uint64_t>>& keys) {
    auto out = std::make_shared<std::vector<BitSet>>();
    for (auto [a, b] : keys) {
      BitSet set(g);
      for (uint32_t i = 0; i < g; ++i) {
        if (((i < 64 ? a >> i : b >> (i - 64)) & 1) != 0) set.set(i);
      }
      out->push_back(std::move(set));
    }
    return out;
  };
  std::vector<uint32_t> eps_states, eps_offsets{0}, eps_targets;
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    const auto& e = dfa.states()[s].epsilon_targets;
    if (e.empty()) continue;
    eps_states.push_back(s);
    eps_targets.insert(eps_targets.end(), e.begin(), e.end());
    if (eps_targets.size() > 0xFFFFFFFFull) return false;
    eps_offsets.push_back(static_cast<uint32_t>(eps_targets.size()));
  }
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = static_cast<uint32_t>(dfa.num_states());
  auto fin_rows = sets_of(fin_keys);
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
  for (const auto& row : *fin_rows) {
    std::vector<uint32_t> l;
    for (uint64_t x : row.iter()) l.push_back(static_cast<uint32_t>(x));
    lists->push_back(std::move(l));
  }
  meta->finalizer_lists = std::move(lists);
  meta->finalizer_rows = std::move(fin_rows);
  meta->future_rows = sets_of(fut_keys);
  meta->finalizer_row_ids = packed_row_ids_from_u32(std::move(fin_ids), fin_keys.size());
  meta->future_row_ids = packed_row_ids_from_u32(std::move(fut_ids), fut_keys.size());
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(eps_states));
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(eps_offsets));
  meta->epsilon_target_values = std::make_shared<const std::vector<uint32_t>>(std::move(eps_targets));
  t.install_packed_compressed_runtime(std::move(meta), std::move(packed));
  return true;
}

}  // namespace zorvane::lexer::wire

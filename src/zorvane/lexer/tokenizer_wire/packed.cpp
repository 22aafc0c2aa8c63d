// The packed tokenizer artifact: deduplicated byte rows, varint target rows
// (plain or zigzag deltas) and offset/value metadata; "TKP1" standalone.
#include <fmt/format.h>

#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer_wire/tokenizer_wire.hpp"
#include "zorvane/lexer/tokenizer_wire/wire_detail.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer::wire {

namespace {

using Clock = std::chrono::steady_clock;

size_t leb_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_leb(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t zigzag(int64_t d) { return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63); }

// The flat raw transition table whose size the raw-candidate line reports.
void report_raw_candidate(const DFA& dfa) {
  const auto start = Clock::now();
  const uint64_t states = dfa.num_states();
  uint64_t transitions = 0;
  for (const auto& s : dfa.states()) transitions += s.transitions.size();
  auto sat_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  auto sat_mul = [](uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; };
  const uint64_t cap = sat_add(sat_add(12, sat_mul(4, sat_add(states, 1))), sat_mul(5, transitions));
  std::vector<uint8_t> buf;
  buf.reserve(static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{1} << 32)));
  util::RecordWriter w(buf);
  w.raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("TRW1"), 4));
  w.u32(static_cast<uint32_t>(states));
  w.u32(static_cast<uint32_t>(transitions));
  uint64_t running = 0;
  w.u32(0);
  for (const auto& s : dfa.states()) {
    running += s.transitions.size();
    w.u32(running > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(running));
  }
  for (const auto& s : dfa.states()) {
    for (const auto& [b, t] : s.transitions.entries()) {
      w.u8(b);
      w.u32(t);
    }
  }
  util::ProfileLine("tokenizer_raw_candidate")
      .kv("states", states)
      .kv("transitions", transitions)
      .kv("bytes", buf.size())
      .ms("ms", util::elapsed_ms(start))
      .emit();
}

}  // namespace

void encode_targets(std::span<const uint32_t> targets, std::vector<uint8_t>& out) {
  size_t plain = 0, delta = 0;
  int64_t prev = 0;
  for (uint32_t t : targets) {
    plain += leb_len(t);
    delta += leb_len(zigzag(int64_t{t} - prev));
    prev = t;
  }
  const bool use_delta = !targets.empty() && delta < plain;
  out.push_back(use_delta ? 1 : 0);
  prev = 0;
  for (uint32_t t : targets) {
    if (use_delta) {
      put_leb(out, zigzag(int64_t{t} - prev));
      prev = t;
    } else {
      put_leb(out, t);
    }
  }
}

std::optional<std::string> decode_targets_into(std::span<const uint8_t> row, uint64_t count, uint64_t state_bound,
                                               std::vector<uint32_t>& out) {
  if (row.empty()) return std::string("missing packed tokenizer target mode");
  const uint8_t mode = row[0];
  size_t pos = 1;
  const size_t first = out.size();
  if (mode == 0) {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      for (int k = 0;; ++k) {
        if (pos >= row.size()) return std::string("truncated packed tokenizer target");
        const uint8_t b = row[pos++];
        if (k == 4 && b > 15) return std::string("overflowing packed tokenizer target");
        v |= uint64_t{b & 0x7Fu} << (7 * k);
        if ((b & 0x80) == 0) break;
      }
      out.push_back(static_cast<uint32_t>(v));
    }
  } else if (mode == 1) {
    int64_t prev = 0;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      for (int k = 0;; ++k) {
        if (pos >= row.size()) return std::string("truncated packed tokenizer target delta");
        const uint8_t b = row[pos++];
        if (k == 9 && b > 1) return std::string("overflowing packed tokenizer target delta");
        v |= uint64_t{b & 0x7Fu} << (7 * k);
        if ((b & 0x80) == 0) break;
      }
      const int64_t d = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
      int64_t next = 0;
      if (__builtin_add_overflow(prev, d, &next)) return std::string("overflowing packed tokenizer target");
      if (next < 0 || next > 0xFFFFFFFFll) return std::string("invalid packed tokenizer target");
      out.push_back(static_cast<uint32_t>(next));
      prev = next;
    }
  } else {
    return std::string("invalid packed tokenizer target mode");
  }
  if (pos != row.size()) return std::string("trailing bytes in packed tokenizer target row");
  for (size_t i = first; i < out.size(); ++i) {
    if (out[i] >= state_bound) return std::string("packed tokenizer transition target is out of range");
  }
  return std::nullopt;
}

Result<void> packed_serialize(const Tokenizer& t, util::RecordWriter& w) {
  const bool profile = util::switches::profile_serialization();
  const auto start = Clock::now();
  const DFA own_copy = t.has_states_outside_dfa() ? t.materialized_dfa() : DFA();
  const DFA& dfa = t.has_states_outside_dfa() ? own_copy : t.dfa();
  if (util::switches::profile_tokenizer_raw()) report_raw_candidate(dfa);
  auto fail = [](std::string m) { return std::unexpected(Error::serialization(std::move(m))); };

  std::vector<std::vector<uint8_t>> rows;
  absl::flat_hash_map<std::vector<uint8_t>, uint32_t> row_index;
  std::vector<uint32_t> row_ids;
  std::vector<uint32_t> target_offsets{0};
  std::vector<uint8_t> target_bytes;
  FlatTables flat;
  std::vector<uint8_t> row;
  std::vector<uint32_t> targets;
  for (const auto& st : dfa.states()) {
    row.clear();
    targets.clear();
    for (const auto& [b, tg] : st.transitions.entries()) {
      row.push_back(b);
      targets.push_back(tg);
    }
    auto [it, inserted] = row_index.try_emplace(row, static_cast<uint32_t>(rows.size()));
    if (inserted) {
      if (rows.size() > 0xFFFFFFFFull) return fail("number too large to fit in target type");
      rows.push_back(row);
    }
    row_ids.push_back(it->second);
    encode_targets(targets, target_bytes);
    auto off = offset(target_bytes.size(), "tokenizer target byte");
    if (!off) return fail(off.error());
    target_offsets.push_back(*off);
  }
  // Epsilon edges and terminal sets through the shared flattener (the
  // transition columns it builds are not written here).
  if (auto e = flatten_dfa(dfa, nullptr, flat, "tokenizer transition")) return fail(*e);
  if (dfa.num_states() > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  w.u32(t.num_terminals());
  w.u32(static_cast<uint32_t>(dfa.num_states()));
  write_groups_record(w, dfa);
  w.len(rows.size());
  for (const auto& r : rows) w.bytes(r);
  write_u32_list(w, row_ids);
  write_u32_list(w, target_offsets);
  w.bytes(target_bytes);
  write_metadata_lists(w, flat);
  w.len(0);  // the segment list is always written empty
  if (profile) {
    util::ProfileLine("tokenizer_encode")
        .kv("states", dfa.num_states())
        .kv("transition_rows", rows.size())
        .kv("target_bytes", target_bytes.size())
        .ms("ms", util::elapsed_ms(start))
        .emit();
  }
  return {};
}

Tokenizer packed_deserialize(util::RecordReader& r) {
  const bool profile = util::switches::profile_serialization();
  const auto start = Clock::now();
  const uint32_t terminals = r.u32();
  const uint32_t s = r.u32();
  auto groups = read_groups_record(r);
  const uint64_t row_count = r.len();
  std::vector<std::vector<uint8_t>> rows;
  rows.reserve(util::RecordReader::reserve_hint(row_count, 32));
  for (uint64_t i = 0; i < row_count; ++i) rows.push_back(r.bytes());
  auto row_ids = read_u32_list(r);
  auto target_offsets = read_u32_list(r);
  auto target_bytes = r.bytes();
  auto [epsilon_offsets, epsilon_targets, finalizer_offsets, finalizers, future_offsets, futures] =
      read_metadata_lists(r);
  auto segs = read_compressed_segments(r);
  const double artifact_ms = util::elapsed_ms(start);

  if (groups.size() != terminals) {
    util::fail_decode(fmt::format("packed tokenizer has {} group byte sets for {} terminals", groups.size(), terminals));
  }
  if (row_ids.size() != s) util::fail_decode("packed tokenizer byte-row id count differs from state count");
  auto check = [&](const std::vector<uint32_t>& offs, uint64_t count, size_t end, std::string_view name) {
    if (auto e = validate_offsets(offs, count, end, name)) util::fail_decode(*e);
  };
  check(target_offsets, row_ids.size(), target_bytes.size(), "transition target");
  check(epsilon_offsets, s, epsilon_targets.size(), "epsilon");
  check(finalizer_offsets, s, finalizers.size(), "finalizer");
  check(future_offsets, s, futures.size(), "future");
  for (uint32_t t : epsilon_targets) {
    if (t >= s) util::fail_decode("packed tokenizer epsilon target is out of range");
  }
  for (const auto* list : {&finalizers, &futures}) {
    for (uint32_t t : *list) {
      if (t >= groups.size()) util::fail_decode("packed tokenizer terminal is out of range");
    }
  }
  for (const auto& row : rows) {
    for (size_t j = 1; j < row.size(); ++j) {
      if (row[j] <= row[j - 1]) util::fail_decode("packed tokenizer byte row is not sorted unique");
    }
  }
  const auto transitions_start = Clock::now();
  uint64_t total = 0;
  for (uint32_t id : row_ids) {
    if (id >= rows.size()) util::fail_decode("packed tokenizer byte-row id is out of range");
    if (__builtin_add_overflow(total, rows[id].size(), &total)) util::fail_decode("packed tokenizer target count overflow");
  }
  // A row of n transitions takes at least n + 1 target bytes, so the total
  // is bounded by the input before anything is allocated at that size.
  if (total > target_bytes.size()) util::fail_decode("truncated packed tokenizer target");
  std::vector<uint32_t> byte_offsets;
  byte_offsets.reserve(static_cast<size_t>(s) + 1);
  byte_offsets.push_back(0);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(total));
  std::vector<uint32_t> targets;
  targets.reserve(static_cast<size_t>(total));
  for (uint32_t i = 0; i < s; ++i) {
    const auto& row = rows[row_ids[i]];
    bytes.insert(bytes.end(), row.begin(), row.end());
    if (bytes.size() > 0xFFFFFFFFull) util::fail_decode("packed tokenizer runtime byte count exceeds u32");
    byte_offsets.push_back(static_cast<uint32_t>(bytes.size()));
    const auto range = std::span<const uint8_t>(target_bytes).subspan(target_offsets[i], target_offsets[i + 1] - target_offsets[i]);
    if (auto e = decode_targets_into(range, row.size(), s, targets)) util::fail_decode(*e);
    if (targets.size() > 0xFFFFFFFFull) util::fail_decode("packed tokenizer runtime target count exceeds u32");
  }
  const double transitions_ms = util::elapsed_ms(transitions_start);
  // Mended: the segment list is checked like the compact reader's, since
  // stepping trusts every attached segment.
  if (auto e = check_attached_segments(segs, s)) util::fail_decode(*e);
  const auto dfa_start = Clock::now();
  DFA dfa = build_metadata_dfa(std::move(groups), terminals, s, epsilon_offsets, epsilon_targets, finalizer_offsets,
                               finalizers, future_offsets, futures);
  auto packed = std::make_shared<PackedRuntimeTransitions>();
  packed->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(byte_offsets));
  packed->bytes = PackedRuntimeBytes::owned(std::move(bytes));
  packed->targets = PackedUints::owned_u32(std::move(targets));
  Tokenizer out = Tokenizer::from_packed_parts(std::move(dfa), terminals, std::move(packed), nullptr, std::move(segs));
  if (profile) {
    util::ProfileLine("tokenizer_decode")
        .kv("states", s)
        .ms("artifact_ms", artifact_ms)
        .ms("transitions_ms", transitions_ms)
        .ms("dfa_ms", util::elapsed_ms(dfa_start))
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return out;
}

std::vector<uint8_t> to_packed_bytes(const Tokenizer& t) {
  std::vector<uint8_t> out{'T', 'K', 'P', '1'};
  util::RecordWriter w(out);
  if (!packed_serialize(t, w)) invariant::fail_internal_invariant("packed tokenizer serialization should succeed");
  return out;
}

}  // namespace zorvane::lexer::wire

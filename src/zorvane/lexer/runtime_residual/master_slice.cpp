#include "zorvane/lexer/runtime_residual/master_slice.hpp"

#include <algorithm>
#include <chrono>

#include "fmt/format.h"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/records.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime_store.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

uint64_t slice_atom_key(const SliceAtom& atom) {
  util::FxHasher h;
  h.add(atom.start);
  h.add(atom.class_count);
  h.add(256);
  h.add_bytes(atom.byte_to_class);
  h.add(atom.transitions.size());
  std::vector<uint8_t> entries(atom.transitions.size() * 4);
  for (size_t i = 0; i < atom.transitions.size(); ++i) {
    const uint32_t v = atom.transitions[i];
    for (int k = 0; k < 4; ++k) entries[4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  h.add_bytes(entries);
  h.add(atom.accepting.size());
  for (bool f : atom.accepting) h.add(f ? 1 : 0);
  h.add(atom.can_reach_accepting.size());
  for (bool f : atom.can_reach_accepting) h.add(f ? 1 : 0);
  return h.finish();
}

// ---- Compact DFA ----

std::optional<CompactResidualDfaArtifact> CompactResidualDfaArtifact::from_dfa(const DFA& dfa) {
  if (dfa.has_epsilon_transitions() || dfa.num_states() > 65535) return std::nullopt;
  CompactResidualDfaArtifact out;
  for (const U8Set& g : dfa.group_id_to_u8set()) out.byte_set.union_with(g);
  const size_t n = dfa.num_states();
  out.accepting_words.assign((n + 63) / 64, 0);
  out.future_words.assign((n + 63) / 64, 0);
  for (size_t s = 0; s < n; ++s) {
    const DFAState& st = dfa.states()[s];
    out.row_offsets.push_back(static_cast<uint32_t>(out.bytes.size()));
    if (!st.finalizers.is_empty()) out.accepting_words[s / 64] |= uint64_t{1} << (s % 64);
    if (!st.possible_future_group_ids.is_empty()) out.future_words[s / 64] |= uint64_t{1} << (s % 64);
    for (const auto& [b, t] : st.transitions) {
      if (t > 65535) return std::nullopt;
      out.bytes.push_back(b);
      out.targets.push_back(static_cast<uint16_t>(t));
    }
    if (out.bytes.size() > UINT32_MAX) return std::nullopt;
  }
  out.row_offsets.push_back(static_cast<uint32_t>(out.bytes.size()));
  out.state_count = static_cast<uint32_t>(n);
  return out;
}

std::optional<DFA> CompactResidualDfaArtifact::into_dfa() const {
  if (state_count == 0 || state_count > 65535) return std::nullopt;
  return DFA::new_from_compact_single_group(state_count, row_offsets, bytes, targets,
                                            accepting_words, future_words, byte_set);
}

// ---- Reduced oracle ----

std::optional<BoundedCodeIntersectionOracle> compact_liveness_oracle_from_master_slice_artifact(
    const VirtualResidualMasterSliceArtifact& a) {
  if (a.body.state_count == 0 || a.pattern.state_count == 0 ||
      a.pattern.state_count != a.pattern_states || a.body_productive.size() != a.body.state_count) {
    return std::nullopt;
  }
  // Crossing bounds (min > max) are what merging two envelopes builds; they
  // are read back like any other oracle. Only the row count must fit.
  if (a.rows == 0 || a.max != uint64_t{a.rows} - 1) return std::nullopt;
  if (a.prefix.empty() || a.suffix.empty()) return std::nullopt;
  if (a.suffix_accepting.len() != a.pattern.state_count) return std::nullopt;
  auto pattern = a.pattern.into_dfa();
  if (!pattern) return std::nullopt;
  auto body = a.body.into_dfa();
  if (!body) return std::nullopt;
  BoundedCodeIntersectionOracle o;
  o.pattern = std::make_shared<const DFA>(std::move(*pattern));
  o.body = std::make_shared<const DFA>(std::move(*body));
  o.body_productive = std::make_shared<const std::vector<bool>>(a.body_productive);
  o.prefix = std::make_shared<const std::vector<uint8_t>>(a.prefix);
  o.suffix = std::make_shared<const std::vector<uint8_t>>(a.suffix);
  o.min = a.min;
  o.max = a.max;
  o.suffix_accepting = a.suffix_accepting;
  o.completion_relations.resize(a.body.state_count);
  return o;
}

// ---- Runtime side ----

void VirtualResidualRuntime::prepare_master_slice_artifacts(const SliceAtom& atom,
                                                            uint16_t max_repeat) const {
  const uint64_t n = atom.accepting.size();
  uint64_t cells = 0;
  if (atom.can_reach_accepting.size() != n || max_repeat == 0 || n == 0 ||
      atom.class_count < 1 || atom.class_count > 256 || atom.start >= n ||
      __builtin_mul_overflow(atom.class_count, n, &cells) || atom.transitions.size() != cells ||
      atom.byte_to_class.size() != 256 || atom.accepting[atom.start]) {
    return;
  }
  for (uint8_t c : atom.byte_to_class) {
    if (c >= atom.class_count) return;
  }
  std::lock_guard<std::mutex> lock(store_->mutex);
  ResidualRuntimeStore& s = *store_;
  if (!s.liveness_oracle) return;
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  if (!s.body_boundary_future_by_completed) {
    const bool profile = util::switches::profile_dynamic_proof_phases();
    const auto start = std::chrono::steady_clock::now();
    auto table = o.body_boundary_future_sets();
    if (profile) {
      uint64_t rows = 0, words = 0, bits = 0;
      if (table) {
        rows = table->size();
        for (const BitSet& row : *table) {
          words += row.word_count();
          bits += row.count_ones();
        }
      }
      fmt::print(stderr,
                 "[zorvane/profile][virtual_radius_future_table_prep] terminal={} "
                 "pattern_states={} max={} built={} rows={} words={} raw_word_bytes={} "
                 "set_bits={} ms={:.3}\n",
                 terminal_, o.pattern_state_count(), o.max, table.has_value(), rows, words,
                 words * 8, bits,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    }
    if (table) {
      s.body_boundary_future_by_completed =
          std::make_shared<const std::vector<BitSet>>(std::move(*table));
    }
  }
  const uint64_t key = slice_atom_key(atom);
  auto exact_it = s.slice_atom_body_exact_cache.find(key);
  if (exact_it == s.slice_atom_body_exact_cache.end()) {
    exact_it = s.slice_atom_body_exact_cache.emplace(key, o.slice_atom_is_exact_body_code(atom)).first;
  }
  if (!exact_it->second) return;
  std::optional<BoundedCodeOracleCoordinate> x = BoundedCodeOracleCoordinate::start();
  for (uint8_t b : *o.prefix) {
    x = o.step_coordinate(*x, b);
    if (!x) return;
  }
  auto at_boundary = [](const BoundedCodeOracleCoordinate& c) {
    const auto* body = std::get_if<BoundedCodeEnvelopeState::Body>(&c.envelope.value);
    return body != nullptr && body->body_state == 0;
  };
  if (o.prefix->empty() || !at_boundary(*x)) return;
  std::optional<std::span<const BitSet>> table;
  if (s.body_boundary_future_by_completed) table = *s.body_boundary_future_by_completed;
  (void)o.uniform_slice_repeat_radius(*x, true, key, s.slice_atom_pattern_targets_cache, table,
                                      atom, max_repeat);
  for (int bi = 0; bi < 256; ++bi) {
    const uint8_t b = static_cast<uint8_t>(bi);
    const uint32_t t = atom.transitions[atom.class_count * atom.start + atom.byte_to_class[b]];
    if (t >= n || !atom.accepting[t]) continue;
    auto stepped = o.step_coordinate(*x, b);
    if (!stepped || !at_boundary(*stepped)) continue;
    (void)o.uniform_slice_repeat_radius(*stepped, true, key, s.slice_atom_pattern_targets_cache,
                                        table, atom, max_repeat);
    break;
  }
}

std::optional<VirtualResidualMasterSliceArtifact> VirtualResidualRuntime::master_slice_artifact()
    const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  const ResidualRuntimeStore& s = *store_;
  if (!s.liveness_oracle || !s.body_boundary_future_by_completed) return std::nullopt;
  const BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  const auto& table = *s.body_boundary_future_by_completed;
  const uint64_t p = o.pattern_state_count();
  if (o.max == UINT64_MAX || table.size() != o.max + 1) return std::nullopt;
  VirtualResidualMasterSliceArtifact a;
  for (const BitSet& row : table) {
    if (row.len() != p || row.word_count() != (p + 63) / 64) return std::nullopt;
    a.words.insert(a.words.end(), row.words().begin(), row.words().end());
  }
  auto pattern = CompactResidualDfaArtifact::from_dfa(*o.pattern);
  auto body = CompactResidualDfaArtifact::from_dfa(*o.body);
  if (!pattern || !body) return std::nullopt;
  if (p > UINT32_MAX || table.size() > UINT32_MAX) return std::nullopt;
  a.terminal = terminal_;
  a.root_state = root_state_;
  a.pattern = std::move(*pattern);
  a.body = std::move(*body);
  a.body_productive = *o.body_productive;
  a.prefix = *o.prefix;
  a.suffix = *o.suffix;
  a.min = o.min;
  a.max = o.max;
  a.suffix_accepting = o.suffix_accepting;
  a.pattern_states = static_cast<uint32_t>(p);
  a.rows = static_cast<uint32_t>(table.size());
  // Saved bytes must not depend on hash-map order: entries go out sorted.
  a.body_exact.assign(s.slice_atom_body_exact_cache.begin(), s.slice_atom_body_exact_cache.end());
  std::sort(a.body_exact.begin(), a.body_exact.end());
  for (const auto& [key, set] : s.slice_atom_pattern_targets_cache) {
    VirtualResidualMasterSliceArtifact::PatternTarget t{key.first, key.second, std::nullopt};
    if (set) t.words = std::vector<uint64_t>(set->words().begin(), set->words().end());
    a.pattern_targets.push_back(std::move(t));
  }
  std::sort(a.pattern_targets.begin(), a.pattern_targets.end(), [](const auto& x, const auto& y) {
    return std::tie(x.key, x.pattern_state) < std::tie(y.key, y.pattern_state);
  });
  return a;
}

std::expected<void, std::string> VirtualResidualRuntime::restore_master_slice_artifact(
    VirtualResidualMasterSliceArtifact a) const {
  if (a.terminal != terminal_ || a.root_state != root_state_) {
    return std::unexpected(std::string("virtual residual master-slice artifact runtime mismatch"));
  }
  std::lock_guard<std::mutex> lock(store_->mutex);
  ResidualRuntimeStore& s = *store_;
  if (!s.liveness_oracle) {
    return std::unexpected(
        std::string("virtual residual master-slice artifact has no liveness oracle"));
  }
  const BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  const uint64_t p = o.pattern_state_count();
  if (a.pattern_states != p || o.max == UINT64_MAX || a.rows != o.max + 1) {
    return std::unexpected(std::string("virtual residual master-slice artifact shape mismatch"));
  }
  // The table and caches are only meaningful for the oracle they were built
  // from: matching P and max alone would install another oracle's rows, so
  // the whole stored core must equal this runtime's.
  const auto pattern = CompactResidualDfaArtifact::from_dfa(*o.pattern);
  const auto body = CompactResidualDfaArtifact::from_dfa(*o.body);
  if (!pattern || !body || a.pattern != *pattern || a.body != *body ||
      a.body_productive != *o.body_productive || a.prefix != *o.prefix || a.suffix != *o.suffix ||
      a.min != o.min || a.suffix_accepting != o.suffix_accepting) {
    return std::unexpected(std::string("virtual residual master-slice artifact oracle mismatch"));
  }
  const uint64_t row_words = (p + 63) / 64;
  if (a.words.size() != uint64_t{a.rows} * row_words) {
    return std::unexpected(
        std::string("virtual residual master-slice artifact word count mismatch"));
  }
  std::vector<BitSet> rows;
  rows.reserve(a.rows);
  for (uint64_t r = 0; r < a.rows; ++r) {
    auto row = BitSet::from_dense_words(
        p, std::span<const uint64_t>(a.words.data() + r * row_words, row_words));
    if (!row) {
      return std::unexpected(
          std::string("virtual residual master-slice artifact has invalid dense row"));
    }
    rows.push_back(std::move(*row));
  }
  absl::flat_hash_map<uint64_t, bool> exact;
  for (const auto& [key, value] : a.body_exact) exact[key] = value;
  AtomTargetCache targets;
  for (auto& t : a.pattern_targets) {
    if (t.pattern_state >= p) {
      return std::unexpected(
          std::string("virtual residual master-slice artifact pattern state is out of range"));
    }
    std::optional<BitSet> set;
    if (t.words) {
      set = BitSet::from_dense_words(p, *t.words);
      if (!set) {
        return std::unexpected(
            std::string("virtual residual master-slice artifact has invalid target row"));
      }
    }
    targets[{t.key, t.pattern_state}] = std::move(set);
  }
  s.body_boundary_future_by_completed = std::make_shared<const std::vector<BitSet>>(std::move(rows));
  s.slice_atom_body_exact_cache = std::move(exact);
  s.slice_atom_pattern_targets_cache = std::move(targets);
  return {};
}

// ---- Records ----

namespace {

void write_compact(util::RecordWriter& w, const CompactResidualDfaArtifact& c) {
  w.u32(c.state_count);
  w.len(c.row_offsets.size());
  for (uint32_t v : c.row_offsets) w.u32(v);
  w.bytes(c.bytes);
  w.len(c.targets.size());
  for (uint16_t v : c.targets) w.u16(v);
  w.len(c.accepting_words.size());
  for (uint64_t v : c.accepting_words) w.u64(v);
  w.len(c.future_words.size());
  for (uint64_t v : c.future_words) w.u64(v);
  write_record(w, c.byte_set);
}

template <class T, class F>
std::vector<T> read_seq(util::RecordReader& r, size_t elem, F read_one) {
  uint64_t n = r.len();
  std::vector<T> out;
  out.reserve(util::RecordReader::reserve_hint(n, elem));
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_one());
  return out;
}

CompactResidualDfaArtifact read_compact(util::RecordReader& r) {
  CompactResidualDfaArtifact c;
  c.state_count = r.u32();
  c.row_offsets = read_seq<uint32_t>(r, 4, [&] { return r.u32(); });
  c.bytes = r.bytes();
  c.targets = read_seq<uint16_t>(r, 2, [&] { return r.u16(); });
  c.accepting_words = read_seq<uint64_t>(r, 8, [&] { return r.u64(); });
  c.future_words = read_seq<uint64_t>(r, 8, [&] { return r.u64(); });
  c.byte_set = read_u8_set(r);
  return c;
}

}  // namespace

void write_master_slice_artifacts(util::RecordWriter& w,
                                  std::span<const VirtualResidualMasterSliceArtifact> artifacts) {
  w.len(artifacts.size());
  for (const auto& a : artifacts) {
    w.u32(a.terminal);
    w.u32(a.root_state);
    write_compact(w, a.pattern);
    write_compact(w, a.body);
    w.len(a.body_productive.size());
    for (bool f : a.body_productive) w.boolean(f);
    w.bytes(a.prefix);
    w.bytes(a.suffix);
    w.u64(a.min);
    w.u64(a.max);
    write_record(w, a.suffix_accepting);
    w.u32(a.pattern_states);
    w.u32(a.rows);
    w.len(a.words.size());
    for (uint64_t v : a.words) w.u64(v);
    w.len(a.body_exact.size());
    for (const auto& [key, value] : a.body_exact) {
      w.u64(key);
      w.boolean(value);
    }
    w.len(a.pattern_targets.size());
    for (const auto& t : a.pattern_targets) {
      w.u64(t.key);
      w.u32(t.pattern_state);
      w.tag(t.words.has_value());
      if (t.words) {
        w.len(t.words->size());
        for (uint64_t v : *t.words) w.u64(v);
      }
    }
  }
}

std::vector<VirtualResidualMasterSliceArtifact> read_master_slice_artifacts(util::RecordReader& r) {
  return read_seq<VirtualResidualMasterSliceArtifact>(r, 256, [&] {
    VirtualResidualMasterSliceArtifact a;
    a.terminal = r.u32();
    a.root_state = r.u32();
    a.pattern = read_compact(r);
    a.body = read_compact(r);
    a.body_productive = read_seq<bool>(r, 1, [&] { return r.boolean(); });
    a.prefix = r.bytes();
    a.suffix = r.bytes();
    a.min = r.u64();
    a.max = r.u64();
    a.suffix_accepting = read_bit_set(r);
    a.pattern_states = r.u32();
    a.rows = r.u32();
    a.words = read_seq<uint64_t>(r, 8, [&] { return r.u64(); });
    a.body_exact = read_seq<std::pair<uint64_t, bool>>(r, 9, [&] {
      uint64_t key = r.u64();
      return std::make_pair(key, r.boolean());
    });
    a.pattern_targets = read_seq<VirtualResidualMasterSliceArtifact::PatternTarget>(r, 16, [&] {
      VirtualResidualMasterSliceArtifact::PatternTarget t;
      t.key = r.u64();
      t.pattern_state = r.u32();
      if (r.tag()) t.words = read_seq<uint64_t>(r, 8, [&] { return r.u64(); });
      return t;
    });
    return a;
  });
}

}  // namespace zorvane::lexer

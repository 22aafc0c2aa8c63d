#include "zorvane/lexer/tokenizer_wire/wire_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "absl/container/flat_hash_set.h"

namespace zorvane::lexer::wire {

size_t checked_size(const util::RecordReader& r, uint64_t count, size_t elem_size) {
  if (elem_size != 0 && count > r.remaining() / elem_size) util::fail_unexpected_eof();
  return static_cast<size_t>(count * elem_size);
}

std::vector<uint32_t> read_u32_list(util::RecordReader& r) {
  const uint64_t n = r.len();
  checked_size(r, n, 4);
  std::vector<uint32_t> out(static_cast<size_t>(n));
  auto raw = r.raw(out.size() * 4);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

void write_u32_list(util::RecordWriter& w, std::span<const uint32_t> v) {
  w.len(v.size());
  w.raw({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
}

void write_metadata_lists(util::RecordWriter& w, const FlatTables& flat) {
  write_u32_list(w, flat.epsilon_offsets);
  write_u32_list(w, flat.epsilon_targets);
  write_u32_list(w, flat.finalizer_offsets);
  write_u32_list(w, flat.finalizers);
  write_u32_list(w, flat.future_offsets);
  write_u32_list(w, flat.futures);
}

MetadataLists read_metadata_lists(util::RecordReader& r) {
  MetadataLists m;
  m.epsilon_offsets = read_u32_list(r);
  m.epsilon_targets = read_u32_list(r);
  m.finalizer_offsets = read_u32_list(r);
  m.finalizers = read_u32_list(r);
  m.future_offsets = read_u32_list(r);
  m.futures = read_u32_list(r);
  return m;
}

void put_u8set(std::vector<uint8_t>& out, const U8Set& s) {
  for (uint64_t word : s.words()) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(word >> (8 * k)));
  }
}

U8Set get_u8set(const uint8_t* p) {
  std::array<uint64_t, 4> w{};
  std::memcpy(w.data(), p, 32);
  return U8Set::from_words(w);
}

void write_groups_record(util::RecordWriter& w, const DFA& dfa) {
  const auto& groups = dfa.group_id_to_u8set();
  w.len(groups.size());
  std::vector<uint8_t> buf;
  buf.reserve(32);
  for (const auto& g : groups) {
    buf.clear();
    put_u8set(buf, g);
    w.raw(buf);
  }
}

std::vector<U8Set> read_groups_record(util::RecordReader& r) {
  const uint64_t n = r.len();
  checked_size(r, n, 32);
  std::vector<U8Set> out;
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) out.push_back(get_u8set(r.raw(32).data()));
  return out;
}

std::optional<std::string> flatten_dfa(const DFA& dfa, const std::vector<bool>* covered, FlatTables& flat,
                                       std::string_view transition_name) {
  auto push = [](std::vector<uint32_t>& offs, size_t len, std::string_view name) -> std::optional<std::string> {
    if (len > 0xFFFFFFFFull) return fmt::format("{} count exceeds u32", name);
    offs.push_back(static_cast<uint32_t>(len));
    return std::nullopt;
  };
  const auto& states = dfa.states();
  for (size_t s = 0; s < states.size(); ++s) {
    const auto& st = states[s];
    if (covered == nullptr || !(*covered)[s]) {
      for (const auto& [b, t] : st.transitions.entries()) {
        flat.transition_bytes.push_back(b);
        flat.transition_targets.push_back(t);
      }
    }
    if (auto e = push(flat.transition_offsets, flat.transition_bytes.size(), transition_name)) return e;
    flat.epsilon_targets.insert(flat.epsilon_targets.end(), st.epsilon_targets.begin(), st.epsilon_targets.end());
    if (auto e = push(flat.epsilon_offsets, flat.epsilon_targets.size(), "tokenizer epsilon transition")) return e;
    for (uint64_t t : st.finalizers.iter()) flat.finalizers.push_back(static_cast<uint32_t>(t));
    if (auto e = push(flat.finalizer_offsets, flat.finalizers.size(), "tokenizer finalizer")) return e;
    for (uint64_t t : st.possible_future_group_ids.iter()) flat.futures.push_back(static_cast<uint32_t>(t));
    if (auto e = push(flat.future_offsets, flat.futures.size(), "tokenizer future")) return e;
  }
  return std::nullopt;
}

std::optional<size_t> check_rows_ascending(std::span<const uint32_t> offsets, std::span<const uint8_t> bytes) {
  for (size_t s = 0; s + 1 < offsets.size(); ++s) {
    for (uint32_t j = offsets[s] + 1; j < offsets[s + 1]; ++j) {
      if (bytes[j] <= bytes[j - 1]) return s;
    }
  }
  return std::nullopt;
}

DFA build_metadata_dfa(std::vector<U8Set> groups, uint32_t terminals, uint32_t states,
                       std::span<const uint32_t> epsilon_offsets, std::span<const uint32_t> epsilon_targets,
                       std::span<const uint32_t> finalizer_offsets, std::span<const uint32_t> finalizers,
                       std::span<const uint32_t> future_offsets, std::span<const uint32_t> futures) {
  DFA dfa = DFA::new_(states);
  dfa.ensure_group_capacity(terminals);
  for (size_t g = 0; g < groups.size(); ++g) dfa.set_group_u8set(g, groups[g]);
  auto& st = dfa.states_mut();
  for (uint32_t s = 0; s < states; ++s) {
    auto& state = st[s];
    // Stored order, first occurrence kept (the automaton holds no duplicates).
    const uint32_t lo = epsilon_offsets[s], hi = epsilon_offsets[s + 1];
    if (hi - lo <= 16) {
      for (uint32_t j = lo; j < hi; ++j) {
        const uint32_t t = epsilon_targets[j];
        if (std::find(state.epsilon_targets.begin(), state.epsilon_targets.end(), t) == state.epsilon_targets.end()) {
          state.epsilon_targets.push_back(t);
        }
      }
    } else {
      absl::flat_hash_set<uint32_t> seen;
      for (uint32_t j = lo; j < hi; ++j) {
        if (seen.insert(epsilon_targets[j]).second) state.epsilon_targets.push_back(epsilon_targets[j]);
      }
    }
    for (uint32_t j = finalizer_offsets[s]; j < finalizer_offsets[s + 1]; ++j) state.finalizers.set(finalizers[j]);
    for (uint32_t j = future_offsets[s]; j < future_offsets[s + 1]; ++j) {
      state.possible_future_group_ids.set(futures[j]);
    }
  }
  return dfa;
}

void install_flat_transitions(DFA& dfa, std::span<const uint32_t> offsets, std::span<const uint8_t> bytes,
                              std::span<const uint32_t> targets) {
  for (size_t s = 0; s + 1 < offsets.size(); ++s) {
    const uint32_t lo = offsets[s], hi = offsets[s + 1];
    if (lo == hi) continue;
    CharTransitions<uint32_t>::Entries entries;
    entries.reserve(hi - lo);
    for (uint32_t j = lo; j < hi; ++j) entries.emplace_back(bytes[j], targets[j]);
    dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(s), std::move(entries));
  }
}

}  // namespace zorvane::lexer::wire

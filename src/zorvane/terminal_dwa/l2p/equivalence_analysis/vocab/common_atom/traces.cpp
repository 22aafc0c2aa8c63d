// Token runs through the trace machine, root observations and their semantic
// ids, and the two trace forms (full word lists and compact traces).
#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"

namespace zorvane::terminal_dwa::equivalence::common_atom {

size_t WordsHash::operator()(const std::vector<uint32_t>& words) const noexcept {
  uint64_t h = 0x165667B19E379F9Bull ^ words.size();
  for (uint32_t w : words) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<size_t>(h);
}

AtomRun scan_atom_run(const TraceMachine& m, std::string_view bytes) {
  AtomRun run;
  uint32_t state = m.root_state;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    const uint32_t next = m.step(state, b);
    if (next == kNoTransition) {
      run.stop_byte = b;
      run.stop_position = i + 1;
      run.outcome = state == m.root_state && m.suffix_slots[b] != kNoSuffixSlot ? RunOutcome::SuffixStop
                                                                                 : RunOutcome::DeadStop;
      run.at_root = false;
      return run;
    }
    state = next;
    if (state == m.root_state) run.boundaries.push_back(i + 1);
  }
  run.outcome = RunOutcome::Consumed;
  run.at_root = state == m.root_state;
  run.end_state = state;
  return run;
}

RootObservation root_observation(const TraceMachine& m, std::string_view w) {
  RootObservation obs;
  const AtomRun run_a = scan_atom_run(m, w);
  std::optional<AtomRun> run_b;
  if (!w.empty() && std::binary_search(m.prefix_bytes.begin(), m.prefix_bytes.end(), static_cast<uint8_t>(w[0]))) {
    run_b = scan_atom_run(m, w.substr(1));
  }
  for (const TerminalShape& shape : m.shapes) {
    const uint32_t t = shape.terminal;
    const AtomRun* run = &run_a;
    uint64_t offset = 0;
    bool early = false;
    if (shape.prefix) {
      if (w.empty()) {
        obs.alive.push_back(t);
        obs.alive_progress.emplace_back(kNoTransition, 0);
        continue;
      }
      if (static_cast<uint8_t>(w[0]) != *shape.prefix) continue;
      if (!run_b) invariant::fail_internal_invariant("matching prefix run must be available");
      run = &*run_b;
      offset = 1;
      early = !shape.suffix && shape.min == 0;
    }
    const uint64_t n = run->boundaries.size();
    const bool consumed = run->outcome == RunOutcome::Consumed;
    if (!shape.suffix) {
      std::optional<uint64_t> end;
      for (uint64_t k = n; k >= 1; --k) {
        if (k >= shape.min && (!shape.max || k <= *shape.max)) {
          end = run->boundaries[k - 1] + offset;
          break;
        }
      }
      if (!end && early) end = 1;
      if (consumed && (!shape.max || n < *shape.max)) {
        obs.alive.push_back(t);
        obs.alive_progress.emplace_back(run->end_state, n);
      }
      if (end) obs.ends.emplace_back(t, *end);
      continue;
    }
    if (consumed && run->at_root) {
      if (!shape.max || n < *shape.max || (n == *shape.max && *shape.max >= shape.min)) {
        obs.alive.push_back(t);
        obs.alive_progress.emplace_back(run->end_state, n);
      }
    } else if (consumed) {
      if (!shape.max || n < *shape.max) {
        obs.alive.push_back(t);
        obs.alive_progress.emplace_back(run->end_state, n);
      }
    } else if (run->outcome == RunOutcome::SuffixStop && run->stop_byte == *shape.suffix && n >= shape.min &&
               (!shape.max || n <= *shape.max)) {
      obs.ends.emplace_back(t, run->stop_position + offset);
    }
  }
  return obs;
}

namespace {

template <class SemanticOf>
std::vector<uint32_t> root_signature(const RootObservation& obs, SemanticOf&& semantic_of) {
  std::vector<uint32_t> sig;
  if (obs.alive.empty()) {
    sig.push_back(10);
  } else {
    sig.push_back(11);
    sig.push_back(static_cast<uint32_t>(obs.alive.size()));
    for (size_t i = 0; i < obs.alive.size(); ++i) {
      sig.push_back(obs.alive[i]);
      sig.push_back(obs.alive_progress[i].first);
      sig.push_back(static_cast<uint32_t>(std::min<uint64_t>(obs.alive_progress[i].second, 0xFFFFFFFFu)));
    }
  }
  sig.push_back(12);
  sig.push_back(static_cast<uint32_t>(obs.ends.size()));
  for (const auto& [t, e] : obs.ends) {
    sig.push_back(t);
    sig.push_back(static_cast<uint32_t>(e));
    sig.push_back(semantic_of(e));
  }
  return sig;
}

uint32_t register_signature(SemanticBySignature& map, std::vector<uint32_t> sig) {
  const auto id = static_cast<uint32_t>(map.size());
  return map.try_emplace(std::move(sig), id).first->second;
}

}  // namespace

std::vector<uint32_t> root_signature_words(const RootObservation& obs, std::span<const uint32_t> remainder_ids) {
  size_t k = 0;
  return root_signature(obs, [&](uint64_t) { return remainder_ids[k++]; });
}

uint32_t root_semantic_id_at(const TraceMachine& m, std::string_view token, size_t offset,
                             SemanticBySignature& semantic_by_suffix, SemanticByBytes& semantic_by_suffix_bytes,
                             std::vector<std::optional<uint32_t>>& memo) {
  if (memo[offset]) return *memo[offset];
  const std::string_view rest = token.substr(offset);
  if (auto it = semantic_by_suffix_bytes.find(std::string(rest)); it != semantic_by_suffix_bytes.end()) {
    memo[offset] = it->second;
    return it->second;
  }
  const RootObservation obs = root_observation(m, rest);
  auto sig = root_signature(obs, [&](uint64_t e) {
    return root_semantic_id_at(m, token, offset + e, semantic_by_suffix, semantic_by_suffix_bytes, memo);
  });
  const uint32_t id = register_signature(semantic_by_suffix, std::move(sig));
  semantic_by_suffix_bytes.emplace(std::string(rest), id);
  memo[offset] = id;
  return id;
}

void append_trace(std::vector<uint32_t>& words, std::vector<uint64_t>& cuts, const TraceMachine& m,
                  std::string_view bytes, uint32_t start_state, uint64_t base) {
  words.push_back(1);
  words.push_back(start_state);
  uint32_t state = start_state;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t p = i + 1;
    const auto b = static_cast<uint8_t>(bytes[i]);
    const uint32_t next = m.step(state, b);
    if (next == kNoTransition) {
      if (state == m.root_state && m.suffix_slots[b] != kNoSuffixSlot) {
        words.push_back(p == bytes.size() ? 4 : 5);
        words.push_back(m.suffix_slots[b]);
        words.push_back(static_cast<uint32_t>(base + p));
        cuts.push_back(base + p);
      } else {
        words.push_back(3);
      }
      return;
    }
    state = next;
    if (state == m.root_state) {
      words.push_back(2);
      words.push_back(static_cast<uint32_t>(base + p));
      cuts.push_back(base + p);
    }
  }
  words.push_back(6);
  words.push_back(state);
}

std::vector<uint32_t> full_trace(const TraceMachine& m, std::string_view token,
                                 SemanticBySignature& semantic_by_suffix, SemanticByBytes& semantic_by_suffix_bytes) {
  std::vector<uint32_t> words;
  std::vector<uint64_t> cuts;
  for (uint32_t s = 0; s < m.num_states; ++s) append_trace(words, cuts, m, token, s, 0);
  for (size_t k = 0; k < m.prefix_bytes.size(); ++k) {
    words.push_back(7);
    words.push_back(static_cast<uint32_t>(k));
    if (!token.empty() && static_cast<uint8_t>(token[0]) == m.prefix_bytes[k]) {
      words.push_back(8);
      // A terminal that accepts the prefix byte alone may end there, and
      // the rest of the token then starts a new match: a cut, though the
      // run has entered no root yet.
      if (m.prefix_may_end[k]) cuts.push_back(1);
      append_trace(words, cuts, m, token.substr(1), m.root_state, 1);
    } else {
      words.push_back(9);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  words.push_back(13);
  words.push_back(static_cast<uint32_t>(cuts.size()));
  std::vector<std::optional<uint32_t>> memo(token.size() + 1);
  for (uint64_t c : cuts) {
    words.push_back(static_cast<uint32_t>(c));
    words.push_back(root_semantic_id_at(m, token, c, semantic_by_suffix, semantic_by_suffix_bytes, memo));
  }
  return words;
}

bool operator==(const CompactTrace& a, const CompactTrace& b) {
  if (a.kind != b.kind || a.boundaries != b.boundaries) return false;
  if (a.kind == CompactTrace::Suffix) {
    return a.position == b.position && a.at_end == b.at_end && a.slot_or_state == b.slot_or_state;
  }
  if (a.kind == CompactTrace::End) return a.slot_or_state == b.slot_or_state;
  return true;
}

bool operator==(const CommonAtomPartialTrace& a, const CommonAtomPartialTrace& b) {
  return a.cut_mask == b.cut_mask && a.fingerprint == b.fingerprint && a.states == b.states &&
         a.prefixed == b.prefixed && a.cuts == b.cuts;
}

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 31);
}

uint64_t mix_trace(uint64_t h, const CompactTrace& t) {
  h = mix(h, t.kind);
  h = mix(h, t.boundaries);
  if (t.kind == CompactTrace::Suffix) {
    h = mix(h, (uint64_t{t.position} << 40) | (uint64_t{t.at_end} << 32) | t.slot_or_state);
  } else if (t.kind == CompactTrace::End) {
    h = mix(h, t.slot_or_state);
  }
  return h;
}

// Runs `bytes` (token bytes from position `base` on) from `state`; positions
// are counted in the token, whose length is `token_len`.
CompactTrace compact_run(const TraceMachine& m, std::string_view bytes, uint32_t state, uint64_t base,
                         uint64_t token_len, uint64_t& cut_mask) {
  CompactTrace out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t p = base + i + 1;
    const auto b = static_cast<uint8_t>(bytes[i]);
    const uint32_t next = m.step(state, b);
    if (next == kNoTransition) {
      if (state == m.root_state && m.suffix_slots[b] != kNoSuffixSlot) {
        out.kind = CompactTrace::Suffix;
        out.position = static_cast<uint8_t>(p);
        out.at_end = p == token_len;
        out.slot_or_state = m.suffix_slots[b];
        cut_mask |= out.boundaries | (uint64_t{1} << (p - 1));
      } else {
        out.kind = CompactTrace::Dead;
        cut_mask |= out.boundaries;
      }
      return out;
    }
    state = next;
    if (state == m.root_state) out.boundaries |= uint64_t{1} << (p - 1);
  }
  out.kind = CompactTrace::End;
  out.slot_or_state = state;
  cut_mask |= out.boundaries;
  return out;
}

}  // namespace

CommonAtomPartialTrace common_atom_partial_trace(const TraceMachine& m, std::string_view token) {
  CommonAtomPartialTrace tr;
  const uint64_t n = token.size();
  tr.states.reserve(m.num_states);
  for (uint32_t s = 0; s < m.num_states; ++s) tr.states.push_back(compact_run(m, token, s, 0, n, tr.cut_mask));
  for (size_t k = 0; k < m.prefix_bytes.size(); ++k) {
    if (!token.empty() && static_cast<uint8_t>(token[0]) == m.prefix_bytes[k]) {
      // The cut right after the prefix byte, as in the full trace.
      if (m.prefix_may_end[k]) tr.cut_mask |= 1;
      tr.prefixed.emplace_back(compact_run(m, token.substr(1), m.root_state, 1, n, tr.cut_mask));
    } else {
      tr.prefixed.emplace_back(std::nullopt);
    }
  }
  uint64_t h = 0x165667B19E379F9Bull;
  for (const auto& t : tr.states) h = mix_trace(h, t);
  for (const auto& t : tr.prefixed) h = t ? mix_trace(h, *t) : mix(h, 0xA5A5A5A5u);
  tr.fingerprint = mix(h, tr.cut_mask);
  return tr;
}

}  // namespace zorvane::terminal_dwa::equivalence::common_atom

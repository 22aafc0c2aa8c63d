#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"

#include <algorithm>
#include <numeric>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

template <class Iter>
std::vector<uint64_t> group_list(Iter it, TerminalMask* mask) {
  std::vector<uint64_t> out;
  for (auto t : it) {
    if (mask != nullptr && !(t < mask->size() && (*mask)[t])) continue;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void require_no_epsilon(const lexer::Tokenizer& tokenizer) {
  if (tokenizer.has_epsilon_transitions()) {
    invariant::fail_internal_invariant("flat DFA view requires a lexer without epsilon edges");
  }
}

std::vector<FlatDfaState> group_states(const lexer::Tokenizer& tokenizer, TerminalMask* mask) {
  const uint32_t n = tokenizer.num_states();
  std::vector<FlatDfaState> states;
  states.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    states.push_back(FlatDfaState{group_list(tokenizer.matched_terminals_iter(s), mask),
                                  group_list(tokenizer.possible_future_terminals_iter(s), mask)});
  }
  return states;
}

TokenizerView build(const lexer::Tokenizer& tokenizer, TerminalMask* mask) {
  require_no_epsilon(tokenizer);
  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> table(size_t{n} * 256, kNone);
  for (uint32_t s = 0; s < n; ++s) {
    auto it = tokenizer.transitions_from(s);
    while (auto p = it.next()) table[size_t{s} * 256 + p->first] = p->second;
  }
  TokenizerView view;
  view.states = group_states(tokenizer, mask);
  if (mask != nullptr) {
    view.transitions = project_filtered_transition_topology(view.states, table);
  } else {
    view.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(table));
  }
  view.start = 0;
  return view;
}

void require_flat_table(const lexer::Tokenizer& tokenizer, size_t len) {
  if (len != size_t{tokenizer.num_states()} * 256) {
    invariant::fail_internal_invariant("flat transition table must hold 256 entries per lexer state");
  }
}

constexpr uint64_t kColumnHashMultiplier = 0x517cc1b727220a95ull;

}  // namespace

TokenizerView FlatDfa::from_tokenizer(const lexer::Tokenizer& tokenizer) {
  return build(tokenizer, nullptr);
}

TokenizerView FlatDfa::from_tokenizer_filtered(const lexer::Tokenizer& tokenizer, TerminalMask mask) {
  return build(tokenizer, &mask);
}

TokenizerView FlatDfa::from_flat_trans(const lexer::Tokenizer& tokenizer,
                                       std::shared_ptr<const std::vector<uint32_t>> table) {
  require_no_epsilon(tokenizer);
  require_flat_table(tokenizer, table ? table->size() : 0);
  TokenizerView view;
  view.states = group_states(tokenizer, nullptr);
  view.transitions = std::move(table);
  return view;
}

TokenizerView FlatDfa::from_flat_trans_filtered(const lexer::Tokenizer& tokenizer, TerminalMask mask,
                                                std::span<const uint32_t> table) {
  require_no_epsilon(tokenizer);
  require_flat_table(tokenizer, table.size());
  TokenizerView view;
  view.states = group_states(tokenizer, &mask);
  view.transitions = project_filtered_transition_topology(view.states, table);
  return view;
}

std::array<uint8_t, 256> compute_byte_classes(const TokenizerView& view) {
  std::array<uint64_t, 256> hashes{};
  const std::vector<uint32_t>& table = *view.transitions;
  const size_t rows = table.size() / 256;
  for (size_t s = 0; s < rows; ++s) {
    for (size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashMultiplier + table[s * 256 + b];
  }
  std::array<uint8_t, 256> out{};
  byte_classes_from_column_hashes(out, table, view.states.size(), hashes);
  return out;
}

std::array<uint8_t, 256> compute_active_physical_byte_classes_from_flat_trans(const lexer::Tokenizer& tokenizer,
                                                                              TerminalMask mask,
                                                                              std::span<const uint32_t> table) {
  require_flat_table(tokenizer, table.size());
  const uint32_t n = tokenizer.num_states();
  std::vector<bool> active(n);
  for (uint32_t s = 0; s < n; ++s) {
    auto passes = [&](auto it) {
      for (auto t : it) {
        if (t < mask.size() && mask[t]) return true;
      }
      return false;
    };
    active[s] = passes(tokenizer.matched_terminals_iter(s)) || passes(tokenizer.possible_future_terminals_iter(s));
  }
  auto projected = [&](uint32_t s, uint32_t b) -> uint32_t {
    if (!active[s]) return kNone;
    const uint32_t t = table[size_t{s} * 256 + b];
    if (t == kNone) return kNone;
    if (t >= n) invariant::fail_internal_invariant("flat transition target out of range");
    return active[t] ? t : kNone;
  };
  std::array<uint64_t, 256> hashes{};
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashMultiplier + projected(s, b);
  }
  std::array<uint8_t, 256> out{};
  std::vector<uint32_t> reps;
  for (uint32_t b = 0; b < 256; ++b) {
    bool joined = false;
    for (size_t k = 0; k < reps.size() && !joined; ++k) {
      const uint32_t r = reps[k];
      if (hashes[r] != hashes[b]) continue;
      bool same = true;
      for (uint32_t s = 0; s < n && same; ++s) same = projected(s, r) == projected(s, b);
      if (same) {
        out[b] = static_cast<uint8_t>(k);
        joined = true;
      }
    }
    if (!joined) {
      out[b] = static_cast<uint8_t>(reps.size());
      reps.push_back(b);
    }
  }
  return out;
}

std::shared_ptr<const std::vector<uint32_t>> project_filtered_transition_topology(
    std::span<const FlatDfaState> states, std::span<const uint32_t> table) {
  if (states.size() * 256 != table.size()) {
    invariant::fail_internal_invariant("filtered projection needs 256 transitions per state");
  }
  std::vector<bool> keep(states.size());
  for (size_t s = 0; s < states.size(); ++s) {
    keep[s] = !states[s].matched_groups.empty() || !states[s].future_groups.empty();
  }
  std::vector<uint32_t> out(table.begin(), table.end());
  for (size_t s = 0; s < states.size(); ++s) {
    uint32_t* row = out.data() + s * 256;
    for (size_t b = 0; b < 256; ++b) {
      if (!keep[s]) {
        row[b] = kNone;
      } else if (row[b] != kNone) {
        if (row[b] >= states.size()) {
          invariant::fail_internal_invariant("flat transition target out of range");
        }
        if (!keep[row[b]]) row[b] = kNone;
      }
    }
  }
  return std::make_shared<const std::vector<uint32_t>>(std::move(out));
}

void byte_classes_from_column_hashes(std::array<uint8_t, 256>& out, std::span<const uint32_t> table,
                                     size_t n, const std::array<uint64_t, 256>& hashes) {
  std::array<uint32_t, 256> order;
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return hashes[a] < hashes[b]; });
  auto same_column = [&](uint32_t a, uint32_t b) {
    for (size_t s = 0; s < n; ++s) {
      if (table[s * 256 + a] != table[s * 256 + b]) return false;
    }
    return true;
  };
  uint32_t next = 0;
  for (size_t i = 0; i < 256; ++i) {
    const uint32_t b = order[i];
    bool joined = false;
    // Walk back over the earlier bytes of the same hash.
    for (size_t j = i; j-- > 0 && hashes[order[j]] == hashes[b];) {
      if (same_column(order[j], b)) {
        out[b] = out[order[j]];
        joined = true;
        break;
      }
    }
    if (!joined) out[b] = static_cast<uint8_t>(next++);
  }
}

bool TokenizerView::is_relevant_byte_congruent(const TokenizerView& view,
                                               const artifact::ManyToOneIdMap& map,
                                               const std::array<bool, 256>& relevant) {
  const uint32_t n = view.num_states();
  if (map.original_to_internal.size() != n) return false;
  if (map.internal_to_originals.empty()) return true;
  auto class_of = [&](uint32_t s) { return s == kNone || s >= n ? kNone : map.original_to_internal[s]; };
  for (uint32_t c = 0; c < map.num_internal(); ++c) {
    if (c >= map.representative_original_ids.size()) return false;
    const uint32_t r = map.representative_original_ids[c];
    if (r >= n || map.original_to_internal[r] != c) return false;
    for (uint32_t m : map.internal_to_originals[c]) {
      if (m >= n || map.original_to_internal[m] != c) return false;
      if (!(view.states[m] == view.states[r])) return false;
      for (uint32_t b = 0; b < 256; ++b) {
        if (!relevant[b]) continue;
        const uint32_t tm = view.target(m, static_cast<uint8_t>(b));
        const uint32_t tr = view.target(r, static_cast<uint8_t>(b));
        if ((tm == kNone) != (tr == kNone)) return false;
        if (tm != kNone && class_of(tm) != class_of(tr)) return false;
      }
    }
  }
  return true;
}

TokenizerView TokenizerView::quotient_by_state_map(const TokenizerView& view,
                                                 const artifact::ManyToOneIdMap& map) {
  const size_t d = map.internal_to_originals.size();
  std::vector<uint32_t> table(d * 256, kNone);
  TokenizerView out;
  out.states.reserve(d);
  for (size_t i = 0; i < d; ++i) {
    const uint32_t v = i < map.representative_original_ids.size() ? map.representative_original_ids[i] : kNone;
    if (v >= view.num_states()) invariant::fail_internal_invariant("invalid quotient representative");
    out.states.push_back(view.states[v]);
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t t = view.target(v, static_cast<uint8_t>(b));
      if (t == kNone) continue;
      const uint32_t c = map.original_to_internal.at(t);
      if (c == artifact::kUnmapped) invariant::fail_internal_invariant("quotient target must be mapped");
      table[i * 256 + b] = c;
    }
  }
  // Classes whose observation is empty are dead, exactly as in a filtered view.
  out.transitions = project_filtered_transition_topology(out.states, table);
  const uint32_t start = view.start < map.original_to_internal.size() ? map.original_to_internal[view.start]
                                                                      : artifact::kUnmapped;
  if (start == artifact::kUnmapped) invariant::fail_internal_invariant("quotient start state must be mapped");
  out.start = start;
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence

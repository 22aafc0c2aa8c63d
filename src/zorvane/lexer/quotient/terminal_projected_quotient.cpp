#include "zorvane/lexer/quotient/terminal_projected_quotient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

using TargetRow = std::array<uint32_t, 256>;

// Refines a partition of the 256 bytes row by row: after a row, two bytes
// share a class exactly when they shared one before and the row sends them
// to the same target. Classes are numbered by first appearance over bytes
// 0..255 in every step. The (target, class) pairs of one row are numbered
// through a small open-addressed table whose slots carry the step number as
// a stamp, so nothing is cleared between rows.
class ByteClassRefiner {
 public:
  ByteClassRefiner() { classes_.fill(0); }

  bool saturated() const { return count_ >= 256; }

  void refine(const TargetRow& targets) {
    ++stamp_;
    uint32_t next = 0;
    std::array<uint8_t, 256> fresh{};
    for (size_t b = 0; b < 256; ++b) {
      const uint64_t key = (uint64_t{targets[b]} << 8) | classes_[b];
      size_t slot = (key * 0x9E3779B97F4A7C15ull) >> (64 - kBits);
      while (true) {
        Slot& s = table_[slot];
        if (s.stamp != stamp_) {
          s = Slot{key, stamp_, static_cast<uint8_t>(next)};
          fresh[b] = static_cast<uint8_t>(next++);
          break;
        }
        if (s.key == key) {
          fresh[b] = s.cls;
          break;
        }
        slot = (slot + 1) & (kSlots - 1);
      }
    }
    classes_ = fresh;
    count_ = next;
  }

  // Canonical numbering (first appearance) and the smallest byte per class.
  void finish(std::vector<uint8_t>& byte_to_class, std::vector<uint8_t>& representatives) const {
    std::array<int, 256> renumber;
    renumber.fill(-1);
    byte_to_class.assign(256, 0);
    representatives.clear();
    for (size_t b = 0; b < 256; ++b) {
      int& r = renumber[classes_[b]];
      if (r < 0) {
        r = static_cast<int>(representatives.size());
        representatives.push_back(static_cast<uint8_t>(b));
      }
      byte_to_class[b] = static_cast<uint8_t>(r);
    }
  }

 private:
  static constexpr size_t kBits = 9;
  static constexpr size_t kSlots = size_t{1} << kBits;  // twice the most pairs of one row
  struct Slot {
    uint64_t key = 0;
    uint32_t stamp = 0;
    uint8_t cls = 0;
  };
  std::array<uint8_t, 256> classes_;
  uint32_t count_ = 1;
  uint32_t stamp_ = 0;
  std::array<Slot, kSlots> table_{};
};

bool dfa_state_live(const DFA& dfa, uint32_t q) {
  const DFAState& s = dfa.states()[q];
  return s.finalizers.contains(0) || s.possible_future_group_ids.contains(0);
}

std::string u32_list(std::span<const uint32_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
std::string u8_list(std::span<const uint8_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

}  // namespace

std::optional<uint32_t> TerminalProjectedQuotient::projected_state(uint32_t state) const {
  auto it = std::lower_bound(full_states.begin(), full_states.end(), state);
  if (it == full_states.end() || *it != state) return std::nullopt;
  const size_t i = static_cast<size_t>(it - full_states.begin());
  if (i >= projected_states.size()) return std::nullopt;
  return projected_states[i];
}

std::optional<uint32_t> TerminalProjectedQuotient::class_target(uint32_t q, uint8_t byte) const {
  if (byte_to_class.size() != 256) return std::nullopt;
  const size_t c = byte_to_class[byte];
  const size_t idx = size_t{q} * class_count() + c;
  if (c >= class_count() || q >= state_count() || idx >= class_targets.size()) return std::nullopt;
  const uint32_t t = class_targets[idx];
  if (t == kNoQuotientState) return std::nullopt;
  return t;
}

TerminalProjectedQuotient TerminalProjectedQuotient::from_dense_mapping(DFA dfa,
                                                                        std::vector<uint32_t> mapping) {
  TerminalProjectedQuotient q;
  const size_t covered = static_cast<size_t>(
      std::count_if(mapping.begin(), mapping.end(), [](uint32_t v) { return v != kNoQuotientState; }));
  q.full_states.reserve(covered);
  q.projected_states.reserve(covered);
  for (size_t s = 0; s < mapping.size(); ++s) {
    if (mapping[s] == kNoQuotientState) continue;
    q.full_states.push_back(static_cast<uint32_t>(s));
    q.projected_states.push_back(mapping[s]);
  }
  mapping = {};

  const size_t n = dfa.num_states();
  const uint32_t dead = static_cast<uint32_t>(std::min<size_t>(n, kNoQuotientState));
  std::vector<bool> live(n);
  for (size_t s = 0; s < n; ++s) live[s] = dfa_state_live(dfa, static_cast<uint32_t>(s));
  // The live target of a transition, or none; a target outside the automaton
  // counts as none rather than being read.
  auto live_target = [&](const DFAState& st, uint8_t b) -> uint32_t {
    const uint32_t* t = st.transitions.get(b);
    if (t == nullptr || *t >= n || !live[*t]) return dead;
    return *t;
  };

  ByteClassRefiner refiner;
  TargetRow row;
  for (size_t s = 0; s < n && !refiner.saturated(); ++s) {
    row.fill(dead);
    for (const auto& [b, t] : dfa.states()[s].transitions) row[b] = (t < n && live[t]) ? t : dead;
    refiner.refine(row);
  }
  refiner.finish(q.byte_to_class, q.class_representatives);

  const size_t classes = q.class_representatives.size();
  q.class_targets.assign(n * classes, kNoQuotientState);
  for (size_t s = 0; s < n; ++s) {
    const DFAState& st = dfa.states()[s];
    for (size_t c = 0; c < classes; ++c) {
      const uint32_t t = live_target(st, q.class_representatives[c]);
      if (t != dead) q.class_targets[s * classes + c] = t;
    }
  }
  q.dfa = std::move(dfa);
  return q;
}

std::optional<TerminalProjectedQuotient> TerminalProjectedQuotient::from_source_terminal_subautomaton(
    const Tokenizer& tokenizer, uint32_t terminal, std::span<const uint32_t> source_states) {
  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> live;
  for (size_t i = 0; i < source_states.size(); ++i) {
    const uint32_t s = source_states[i];
    // Components come ascending and inside the tokenizer; anything else is
    // refused here so that the local numbering below is never indexed out of
    // range.
    if (s >= n || (i > 0 && source_states[i - 1] >= s)) return std::nullopt;
    if (state_live_for_terminal(tokenizer, s, terminal)) live.push_back(s);
  }
  if (live.empty()) return std::nullopt;
  const size_t k = live.size();
  const uint32_t dead = static_cast<uint32_t>(k);
  std::vector<uint32_t> local(n, kNoQuotientState);
  for (size_t i = 0; i < k; ++i) local[live[i]] = static_cast<uint32_t>(i);
  auto local_of = [&](uint32_t t) -> uint32_t {
    return t < n && local[t] != kNoQuotientState ? local[t] : dead;
  };

  TerminalProjectedQuotient q;
  ByteClassRefiner refiner;
  TargetRow row;
  for (size_t i = 0; i < k && !refiner.saturated(); ++i) {
    row.fill(dead);
    auto it = tokenizer.transitions_from(live[i]);
    while (auto p = it.next()) row[p->first] = local_of(p->second);
    refiner.refine(row);
  }
  refiner.finish(q.byte_to_class, q.class_representatives);

  q.dfa = DFA::new_(k);
  q.dfa.ensure_group_capacity(1);
  if (terminal < tokenizer.num_terminals() && terminal < tokenizer.dfa().group_id_to_u8set().size()) {
    q.dfa.set_group_u8set(0, tokenizer.dfa().group_id_to_u8set()[terminal]);
  }
  for (size_t i = 0; i < k; ++i) {
    BitSet fin(1), fut(1);
    if (tokenizer.state_finalizers(live[i]).contains(terminal)) fin.set(0);
    if (tokenizer.state_futures(live[i]).contains(terminal)) fut.set(0);
    q.dfa.overwrite_state_metadata(static_cast<uint32_t>(i), std::move(fin), std::move(fut));
  }

  const size_t classes = q.class_representatives.size();
  q.class_targets.assign(k * classes, kNoQuotientState);
  for (size_t i = 0; i < k; ++i) {
    for (size_t c = 0; c < classes; ++c) {
      const auto t = tokenizer.step(live[i], q.class_representatives[c]);
      if (t && local_of(*t) != dead) q.class_targets[i * classes + c] = local_of(*t);
    }
  }
  q.projected_states.resize(k);
  for (size_t i = 0; i < k; ++i) q.projected_states[i] = static_cast<uint32_t>(i);
  q.full_states = std::move(live);
  return q;
}

std::optional<std::string> TerminalProjectedQuotient::validate_exact_projection(
    const Tokenizer& tokenizer, uint32_t terminal) const {
  if (terminal >= tokenizer.num_terminals()) {
    return fmt::format("projected-terminal quotient references terminal {}, but tokenizer has {} terminals",
                       terminal, tokenizer.num_terminals());
  }
  if (dfa.has_epsilon_transitions()) return "projected-terminal quotient DFA has epsilon transitions";
  if (full_states.empty() || full_states.size() != projected_states.size()) {
    return "projected-terminal quotient has an invalid sparse state map";
  }
  for (size_t i = 1; i < full_states.size(); ++i) {
    if (full_states[i - 1] >= full_states[i]) {
      return "projected-terminal quotient full-state map is not strictly sorted";
    }
  }
  if (byte_to_class.size() != 256) {
    return fmt::format("projected-terminal quotient has {} byte-class entries, expected 256",
                       byte_to_class.size());
  }
  const size_t c_count = class_representatives.size();
  if (c_count < 1 || c_count > 256) {
    return fmt::format("projected-terminal quotient has invalid byte-class count {}", c_count);
  }
  for (uint8_t c : byte_to_class) {
    if (c >= c_count) return "projected-terminal quotient byte-class map is out of bounds";
  }
  for (size_t c = 0; c < c_count; ++c) {
    if (byte_to_class[class_representatives[c]] != c) {
      return "projected-terminal quotient class representative does not map to its class";
    }
  }
  const size_t n = dfa.num_states();
  if (n != 0 && c_count > std::numeric_limits<size_t>::max() / n) {
    return "projected-terminal quotient class-target size overflow";
  }
  if (class_targets.size() != n * c_count) {
    return fmt::format("projected-terminal quotient has {} class targets, expected {}", class_targets.size(),
                       n * c_count);
  }
  for (uint32_t t : class_targets) {
    if (t != kNoQuotientState && t >= n) return "projected-terminal quotient class target is out of bounds";
  }
  for (const DFAState& s : dfa.states()) {
    for (const BitSet* set : {&s.finalizers, &s.possible_future_group_ids}) {
      for (uint64_t g : set->iter()) {
        if (g != 0) return "projected-terminal quotient DFA contains a nonzero terminal group";
      }
    }
  }
  const uint32_t num_states = tokenizer.num_states();
  for (size_t i = 0; i < full_states.size(); ++i) {
    const uint32_t u = full_states[i];
    const uint32_t v = projected_states[i];
    if (u >= num_states) {
      return fmt::format("projected-terminal quotient references tokenizer state {}, but tokenizer has {} states",
                         u, num_states);
    }
    if (v >= n) {
      return fmt::format("projected-terminal quotient references projected state {}, but DFA has {} states", v,
                         n);
    }
    const DFAState& qs = dfa.states()[v];
    const bool fin = tokenizer.state_finalizers(u).contains(terminal);
    const bool fut = tokenizer.state_futures(u).contains(terminal);
    if (fin != qs.finalizers.contains(0) || fut != qs.possible_future_group_ids.contains(0)) {
      return fmt::format("projected-terminal quotient observation mismatch at tokenizer state {}", u);
    }
    if (!fin && !fut) return fmt::format("projected-terminal quotient maps dead tokenizer state {}", u);
    for (uint32_t b = 0; b < 256; ++b) {
      const auto next = terminal_projected_scalar_step(tokenizer, u, terminal, static_cast<uint8_t>(b));
      const uint32_t k = class_targets[size_t{v} * c_count + byte_to_class[b]];
      const bool ok = next ? (k != kNoQuotientState && projected_state(*next) == k) : k == kNoQuotientState;
      if (!ok) {
        return fmt::format("projected-terminal quotient transition mismatch at tokenizer state {} on byte {}", u,
                           b);
      }
    }
  }
  return std::nullopt;
}

std::string TerminalProjectedQuotient::debug() const {
  return fmt::format(
      "TerminalProjectedQuotient {{ dfa: {}, full_states: {}, projected_states: {}, byte_to_class: {}, "
      "class_representatives: {}, class_targets: {} }}",
      dfa.debug(), u32_list(full_states), u32_list(projected_states), u8_list(byte_to_class),
      u8_list(class_representatives), u32_list(class_targets));
}

bool state_live_for_terminal(const Tokenizer& tokenizer, uint32_t state, uint32_t terminal) {
  return tokenizer.state_finalizers(state).contains(terminal) || tokenizer.state_futures(state).contains(terminal);
}

std::optional<uint32_t> terminal_projected_scalar_step(const Tokenizer& tokenizer, uint32_t state,
                                                       uint32_t terminal, uint8_t byte) {
  const auto t = tokenizer.step(state, byte);
  if (!t || !state_live_for_terminal(tokenizer, *t, terminal)) return std::nullopt;
  return t;
}

std::vector<uint32_t> terminal_projected_epsilon_closure(const Tokenizer& tokenizer,
                                                         std::span<const uint32_t> states,
                                                         uint32_t terminal) {
  const StateIdList closure = tokenizer.epsilon_closure_states(states);
  std::vector<uint32_t> out;
  out.reserve(closure.size());
  for (uint32_t s : closure) {
    if (state_live_for_terminal(tokenizer, s, terminal)) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<uint32_t>> terminal_projected_step(const Tokenizer& tokenizer,
                                                             std::span<const uint32_t> states,
                                                             uint32_t terminal, uint8_t byte,
                                                             size_t& work, size_t work_limit) {
  absl::InlinedVector<uint32_t, 8> targets;
  for (uint32_t s : states) {
    if (work != std::numeric_limits<size_t>::max()) ++work;
    if (work > work_limit) return std::nullopt;
    if (const auto t = tokenizer.step(s, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return std::vector<uint32_t>{};
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return terminal_projected_epsilon_closure(tokenizer, targets, terminal);
}

}  // namespace zorvane::lexer

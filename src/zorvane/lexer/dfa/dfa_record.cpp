// The lexer DFA's saved form: writing (with epsilon metadata states and the
// trailer), measuring, and reading with full validation of the metadata.
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/dfa/dfa_wire.hpp"
#include "zorvane/lexer/ds/records.hpp"

namespace zorvane::lexer {
namespace {

constexpr const char* kReservedTargetMessage =
    "lexer DFA contains the reserved dead transition target";
// Smallest wire state: a transition count and two empty bit sets.
constexpr size_t kMinWireStateBytes = 8 + 16 + 16;
constexpr size_t kWireBitSetBytes = 16;  // an empty bit set

// M, the number of metadata states, and N, the wire state count; fails when a
// real state uses the reserved target.
Result<std::pair<size_t, size_t>> wire_counts(const DFA& dfa) {
  size_t metadata = 0;
  for (const DFAState& s : dfa.states()) {
    for (const auto& [byte, target] : s.transitions) {
      if (target == kDeadTransitionTarget) {
        return std::unexpected(Error::serialization(kReservedTargetMessage));
      }
    }
    const size_t chunks =
        (s.epsilon_targets.size() + kEpsilonTargetsPerWireState - 1) / kEpsilonTargetsPerWireState;
    ZORVANE_ASSERT(metadata <= std::numeric_limits<size_t>::max() - chunks,
                   "serialized DFA state count should fit in usize");
    metadata += chunks;
  }
  size_t total = dfa.num_states();
  const size_t extra = metadata + (metadata > 0 ? 1 : 0);
  ZORVANE_ASSERT(metadata < std::numeric_limits<size_t>::max() &&
                     total <= std::numeric_limits<size_t>::max() - extra,
                 "serialized DFA state count should fit in usize");
  total += extra;
  return std::pair{metadata, total};
}

void write_wire_state(util::RecordWriter& w, const CharTransitions<uint32_t>& transitions,
                      const BitSet& finalizers, const BitSet& futures) {
  write_record(w, transitions);
  write_record(w, finalizers);
  write_record(w, futures);
}

void write_wire_state(util::RecordWriter& w, const DfaStateWire& s) {
  write_wire_state(w, s.transitions, s.finalizers, s.possible_future_group_ids);
}

CharTransitions<uint32_t> marker_row(uint32_t tag, uint32_t third, size_t extra) {
  CharTransitions<uint32_t>::Entries row;
  row.reserve(3 + extra);
  row.emplace_back(0, kDeadTransitionTarget);
  row.emplace_back(1, tag);
  row.emplace_back(2, third);
  return CharTransitions<uint32_t>(std::move(row));
}

bool all_words_zero(const BitSet& s) {
  for (uint64_t w : s.words()) {
    if (w != 0) return false;
  }
  return true;
}

}  // namespace

DfaStateWire epsilon_wire_state(CharTransitions<uint32_t> transitions) {
  return DfaStateWire{std::move(transitions), BitSet(), BitSet()};
}

Result<void> write_dfa_record(util::RecordWriter& w, const DFA& dfa) {
  auto counts = wire_counts(dfa);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const auto [metadata, total] = *counts;
  w.len(total);
  for (const DFAState& s : dfa.states()) {
    write_wire_state(w, s.transitions, s.finalizers, s.possible_future_group_ids);
  }
  for (size_t src = 0; src < dfa.num_states(); ++src) {
    const auto& targets = dfa.states()[src].epsilon_targets;
    for (size_t at = 0; at < targets.size(); at += kEpsilonTargetsPerWireState) {
      const size_t len = std::min(kEpsilonTargetsPerWireState, targets.size() - at);
      CharTransitions<uint32_t> row =
          marker_row(kEpsilonEdgeTag, static_cast<uint32_t>(src), len);
      for (size_t k = 0; k < len; ++k) row.insert(static_cast<uint8_t>(3 + k), targets[at + k]);
      write_wire_state(w, epsilon_wire_state(std::move(row)));
    }
  }
  if (metadata > 0) {
    CharTransitions<uint32_t> row =
        marker_row(kEpsilonTrailerTag, static_cast<uint32_t>(dfa.num_states()), 1);
    row.insert(3, static_cast<uint32_t>(metadata));
    write_wire_state(w, epsilon_wire_state(std::move(row)));
  }
  w.len(dfa.num_groups());
  for (const U8Set& set : dfa.group_id_to_u8set()) write_record(w, set);
  return {};
}

Result<size_t> dfa_record_size(const DFA& dfa) {
  auto counts = wire_counts(dfa);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const size_t metadata = counts->first;
  size_t size = 8 + 8 + 32 * dfa.num_groups();
  for (const DFAState& s : dfa.states()) {
    size += record_size(s.transitions) + record_size(s.finalizers) +
            record_size(s.possible_future_group_ids);
    // Each metadata chunk: 3 marker entries plus its targets, empty bit sets.
    const size_t chunks =
        (s.epsilon_targets.size() + kEpsilonTargetsPerWireState - 1) / kEpsilonTargetsPerWireState;
    size += chunks * (8 + 5 * 3 + 2 * kWireBitSetBytes) + 5 * s.epsilon_targets.size();
  }
  if (metadata > 0) size += 8 + 5 * 4 + 2 * kWireBitSetBytes;
  return size;
}

Result<std::vector<uint8_t>> serialize_dfa(const DFA& dfa) {
  auto size = dfa_record_size(dfa);
  if (!size) return std::unexpected(std::move(size.error()));
  std::vector<uint8_t> out;
  out.reserve(*size);
  util::RecordWriter w(out);
  auto written = write_dfa_record(w, dfa);
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<std::optional<std::vector<std::vector<uint32_t>>>, std::string>
decode_epsilon_wire_states(std::vector<DfaStateWire>& states) {
  using Lists = std::vector<std::vector<uint32_t>>;
  if (states.empty() || states.back().transitions.empty()) return std::optional<Lists>{};
  const DfaStateWire& trailer = states.back();
  const uint32_t* b0 = trailer.transitions.get(0);
  const uint32_t* b1 = trailer.transitions.get(1);
  if (b0 == nullptr || *b0 != kDeadTransitionTarget || b1 == nullptr ||
      *b1 != kEpsilonTrailerTag) {
    return std::optional<Lists>{};
  }
  if (!all_words_zero(trailer.finalizers) || !all_words_zero(trailer.possible_future_group_ids) ||
      trailer.transitions.size() != 4) {
    return std::unexpected("malformed lexer epsilon metadata trailer");
  }
  const uint32_t* real = trailer.transitions.get(2);
  if (real == nullptr) return std::unexpected("lexer epsilon metadata trailer omitted real-state count");
  const uint32_t* meta = trailer.transitions.get(3);
  if (meta == nullptr) {
    return std::unexpected("lexer epsilon metadata trailer omitted metadata-state count");
  }
  const uint64_t r = *real;
  const uint64_t m = *meta;
  if (m == 0 || r + m + 1 != states.size()) {
    return std::unexpected("lexer epsilon metadata counts do not match serialized state count");
  }

  Lists lists(static_cast<size_t>(r));
  // (source, target) pairs seen so far, across all metadata states.
  absl::flat_hash_set<uint64_t> seen;
  for (size_t i = static_cast<size_t>(r); i < static_cast<size_t>(r + m); ++i) {
    const DfaStateWire& s = states[i];
    const auto entries = s.transitions.entries();
    const uint32_t* e0 = s.transitions.get(0);
    const uint32_t* e1 = s.transitions.get(1);
    if (!all_words_zero(s.finalizers) || !all_words_zero(s.possible_future_group_ids) ||
        entries.size() < 4 || e0 == nullptr || *e0 != kDeadTransitionTarget || e1 == nullptr ||
        *e1 != kEpsilonEdgeTag) {
      return std::unexpected("malformed lexer epsilon metadata state");
    }
    const uint32_t* src = s.transitions.get(2);
    if (src == nullptr) return std::unexpected("lexer epsilon metadata omitted source state");
    if (*src >= r) return std::unexpected("lexer epsilon metadata source is out of range");
    auto& list = lists[*src];
    for (size_t k = 0; k + 3 < entries.size(); ++k) {
      const auto& [byte, target] = entries[k + 3];
      if (byte != 3 + k) {
        return std::unexpected("lexer epsilon metadata target slots are not contiguous");
      }
      if (target >= r) return std::unexpected("lexer epsilon metadata target is out of range");
      if (!seen.insert((uint64_t{*src} << 32) | target).second) {
        return std::unexpected("lexer epsilon metadata contains a duplicate edge");
      }
      list.push_back(target);
    }
  }
  states.resize(static_cast<size_t>(r));
  return std::optional<Lists>(std::move(lists));
}

std::expected<DFA, std::string> dfa_from_wire(DfaWire wire) {
  auto decoded = decode_epsilon_wire_states(wire.states);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const size_t n = wire.states.size();
  std::vector<DFAState> states;
  states.reserve(n);
  for (DfaStateWire& ws : wire.states) {
    // Every real transition must name a real state: queries index states by
    // target without further checks, so a saved DFA with a target past its
    // states (damaged or hostile bytes) is refused here rather than accepted
    // and read out of bounds on its first step.
    for (const auto& [byte, target] : ws.transitions) {
      if (target >= n) return std::unexpected("lexer DFA transition target is out of range");
    }
    DFAState s;
    s.transitions = std::move(ws.transitions);
    s.finalizers = std::move(ws.finalizers);
    s.possible_future_group_ids = std::move(ws.possible_future_group_ids);
    states.push_back(std::move(s));
  }
  if (*decoded) {
    auto& lists = **decoded;
    for (size_t i = 0; i < n; ++i) states[i].epsilon_targets = std::move(lists[i]);
  }
  return DFA::from_parts(std::move(states), std::move(wire.group_id_to_u8set));
}

DFA read_dfa_record(util::RecordReader& r) {
  DfaWire wire;
  const uint64_t count = r.len();
  // Every wire state takes at least 40 bytes: a count beyond what the input
  // can hold is cut short, before anything is reserved.
  if (count > r.remaining() / kMinWireStateBytes) util::fail_unexpected_eof();
  wire.states.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    DfaStateWire s;
    s.transitions = read_char_transitions(r);
    s.finalizers = read_bit_set(r);
    s.possible_future_group_ids = read_bit_set(r);
    wire.states.push_back(std::move(s));
  }
  const uint64_t groups = r.len();
  if (groups > r.remaining() / 32) util::fail_unexpected_eof();
  wire.group_id_to_u8set.reserve(static_cast<size_t>(groups));
  for (uint64_t g = 0; g < groups; ++g) wire.group_id_to_u8set.push_back(read_u8_set(r));
  auto dfa = dfa_from_wire(std::move(wire));
  if (!dfa) util::fail_decode(std::move(dfa.error()));
  return std::move(*dfa);
}

std::unique_ptr<DFA> read_boxed_dfa_record(util::RecordReader& r) {
  return std::make_unique<DFA>(read_dfa_record(r));
}

std::shared_ptr<const DFA> read_shared_dfa_record(util::RecordReader& r) {
  return std::make_shared<const DFA>(read_dfa_record(r));
}

Result<DFA> deserialize_dfa(std::span<const uint8_t> bytes) {
  return util::read_record(bytes, [](util::RecordReader& r) { return read_dfa_record(r); });
}

}  // namespace zorvane::lexer

// Hand-built lexer automata for the tokenizer tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer::testing {

struct StateSpec {
  std::vector<std::pair<char, uint32_t>> moves;
  std::vector<uint32_t> eps;
  std::vector<uint32_t> finals;
  std::vector<uint32_t> futures;
};

// An automaton with `groups` groups; group g's byte set is every byte that
// some move uses (good enough for these tests unless overridden).
inline DFA build_dfa(uint32_t groups, const std::vector<StateSpec>& specs) {
  DFA dfa = DFA::new_(specs.size());
  dfa.ensure_group_capacity(groups);
  for (uint32_t s = 0; s < specs.size(); ++s) {
    for (auto [b, t] : specs[s].moves) dfa.add_transition(s, static_cast<uint8_t>(b), t);
    // Set as given, repetitions included (stored lists may repeat a target).
    dfa.states_mut()[s].epsilon_targets = specs[s].eps;
    dfa.overwrite_state_metadata(s, BitSet::from_sparse_u32(groups, specs[s].finals),
                                 BitSet::from_sparse_u32(groups, specs[s].futures));
  }
  return dfa;
}

inline Tokenizer make_tokenizer(uint32_t groups, const std::vector<StateSpec>& specs) {
  return Tokenizer::from_parts(build_dfa(groups, specs), groups, nullptr);
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::vector<uint32_t> vec(const StateIdList& l) { return {l.begin(), l.end()}; }

template <class Range>
std::vector<uint32_t> members(const Range& r) {
  std::vector<uint32_t> out;
  for (auto v : r) out.push_back(static_cast<uint32_t>(v));
  return out;
}

// The text of the internal invariant failure `f` unwinds with.
inline std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

}  // namespace zorvane::lexer::testing

#include "zorvane/lexer/nfa/nfa.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

std::vector<CharTransitions<uint32_t>> expand_byte_class_transitions(
    std::span<const DFAState> states, const ByteClassTable& class_bytes) {
  std::vector<CharTransitions<uint32_t>> rows;
  rows.reserve(states.size());
  for (const DFAState& st : states) {
    size_t room = 0;
    for (const auto& [c, t] : st.transitions.entries()) {
      ZORVANE_ASSERT(c < class_bytes.size(), "index out of range: byte class {} (len {})", c,
                     class_bytes.size());
      room += class_bytes[c].size();
    }
    CharTransitions<uint32_t>::Entries row;
    row.reserve(room);
    for (const auto& [c, t] : st.transitions.entries()) {
      for (uint8_t b : class_bytes[c]) row.emplace_back(b, t);
    }
    std::sort(row.begin(), row.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.emplace_back(std::move(row));
  }
  return rows;
}

DFA NFA::to_minimized_dfa() const {
  using Clock = std::chrono::steady_clock;
  const bool profiling = util::switches::profile_tokenizer_timing();
  const Clock::time_point total_start = profiling ? Clock::now() : Clock::time_point{};

  Clock::time_point t = total_start;
  auto [determinized, class_bytes] = determinize_impl();
  double determinize_ms = 0;
  uint64_t pre_states = 0, pre_class_transitions = 0;
  if (profiling) {
    determinize_ms = util::elapsed_ms(t);
    pre_states = determinized.states().size();
    pre_class_transitions = determinized.transition_count();
    t = Clock::now();
  }

  DFA minimal = minimize(determinized);
  determinized = DFA::new_(0);  // only the minimal automaton survives
  double minimize_ms = 0;
  uint64_t post_states = 0, post_class_transitions = 0;
  if (profiling) {
    minimize_ms = util::elapsed_ms(t);
    post_states = minimal.states().size();
    post_class_transitions = minimal.transition_count();
    t = Clock::now();
  }

  if (class_bytes) {
    std::vector<CharTransitions<uint32_t>> rows =
        expand_byte_class_transitions(minimal.states(), *class_bytes);
    std::vector<DFAState>& states = minimal.states_mut();
    for (size_t s = 0; s < states.size(); ++s) states[s].transitions = std::move(rows[s]);
    class_bytes.reset();
  }

  if (profiling) {
    const double expand_ms = util::elapsed_ms(t);
    std::string line = fmt::format(
        "[zorvane/profile][tokenizer] class_alphabet_minimize pre_states={} "
        "pre_class_transitions={} post_states={} post_class_transitions={} "
        "post_byte_transitions={} determinize_ms={:.3f} minimize_ms={:.3f} expand_ms={:.3f} "
        "total_ms={:.3f}\n",
        pre_states, pre_class_transitions, post_states, post_class_transitions,
        minimal.transition_count(), determinize_ms, minimize_ms, expand_ms,
        util::elapsed_ms(total_start));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return minimal;
}

}  // namespace zorvane::lexer

// Stepping and execution: one byte from one state, one byte from a state set,
// and runs over whole byte strings.
#include <algorithm>
#include <map>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::lexer {

std::optional<uint32_t> Tokenizer::residual_step(const VirtualResidualLexer& r, uint32_t state,
                                                 uint8_t byte) {
  auto next = r.step(state, byte);
  // Running out of virtual ids mid-decode must reach the caller as an Error,
  // never abort the process: the decode guard turns this unwinding into one.
  if (!next) invariant::fail_internal_invariant(next.error().message());
  return *next;
}

StateIdList Tokenizer::step_all(std::span<const uint32_t> states, uint8_t byte) const {
  if (owned_automaton_only()) return dfa_.step_all(states, byte);

  // General road, for tokenizers with tables or run-time lexers.
  if (states.size() == 1 && !state_has_epsilon_transitions(states[0])) {
    auto t = step(states[0], byte);
    if (!t) return {};
    if (!state_has_epsilon_transitions(*t)) return StateIdList{*t};
  }
  StateIdList closed = epsilon_closure_states(states);
  StateIdList targets;
  for (uint32_t s : closed) {
    if (auto t = step(s, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return targets;
  util::sort_unique(targets);
  return epsilon_closure_states(targets);
}

StateIdList Tokenizer::run_start_set(std::span<const uint8_t> bytes, uint32_t start) const {
  if (!bytes.empty() && start == 0) {
    // Partitioned tokenizers start directly from their component roots.
    if (auto roots = deterministic_dispatch_roots()) {
      return StateIdList(roots->begin(), roots->end());
    }
  }
  uint32_t one[1] = {start};
  return epsilon_closure_states(one);
}

TokenizerExecResult Tokenizer::execute_from_state(std::span<const uint8_t> bytes,
                                                  uint32_t start) const {
  TokenizerExecResult result;
  StateIdList current = run_start_set(bytes, start);
  if (bytes.empty()) {
    result.end_states = std::move(current);
    return result;
  }
  // Per terminal: its longest width so far and the states matching there.
  // Ordered by terminal so that the match list does not depend on hashing.
  std::map<uint32_t, std::pair<size_t, StateIdList>> records;
  for (size_t i = 0; i < bytes.size(); ++i) {
    size_t width = i + 1;
    current = step_all(current, bytes[i]);
    if (current.empty()) break;
    for (uint32_t q : current) {
      for (uint64_t t64 : state_finalizers(q).iter()) {
        auto t = static_cast<uint32_t>(t64);
        auto [it, fresh] = records.try_emplace(t, width, StateIdList{q});
        if (fresh) continue;
        auto& [w, ends] = it->second;
        if (w < width) {
          w = width;
          ends.assign(1, q);
        } else if (w == width && std::find(ends.begin(), ends.end(), q) == ends.end()) {
          ends.push_back(q);
        }
      }
    }
  }
  result.end_states = std::move(current);
  for (const auto& [t, record] : records) {
    for (uint32_t q : record.second) result.matches.push_back({t, record.first, q});
  }
  return result;
}

StateIdList Tokenizer::execute_from_state_end_only(std::span<const uint8_t> bytes,
                                                   uint32_t start) const {
  StateIdList current = run_start_set(bytes, start);
  for (uint8_t b : bytes) {
    current = step_all(current, b);
    if (current.empty()) break;
  }
  return current;
}

TokenizerExecSummary Tokenizer::execute_summary_from_state(std::span<const uint8_t> bytes,
                                                           uint32_t start) const {
  TokenizerExecSummary out;
  StateIdList current = run_start_set(bytes, start);
  for (size_t i = 0; i < bytes.size(); ++i) {
    current = step_all(current, bytes[i]);
    if (current.empty()) break;
    size_t width = i + 1;
    for (uint32_t q : current) {
      for (uint64_t t64 : state_finalizers(q).iter()) {
        auto t = static_cast<uint32_t>(t64);
        auto it = std::find_if(out.widths.begin(), out.widths.end(),
                               [t](const auto& p) { return p.first == t; });
        if (it == out.widths.end()) {
          out.widths.emplace_back(t, width);
        } else {
          it->second = std::max(it->second, width);
        }
      }
    }
  }
  std::sort(out.widths.begin(), out.widths.end());
  out.end_states = std::move(current);
  return out;
}

}  // namespace zorvane::lexer

// Epsilon closures, first bytes, self-loop bytes and the initial byte
// frontiers.
#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

bool Tokenizer::state_has_epsilon_transitions(uint32_t state) const {
  // Run-time lexer states never have epsilon edges; packed metadata and its
  // segments answer their states before the owned automaton.
  if (owned_by_virtual_runtime(state)) return false;
  return !own_epsilon_targets(state).empty();
}

bool Tokenizer::has_epsilon_transitions() const {
  // Packed metadata with epsilon states answers true before the automaton.
  if (packed_runtime_metadata_ && packed_runtime_metadata_->has_epsilon_edges()) return true;
  return dfa_.has_epsilon_transitions();
}

void Tokenizer::push_epsilon_targets(uint32_t state, EpsilonWalkStack& stack) const {
  // Packed metadata (targets as stored), then the metadata segment holding
  // the state (targets local to it), then the owned automaton.
  const auto targets = own_epsilon_targets(state);
  stack.insert(stack.end(), targets.begin(), targets.end());
}

StateIdList Tokenizer::epsilon_closure_states(std::span<const uint32_t> states) const {
  bool all_in_automaton = std::all_of(states.begin(), states.end(),
                                      [&](uint32_t s) { return s < dfa_.num_states(); });
  if (owned_automaton_only() && all_in_automaton) return dfa_.epsilon_closure(states);

  bool any_epsilon = std::any_of(states.begin(), states.end(),
                                 [&](uint32_t s) { return state_has_epsilon_transitions(s); });
  if (!any_epsilon) {
    StateIdList out(states.begin(), states.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  return walk_epsilon_closure(
      states, [this](uint32_t t, EpsilonWalkStack& stack) { push_epsilon_targets(t, stack); });
}

std::vector<uint32_t> Tokenizer::singleton_epsilon_closure(uint32_t state) const {
  uint32_t one[1] = {state};
  StateIdList closed = epsilon_closure_states(one);
  return std::vector<uint32_t>(closed.begin(), closed.end());
}

std::shared_ptr<const SingletonEpsilonClosures> Tokenizer::all_singleton_epsilon_closures() const {
  return singleton_epsilon_closures_.get_or_init([this] {
    // With packed metadata the table is the explicit list of every state's
    // closure; the owned automaton builds its compact form itself.
    if (packed_runtime_metadata_) {
      SingletonEpsilonClosures::Dense dense;
      const uint32_t n = num_states();
      dense.closures.reserve(n);
      for (uint32_t s = 0; s < n; ++s) dense.closures.push_back(singleton_epsilon_closure(s));
      return std::make_shared<const SingletonEpsilonClosures>(std::move(dense));
    }
    return std::make_shared<const SingletonEpsilonClosures>(dfa_.all_singleton_epsilon_closures());
  });
}

std::shared_ptr<const SingletonEpsilonClosures> Tokenizer::cached_singleton_epsilon_closures()
    const {
  const auto* cached = singleton_epsilon_closures_.get();
  return cached ? *cached : nullptr;
}

U8Set Tokenizer::state_first_bytes(uint32_t state) const {
  const auto& slots = state_first_bytes_cache_.get_or_init(
      [this] { return std::make_shared<FirstBytesSlots>(num_states()); });
  if (state >= slots->values.size()) return U8Set();
  auto& ready = slots->ready[state];
  if (ready.load(std::memory_order_acquire) == 2) return slots->values[state];
  U8Set bytes;
  const auto* seg = in_packed_rows(state) || owned_by_virtual_runtime(state) ? nullptr : compressed_segment_for_state(state);
  if (seg != nullptr) {
    // The members of the row's classes, without probing every byte.
    const auto [lo, hi] = seg->row(state - seg->state_offset);
    for (uint32_t e = lo; e < hi; ++e) {
      for (uint8_t b : seg->members(seg->entries.class_at(e))) bytes.insert(b);
    }
  } else {
    auto it = transitions_from(state);
    while (auto p = it.next()) bytes.insert(p->first);
  }
  uint8_t expected = 0;
  if (ready.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    slots->values[state] = bytes;
    ready.store(2, std::memory_order_release);
  }
  return bytes;
}

U8Set Tokenizer::self_loop_bytes(uint32_t state) const {
  // Compressed segments, then packed compressed segments, read their class
  // rows directly; every other source goes through the transition iterator.
  if (!in_packed_rows(state) && !owned_by_virtual_runtime(state)) {
    if (const auto* seg = compressed_segment_for_state(state)) return seg->self_loop_bytes(state);
  }
  U8Set out;
  auto it = transitions_from(state);
  while (auto p = it.next()) {
    if (p->second == state) out.insert(p->first);
  }
  return out;
}

std::shared_ptr<const std::vector<U8Set>> Tokenizer::all_self_loop_bytes() const {
  return all_self_loop_bytes_cache_.get_or_init([this] {
    uint32_t n = num_states();
    auto out = std::make_shared<std::vector<U8Set>>();
    out->reserve(n);
    for (uint32_t s = 0; s < n; ++s) out->push_back(self_loop_bytes(s));
    return std::shared_ptr<const std::vector<U8Set>>(std::move(out));
  });
}

std::shared_ptr<const std::vector<StateIdList>> Tokenizer::initial_byte_frontiers() const {
  return initial_byte_frontiers_.get_or_init([this] {
    auto table = all_singleton_epsilon_closures();
    auto c0 = table->get(0);
    if (!c0) invariant::fail_internal_invariant("tokenizer reset state must have an epsilon closure");
    auto out = std::make_shared<std::vector<StateIdList>>(256);
    for (uint32_t b = 0; b < 256; ++b) {
      StateIdList& set = (*out)[b];
      for (uint32_t s : *c0) {
        auto t = step(s, static_cast<uint8_t>(b));
        if (!t) continue;
        if (auto closure = table->get(*t)) {
          set.insert(set.end(), closure->begin(), closure->end());
        } else {
          uint32_t one[1] = {*t};
          StateIdList closed = epsilon_closure_states(one);
          set.insert(set.end(), closed.begin(), closed.end());
        }
      }
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    return std::shared_ptr<const std::vector<StateIdList>>(std::move(out));
  });
}

}  // namespace zorvane::lexer

// The safe repeat radius of a slice inside one terminal, searched on the raw
// tokenizer from one source state.
//
// Counting: reading the slice one token after another, every entry into an
// accepting slice state completes one token. A byte on which the lexer leaves
// the terminal, read after c completions into slice state o, could be part of
// a token sequence of c + acc[o] + dist[o] completions (dist: the fewest
// further completions that finish the current token); the radius is the
// least such violation cost minus one. The search is a 0-1 breadth-first
// search over (slice state, lexer state) pairs ordered by completions, so
// the first violations found are the cheapest, and pairs that cannot beat
// the best violation are never expanded.
#include <array>
#include <deque>
#include <limits>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime {

namespace {

constexpr uint32_t kUnreachable = std::numeric_limits<uint32_t>::max();

uint32_t sat_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > kUnreachable ? kUnreachable : static_cast<uint32_t>(s);
}

// The fewest completions from each slice state to the end of its token: a
// 0-1 search backward from the accepting states over every byte.
std::vector<uint32_t> finish_distances(const VocabPartitionDfa& dfa) {
  const size_t n = dfa.state_count();
  const size_t k = dfa.class_count;
  std::vector<std::vector<std::pair<uint32_t, uint8_t>>> preds(n);
  for (size_t p = 0; p < n; ++p) {
    absl::flat_hash_map<uint32_t, bool> seen;
    for (uint32_t b = 0; b < 256; ++b) {
      const size_t at = p * k + dfa.byte_to_class[b];
      if (at >= dfa.transitions.size()) continue;
      const uint32_t o = dfa.transitions[at];
      if (o >= n || !seen.emplace(o, true).second) continue;
      preds[o].emplace_back(static_cast<uint32_t>(p), dfa.accepting[o] ? 1 : 0);
    }
  }
  std::vector<uint32_t> dist(n, kUnreachable);
  std::deque<uint32_t> queue;
  for (size_t o = 0; o < n; ++o) {
    if (dfa.accepting[o]) {
      dist[o] = 0;
      queue.push_back(static_cast<uint32_t>(o));
    }
  }
  while (!queue.empty()) {
    const uint32_t o = queue.front();
    queue.pop_front();
    for (const auto& [p, w] : preds[o]) {
      const uint32_t d = sat_add(dist[o], w);
      if (d >= dist[p]) continue;
      dist[p] = d;
      if (w == 0) {
        queue.push_front(p);
      } else {
        queue.push_back(p);
      }
    }
  }
  return dist;
}

bool physical_plain_state(const lexer::Tokenizer& tok, uint32_t s) {
  return s < tok.num_states() && !tok.state_is_virtual_runtime(s) && !tok.state_has_epsilon_transitions(s);
}

}  // namespace

std::optional<uint32_t> DynamicMaskVocab::raw_terminal_slice_repeat_radius(
    const lexer::Tokenizer& tok, uint32_t terminal, uint32_t source, uint32_t slice_key,
    const VocabPartitionDfa& slice, uint32_t max_radius, size_t max_work) const {
  const size_t n = slice.state_count();
  if (max_radius == 0 || !physical_plain_state(tok, source) || n == 0 || slice.accepting[0] ||
      slice.can_reach_accepting.size() != n || slice.class_count == 0) {
    return std::nullopt;
  }
  const auto key = std::tuple{terminal, source, slice_key, max_radius, max_work};
  if (raw_terminal_radius_cache) {
    std::lock_guard lock(raw_terminal_radius_cache->mutex);
    if (auto it = raw_terminal_radius_cache->value.find(key); it != raw_terminal_radius_cache->value.end()) {
      return it->second;
    }
  }
  const std::vector<uint32_t> dist = finish_distances(slice);
  const size_t k = slice.class_count;
  uint32_t bound = sat_add(max_radius, 1);
  size_t work = 0;
  bool complete = true;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> best;
  std::deque<std::tuple<uint32_t, uint32_t, uint32_t>> queue;
  best[{0u, source}] = 0;
  queue.emplace_back(0u, source, 0u);
  std::array<uint32_t, 256> row{};
  while (complete && !queue.empty()) {
    const auto [o, s, c] = queue.front();
    queue.pop_front();
    if (best[{o, s}] != c || c >= bound || c > max_radius) continue;
    if (!physical_plain_state(tok, s)) {
      complete = false;
      break;
    }
    // The state's moves as one 256-entry row, read once per expansion.
    row.fill(lexer::kNoTransition);
    auto moves = tok.transitions_from(s);
    while (const auto move = moves.next()) row[move->first] = move->second;
    bool have_previous = false;
    uint32_t previous_o = 0;
    uint32_t previous_target = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      const size_t at = static_cast<size_t>(o) * k + slice.byte_to_class[b];
      ZORVANE_ASSERT(at < slice.transitions.size(), "slice automaton transition index {} out of range", at);
      const uint32_t next_o = slice.transitions[at];
      if (next_o >= n || !slice.can_reach_accepting[next_o] || dist[next_o] == kUnreachable) continue;
      const uint32_t q = sat_add(c, slice.accepting[next_o] ? 1 : 0);
      const uint32_t v = sat_add(q, dist[next_o]);
      if (v > max_radius || v >= bound) continue;
      if (++work > max_work) {
        complete = false;
        break;
      }
      const uint32_t target = row[b];
      // The same slice state and the same lexer outcome as the byte before
      // cannot change anything.
      if (have_previous && previous_o == next_o && previous_target == target) continue;
      have_previous = true;
      previous_o = next_o;
      previous_target = target;
      if (target == lexer::kNoTransition) {
        bound = v;
        continue;
      }
      if (tok.state_is_virtual_runtime(target)) {
        complete = false;
        break;
      }
      if (target >= tok.num_states() ||
          (!tok.possible_future_terminals(target).contains(terminal) &&
           !tok.matched_terminal_bitset(target).contains(terminal))) {
        bound = v;
        continue;
      }
      if (tok.state_has_epsilon_transitions(target)) {
        complete = false;
        break;
      }
      auto [it, fresh] = best.try_emplace(std::pair{next_o, target}, q);
      if (!fresh) {
        if (q >= it->second) continue;
        it->second = q;
      }
      if (slice.accepting[next_o]) {
        queue.emplace_back(next_o, target, q);
      } else {
        queue.emplace_front(next_o, target, q);
      }
    }
  }
  const uint32_t radius = !complete ? 0 : (bound == 0 ? 0 : std::min(max_radius, bound - 1));
  if (raw_terminal_radius_cache) {
    std::lock_guard lock(raw_terminal_radius_cache->mutex);
    raw_terminal_radius_cache->value[key] = radius;
  }
  return radius;
}

}  // namespace zorvane::runtime

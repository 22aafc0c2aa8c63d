#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/observation_quotient.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

namespace {

bool profile_l2p_timing_enabled() { return util::switches::profile_l2p_timing(); }

using Clock = std::chrono::steady_clock;

struct Timer {
  std::optional<Clock::time_point> start;
  Timer() {
    if (profile_l2p_timing_enabled()) start = Clock::now();
  }
  double ms() const {
    return start ? std::chrono::duration<double, std::milli>(Clock::now() - *start).count() : 0.0;
  }
};

template <class Iter>
std::vector<uint64_t> filtered_groups(Iter it, TerminalMask filter) {
  std::vector<uint64_t> out;
  for (auto t : it) {
    if (t < filter.size() && filter[t]) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

FlatDfaState observe(const lexer::Tokenizer& tokenizer, uint32_t s, TerminalMask filter) {
  return FlatDfaState{filtered_groups(tokenizer.matched_terminals_iter(s), filter),
                      filtered_groups(tokenizer.possible_future_terminals_iter(s), filter)};
}

bool shapes_fit(std::span<const uint32_t> flat, uint32_t n, const artifact::ManyToOneIdMap& map,
                std::span<const uint32_t> observation_ids) {
  return flat.size() == size_t{n} * 256 && map.original_to_internal.size() == n && observation_ids.size() == n;
}

}  // namespace

ObservationQuotient new_filtered_quotient_from_flat_trans_with_observation_cache(
    std::span<const uint32_t> flat, const lexer::Tokenizer& tokenizer, TerminalMask filter,
    const artifact::ManyToOneIdMap& map, std::span<const uint32_t> observation_ids,
    std::span<const uint32_t> observation_representatives) {
  const uint32_t n = tokenizer.num_states();
  if (flat.size() != size_t{n} * 256) invariant::fail_internal_invariant("invalid raw transition table");
  if (map.original_to_internal.size() != n) invariant::fail_internal_invariant("invalid state map");
  if (observation_ids.size() != n) invariant::fail_internal_invariant("invalid observation IDs");
  const Timer timer;
  std::vector<FlatDfaState> cache;
  cache.reserve(observation_representatives.size());
  for (uint32_t r : observation_representatives) {
    if (r >= n) invariant::fail_internal_invariant("invalid observation representative");
    cache.push_back(observe(tokenizer, r, filter));
  }
  const size_t d = map.internal_to_originals.size();
  std::vector<uint32_t> table(d * 256, kNone);
  ObservationQuotient out;
  out.view.states.reserve(d);
  for (size_t i = 0; i < d; ++i) {
    const uint32_t f = i < map.representative_original_ids.size() ? map.representative_original_ids[i] : kNone;
    if (f >= n) invariant::fail_internal_invariant("invalid quotient representative");
    const uint32_t label = observation_ids[f];
    if (label >= cache.size()) invariant::fail_internal_invariant("invalid observation class");
    out.view.states.push_back(cache[label]);
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t t = flat[size_t{f} * 256 + b];
      if (t == kNone) continue;
      if (t >= n) invariant::fail_internal_invariant("raw transition target out of range");
      // An unmapped target has no class to go to: the edge disappears.
      table[i * 256 + b] = map.original_to_internal[t];
    }
  }
  out.view.transitions = project_filtered_transition_topology(out.view.states, table);
  if (n == 0 || map.original_to_internal[0] == artifact::kUnmapped) {
    invariant::fail_internal_invariant("quotient start state must be mapped");
  }
  out.view.start = map.original_to_internal[0];
  out.build_ms = timer.ms();
  return out;
}

std::optional<ObservationQuotientWithBase> new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
    std::span<const uint32_t> flat, const lexer::Tokenizer& tokenizer, TerminalMask filter,
    const artifact::ManyToOneIdMap& map, std::span<const uint32_t> observation_ids,
    std::span<const uint32_t> observation_representatives, const std::array<bool, 256>& relevant) {
  const uint32_t n = tokenizer.num_states();
  if (!shapes_fit(flat, n, map, observation_ids)) return std::nullopt;
  const Timer timer;
  std::vector<FlatDfaState> cache;
  cache.reserve(observation_representatives.size());
  for (uint32_t r : observation_representatives) {
    if (r >= n) return std::nullopt;
    cache.push_back(observe(tokenizer, r, filter));
  }
  const size_t d = map.internal_to_originals.size();
  if (map.representative_original_ids.size() < d) return std::nullopt;
  TokenizerView view;
  view.states.reserve(d);
  std::unique_ptr<bool[]> dead(new bool[d == 0 ? 1 : d]);
  for (size_t i = 0; i < d; ++i) {
    const uint32_t f = map.representative_original_ids[i];
    if (f >= n || observation_ids[f] >= cache.size()) return std::nullopt;
    view.states.push_back(cache[observation_ids[f]]);
    dead[i] = view.states.back().matched_groups.empty() && view.states.back().future_groups.empty();
  }
  if (n == 0 || map.original_to_internal[0] == artifact::kUnmapped) return std::nullopt;
  view.start = map.original_to_internal[0];
  // The transition structure lives in the base; the view keeps an empty
  // table so that nothing mistakes it for a missing one.
  view.transitions = std::make_shared<const std::vector<uint32_t>>();
  auto base = SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
      flat, map.original_to_internal, d, map.representative_original_ids, relevant,
      std::span<const bool>(dead.get(), d));
  if (!base) return std::nullopt;
  return ObservationQuotientWithBase{std::move(view), std::move(*base), timer.ms()};
}

}  // namespace zorvane::terminal_dwa::equivalence

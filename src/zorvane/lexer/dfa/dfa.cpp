// The lexer DFA model: editing, stepping, closures, cached derived values.
#include "zorvane/lexer/dfa/dfa.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "absl/container/flat_hash_set.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::lexer {

// ---- SingletonEpsilonClosures ----

size_t SingletonEpsilonClosures::size() const {
  if (const auto* id = std::get_if<IdentityWithOverrides>(&repr_)) return id->identities.size();
  return std::get<Dense>(repr_).closures.size();
}

std::optional<std::span<const uint32_t>> SingletonEpsilonClosures::get(uint64_t state) const {
  if (state >= size()) return std::nullopt;
  const size_t s = static_cast<size_t>(state);
  if (const auto* id = std::get_if<IdentityWithOverrides>(&repr_)) {
    if (s < id->overrides.size() && id->overrides[s]) {
      return std::span<const uint32_t>(*id->overrides[s]);
    }
    return std::span<const uint32_t>(id->identities).subspan(s, 1);
  }
  return std::span<const uint32_t>(std::get<Dense>(repr_).closures[s]);
}

std::span<const uint32_t> SingletonEpsilonClosures::operator[](uint64_t state) const {
  auto closure = get(state);
  if (!closure) invariant::fail_internal_invariant("singleton epsilon closure state out of range");
  return *closure;
}

std::string SingletonEpsilonClosures::debug() const {
  if (const auto* id = std::get_if<IdentityWithOverrides>(&repr_)) {
    std::string out =
        fmt::format("IdentityWithOverrides {{ identities: [{}], overrides: [", fmt::join(id->identities, ", "));
    for (size_t i = 0; i < id->overrides.size(); ++i) {
      if (i > 0) out += ", ";
      if (id->overrides[i]) {
        out += fmt::format("Some([{}])", fmt::join(*id->overrides[i], ", "));
      } else {
        out += "None";
      }
    }
    out += "] }";
    return out;
  }
  std::string out = "Dense([";
  const auto& closures = std::get<Dense>(repr_).closures;
  for (size_t i = 0; i < closures.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("[{}]", fmt::join(closures[i], ", "));
  }
  out += "])";
  return out;
}

// ---- Bit-set helpers ----

BitSet resized_bitset(const BitSet& set, uint64_t m) {
  BitSet out(m);
  auto dst = out.words_mut();
  auto src = set.words();
  std::copy_n(src.begin(), std::min(dst.size(), src.size()), dst.begin());
  // Keep members only: positions below both m and the source's length (the
  // source may carry stray bits past its own length).
  const uint64_t limit = std::min(m, set.len());
  for (size_t w = static_cast<size_t>(limit / 64); w < dst.size(); ++w) {
    const uint64_t base = static_cast<uint64_t>(w) * 64;
    dst[w] &= limit > base ? (uint64_t{1} << (limit - base)) - 1 : 0;
  }
  return out;
}

BitSet project_bitset(const BitSet& set, uint64_t m) { return resized_bitset(set, m); }

// ---- Construction and growth ----

DFA DFA::new_(uint64_t num_states) {
  DFA dfa;
  dfa.states_.resize(static_cast<size_t>(num_states));
  return dfa;
}

DFA DFA::from_parts(std::vector<DFAState> states, std::vector<U8Set> group_id_to_u8set) {
  DFA dfa;
  dfa.states_ = std::move(states);
  dfa.group_id_to_u8set_ = std::move(group_id_to_u8set);
  return dfa;
}

void DFA::reset_all_caches() {
  derived_stats_.reset();
  min_match_.reset();
  structural_hash_.reset();
}

void DFA::reset_metadata_caches() {
  min_match_.reset();
  structural_hash_.reset();
}

void DFA::reset_hash_cache() { structural_hash_.reset(); }

uint32_t DFA::add_state() {
  reset_all_caches();
  const auto id = static_cast<uint32_t>(states_.size());
  DFAState state;
  state.finalizers = BitSet(num_groups());
  state.possible_future_group_ids = BitSet(num_groups());
  states_.push_back(std::move(state));
  return id;
}

void DFA::ensure_group_capacity(uint64_t g) {
  reset_hash_cache();
  if (num_groups() < g) group_id_to_u8set_.resize(static_cast<size_t>(g));
  for (DFAState& state : states_) {
    if (state.finalizers.len() < g) {
      state.finalizers = resized_bitset(state.finalizers, g);
      state.possible_future_group_ids = resized_bitset(state.possible_future_group_ids, g);
    }
  }
}

void DFA::set_group_u8set(uint64_t group, U8Set set) {
  reset_hash_cache();
  if (group < num_groups()) group_id_to_u8set_[static_cast<size_t>(group)] = set;
}

// ---- Per-state editing ----

void DFA::add_transition(uint32_t state, uint8_t byte, uint32_t target) {
  reset_all_caches();
  if (state < states_.size()) states_[state].transitions.insert(byte, target);
}

void DFA::set_transitions_from_sorted_entries(uint32_t state,
                                              CharTransitions<uint32_t>::Entries entries) {
  reset_all_caches();
  if (state < states_.size()) states_[state].transitions = CharTransitions<uint32_t>(std::move(entries));
}

void DFA::add_epsilon_transition(uint32_t from, uint32_t to) {
  reset_all_caches();
  if (from >= states_.size()) return;
  auto& targets = states_[from].epsilon_targets;
  if (std::find(targets.begin(), targets.end(), to) == targets.end()) targets.push_back(to);
}

void DFA::overwrite_state_metadata(uint32_t state, BitSet finalizers, BitSet possible_futures) {
  reset_metadata_caches();
  if (state >= states_.size()) return;
  states_[state].finalizers = std::move(finalizers);
  states_[state].possible_future_group_ids = std::move(possible_futures);
}

void DFA::set_possible_future_group_ids(uint32_t state, BitSet possible_futures) {
  reset_hash_cache();
  if (state < states_.size()) states_[state].possible_future_group_ids = std::move(possible_futures);
}

std::vector<DFAState>& DFA::states_mut() {
  reset_all_caches();
  return states_;
}

// ---- Reading ----

std::optional<uint32_t> DFA::step(uint32_t state, uint8_t byte) const {
  if (state >= states_.size()) return std::nullopt;
  const uint32_t* target = states_[state].transitions.get(byte);
  if (target == nullptr) return std::nullopt;
  return *target;
}

namespace {

[[noreturn]] void fail_missing_state(std::string_view what, uint64_t target, size_t n) {
  invariant::fail_internal_invariant(
      fmt::format("lexer DFA {} {} names no state (state count {})", what, target, n));
}

}  // namespace

StateIdList walk_epsilon_closure(
    std::span<const uint32_t> seeds,
    absl::FunctionRef<void(uint32_t, EpsilonWalkStack&)> push_targets) {
  // Past this many states a scan of the result costs more than hashing.
  constexpr size_t kLinearScanStates = 32;
  EpsilonWalkStack stack(seeds.begin(), seeds.end());
  StateIdList result;
  // Empty (and unallocated) until the result outgrows the linear scan.
  absl::flat_hash_set<uint32_t> seen;
  auto first_visit = [&](uint32_t t) {
    if (seen.empty()) {
      if (result.size() < kLinearScanStates) {
        return std::find(result.begin(), result.end(), t) == result.end();
      }
      seen.insert(result.begin(), result.end());
    }
    return seen.insert(t).second;
  };
  while (!stack.empty()) {
    const uint32_t t = stack.back();
    stack.pop_back();
    if (!first_visit(t)) continue;
    result.push_back(t);
    push_targets(t, stack);
  }
  std::sort(result.begin(), result.end());
  return result;
}

StateIdList DFA::epsilon_closure(std::span<const uint32_t> ids) const {
  const size_t n = states_.size();
  bool fast = true;
  for (uint32_t id : ids) {
    if (id >= n || !states_[id].epsilon_targets.empty()) {
      fast = false;
      break;
    }
  }
  if (fast) {
    StateIdList out(ids.begin(), ids.end());
    if (out.size() >= 2) util::sort_unique(out);
    return out;
  }
  // Ids past the state count are dropped; a target past it is a broken
  // invariant.
  EpsilonWalkStack seeds;
  for (uint32_t id : ids) {
    if (id < n) seeds.push_back(id);
  }
  return walk_epsilon_closure(seeds, [&](uint32_t s, EpsilonWalkStack& stack) {
    for (uint32_t t : states_[s].epsilon_targets) {
      if (t >= n) fail_missing_state("epsilon target", t, n);
      stack.push_back(t);
    }
  });
}

StateIdList DFA::step_all(std::span<const uint32_t> ids, uint8_t byte) const {
  const size_t n = states_.size();
  if (ids.size() == 1 && ids[0] < n && states_[ids[0]].epsilon_targets.empty()) {
    const uint32_t* t = states_[ids[0]].transitions.get(byte);
    if (t == nullptr) return {};
    if (*t >= n) fail_missing_state("transition target", *t, n);
    if (states_[*t].epsilon_targets.empty()) return StateIdList{*t};
  }
  StateIdList closure = epsilon_closure(ids);
  StateIdList targets;
  for (uint32_t c : closure) {
    if (const uint32_t* t = states_[c].transitions.get(byte)) {
      if (*t >= n) fail_missing_state("transition target", *t, n);
      targets.push_back(*t);
    }
  }
  util::sort_unique(targets);
  return epsilon_closure(targets);
}

const DfaDerivedStats& DFA::derived_stats() const {
  return derived_stats_.get_or_init([&] {
    DfaDerivedStats stats;
    for (size_t i = 0; i < states_.size(); ++i) {
      const DFAState& s = states_[i];
      stats.transition_count += s.transitions.size();
      stats.epsilon_transition_count += s.epsilon_targets.size();
      if (!stats.has_self_loop) {
        for (const auto& [byte, target] : s.transitions) {
          if (target == i) {
            stats.has_self_loop = true;
            break;
          }
        }
      }
    }
    return stats;
  });
}

std::optional<uint64_t> DFA::min_match_byte_len() const {
  return min_match_.get_or_init([&] { return compute_min_match_byte_len(); });
}

std::optional<uint64_t> DFA::compute_min_match_byte_len() const {
  const size_t n = states_.size();
  if (n == 0) return std::nullopt;
  constexpr uint64_t kInf = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> dist(n, kInf);
  std::deque<uint32_t> queue;
  dist[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    const uint64_t d = dist[s];
    const DFAState& state = states_[s];
    if (!state.finalizers.is_empty()) return d;
    for (uint32_t t : state.epsilon_targets) {
      if (t >= n) fail_missing_state("epsilon target", t, n);
      if (d < dist[t]) {
        dist[t] = d;
        queue.push_front(t);
      }
    }
    const uint64_t d1 = d == kInf ? kInf : d + 1;
    for (const auto& [byte, t] : state.transitions) {
      if (t >= n) fail_missing_state("transition target", t, n);
      if (d1 < dist[t]) {
        dist[t] = d1;
        queue.push_back(t);
      }
    }
  }
  return std::nullopt;
}

uint64_t DFA::structural_hash() const {
  return structural_hash_.get_or_init([&] {
    uint64_t h = 0;
    auto mix = [&h](uint64_t w) { h = util::fx_add(h, w); };
    mix(states_.size());
    for (const DFAState& s : states_) {
      mix(s.transitions.size());
      for (const auto& [byte, target] : s.transitions) {
        mix(byte);
        mix(target);
      }
      for (const BitSet* set : {&s.finalizers, &s.possible_future_group_ids}) {
        mix(set->word_count());
        for (uint64_t w : set->words()) mix(w);
        mix(set->len());
      }
      const auto& eps = s.epsilon_targets;
      mix(eps.size());
      // The targets as one little-endian byte string: u64 per 8 bytes, then
      // a trailing u32.
      size_t i = 0;
      for (; i + 2 <= eps.size(); i += 2) {
        mix(static_cast<uint64_t>(eps[i]) | (static_cast<uint64_t>(eps[i + 1]) << 32));
      }
      if (i < eps.size()) mix(eps[i]);
    }
    mix(group_id_to_u8set_.size());
    for (const U8Set& set : group_id_to_u8set_) {
      for (uint64_t w : set.words()) mix(w);
    }
    return h;
  });
}

SingletonEpsilonClosures DFA::all_singleton_epsilon_closures() const {
  using IdentityWithOverrides = SingletonEpsilonClosures::IdentityWithOverrides;
  using Dense = SingletonEpsilonClosures::Dense;
  const size_t n = states_.size();
  auto identity = [n] {
    IdentityWithOverrides id;
    id.identities.resize(n);
    for (size_t i = 0; i < n; ++i) id.identities[i] = static_cast<uint32_t>(i);
    id.overrides.resize(n);
    return id;
  };

  // Single-source fast path: exactly one state has epsilon edges, and its
  // targets have none.
  size_t first = n;
  for (size_t i = 0; i < n; ++i) {
    if (!states_[i].epsilon_targets.empty()) {
      first = i;
      break;
    }
  }
  if (first < n) {
    const auto& targets = states_[first].epsilon_targets;
    bool single = std::all_of(targets.begin(), targets.end(), [&](uint32_t t) {
      return t < n && states_[t].epsilon_targets.empty();
    });
    for (size_t i = first + 1; single && i < n; ++i) {
      if (!states_[i].epsilon_targets.empty()) single = false;
    }
    if (single) {
      IdentityWithOverrides id = identity();
      std::vector<uint32_t> closure(targets.begin(), targets.end());
      closure.push_back(static_cast<uint32_t>(first));
      std::sort(closure.begin(), closure.end());
      closure.erase(std::unique(closure.begin(), closure.end()), closure.end());
      id.overrides[first] = std::move(closure);
      return SingletonEpsilonClosures(std::move(id));
    }
  }

  // Topological order of the epsilon graph (Kahn, first-in first-out).
  std::vector<uint32_t> indegree(n, 0);
  for (const DFAState& s : states_) {
    for (uint32_t t : s.epsilon_targets) {
      if (t >= n) fail_missing_state("epsilon target", t, n);
      ++indegree[t];
    }
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) order.push_back(static_cast<uint32_t>(i));
  }
  for (size_t head = 0; head < order.size(); ++head) {
    for (uint32_t t : states_[order[head]].epsilon_targets) {
      if (--indegree[t] == 0) order.push_back(t);
    }
  }

  if (order.size() == n) {
    IdentityWithOverrides id = identity();
    std::vector<uint32_t> stamp(n, 0);
    uint32_t generation = 0;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const uint32_t z = *it;
      const auto& targets = states_[z].epsilon_targets;
      if (targets.empty()) continue;
      if (generation == std::numeric_limits<uint32_t>::max()) {
        std::fill(stamp.begin(), stamp.end(), 0);
        generation = 0;
      }
      ++generation;
      std::vector<uint32_t> closure{z};
      stamp[z] = generation;
      for (uint32_t x : targets) {
        auto add = [&](uint32_t y) {
          if (stamp[y] != generation) {
            stamp[y] = generation;
            closure.push_back(y);
          }
        };
        if (id.overrides[x]) {
          for (uint32_t y : *id.overrides[x]) add(y);
        } else {
          add(x);
        }
      }
      std::sort(closure.begin(), closure.end());
      id.overrides[z] = std::move(closure);
    }
    return SingletonEpsilonClosures(std::move(id));
  }

  Dense dense;
  dense.closures.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = static_cast<uint32_t>(i);
    StateIdList c = epsilon_closure(std::span<const uint32_t>(&s, 1));
    dense.closures.emplace_back(c.begin(), c.end());
  }
  return SingletonEpsilonClosures(std::move(dense));
}

}  // namespace zorvane::lexer

#include "zorvane/parser_dwa/pop_classes.hpp"

#include <algorithm>
#include <deque>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::NWA;
using weighted_automata::NWAState;
using weighted_automata::StateId;

std::expected<PopLabelClasses, std::string> PopLabelClasses::create(uint32_t symbol_count) {
  if (symbol_count >= 2147483646u) return std::unexpected("POP alphabet collides with reserved labels");
  return PopLabelClasses(symbol_count);
}

std::expected<std::optional<int32_t>, std::string> PopLabelClasses::intern_scoped_complement(
    uint32_t lo, uint32_t hi, std::vector<uint32_t> excluded) {
  if (hi > symbol_count_ || hi < lo) return std::unexpected("POP class domain outside parser alphabet");
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  if (!excluded.empty() && (excluded.front() < lo || excluded.back() >= hi)) {
    return std::unexpected("POP complement excludes an out-of-domain symbol");
  }
  if (excluded.size() == uint64_t{hi} - lo) return std::optional<int32_t>{};
  auto key = std::make_tuple(lo, hi, excluded);
  if (auto it = interned_.find(key); it != interned_.end()) return std::optional<int32_t>{it->second};
  const uint64_t k = scopes_.size();
  if (k >= (uint64_t{1} << 31)) return std::unexpected("too many POP classes");
  const int64_t label = int64_t{kFirstClassLabel} - static_cast<int64_t>(k);
  if (label < static_cast<int64_t>(symbol_count_)) {
    return std::unexpected("POP classes collide with the concrete alphabet");
  }
  exclusions_.push_back(std::make_shared<const std::vector<uint32_t>>(std::move(excluded)));
  scopes_.emplace_back(lo, hi);
  interned_.emplace(std::move(key), static_cast<int32_t>(label));
  return std::optional<int32_t>{static_cast<int32_t>(label)};
}

size_t PopLabelClasses::class_index(int32_t label) const {
  const int64_t k = int64_t{kFirstClassLabel} - label;
  if (label < static_cast<int64_t>(symbol_count_) || k < 0 || static_cast<uint64_t>(k) >= scopes_.size()) {
    invariant::fail_internal_invariant("known POP class");
  }
  return static_cast<size_t>(k);
}

bool PopLabelClasses::class_contains(int32_t label, uint32_t symbol) const {
  const size_t k = class_index(label);
  const auto [lo, hi] = scopes_[k];
  return lo <= symbol && symbol < hi && !std::binary_search(exclusions_[k]->begin(), exclusions_[k]->end(), symbol);
}

std::pair<uint32_t, uint32_t> PopLabelClasses::class_scope(int32_t label) const { return scopes_[class_index(label)]; }

const std::vector<uint32_t>& PopLabelClasses::class_exclusions(int32_t label) const {
  return *exclusions_[class_index(label)];
}

std::expected<void, std::string> PopLabelClasses::validate(const NWA& nwa) const {
  const size_t n = nwa.num_states();
  for (StateId s : nwa.start_states()) {
    if (s >= n) return std::unexpected("classed stack program has an invalid start state");
  }
  for (const NWAState& state : nwa.states()) {
    for (const auto& [label, targets] : state.transitions) {
      const bool concrete = label >= 0 && static_cast<uint32_t>(label) < symbol_count_;
      const bool negative = label < 0 && (static_cast<uint32_t>(label) & 0x7FFFFFFFu) < symbol_count_;
      const bool known_class = label >= 0 && static_cast<uint32_t>(label) >= symbol_count_ &&
                               label <= kFirstClassLabel &&
                               static_cast<uint64_t>(kFirstClassLabel - label) < scopes_.size();
      if (!concrete && !negative && !known_class) {
        return std::unexpected("classed stack program contains an unknown label");
      }
      for (const auto& t : targets) {
        if (t.target >= n) return std::unexpected("classed stack program transition leaves its graph");
      }
    }
    for (const auto& t : state.epsilons) {
      if (t.target >= n) return std::unexpected("classed stack program epsilon leaves its graph");
    }
  }
  return {};
}

std::expected<NWA, std::string> PopLabelClasses::trim_positive(NWA nwa) const {
  if (auto ok = validate(nwa); !ok) return std::unexpected(ok.error());
  for (const NWAState& state : nwa.states()) {
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) return std::unexpected("POP expansion requires a negative-free program");
    }
  }
  const std::vector<NWAState>& states = nwa.states();
  const size_t n = states.size();
  // Co-reachability backwards from the non-empty final weights.
  std::vector<std::vector<StateId>> preds(n);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& t : states[s].epsilons) {
      if (!t.weight.is_empty()) preds[t.target].push_back(static_cast<StateId>(s));
    }
    for (const auto& [label, targets] : states[s].transitions) {
      for (const auto& t : targets) {
        if (!t.weight.is_empty()) preds[t.target].push_back(static_cast<StateId>(s));
      }
    }
  }
  std::vector<bool> productive(n, false);
  std::deque<StateId> queue;
  for (size_t s = 0; s < n; ++s) {
    if (states[s].final_weight && !states[s].final_weight->is_empty()) {
      productive[s] = true;
      queue.push_back(static_cast<StateId>(s));
    }
  }
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    for (StateId p : preds[s]) {
      if (!productive[p]) {
        productive[p] = true;
        queue.push_back(p);
      }
    }
  }
  // Reachability from productive starts through productive targets.
  std::vector<bool> reached(n, false);
  for (StateId s : nwa.start_states()) {
    if (productive[s] && !reached[s]) {
      reached[s] = true;
      queue.push_back(s);
    }
  }
  auto visit = [&](const weighted_automata::WeightedTarget& t) {
    if (!t.weight.is_empty() && productive[t.target] && !reached[t.target]) {
      reached[t.target] = true;
      queue.push_back(t.target);
    }
  };
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    for (const auto& t : states[s].epsilons) visit(t);
    for (const auto& [label, targets] : states[s].transitions) {
      for (const auto& t : targets) visit(t);
    }
  }
  std::vector<StateId> renumber(n, weighted_automata::StateId(0xFFFFFFFFu));
  StateId next = 0;
  for (size_t s = 0; s < n; ++s) {
    if (reached[s]) renumber[s] = next++;
  }
  auto kept = [&](const weighted_automata::WeightedTarget& t) {
    return !t.weight.is_empty() && reached[t.target];
  };
  std::vector<NWAState> out;
  out.reserve(next);
  for (size_t s = 0; s < n; ++s) {
    if (!reached[s]) continue;
    NWAState ns;
    ns.final_weight = states[s].final_weight;
    for (const auto& t : states[s].epsilons) {
      if (kept(t)) ns.epsilons.push_back({renumber[t.target], t.weight});
    }
    for (const auto& [label, targets] : states[s].transitions) {
      weighted_automata::NwaEdgeList list;
      for (const auto& t : targets) {
        if (kept(t)) list.push_back({renumber[t.target], t.weight});
      }
      if (!list.empty()) ns.transitions.emplace(label, std::move(list));
    }
    out.push_back(std::move(ns));
  }
  std::vector<StateId> starts;
  for (StateId s : nwa.start_states()) {
    if (reached[s]) starts.push_back(renumber[s]);
  }
  return NWA(std::move(out), std::move(starts));
}

}  // namespace zorvane::parser_dwa

// The record form of a DWA (pooled parts, or the placeholder byte while this
// thread's external switch is on).
#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/record.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"

namespace zorvane::weighted_automata {
namespace {

// ZORVANE_PROFILE_DWA_SERIALIZATION: presence, looked up on every write.
bool profile_dwa_serialization_enabled() {
  return util::switches::profile_dwa_serialization();
}

constexpr size_t kIdentityReserve = 32768;

thread_local bool t_external_serde = false;

// Record sizes that bound reservations by the bytes left.
constexpr size_t kRangeBytes = 8;
constexpr size_t kWeightMinBytes = 9;
constexpr size_t kStateMinBytes = 9;

size_t capped(uint64_t count, const util::RecordReader& r, size_t elem) {
  return static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / elem));
}

// Numbers values by first meeting: identity first, then content.
template <class Value, class Hash, class Equal>
class Numbering {
 public:
  Numbering(Hash hash, Equal equal) : hash_(hash), equal_(equal) {
    by_identity_.reserve(kIdentityReserve);
  }
  // (index, fresh)
  std::pair<uint32_t, bool> index(uintptr_t identity, const Value& v) {
    if (auto it = by_identity_.find(identity); it != by_identity_.end()) return {it->second, false};
    auto& bucket = by_content_[hash_(v)];
    for (uint32_t i : bucket) {
      if (equal_(values_[i], v)) {
        by_identity_.emplace(identity, i);
        return {i, false};
      }
    }
    const auto i = static_cast<uint32_t>(values_.size());
    values_.push_back(v);
    bucket.push_back(i);
    by_identity_.emplace(identity, i);
    return {i, true};
  }

 private:
  Hash hash_;
  Equal equal_;
  absl::flat_hash_map<uintptr_t, uint32_t> by_identity_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_content_;
  std::vector<Value> values_;
};

}  // namespace

namespace dwa {
bool set_external_serde(bool enabled) { return std::exchange(t_external_serde, enabled); }
bool external_serde_enabled() { return t_external_serde; }
}  // namespace dwa

DwaPooledParts DWA::pooled_parts() const {
  DwaPooledParts parts;
  auto set_hash = [](const weight::SharedTokenSet& s) { return weight::token_set_key(*s); };
  auto set_eq = [](const weight::SharedTokenSet& a, const weight::SharedTokenSet& b) {
    return *a == *b;
  };
  Numbering<weight::SharedTokenSet, decltype(set_hash), decltype(set_eq)> sets(set_hash, set_eq);
  auto weight_hash = [](const Weight& w) { return w.structural_hash(); };
  auto weight_eq = [](const Weight& a, const Weight& b) { return a == b; };
  Numbering<Weight, decltype(weight_hash), decltype(weight_eq)> weights(weight_hash, weight_eq);

  auto weight_index = [&](const Weight& w) {
    auto [index, fresh] = weights.index(w.identity(), w);
    if (fresh) {
      WeightPoolEntry entry;
      if (w.is_full()) {
        entry.full = true;
      } else {
        entry.entries.reserve(w.run_count());
        for (const weight::Run& run : w.runs()) {
          auto [set, set_fresh] = sets.index(run.tokens.identity(), run.tokens);
          if (set_fresh) {
            const auto r = run.tokens->ranges();
            parts.token_sets.emplace_back(r.begin(), r.end());
          }
          entry.entries.emplace_back(run.first, run.last, set);
        }
      }
      parts.weights.push_back(std::move(entry));
    }
    return index;
  };

  parts.states.reserve(states_.size());
  for (const DWAState& s : states_) {
    DwaPooledParts::State out;
    const DwaRowMap& row = s.transitions.deref();
    out.transitions.reserve(row.size());
    for (const auto& [label, edge] : row)
      out.transitions.emplace_back(label, edge.target, weight_index(edge.weight));
    if (s.final_weight) out.final_weight = weight_index(*s.final_weight);
    parts.states.push_back(std::move(out));
  }
  return parts;
}

void DWA::serialize(util::RecordWriter& w) const {
  if (dwa::external_serde_enabled()) {
    w.u8(0);
    return;
  }
  const DwaPooledParts parts = pooled_parts();
  if (profile_dwa_serialization_enabled()) {
    uint64_t transitions = 0, weight_entries = 0, token_ranges = 0;
    for (const auto& s : parts.states) transitions += s.transitions.size();
    for (const auto& e : parts.weights) weight_entries += e.entries.size();
    for (const auto& t : parts.token_sets) token_ranges += t.size();
    util::ProfileLine("dwa_serde")
        .kv("states", parts.states.size())
        .kv("transitions", transitions)
        .kv("weights", parts.weights.size())
        .kv("weight_entries", weight_entries)
        .kv("token_sets", parts.token_sets.size())
        .kv("token_ranges", token_ranges)
        .emit();
  }
  w.len(parts.token_sets.size());
  for (const auto& set : parts.token_sets) {
    w.len(set.size());
    for (const weight::TokenRange& r : set) {
      w.u32(r.first);
      w.u32(r.last);
    }
  }
  w.len(parts.weights.size());
  for (const WeightPoolEntry& e : parts.weights) {
    w.boolean(e.full);
    w.len(e.entries.size());
    for (const auto& [first, last, set] : e.entries) {
      w.u32(first);
      w.u32(last);
      w.u32(set);
    }
  }
  w.len(parts.states.size());
  for (const auto& s : parts.states) {
    w.len(s.transitions.size());
    for (const auto& [label, target, weight] : s.transitions) {
      w.i32(label);
      w.u32(target);
      w.u32(weight);
    }
    w.tag(s.final_weight.has_value());
    if (s.final_weight) w.u32(*s.final_weight);
  }
  w.u32(start_state_);
}

DWA DWA::deserialize(util::RecordReader& r) {
  if (dwa::external_serde_enabled()) {
    if (r.u8() != 0) util::fail_decode("invalid external DWA placeholder");
    return DWA();
  }
  // Token sets: interned. Ranges out of order cannot come from a writer of
  // this system; they are refused rather than silently reordered.
  const uint64_t n_sets = r.len();
  std::vector<weight::SharedTokenSet> sets;
  sets.reserve(capped(n_sets, r, 8));
  std::vector<weight::TokenRange> ranges;
  for (uint64_t i = 0; i < n_sets; ++i) {
    const uint64_t n = r.len();
    ranges.clear();
    ranges.reserve(capped(n, r, kRangeBytes));
    for (uint64_t k = 0; k < n; ++k) {
      const uint32_t lo = r.u32();
      const uint32_t hi = r.u32();
      if (lo > hi || (!ranges.empty() && uint64_t{ranges.back().last} + 1 >= lo))
        util::fail_decode("invalid DWA record: token-set ranges must be ascending and disjoint");
      ranges.push_back({lo, hi});
    }
    sets.push_back(weight::shared_rangeset(weight::RangeSet::from_sorted_disjoint(ranges)));
  }

  const uint64_t n_weights = r.len();
  std::vector<Weight> weights;
  weights.reserve(capped(n_weights, r, kWeightMinBytes));
  for (uint64_t i = 0; i < n_weights; ++i) {
    const bool full = r.boolean();
    const uint64_t n = r.len();
    weight::CompactRangeBuilder builder;
    uint64_t next = 0;
    const weight::TokenSet* prev_set = nullptr;
    uint64_t prev_last = 0;
    bool any = false;
    for (uint64_t k = 0; k < n; ++k) {
      const uint32_t first = r.u32();
      const uint32_t last = r.u32();
      const uint32_t set = r.u32();
      if (full) continue;
      if (first > last || first < next)
        util::fail_decode("invalid DWA record: weight runs must be ascending and disjoint");
      // An index past the table stands for an empty token set; a run with no
      // tokens relates nothing, so it is left out instead of breaking the
      // rule that no run of a weight carries an empty set.
      const weight::TokenSet* tokens = set < sets.size() ? &*sets[set] : nullptr;
      if (tokens != nullptr && any && prev_set != nullptr && prev_last + 1 == first &&
          *prev_set == *tokens)
        util::fail_decode("invalid DWA record: touching weight runs carry equal token sets");
      next = uint64_t{last} + 1;
      prev_last = last;
      prev_set = tokens;
      any = true;
      if (tokens != nullptr && !tokens->is_empty()) builder.push(first, last, sets[set]);
    }
    weights.push_back(full ? Weight::all() : std::move(builder).finish());
  }

  auto weight_at = [&](uint32_t index) {
    return index < weights.size() ? weights[index] : Weight::empty();
  };
  const uint64_t n_states = r.len();
  std::vector<DWAState> states;
  states.reserve(capped(n_states, r, kStateMinBytes));
  for (uint64_t i = 0; i < n_states; ++i) {
    const uint64_t n = r.len();
    DwaRowMap row;
    for (uint64_t k = 0; k < n; ++k) {
      const int32_t label = r.i32();
      const uint32_t target = r.u32();
      const uint32_t weight = r.u32();
      row.insert_or_assign(label, WeightedTarget{target, weight_at(weight)});
    }
    DWAState state;
    state.transitions = DwaTransitionMap::owned(std::move(row));
    if (r.tag()) state.final_weight = weight_at(r.u32());
    states.push_back(std::move(state));
  }
  const uint32_t start = r.u32();
  return DWA(std::move(states), start);
}

}  // namespace zorvane::weighted_automata

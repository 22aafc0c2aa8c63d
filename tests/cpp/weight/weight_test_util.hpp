// Helpers for the weight tests: literal token sets and weights, a naive
// reference relation (TSID → std::set of tokens) and random weights.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {
// Readable failure output for gtest.
inline void PrintTo(const Weight& w, std::ostream* os) { *os << w.debug(); }
}  // namespace zorvane::weight

namespace zorvane::weight::testing {

// Interned set from inclusive ranges: S({{1, 5}, {7, 7}}).
inline SharedTokenSet S(std::initializer_list<TokenRange> ranges) {
  return shared_rangeset(RangeSet::from_ranges(ranges));
}
// Interned set from values: V({1, 2, 9}).
inline SharedTokenSet V(std::initializer_list<uint32_t> values) {
  return shared_rangeset(RangeSet::from_values(values));
}

struct RunSpec {
  uint32_t first;
  uint32_t last;
  SharedTokenSet tokens;
};

// A weight from runs given in order (through the builder, so interned).
inline Weight W(std::initializer_list<RunSpec> runs) {
  std::vector<Run> v;
  for (const RunSpec& r : runs) v.push_back({r.first, r.last, r.tokens});
  return Weight::from_tsid_runs_shared(std::span<const Run>(v));
}

// Exact run structure: first, last and set contents per run.
inline std::string runs_of(const Weight& w) { return w.debug(); }

using Ref = std::map<uint32_t, std::set<uint32_t>>;

inline Ref to_ref(const Weight& w) {
  Ref out;
  for (const Run& r : w.runs())
    for (uint64_t t = r.first; t <= r.last; ++t) {
      std::set<uint32_t>& s = out[static_cast<uint32_t>(t)];
      for (uint32_t x : r.tokens->values()) s.insert(x);
    }
  return out;
}

inline void normalize(Ref& r) {
  for (auto it = r.begin(); it != r.end();)
    it = it->second.empty() ? r.erase(it) : std::next(it);
}

// The canonical interned weight of a reference relation.
inline Weight from_ref(const Ref& ref) {
  std::vector<std::pair<uint32_t, TokenSet>> items;
  for (const auto& [t, s] : ref) {
    std::vector<uint32_t> v(s.begin(), s.end());
    items.emplace_back(t, RangeSet::from_values(v));
  }
  return Weight::from_per_tsid_token_sets(
      std::span<const std::pair<uint32_t, TokenSet>>(items));
}

inline Ref ref_union(const Ref& a, const Ref& b) {
  Ref out = a;
  for (const auto& [t, s] : b) out[t].insert(s.begin(), s.end());
  return out;
}
inline Ref ref_intersection(const Ref& a, const Ref& b) {
  Ref out;
  for (const auto& [t, s] : a) {
    auto it = b.find(t);
    if (it == b.end()) continue;
    for (uint32_t x : s)
      if (it->second.count(x)) out[t].insert(x);
  }
  return out;
}
inline Ref ref_difference(const Ref& a, const Ref& b) {
  Ref out;
  for (const auto& [t, s] : a) {
    auto it = b.find(t);
    for (uint32_t x : s)
      if (it == b.end() || !it->second.count(x)) out[t].insert(x);
  }
  normalize(out);
  return out;
}
inline bool ref_subset(const Ref& a, const Ref& b) {
  for (const auto& [t, s] : a) {
    auto it = b.find(t);
    for (uint32_t x : s)
      if (it == b.end() || !it->second.count(x)) return false;
  }
  return true;
}
inline bool ref_disjoint(const Ref& a, const Ref& b) { return ref_intersection(a, b).empty(); }

// Random weights over TSIDs < 48 and tokens < 24, their sets drawn from a
// small pool so that runs share sets and touching equal runs occur.
class RandomWeights {
 public:
  explicit RandomWeights(uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 6; ++i) pool_.push_back(random_set());
  }
  SharedTokenSet random_set() {
    std::vector<uint32_t> v;
    int n = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) v.push_back(rng_() % 24);
    if (rng_() % 3 == 0) {
      uint32_t lo = rng_() % 20;
      for (uint32_t x = lo; x < lo + 1 + rng_() % 5; ++x) v.push_back(x);
    }
    return shared_rangeset(RangeSet::from_values(v));
  }
  Weight weight() {
    std::vector<Run> runs;
    uint32_t t = rng_() % 6;
    int n = static_cast<int>(rng_() % 7);
    for (int i = 0; i < n && t < 48; ++i) {
      uint32_t len = 1 + rng_() % 8;
      SharedTokenSet s = rng_() % 4 == 0 ? random_set() : pool_[rng_() % pool_.size()];
      runs.push_back({t, t + len - 1, s});
      t += len + (rng_() % 3 == 0 ? 0 : rng_() % 5);
    }
    return Weight::from_tsid_runs_shared(std::span<const Run>(runs));
  }
  uint32_t next() { return rng_(); }

 private:
  std::mt19937 rng_;
  std::vector<SharedTokenSet> pool_;
};

}  // namespace zorvane::weight::testing

// Helpers of the GSS tests: accumulator literals, a reference model of a
// stack set as an explicit list, and comparison of a graph with it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"

namespace zorvane::glr::test {

using TD = TerminalsDisallowed;
using G = LeveledGSS<TD>;
using U = LeveledGSS<Unit>;
using Stacks = std::vector<std::pair<std::vector<uint32_t>, TD>>;

inline TD td(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
  return TD::from_inline_pairs(std::move(pairs));
}

// Per stack, the join (union) of the accumulators reported for it. Merging
// joins accumulators where stacks meet, so this is what every operation
// must preserve.
inline std::map<std::vector<uint32_t>, TD> joined(const Stacks& stacks) {
  std::map<std::vector<uint32_t>, TD> out;
  for (const auto& [s, a] : stacks) {
    auto it = out.find(s);
    if (it == out.end()) {
      out.emplace(s, a);
    } else {
      it->second = it->second.merge(a);
    }
  }
  return out;
}

inline Stacks all_stacks(const G& g) {
  auto s = g.to_stacks(1u << 20);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Stacks{});
}

inline std::string show(const std::map<std::vector<uint32_t>, TD>& m) {
  std::string out;
  for (const auto& [s, a] : m) {
    out += "[";
    for (uint32_t x : s) out += std::to_string(x) + " ";
    out += "] " + a.debug_string() + "\n";
  }
  return out;
}

inline void expect_same(const G& g, const Stacks& reference, const std::string& what) {
  auto got = joined(all_stacks(g));
  auto want = joined(reference);
  EXPECT_EQ(show(got), show(want)) << what;
}

// A chain of `depth` General lower nodes above the bottom, level k keyed by
// state k % 5; each holds the empty stack where `has_empty(k)` says so.
template <class HasEmpty>
LowerPtr lower_chain(uint32_t depth, HasEmpty has_empty) {
  LowerPtr chain = bottom_lower();
  for (uint32_t k = 0; k < depth; ++k) {
    LowerChildren children;
    LowerOrd ord;
    ord.insert(chain->max_depth(), chain);
    children.insert(k % 5, ord);
    chain = new_lower(std::move(children), has_empty(k));
  }
  return chain;
}

inline std::set<std::vector<uint32_t>> stack_set(const Stacks& s) {
  std::set<std::vector<uint32_t>> out;
  for (const auto& p : s) out.insert(p.first);
  return out;
}

// Random stacks over a small alphabet with accumulators from a small pool
// (including a Many-form one).
struct RandomStacks {
  std::mt19937 rng;
  explicit RandomStacks(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  TD acc() {
    switch (below(4)) {
      case 0:
        return TD{};
      case 1:
        return td({{1, 1}});
      case 2:
        return td({{1, 1}, {2, 2}});
      default:
        return td({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
    }
  }
  Stacks stacks(size_t max_count, size_t max_len, uint32_t alphabet) {
    Stacks out;
    size_t n = below(static_cast<uint32_t>(max_count)) + 1;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint32_t> s(below(static_cast<uint32_t>(max_len + 1)));
      for (auto& x : s) x = below(alphabet);
      out.emplace_back(std::move(s), acc());
    }
    return out;
  }
};

}  // namespace zorvane::glr::test

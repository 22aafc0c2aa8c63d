#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {
namespace {

struct Spec {
  size_t n;
  uint64_t groups;
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> edges;
  std::vector<std::pair<uint32_t, uint32_t>> eps;
  std::vector<std::vector<uint32_t>> finals;  // per state
};

DFA build(const Spec& s) {
  DFA d = DFA::new_(s.n);
  d.ensure_group_capacity(s.groups);
  for (auto [from, byte, to] : s.edges) d.add_transition(from, byte, to);
  for (auto [from, to] : s.eps) d.add_epsilon_transition(from, to);
  for (size_t i = 0; i < s.finals.size(); ++i) {
    // Stale futures that must not influence the result.
    d.overwrite_state_metadata(static_cast<uint32_t>(i),
                               BitSet::from_sparse_u32(s.groups, s.finals[i]),
                               BitSet::all(s.groups));
  }
  return d;
}

std::vector<std::vector<uint64_t>> futures_of(const DFA& d) {
  std::vector<std::vector<uint64_t>> out;
  for (const DFAState& s : d.states()) {
    std::vector<uint64_t> members;
    for (uint64_t g : s.possible_future_group_ids.iter()) members.push_back(g);
    EXPECT_EQ(s.possible_future_group_ids.len(), d.num_groups());
    out.push_back(members);
  }
  return out;
}

TEST(DfaFutures, EdgeCases) {
  struct Case {
    const char* name;
    Spec spec;
    std::vector<std::vector<uint64_t>> expected;
  };
  const Case cases[] = {
      {"one group, lone accepting state", {1, 1, {}, {}, {{0}}}, {{}}},
      {"one group, 0 -> 1 accepting", {2, 1, {{0, 'a', 1}}, {}, {{}, {0}}}, {{0}, {}}},
      {"one group, accepting self loop", {1, 1, {{0, 'a', 0}}, {}, {{0}}}, {{0}}},
      {"chain over groups", {3, 2, {{0, 'a', 1}, {1, 'b', 2}}, {}, {{}, {0}, {1}}},
       {{0, 1}, {1}, {}}},
      {"cycle with branch", {3, 2, {{0, 'a', 1}, {1, 'a', 0}, {1, 'b', 2}}, {}, {{0}, {}, {1}}},
       {{0, 1}, {0, 1}, {}}},
      {"no groups", {2, 0, {{0, 'a', 1}}, {}, {}}, {{}, {}}},
      {"epsilon only is not a future", {2, 2, {}, {{0, 1}}, {{}, {1}}}, {{}, {}}},
      {"byte then epsilon closure", {3, 2, {{0, 'a', 1}}, {{1, 2}}, {{}, {}, {1}}}, {{1}, {}, {}}},
      {"epsilon then byte", {3, 2, {{1, 'a', 2}}, {{0, 1}}, {{}, {}, {0}}}, {{0}, {0}, {}}},
      {"dead end keeps its transitions", {3, 2, {{0, 'a', 1}, {1, 'a', 2}}, {}, {{1}, {}, {}}},
       {{}, {}, {}}},
      {"unreachable state gets its set", {3, 3, {{2, 'z', 1}}, {}, {{}, {2}, {}}}, {{}, {}, {2}}},
  };
  for (const Case& c : cases) {
    DFA d = build(c.spec);
    const auto transitions = d.states()[0].transitions;
    (void)d.min_match_byte_len();
    (void)d.derived_stats();
    d.recompute_possible_futures();
    EXPECT_EQ(futures_of(d), c.expected) << c.name;
    EXPECT_EQ(d.states()[0].transitions, transitions) << c.name;
    EXPECT_TRUE(d.min_match_cached_for_testing()) << c.name;
    EXPECT_TRUE(d.derived_stats_cached_for_testing()) << c.name;
  }
  DFA empty = DFA::new_(0);
  empty.recompute_possible_futures();
  EXPECT_EQ(empty, DFA::new_(0));
}

// Brute force: g is a future of s when some path of at least one byte (with
// epsilon edges anywhere) ends in a state accepting g.
std::vector<std::vector<uint64_t>> reference_futures(const DFA& d) {
  const size_t n = d.num_states();
  std::vector<std::vector<uint64_t>> out(n);
  for (uint32_t s = 0; s < n; ++s) {
    // States reachable after at least one byte.
    std::vector<bool> seen(n, false);
    std::vector<uint32_t> work;
    const uint32_t one[] = {s};
    for (uint32_t c : d.epsilon_closure(one)) {
      for (auto [byte, t] : d.states()[c].transitions) {
        const uint32_t tt[] = {t};
        for (uint32_t r : d.epsilon_closure(tt)) {
          if (!seen[r]) {
            seen[r] = true;
            work.push_back(r);
          }
        }
      }
    }
    for (size_t head = 0; head < work.size(); ++head) {
      const uint32_t q[] = {work[head]};
      for (uint32_t c : d.epsilon_closure(q)) {
        if (!seen[c]) {
          seen[c] = true;
          work.push_back(c);
        }
        for (auto [byte, t] : d.states()[c].transitions) {
          if (!seen[t]) {
            seen[t] = true;
            work.push_back(t);
          }
        }
      }
    }
    for (uint64_t g = 0; g < d.num_groups(); ++g) {
      for (uint32_t r = 0; r < n; ++r) {
        if (seen[r] && d.states()[r].finalizers.contains(g)) {
          out[s].push_back(g);
          break;
        }
      }
    }
  }
  return out;
}

// The three strategies against each other and a brute-force reference; an
// epsilon self edge changes no path but selects the closure strategy.
TEST(DfaFutures, StrategiesAgree) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    Spec spec;
    spec.n = 1 + rng() % 12;
    spec.groups = rng() % 4;
    const size_t edges = rng() % (2 * spec.n + 1);
    for (size_t k = 0; k < edges; ++k) {
      spec.edges.emplace_back(rng() % spec.n, static_cast<uint8_t>(rng() % 4), rng() % spec.n);
    }
    spec.finals.resize(spec.n);
    for (auto& f : spec.finals) {
      if (spec.groups > 0 && rng() % 3 == 0) f.push_back(rng() % spec.groups);
    }
    DFA plain = build(spec);
    plain.recompute_possible_futures();
    Spec with_self = spec;
    for (uint32_t s = 0; s < spec.n; ++s) with_self.eps.emplace_back(s, s);
    DFA closure = build(with_self);
    closure.recompute_possible_futures();
    EXPECT_EQ(futures_of(plain), futures_of(closure)) << "round " << round;
    EXPECT_EQ(futures_of(plain), reference_futures(plain)) << "round " << round;

    // With real epsilon edges, against the reference.
    Spec with_eps = spec;
    for (int k = 0; k < 3; ++k) with_eps.eps.emplace_back(rng() % spec.n, rng() % spec.n);
    DFA eps = build(with_eps);
    eps.recompute_possible_futures();
    EXPECT_EQ(futures_of(eps), reference_futures(eps)) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvane::lexer

// The projected minimisers against a brute-force Moore refinement: on random
// partial machines (with seeds, with closed groups, with copies of one
// sub-machine so that merges happen) every minimiser must give exactly the
// coarsest stable partition, and its transition rows must agree with the
// machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_grouped.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_seeded.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_union.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {

// Naive refinement: a state's key is its block and the block reached on
// every symbol (or none), renumbered until the block count stops growing.
std::vector<uint32_t> moore(const ProjectedEdges& m, size_t A, std::optional<std::vector<uint32_t>> seeds) {
  const size_t n = m.size();
  std::vector<uint32_t> block = seeds ? *seeds : std::vector<uint32_t>(n, 0);
  size_t count = 0;
  for (;;) {
    std::map<std::vector<int64_t>, uint32_t> ids;
    std::vector<uint32_t> next(n);
    for (size_t s = 0; s < n; ++s) {
      std::vector<int64_t> key(A + 1, -1);
      key[0] = block[s];
      for (const auto& [a, t] : m[s]) key[a + 1] = block[t];
      next[s] = ids.emplace(key, static_cast<uint32_t>(ids.size())).first->second;
    }
    block = next;
    if (ids.size() == count) return block;
    count = ids.size();
  }
}

// Whether two class assignments describe the same partition.
bool same_partition(const std::vector<uint32_t>& x, const std::vector<uint32_t>& y) {
  if (x.size() != y.size()) return false;
  std::map<uint32_t, uint32_t> xy, yx;
  for (size_t i = 0; i < x.size(); ++i) {
    if (xy.emplace(x[i], y[i]).first->second != y[i]) return false;
    if (yx.emplace(y[i], x[i]).first->second != x[i]) return false;
  }
  return true;
}

// Every edge is answered by its class's row, and a class has no edge its
// states lack.
void expect_rows_agree(const ProjectedEdges& m, size_t A, const Minimized& r, const std::string& what) {
  ASSERT_EQ(r.transitions.size(), A) << what;
  for (size_t s = 0; s < m.size(); ++s) {
    std::vector<uint32_t> want(A, kNoTarget);
    for (const auto& [a, t] : m[s]) want[a] = r.state_map[t];
    for (size_t a = 0; a < A; ++a) {
      ASSERT_EQ(r.transitions[a][r.state_map[s]], want[a]) << what << " state " << s << " symbol " << a;
    }
  }
}

struct Machine {
  ProjectedEdges edges;
  std::vector<uint32_t> groups;
  size_t A = 0;
};

// `groups` closed groups, each a random machine or a copy of the previous
// group's machine (so equal states across groups exist). Edges stay inside
// their group; self-loops and cycles are common.
Machine random_machine(std::mt19937& rng, size_t groups, size_t max_group, size_t A, double density) {
  Machine out;
  out.A = A;
  std::vector<std::vector<ProjectedEdge>> prev;
  for (size_t g = 0; g < groups; ++g) {
    const size_t base = out.edges.size();
    std::vector<std::vector<ProjectedEdge>> local;
    if (!prev.empty() && rng() % 3 == 0) {
      local = prev;
    } else {
      const size_t d = rng() % (max_group + 1);
      local.resize(d);
      for (size_t s = 0; s < d; ++s) {
        for (size_t a = 0; a < A; ++a) {
          if (std::uniform_real_distribution<double>(0, 1)(rng) < density) {
            // Few distinct targets, so equal states are likely.
            const size_t t = rng() % 4 == 0 ? s : rng() % std::max<size_t>(1, std::min<size_t>(d, 1 + rng() % 6));
            local[s].emplace_back(static_cast<uint8_t>(a), static_cast<uint32_t>(t));
          }
        }
      }
    }
    for (auto& list : local) {
      auto shifted = list;
      for (auto& e : shifted) e.second += static_cast<uint32_t>(base);
      out.edges.push_back(shifted);
      out.groups.push_back(static_cast<uint32_t>(g));
    }
    prev = std::move(local);
  }
  return out;
}

std::vector<uint8_t> alphabet_of(size_t A) {
  std::vector<uint8_t> alpha(A);
  for (size_t i = 0; i < A; ++i) alpha[i] = static_cast<uint8_t>(A == 256 ? i : 'a' + i);
  return alpha;
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) : vars_(std::move(vars)) {
    for (auto [k, v] : vars_) {
      if (v == nullptr) {
        unsetenv(k);
      } else {
        setenv(k, v, 1);
      }
    }
  }
  ~EnvGuard() {
    for (auto [k, v] : vars_) unsetenv(k);
  }

 private:
  std::vector<std::pair<const char*, const char*>> vars_;
};

TEST(ProjectedMinimise, EveryMinimiserEqualsBruteForceOnRandomMachines) {
  std::mt19937 rng(4711);
  struct Shape {
    size_t groups, max_group, A;
    double density;
  };
  const std::vector<Shape> shapes = {{1, 12, 2, 0.7}, {4, 10, 3, 0.5}, {8, 30, 2, 0.8}, {3, 60, 5, 0.3},
                                     {6, 6, 1, 0.9},  {2, 40, 256, 0.05}};
  // Grouped modes: default, forced SCC-DAG reduction, no local method (every
  // group a local seeded run), grouped-seeded mode.
  const std::vector<std::vector<std::pair<const char*, const char*>>> modes = {
      {},
      {{"ZORVANE_L1_PROJECTED_SCC_MINIMIZE", "1"}},
      {{"ZORVANE_L1_PROJECTED_SCC_MINIMIZE", "FALSE"}, {"ZORVANE_L1_PROJECTED_DAG_MINIMIZE", " 0 "}},
      {{"ZORVANE_L1_PROJECTED_GROUPED_SEEDED", ""}}};
  for (size_t round = 0; round < 40; ++round) {
    for (const auto& shape : shapes) {
      const Machine m = random_machine(rng, shape.groups, shape.max_group, shape.A, shape.density);
      const auto alpha = alphabet_of(shape.A);
      const std::string what = "round " + std::to_string(round) + " states " + std::to_string(m.edges.size()) +
                               " A " + std::to_string(shape.A);
      const auto exact = moore(m.edges, shape.A, std::nullopt);

      const Minimized plain = minimize_seeded(m.edges, alpha, std::nullopt);
      EXPECT_TRUE(same_partition(plain.state_map, exact)) << what;
      expect_rows_agree(m.edges, shape.A, plain, what + " plain");

      // Seed blocks must be dense; groups may be empty.
      std::vector<uint32_t> seeds = m.groups;
      std::map<uint32_t, uint32_t> dense;
      for (uint32_t g : seeds) dense.emplace(g, 0);
      uint32_t next = 0;
      for (auto& [g, d] : dense) d = next++;
      for (auto& g : seeds) g = dense[g];
      const auto exact_seeded = moore(m.edges, shape.A, seeds);
      const Minimized seeded = minimize_seeded(m.edges, alpha, std::span<const uint32_t>(seeds));
      EXPECT_TRUE(same_partition(seeded.state_map, exact_seeded)) << what << " seeded";
      expect_rows_agree(m.edges, shape.A, seeded, what + " seeded");

      const Minimized uni = minimize_direct_residual_union(m.edges, alpha);
      EXPECT_TRUE(same_partition(uni.state_map, exact)) << what << " union";
      expect_rows_agree(m.edges, shape.A, uni, what + " union");

      for (size_t mode = 0; mode < modes.size(); ++mode) {
        EnvGuard env(modes[mode]);
        const GroupedMinimized grouped = minimize_grouped(m.edges, m.groups, alpha);
        EXPECT_TRUE(same_partition(grouped.minimized.state_map, exact)) << what << " grouped mode " << mode;
        expect_rows_agree(m.edges, shape.A, grouped.minimized, what + " grouped");
        if (mode == 2) {
          EXPECT_EQ(grouped.dag_groups, 0u);
        }
      }
    }
  }
}

// The SCC-DAG reduction alone is sound (never merges unequal states), exact
// on acyclic machines, and merges a self-loop state into the class of an
// equal state of a cyclic component.
TEST(ProjectedMinimise, SccDagReductionIsSound) {
  std::mt19937 rng(99);
  for (size_t round = 0; round < 200; ++round) {
    const Machine m = random_machine(rng, 1, 25, 3, 0.6);
    FlatLocalTransitions flat;
    flat.offsets.push_back(0);
    bool cyclic = false;
    for (size_t s = 0; s < m.edges.size(); ++s) {
      for (const auto& e : m.edges[s]) {
        flat.edges.push_back(e);
        cyclic |= e.second < s;
      }
      flat.offsets.push_back(static_cast<uint32_t>(flat.edges.size()));
    }
    if (m.edges.empty()) flat.offsets.clear();
    const SccDagReduction r = minimize_scc_dag(flat);
    const auto exact = moore(m.edges, 3, std::nullopt);
    ASSERT_EQ(r.classes.size(), m.edges.size());
    for (size_t i = 0; i < m.edges.size(); ++i) {
      for (size_t j = 0; j < m.edges.size(); ++j) {
        if (r.classes[i] == r.classes[j]) {
          EXPECT_EQ(exact[i], exact[j]) << "round " << round << " " << i << " " << j;
        }
      }
    }
    for (size_t c = 0; c < r.representatives.size(); ++c) EXPECT_EQ(r.classes[r.representatives[c]], c);
    // Without back edges (targets only upwards or self) the reduction is exact.
    if (!cyclic) {
      EXPECT_TRUE(same_partition(r.classes, exact)) << "round " << round;
    }
  }
  // States 1 and 2 form a cycle on a, both step b to the sink 3; state 0
  // loops on a and steps b to 3, so it equals them. The cycle is solved
  // first and state 0 finds its class through the candidate bucket.
  FlatLocalTransitions f;
  f.offsets = {0, 2, 4, 6, 6};
  f.edges = {{0, 0}, {1, 3}, {0, 2}, {1, 3}, {0, 1}, {1, 3}};
  const SccDagReduction r = minimize_scc_dag(f);
  EXPECT_EQ(r.cyclic_sccs, 1u);
  EXPECT_EQ(r.cyclic_states, 2u);
  EXPECT_EQ(r.classes[0], r.classes[1]);
  EXPECT_EQ(r.classes[1], r.classes[2]);
  EXPECT_NE(r.classes[3], r.classes[0]);
}

TEST(ProjectedMinimise, EdgeCases) {
  const std::vector<uint8_t> ab = {'a', 'b'};
  // Empty machine: no classes, A empty rows.
  for (const Minimized& r : {minimize_seeded({}, ab, std::nullopt), minimize_direct_residual_union({}, ab),
                             minimize_grouped({}, {}, ab).minimized}) {
    EXPECT_TRUE(r.state_map.empty());
    EXPECT_EQ(r.class_count, 0u);
    EXPECT_EQ(r.transitions, (std::vector<std::vector<uint32_t>>{{}, {}}));
    EXPECT_EQ(r.pops, 0u);
  }
  // No edges: the classes are the seed blocks, nothing is popped; distinct
  // seeds keep their ids.
  const ProjectedEdges bare(3);
  const std::vector<uint32_t> seeds = {2, 0, 1};
  Minimized r = minimize_seeded(bare, ab, std::span<const uint32_t>(seeds));
  EXPECT_EQ(r.state_map, seeds);
  EXPECT_EQ(r.pops, 0u);
  EXPECT_EQ(minimize_seeded(bare, ab, std::nullopt).class_count, 1u);
  EXPECT_EQ(minimize_direct_residual_union(bare, ab).class_count, 1u);
  // A missing edge is observable.
  const ProjectedEdges partial = {{{0, 2}}, {}, {}};
  EXPECT_NE(minimize_seeded(partial, ab, std::nullopt).state_map[0],
            minimize_seeded(partial, ab, std::nullopt).state_map[1]);
  // symbol_of_byte: alphabet positions, everything else 0.
  EXPECT_EQ(r.symbol_of_byte['b'], 1);
  EXPECT_EQ(r.symbol_of_byte['z'], 0);
  // All 256 symbols entering one state: rank 255 is a real slot.
  ProjectedEdges full(3);
  for (size_t a = 0; a < 256; ++a) {
    full[0].emplace_back(static_cast<uint8_t>(a), 2);
    full[1].emplace_back(static_cast<uint8_t>(a), 2);
  }
  full[1].back().second = 1;  // 1 differs from 0 on symbol 255 only
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const Minimized u = minimize_direct_residual_union(full, all);
  EXPECT_TRUE(same_partition(u.state_map, moore(full, 256, std::nullopt)));
  EXPECT_EQ(u.class_count, 3u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l1::projected

#include "zorvane/parser_dwa/resolve_negatives.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "test_support/scoped_env.hpp"

namespace zorvane::parser_dwa {
namespace {

using weighted_automata::Label;
using weighted_automata::NWAState;

constexpr Label kDefault = kDefaultStackLabel;
Label push(uint32_t s) { return static_cast<Label>(s | 0x80000000u); }

// Weights over two tokenizer states and four tokens: bit i is token i % 4 of
// tokenizer state i / 4.
Weight W(uint32_t mask) {
  std::map<uint32_t, std::vector<uint32_t>> items;
  for (uint32_t i = 0; i < 8; ++i) {
    if (mask & (1u << i)) items[i / 4].push_back(i % 4);
  }
  return Weight::from_per_tsid_token_sets(items);
}

uint32_t mask_of(const Weight& w) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    if (!Weight::intersection(w, W(1u << i)).is_empty()) m |= 1u << i;
  }
  return m;
}

using test_support::ScopedEnv;

// The weight with which the NWA accepts a stack whose top is `stack` (top
// first; more symbols may lie below): the union over walks that end in a
// final state, of the intersection of their weights. Concrete reads must stay
// within `stack`; default reads may go below it (any symbol is there). Pushes
// place a symbol that the next reads take before real ones. Acyclic NWAs only.
struct LiteEdge {
  Label label;  // 0x7FFFFFFF: epsilon
  uint32_t target;
  uint32_t mask;
};
struct LiteState {
  uint32_t final_mask = 0;
  std::vector<LiteEdge> edges;
};

std::vector<uint32_t> stack_weights(const NWA& nwa, const std::vector<std::vector<uint32_t>>& stacks) {
  std::vector<LiteState> lite(nwa.num_states());
  for (size_t s = 0; s < lite.size(); ++s) {
    const NWAState& st = nwa.states()[s];
    if (st.final_weight) lite[s].final_mask = mask_of(*st.final_weight);
    for (const auto& [t, x] : st.epsilons) lite[s].edges.push_back({0x7FFFFFFF, t, mask_of(x)});
    for (const auto& [label, edges] : st.transitions) {
      for (const auto& [t, x] : edges) lite[s].edges.push_back({label, t, mask_of(x)});
    }
  }
  std::vector<uint32_t> out;
  for (const auto& stack : stacks) {
    uint32_t result = 0;
    std::vector<uint32_t> pushed;
    auto walk = [&](auto&& self, uint32_t s, size_t pos, uint32_t w) -> void {
      if (w == 0 || s >= lite.size()) return;
      result |= w & lite[s].final_mask;
      for (const LiteEdge& e : lite[s].edges) {
        const uint32_t nw = w & e.mask;
        if (e.label == 0x7FFFFFFF) {
          self(self, e.target, pos, nw);
        } else if (e.label < 0) {
          pushed.push_back(static_cast<uint32_t>(e.label) & 0x7FFFFFFFu);
          self(self, e.target, pos, nw);
          pushed.pop_back();
        } else if (!pushed.empty()) {
          const uint32_t top = pushed.back();
          if (e.label == kDefault || static_cast<uint32_t>(e.label) == top) {
            pushed.pop_back();
            self(self, e.target, pos, nw);
            pushed.push_back(top);
          }
        } else if (pos < stack.size() && (e.label == kDefault || static_cast<uint32_t>(e.label) == stack[pos])) {
          self(self, e.target, pos + 1, nw);
        } else if (pos == stack.size() && e.label == kDefault) {
          self(self, e.target, pos, nw);  // below the given top: any symbol is there
        }
      }
    };
    for (uint32_t start : nwa.start_states()) walk(walk, start, 0, 0xFF);
    out.push_back(result);
  }
  return out;
}

std::vector<std::vector<uint32_t>> stacks_up_to(uint32_t symbols, size_t depth) {
  std::vector<std::vector<uint32_t>> out{{}};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == depth) continue;
    for (uint32_t s = 0; s < symbols; ++s) {
      auto next = out[i];
      next.push_back(s);
      out.push_back(std::move(next));
    }
  }
  return out;
}

// An acyclic parser-like NWA: edges go forward in a random order of the
// state ids, so the solvers meet pushes in every order of discovery.
NWA random_acyclic_nwa(std::mt19937& rng, uint32_t n, uint32_t symbols) {
  NWA nwa;
  for (uint32_t i = 0; i < n; ++i) nwa.add_state();
  std::vector<uint32_t> id(n);
  for (uint32_t i = 0; i < n; ++i) id[i] = i;
  std::shuffle(id.begin(), id.end(), rng);
  const uint32_t masks[] = {0xFF, 0x0F, 0xF0, 0x33, 0x55, 0x3C, 0x01, 0xFF};
  auto weight = [&] { return W(masks[rng() % 8]); };
  for (uint32_t s = 0; s + 1 < n; ++s) {
    const uint32_t edges = 1 + rng() % 3;
    for (uint32_t e = 0; e < edges; ++e) {
      const uint32_t t = id[s + 1 + rng() % std::min<uint32_t>(3, n - s - 1)];
      switch (rng() % 6) {
        case 0: nwa.add_epsilon(id[s], t, weight()); break;
        case 1:
        case 2: nwa.add_transition(id[s], push(rng() % symbols), t, weight()); break;
        case 3: nwa.add_transition(id[s], kDefault, t, weight()); break;
        default: nwa.add_transition(id[s], static_cast<Label>(rng() % symbols), t, weight()); break;
      }
    }
    if (rng() % 4 == 0) nwa.set_final_weight(id[s], weight());
  }
  nwa.set_final_weight(id[n - 1], weight());
  nwa.set_start_states({id[0]});
  return nwa;
}

bool has_negative_label(const NWA& nwa) {
  for (const auto& st : nwa.states()) {
    if (!st.transitions.empty() && st.transitions.begin()->first < 0) return true;
  }
  return false;
}

std::map<std::pair<uint32_t, uint32_t>, uint32_t> as_map(const std::vector<DerivedEpsilon>& edges) {
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> m;
  for (const auto& e : edges) {
    EXPECT_FALSE(m.contains({e.source, e.target})) << "one triple per (source, target)";
    m[{e.source, e.target}] = mask_of(e.weight);
  }
  return m;
}

std::vector<uint32_t> final_masks(const NWA& nwa) {
  std::vector<uint32_t> out;
  for (const auto& st : nwa.states()) out.push_back(st.final_weight ? mask_of(*st.final_weight) : 0);
  return out;
}

TEST(ResolveNegatives, KeepsTheStackLanguageOfRandomParserNwas) {
  std::mt19937 rng(49);
  const auto stacks = stacks_up_to(3, 4);
  for (int round = 0; round < 60; ++round) {
    NWA nwa = random_acyclic_nwa(rng, 5 + round % 8, 3);
    const std::vector<uint32_t> expected = stack_weights(nwa, stacks);
    for (const char* fused : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
      NWA resolved = nwa;
      std::optional<ScopedEnv> env;
      if (fused) env.emplace("ZORVANE_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP", fused);
      resolve_negative_codes_in_nwa(resolved, false);
      ASSERT_FALSE(has_negative_label(resolved));
      ASSERT_EQ(resolved.num_states(), nwa.num_states());
      ASSERT_EQ(resolved.start_states(), nwa.start_states());
      ASSERT_EQ(stack_weights(resolved, stacks), expected) << "round " << round;
    }
  }
}

// A push of a, an epsilon, a push of b, a read of b and a read of a: the
// outer pair cancels only through the inner derived edge.
TEST(ResolveNegatives, NestedPushesCancelAndVanish) {
  NWA line;
  for (int i = 0; i < 6; ++i) line.add_state();
  // push a(1), eps, push b(2), read b, read a -> final
  line.add_transition(0, push(1), 1, W(0x0F));
  line.add_epsilon(1, 2, W(0x07));
  line.add_transition(2, push(2), 3, W(0x3F));
  line.add_transition(3, 2, 4, W(0xFF));
  line.add_transition(4, 1, 5, W(0x05));
  line.set_final_weight(5, W(0xFF));
  line.set_start_states({0});
  auto derived = as_map(compute_cancellations_range(line, 0, 6, false));
  const std::map<std::pair<uint32_t, uint32_t>, uint32_t> want{{{2, 4}, 0x3F}, {{0, 5}, 0x05}};
  EXPECT_EQ(derived, want);

  NWA resolved = line;
  resolve_negative_codes_in_nwa(resolved, false);
  EXPECT_EQ(final_masks(resolved)[0], 0x05u);
  EXPECT_FALSE(has_negative_label(resolved));
}

TEST(Cancellation, Cases) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint32_t, Label, uint32_t, uint32_t>> edges;  // label 0x7FFFFFFF: epsilon
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> want;
  };
  constexpr Label kEps = 0x7FFFFFFF;
  const std::vector<Case> cases = {
      {"push then matching read", {{0, push(1), 1, 0x0F}, {1, 1, 2, 0x3C}}, {{{0, 2}, 0x0C}}},
      {"push then other read", {{0, push(1), 1, 0x0F}, {1, 2, 2, 0xFF}}, {}},
      {"push then default read", {{0, push(1), 1, 0x0F}, {1, kDefault, 2, 0x33}}, {{{0, 2}, 0x03}}},
      {"two paths unite",
       {{0, push(1), 1, 0x0F}, {0, push(1), 2, 0xF0}, {1, 1, 3, 0xFF}, {2, 1, 3, 0xFF}},
       {{{0, 3}, 0xFF}}},
      {"empty intersection", {{0, push(1), 1, 0x0F}, {1, 1, 2, 0xF0}}, {}},
      {"empty push weight seeds nothing", {{0, push(1), 1, 0x00}, {1, 1, 2, 0xFF}}, {}},
      {"push beyond the states seeds nothing", {{0, push(1), 9, 0xFF}}, {}},
      {"inner derived edge found late",
       // the inner pair (2 -> 4) is found after the outer query already waits at 2
       {{0, push(1), 2, 0xFF}, {2, push(0), 3, 0x3F}, {3, 0, 4, 0xFF}, {4, 1, 5, 0x0F}},
       {{{2, 4}, 0x3F}, {{0, 5}, 0x0F}}},
  };
  for (const auto& c : cases) {
    NWA nwa;
    for (int i = 0; i < 6; ++i) nwa.add_state();
    for (const auto& [s, l, t, m] : c.edges) {
      if (l == kEps) {
        nwa.add_epsilon(s, t, W(m));
      } else {
        nwa.add_transition(s, l, t, W(m));
      }
    }
    EXPECT_EQ(as_map(compute_cancellations_range(nwa, 0, 6, false)), c.want) << c.name;
    EXPECT_EQ(as_map(compute_cancellations_range_grouped_inner(nwa, 0, 6, nullptr)), c.want) << c.name;
  }
  NWA none;
  EXPECT_TRUE(compute_cancellations_range(none, 0, 0, false).empty());
}

TEST(Cancellation, SolverSwitchTrimsAndIgnoresCase) {
  // A large chain lets the grouped solver pick itself only when asked; both
  // give the same edges, and the grouped list comes sorted by (source, target).
  NWA nwa;
  for (int i = 0; i < 5; ++i) nwa.add_state();
  nwa.add_transition(3, push(0), 4, W(0xFF));
  nwa.add_transition(0, push(0), 1, W(0x0F));
  nwa.add_transition(1, 0, 4, W(0xFF));
  nwa.add_transition(1, kDefault, 2, W(0xFF));
  const auto serial = compute_cancellations_range(nwa, 0, 5, false);
  ScopedEnv env("ZORVANE_CANCELLATION_SOLVER", "  GROUPED ");
  const auto grouped = compute_cancellations_range(nwa, 0, 5, false);
  EXPECT_EQ(as_map(serial), as_map(grouped));
  EXPECT_TRUE(std::is_sorted(grouped.begin(), grouped.end(), [](const auto& a, const auto& b) {
    return std::pair{a.source, a.target} < std::pair{b.source, b.target};
  }));
}

TEST(Cancellation, GroupedSolverGroupsEqualQueries) {
  // Two sources push 1 with one interned weight into state 2: one group.
  NWA nwa;
  for (int i = 0; i < 4; ++i) nwa.add_state();
  nwa.add_transition(0, push(1), 2, W(0x0F));
  nwa.add_transition(1, push(1), 2, W(0x0F));
  nwa.add_transition(2, 1, 3, W(0x3C));
  ScopedEnv detail("ZORVANE_PROFILE_CANCELLATION_DETAIL", "");
  ::testing::internal::CaptureStderr();
  const auto grouped = compute_cancellations_range_grouped_inner(nwa, 0, 4, nullptr);
  const std::string line = ::testing::internal::GetCapturedStderr();
  const std::map<std::pair<uint32_t, uint32_t>, uint32_t> want{{{0, 3}, 0x0C}, {{1, 3}, 0x0C}};
  EXPECT_EQ(as_map(grouped), want);
  EXPECT_EQ(line,
            "[zorvane/profile][cancellation_grouped] states=4 initial_tasks=2 initial_groups=1 "
            "initial_compression=2.00 rounds=1 groups=1 source_queries=2 compression=2.00 derived_edges=2\n");
}

TEST(Cancellation, ParallelRoadsEqualSerialAtOneAndEightThreads) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const NWA nwa = random_acyclic_nwa(rng, 30 + round * 7, 4);
    const uint32_t n = static_cast<uint32_t>(nwa.num_states());
    const auto serial = as_map(compute_cancellations_range(nwa, 0, n, false));
    EXPECT_EQ(as_map(compute_cancellations_range_grouped_inner(nwa, 0, n, nullptr)), serial);
    tbb::task_arena one(1);
    EXPECT_FALSE(one.execute([&] { return compute_cancellations_reverse_topological_parallel(nwa, false); }));
    tbb::task_arena eight(8);
    for (const char* grouped : {"1", "0"}) {
      ScopedEnv env("ZORVANE_ENABLE_GROUPED_CANCELLATION", grouped);
      auto layered = eight.execute([&] { return compute_cancellations_reverse_topological_parallel(nwa, true); });
      ASSERT_TRUE(layered);
      EXPECT_EQ(as_map(*layered), serial) << "round " << round << " grouped " << grouped;
    }
  }
  // A cycle: the layered road declines.
  NWA cyclic;
  cyclic.add_state();
  cyclic.add_state();
  cyclic.add_epsilon(0, 1, W(0xFF));
  cyclic.add_epsilon(1, 0, W(0xFF));
  tbb::task_arena eight(8);
  EXPECT_FALSE(eight.execute([&] { return compute_cancellations_reverse_topological_parallel(cyclic, false); }));
}

// Every edge and final weight of a state, in a canonical order (derived
// epsilon edges may come in another order from another solver).
using Shape = std::vector<std::pair<uint32_t, std::vector<std::tuple<Label, uint32_t, uint32_t>>>>;
Shape shape_of(const NWA& nwa) {
  Shape out;
  std::map<uintptr_t, uint32_t> masks;  // the NWA keeps every weight alive meanwhile
  auto mask_of = [&](const Weight& w) {
    auto [it, fresh] = masks.try_emplace(w.identity(), 0);
    if (fresh) it->second = parser_dwa::mask_of(w);
    return it->second;
  };
  for (const auto& st : nwa.states()) {
    std::vector<std::tuple<Label, uint32_t, uint32_t>> edges;
    for (const auto& [t, w] : st.epsilons) edges.emplace_back(0x7FFFFFFF, t, mask_of(w));
    for (const auto& [label, list] : st.transitions) {
      for (const auto& [t, w] : list) edges.emplace_back(label, t, mask_of(w));
    }
    std::sort(edges.begin(), edges.end());
    out.emplace_back(st.final_weight ? mask_of(*st.final_weight) : 0, std::move(edges));
  }
  return out;
}

TEST(ResolveNegatives, LargeNwasResolveAlikeOnEveryRoad) {
  // 9000 states: with 8 threads the finality plan is built beside the
  // cancellations; the layered and grouped solvers are switched on in turn.
  std::mt19937 rng(3);
  const NWA base = random_acyclic_nwa(rng, 9000, 4);
  NWA plain = base;
  tbb::task_arena(1).execute([&] { resolve_negative_codes_in_nwa(plain, false); });
  const Shape want = shape_of(plain);
  tbb::task_arena eight(8);
  for (int road = 0; road < 4; ++road) {
    std::optional<ScopedEnv> layered, grouped, fused;
    if (road >= 1) layered.emplace("ZORVANE_EXPERIMENT_PARALLEL_REVERSE_TOPO_CANCELLATION", "");
    if (road >= 2) grouped.emplace("ZORVANE_ENABLE_GROUPED_CANCELLATION", "1");
    if (road == 3) fused.emplace("ZORVANE_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP", "");
    NWA nwa = base;
    const auto order = eight.execute([&] { return resolve_negative_codes_in_nwa(nwa, true); });
    EXPECT_TRUE(order.has_value()) << "road " << road;
    EXPECT_EQ(shape_of(nwa), want) << "road " << road;
  }
}

TEST(Finality, Cases) {
  constexpr Label kEps = 0x7FFFFFFF;
  struct Case {
    const char* name;
    std::vector<std::tuple<uint32_t, Label, uint32_t, uint32_t>> edges;
    std::vector<uint32_t> finals;  // 0: none
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"epsilon into a final state", {{0, kEps, 1, 0x0F}}, {0, 0x3C, 0}, {0x0C, 0x3C, 0}},
      {"two finality edges unite with the old weight",
       {{0, kEps, 1, 0x0F}, {0, push(1), 2, 0xF0}},
       {0x01, 0xFF, 0xFF},
       {0xFF, 0xFF, 0xFF}},
      {"a stack-symbol read carries no finality", {{0, 1, 1, 0xFF}}, {0, 0xFF, 0}, {0, 0xFF, 0}},
      {"default reads carry finality", {{0, kDefault, 1, 0x33}}, {0, 0x0F, 0}, {0x03, 0x0F, 0}},
      {"an epsilon cycle reaches the least solution",
       {{0, kEps, 1, 0x0F}, {1, kEps, 0, 0xFF}, {1, kEps, 2, 0x3F}},
       {0, 0, 0xFF},
       {0x0F, 0x3F, 0xFF}},
      {"an empty old final weight counts as none", {{0, kEps, 1, 0xFF}}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (auto mode : {FinalityMode::Automatic, FinalityMode::Worklist, FinalityMode::Pending, FinalityMode::Direct,
                      FinalityMode::DedupWaves, FinalityMode::ChunkedWaves}) {
      NWA nwa;
      for (size_t i = 0; i < c.finals.size(); ++i) nwa.add_state();
      for (const auto& [s, l, t, m] : c.edges) {
        if (l == kEps) {
          nwa.add_epsilon(s, t, W(m));
        } else {
          nwa.add_transition(s, l, t, W(m));
        }
      }
      for (uint32_t i = 0; i < c.finals.size(); ++i) {
        if (c.finals[i] != 0 || std::string(c.name).find("empty") != std::string::npos) {
          nwa.set_final_weight(i, W(c.finals[i]));
        }
      }
      apply_finality_fixpoint(nwa, mode);
      EXPECT_EQ(final_masks(nwa), c.want) << c.name << " mode " << static_cast<int>(mode);
      EXPECT_FALSE(nwa.states()[0].final_weight && nwa.states()[0].final_weight->is_empty()) << c.name;
    }
  }
}

TEST(Finality, ParallelWavesEqualSequentialAtOneAndEightThreads) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    NWA base = random_acyclic_nwa(rng, 40 + round * 13, 4);
    for (uint32_t s = 0; s < base.num_states(); s += 3) base.set_final_weight(s, W(0x11u << (s % 4)));
    NWA sequential = base;
    apply_finality_fixpoint(sequential, FinalityMode::Pending);
    const auto want = final_masks(sequential);
    for (int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      for (auto mode : {FinalityMode::Direct, FinalityMode::Worklist, FinalityMode::DedupWaves,
                        FinalityMode::ChunkedWaves}) {
        NWA nwa = base;
        arena.execute([&] { apply_finality_fixpoint(nwa, mode); });
        EXPECT_EQ(final_masks(nwa), want) << "threads " << threads << " mode " << static_cast<int>(mode);
      }
    }
  }
}

TEST(DefaultPruning, TerminalStatesLoseCoveredDefaultEdges) {
  NWA nwa;
  for (int i = 0; i < 4; ++i) nwa.add_state();
  nwa.set_final_weight(1, W(0xFF));
  nwa.set_final_weight(2, W(0xFF));
  nwa.set_final_weight(0, W(0x0F));
  nwa.add_transition(0, kDefault, 1, W(0x03));
  nwa.add_transition(0, kDefault, 2, W(0x0F));
  // State 3 keeps the pair whose weight its final weight does not cover.
  nwa.set_final_weight(3, W(0x0F));
  nwa.add_transition(3, kDefault, 1, W(0x03));
  nwa.add_transition(3, kDefault, 2, W(0xF0));
  remove_redundant_default_transitions(nwa);
  EXPECT_TRUE(nwa.states()[0].transitions.empty());
  const auto& kept = nwa.states()[3].transitions.at(kDefault);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].target, 2u);
}

TEST(ResolveNegatives, EmptyNwaAndNegativeFreeNwa) {
  NWA empty;
  EXPECT_FALSE(resolve_negative_codes_in_nwa(empty, false));
  EXPECT_EQ(empty.num_states(), 0u);

  NWA plain;
  for (int i = 0; i < 3; ++i) plain.add_state();
  plain.add_epsilon(0, 1, W(0x0F));
  plain.add_transition(1, 0, 2, W(0xFF));
  plain.set_final_weight(1, W(0x3C));
  plain.set_final_weight(2, W(0xFF));
  resolve_negative_codes_in_nwa(plain, false);
  EXPECT_EQ(plain.states()[0].epsilons.size(), 1u);
  EXPECT_EQ(final_masks(plain), (std::vector<uint32_t>{0x0C, 0x3C, 0xFF}));
}

TEST(ResolveNegatives, ClassReadsConsumePushesAndInvalidProgramsAreUntouched) {
  auto classes = PopLabelClasses::create(4);
  ASSERT_TRUE(classes);
  const auto label = classes->intern_scoped_complement(0, 4, {2});
  ASSERT_TRUE(label && *label);
  NWA nwa;
  for (int i = 0; i < 4; ++i) nwa.add_state();
  nwa.add_transition(0, push(1), 1, W(0x0F));
  nwa.add_transition(0, push(2), 2, W(0xF0));
  nwa.add_transition(1, **label, 3, W(0xFF));
  nwa.add_transition(2, **label, 3, W(0xFF));
  nwa.set_final_weight(3, W(0xFF));
  nwa.set_start_states({0});
  NWA resolved = nwa;
  ASSERT_TRUE(resolve_negative_codes_in_nwa_with_pop_classes(resolved, *classes));
  // Symbol 1 is in the class, symbol 2 is excluded: only the first push cancels.
  // The second path still accepts through finality (the push stays on top).
  EXPECT_FALSE(has_negative_label(resolved));
  ASSERT_EQ(resolved.states()[0].epsilons.size(), 1u);
  EXPECT_EQ(resolved.states()[0].epsilons[0].target, 3u);
  EXPECT_EQ(mask_of(resolved.states()[0].epsilons[0].weight), 0x0Fu);

  NWA bad = nwa;
  bad.add_transition(1, 7, 3, W(0xFF));
  const NWA before = bad;
  const auto r = resolve_negative_codes_in_nwa_with_pop_classes(bad, *classes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "classed stack program contains an unknown label");
  EXPECT_EQ(bad.states(), before.states());
}

}  // namespace
}  // namespace zorvane::parser_dwa

// Partition refinement by Hopcroft's method and its predecessor index.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <numeric>

#include "nfa_test_util.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/nfa/hopcroft.hpp"

namespace zorvane::lexer {
namespace {

using testing::DfaSpec;
using testing::make_dfa;
using Blocks = std::vector<StateBlock>;

StatePartition partition_of(const Blocks& blocks, size_t n) {
  StatePartition p;
  p.state_to_block.assign(n, 0);
  for (uint32_t j = 0; j < blocks.size(); ++j) {
    for (uint32_t s : blocks[j]) p.state_to_block[s] = j;
  }
  p.blocks = blocks;
  return p;
}

Blocks refine(const DFA& dfa, const Blocks& initial,
              SplitMethod method = SplitMethod::kFiltering) {
  StatePartition p = partition_of(initial, dfa.states().size());
  return hopcroft_refine_partition_impl_for_state_count(dfa.states().size(),
                                                        std::move(p.state_to_block),
                                                        std::move(p.blocks),
                                                        InverseTransitions::build(dfa), method);
}

TEST(Hopcroft, SplitOrderAndWorkListRule) {
  // 0 -a-> 2, 1 has no move, 2 accepts and has no move: 0 and 1 differ only
  // in a transition into a state without moves, and are separated. The two
  // parts have equal size, so the predecessor {0} becomes the new block.
  DFA dfa = make_dfa({.rows = {{{'a', 2}}, {}, {}}, .finals = {{}, {}, {0}}});
  struct Case {
    const char* name;
    Blocks initial;
    Blocks want;
  };
  const Case cases[] = {
      // Block 0 has left the work list when {2} splits it: its own number is
      // appended and keeps {1}.
      {"old block not in list", {{0, 1}, {2}}, {{1}, {2}, {0}}},
      // Block 1 is still in the list: the new block's number is appended.
      {"old block in list", {{2}, {0, 1}}, {{2}, {1}, {0}}},
      {"singletons unchanged", {{2}, {0}, {1}}, {{2}, {0}, {1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refine(dfa, c.initial), c.want) << c.name;
    EXPECT_EQ(refine(dfa, c.initial, SplitMethod::kPositionTracking), c.want) << c.name;
  }
}

TEST(Hopcroft, BlockWhollyMarkedIsNotSplit) {
  // 0 and 1 both move on 'a' into {2}; they stay together.
  DFA dfa = make_dfa({.rows = {{{'a', 2}}, {{'a', 2}}, {}}, .finals = {{}, {}, {0}}});
  EXPECT_EQ(refine(dfa, {{0, 1}, {2}}), (Blocks{{0, 1}, {2}}));
}

TEST(Hopcroft, InconsistentPartitionsUnwind) {
  DFA dfa = make_dfa({.rows = {{{'a', 1}}, {}}, .finals = {}});
  const InverseTransitions inv = InverseTransitions::build(dfa);
  struct Case {
    const char* name;
    std::vector<uint32_t> state_to_block;
    Blocks blocks;
  };
  const Case cases[] = {
      {"state missing", {0, 0}, {{0}}},
      {"state twice", {0, 0}, {{0, 1, 1}}},
      {"wrong block", {0, 0}, {{0}, {1}}},
      {"state out of range", {0, 0}, {{0, 1, 2}}},
      {"short map", {0}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(hopcroft_refine_partition_impl_for_state_count(2, c.state_to_block, c.blocks, inv),
                 invariant::InternalInvariantViolation)
        << c.name;
  }
}

TEST(Hopcroft, LargerMarkedPartKeepsTheOldNumber) {
  // 0, 1 and 2 are in one block; 0 and 1 move into {3}, 2 does not.
  DFA dfa = make_dfa(
      {.rows = {{{'a', 3}}, {{'a', 3}}, {}, {}}, .finals = {{}, {}, {}, {0}}});
  EXPECT_EQ(refine(dfa, {{0, 1, 2}, {3}}), (Blocks{{0, 1}, {3}, {2}}));
  // Position tracking takes the same parts; the marked part is in marking order.
  EXPECT_EQ(refine(dfa, {{2, 1, 0}, {3}}, SplitMethod::kPositionTracking),
            (Blocks{{0, 1}, {3}, {2}}));
}

// p ~ q when every string either kills both or leads both into one initial
// block; computed over pairs of states.
std::vector<std::vector<bool>> reference_equivalence(const DFA& dfa,
                                                     const std::vector<uint32_t>& block) {
  const size_t n = dfa.states().size();
  const int64_t kDead = -1;
  auto outcome = [&](int64_t s) { return s < 0 ? int64_t{-1} : int64_t{block[s]}; };
  std::vector<std::vector<bool>> dist(n + 1, std::vector<bool>(n + 1, false));
  auto idx = [&](int64_t s) { return s < 0 ? n : static_cast<size_t>(s); };
  bool changed = true;
  for (size_t p = 0; p <= n; ++p) {
    for (size_t q = 0; q <= n; ++q) {
      int64_t ps = p == n ? kDead : int64_t(p), qs = q == n ? kDead : int64_t(q);
      dist[p][q] = outcome(ps) != outcome(qs);
    }
  }
  while (changed) {
    changed = false;
    for (size_t p = 0; p <= n; ++p) {
      for (size_t q = 0; q <= n; ++q) {
        if (dist[p][q]) continue;
        for (int b = 0; b < 256 && !dist[p][q]; ++b) {
          auto step = [&](size_t s) -> int64_t {
            if (s == n) return kDead;
            auto t = dfa.step(static_cast<uint32_t>(s), static_cast<uint8_t>(b));
            return t ? int64_t(*t) : kDead;
          };
          if (dist[idx(step(p))][idx(step(q))]) {
            dist[p][q] = true;
            changed = true;
          }
        }
      }
    }
  }
  std::vector<std::vector<bool>> eq(n, std::vector<bool>(n));
  for (size_t p = 0; p < n; ++p) {
    for (size_t q = 0; q < n; ++q) eq[p][q] = !dist[p][q];
  }
  return eq;
}

TEST(Hopcroft, RandomAutomataReachTheCoarsestStablePartition) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 9)(rng);
    DfaSpec spec;
    spec.rows.resize(n);
    spec.finals.resize(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (char c : std::string("abc")) {
        if (rng() % 3 != 0) spec.rows[s].push_back({c, static_cast<uint32_t>(rng() % n)});
      }
      if (rng() % 3 == 0) spec.finals[s].push_back(0);
    }
    DFA dfa = make_dfa(spec);
    // Initial blocks: by final flag, listed in a shuffled order.
    Blocks initial(2);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t s : order) initial[spec.finals[s].empty() ? 0 : 1].push_back(s);
    std::erase_if(initial, [](const StateBlock& b) { return b.empty(); });
    StatePartition p = partition_of(initial, n);
    auto eq = reference_equivalence(dfa, p.state_to_block);

    Blocks a = refine(dfa, initial);
    Blocks b = refine(dfa, initial, SplitMethod::kPositionTracking);
    // The two split methods order states inside blocks differently, which
    // can change the order in which blocks split; the partitions agree.
    auto canonical = [](const Blocks& blocks) {
      std::set<std::set<uint32_t>> out;
      for (const StateBlock& blk : blocks) out.insert(std::set<uint32_t>(blk.begin(), blk.end()));
      return out;
    };
    ASSERT_EQ(canonical(a), canonical(b)) << round;
    std::vector<uint32_t> block_of(n);
    for (uint32_t j = 0; j < a.size(); ++j) {
      for (uint32_t s : a[j]) block_of[s] = j;
    }
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t t = 0; t < n; ++t) {
        ASSERT_EQ(block_of[s] == block_of[t], eq[s][t]) << round << ": " << s << " " << t;
      }
    }
  }
}

// The filtering refinement written out plainly (each split filters the
// whole block): the production code must give exactly the same blocks, in
// the same order, since callers number their results by block position.
Blocks plain_filtering_refinement(const DFA& dfa, const Blocks& initial) {
  const size_t n = dfa.states().size();
  StatePartition p = partition_of(initial, n);
  Blocks blocks = p.blocks;
  std::vector<uint32_t> block_of = p.state_to_block;
  std::vector<std::vector<std::pair<uint32_t, uint8_t>>> inv(n);
  for (uint32_t q = 0; q < n; ++q) {
    for (auto [b, t] : dfa.states()[q].transitions.entries()) inv[t].push_back({q, b});
  }
  std::deque<uint32_t> work;
  std::vector<bool> in_list(blocks.size(), true);
  for (uint32_t b = 0; b < blocks.size(); ++b) work.push_back(b);
  while (!work.empty()) {
    uint32_t a = work.front();
    work.pop_front();
    in_list[a] = false;
    std::map<uint8_t, std::vector<uint32_t>> preds;
    std::vector<uint8_t> seen;
    for (uint32_t q : blocks[a]) {
      for (auto [src, c] : inv[q]) {
        if (preds[c].empty()) seen.push_back(c);
        preds[c].push_back(src);
      }
    }
    for (uint8_t c : seen) {
      std::vector<bool> marked(n, false);
      std::vector<uint32_t> touched;
      std::map<uint32_t, std::vector<uint32_t>> marked_of;
      for (uint32_t src : preds[c]) {
        if (marked[src]) continue;
        marked[src] = true;
        uint32_t b = block_of[src];
        if (!marked_of.count(b)) touched.push_back(b);
        marked_of[b].push_back(src);
      }
      for (uint32_t b : touched) {
        const auto& mk = marked_of[b];
        size_t m = mk.size(), sz = blocks[b].size();
        if (sz < 2 || m == sz) continue;
        StateBlock unmarked;
        for (uint32_t x : blocks[b]) {
          if (!marked[x]) unmarked.push_back(x);
        }
        StateBlock fresh;
        if (m > sz - m) {
          blocks[b] = mk;
          fresh = unmarked;
        } else {
          blocks[b] = unmarked;
          fresh = mk;
        }
        uint32_t k2 = static_cast<uint32_t>(blocks.size());
        for (uint32_t x : fresh) block_of[x] = k2;
        blocks.push_back(fresh);
        in_list.push_back(false);
        uint32_t add = in_list[b] ? k2 : (blocks[k2].size() < blocks[b].size() ? k2 : b);
        work.push_back(add);
        in_list[add] = true;
      }
    }
  }
  return blocks;
}

TEST(Hopcroft, FilteringSplitMatchesThePlainTranscription) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(2, 60)(rng);
    DfaSpec spec;
    spec.rows.resize(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (char c : std::string("abcd")) {
        if (rng() % 4 != 0) spec.rows[s].push_back({c, static_cast<uint32_t>(rng() % n)});
      }
    }
    DFA dfa = make_dfa(spec);
    // Three initial blocks in shuffled order, so blocks are large and split
    // many times.
    Blocks initial(3);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t s : order) initial[rng() % 3 == 0 ? 1 : (s % 7 == 0 ? 2 : 0)].push_back(s);
    std::erase_if(initial, [](const StateBlock& b) { return b.empty(); });
    ASSERT_EQ(refine(dfa, initial), plain_filtering_refinement(dfa, initial)) << round;
  }
}

TEST(Hopcroft, InverseIndexLayout) {
  DFA dfa = make_dfa({.rows = {{{'a', 1}, {'b', 1}}, {{'a', 0}}, {{'c', 1}}}, .finals = {}});
  InverseTransitions inv = InverseTransitions::build(dfa);
  EXPECT_EQ(inv.form(), InverseTransitions::Form::kPacked);
  EXPECT_EQ(std::vector<uint32_t>(inv.offsets().begin(), inv.offsets().end()),
            (std::vector<uint32_t>{0, 1, 4, 4}));
  const uint32_t want[] = {1u | ('a' << 24), 0u | ('a' << 24), 0u | ('b' << 24),
                           2u | (uint32_t('c') << 24)};
  EXPECT_EQ(std::vector<uint32_t>(inv.packed_entries().begin(), inv.packed_entries().end()),
            std::vector<uint32_t>(std::begin(want), std::end(want)));

  InverseTransitions empty = InverseTransitions::build(DFA::new_(0));
  EXPECT_EQ(std::vector<uint32_t>(empty.offsets().begin(), empty.offsets().end()),
            std::vector<uint32_t>{0});
  EXPECT_TRUE(empty.packed_entries().empty());

  DFA broken = DFA::new_(1);
  broken.add_transition(0, 'a', 5);
  EXPECT_THROW(InverseTransitions::build(broken), invariant::InternalInvariantViolation);
}

TEST(Hopcroft, InverseIndexFormThreshold) {
  using Entry = std::pair<uint8_t, uint32_t>;
  const std::vector<Entry> loop{{'z', 0}};
  const std::vector<Entry> none;
  auto rows = [&](uint32_t p) -> std::span<const Entry> { return p == 0 ? loop : none; };
  auto packed = InverseTransitions::build_from_rows(0xFFFFFF, rows);
  EXPECT_EQ(packed.form(), InverseTransitions::Form::kPacked);
  auto wide = InverseTransitions::build_from_rows(0x1000000, rows);
  ASSERT_EQ(wide.form(), InverseTransitions::Form::kWide);
  ASSERT_EQ(wide.wide_entries().size(), 1u);
  EXPECT_EQ(wide.wide_entries()[0].byte, 'z');
  EXPECT_EQ(wide.wide_entries()[0].source, 0u);
}

TEST(Hopcroft, ProjectedObservationPartition) {
  using Entry = std::pair<uint8_t, uint32_t>;
  const std::vector<Entry> to0{{'a', 0}}, to1{{'a', 1}}, none;
  struct Case {
    const char* name;
    std::vector<std::vector<Entry>> rows;
    std::vector<uint8_t> obs;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"all equal", {to1, to0, to1}, {7, 7, 7}, {1, 1, 1}},
      {"two values", {none, none, none}, {9, 4, 9}, {1, 2, 1}},
      // 0 and 2 share an observation but only 0 moves into the other block.
      {"split by move", {to1, none, none}, {9, 4, 9}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const Entry>> spans(c.rows.begin(), c.rows.end());
    EXPECT_EQ(hopcroft_projected_observation_partition(spans, c.obs), c.want) << c.name;
  }
  std::vector<std::span<const Entry>> two{none, none};
  const std::vector<uint8_t> three{1, 2, 3};
  EXPECT_THROW(hopcroft_projected_observation_partition(two, three),
               invariant::InternalInvariantViolation);
}

}  // namespace
}  // namespace zorvane::lexer

// Interval-map building, terminal-set interning, possible-match classes and
// weights (grouped sweep against the per-label sweep) and the partition
// dynamic-mask vocabulary's error paths.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"
#include "zorvane/compiler/possible_matches/driver/interval_trie_collector.hpp"
#include "zorvane/compiler/possible_matches/driver/partition_dynamic_vocab.hpp"
#include "zorvane/compiler/possible_matches/driver/pm_classes_weights.hpp"

namespace zorvane::compiler::constraint_possible_matches {
namespace {

TEST(IntervalMapBuilder, CoalescesTouchingRangesAndDropsEmptyInput) {
  struct Case {
    std::vector<TokenRange> ranges;
    std::vector<TokenRange> expected;
  };
  const std::vector<Case> cases = {
      {{{3, 5}, {6, 9}}, {{3, 9}}},
      {{{3, 5}, {8, 9}}, {{3, 5}, {8, 9}}},
      {{{3, 5}, {4, 4}}, {{3, 5}}},
      {{{3, 5}, {7, 2}}, {{3, 5}}},
      {{{1, kNone}, {7, 9}}, {{1, kNone}}},
  };
  const std::vector<uint32_t> terminals = {2, 7};
  for (const Case& c : cases) {
    IntervalMapBuilder b;
    b.append_ranges(terminals, c.ranges);
    b.append_ranges({}, c.ranges);
    const IntervalMap map = std::move(b).finish();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].ranges, c.expected);
  }
  IntervalMapBuilder only_bad;
  const TokenRange bad[] = {{5, 2}};
  only_bad.append_ranges(terminals, bad);
  EXPECT_TRUE(std::move(only_bad).finish().empty());
  // Groups come out sorted by terminal list, a proper prefix first.
  IntervalMapBuilder order;
  const TokenRange one[] = {{0, 0}};
  order.append_ranges(std::vector<uint32_t>{2, 3}, one);
  order.append_ranges(std::vector<uint32_t>{2}, one);
  order.append_ranges(std::vector<uint32_t>{1, 9}, one);
  const IntervalMap sorted = std::move(order).finish();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].terminals, (std::vector<uint32_t>{1, 9}));
  EXPECT_EQ(sorted[1].terminals, (std::vector<uint32_t>{2}));
}

TEST(TerminalSetInterner, ListsAndMasksShareIds) {
  TerminalSetInterner interner;
  EXPECT_EQ(interner.intern_vec({}), 0u);
  const uint32_t a = interner.intern_vec({5, 1, 5, 70});
  EXPECT_EQ(interner.intern_vec({1, 5, 70}), a);
  EXPECT_EQ(interner.intern_mask((uint64_t{1} << 1) | (uint64_t{1} << 5), uint64_t{1} << 6), a);
  EXPECT_EQ(interner.intern_mask(0, 0), 0u);
}

std::vector<SharedIntervalMap> maps_of(std::vector<IntervalMap> maps) {
  std::vector<SharedIntervalMap> out;
  for (auto& m : maps) out.push_back(std::make_shared<const IntervalMap>(std::move(m)));
  return out;
}

std::vector<std::vector<uint32_t>> positions(uint32_t n) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t p = 0; p < n; ++p) out.push_back({p});
  return out;
}

TEST(PossibleMatchClasses, ClipsRangesAndNumbersByFirstPosition) {
  // Six positions; (3, 10) is clipped to (3, 5), (7, 9) and (5, 2) ignored.
  const auto maps = maps_of({{{{1}, {{3, 10}}}, {{2}, {{7, 9}}}, {{4}, {{5, 2}}}}});
  auto [vocab_map, weights] = build_possible_match_vocab_and_weights_from_interval_maps(maps, {0}, positions(6), 6);
  EXPECT_EQ(vocab_map.original_to_internal, (std::vector<uint32_t>{0, 0, 0, 1, 1, 1}));
  ASSERT_EQ(weights.size(), 1u);
  EXPECT_TRUE(weights.at(1).tokens_for_tsid(0).contains(1));
  EXPECT_FALSE(weights.at(1).tokens_for_tsid(0).contains(0));
  // Two ids at one position share its class, listed in ascending order.
  auto [shared, w2] = build_possible_match_vocab_and_weights_from_interval_maps(maps, {0}, {{9, 4}}, 10);
  ASSERT_EQ(shared.internal_to_originals.size(), 1u);
  EXPECT_EQ(shared.internal_to_originals[0], (std::vector<uint32_t>{4, 9}));
  // An empty vocabulary: no classes, every id unmapped.
  auto [empty, w3] = build_possible_match_vocab_and_weights_from_interval_maps(maps, {0}, {}, 3);
  EXPECT_TRUE(empty.internal_to_originals.empty());
  EXPECT_EQ(empty.original_to_internal, (std::vector<uint32_t>(3, kNone)));
  EXPECT_TRUE(w3.empty());
}

// Random interval maps: the grouped sweep equals the per-label sweep, on
// both sides of the 128-class bitmask limit.
TEST(PossibleMatchClasses, GroupedSweepEqualsPerLabelSweep) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 1 + rng() % 400;
    const uint32_t classes = 1 + rng() % 6;
    std::vector<IntervalMap> maps(classes);
    for (auto& map : maps) {
      const uint32_t groups = rng() % (round < 20 ? 4 : 40);
      for (uint32_t g = 0; g < groups; ++g) {
        TerminalRangeGroup group;
        for (uint32_t t = 0; t < 1 + rng() % 3; ++t) group.terminals.push_back(rng() % 6);
        std::sort(group.terminals.begin(), group.terminals.end());
        group.terminals.erase(std::unique(group.terminals.begin(), group.terminals.end()), group.terminals.end());
        uint32_t at = 0;
        while (at < n + 5 && group.ranges.size() < 6) {
          const uint32_t lo = at + rng() % 20;
          const uint32_t hi = lo + rng() % 10;
          group.ranges.emplace_back(lo, hi);
          at = hi + 2;
        }
        map.push_back(std::move(group));
      }
    }
    std::vector<uint32_t> state_classes;
    for (uint32_t s = 0; s < 8; ++s) state_classes.push_back(rng() % 3 == 0 ? kNone : rng() % (classes + 1));
    const auto shared = maps_of(maps);
    const auto ids = positions(n);
    auto grouped = build_possible_match_vocab_and_weights_from_interval_maps(shared, state_classes, ids, n + 3);
    auto legacy = build_legacy_possible_match_vocab_and_weights_from_interval_maps(shared, state_classes, ids, n + 3);
    ASSERT_EQ(grouped.first, legacy.first) << "round " << round;
    ASSERT_TRUE(grouped.second == legacy.second) << "round " << round;
  }
}

TEST(PartitionDynamicVocab, RefusesBrokenClassMaps) {
  const vocab::Vocab v = vocab::Vocab::new_({{0, {'a'}}, {1, {'b'}}, {4, {'a'}}});
  artifact::ManyToOneIdMap inconsistent;
  inconsistent.internal_to_originals = {{0}, {1}, {4}};
  inconsistent.representative_original_ids = {0, 1};
  auto r1 = runtime_dynamic_vocab_for_partition(v, inconsistent, true);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), "vocabulary partition has inconsistent class metadata");
  artifact::ManyToOneIdMap absent;
  absent.internal_to_originals = {{0}, {9}};
  absent.representative_original_ids = {0, 9};
  auto r2 = runtime_dynamic_vocab_for_partition(v, absent, true);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), "vocabulary partition representative 9 is absent from the vocabulary");
  // Classes 0 and 2 have representatives with equal bytes: one position.
  artifact::ManyToOneIdMap merged;
  merged.internal_to_originals = {{0}, {1}, {4}};
  merged.representative_original_ids = {0, 1, 4};
  for (bool materialize : {true, false}) {
    auto r3 = runtime_dynamic_vocab_for_partition(v, merged, materialize);
    ASSERT_TRUE(r3.has_value()) << r3.error();
    EXPECT_TRUE(r3->grammar_quotiented);
    EXPECT_TRUE(r3->source_vocab_digest.has_value());
  }
  auto empty = runtime_dynamic_vocab_for_partition(vocab::Vocab::new_({}), artifact::ManyToOneIdMap{}, true);
  EXPECT_TRUE(empty.has_value());
}

}  // namespace
}  // namespace zorvane::compiler::constraint_possible_matches

namespace zorvane::compiler::constraint_possible_matches {
namespace {

// A synthetic lexer of 1200 states over the bytes a..h, where most states
// die on most bytes: the root's children see few live states among many
// (the sparse signature form). Every root state's interval map must give,
// for every token, exactly the terminals of the states its bytes enter.
TEST(IntervalTrieCollector, WideRootMatchesDirectStepping) {
  const uint32_t n = 1200;
  std::mt19937 rng(3);
  TransitionColumns columns;
  for (auto& column : columns) column.assign(n, kNone);
  std::vector<std::vector<uint32_t>> terminals(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint8_t b = 'a'; b <= 'h'; ++b) {
      if (rng() % 9 == 0) columns[b][s] = rng() % n;
    }
    if (rng() % 4 == 0) terminals[s].push_back(rng() % 140);
  }
  std::vector<uint8_t> skip(n, 0);
  std::vector<lexer::U8Set> unchanged(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (int b = 0; b < 256; ++b) {
      if (columns[b][s] == s) unchanged[s].insert(static_cast<uint8_t>(b));
    }
  }
  std::vector<std::string> tokens = {""};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (size_t len = 1 + rng() % 4; t.size() < len;) t.push_back(static_cast<char>('a' + rng() % 8));
    tokens.push_back(t);
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::vector<vocab::PrefixTreeEntryView> entries;
  for (size_t i = 0; i < tokens.size(); ++i) {
    entries.push_back({i, std::span(reinterpret_cast<const uint8_t*>(tokens[i].data()), tokens[i].size())});
  }
  const vocab::VocabPrefixTree tree = vocab::VocabPrefixTree::build_presorted(entries);
  std::vector<uint32_t> roots(n);
  for (uint32_t s = 0; s < n; ++s) roots[s] = s;
  IntervalTrieInputs in;
  in.root = &tree.root;
  in.root_states = roots;
  in.num_states = n;
  in.num_terminals = 140;
  in.state_terminals = &terminals;
  in.skip_flags = &skip;
  in.columns = &columns;
  in.unchanged_bytes = &unchanged;
  const IntervalTrieCollection got = collect_possible_matches_interval_trie_class_build_precomputed(in);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t cls = got.classes.state_classes[s];
    ASSERT_NE(cls, kNone);
    const IntervalMap& map = *got.classes.class_maps[cls];
    for (uint32_t p = 0; p < tokens.size(); ++p) {
      std::set<uint32_t> expected;
      if (tokens[p].empty()) expected.insert(terminals[s].begin(), terminals[s].end());
      uint32_t state = s;
      for (char ch : tokens[p]) {
        state = columns[static_cast<uint8_t>(ch)][state];
        if (state == kNone) break;
        expected.insert(terminals[state].begin(), terminals[state].end());
      }
      std::set<uint32_t> actual;
      for (const TerminalRangeGroup& g : map) {
        for (const auto& [lo, hi] : g.ranges) {
          if (lo <= p && p <= hi) actual.insert(g.terminals.begin(), g.terminals.end());
        }
      }
      ASSERT_EQ(actual, expected) << "state " << s << " token " << tokens[p];
    }
  }
}

}  // namespace
}  // namespace zorvane::compiler::constraint_possible_matches

#include "zorvane/lexer/ds/bit_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "absl/container/flat_hash_set.h"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/ds/dense_set_budget.hpp"

namespace zorvane::lexer {
namespace {

using Words = std::vector<uint64_t>;

Words words_of(const BitSet& s) { return Words(s.words().begin(), s.words().end()); }

std::vector<uint64_t> members(const BitSet& s) {
  std::vector<uint64_t> out;
  for (uint64_t p : s.iter_ones()) out.push_back(p);
  return out;
}

BitSet make(uint64_t len, std::vector<uint32_t> positions) {
  return BitSet::from_sparse_u32(len, positions);
}

// A set with bits past its length, as `union_` of unequal lengths leaves.
BitSet with_stray_bits() { return *BitSet::from_stored_parts(3, Words{0xF0}); }

TEST(BitSet, ConstructionShapes) {
  struct Case {
    const char* name;
    BitSet set;
    Words words;
    uint64_t len;
  };
  const Case cases[] = {
      {"new(0)", BitSet::new_(0), {}, 0},
      {"new(65)", BitSet::new_(65), {0, 0}, 65},
      {"all(0)", BitSet::all(0), {}, 0},
      {"all(3)", BitSet::all(3), {7}, 3},
      {"all(64)", BitSet::all(64), {~uint64_t{0}}, 64},
      {"all(65)", BitSet::all(65), {~uint64_t{0}, 1}, 65},
      {"complement(new(0))", BitSet::new_(0).complement(), {}, 0},
      {"complement({0,2}/3)", make(3, {0, 2}).complement(), {2}, 3},
      {"sparse(64,[63,64,63])", make(64, {63, 64, 63}), {uint64_t{1} << 63}, 64},
      {"sparse(0,[0])", make(0, {0}), {}, 0},
      {"sparse(65,[64])", make(65, {64}), {0, 1}, 65},
      {"sparse(200,[199,3,250])", make(200, {199, 3, 250}), {8, 0, 0, uint64_t{1} << 7}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_of(c.set), c.words);
    EXPECT_EQ(c.set.len(), c.len);
    EXPECT_EQ(c.set.word_count(), BitSet::word_count_for(c.len));
  }
}

TEST(BitSet, EmptyOfLengthZero) {
  BitSet s = BitSet::new_(0);
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(s.is_zero());
  EXPECT_EQ(s.count_ones(), 0u);
  EXPECT_TRUE(members(s).empty());
  EXPECT_FALSE(s.contains(0));
  s.set(0);
  EXPECT_TRUE(s.is_empty());
}

TEST(BitSet, FromDenseWords) {
  const uint64_t w = 0xDEADBEEFull;
  EXPECT_FALSE(BitSet::from_dense_words(70, Words{w}).has_value());
  EXPECT_FALSE(BitSet::from_dense_words(70, Words{w, 64}).has_value());
  auto ok = BitSet::from_dense_words(70, Words{w, 63});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(words_of(*ok), (Words{w, 63}));
  for (uint64_t p = 64; p < 70; ++p) EXPECT_TRUE(ok->contains(p)) << p;
  auto full = BitSet::from_dense_words(128, Words{~uint64_t{0}, ~uint64_t{0}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->count_ones(), 128u);
  EXPECT_TRUE(BitSet::from_dense_words(0, Words{}).has_value());
  EXPECT_FALSE(BitSet::from_dense_words(0, Words{0}).has_value());
}

TEST(BitSet, FromStoredPartsChecksOnlyWordCount) {
  EXPECT_FALSE(BitSet::from_stored_parts(70, Words{1}).has_value());
  EXPECT_FALSE(BitSet::from_stored_parts(3, Words{}).has_value());
  auto stray = BitSet::from_stored_parts(3, Words{0xF0});
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(words_of(*stray), Words{0xF0});
}

TEST(BitSet, SinglePositionsAtAndPastLength) {
  for (uint64_t len : {1u, 63u, 64u, 65u, 130u}) {
    SCOPED_TRACE(len);
    BitSet s(len);
    s.set(len);
    s.set(len + 1000);
    EXPECT_TRUE(s.is_empty());
    EXPECT_FALSE(s.contains(len));
    EXPECT_FALSE(s.get(UINT64_MAX));
    s.set(len - 1);
    EXPECT_TRUE(s.contains(len - 1));
    EXPECT_TRUE(s.get(len - 1));
    EXPECT_EQ(members(s), std::vector<uint64_t>{len - 1});
    s.clear(len);  // ignored
    EXPECT_TRUE(s.contains(len - 1));
    s.clear(len - 1);
    EXPECT_TRUE(s.is_empty());
  }
}

TEST(BitSet, ClearAllKeepsShape) {
  BitSet s = BitSet::all(130);
  s.clear_all();
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.len(), 130u);
  EXPECT_EQ(s.word_count(), 3u);
}

TEST(BitSet, IterationAndCount) {
  std::vector<uint32_t> positions = {0, 1, 63, 64, 127, 128, 191, 199};
  BitSet s = make(200, positions);
  EXPECT_EQ(members(s), std::vector<uint64_t>(positions.begin(), positions.end()));
  EXPECT_EQ(members(s), [&] {
    std::vector<uint64_t> v;
    for (uint64_t p : s.iter()) v.push_back(p);
    return v;
  }());
  EXPECT_EQ(s.count_ones(), positions.size());
  // Zero words in the middle and at the end are skipped.
  EXPECT_EQ(members(make(300, {5, 290})), (std::vector<uint64_t>{5, 290}));
  EXPECT_TRUE(members(BitSet(300)).empty());
}

TEST(BitSet, BitIterYieldsWordMembers) {
  BitIter it{0b1010'0001, 128};
  std::vector<uint64_t> got;
  while (auto p = it.next()) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<uint64_t>{128, 133, 135}));
  EXPECT_FALSE(it.next().has_value());
}

TEST(BitSet, TruncateKeepsPrefixAndMasks) {
  BitSet a = make(128, {1, 63, 64, 100});
  a.truncate(64);
  EXPECT_EQ(a.word_count(), 1u);
  EXPECT_EQ(a.len(), 64u);
  EXPECT_EQ(members(a), (std::vector<uint64_t>{1, 63}));

  BitSet b = make(64, {0, 2, 5});
  b.truncate(3);
  EXPECT_EQ(b, make(3, {0, 2}));

  BitSet c = with_stray_bits();
  c.truncate(3);  // same length: only the tail mask
  EXPECT_EQ(words_of(c), Words{0});

  b.truncate(0);
  EXPECT_EQ(b.word_count(), 0u);
  EXPECT_EQ(b.len(), 0u);
}

TEST(BitSet, TruncateCannotGrow) {
  BitSet s = make(10, {3});
  try {
    s.truncate(11);
    FAIL() << "truncate grew the set";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "BitSet::truncate cannot grow the domain");
  }
  EXPECT_EQ(s, make(10, {3}));
}

TEST(BitSet, SameLengthSetAlgebra) {
  const BitSet a = make(130, {0, 5, 64, 129});
  const BitSet b = make(130, {5, 6, 129});
  EXPECT_EQ(a.union_(b), make(130, {0, 5, 6, 64, 129}));
  EXPECT_EQ(a.intersection(b), make(130, {5, 129}));
  EXPECT_EQ(a.difference(b), make(130, {0, 64}));
  EXPECT_EQ(a.complement().count_ones(), 126u);
  EXPECT_TRUE(a.complement().is_disjoint(a));
  EXPECT_EQ(a.complement().union_(a), BitSet::all(130));
  EXPECT_FALSE(a.is_subset(b));
  EXPECT_TRUE(a.intersection(b).is_subset(a));
  EXPECT_TRUE(a.is_subset_of_extended(a));
  EXPECT_FALSE(a.is_disjoint(b));
  EXPECT_TRUE(a.difference(b).is_disjoint_prefix(b));

  BitSet c = a;
  c.intersect_with(b);
  EXPECT_EQ(c, a.intersection(b));
  c = a;
  c.union_with_prefix(b);
  EXPECT_EQ(c, a.union_(b));
}

TEST(BitSet, UnequalLengthsWorkOverCommonPrefix) {
  const BitSet wide = make(128, {1, 70});
  const BitSet narrow = make(64, {2, 63});

  BitSet w = wide;
  w.union_with(narrow);
  EXPECT_EQ(w, make(128, {1, 2, 63, 70}));

  BitSet u = narrow.union_(wide);
  EXPECT_EQ(u.len(), 64u);
  EXPECT_EQ(u, make(64, {1, 2, 63}));

  EXPECT_EQ(wide.intersection(narrow), make(128, {70}));
  w = wide;
  w.intersect_with(narrow);
  EXPECT_EQ(w, make(128, {70}));

  EXPECT_TRUE(make(128, {70, 100}).is_subset(BitSet(64)));
  EXPECT_TRUE(wide.is_disjoint(BitSet(0)));
  EXPECT_TRUE(BitSet(0).is_disjoint(wide));
}

TEST(BitSet, StrayBitsKeptOrMasked) {
  // Words {0xF0} with length 3: four bits sit past the length.
  const BitSet stray = with_stray_bits();
  const BitSet none(3);
  EXPECT_EQ(words_of(stray.union_(none)), Words{0xF0});
  EXPECT_EQ(words_of(stray.intersection(stray)), Words{0xF0});
  EXPECT_EQ(words_of(stray.intersection(BitSet(0))), Words{0xF0});
  EXPECT_EQ(words_of(stray.difference(none)), Words{0});
  EXPECT_EQ(words_of(stray.complement()), Words{7});
}

TEST(BitSet, UnionWithChanged) {
  BitSet s = make(100, {1, 70});
  EXPECT_FALSE(s.union_with_changed(make(100, {70})));
  EXPECT_TRUE(s.union_with_changed(make(100, {2, 70})));
  EXPECT_EQ(s, make(100, {1, 2, 70}));
  EXPECT_FALSE(s.union_with_changed(BitSet(0)));
  BitSet empty;
  EXPECT_FALSE(empty.union_with_changed(s));
  // A change in a late word is seen after an unchanged early word.
  EXPECT_TRUE(s.union_with_changed(make(100, {1, 99})));
}

TEST(BitSet, UnionIntersectionWith) {
  BitSet s = make(64, {3});
  EXPECT_TRUE(s.union_intersection_with(make(64, {3, 4}), make(64, {3, 5})));
  EXPECT_EQ(s, make(64, {3}));  // shared bit already there: no change, still true
  EXPECT_FALSE(s.union_intersection_with(make(64, {4}), make(64, {5})));
  EXPECT_TRUE(s.union_intersection_with(make(64, {4, 9}), make(64, {9})));
  EXPECT_EQ(s, make(64, {3, 9}));
  // Only the prefix of all three counts.
  BitSet narrow(64);
  EXPECT_FALSE(narrow.union_intersection_with(make(128, {100}), make(128, {100})));
  EXPECT_TRUE(narrow.is_empty());
}

TEST(BitSet, UnionWithDelta) {
  BitSet s = make(100, {1, 70});
  BitSet delta = s.union_with_delta(make(100, {1, 2, 71}));
  EXPECT_EQ(delta, make(100, {2, 71}));
  EXPECT_EQ(s, make(100, {1, 2, 70, 71}));

  // Other's bits in words that self lacks are neither added nor reported.
  BitSet narrow = make(64, {0});
  BitSet d2 = narrow.union_with_delta(make(128, {0, 5, 100}));
  EXPECT_EQ(d2, make(64, {5}));
  EXPECT_EQ(narrow, make(64, {0, 5}));
}

TEST(BitSet, EqualityAndHashing) {
  EXPECT_NE(BitSet(10), BitSet(20));
  EXPECT_EQ(make(10, {1}), make(10, {1}));
  EXPECT_NE(make(10, {1}), make(10, {2}));
  EXPECT_EQ(make(10, {1}).hash(), make(10, {1}).hash());
  EXPECT_NE(BitSet(10).hash(), BitSet(20).hash());

  std::unordered_set<BitSet> std_set = {BitSet(10), BitSet(20), make(10, {1}), BitSet(10)};
  EXPECT_EQ(std_set.size(), 3u);
  absl::flat_hash_set<BitSet> absl_set = {BitSet(10), BitSet(20), make(10, {1}), BitSet(10)};
  EXPECT_EQ(absl_set.size(), 3u);
}

TEST(BitSet, CloneCopiesStoredWords) {
  BitSet stray = with_stray_bits();
  BitSet copy = stray.clone();
  EXPECT_EQ(copy, stray);
  copy.set(0);
  EXPECT_NE(copy, stray);
  BitSet big = make(1000, {999});
  BitSet big_copy = big.clone();
  big.clear(999);
  EXPECT_TRUE(big_copy.contains(999));
}

TEST(BitSet, DebugText) {
  EXPECT_EQ(make(3, {0, 2}).debug(), "BitSet { words: [5], len: 3 }");
  EXPECT_EQ(BitSet(0).debug(), "BitSet { words: [], len: 0 }");
  EXPECT_EQ(BitSet::all(65).debug(),
            "BitSet { words: [18446744073709551615, 1], len: 65 }");
  std::ostringstream os;
  os << make(3, {0, 2});
  EXPECT_EQ(os.str(), "BitSet { words: [5], len: 3 }");
}

TEST(BitSet, StorageCopiesMovesAndShrinks) {
  // Heap-held sets (two words and up) and inline ones, through copy, move,
  // assignment and truncation across the inline/heap boundary.
  BitSet big = make(200, {0, 64, 199});
  BitSet copy = big;
  BitSet moved = std::move(big);
  EXPECT_EQ(moved, copy);
  BitSet target = make(10, {1});
  target = moved;
  EXPECT_EQ(target, copy);
  target = make(5, {4});
  EXPECT_EQ(target, make(5, {4}));
  moved = std::move(target);
  EXPECT_EQ(moved, make(5, {4}));

  BitSet shrink = make(200, {0, 64, 199});
  shrink.truncate(100);
  EXPECT_EQ(shrink, make(100, {0, 64}));
  shrink.truncate(64);
  EXPECT_EQ(shrink, make(64, {0}));
  shrink.truncate(0);
  EXPECT_EQ(shrink, BitSet(0));
}

// Every operation on equal lengths agrees with a std::vector<bool> model.
TEST(BitSet, MatchesBoolVectorModel) {
  std::mt19937_64 rng(11);
  for (uint64_t len : {1u, 5u, 63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(::testing::Message() << "len " << len << " round " << round);
      std::vector<bool> ma(len), mb(len);
      std::vector<uint32_t> pa, pb;
      for (uint64_t p = 0; p < len; ++p) {
        if (rng() % 3 == 0) ma[p] = true, pa.push_back(static_cast<uint32_t>(p));
        if (rng() % 2 == 0) mb[p] = true, pb.push_back(static_cast<uint32_t>(p));
      }
      BitSet a = make(len, pa), b = make(len, pb);
      auto model = [&](auto op) {
        std::vector<uint32_t> out;
        for (uint64_t p = 0; p < len; ++p) {
          if (op(ma[p], mb[p])) out.push_back(static_cast<uint32_t>(p));
        }
        return make(len, out);
      };
      EXPECT_EQ(a.union_(b), model([](bool x, bool y) { return x || y; }));
      EXPECT_EQ(a.intersection(b), model([](bool x, bool y) { return x && y; }));
      EXPECT_EQ(a.difference(b), model([](bool x, bool y) { return x && !y; }));
      EXPECT_EQ(a.complement(), model([](bool x, bool) { return !x; }));
      bool subset = true, disjoint = true;
      for (uint64_t p = 0; p < len; ++p) {
        subset &= !ma[p] || mb[p];
        disjoint &= !(ma[p] && mb[p]);
      }
      EXPECT_EQ(a.is_subset(b), subset);
      EXPECT_EQ(a.is_disjoint(b), disjoint);
      EXPECT_EQ(a.count_ones(), pa.size());
      EXPECT_EQ(members(a), std::vector<uint64_t>(pa.begin(), pa.end()));
      BitSet c = a;
      BitSet delta = c.union_with_delta(b);
      EXPECT_EQ(delta, model([](bool x, bool y) { return y && !x; }));
      EXPECT_EQ(c, a.union_(b));
      BitSet d = a;
      EXPECT_EQ(d.union_with_changed(b), !delta.is_empty());
    }
  }
}

TEST(BitSet, WordsMutWritesWholeWords) {
  BitSet s(128);
  s.words_mut()[1] = 0b11;
  EXPECT_EQ(members(s), (std::vector<uint64_t>{64, 65}));
}

// Families of dense sets are refused before allocation once count x width
// passes the budget; one-word sets count as one word.
TEST(DenseSetBudget, ChecksCountTimesWidthAgainstTheBudget) {
  EXPECT_EQ(dense_set_family_bytes(0, 100000), 0u);
  EXPECT_EQ(dense_set_family_bytes(10, 1), 80u);
  EXPECT_EQ(dense_set_family_bytes(10, 65), 160u);
  EXPECT_EQ(dense_set_family_bytes(UINT64_MAX, 128), UINT64_MAX);
  const uint64_t fits = kDenseSetFamilyBudgetBytes / 8;  // one-word sets
  EXPECT_TRUE(invariant::catch_compilation_resource_limit(
                  [&] { check_dense_set_family(fits, 64, "sets"); })
                  .has_value());
  auto over = invariant::catch_compilation_resource_limit(
      [&] { check_dense_set_family(fits + 1, 64, "lookaheads"); });
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), fmt::format("lookaheads: {} sets of 64 bits exceed the 128 MiB budget of dense sets",
                                      fits + 1));
}

}  // namespace
}  // namespace zorvane::lexer

// weight::Run-level tables of the weight algebra: union, intersection, overrides,
// multiway merge, difference, subset, disjointness and complement.
#include <gtest/gtest.h>

#include "weight_test_util.hpp"
#include "zorvane/weight/multiway_merge.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {
namespace {

using testing::S;
using testing::V;
using testing::W;

constexpr uint32_t kTop = 0xFFFFFFFFu;

enum Same { kNone, kA, kB };

struct BinCase {
  std::string name;
  Weight a;
  Weight b;
  Weight want;
  Same same = kNone;  // the result must be that operand itself
};

void check_table(const std::vector<BinCase>& cases,
                 Weight (*op)(const Weight&, const Weight&)) {
  for (const BinCase& c : cases) {
    Weight got = op(c.a, c.b);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.debug() << " want " << c.want.debug();
    // Canonical: the interned result is the very value built from the runs.
    EXPECT_TRUE(got.same(c.want)) << c.name << ": not the canonical value " << got.debug();
    if (c.same == kA) {
      EXPECT_TRUE(got.same(c.a)) << c.name << ": not operand a";
    }
    if (c.same == kB) {
      EXPECT_TRUE(got.same(c.b)) << c.name << ": not operand b";
    }
  }
}

// Sets used across the tables: A and B overlap without containment, Asub ⊂ A.
struct Sets {
  SharedTokenSet A = V({1, 2});
  SharedTokenSet B = V({2, 3});
  SharedTokenSet C = V({7});
  SharedTokenSet D = V({9});
  SharedTokenSet Asub = V({1});
  SharedTokenSet AB = V({1, 2, 3});
  SharedTokenSet AnB = V({2});
};

TEST(WeightTables, Union) {
  Sets s;
  Weight a = W({{0, 9, s.A}});
  SharedTokenSet a_copy = shared_rangeset_artifact_local(RangeSet::from_values({1, 2}));
  std::vector<BinCase> cases = {
      {"full|empty", Weight::all(), Weight::empty(), Weight::all()},
      {"empty|full", Weight::empty(), Weight::all(), Weight::all()},
      {"a|full", a, Weight::all(), Weight::all()},
      {"a|empty", a, Weight::empty(), a, kA},
      {"empty|a", Weight::empty(), a, a, kB},
      {"a|a", a, a, a, kA},
      {"touching equal sets merge", W({{0, 4, s.A}}), W({{5, 9, a_copy}}), W({{0, 9, s.A}})},
      {"overlap", a, W({{5, 14, s.B}}), W({{0, 4, s.A}, {5, 9, s.AB}, {10, 14, s.B}})},
      {"overlap subset merges", a, W({{5, 14, s.Asub}}), W({{0, 9, s.A}, {10, 14, s.Asub}})},
      {"inner point", a, W({{3, 3, s.B}}), W({{0, 2, s.A}, {3, 3, s.AB}, {4, 9, s.A}})},
      {"inner subset point", a, W({{3, 3, s.Asub}}), a},
      {"general keeps three runs", W({{0, 1, s.A}, {10, 11, s.A}}), W({{5, 6, s.B}}),
       W({{0, 1, s.A}, {5, 6, s.B}, {10, 11, s.A}})},
      {"interleaved", W({{0, 1, s.A}, {4, 5, s.B}}), W({{2, 3, s.A}, {6, 7, s.C}}),
       W({{0, 3, s.A}, {4, 5, s.B}, {6, 7, s.C}})},
      {"general overlap", W({{0, 4, s.A}, {8, 12, s.C}}), W({{2, 9, s.B}, {11, 20, s.D}}),
       W({{0, 1, s.A}, {2, 4, s.AB}, {5, 7, s.B}, {8, 9, V({2, 3, 7})}, {10, 10, s.C},
          {11, 12, V({7, 9})}, {13, 20, s.D}})},
      {"top tsid", W({{kTop - 2, kTop, s.A}}), W({{kTop, kTop, s.B}}),
       W({{kTop - 2, kTop - 1, s.A}, {kTop, kTop, s.AB}})},
  };
  check_table(cases, &Weight::union_);
  // The merge alone is never handed the full weight.
  std::vector<BinCase> plain;
  for (const BinCase& c : cases)
    if (!c.a.is_full() && !c.b.is_full()) plain.push_back(c);
  check_table(plain, &Weight::union_uncached);

  // union(b, a) after union(a, b) is answered from the memo.
  Weight b = W({{5, 14, s.B}});
  Weight first = Weight::union_(a, b);
  auto hit = lookup_memoized_weight_op(OpKind::kUnion, b, a);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->same(first));
  EXPECT_TRUE(Weight::union_(b, a).same(first));
}

TEST(WeightTables, Intersection) {
  Sets s;
  Weight a = W({{0, 9, s.A}});
  std::vector<BinCase> cases = {
      {"a&empty", a, Weight::empty(), Weight::empty()},
      {"empty&a", Weight::empty(), a, Weight::empty()},
      {"a&full", a, Weight::all(), a, kA},
      {"full&a", Weight::all(), a, a, kB},
      {"a&a", a, a, a, kA},
      {"overlap", a, W({{5, 14, s.B}}), W({{5, 9, s.AnB}})},
      {"disjoint tsids", W({{0, 4, s.A}}), W({{5, 9, s.B}}), Weight::empty()},
      {"disjoint tokens", a, W({{3, 12, s.C}}), Weight::empty()},
      {"general returns a", W({{0, 4, s.Asub}, {10, 14, s.Asub}}), W({{0, 4, s.A}, {10, 20, s.A}}),
       W({{0, 4, s.Asub}, {10, 14, s.Asub}}), kA},
      {"general returns b", W({{0, 4, s.A}, {6, 20, s.AB}}), W({{1, 2, s.Asub}, {10, 11, s.B}}),
       W({{1, 2, s.Asub}, {10, 11, s.B}}), kB},
      {"wide against point", W({{0, kTop, s.A}}), W({{7, 7, s.B}}), W({{7, 7, s.AnB}})},
      {"general", W({{0, 4, s.A}, {8, 12, s.AB}}), W({{2, 9, s.B}, {11, 20, s.C}}),
       W({{2, 4, s.AnB}, {8, 9, s.B}})},
      {"single vs many", W({{0, 9, s.AB}}), W({{0, 3, s.A}, {6, 12, s.B}}),
       W({{0, 3, s.A}, {6, 9, s.B}})},
  };
  check_table(cases, &Weight::intersection);
  check_table(cases, &Weight::intersection_uncached);
  for (const BinCase& c : cases) {
    WeightIntersectionIndex index = Weight::intersection_index(c.b);
    EXPECT_EQ(Weight::intersection_with_index(c.a, index), c.want) << c.name;
  }
  // A ⊆ B: the overlap run carries A itself.
  Weight sub = Weight::intersection(W({{0, 9, s.Asub}}), W({{5, 14, s.A}}));
  EXPECT_TRUE(sub.runs()[0].tokens.same(s.Asub));

  // Memo shared between the plain and the indexed intersection.
  Weight x = W({{0, 9, s.A}, {20, 22, s.C}}), y = W({{5, 25, s.AB}, {30, 31, s.D}});
  Weight xy = Weight::intersection(x, y);
  EXPECT_TRUE(Weight::intersection(y, x).same(xy));
  EXPECT_TRUE(Weight::intersection_with_index(y, Weight::intersection_index(x)).same(xy));
  WeightIntersectionIndex empty_index = Weight::intersection_index(Weight::empty());
  EXPECT_TRUE(Weight::intersection_with_index(x, empty_index).same(Weight::empty()));
  EXPECT_TRUE(Weight::intersection_with_index(Weight::all(), empty_index).same(Weight::empty()));
}

TEST(WeightTables, IntersectSingleParts) {
  Sets s;
  SharedTokenSet T = V({2, 9}), D = V({1, 2});
  Weight w = W({{0, 9, D}});
  EXPECT_EQ(Weight::intersect_single_parts(w, 7, 7, T), W({{7, 7, s.AnB}}));
  EXPECT_TRUE(Weight::intersect_single_parts(w, 7, 7, s.C).same(Weight::empty()));
  EXPECT_TRUE(Weight::intersect_single_parts(W({{0, 5, D}}), 7, 7, T).same(Weight::empty()));
  EXPECT_TRUE(Weight::intersect_single_parts(W({{8, 9, D}}), 7, 7, T).same(Weight::empty()));
  EXPECT_TRUE(Weight::intersect_single_parts(w, 7, 7, D).same(W({{7, 7, D}})));
  Weight two = W({{0, 3, D}, {6, 12, D}});
  Weight got = Weight::intersect_single_parts(two, 0, 9, T);
  EXPECT_TRUE(got.same(W({{0, 3, s.AnB}, {6, 9, s.AnB}}))) << got.debug();
}

TEST(WeightTables, Difference) {
  Sets s;
  Weight a = W({{0, 9, s.A}});
  std::vector<BinCase> cases = {
      {"a-full", a, Weight::all(), Weight::empty()},
      {"full-full", Weight::all(), Weight::all(), Weight::empty()},
      {"full-b", Weight::all(), a, Weight::all()},
      {"a-a", a, a, Weight::empty()},
      {"a-empty", a, Weight::empty(), a, kA},
      {"empty-a", Weight::empty(), a, Weight::empty()},
      {"split", W({{0, 9, V({1, 2})}}), W({{3, 5, V({2})}}),
       W({{0, 2, V({1, 2})}, {3, 5, V({1})}, {6, 9, V({1, 2})}})},
      {"nothing shared", a, W({{0, 9, s.C}, {12, 20, s.A}}), a, kA},
      {"covered part removed", W({{0, 9, V({1})}}), W({{0, 4, V({1, 2})}}), W({{5, 9, V({1})}})},
      {"across b runs", W({{0, 20, s.AB}}), W({{2, 4, s.A}, {5, 6, s.AB}, {10, 30, s.C}}),
       W({{0, 1, s.AB}, {2, 4, V({3})}, {7, 20, s.AB}})},
  };
  check_table(cases, &Weight::difference);

  Weight x = W({{0, 9, s.AB}}), y = W({{3, 12, s.A}});
  Weight xy = Weight::difference(x, y);
  EXPECT_FALSE(lookup_memoized_weight_op(OpKind::kDifference, y, x).has_value());
  EXPECT_TRUE(lookup_memoized_weight_op(OpKind::kDifference, x, y)->same(xy));
  EXPECT_EQ(Weight::difference(y, x), W({{10, 12, s.A}}));
}

TEST(WeightTables, SubsetDisjointComplement) {
  Sets s;
  Weight a = W({{0, 9, s.A}});
  struct Case {
    std::string name;
    Weight a;
    Weight b;
    bool subset;
    bool disjoint;
  };
  const Case cases[] = {
      {"empty,full", Weight::empty(), Weight::all(), true, true},
      {"empty,a", Weight::empty(), a, true, true},
      {"a,full", a, Weight::all(), true, false},
      {"full,a", Weight::all(), a, false, false},
      {"full,empty", Weight::all(), Weight::empty(), false, true},
      {"full,full", Weight::all(), Weight::all(), true, false},
      {"a,a", a, a, true, false},
      {"a,empty", a, Weight::empty(), false, true},
      {"tsid gap", W({{0, 9, s.A}}), W({{0, 4, s.A}, {6, 9, s.A}}), false, false},
      {"split cover", W({{0, 9, s.Asub}}), W({{0, 4, s.Asub}, {5, 9, s.A}}), true, false},
      {"next tsids", W({{0, 4, V({1})}}), W({{5, 9, V({1})}}), false, true},
      {"shared tsid", W({{0, 4, V({1})}}), W({{4, 9, V({1, 2})}}), false, false},
      {"bigger set", W({{0, 4, s.AB}}), W({{0, 4, s.A}}), false, false},
      {"disjoint tokens", W({{0, 4, s.A}}), W({{0, 9, s.C}}), false, true},
      {"many runs", W({{0, 1, s.Asub}, {5, 5, s.A}, {8, 9, s.B}}),
       W({{0, 6, s.AB}, {7, 20, s.B}}), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Weight::is_subset(c.a, c.b), c.subset) << c.name;
    EXPECT_EQ(Weight::is_disjoint(c.a, c.b), c.disjoint) << c.name;
    EXPECT_EQ(Weight::is_disjoint(c.b, c.a), c.disjoint) << c.name << " (swapped)";
  }
  EXPECT_TRUE(Weight::complement(Weight::empty()).same(Weight::all()));
  EXPECT_TRUE(Weight::complement(Weight::all()).same(Weight::empty()));
  EXPECT_TRUE(Weight::complement(W({{0, 0, V({0})}})).same(Weight::empty()));
}

TEST(WeightTables, Overrides) {
  Sets s;
  const SharedTokenSet& E = empty_rangeset();
  Weight a = W({{0, 9, s.A}});
  struct Case {
    std::string name;
    Weight w;
    std::vector<PointEntry> overrides;
    Weight want;
  };
  const Case cases[] = {
      {"none", a, {}, a},
      {"full takes none", Weight::all(), {{3, s.B}}, Weight::all()},
      {"patch and remove", a, {{3, s.B}, {5, E}},
       W({{0, 2, s.A}, {3, 3, s.B}, {4, 4, s.A}, {6, 9, s.A}})},
      {"same set merges back", a, {{4, s.A}}, a},
      {"empty weight", Weight::empty(), {{2, s.B}, {7, s.C}}, W({{2, 2, s.B}, {7, 7, s.C}})},
      {"around runs", W({{3, 4, s.A}, {8, 9, s.A}}), {{0, s.B}, {4, s.C}, {6, s.B}, {9, E}, {12, s.D}},
       W({{0, 0, s.B}, {3, 3, s.A}, {4, 4, s.C}, {6, 6, s.B}, {8, 8, s.A}, {12, 12, s.D}})},
  };
  for (const Case& c : cases) {
    Weight got = Weight::with_sparse_tsid_overrides(c.w, c.overrides);
    EXPECT_TRUE(got.same(c.want)) << c.name << ": " << got.debug();
  }
  EXPECT_TRUE(Weight::with_sparse_tsid_overrides(a, {}).same(a));

  Weight src = W({{0, 4, s.A}, {10, 14, s.B}});
  std::vector<CoordinateRun> coords{{100, 109, 2}, {150, 159, 7}, {200, 200, 12}};
  EXPECT_TRUE(Weight::lift_sorted_coordinate_runs(src, coords)
                  .same(W({{100, 109, s.A}, {200, 200, s.B}})));
  // Targets out of order: canonical result, touching equal targets merged.
  std::vector<CoordinateRun> shuffled{{50, 59, 1}, {40, 49, 3}, {60, 60, 11}};
  Weight lifted = Weight::lift_sorted_coordinate_runs(src, shuffled);
  EXPECT_TRUE(lifted.same(W({{40, 59, s.A}, {60, 60, s.B}}))) << lifted.debug();

  std::vector<uint32_t> tsids{1, 2, 7, kTop};
  auto sets = Weight::shared_tokens_for_sorted_tsids(W({{0, 4, s.A}}), tsids);
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_TRUE(sets[0].same(s.A));
  EXPECT_TRUE(sets[1].same(s.A));
  EXPECT_TRUE(sets[2].same(E));
  EXPECT_TRUE(sets[3].same(E));
  for (const SharedTokenSet& x : Weight::shared_tokens_for_sorted_tsids(Weight::all(), tsids))
    EXPECT_TRUE(x.same(Weight::all().runs()[0].tokens));
}

TEST(WeightTables, RangeOverridesIntersection) {
  Sets s;
  const SharedTokenSet& E = empty_rangeset();
  Weight a = W({{0, 9, s.A}});
  SharedTokenSet C = V({2, 3, 7});
  struct Case {
    std::string name;
    Weight w;
    std::vector<weight::Run> overrides;
    Weight d;
    Weight want;
  };
  const Case cases[] = {
      {"d full", a, {{3, 5, s.B}}, Weight::all(), W({{0, 2, s.A}, {3, 5, s.B}, {6, 9, s.A}})},
      {"d partial", a, {{3, 5, s.B}}, W({{4, 20, C}}), W({{4, 5, V({2, 3})}, {6, 9, V({2})}})},
      {"d empty", a, {{3, 5, s.B}}, Weight::empty(), Weight::empty()},
      {"no overrides", a, {}, W({{4, 20, C}}), W({{4, 9, V({2})}})},
      {"w full", Weight::all(), {{3, 5, s.B}}, W({{4, 20, C}}), W({{4, 20, C}})},
      {"covers several runs and beyond", W({{0, 2, s.A}, {4, 5, s.B}, {7, 8, s.C}}),
       {{1, 20, s.D}}, Weight::all(), W({{0, 0, s.A}, {1, 20, s.D}})},
      {"removal", a, {{2, 3, E}, {8, 12, s.B}}, Weight::all(),
       W({{0, 1, s.A}, {4, 7, s.A}, {8, 12, s.B}})},
      {"empty w takes overrides", Weight::empty(), {{2, 3, s.B}}, W({{0, 9, s.AB}}),
       W({{2, 3, s.B}})},
  };
  for (const Case& c : cases) {
    Weight got = Weight::with_sparse_tsid_range_overrides_intersection(c.w, c.overrides, c.d);
    EXPECT_TRUE(got.same(c.want)) << c.name << ": " << got.debug() << " want " << c.want.debug();
  }
}

TEST(WeightTables, RemapTokenSets) {
  Sets s;
  Weight w = W({{0, 4, s.A}, {5, 9, s.B}, {12, 12, s.C}});
  Weight gone = Weight::remap_token_sets_preserving_tsid_ranges(
      w, [](const SharedTokenSet&) { return empty_rangeset(); });
  EXPECT_TRUE(gone.same(Weight::empty()));
  Weight merged = Weight::remap_token_sets_preserving_tsid_ranges(
      w, [&](const SharedTokenSet& x) { return x.same(s.C) ? s.C : s.D; });
  EXPECT_TRUE(merged.same(W({{0, 9, s.D}, {12, 12, s.C}}))) << merged.debug();
  EXPECT_TRUE(Weight::remap_token_sets_preserving_tsid_ranges(Weight::all(), [&](const SharedTokenSet&) {
                return s.D;
              }).same(Weight::all()));
}

TEST(WeightTables, UnionAll) {
  Sets s;
  Weight a = W({{0, 4, s.A}, {8, 9, s.B}});
  std::vector<Weight> empties{Weight::empty(), Weight::empty()};
  EXPECT_TRUE(Weight::union_all(std::vector<Weight>{}).same(Weight::empty()));
  EXPECT_TRUE(Weight::union_all(empties).same(Weight::empty()));
  EXPECT_TRUE(Weight::union_all({Weight::empty(), a, Weight::all(), a}).same(Weight::all()));
  EXPECT_TRUE(Weight::union_all({a, Weight::empty(), a, a, a, a}).same(a));
  // Single-TSID path.
  Weight got = Weight::union_all({W({{5, 5, s.A}}), W({{5, 5, s.B}}), W({{6, 6, s.A}})});
  EXPECT_TRUE(got.same(W({{5, 5, s.AB}, {6, 6, s.A}}))) << got.debug();
  got = Weight::union_all({W({{5, 5, s.A}}), W({{5, 5, s.Asub}}), W({{6, 6, s.A}})});
  EXPECT_TRUE(got.same(W({{5, 6, s.A}})));
  EXPECT_TRUE(Weight::union_all({W({{5, 5, s.A}}), W({{6, 7, s.B}})})
                  .same(W({{5, 5, s.A}, {6, 7, s.B}})));
  // Pointers and optionals are accepted too.
  Weight b = W({{2, 6, s.C}});
  std::vector<const Weight*> ptrs{&a, &b};
  std::vector<std::optional<Weight>> opts{std::nullopt, a, b};
  EXPECT_TRUE(Weight::union_all(ptrs).same(Weight::union_(a, b)));
  EXPECT_TRUE(Weight::union_all(opts).same(Weight::union_(a, b)));
  auto mapped = ptrs | std::views::transform([](const Weight* w) { return *w; });
  EXPECT_TRUE(Weight::union_all(mapped).same(Weight::union_(a, b)));

  std::vector<PointEntry> pts{{3, s.A}, {3, s.B}, {4, empty_rangeset()}, {7, s.C}};
  EXPECT_TRUE(Weight::union_sorted_point_entries(pts).same(W({{3, 3, s.AB}, {7, 7, s.C}})));
  std::vector<PointEntry> unsorted{{7, s.C}, {3, s.A}, {3, s.B}};
  EXPECT_TRUE(Weight::union_single_tsid_shared_entries(unsorted)
                  .same(W({{3, 3, s.AB}, {7, 7, s.C}})));
  // A TSID given only empty sets produces no (empty) run.
  std::vector<PointEntry> with_empty{{2, empty_rangeset()}, {3, s.A}};
  EXPECT_TRUE(Weight::union_single_tsid_shared_entries(with_empty).same(W({{3, 3, s.A}})));
}

// The five-input worked example and the concatenation case of the merge.
TEST(WeightTables, MultiwayMerge) {
  SharedTokenSet A = V({1}), B = V({2}), C = V({3}), D = V({4});
  {
    std::vector<Weight> in{W({{0, 1, A}}), W({{2, 3, A}}), W({{4, 5, B}}), W({{6, 7, B}}),
                           W({{9, 9, C}})};
    std::vector<const Weight*> refs;
    for (const Weight& w : in) refs.push_back(&w);
    size_t ops = weight_cache_stats().current_thread_token_set_ops;
    Weight got = union_all_multiway(refs);
    EXPECT_EQ(detail::last_multiway_strategy_for_testing(), 1);
    EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, ops);  // no set union
    EXPECT_TRUE(got.same(W({{0, 3, A}, {4, 7, B}, {9, 9, C}}))) << got.debug();
    EXPECT_TRUE(Weight::union_all(in).same(got));
  }
  {
    std::vector<Weight> in{W({{0, 9, A}}), W({{5, 14, B}}), W({{5, 9, C}}), W({{20, 21, A}}),
                           W({{12, 12, D}})};
    std::vector<const Weight*> refs;
    for (const Weight& w : in) refs.push_back(&w);
    TokenUnionCache cache;
    Weight got = union_all_multiway_with_token_cache(refs, cache);
    EXPECT_EQ(detail::last_multiway_strategy_for_testing(), 2);
    Weight want = W({{0, 4, A}, {5, 9, V({1, 2, 3})}, {10, 11, B}, {12, 12, V({2, 4})},
                     {13, 14, B}, {20, 21, A}});
    EXPECT_TRUE(got.same(want)) << got.debug();
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(union_all_multiway_with_token_cache(refs, cache).same(want));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(Weight::union_all(in).same(want));
    EXPECT_TRUE(Weight::union_all_direct(in).same(want));
    EXPECT_TRUE(Weight::union_all_reconstruction(in).same(want));
  }
}

TEST(WeightTables, MultiwayCoalescing) {
  SharedTokenSet A = V({1}), B = V({2});
  std::vector<Weight> in;
  for (uint32_t i = 0; i < 2048; ++i) in.push_back(W({{i, i, A}, {10000 + i, 10000 + i, B}}));
  std::vector<const Weight*> refs;
  for (const Weight& w : in) refs.push_back(&w);
  Weight want = W({{0, 2047, A}, {10000, 12047, B}});
  EXPECT_TRUE(union_all_multiway_impl(refs, true).same(want));
  EXPECT_EQ(detail::last_multiway_entry_count_for_testing(), 2u);
  EXPECT_TRUE(union_all_multiway_impl(refs, false).same(want));
  EXPECT_EQ(detail::last_multiway_entry_count_for_testing(), 4096u);
  EXPECT_TRUE(Weight::union_all_reconstruction(in).same(want));

  // 200 distinct sets: 4096 < 32 × 200, no coalescing.
  std::vector<SharedTokenSet> sets;
  for (uint32_t k = 0; k < 200; ++k) sets.push_back(V({100 + k}));
  std::vector<Weight> many;
  for (uint32_t i = 0; i < 2048; ++i)
    many.push_back(W({{i, i, sets[i % 200]}, {10000 + i, 10000 + i, sets[(i + 1) % 200]}}));
  std::vector<const Weight*> mrefs;
  for (const Weight& w : many) mrefs.push_back(&w);
  Weight m = union_all_multiway_impl(mrefs, true);
  EXPECT_EQ(detail::last_multiway_entry_count_for_testing(), 4096u);
  EXPECT_TRUE(m.same(union_all_multiway_impl(mrefs, false)));
}

}  // namespace
}  // namespace zorvane::weight

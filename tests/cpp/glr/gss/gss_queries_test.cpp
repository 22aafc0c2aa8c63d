// Shape queries, accumulator maps and prunes, traversals, top-value and
// prefix queries, decomposition and export, single-path in-place edits.
#include <gtest/gtest.h>

#include "glr/gss/gss_test_support.hpp"

namespace zorvane::glr::test {
namespace {

const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});

TEST(GssShape, SingleStackOfTwoStates) {
  G g = G::from_single_stack({5, 7}, kA);
  EXPECT_EQ(g.path_count_at_most(10), 1u);
  EXPECT_EQ(g.node_count_at_most(100), 3u);
  auto one = g.try_single_stack_bounded(2);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->first, (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(one->second, kA);
  EXPECT_FALSE(g.try_single_stack_bounded(1).has_value());
  EXPECT_EQ(g.single_path_acc(), kA);
  LeveledGSSSummary s = g.summary();
  LeveledGSSSummary want;
  want.top_values_count = 1;
  want.interface_nodes = 1;
  want.lower_nodes = 2;
  want.lower_general_nodes = 1;
  want.lower_segment_nodes = 1;
  want.total_unique_nodes = 3;
  want.total_edges = 2;
  want.accumulator_instances = 1;
  want.max_depth = 2;
  EXPECT_EQ(s, want) << s.debug_string();
  EXPECT_EQ(g.debug_string(), "LeveledGSS { top_values: 1, max_depth: 2, .. }");
  EXPECT_EQ(s.debug_string(),
            "LeveledGSSSummary { top_values_count: 1, upperbranch_nodes: 0, interface_nodes: 1, "
            "lower_nodes: 2, lower_general_nodes: 1, lower_segment_nodes: 1, "
            "total_unique_nodes: 3, total_edges: 2, accumulator_instances: 1, max_depth: 2 }");
}

TEST(GssShape, EmptyGraphAndCaps) {
  G e;
  EXPECT_EQ(e.path_count_at_most(5), 0u);
  EXPECT_EQ(e.node_count_at_most(5), 0u);
  EXPECT_EQ(e.uniform_accumulator(), std::nullopt);
  EXPECT_TRUE(e.partition_by_accumulator_at_most(2, 1)->empty());
  EXPECT_FALSE(e.try_single_stack_bounded(10).has_value());
  LeveledGSSSummary s = e.summary();
  EXPECT_EQ(s.upperbranch_nodes, 1u);
  EXPECT_EQ(s.total_unique_nodes, 1u);
  EXPECT_EQ(s.top_values_count, 0u);
  G g = G::from_stacks({{{1}, kA}, {{2}, kB}, {{3}, kA}});
  EXPECT_EQ(g.path_count_at_most(0), 0u);
  EXPECT_EQ(g.node_count_at_most(0), 0u);
  EXPECT_EQ(g.path_count_at_most(2), 2u);
}

TEST(GssShape, SharedChainsCountExponentially) {
  // k levels, each with two top values over one shared node: 2^k stacks.
  LowerPtr node = bottom_lower();
  for (int k = 0; k < 20; ++k) {
    LowerChildren ch;
    LowerOrd o;
    o.insert(node->max_depth(), node);
    ch.insert(1, o);
    ch.insert(2, o);
    node = new_lower(std::move(ch), false);
  }
  G g(new_interface<TD>(node, kA));
  EXPECT_EQ(g.path_count_at_most(size_t{1} << 40), size_t{1} << 20);
  EXPECT_EQ(g.path_count_at_most(1000), 1000u);
  EXPECT_EQ(g.node_count_at_most(1000), 22u);
  EXPECT_FALSE(g.to_stacks(1000).has_value());
}

TEST(GssShape, AccumulatorQueries) {
  G br(new_branch<TD>({}, kA));
  G with_child = G::merge(G(new_branch<TD>({}, kA)), G::from_single_stack({3}, kB));
  EXPECT_EQ(br.uniform_accumulator(), kA);
  EXPECT_EQ(with_child.uniform_accumulator(), std::nullopt);
  G split = G::from_stacks({{{1}, kA}, {{2}, kB}, {{3, 3}, kA}});
  EXPECT_FALSE(split.with_uniform_accumulator(kA).has_value());
  G single = G::from_single_stack({1}, kA);
  EXPECT_EQ(single.with_uniform_accumulator(kB)->root()->iface().acc, kB);
  // A single stack below a branch root: not a single path, still a stack.
  G under_branch = G::from_stacks({{{4}, kA}, {{5}, kB}}).isolate(4u).push(6);
  EXPECT_EQ(split.partition_by_accumulator_at_most(1, 100), std::nullopt);
  auto parts = split.partition_by_accumulator_at_most(2, 100);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  size_t total = 0;
  for (const auto& [graph, acc] : *parts) total += graph.path_count_at_most(100);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(split.partition_by_accumulator_at_most(2, 0), std::nullopt);
  EXPECT_TRUE(under_branch.try_single_stack_bounded(5).has_value());
}

TEST(GssShape, ReserveSingleSegmentCapacity) {
  G g = G::from_single_stack({1, 2}, kA);
  G other = g;
  // The shared graph is copied down to the segment first; a shared-array
  // run then still has another holder, so only a plain run gets the room.
  bool plain = selected_variant() == StackVecVariant::kPlain;
  EXPECT_EQ(g.reserve_single_segment_capacity(64), plain);
  EXPECT_NE(g.root(), other.root());
  if (plain) {
    EXPECT_GE(g.root()->iface().lower->segment().states.capacity(), 64u);
  }
  EXPECT_EQ(other.to_stacks(4), g.to_stacks(4));
  G alone = G::from_single_stack({1, 2}, kA);
  EXPECT_TRUE(alone.reserve_single_segment_capacity(64));
  EXPECT_GE(alone.root()->iface().lower->segment().states.capacity(), 64u);
  G br = G::from_stacks({{{1}, kA}, {{2}, kB}});
  EXPECT_FALSE(br.reserve_single_segment_capacity(8));
}

TEST(GssPrune, DocumentedCases) {
  int calls = 0;
  std::function<std::optional<TD>(const TD&)> drop_b = [&](const TD& a) -> std::optional<TD> {
    ++calls;
    if (a == kB) return std::nullopt;
    return a;
  };
  EXPECT_TRUE(G().apply_and_prune<TD>(drop_b).is_empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(G::from_single_stack({1}, kB).apply_and_prune<TD>(drop_b).is_empty());
  G same = G::from_single_stack({1}, kA);
  EXPECT_EQ(same.apply_and_prune_no_promote(drop_b).root(), same.root());
  // Empty stack removed, children kept; children removed, empty stack kept.
  G br = G::from_stacks({{{}, kB}, {{3}, kA}});
  expect_same(br.apply_and_prune<TD>(drop_b), {{{3}, kA}}, "drop empty");
  G br2 = G::from_stacks({{{}, kA}, {{3}, kB}});
  G kept = br2.apply_and_prune<TD>(drop_b);
  EXPECT_FALSE(kept.root()->is_branch());
  expect_same(kept, {{{}, kA}}, "keep empty");
  // Equal accumulators on many nodes: one call each.
  calls = 0;
  Stacks many;
  for (uint32_t k = 0; k < 10; ++k) many.push_back({{k, k + 1}, k % 2 ? kA : kB});
  G::from_stacks(many).apply_and_prune<TD>(drop_b);
  EXPECT_EQ(calls, 2);
  // Unit output: exactly the kept stacks.
  std::function<std::optional<Unit>(const TD&)> keep_a = [](const TD& a) -> std::optional<Unit> {
    if (a == kA) return Unit{};
    return std::nullopt;
  };
  U u = G::from_stacks(many).apply_and_prune<Unit>(keep_a);
  EXPECT_EQ(u.path_count_at_most(100), 5u);
  EXPECT_TRUE(G().all_accs_satisfy([](const TD&) { return false; }));
  EXPECT_FALSE(br.all_accs_satisfy([](const TD& a) { return a == kA; }));
}

TEST(GssPrune, ChildrenMeetingAtOneDepthAreMergedNotReplaced) {
  // Under top 9: a branch child holding [1] and [2, 3] (bottom first), and
  // an interface child holding [4]. A prune that drops [2, 3] shrinks the
  // branch child to the depth of its sibling: both must survive.
  auto child_branch = G::from_stacks({{{1}, kB}, {{3, 2}, kA}}).root();
  auto child_iface = G::from_single_stack({4}, kA).root();
  ASSERT_TRUE(child_branch->is_branch());
  UpperOrd<TD> under9;
  under9.insert(child_branch->max_depth(), child_branch);
  under9.insert(child_iface->max_depth(), child_iface);
  UpperChildren<TD> ch;
  ch.insert(9, under9);
  G g(new_branch<TD>(ch, std::nullopt));
  std::function<std::optional<TD>(const TD&)> remark = [](const TD& a) -> std::optional<TD> {
    if (a == kA) return td({{7, 7}});
    return a;
  };
  // Map the kA stacks to a new accumulator: nothing removed.
  expect_same(g.apply_and_prune<TD>(remark), {{{1, 9}, kB}, {{3, 2, 9}, td({{7, 7}})},
                                                 {{4, 9}, td({{7, 7}})}},
              "map");
  auto g2_branch = G::from_stacks({{{1}, kB}, {{3, 2}, td({{5, 5}})}}).root();
  UpperOrd<TD> o2;
  o2.insert(g2_branch->max_depth(), g2_branch);
  o2.insert(child_iface->max_depth(), child_iface);
  UpperChildren<TD> ch2;
  ch2.insert(9, o2);
  G g2(new_branch<TD>(ch2, std::nullopt));
  std::function<std::optional<TD>(const TD&)> drop5 = [](const TD& a) -> std::optional<TD> {
    if (a.get(5)) return std::nullopt;
    return a;
  };
  expect_same(g2.apply_and_prune<TD>(drop5), {{{1, 9}, kB}, {{4, 9}, kA}}, "promote");
  expect_same(g2.apply_and_prune_no_promote(drop5), {{{1, 9}, kB}, {{4, 9}, kA}}, "no promote");
}

TEST(GssApply, MapsEveryAccumulator) {
  G e;
  std::function<TD(const TD&)> to_empty = [](const TD&) { return TD{}; };
  EXPECT_TRUE(e.apply<TD>(to_empty).is_empty());
  G single = G::from_single_stack({1, 2}, kA);
  EXPECT_EQ(single.apply<TD>(to_empty).root()->iface().lower, single.root()->iface().lower);
  G only_empty(new_branch<TD>({}, kA));
  EXPECT_FALSE(only_empty.apply<TD>(to_empty).root()->is_branch());
  G split = G::from_stacks({{{1}, kA}, {{2}, kB}});
  EXPECT_FALSE(split.apply<TD>(to_empty).root()->is_branch());
  std::function<TD(const Unit&)> give = [](const Unit&) { return kB; };
  U u = U::from_stacks({{{1}, Unit{}}, {{2, 3}, Unit{}}});
  EXPECT_EQ(u.apply<TD>(give).uniform_accumulator(), kB);
}

TEST(GssWalks, EnumerationOrderAndBounds) {
  G e;
  EXPECT_TRUE(e.for_each_stack_top_first_bounded(0, [](auto, const TD&) { FAIL(); }));
  G only_empty(new_branch<TD>({}, kA));
  int n = 0;
  EXPECT_TRUE(only_empty.for_each_stack_len_bounded(5, [&](size_t len) {
    EXPECT_EQ(len, 0u);
    ++n;
  }));
  EXPECT_EQ(n, 1);
  std::vector<uint32_t> buf;
  EXPECT_FALSE(only_empty.single_path_top_first_and_acc(buf).has_value());
  G run = G::from_single_stack({1, 2, 3}, kA);
  std::vector<std::vector<uint32_t>> seen;
  run.for_each_stack_top_first_bounded(
      5, [&](std::span<const uint32_t> s, const TD&) { seen.emplace_back(s.begin(), s.end()); });
  EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{{3, 2, 1}}));
  buf.clear();
  EXPECT_EQ(run.single_path_top_first_and_acc(buf), kA);
  EXPECT_EQ(buf, (std::vector<uint32_t>{3, 2, 1}));
  G three = G::from_stacks({{{1}, kA}, {{2}, kB}, {{3}, kA}});
  EXPECT_FALSE(three.for_each_stack_top_first_bounded(0, [](auto, const TD&) {}));
  EXPECT_TRUE(three.for_each_stack_top_first_bounded(3, [](auto, const TD&) {}));
  EXPECT_FALSE(three.for_each_stack_top_first_bounded(2, [](auto, const TD&) {}));
  // The shorter stack through a node comes first.
  G nested = G::from_stacks({{{1}, kA}, {{1, 2}, kA}});
  seen.clear();
  nested.for_each_stack_top_first_bounded(
      5, [&](std::span<const uint32_t> s, const TD&) { seen.emplace_back(s.begin(), s.end()); });
  ASSERT_EQ(seen.size(), 2u);
  // A path longer than 64 states is reported whole.
  std::vector<uint32_t> longs(100, 4);
  G lg = G::from_single_stack(longs, kA);
  size_t len = 0;
  lg.for_each_stack_top_first_bounded(1, [&](std::span<const uint32_t> s, const TD&) { len = s.size(); });
  EXPECT_EQ(len, 100u);
  // An upper node with two parents: one accumulator visit.
  auto shared = G::from_single_stack({8}, kA).root();
  UpperChildren<TD> ch;
  UpperOrd<TD> o;
  o.insert(shared->max_depth(), shared);
  ch.insert(1, o);
  ch.insert(2, o);
  ch.insert(3, [&] {
    UpperOrd<TD> x;
    auto b = G::from_single_stack({}, kB).root();
    x.insert(b->max_depth(), b);
    return x;
  }());
  G two_parents(new_branch<TD>(ch, std::nullopt));
  int accs = 0;
  two_parents.for_each_acc([&](const TD&) { ++accs; });
  EXPECT_EQ(accs, 2);  // the shared interface once, the other once
}

TEST(GssWalks, VisitedPtrsSwitchesToAHashSet) {
  VisitedPtrs v;
  std::vector<int> cells(40);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(v.insert(&cells[i]));
  EXPECT_FALSE(v.is_large());
  EXPECT_TRUE(v.insert(&cells[32]));
  EXPECT_TRUE(v.is_large());
  EXPECT_FALSE(v.insert(&cells[0]));
}

TEST(GssTops, TopValuesAndPrefixes) {
  std::vector<uint32_t> tops;
  G().for_each_top_value([&](uint32_t v) { tops.push_back(v); });
  EXPECT_TRUE(tops.empty());
  G::from_single_stack({4, 8}, kA).for_each_top_value([&](uint32_t v) { tops.push_back(v); });
  EXPECT_EQ(tops, (std::vector<uint32_t>{8}));
  // Accept after reading 3 then 2; state 1 is never read.
  G g = G::from_single_stack({1, 2, 3}, kA);
  bool read_one = false;
  auto matcher = [&](uint32_t q, uint32_t s) {
    if (s == 1) read_one = true;
    if (q == 0 && s == 3) return PrefixStep::go(1);
    if (q == 1 && s == 2) return PrefixStep::accept();
    return PrefixStep::reject();
  };
  EXPECT_TRUE(g.any_prefix_matching(0, matcher));
  EXPECT_FALSE(read_one);
  EXPECT_FALSE(G().any_prefix_matching(0, matcher));
  EXPECT_FALSE(G::from_single_stack({2, 3}, kA).any_prefix_matching(1, matcher));
}

TEST(GssTops, PrefixProjection) {
  G g = G::from_stacks({{{1, 2}, kA}, {{3, 4}, kB}, {{}, kA}});
  auto ident = [](uint32_t x) -> std::optional<uint32_t> { return x; };
  expect_same(g.map_nonempty_top_prefixes(ident), {{{1, 2}, kA}, {{3, 4}, kB}}, "identity");
  auto tops_only = [](uint32_t x) -> std::optional<uint32_t> {
    if (x == 2 || x == 4) return 10;
    return std::nullopt;
  };
  expect_same(g.map_nonempty_top_prefixes(tops_only), {{{10}, td({{1, 1}, {2, 2}})}}, "tops");
  auto none = [](uint32_t) -> std::optional<uint32_t> { return std::nullopt; };
  EXPECT_TRUE(g.map_nonempty_top_prefixes(none).is_empty());
  EXPECT_TRUE(G::from_single_stack({1, 2}, kA).map_nonempty_top_prefixes(none).is_empty());
  auto cut2 = [](uint32_t x) -> std::optional<uint32_t> {
    if (x == 2) return std::nullopt;
    return x + 100;
  };
  expect_same(G::from_single_stack({1, 2, 3}, kA).map_nonempty_top_prefixes(cut2),
              {{{103}, kA}}, "cut");
}

TEST(GssExport, DecompositionAndIndexedDag) {
  int calls = 0;
  G().for_each_decomposed([&](uint32_t, G) { ++calls; });
  G(new_branch<TD>({}, kA)).for_each_decomposed([&](uint32_t, G) { ++calls; });
  EXPECT_EQ(calls, 0);
  G run = G::from_stacks({{{9, 5, 7}, kA}, {{8, 5, 7}, kA}});
  std::vector<std::pair<uint32_t, G>> parts;
  run.for_each_decomposed([&](uint32_t v, G g) { parts.emplace_back(v, g); });
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].first, 7u);
  expect_same(parts[0].second, {{{9, 5}, kA}, {{8, 5}, kA}}, "decomposed");
  std::vector<G> again;
  run.for_each_decomposed([&](uint32_t, G g) { again.push_back(g); });
  EXPECT_EQ(again[0].root()->iface().lower, parts[0].second.root()->iface().lower);
  G mixed = G::from_stacks({{{}, kA}, {{1, 3}, kA}, {{2, 3}, kB}, {{4}, kB}});
  std::vector<uint32_t> tops;
  mixed.for_each_decomposed([&](uint32_t v, G g) {
    tops.push_back(v);
    if (v == 3) expect_same(g, {{{1}, kA}, {{2}, kB}}, "part 3");
  });
  EXPECT_EQ(tops, (std::vector<uint32_t>{3, 4}));

  auto [empty_nodes, empty_root] = G().indexed_dag();
  ASSERT_EQ(empty_nodes.size(), 1u);
  EXPECT_EQ(empty_root, 0u);
  G shared = G::from_stacks({{{1, 2}, kA}, {{1, 3}, kA}});
  auto [nodes, root] = shared.indexed_dag();
  EXPECT_EQ(root + 1, nodes.size());
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    for (auto [v, c] : nodes[i].children) EXPECT_LT(c, i);
    if (nodes[i].kind == IndexedLeveledGssNode<TD>::Kind::kSegment) {
      EXPECT_LT(nodes[i].base, i);
      EXPECT_EQ(nodes[i].states, (std::vector<uint32_t>{1}));
    }
  }
  IndexedDagBuffers<TD> buf;
  G::indexed_dag_many_reusing({shared, shared}, buf);
  EXPECT_EQ(buf.roots[0], buf.roots[1]);
  size_t once = buf.nodes.size();
  G::indexed_dag_many_reusing({shared}, buf);
  EXPECT_EQ(buf.nodes.size(), once);
  EXPECT_EQ(buf.root, buf.roots[0]);
  G::indexed_dag_many_reusing({}, buf);
  EXPECT_TRUE(buf.nodes.empty());
  EXPECT_EQ(buf.root, 0u);
}

TEST(GssInPlace, SinglePathEdits) {
  G only_empty = G::from_single_stack({}, kA);
  ASSERT_TRUE(only_empty.single_path_terminal_floor().has_value());
  std::vector<uint32_t> buf;
  buf.reserve(8);
  EXPECT_FALSE(only_empty.copy_single_path_stack_into(buf));
  EXPECT_TRUE(buf.empty());

  G g = G::from_single_stack({1, 2, 3}, kA);
  std::vector<uint32_t> small;
  small.reserve(2);
  EXPECT_FALSE(g.copy_single_path_stack_into(small));
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(small.capacity(), 2u);
  EXPECT_TRUE(g.copy_single_path_stack_into(buf));
  EXPECT_EQ(buf, (std::vector<uint32_t>{1, 2, 3}));

  ASSERT_TRUE(g.reserve_single_segment_capacity(16));
  G clone = g;
  std::vector<uint32_t> pushes{7, 8};
  EXPECT_FALSE(g.try_apply_single_segment_stack_effect_in_place(1, pushes));  // shared
  clone = G();
  EXPECT_TRUE(g.try_apply_single_segment_stack_effect_in_place(1, pushes));
  EXPECT_EQ(*g.to_stacks(2), (Stacks{{{1, 2, 7, 8}, kA}}));
  EXPECT_EQ(g.max_depth(), 4u);
  EXPECT_FALSE(g.try_apply_single_segment_stack_effect_in_place(4, {}));
  EXPECT_FALSE(g.try_apply_single_segment_stack_effect_in_place(5, pushes));
  std::vector<uint32_t> fresh{4, 5};
  EXPECT_TRUE(g.can_replace_single_path_state_in_place(fresh));
  EXPECT_TRUE(g.try_replace_single_path_state_in_place(fresh, kB));
  EXPECT_EQ(*g.to_stacks(2), (Stacks{{{4, 5}, kB}}));
  // A built popped form blocks in-place edits.
  g.pop_top_value(5);
  EXPECT_FALSE(g.try_apply_single_segment_stack_effect_in_place(1, pushes));
  // A segment over a General node over another segment: replaced whole.
  LowerPtr inner = new_segment(DynStackVec::from_vec({1, 2}), bottom_lower());
  LowerChildren ch;
  LowerOrd o;
  o.insert(inner->max_depth(), inner);
  ch.insert(3, o);
  ch.insert(4, o);
  LowerPtr two_tops = new_lower(std::move(ch), false);
  EXPECT_FALSE(G(new_interface<TD>(two_tops, kA)).single_path_terminal_floor().has_value());
}

}  // namespace
}  // namespace zorvane::glr::test

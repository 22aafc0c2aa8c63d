// Merge, push, pop, fuse, isolate, building and enumerating: the documented
// shapes, structure sharing and very deep graphs.
#include <gtest/gtest.h>

#include "glr/gss/gss_test_support.hpp"
#include "zorvane/glr/gss/semantic_key.hpp"

namespace zorvane::glr::test {
namespace {

LowerPtr seg(std::vector<uint32_t> run, LowerPtr base) {
  return new_segment(DynStackVec::from_vec(std::move(run)), std::move(base));
}

std::vector<uint32_t> run_of(const LowerPtr& l) {
  return {l->segment().states.begin(), l->segment().states.end()};
}

const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});
const TD kAB = td({{1, 1}, {2, 2}});

TEST(GssMerge, IdentityShortcuts) {
  G g = G::from_stacks({{{1, 2}, kA}, {{3}, kB}});
  EXPECT_EQ(G::merge(G(), g).root(), g.root());
  EXPECT_EQ(G::merge(g, G()).root(), g.root());
  EXPECT_EQ(G::merge(g, g).root(), g.root());
  LowerPtr b = bottom_lower();
  LowerPtr s = seg({1, 2}, b);
  EXPECT_EQ(merge_lower(s, seg({1, 2}, b)), s);
}

TEST(GssMerge, SegmentsByTopValue) {
  LowerPtr b = bottom_lower();
  LowerPtr m = merge_lower(seg({1, 2}, b), seg({1, 3}, b));
  ASSERT_FALSE(m->is_segment());
  EXPECT_EQ(m->general().children.keys(), (std::vector<uint32_t>{2, 3}));
  EXPECT_FALSE(m->has_empty());
  LowerPtr same_top = merge_lower(seg({1, 5}, b), seg({2, 5}, b));
  ASSERT_TRUE(same_top->is_segment());
  EXPECT_EQ(segment_top_value(*same_top), 5u);
  // A General node with the empty stack keeps it when merged with a segment.
  LowerChildren ch;
  LowerOrd o;
  o.insert(0, b);
  ch.insert(4, o);
  LowerPtr gen = new_lower(ch, true);
  EXPECT_TRUE(merge_lower(gen, seg({1}, b))->has_empty());
}

TEST(GssMerge, InterfacesOverOneLowerNode) {
  LowerPtr l = seg({1, 2}, bottom_lower());
  auto a = G(new_interface<TD>(l, kA));
  auto ab = G(new_interface<TD>(l, kAB));
  auto bb = G(new_interface<TD>(l, kB));
  EXPECT_EQ(G::merge(a, ab).root(), ab.root());
  EXPECT_EQ(G::merge(ab, a).root(), ab.root());
  auto a2 = G(new_interface<TD>(l, kA));
  EXPECT_EQ(G::merge(a, a2).root(), a2.root());  // equal: the second
  G u = G::merge(a, bb);
  ASSERT_FALSE(u.root()->is_branch());
  EXPECT_EQ(u.root()->iface().lower, l);
  EXPECT_EQ(u.root()->iface().acc, kAB);
  // Equal accumulators over different lower nodes: one interface.
  G e = G::merge(G::from_single_stack({1, 2}, kA), G::from_single_stack({3, 2}, kA));
  EXPECT_FALSE(e.root()->is_branch());
}

TEST(GssMerge, SharedPrefixIsRebuiltAbove) {
  // Both read 3 then 4 from the top, then differ; accumulators differ.
  G x = G::from_single_stack({1, 4, 3}, kA);
  G y = G::from_single_stack({2, 4, 3}, kB);
  G m = G::merge(x, y);
  ASSERT_TRUE(m.root()->is_branch());
  EXPECT_EQ(m.root()->branch().children.keys(), (std::vector<uint32_t>{3}));
  const UpperPtr<TD>& level2 = *m.root()->branch().children.find(3)->single();
  ASSERT_TRUE(level2->is_branch());
  EXPECT_EQ(level2->branch().children.keys(), (std::vector<uint32_t>{4}));
  expect_same(m, {{{1, 4, 3}, kA}, {{2, 4, 3}, kB}}, "prefix");
  // A branch merged with an interface of one accumulator promotes.
  G one = G::merge(G::from_stacks({{{1}, kA}, {{2}, kB}}), G::from_single_stack({3}, kA));
  expect_same(one, {{{1}, kA}, {{2}, kB}, {{3}, kA}}, "mixed");
  G deeper = G::merge(G::from_stacks({{{1}, kA}, {{2}, kB}}), G::from_single_stack({3, 3, 3}, kA));
  EXPECT_EQ(deeper.max_depth(), 3u);
}

TEST(GssMerge, InsertLowerChildShared) {
  LowerPtr b = bottom_lower();
  LowerChildren ch;
  insert_lower_child_shared(ch, 5, 2, seg({1, 2}, b));
  EXPECT_FALSE(ch.is_persistent());
  insert_lower_child_shared(ch, 5, 2, seg({3, 2}, b));
  EXPECT_EQ(ch.find(5)->size(), 1u);
  insert_lower_child_shared(ch, 6, 2, seg({1, 2}, b));
  // The equal child stored under 5 earlier was merged away, so 6 gets its own.
  LowerChildren ch2;
  LowerPtr first = seg({7, 8}, b);
  insert_lower_child_shared(ch2, 1, 2, first);
  insert_lower_child_shared(ch2, 2, 2, seg({7, 8}, b));
  EXPECT_EQ(*ch2.find(2)->find(2), first);
}

TEST(GssPushPop, PopRuleForShortStacks) {
  G g = G::from_single_stack({1, 2, 3}, kA);
  EXPECT_EQ(g.popn(0).root(), g.root());
  EXPECT_EQ(g.popn(-2).root(), g.root());
  EXPECT_EQ(G().popn(3).root()->is_empty_graph(), true);
  expect_same(g.popn(3), {{{}, kA}}, "pop 3");
  expect_same(g.popn(4), {{{}, kA}}, "pop 4");
  EXPECT_TRUE(g.popn(5).is_empty());
  G only_empty = G(new_branch<TD>({}, kA));
  expect_same(only_empty.popn(1), {{{}, kA}}, "empty pop 1");
  EXPECT_TRUE(only_empty.popn(2).is_empty());
  // Partial pop of a run keeps the bottom of the run over the same base.
  G five = G::from_single_stack({1, 2, 3, 4, 5}, kA);
  G popped = five.popn(3);
  ASSERT_FALSE(popped.root()->is_branch());
  EXPECT_EQ(run_of(popped.root()->iface().lower), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(popped.root()->iface().lower->segment().base,
            five.root()->iface().lower->segment().base);
  if (selected_variant() == StackVecVariant::kArcArray) {
    EXPECT_TRUE(popped.root()->iface().lower->segment().states.same_array(
        five.root()->iface().lower->segment().states));
  }
  G two = G::from_stacks({{{1, 2, 7}, kA}, {{1, 3, 7}, kB}});
  expect_same(two.popn(1), {{{1, 2}, kA}, {{1, 3}, kB}}, "two accs");
}

TEST(GssPushPop, PushAndTopValues) {
  G empty;
  EXPECT_EQ(empty.push(3).root(), empty.root());
  G g = G::from_single_stack({4, 6}, kA);
  G p = g.push(8);
  EXPECT_EQ(run_of(p.root()->iface().lower), (std::vector<uint32_t>{4, 6, 8}));
  EXPECT_EQ(p.root()->iface().acc, kA);
  G br = G::from_stacks({{{1}, kA}, {{2}, kB}});
  G pb = br.push(9);
  ASSERT_TRUE(pb.root()->is_branch());
  EXPECT_EQ(pb.root()->branch().children.keys(), (std::vector<uint32_t>{9}));
  EXPECT_EQ(pb.max_depth(), br.max_depth() + 1);
  EXPECT_FALSE(pb.root()->branch().empty_acc.has_value());
  // Popping the same top twice reuses the cached rest of the run.
  G q = G::from_single_stack({1, 2, 3}, kA);
  EXPECT_EQ(q.pop_top_value(3).root()->iface().lower, q.pop_top_value(3).root()->iface().lower);
  EXPECT_TRUE(q.pop_top_value(4).is_empty());
  EXPECT_TRUE(G::from_single_stack({}, kA).pop_top_value(1).is_empty());
  G with_empty = G::from_stacks({{{}, kA}, {{5, 9}, kA}});
  EXPECT_EQ(with_empty.single_top_value(), 9u);
  EXPECT_EQ(with_empty.single_exclusive_top_value(), std::nullopt);
  EXPECT_EQ(G().single_top_value(), std::nullopt);
  EXPECT_EQ(br.single_top_value(), std::nullopt);
}

TEST(GssPushPop, PushSharesLowerNodes) {
  G g = G::from_stacks({{{1, 2}, kA}, {{1, 3}, kA}, {{4}, kA}});
  const LowerPtr& lower = g.root()->iface().lower;
  G p = g.push(9).push(10);
  ASSERT_TRUE(p.root()->iface().lower->is_segment());
  EXPECT_EQ(p.root()->iface().lower->segment().base, lower);
  EXPECT_EQ(run_of(p.root()->iface().lower), (std::vector<uint32_t>{9, 10}));
  // A branch root is kept whole as the only child of the new root.
  G br = G::from_stacks({{{1}, kA}, {{2}, kB}});
  G pb = br.push(3);
  EXPECT_EQ(*pb.root()->branch().children.find(3)->single(), br.root());
  EXPECT_EQ(pb.node_count_at_most(100), br.node_count_at_most(100) + 1);
}

// Every graph of a run of pushes is kept: together they hold one new node
// per push, the rest shared.
TEST(GssPushPop, RetainedPushesShareTheirNodes) {
  G br = G::from_stacks({{{1}, kA}, {{2}, kB}, {{3, 4}, kA}});
  G gen = G::from_stacks({{{1, 2}, kA}, {{3}, kA}, {{}, kA}});
  for (const G& start : {br, gen}) {
    std::vector<G> kept{start};
    for (uint32_t k = 0; k < 200; ++k) kept.push_back(kept.back().push(k % 7));
    IndexedDagBuffers<TD> alone;
    G::indexed_dag_many_reusing({start}, alone);
    IndexedDagBuffers<TD> all;
    G::indexed_dag_many_reusing(kept, all);
    size_t per_push = start.root()->is_branch() ? 1 : 2;  // branch, or interface + run
    EXPECT_EQ(all.nodes.size(), alone.nodes.size() + 200 * per_push);
  }
}

TEST(GssFuse, DocumentedCases) {
  G g = G::from_stacks({{{1, 2}, kA}, {{3}, kB}});
  EXPECT_EQ(g.fuse(0).root(), g.root());
  EXPECT_EQ(g.fuse(-1).root(), g.root());
  EXPECT_EQ(G().fuse(std::nullopt).root()->is_empty_graph(), true);
  G single = G::from_single_stack({1, 2}, kA);
  EXPECT_EQ(single.fuse(1).root(), single.root());
  // Top value 5 with two children of different depth.
  UpperOrd<TD> under5;
  auto shallow = new_interface<TD>(new_segment(DynStackVec::unit(1), bottom_lower()), kA);
  auto deeper = new_interface<TD>(new_segment(DynStackVec::from_vec({2, 1}), bottom_lower()), kB);
  under5.insert(shallow->max_depth(), shallow);
  under5.insert(deeper->max_depth(), deeper);
  UpperChildren<TD> ch;
  ch.insert(5, under5);
  G two(new_branch<TD>(ch, std::nullopt));
  EXPECT_EQ(two.root()->branch().children.find(5)->size(), 2u);
  G fused = two.fuse(1);
  expect_same(fused, all_stacks(two), "fuse");
  auto keys = upper_children_keys(*fused.root());
  EXPECT_EQ(keys, (std::vector<uint32_t>{5}));
  if (fused.root()->is_branch()) {
    EXPECT_EQ(fused.root()->branch().children.find(5)->size(), 1u);
  }
  EXPECT_EQ(fused.fuse(1).root(), fused.root());
}

TEST(GssIsolate, DocumentedCases) {
  EXPECT_TRUE(G().isolate(3u).is_empty());
  G run = G::from_single_stack({1, 7}, kA);
  EXPECT_EQ(run.isolate(7u).root(), run.root());
  EXPECT_TRUE(run.isolate(8u).is_empty());
  G gen = G::from_stacks({{{}, kA}, {{1, 3}, kA}, {{4}, kA}});
  G three = gen.isolate(3u);
  ASSERT_FALSE(three.root()->is_branch());
  EXPECT_EQ(three.root()->iface().acc, kA);
  expect_same(three, {{{1, 3}, kA}}, "isolate 3");
  G empties = gen.isolate(std::nullopt);
  ASSERT_FALSE(empties.root()->is_branch());
  expect_same(empties, {{{}, kA}}, "isolate empty");
  // Only top 3 but also the empty stack: not a no-op.
  G only3 = G::from_stacks({{{}, kA}, {{1, 3}, kA}});
  EXPECT_NE(only3.isolate(3u).root(), only3.root());
  expect_same(only3.isolate(3u), {{{1, 3}, kA}}, "drop empty");
  // Branch root with empty_acc a and top 5.
  G br = G::from_stacks({{{}, kA}, {{5}, kB}});
  ASSERT_TRUE(br.root()->is_branch());
  expect_same(br.isolate(5u), {{{5}, kB}}, "branch 5");
  G be = br.isolate(std::nullopt);
  EXPECT_FALSE(be.root()->is_branch());
  expect_same(be, {{{}, kA}}, "branch empty");
  // Children under 5 with one accumulator promote to an interface.
  G mix = G::from_stacks({{{1, 5}, kA}, {{2, 5}, kA}, {{6}, kB}});
  EXPECT_FALSE(mix.isolate(5u).root()->is_branch());
  EXPECT_TRUE(mix.isolate(42u).is_empty());
}

TEST(GssStacks, FromStacksShapes) {
  EXPECT_TRUE(G::from_stacks({}).is_empty());
  G e = G::from_stacks({{{}, kA}});
  ASSERT_FALSE(e.root()->is_branch());
  EXPECT_TRUE(e.eq(G::from_single_stack({}, kA)));
  expect_same(G::from_stacks({{{1, 2}, kA}, {{1, 2}, kB}}), {{{1, 2}, kAB}}, "join");
  G nested = G::from_stacks({{{1, 2}, kA}, {{1, 2, 3}, kA}});
  ASSERT_FALSE(nested.root()->is_branch());
  const LowerPtr& n = nested.root()->iface().lower;
  ASSERT_FALSE(n->is_segment());
  EXPECT_EQ(n->general().children.keys(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(run_of(*n->general().children.find(2)->single()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(run_of(*n->general().children.find(3)->single()), (std::vector<uint32_t>{1, 2}));
  G split = G::from_stacks({{{1}, kA}, {{2}, kB}});
  ASSERT_TRUE(split.root()->is_branch());
  EXPECT_FALSE(split.root()->branch().empty_acc.has_value());
  G uni = G::from_stacks({{{}, kA}, {{4}, kA}});
  ASSERT_FALSE(uni.root()->is_branch());
  EXPECT_TRUE(uni.root()->iface().lower->has_empty());
  G diff = G::from_stacks({{{}, kA}, {{4}, kB}});
  ASSERT_TRUE(diff.root()->is_branch());
  EXPECT_EQ(diff.root()->branch().empty_acc, kA);
}

TEST(GssStacks, SingleStacksAndEnumeration) {
  G g = G::from_single_stack({5, 7}, kA);
  EXPECT_EQ(run_of(g.root()->iface().lower), (std::vector<uint32_t>{5, 7}));
  auto one = g.to_stacks(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (Stacks{{{5, 7}, kA}}));
  EXPECT_FALSE(g.to_stacks(0).has_value());
  EXPECT_TRUE(G().to_stacks(0).has_value());
  G v = G::from_sorted_unique_single_value_stacks({3, 8, 9}, kA);
  EXPECT_EQ(*v.to_stacks(10), (Stacks{{{3}, kA}, {{8}, kA}, {{9}, kA}}));
  const LowerPtr& vl = v.root()->iface().lower;
  EXPECT_EQ(*vl->general().children.find(3)->single(), *vl->general().children.find(9)->single());
  G six = G::from_sorted_unique_single_value_stacks({1, 2, 3, 4, 5, 6}, kA);
  EXPECT_FALSE(six.root()->iface().lower->general().children.is_persistent());
  EXPECT_TRUE(G::from_sorted_unique_single_value_stacks({}, kA).is_empty());
  // Same members, different shapes: structurally unequal, semantically equal.
  G x = G::from_stacks({{{1, 2}, kA}, {{3}, kA}});
  G y = G::merge(G::from_single_stack({3}, kA), G::from_single_stack({1, 2}, kA));
  EXPECT_EQ(x.semantically_eq(y, 10), true);
  EXPECT_EQ(x.semantically_eq(G::from_single_stack({3}, kA), 10), false);
  EXPECT_EQ(x.semantically_eq(y, 1), std::nullopt);
}

// Graphs far deeper than the native stack allows a naive recursion: every
// operation completes, and releasing them does not recurse.
TEST(GssDeep, VeryDeepGraphsDoNotOverflow) {
  constexpr uint32_t kDepth = 20000;
  // A chain of Branch nodes: pushes on a Branch root.
  G a = G::from_stacks({{{1}, kA}, {{2}, kB}});
  G b = G::from_stacks({{{1}, kA}, {{3}, kB}});
  for (uint32_t k = 0; k < kDepth; ++k) {
    a = a.push(k % 7);
    b = b.push(k % 7);
  }
  EXPECT_EQ(a.max_depth(), kDepth + 1);
  G m = G::merge(a, b);
  EXPECT_EQ(m.path_count_at_most(100), 3u);
  EXPECT_EQ(m.popn(kDepth).path_count_at_most(100), 3u);
  EXPECT_EQ(m.fuse(std::nullopt).path_count_at_most(100), 3u);
  std::function<std::optional<TD>(const TD&)> drop_b = [](const TD& x) -> std::optional<TD> {
    if (x.get(2)) return std::nullopt;
    return x;
  };
  EXPECT_EQ(m.apply_and_prune<TD>(drop_b).path_count_at_most(100), 1u);
  EXPECT_EQ(m.apply_and_prune_no_promote(drop_b).path_count_at_most(100), 1u);
  EXPECT_EQ(m.to_stacks(10)->size(), 3u);
  EXPECT_EQ(m.indexed_dag().first.size() > kDepth, true);
  GssSemanticKeyInterner interner;
  EXPECT_NE(interner.key(m), 0u);
  EXPECT_FALSE(interner.exhausted());
  EXPECT_FALSE(m.eq(a));

  // A chain of General lower nodes that all hold the empty stack.
  LowerPtr chain1 = lower_chain(kDepth, [](uint32_t) { return true; });
  LowerPtr chain2 = lower_chain(kDepth, [](uint32_t) { return true; });
  EXPECT_TRUE(lower_eq(chain1, chain2));
  LowerPtr merged = merge_lower(chain1, chain2);
  EXPECT_EQ(merged->max_depth(), kDepth);
  G deep = G(new_interface<TD>(chain1, kA));
  EXPECT_EQ(deep.path_count_at_most(1u << 30), kDepth + 1);
  EXPECT_EQ(deep.popn(kDepth / 2).path_count_at_most(1u << 30), kDepth / 2 + 1);
}

}  // namespace
}  // namespace zorvane::glr::test

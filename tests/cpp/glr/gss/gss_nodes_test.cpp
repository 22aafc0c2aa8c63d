// Node model, child maps, canonical construction, equality and promotion.
#include <gtest/gtest.h>

#include "glr/gss/gss_test_support.hpp"

namespace zorvane::glr::test {
namespace {

LowerOrd ord_of(std::initializer_list<LowerPtr> children) {
  LowerOrd o;
  for (const LowerPtr& c : children) o.insert(c->max_depth(), c);
  return o;
}

LowerPtr seg(std::vector<uint32_t> run, LowerPtr base) {
  return new_segment(DynStackVec::from_vec(std::move(run)), std::move(base));
}

TEST(GssNodes, SharedBottomOfThreeStacks) {
  // Stacks 5 1, 6 1 and 7 (top first).
  G g = G::from_stacks({{{1, 5}, TD{}}, {{1, 6}, TD{}}, {{7}, TD{}}});
  ASSERT_FALSE(g.root()->is_branch());
  const LowerPtr& n = g.root()->iface().lower;
  ASSERT_FALSE(n->is_segment());
  const General& gen = n->general();
  EXPECT_FALSE(gen.has_empty);
  EXPECT_EQ(gen.max_depth, 2u);
  const LowerPtr* s5 = gen.children.find(5)->find(1);
  const LowerPtr* s6 = gen.children.find(6)->find(1);
  const LowerPtr* e7 = gen.children.find(7)->find(0);
  ASSERT_TRUE(s5 && s6 && e7);
  EXPECT_EQ(*s5, *s6);  // one shared segment under 5 and 6
  ASSERT_TRUE((*s5)->is_segment());
  EXPECT_EQ((*s5)->segment().states.size(), 1u);
  EXPECT_EQ((*s5)->segment().chain_len, 1u);
  EXPECT_TRUE((*e7)->has_empty());
  EXPECT_EQ((*e7)->max_depth(), 0u);
}

TEST(GssNodes, InlineLimitsOfChildMaps) {
  LowerPtr b = bottom_lower();
  LowerChildren m;
  for (uint32_t k = 1; k <= 4; ++k) m.insert(k, ord_of({b}));
  EXPECT_FALSE(m.is_persistent());
  EXPECT_TRUE(m.insert(2, ord_of({b})).has_value());  // replace keeps the form
  EXPECT_FALSE(m.is_persistent());
  m.insert(5, ord_of({b}));
  EXPECT_TRUE(m.is_persistent());
  for (uint32_t k = 1; k <= 5; ++k) EXPECT_TRUE(m.contains(k));

  LowerOrd o;
  LowerPtr c5 = seg({1, 2, 3, 4, 5}, b);
  LowerPtr c3 = seg({1, 2, 3}, b);
  LowerPtr c4 = seg({1, 2, 3, 4}, b);
  o.insert(5, c5);
  o.insert(3, c3);
  std::vector<uint32_t> order;
  o.for_each([&](uint32_t d, const LowerPtr&) { order.push_back(d); });
  EXPECT_EQ(order, (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(o.insert(3, c4), c3);  // previous child returned
  o.insert(3, c3);
  o.insert(4, c4);
  EXPECT_TRUE(o.is_persistent());
  order.clear();
  o.for_each([&](uint32_t d, const LowerPtr&) { order.push_back(d); });
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 4, 5}));

  // Different forms or different inline order: unequal.
  LowerChildren a1;
  LowerChildren a2;
  a1.insert(1, ord_of({b}));
  a1.insert(2, ord_of({b}));
  a2.insert(2, ord_of({b}));
  a2.insert(1, ord_of({b}));
  EXPECT_FALSE(lower_eq(new_lower(a1, false), new_lower(a2, false)));
  EXPECT_TRUE(lower_eq(new_lower(a1, false), new_lower(a1, false)));
  LowerChildren p = m;
  LowerChildren q;
  for (uint32_t k = 1; k <= 4; ++k) q.insert(k, ord_of({b}));
  EXPECT_FALSE(lower_eq(new_lower(p, false), new_lower(q, false)));
}

TEST(GssNodes, CanonicalConstruction) {
  LowerPtr e = new_lower({}, false);
  EXPECT_TRUE(e->is_empty_lower());
  LowerPtr b = bottom_lower();
  LowerPtr c = new_lower([&] {
    LowerChildren m;
    m.insert(1, ord_of({b}));
    m.insert(2, ord_of({b}));
    return m;
  }(), false);
  LowerChildren one;
  one.insert(5, ord_of({c}));
  LowerPtr s = new_lower(one, false);
  ASSERT_TRUE(s->is_segment());
  EXPECT_EQ(segment_top_value(*s), 5u);
  // A segment on a segment becomes one run.
  LowerPtr run12 = seg({1, 2}, b);
  LowerChildren over_run;
  over_run.insert(5, ord_of({run12}));
  LowerPtr joined = new_lower(over_run, false);
  ASSERT_TRUE(joined->is_segment());
  EXPECT_EQ(std::vector<uint32_t>(joined->segment().states.begin(), joined->segment().states.end()),
            (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(joined->segment().base, b);
  EXPECT_FALSE(new_lower(one, true)->is_segment());
  // Two children under one top value are not a single child.
  LowerChildren two;
  two.insert(5, ord_of({seg({1}, b), seg({1, 2, 3}, b)}));
  EXPECT_EQ(new_lower(two, false)->max_depth(), 4u);
  // Equal children at one depth under two top values become one handle.
  LowerChildren eq;
  eq.insert(1, ord_of({seg({7, 8, 9}, b)}));
  eq.insert(2, ord_of({seg({7, 8, 9}, b)}));
  LowerPtr shared = new_lower(eq, false);
  EXPECT_EQ(*shared->general().children.find(1)->find(3),
            *shared->general().children.find(2)->find(3));
  // into_parts of a run [4, 6, 8].
  LowerParts parts = lower_into_parts(seg({4, 6, 8}, c));
  EXPECT_FALSE(parts.has_empty);
  const LowerPtr* rest = parts.children.find(8)->find(c->max_depth() + 2);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ((*rest)->segment().base, c);
}

TEST(GssNodes, SharedDeterministicPrefix) {
  LowerPtr x = new_lower([] {
    LowerChildren m;
    m.insert(10, ord_of({bottom_lower()}));
    m.insert(11, ord_of({bottom_lower()}));
    return m;
  }(), false);
  LowerPtr y = bottom_lower();
  SharedPrefix p = shared_nonempty_deterministic_prefix(seg({1, 2, 3}, x), seg({9, 2, 3}, y));
  EXPECT_EQ(p.prefix, (std::vector<uint32_t>{3, 2}));
  ASSERT_TRUE(p.rest_a->is_segment());
  EXPECT_EQ(segment_top_value(*p.rest_a), 1u);
  EXPECT_EQ(p.rest_a->segment().base, x);
  EXPECT_EQ(segment_top_value(*p.rest_b), 9u);
  EXPECT_EQ(p.rest_b->segment().base, y);
}

TEST(GssNodes, RestCacheIsBuiltOnceAndIgnoredByEquality) {
  LowerPtr b = bottom_lower();
  LowerPtr s1 = seg({7, 9}, b);
  LowerPtr s2 = seg({7, 9}, b);
  EXPECT_EQ(s1->max_depth(), 2u);
  EXPECT_EQ(s1->segment().chain_len, 2u);
  LowerPtr r1 = segment_rest_arc(*s1);
  EXPECT_EQ(segment_rest_arc(*s1), r1);
  EXPECT_TRUE(lower_eq(s1, s2));
}

TEST(GssNodes, UpperEqualityAndPromotion) {
  LowerPtr l = seg({3}, bottom_lower());
  EXPECT_TRUE(upper_eq<TD>(new_interface<TD>(l, td({{1, 1}})), new_interface<TD>(l, td({{1, 1}}))));
  EXPECT_FALSE(upper_eq<TD>(new_interface<TD>(l, td({{1, 1}})), new_interface<TD>(l, TD{})));
  EXPECT_FALSE(upper_eq<TD>(new_branch<TD>({}, TD{}), new_branch<TD>({}, std::nullopt)));

  // A branch with one interface child under 7 becomes an interface over [.., 7].
  UpperChildren<TD> ch;
  UpperOrd<TD> o;
  auto child = new_interface<TD>(l, td({{2, 2}}));
  o.insert(child->max_depth(), child);
  ch.insert(7, o);
  auto promoted = try_promote<TD>(new_branch<TD>(ch, std::nullopt));
  ASSERT_FALSE(promoted->is_branch());
  const LowerPtr& pl = promoted->iface().lower;
  ASSERT_TRUE(pl->is_segment());
  EXPECT_EQ(std::vector<uint32_t>(pl->segment().states.begin(), pl->segment().states.end()),
            (std::vector<uint32_t>{3, 7}));
  // A differing empty_acc keeps the branch; an equal one gives has_empty.
  EXPECT_TRUE(try_promote<TD>(new_branch<TD>(ch, TD{}))->is_branch());
  auto with_empty = try_promote<TD>(new_branch<TD>(ch, td({{2, 2}})));
  ASSERT_FALSE(with_empty->is_branch());
  EXPECT_TRUE(with_empty->iface().lower->has_empty());
  // Empty branch with empty_acc: interface over the bottom node.
  auto only_empty = try_promote<TD>(new_branch<TD>({}, td({{1, 1}})));
  ASSERT_FALSE(only_empty->is_branch());
  EXPECT_TRUE(only_empty->iface().lower->has_empty());
  // Unit: any branch of interfaces is promoted.
  UpperChildren<Unit> uch;
  UpperOrd<Unit> uo;
  auto a = new_interface<Unit>(seg({1}, bottom_lower()), Unit{});
  auto b = new_interface<Unit>(seg({2, 2}, bottom_lower()), Unit{});
  uo.insert(a->max_depth(), a);
  uo.insert(b->max_depth(), b);
  uch.insert(4, uo);
  auto up = try_promote<Unit>(new_branch<Unit>(uch, std::nullopt));
  EXPECT_FALSE(up->is_branch());
  EXPECT_EQ(up->max_depth(), 3u);
}

}  // namespace
}  // namespace zorvane::glr::test

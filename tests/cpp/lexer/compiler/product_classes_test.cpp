// Byte classes, class rows and their expansion; the dead state of a DFA.
#include <gtest/gtest.h>

#include "zorvane/lexer/compiler/product_classes.hpp"

namespace zorvane::lexer {
namespace {

// A single-group DFA from (state, byte range, target) edges.
struct Edge {
  uint32_t from;
  uint8_t lo, hi;
  uint32_t to;
};
DFA make_dfa(size_t states, std::vector<Edge> edges, std::vector<uint32_t> accepting = {}) {
  DFA d = DFA::new_(states);
  d.ensure_group_capacity(1);
  for (const auto& e : edges) {
    for (int b = e.lo; b <= e.hi; ++b) d.add_transition(e.from, static_cast<uint8_t>(b), e.to);
  }
  for (uint32_t s : accepting) {
    BitSet f(1);
    f.set(0);
    d.overwrite_state_metadata(s, f, BitSet(1));
  }
  return d;
}

std::vector<uint8_t> range(uint8_t lo, uint8_t hi) {
  std::vector<uint8_t> v;
  for (int b = lo; b <= hi; ++b) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(ByteClasses, NoTransitionsGiveOneClass) {
  auto none = compute_dfa_byte_equivalence_classes({});
  ASSERT_EQ(none.num_classes(), 1u);
  EXPECT_EQ(none.class_members[0].size(), 256u);
  DFA empty = DFA::new_(3);
  const DFA* list[] = {&empty};
  EXPECT_EQ(compute_dfa_byte_equivalence_classes(list).num_classes(), 1u);
  auto prod = compute_product_equivalence_classes(std::vector<ProductComponent>{
      ProductComponent::shared_dfa(std::make_shared<const DFA>(DFA::new_(1)))});
  EXPECT_EQ(prod.num_classes(), 1u);
}

TEST(ByteClasses, IntersectionPartComesFirst) {
  DFA d = make_dfa(2, {{0, 'a', 'b', 1}});
  const DFA* list[] = {&d};
  auto c = compute_dfa_byte_equivalence_classes(list);
  ASSERT_EQ(c.num_classes(), 2u);
  EXPECT_EQ(c.class_members[0], (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(c.class_members[1].size(), 254u);
  EXPECT_EQ(c.byte_to_class['a'], 0);
  EXPECT_EQ(c.byte_to_class['z'], 1);
}

TEST(ByteClasses, ProductComponentsInOrder) {
  auto letters = std::make_shared<const DFA>(make_dfa(2, {{0, 'a', 'z', 1}}));
  auto digits = std::make_shared<const DFA>(make_dfa(2, {{0, '0', '9', 1}}));
  std::vector<ProductComponent> comps{ProductComponent::shared_dfa(letters),
                                      ProductComponent::shared_dfa(digits)};
  auto c = compute_product_equivalence_classes(comps);
  ASSERT_EQ(c.num_classes(), 3u);
  EXPECT_EQ(c.class_members[0], range('a', 'z'));
  EXPECT_EQ(c.class_members[1], range('0', '9'));
  EXPECT_EQ(c.class_members[2].size(), 256u - 36u);
}

TEST(ClassRows, DfaRowsTakeFirstByteOfClassAndSortByClass) {
  // Class 0 = {x}, class 1 = {a, b}; state 0 has b and x.
  std::array<uint8_t, 256> map{};
  map.fill(2);
  map['x'] = 0;
  map['a'] = 1;
  map['b'] = 1;
  DFA d = make_dfa(3, {{0, 'b', 'b', 1}, {0, 'x', 'x', 2}});
  ClassRows rows = build_product_class_transitions_for_dfa(d, map);
  ASSERT_EQ(rows.num_rows(), 3u);
  auto r0 = rows.row(0);
  ASSERT_EQ(r0.size(), 2u);
  EXPECT_EQ(r0[0], ClassEntry(0, 2));
  EXPECT_EQ(r0[1], ClassEntry(1, 1));
  EXPECT_TRUE(rows.row(1).empty());
}

TEST(ClassRows, FixedSequenceRowsAndEmptyPosition) {
  std::vector<U8Set> sets{U8Set::from_bytes({'a', 'b'}), U8Set(), U8Set::from_bytes({'c'})};
  std::vector<ProductComponent> comps{ProductComponent::fixed_sequence(sets)};
  auto classes = compute_product_equivalence_classes(comps);
  auto t = build_product_class_transitions(comps, classes.byte_to_class);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, ProductComponentClassTransitions::Kind::Sequence);
  ASSERT_EQ(t[0].rows.num_rows(), 4u);
  ASSERT_EQ(t[0].rows.row(0).size(), 1u);  // a and b share a class
  EXPECT_EQ(t[0].rows.row(0)[0].second, 1u);
  EXPECT_TRUE(t[0].rows.row(1).empty());
  EXPECT_EQ(t[0].rows.row(2).size(), 1u);
  EXPECT_TRUE(t[0].rows.row(3).empty());
}

TEST(ClassRows, ExpansionByTableAndBySortAgree) {
  // Classes of single bytes; a row covering 95 bytes and one covering 96.
  std::vector<std::vector<uint8_t>> members(256);
  for (int b = 0; b < 256; ++b) members[b] = {static_cast<uint8_t>(b)};
  for (size_t n : {95u, 96u, 200u}) {
    ClassRow row;
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = static_cast<uint8_t>((i * 37 + 11) % 256);  // any class order
      row.emplace_back(c, static_cast<uint32_t>(c) * 3);
    }
    auto a = expand_class_row(row, members);
    auto b = expand_class_row_sorted(row, members);
    ASSERT_EQ(a, b) << "n=" << n;
    ASSERT_EQ(a.size(), n);
    for (size_t i = 1; i < a.size(); ++i) ASSERT_LT(a[i - 1].first, a[i].first);
    for (const auto& [byte, t] : a) ASSERT_EQ(t, uint32_t{byte} * 3);
  }
  EXPECT_TRUE(expand_class_row({}, members).empty());
}

TEST(ClassRows, DenseRow) {
  ClassRow row{{2, 7}, {0, 5}};
  EXPECT_EQ(dense_class_row(row, 4), (std::vector<uint32_t>{5, kNoClassTarget, 7, kNoClassTarget}));
  EXPECT_ANY_THROW(dense_class_row(row, 2));
}

TEST(DeadState, RequiresAll256SelfLoopsAndNoFinalizer) {
  DFA sink = make_dfa(1, {{0, 0, 255, 0}});
  EXPECT_EQ(dfa_dead_state(sink), 0u);
  DFA almost = make_dfa(2, {{0, 'a', 'a', 1}, {1, 0, 254, 1}});
  EXPECT_EQ(dfa_dead_state(almost), std::nullopt);
  DFA accepting_sink = make_dfa(2, {{0, 0, 255, 0}, {1, 0, 255, 1}}, {0});
  EXPECT_EQ(dfa_dead_state(accepting_sink), 1u);
}

}  // namespace
}  // namespace zorvane::lexer

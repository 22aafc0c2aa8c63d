// Product state store, lookup forms, metadata and single-group futures.
#include <gtest/gtest.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/product_metadata.hpp"
#include "zorvane/lexer/compiler/product_state_store.hpp"

namespace zorvane::lexer {
namespace {

ProductStateTuple T(std::initializer_list<ProductPair> pairs) { return ProductStateTuple(pairs); }

TEST(ProductStore, FingerprintGoldenValues) {
  EXPECT_EQ(product_tuple_fingerprint(T({})), 0x9e3779b97f4a7c15ull);
  EXPECT_EQ(product_tuple_fingerprint(T({{0, 0}})), 0xdf7042bc06c22343ull);
  EXPECT_EQ(product_tuple_fingerprint(T({{0, 0}, {1, 0}})), 0xb727ec435c6a6b7bull);
}

TEST(ProductStore, FingerprintCollisionGoesToCollisionMap) {
  auto lookup = ProductStateLookup::fingerprint();
  const auto a = T({{0, 1}});
  const auto b = T({{0, 2}});
  const uint64_t fp = 42;  // force both tuples onto one fingerprint
  lookup.insert_with_fingerprint(a, 0, fp);
  EXPECT_EQ(lookup.get_with_fingerprint(b, fp), std::nullopt);
  lookup.insert_with_fingerprint(b, 1, fp);
  EXPECT_EQ(lookup.get_with_fingerprint(b, fp), 1u);
  EXPECT_EQ(lookup.get_with_fingerprint(a, fp), 0u);
  const auto& f = std::get<ProductStateLookup::Fingerprint>(lookup.repr());
  EXPECT_EQ(f.canonical.size(), 2u);
  EXPECT_EQ(f.collisions.size(), 1u);
}

TEST(ProductStore, AllLookupFormsAgree) {
  std::vector<ProductStateTuple> tuples{T({}), T({{0, 3}, {1, 4}}), T({{1, 2}}), T({{0, 9}}),
                                        T({{1, 0}, {0, 1}}), T({{0, 1}, {1, 2}, {2, 3}}),
                                        T({{0, 100000}, {1, 5}})};
  for (auto lookup : {ProductStateLookup::tuple_map(), ProductStateLookup::fingerprint(),
                      ProductStateLookup::dense_pair(10, 100)}) {
    for (size_t i = 0; i < tuples.size(); ++i) {
      ASSERT_EQ(lookup.get(tuples[i]), std::nullopt) << i;
      lookup.insert(tuples[i], static_cast<uint32_t>(i));
    }
    for (size_t i = 0; i < tuples.size(); ++i) ASSERT_EQ(lookup.get(tuples[i]), i) << i;
    ASSERT_EQ(lookup.get(T({{0, 4}, {1, 3}})), std::nullopt);
  }
}

TEST(ProductStore, DensePairUsesTableOnlyForPairShape) {
  auto lookup = ProductStateLookup::dense_pair(4, 16);
  lookup.insert(T({{0, 1}, {1, 2}}), 7);         // table cell 6
  lookup.insert(T({{1, 1}, {0, 2}}), 8);         // wrong coordinates
  lookup.insert(T({{0, 3}}), 9);                 // one pair
  lookup.insert(T({{0, 0xFFFFFFFFu}, {1, 1}}), 10);  // past the table
  const auto& d = std::get<ProductStateLookup::DensePair>(lookup.repr());
  EXPECT_EQ(d.index[6], 7u);
  EXPECT_EQ(d.fallback.size(), 3u);
  EXPECT_EQ(lookup.get(T({{1, 1}, {0, 2}})), 8u);
  EXPECT_EQ(lookup.get(T({{0, 0xFFFFFFFFu}, {1, 1}})), 10u);
}

TEST(ProductStore, PairListSwitchesToTupleList) {
  ProductStateTuples store(ProductStateTuples::PairList{{1, 2}, {3, 4}});
  store.push(T({{0, 5}, {1, 6}}));
  EXPECT_TRUE(store.is_pair_list());
  store.push(T({{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_FALSE(store.is_pair_list());
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store.tuple(0), T({{0, 1}, {1, 2}}));
  EXPECT_EQ(store.tuple(2), T({{0, 5}, {1, 6}}));
  EXPECT_EQ(store.tuple(3), T({{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_THROW(store.tuple(4), invariant::InternalInvariantViolation);
}

std::shared_ptr<const DFA> accept_flags_dfa(std::vector<bool> acc, std::vector<bool> live) {
  return std::make_shared<const DFA>(
      DFA::new_with_single_group_metadata(acc, live, U8Set::full()));
}

TEST(ProductMetadata, LayoutAndSingleVisibleFinalizer) {
  // Three coordinates; state 1 of each accepts, state 0 is live only.
  auto d = accept_flags_dfa({false, true}, {true, false});
  std::vector<ProductComponent> comps(3, ProductComponent::shared_dfa(d));
  auto groups = identity_product_coordinate_groups(3);
  groups[2].push_back(7);  // beyond the group count: dropped
  auto [fin, fut] = product_state_metadata_with_layout(comps, groups, 3, T({{0, 1}, {2, 0}}));
  EXPECT_EQ(fin, BitSet::from_sparse_u32(3, std::vector<uint32_t>{0}));
  EXPECT_EQ(fut, BitSet::from_sparse_u32(3, std::vector<uint32_t>{2}));
  auto [efin, efut] = product_state_metadata_with_layout(comps, groups, 3, T({}));
  EXPECT_TRUE(efin.is_empty());
  EXPECT_TRUE(efut.is_empty());

  struct Case {
    ProductStateTuple tuple;
    GroupRelationTable exclusions, intersections;
    bool final;
  };
  std::vector<Case> cases{
      {T({{0, 1}, {1, 1}}), {{0, {1}}}, {}, false},
      {T({{0, 1}, {1, 0}}), {{0, {1}}}, {}, true},
      {T({{0, 1}}), {{0, {1}}}, {}, true},
      {T({{0, 1}, {1, 1}, {2, 1}}), {}, {{0, {1, 2}}}, true},
      {T({{0, 1}, {1, 1}, {2, 0}}), {}, {{0, {1, 2}}}, false},
      {T({{0, 0}, {1, 1}, {2, 1}}), {}, {{0, {1, 2}}}, false},
      {T({{0, 1}, {1, 1}}), {{1, {0}}}, {}, true},  // other groups' entries are not read
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    BitSet f = product_state_single_visible_finalizer_with_layout(
        comps, identity_product_coordinate_groups(3), 3, cases[i].tuple, cases[i].exclusions,
        cases[i].intersections);
    EXPECT_EQ(f.len(), 1u);
    EXPECT_EQ(f.contains(0), cases[i].final) << "case " << i;
  }
}

TEST(ProductMetadata, FuturesFromClassGraphBothForms) {
  // 0 -> 1 (accepts, no row); 2 -> 2 twice and 2 accepts; 3 -> 0; 4 isolated.
  std::vector<ClassRow> rows{{{0, 1}}, {}, {{0, 2}, {1, 2}}, {{0, 0}, {1, 4}}, {}};
  std::vector<bool> acc{false, true, true, false, false};
  DFA dfa = DFA::new_with_single_group_metadata(acc, std::vector<bool>(5, false), U8Set::full());
  set_single_group_futures_from_class_graph(dfa, rows);
  std::vector<bool> expect{true, false, true, true, false};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(dfa.states()[i].possible_future_group_ids.contains(0), expect[i]) << i;

  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> targets;
  for (const auto& r : rows) {
    for (const auto& e : r) targets.push_back(e.second);
    offsets.push_back(static_cast<uint32_t>(targets.size()));
  }
  bool acc_arr[5] = {false, true, true, false, false};
  for (size_t interval : {0u, 1u, 3u}) {
    auto live = compute_single_group_futures_from_class_graph_csr(acc_arr, offsets, targets, interval);
    EXPECT_EQ(live, expect) << interval;
  }
  std::vector<uint32_t> bad_targets{9};
  std::vector<uint32_t> bad_offsets{0, 1, 1, 1, 1, 1};
  EXPECT_THROW(compute_single_group_futures_from_class_graph_csr(acc_arr, bad_offsets, bad_targets, 0),
               invariant::InternalInvariantViolation);
}

TEST(ProductMetadata, AddTupleStateFindsOrAdds) {
  auto d = accept_flags_dfa({false, true}, {true, false});
  ProductBuildTrace trace;
  trace.components = {ProductComponent::shared_dfa(d), ProductComponent::shared_dfa(d)};
  trace.coordinate_groups = identity_product_coordinate_groups(2);
  trace.tuples = ProductStateTuples(ProductStateTuples::TupleList{});
  DFA dfa = DFA::new_(0);
  dfa.ensure_group_capacity(2);
  auto [s0, new0] = add_product_tuple_state(dfa, trace, T({{0, 1}, {1, 0}}), {}, {});
  auto [s1, new1] = add_product_tuple_state(dfa, trace, T({{0, 1}, {1, 0}}), {}, {});
  EXPECT_TRUE(new0);
  EXPECT_FALSE(new1);
  EXPECT_EQ(s0, s1);
  EXPECT_EQ(dfa.states()[s0].finalizers, BitSet::from_sparse_u32(2, std::vector<uint32_t>{0}));
  EXPECT_EQ(dfa.states()[s0].possible_future_group_ids,
            BitSet::from_sparse_u32(2, std::vector<uint32_t>{1}));
  EXPECT_EQ(trace.tuples.size(), 1u);
}

}  // namespace
}  // namespace zorvane::lexer

// The global id map: numbering of the general builder, and the fast builder
// giving the same classes.
#include <gtest/gtest.h>

#include <set>

#include "dwa_merge/merge_fixture.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::dwa_merge {
namespace {

using namespace testing;
using test_support::ScopedEnv;
constexpr uint32_t X = kUnmapped;

ManyToOneIdMap map_of(std::vector<uint32_t> o2i) {
  uint32_t n = 0;
  for (uint32_t c : o2i)
    if (c != X) n = std::max(n, c + 1);
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), n);
}

InternalIdMap id_map(std::vector<uint32_t> states, std::vector<uint32_t> tokens) {
  return InternalIdMap{map_of(std::move(states)), map_of(std::move(tokens)), nullptr};
}

std::vector<const InternalIdMap*> ptrs(const std::vector<InternalIdMap>& maps) {
  std::vector<const InternalIdMap*> out;
  for (const auto& m : maps) out.push_back(&m);
  return out;
}

// The classes as sets of members, whatever their numbering.
std::set<std::vector<uint32_t>> partition(const ManyToOneIdMap& m) {
  return {m.internal_to_originals.begin(), m.internal_to_originals.end()};
}

TEST(UnifiedGlobalIdMap, DisjointTokensKeepInputOrderAndOneToOneArrays) {
  // Input 0's local token class 1 is empty.
  const std::vector<InternalIdMap> maps{id_map({0, 0}, {0, 0, 2, X, X}), id_map({0, 0}, {X, X, X, 1, 0})};
  const auto out = build_unified_global_id_map(ptrs(maps), 2, 4);
  EXPECT_EQ(out.id_map.vocab_tokens.original_to_internal, (std::vector<uint32_t>{0, 0, 1, 3, 2}));
  EXPECT_EQ(out.id_map.vocab_tokens.internal_to_originals,
            (std::vector<std::vector<uint32_t>>{{0, 1}, {2}, {4}, {3}}));
  ASSERT_TRUE(out.one_to_one.has_value());
  EXPECT_EQ(*out.one_to_one, (OneToOneTokenArrays{{0, X, 1}, {2, 3}}));
}

TEST(UnifiedGlobalIdMap, SharedTokensAndStatesAreNumberedBySignature) {
  // Token signatures: 0 (0,X), 1 (0,0), 2 (1,X), 3 (X,0); token 4 unmapped.
  // State signatures: 0 (0,1), 1 (0,0), 2 (1,0), 3 (X,X).
  const std::vector<InternalIdMap> maps{id_map({0, 0, 1, X}, {0, 0, 1, X, X}),
                                        id_map({1, 0, 0, X}, {X, 0, X, 0})};
  const auto out = build_unified_global_id_map(ptrs(maps), 4, 4);
  EXPECT_FALSE(out.one_to_one.has_value());
  EXPECT_EQ(out.id_map.vocab_tokens.original_to_internal, (std::vector<uint32_t>{1, 0, 2, 3, X}));
  EXPECT_EQ(out.id_map.vocab_tokens.representative_original_ids, (std::vector<uint32_t>{1, 0, 2, 3}));
  EXPECT_EQ(out.id_map.tokenizer_states.original_to_internal, (std::vector<uint32_t>{1, 0, 2, 3}));
  EXPECT_EQ(out.id_map.tokenizer_states.representative_original_ids, (std::vector<uint32_t>{1, 0, 2, 3}));
}

TEST(UnifiedGlobalIdMap, MapsOnlyCopiesOneMapAndRefusesNone) {
  InternalIdMap one = id_map({0, 1}, {0, X});
  one.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0});
  const InternalIdMap* only[] = {&one};
  EXPECT_EQ(merge_internal_id_maps_only(only, 2, 1), one);
  EXPECT_EQ(invariant_message([] { merge_internal_id_maps_only({}, 2, 1); }),
            "merge_internal_id_maps_only called with empty inputs");
}

TEST(FastGlobalIdMap, AgreesWithTheGeneralBuilderOnRandomMaps) {
  const Universe u{.states = 9, .tokens = 20};
  for (uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    const size_t n = 2 + seed % 3;
    const Domains domains = seed % 4 == 0 ? Domains::Disjoint : Domains::Overlapping;
    const auto owned = random_domains(rng, u, n, domains);
    std::vector<InternalIdMap> maps;
    for (size_t i = 0; i < n; ++i) maps.push_back(random_map(rng, u, owned[i], 1 + rng() % 4, 1 + rng() % 6));
    const auto p = ptrs(maps);
    const auto general = build_unified_global_id_map(p, u.states, u.tokens - 1);
    const auto fast = build_unified_global_id_map_fast(p, u.states, u.tokens - 1, std::nullopt, false);
    EXPECT_EQ(partition(fast.id_map.tokenizer_states), partition(general.id_map.tokenizer_states)) << seed;
    EXPECT_EQ(partition(fast.id_map.vocab_tokens), partition(general.id_map.vocab_tokens)) << seed;
    EXPECT_EQ(fast.id_map.tokenizer_states.original_to_internal[0], 0u);

    // The three token builders give one map.
    const auto sparse = build_unified_global_token_id_map_sparse_generic(p, u.tokens - 1);
    const auto wide = build_unified_global_token_id_map_at_most_two_wide(p, u.tokens - 1);
    const auto packed = build_unified_global_token_id_map_at_most_two_packed(p, u.tokens - 1);
    ASSERT_EQ(wide.has_value(), packed.has_value());
    if (wide) {
      EXPECT_EQ(wide->vocab_tokens, sparse.vocab_tokens);
      EXPECT_EQ(packed->vocab_tokens, sparse.vocab_tokens);
      EXPECT_EQ(packed->per_input, sparse.per_input);
    }
    ASSERT_TRUE(std::holds_alternative<ListTokenMaps>(fast.token_maps));
    EXPECT_EQ(std::get<ListTokenMaps>(fast.token_maps).per_input, sparse.per_input);

    // Every local class lists exactly the global classes inside it.
    for (size_t j = 0; j < n; ++j) {
      for (uint32_t g = 0; g < fast.id_map.tokenizer_states.num_internal(); ++g) {
        const uint32_t s = fast.id_map.tokenizer_states.representative_original_ids[g];
        const auto& lists = fast.local_to_global_tsids[j];
        const uint32_t c = maps[j].tokenizer_states.original_to_internal[s];
        EXPECT_NE(std::find(lists[c].begin(), lists[c].end(), g), lists[c].end());
      }
      for (uint32_t t = 0; t < u.tokens; ++t) {
        const uint32_t c = maps[j].vocab_tokens.original_to_internal[t];
        if (c == X) continue;
        const auto& list = sparse.per_input[j][c];
        EXPECT_NE(std::find(list.begin(), list.end(), sparse.vocab_tokens.original_to_internal[t]), list.end());
      }
    }

    if (domains == Domains::Disjoint) {
      const auto proven = build_unified_global_id_map_fast(p, u.states, u.tokens - 1, std::nullopt, true);
      EXPECT_EQ(proven.id_map.vocab_tokens, general.id_map.vocab_tokens) << seed;
      ASSERT_TRUE(std::holds_alternative<DirectTokenMaps>(proven.token_maps));
      EXPECT_EQ(std::get<DirectTokenMaps>(proven.token_maps).per_input, *general.one_to_one);
    }
  }
}

TEST(FastGlobalIdMap, TokenBuildersGiveWayAtTheirLimits) {
  // Token 0 is claimed by three inputs: only the sparse builder takes it.
  const std::vector<InternalIdMap> three{id_map({0}, {0, 0}), id_map({0}, {0, X}), id_map({0}, {0, 0})};
  EXPECT_FALSE(build_unified_global_token_id_map_at_most_two_packed(ptrs(three), 1).has_value());
  EXPECT_FALSE(build_unified_global_token_id_map_at_most_two_wide(ptrs(three), 1).has_value());
  const auto sparse = build_unified_global_token_id_map_sparse_generic(ptrs(three), 1);
  // Token 0 has three claims, token 1 two (inputs 0 and 2): one class each.
  EXPECT_EQ(sparse.vocab_tokens.internal_to_originals, (std::vector<std::vector<uint32_t>>{{0}, {1}}));

  // Input 255 owning a token overflows the packed claims only.
  for (size_t n : {255u, 256u}) {
    std::vector<InternalIdMap> maps;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint32_t> tokens(n, X);
      tokens[i] = 0;
      maps.push_back(id_map({0}, tokens));
    }
    const auto p = ptrs(maps);
    const uint32_t largest = static_cast<uint32_t>(n - 1);
    const auto packed = build_unified_global_token_id_map_at_most_two_packed(p, largest);
    EXPECT_EQ(packed.has_value(), n == 255);
    const auto wide = build_unified_global_token_id_map_at_most_two_wide(p, largest);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->vocab_tokens, build_unified_global_token_id_map_sparse_generic(p, largest).vocab_tokens);
  }
}

TEST(FastGlobalIdMap, SourceOrderSortsTsidClasses) {
  // Input 0 numbers states 0,1,2 as 0,1,2; input 1 as 2,1,0.
  const std::vector<InternalIdMap> maps{id_map({0, 1, 2}, {0}), id_map({2, 1, 0}, {X, 0})};
  struct Case {
    const char* order;
    std::optional<size_t> preferred;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, {0, 1, 2}},
      {nullptr, 1, {2, 1, 0}},
      {nullptr, 5, {0, 1, 2}},
      {" 1 , 0", std::nullopt, {2, 1, 0}},
      {"+1,0", 0, {2, 1, 0}},
      {"1", 0, {0, 1, 2}},
      {"0,0", 1, {2, 1, 0}},
      {"0,x", std::nullopt, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZORVANE_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", c.order);
    const auto fast = build_unified_global_id_map_fast(ptrs(maps), 3, 1, c.preferred, false);
    EXPECT_EQ(fast.id_map.tokenizer_states.original_to_internal, c.expected) << (c.order ? c.order : "unset");
  }
}

}  // namespace
}  // namespace zorvane::dwa_merge

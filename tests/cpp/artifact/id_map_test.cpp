#include "zorvane/artifact/id_map.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::artifact {
namespace {

constexpr uint32_t U = kUnmapped;
using Lists = std::vector<std::vector<uint32_t>>;
using Ids = std::vector<uint32_t>;

// Runs `f` and returns the message of the internal invariant it raised, or
// "<no failure>".
template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

struct BuildCase {
  const char* name;
  Ids o2i;
  uint32_t num_internal;
  Lists classes;
  Ids reps;
};

TEST(ManyToOneIdMap, FromOriginalToInternalAllowingUnmapped) {
  const BuildCase cases[] = {
      {"empty", {}, 0, {}, {}},
      {"classes without members", {}, 2, {{}, {}}, {U, U}},
      {"unmapped and out-of-range", {2, U, 0, 2, 7}, 3, {{2}, {}, {0, 3}}, {2, U, 0}},
      {"smallest member represents", {1, 0, 1, 0}, 2, {{1, 3}, {0, 2}}, {1, 0}},
      {"all unmapped", {U, U}, 1, {{}}, {U}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(c.o2i, c.num_internal);
    EXPECT_EQ(m.original_to_internal, c.o2i);  // kept unchanged, out-of-range entries included
    EXPECT_EQ(m.internal_to_originals, c.classes);
    EXPECT_EQ(m.representative_original_ids, c.reps);
  }
}

TEST(ManyToOneIdMap, RepresentativeConstructorsTakeRepresentativesUnchecked) {
  auto m = ManyToOneIdMap::from_original_to_internal_with_representatives({1, 0, 1, 9}, 2,
                                                                          {3, 42, 7});
  EXPECT_EQ(m.internal_to_originals, (Lists{{1}, {0, 2}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{3, 42, 7}));
  EXPECT_EQ(m.original_to_internal, (Ids{1, 0, 1, 9}));

  auto s = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives({U, 1, 0},
                                                                                    {2, 1});
  EXPECT_EQ(s.internal_to_originals, (Lists{{2}, {1}}));
  EXPECT_EQ(s.representative_original_ids, (Ids{2, 1}));
  EXPECT_EQ(s.num_internal(), 2u);
}

TEST(ManyToOneIdMap, Compose) {
  // first: original -> middle; second: middle -> final (2 classes).
  auto first = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, U, 3, 2}, 4);
  auto second = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 1, U}, 3);
  auto c = ManyToOneIdMap::compose(first, second);
  // Middle 3 lies past second's array; middle 2 is unmapped in second.
  EXPECT_EQ(c.original_to_internal, (Ids{1, 1, U, U, U}));
  EXPECT_EQ(c.internal_to_originals, (Lists{{}, {0, 1}, {}}));
  EXPECT_EQ(c.representative_original_ids, (Ids{U, 0, U}));

  // Representatives are rebuilt, not taken from either input.
  auto f2 = ManyToOneIdMap::from_original_to_internal_with_representatives({0, 0}, 1, {1});
  auto s2 = ManyToOneIdMap::from_original_to_internal_with_representatives({0}, 1, {0});
  EXPECT_EQ(ManyToOneIdMap::compose(f2, s2).representative_original_ids, (Ids{0}));
}

TEST(ManyToOneIdMap, FillUnmappedWithNewClass) {
  auto full = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 1}, 2);
  EXPECT_EQ(ManyToOneIdMap::fill_unmapped_with_new_class(full), full);

  auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, U, 1, 9, U}, 2);
  auto f = ManyToOneIdMap::fill_unmapped_with_new_class(m);
  EXPECT_EQ(f.original_to_internal, (Ids{0, 1, 2, 1, 9, 2}));  // 9 stays out of range
  EXPECT_EQ(f.internal_to_originals, (Lists{{0}, {1, 3}, {2, 5}}));
  EXPECT_EQ(f.representative_original_ids, (Ids{0, 1, 2}));
}

TEST(ManyToOneIdMap, IsolateOriginal) {
  struct Case {
    const char* name;
    uint32_t original;
    Ids o2i;
    Lists classes;
    Ids reps;
  };
  // Base map: class 0 = [4, 6, 9] (rep 4), class 1 = [1], 2 unmapped, 3 out of range.
  Ids base_o2i = {U, 1, U, 7, 0, U, 0, U, U, 0};
  const Case cases[] = {
      {"representative moves out", 4, {U, 1, U, 7, 2, U, 0, U, U, 0}, {{9, 6}, {1}, {4}},
       {9, 1, 4}},
      {"last member moves out", 9, {U, 1, U, 7, 0, U, 0, U, U, 2}, {{4, 6}, {1}, {9}},
       {4, 1, 9}},
      {"singleton class unchanged", 1, base_o2i, {{4, 6, 9}, {1}}, {4, 1}},
      {"unmapped unchanged", 2, base_o2i, {{4, 6, 9}, {1}}, {4, 1}},
      {"out-of-range class unchanged", 3, base_o2i, {{4, 6, 9}, {1}}, {4, 1}},
      {"past the end unchanged", 100, base_o2i, {{4, 6, 9}, {1}}, {4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(base_o2i, 2);
    m.isolate_original(c.original);
    EXPECT_EQ(m.original_to_internal, c.o2i);
    EXPECT_EQ(m.internal_to_originals, c.classes);
    EXPECT_EQ(m.representative_original_ids, c.reps);
  }
}

TEST(ManyToOneIdMap, IsolateOriginalNotListedInItsClassChangesNothing) {
  // A caller-built map whose entry names a class that does not list it.
  ManyToOneIdMap m{{0, 0, 0}, {{1, 2}}, {1}};
  auto before = m;
  m.isolate_original(0);
  EXPECT_EQ(m, before);
}

TEST(ManyToOneIdMap, IsolateOriginalWithoutRepresentativeSlotFails) {
  auto m = ManyToOneIdMap::from_original_to_internal_with_representatives({0, 0}, 1, {});
  const auto before = m;
  EXPECT_NE(invariant_message([&] { m.isolate_original(1); }), "<no failure>");
  EXPECT_EQ(m, before);  // the failed call moved nothing
}

TEST(ManyToOneIdMap, ReorderByRepresentativeKey) {
  auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({2, 0, 1, 0, U, 9}, 3);
  // classes [[1, 3], [2], [0]], reps [1, 2, 0]
  auto same = m;
  same.reorder_internal_by_representative_key([](uint32_t) { return 0; });
  EXPECT_EQ(same, m);

  auto by_rep = m;
  by_rep.reorder_internal_by_representative_key([](uint32_t r) { return r; });
  EXPECT_EQ(by_rep.original_to_internal, (Ids{0, 1, 2, 1, U, 9}));
  EXPECT_EQ(by_rep.internal_to_originals, (Lists{{0}, {1, 3}, {2}}));
  EXPECT_EQ(by_rep.representative_original_ids, (Ids{0, 1, 2}));

  // Descending with ties: classes with equal keys keep their old order.
  auto ties = m;
  ties.reorder_internal_by_representative_key([](uint32_t r) { return r == 0 ? 1 : 0; });
  EXPECT_EQ(ties.representative_original_ids, (Ids{1, 2, 0}));
}

TEST(ManyToOneIdMap, StartStateFirstKeyAfterIsolatingZero) {
  // Raw state 0 shares class 0 = [0, 5] with 5; class 1 = [1, 3].
  auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, U, 1, U, 0}, 2);
  m.isolate_original(0);
  m.reorder_internal_by_representative_key(start_state_first_key);
  EXPECT_EQ(m.original_to_internal[0], 0u);
  EXPECT_EQ(m.internal_to_originals, (Lists{{0}, {1, 3}, {5}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{0, 1, 5}));
}

TEST(ManyToOneIdMap, BaseMapKey) {
  auto base = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 0, 2}, 3);
  // Quotient classes represented by 2, 7 (past the base map), 0, 1.
  auto q = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
      {2, 3, 0, U, U, U, U, 1}, {2, 7, 0, 1});
  q.reorder_internal_by_representative_key([&](uint32_t r) { return base_map_key(base, r); });
  EXPECT_EQ(q.representative_original_ids, (Ids{1, 0, 2, 7}));
  EXPECT_EQ(q.original_to_internal, (Ids{1, 0, 2, U, U, U, U, 3}));
}

TEST(ManyToOneIdMap, ReorderWithFewerListsThanSlotsFails) {
  ManyToOneIdMap m{{0}, {{0}}, {0, 1}};
  EXPECT_NE(invariant_message([&] { m.reorder_internal_by_representative_key([](uint32_t r) {
              return r;
            }); }),
            "<no failure>");
}

TEST(ManyToOneIdMap, ReorderKeepsMemberListsBeyondTheSlots) {
  // Three member lists but two representative slots: the third class keeps
  // its id and its members instead of being dropped.
  ManyToOneIdMap m{{1, 0, 2}, {{1}, {0}, {2}}, {1, 0}};
  m.reorder_internal_by_representative_key([](uint32_t r) { return r; });
  EXPECT_EQ(m.original_to_internal, (Ids{0, 1, 2}));
  EXPECT_EQ(m.internal_to_originals, (Lists{{0}, {1}, {2}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{0, 1}));
}

TEST(InternalIdMap, DeferredVocabSingletons) {
  struct Case {
    const char* name;
    std::optional<Ids> list;
    size_t tokens;
    uint32_t max_id;
    ManyToOneIdMap vocab_after;
  };
  const Case cases[] = {
      {"none", std::nullopt, 0, 0, {}},
      {"empty list", Ids{}, 0, 0, {}},
      {"one token", Ids{3}, 1, 0, {{U, U, U, 0}, {{3}}, {3}}},
      {"two tokens", Ids{5, 1}, 2, 1, {{U, 1, U, U, U, 0}, {{5}, {1}}, {5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InternalIdMap m;
    if (c.list) m.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(*c.list);
    EXPECT_EQ(m.num_internal_tokens(), c.tokens);
    EXPECT_EQ(m.max_internal_token_id(), c.max_id);
    InternalIdMap copy = m;  // copies share the deferred list
    EXPECT_EQ(copy.deferred_vocab_singleton_original_ids, m.deferred_vocab_singleton_original_ids);
    m.materialize_deferred_vocab_singletons();
    EXPECT_FALSE(m.deferred_vocab_singleton_original_ids);
    EXPECT_EQ(m.vocab_tokens, c.vocab_after);
    EXPECT_EQ(m.num_internal_tokens(), c.tokens);
    EXPECT_EQ(m.max_internal_token_id(), c.max_id);
    EXPECT_EQ(copy.num_internal_tokens(), c.tokens);  // the copy keeps its list
  }
}

TEST(InternalIdMap, MaterializeLeavesExplicitMapAlone) {
  InternalIdMap m;
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0}, 1);
  auto before = m;
  m.materialize_deferred_vocab_singletons();
  EXPECT_EQ(m, before);
  EXPECT_EQ(m.num_internal_tokens(), 1u);
  EXPECT_EQ(m.max_internal_token_id(), 0u);
}

TEST(IdMapDebug, PrintsFieldsByName) {
  auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, U}, 2);
  EXPECT_EQ(m.debug(),
            "ManyToOneIdMap { original_to_internal: [1, 4294967295], internal_to_originals: "
            "[[], [0]], representative_original_ids: [4294967295, 0] }");
  InternalIdMap im;
  im.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{5, 1});
  EXPECT_EQ(im.debug(),
            "InternalIdMap { tokenizer_states: ManyToOneIdMap { original_to_internal: [], "
            "internal_to_originals: [], representative_original_ids: [] }, vocab_tokens: "
            "ManyToOneIdMap { original_to_internal: [], internal_to_originals: [], "
            "representative_original_ids: [] }, deferred_vocab_singleton_original_ids: "
            "Some([5, 1]) }");
}

TEST(GlobalScannerStateQuotient, AcceptsATotalPartition) {
  auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 0, 1}, 2);
  auto q = GlobalScannerStateQuotient::from_total_raw_state_map(m, 3);
  EXPECT_EQ(q.map(), m);
  auto empty = GlobalScannerStateQuotient::from_total_raw_state_map({}, 0);
  EXPECT_EQ(empty.map().num_internal(), 0u);
}

TEST(GlobalScannerStateQuotient, RejectsWithTheFirstFailedCheck) {
  struct Case {
    const char* name;
    ManyToOneIdMap map;
    size_t n;
    std::string message;
  };
  const Case cases[] = {
      // The length test comes first, before the unmapped entry is examined.
      {"wrong length", {{U, 0}, {{1}}, {1}}, 3,
       "assertion `left == right` failed: global scanner-state quotient must cover every raw "
       "lexer state\n  left: 2\n right: 3"},
      {"slot count", {{0, 0}, {{0, 1}}, {0, 1}}, 2,
       "assertion `left == right` failed: global scanner-state quotient must have one "
       "representative slot per class\n  left: 1\n right: 2"},
      {"unmapped state", {{0, U, 0}, {{0, 2}}, {0}}, 3,
       "global scanner-state quotient omitted raw lexer state 1"},
      {"out-of-range class", {{0, 0, 5}, {{0, 1}}, {0}}, 3,
       "global scanner-state quotient omitted raw lexer state 2"},
      {"representative past n", {{0, 0}, {{0, 1}}, {2}}, 2,
       "global scanner-state quotient representative must belong to its class"},
      {"representative of another class", {{0, 1}, {{0}, {1}}, {0, 0}}, 2,
       "global scanner-state quotient representative must belong to its class"},
      {"missing representative", {{0, 1}, {{0}, {1}}, {0, U}}, 2,
       "global scanner-state quotient representative must belong to its class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invariant_message(
                  [&] { (void)GlobalScannerStateQuotient::from_total_raw_state_map(c.map, c.n); }),
              c.message);
  }
}

}  // namespace
}  // namespace zorvane::artifact

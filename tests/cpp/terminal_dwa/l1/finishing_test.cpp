// The shared finishing step, column compaction and the vocabulary id maps.
#include <gtest/gtest.h>

#include "terminal_dwa/l1/l1_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using l1::common::compact_columns;
using test_support::ScopedEnv;
constexpr uint32_t kNone = 0xFFFFFFFFu;

TEST(L1CompactColumns, MergesColumnsEqualInEveryRow) {
  struct Case {
    const char* name;
    l1::common::Rows rows;
    size_t n;
    std::vector<uint32_t> classes;
    std::vector<uint32_t> reps;
  };
  const Case cases[] = {
      {"no rows", {}, 3, {0, 0, 0}, {0}},
      {"no columns", {{}}, 0, {}, {}},
      {"0 and 2 equal", {{1, 2, 1}, {0, 0, 0}}, 3, {0, 1, 0}, {0, 1}},
      {"all distinct", {{0, 1, 0}, {0, 0, 1}}, 3, {0, 1, 2}, {0, 1, 2}},
      // Refinement across rows: the second row splits the first row's class.
      {"refined later", {{1, 1, 2, 1}, {0, 3, 0, 0}}, 4, {0, 1, 2, 0}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = compact_columns(c.rows, c.n, 4);
    EXPECT_EQ(got.classes, c.classes);
    EXPECT_EQ(got.representatives, c.reps);
  }
}

TEST(L1VocabIdMaps, DirectAndGroupedForms) {
  // Token 7 stands in two groups: the array keeps the later class, both
  // member lists name it.
  const l1::common::TokenGroups groups = {{5, 1}, {7}, {7, 2}};
  const std::vector<uint32_t> classes = {0, 1, 2};
  auto direct = l1::common::direct_vocab_id_map(8, groups, classes, 4, nullptr);
  EXPECT_EQ(direct.original_to_internal, (std::vector<uint32_t>{kNone, 0, 2, kNone, kNone, 0, kNone, 2, kNone}));
  EXPECT_EQ(direct.internal_to_originals, (std::vector<std::vector<uint32_t>>{{1, 5}, {7}, {2, 7}, {}}));
  EXPECT_EQ(direct.representative_original_ids, (std::vector<uint32_t>{1, 7, 2, kNone}));
  auto grouped = l1::common::grouped_vocab_id_map(groups, classes, 4, nullptr);
  EXPECT_TRUE(grouped.original_to_internal.empty());
  EXPECT_EQ(grouped.internal_to_originals, direct.internal_to_originals);
  // With a pair list: pair order, first token represents.
  const l1::common::TokenGroupPairs pairs = {{5, 0}, {3, 0}};
  auto paired = l1::common::direct_vocab_id_map(5, {{3, 5}}, std::vector<uint32_t>{0}, 1, &pairs);
  EXPECT_EQ(paired.internal_to_originals[0], (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(paired.representative_original_ids[0], 5u);
}

TEST(L1VocabIdMaps, DirectMapSwitch) {
  const lexer::Tokenizer tok = tokenizer_of({"a"});
  L1Partition part(tok, l1_vocab_of({"a"}));
  struct Case {
    const char* value;
    const char* label;
    bool with_order;
    bool on;
  };
  const l1::L1IdentityVocabOrder* some_order = l1::l1_identity_vocab_order(part.vocab).get();
  const Case cases[] = {
      {"FALSE", "p0", false, false}, {"no", "p0", false, true}, {"off", "p0", false, true},
      {"", "p0", false, true},       {"0", "p1", false, false}, {"00", "p0", false, true},
      {" 0 ", "p1", false, false},   {nullptr, "p1", false, true}, {nullptr, "p2", false, true},
      {nullptr, "p1", true, false},  {nullptr, "p3", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "<unset>") + " " + c.label);
    ScopedEnv env("ZORVANE_L1_DIRECT_VOCAB_MAP", c.value);
    part.label = c.label;
    auto in = part.input();
    if (c.with_order) in.identity_order = some_order;
    EXPECT_EQ(l1::common::direct_vocab_map_enabled(in), c.on);
  }
}

// A lexer with three terminals and tokens in three groups; the caller
// supplies rows over the groups.
struct FinishFixture {
  L1Partition part{tokenizer_of({"a", "b", "c"}), l1_vocab_of({"a", "b", "c", "a"})};
  l1::common::TokenGroups groups = {{0, 3}, {1}, {2}};
  // Signature 0 empty, 1 = {0}, 2 = {1}, 3 = {0, 2}.
  l1::common::SignatureTable signatures = {{}, {0}, {1}, {0, 2}};
};

TEST(L1Finish, AbsentWithoutRowsOrTransitions) {
  FinishFixture f;
  const uint32_t n = f.part.tokenizer.num_states();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(l1::common::finish(f.part.input(), f.groups, f.signatures, std::vector<uint32_t>(n, kNone), {}, start, 0));
  EXPECT_FALSE(l1::common::finish(f.part.input(), f.groups, f.signatures, std::vector<uint32_t>(n, 0), {{0, 0, 0}},
                                  start, 0));
  EXPECT_FALSE(l1::common::finish(f.part.input(), {}, f.signatures, std::vector<uint32_t>(n, 0), {{}}, start, 0));
}

TEST(L1Finish, StateZeroGetsItsOwnTsidAndColumnsMerge) {
  FinishFixture f;
  const uint32_t n = f.part.tokenizer.num_states();
  ASSERT_GE(n, 3u);
  std::vector<uint32_t> state_map(n, 1);
  state_map[0] = 0;
  state_map[2] = 0;  // raw state 0 shares row 0 with raw state 2
  // Groups 0 and 2 have equal cells in both rows: one token class.
  const l1::common::Rows rows = {{1, 2, 1}, {3, 0, 3}};
  auto r = l1::common::finish(f.part.input(), f.groups, f.signatures, state_map, rows,
                              std::chrono::steady_clock::now(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_tsids, 3u);
  EXPECT_EQ(r->num_token_classes, 2u);
  const auto& states = r->result.id_map.tokenizer_states;
  EXPECT_EQ(states.original_to_internal[0], 2u);
  EXPECT_EQ(states.original_to_internal[2], 0u);
  EXPECT_EQ(states.representative_original_ids[0], 2u);
  EXPECT_EQ(r->result.id_map.vocab_tokens.original_to_internal, (std::vector<uint32_t>{0, 1, 0, 0}));
  // Cells as terminal sets through the automaton, for every raw state and token.
  const std::vector<std::vector<std::set<uint32_t>>> want_by_row = {
      {{0}, {1}, {0}, {0}}, {{0, 2}, {}, {0, 2}, {0, 2}}};
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t = 0; t < 4; ++t) {
      EXPECT_EQ(dwa_terminals(r->result, 3, s, t), want_by_row[state_map[s]][t]) << s << " " << t;
    }
  }
  EXPECT_EQ(r->result.dwa.num_states(), 2u);
  EXPECT_EQ(r->result.dwa.num_transitions(), 3u);
}

TEST(L1Finish, ExactDomainRestrictsAndRenumbersRows) {
  FinishFixture f;
  const uint32_t n = f.part.tokenizer.num_states();
  std::vector<uint32_t> state_map(n, kNone);
  std::vector<uint32_t> domain_o2i(n, kNone);
  // Raw states 1 and 2 in the domain on rows 4 and 1; raw state 0 outside
  // the domain though the builder gave it a row.
  state_map[0] = 0;
  state_map[1] = 4;
  state_map[2] = 1;
  domain_o2i[1] = 0;
  domain_o2i[2] = 1;
  const auto domain = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(domain_o2i, 2);
  auto in = f.part.input();
  in.tokenizer_state_map = &domain;
  in.skip_unmapped_states = true;
  const l1::common::Rows rows = {{1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, {3, 3, 3}};
  auto r = l1::common::finish(in, f.groups, f.signatures, state_map, rows, std::chrono::steady_clock::now(), 0);
  ASSERT_TRUE(r);
  const auto& o2i = r->result.id_map.tokenizer_states.original_to_internal;
  EXPECT_EQ(o2i[0], kNone);
  EXPECT_EQ(o2i[1], 0u);
  EXPECT_EQ(o2i[2], 1u);
  EXPECT_EQ(dwa_terminals(r->result, 3, 1, 0), (std::set<uint32_t>{0, 2}));
  EXPECT_EQ(dwa_terminals(r->result, 3, 2, 1), (std::set<uint32_t>{1}));

  // The domain faults.
  in.tokenizer_state_map = nullptr;
  EXPECT_EQ(invariant_message([&] {
              (void)l1::common::finish(in, f.groups, f.signatures, state_map, rows, std::chrono::steady_clock::now(), 0);
            }),
            "an exact L1 initial-state domain requires a state map");
  const auto short_domain = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0}, 1);
  in.tokenizer_state_map = &short_domain;
  EXPECT_NE(invariant_message([&] {
              (void)l1::common::finish(in, f.groups, f.signatures, state_map, rows, std::chrono::steady_clock::now(), 0);
            }).find("exact L1 initial-state domain must cover the raw tokenizer coordinate"),
            std::string::npos);
  in.tokenizer_state_map = &domain;
  std::vector<uint32_t> bad = state_map;
  bad[1] = 9;
  EXPECT_EQ(invariant_message([&] {
              (void)l1::common::finish(in, f.groups, f.signatures, bad, rows, std::chrono::steady_clock::now(), 0);
            }),
            "L1 state class lies outside row domain");
}

TEST(L1Finish, SparseRowsGiveTheSameAutomatonAsDenseRows) {
  FinishFixture f;
  const uint32_t n = f.part.tokenizer.num_states();
  std::vector<uint32_t> state_map(n, 0);
  state_map[1] = 1;
  const std::vector<uint32_t> class_of_group = {0, 1, 0};
  // Row 0: class 0 completes {0}, class 1 {1}; row 1: class 0 {0, 2}.
  const l1::common::SparseRows sparse = {{{0, 0}, {1, 1}}, {{0, 0}, {2, 0}}};
  auto s = l1::common::finish_sparse_terminal_rows(f.part.input(), f.groups, state_map, sparse, class_of_group, nullptr,
                                                   0, 0, std::chrono::steady_clock::now());
  const l1::common::Rows dense = {{1, 2}, {3, 0}};
  auto d = l1::common::finish_compacted(f.part.input(), f.groups, f.signatures, state_map, dense, class_of_group,
                                        std::chrono::steady_clock::now(), 0, 0, nullptr);
  ASSERT_TRUE(s && d);
  for (uint32_t st = 0; st < n; ++st) {
    for (uint32_t t = 0; t < 4; ++t) {
      EXPECT_EQ(dwa_terminals(s->result, 3, st, t), dwa_terminals(d->result, 3, st, t)) << st << " " << t;
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing

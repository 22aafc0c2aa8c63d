// The commit engine's building blocks on their own: tokenizer scans, the
// admission cache, runtime product states and the per-advance record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/disallowed_terminals.hpp"
#include "zorvane/runtime/commit/runtime_products.hpp"
#include "zorvane/runtime/commit/tokenizer_scan.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"

namespace zorvane::runtime::commit {
namespace {

using Stacks = std::vector<std::vector<uint32_t>>;

ParserGss gss_of(const Stacks& stacks, glr::TerminalsDisallowed acc = {}) {
  std::vector<ParserGss::Stack> pairs;
  for (const auto& s : stacks) pairs.emplace_back(s, acc);
  return ParserGss::from_stacks(pairs);
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TokenizerScan, LongestWidthPerTerminalAndDeadLexer) {
  auto c = testing::constraint_from_zorv("start s; nt s ::= x y; t x ::= 'ab' | 'abcde'; t y ::= 'c';",
                                         testing::vocab_of({"a"}));
  ASSERT_TRUE(c) << c.error().display();
  auto scan = tokenizer_scan::execute_tokenizer_from_state_small(*c, bytes_of("abcde"), 0);
  ASSERT_EQ(scan.matches.size(), 1u);
  EXPECT_EQ(scan.matches[0].width, 5u);  // reported once, at its longest width
  EXPECT_EQ(scan.end_states.size(), 1u);

  auto dead = tokenizer_scan::execute_tokenizer_from_state_small(*c, bytes_of("abz"), 0);
  ASSERT_EQ(dead.matches.size(), 1u);  // "ab" matched before the lexer died
  EXPECT_EQ(dead.matches[0].width, 2u);
  EXPECT_TRUE(dead.end_states.empty());

  auto none = tokenizer_scan::execute_tokenizer_from_state_small(*c, {}, 0);
  EXPECT_TRUE(none.matches.empty());
  ASSERT_EQ(none.end_states.size(), 1u);
  EXPECT_EQ(none.end_states[0], 0u);
}

TEST(TokenizerScan, ReusableScanAgreesWithSmallScanAndRespectsCapacity) {
  auto c = testing::constraint_from_zorv(testing::kZorvJsonGrammar, testing::vocab_of({"a"}));
  ASSERT_TRUE(c);
  auto scratch = ReusableTokenizerExecScratch::with_capacity(512);
  for (std::string_view text : {"12.5e", "\"ab\\n\" ", "true", "nul", " [1, 2]", "", "x"}) {
    const auto small = tokenizer_scan::execute_tokenizer_from_state_small(*c, bytes_of(text), 0);
    ASSERT_TRUE(tokenizer_scan::execute_tokenizer_reusable(*c, bytes_of(text), 0, scratch)) << text;
    EXPECT_EQ(std::vector<uint32_t>(small.end_states.begin(), small.end_states.end()), scratch.states) << text;
    std::vector<std::pair<uint32_t, size_t>> a, b;
    for (const auto& m : small.matches) a.emplace_back(m.id, m.width);
    for (const auto& m : scratch.matches) b.emplace_back(m.id, m.width);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << text;
  }
  // One run completing three terminals does not fit two match slots.
  auto three = testing::constraint_from_zorv("start s; nt s ::= 'a' | 'ab' | 'abc';", testing::vocab_of({"a"}));
  ASSERT_TRUE(three);
  auto tiny = ReusableTokenizerExecScratch::with_capacity(2);
  EXPECT_FALSE(tokenizer_scan::execute_tokenizer_reusable(*three, bytes_of("abc"), 0, tiny));
  EXPECT_TRUE(tokenizer_scan::execute_tokenizer_reusable(*three, bytes_of("ab"), 0, tiny));
  auto from_none = ReusableTokenizerExecScratch::with_capacity(4);
  EXPECT_TRUE(tokenizer_scan::execute_tokenizer_reusable_from_states(*c, bytes_of("1"), {}, from_none));
  EXPECT_TRUE(from_none.states.empty());
}

TEST(DisallowedTerminals, AdvanceOverBytes) {
  auto c = testing::constraint_from_zorv("start s; nt s ::= x y; t x ::= 'a' 'b'*; t y ::= 'c';",
                                         testing::vocab_of({"a"}));
  ASSERT_TRUE(c);
  auto after_a = tokenizer_scan::execute_tokenizer_from_state_small(*c, bytes_of("a"), 0);
  ASSERT_EQ(after_a.end_states.size(), 1u);
  const uint32_t e = after_a.end_states[0];
  const uint32_t x = after_a.matches.at(0).id;
  const glr::TerminalsDisallowed acc = glr::TerminalsDisallowed().with_insert(e, x);
  // x completes again on "b": rejected.
  EXPECT_FALSE(advance_terminals_disallowed_over_bytes(*c, acc, bytes_of("b"), std::nullopt).has_value());
  // The lexer dies on "c": the entry disappears, the stack survives.
  auto died = advance_terminals_disallowed_over_bytes(*c, acc, bytes_of("c"), std::nullopt);
  ASSERT_TRUE(died.has_value());
  EXPECT_TRUE(died->is_empty());
  // The empty accumulator survives anything.
  EXPECT_TRUE(advance_terminals_disallowed_over_bytes(*c, {}, bytes_of("b"), std::nullopt).has_value());
  // Single-terminal map.
  EXPECT_FALSE(prune_single_initial_state_for_terminal(acc, e, x, std::nullopt).has_value());
  auto moved = prune_single_initial_state_for_terminal(acc, e, x + 1, 7u);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->pairs(), (std::vector<glr::TerminalsDisallowed::Pair>{{7, x}}));
}

TEST(DisallowedTerminals, BatchOverflowsAtTheNinthAccumulator) {
  std::vector<ParserGss::Stack> stacks;
  for (uint32_t i = 0; i < 9; ++i) stacks.emplace_back(std::vector<uint32_t>{0, i}, glr::TerminalsDisallowed().with_insert(i, 1));
  AccumulatorBatch nine;
  nine.collect(ParserGss::from_stacks(stacks));
  EXPECT_TRUE(nine.overflow);
  stacks.pop_back();
  AccumulatorBatch eight;
  eight.collect(ParserGss::from_stacks(stacks));
  EXPECT_FALSE(eight.overflow);
  EXPECT_EQ(eight.slots.size(), 8u);
  EXPECT_TRUE(eight.lookup({})->is_empty());
}

TEST(DisallowedTerminals, PruneUniformForParts) {
  auto c = testing::constraint_from_zorv("start s; ignore ws; t ws ::= ' '; nt s ::= x | y; t x ::= 'a'; t y ::= 'a' 'b';",
                                         testing::vocab_of({"a"}));
  ASSERT_TRUE(c);
  auto scan = tokenizer_scan::execute_tokenizer_from_state_small(*c, bytes_of("a"), 0);
  ASSERT_EQ(scan.matches.size(), 1u);
  const uint32_t x = scan.matches[0].id;
  const std::span<const uint32_t> ends(scan.end_states.data(), scan.end_states.size());
  const auto forbidden = glr::TerminalsDisallowed().with_insert(0, x);
  EXPECT_FALSE(prune_uniform_accumulator_for_parts(*c, std::nullopt, forbidden, 0, ends, scan.matches).has_value());
  const auto other = glr::TerminalsDisallowed().with_insert(0, x + 1);
  auto moved = prune_uniform_accumulator_for_parts(*c, std::nullopt, other, 0, ends, scan.matches);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->pairs(), (std::vector<glr::TerminalsDisallowed::Pair>{{ends[0], x + 1}}));
}

TEST(AdmissionCache, EvictsOldestOfNine) {
  std::vector<ParserAdmissionCacheEntry> cache;
  std::vector<ParserGss> graphs;
  for (uint32_t i = 0; i < 9; ++i) graphs.push_back(gss_of({{0, i}}));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(admission_cache_entry_index(cache, graphs[i], 10), i);
  EXPECT_EQ(admission_cache_entry_index(cache, graphs[3], 10), 3u);  // found by node identity
  EXPECT_EQ(admission_cache_entry_index(cache, graphs[8], 10), 7u);  // first evicted
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.front().key.root(), graphs[1].root());
  // Equal content, other node: a new entry.
  const ParserGss same_content = gss_of({{0, 1}});
  EXPECT_EQ(admission_cache_entry_index(cache, same_content, 10), 7u);
}

Constraint product_constraint() {
  Constraint c;
  c.runtime_source_state_offset = 10;
  c.runtime_product_source_offsets = {0, 1, 3};       // product 0: [2]; product 1: [2, 5]
  c.runtime_product_source_states = {2, 2, 5};
  c.runtime_product_exact_source_states = {2};        // start product -> source 2
  c.runtime_product_state_by_source_subset[{2, 5}] = 1;
  return c;
}

TEST(RuntimeProducts, ExpandAndFoldBack) {
  const Constraint c = product_constraint();
  const ParserGss g = gss_of({{0, 4}});
  ParserStateMap m;
  m.push(1, g);
  expand_runtime_product_states(c, m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, 12u);
  EXPECT_EQ(m[1].first, 15u);
  EXPECT_EQ(m[1].second.root(), g.root());
  coalesce_uniform_runtime_source_states(c, m);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, 1u);

  ParserStateMap start;
  start.push(0, g);
  expand_runtime_product_states(c, start);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].first, 12u);  // the exact source wins over the source slice
  EXPECT_EQ(start_tokenizer_state(c), 12u);
}

TEST(RuntimeProducts, KeepsSourcesUnlessUniform) {
  const Constraint c = product_constraint();
  const auto keys = [](const ParserStateMap& m) {
    std::vector<uint32_t> k;
    for (const auto& e : m) k.push_back(e.first);
    return k;
  };
  {
    // A pending restriction keeps the sources (and prints the keep line).
    test_support::ScopedEnv env("ZORVANE_DEBUG_RUNTIME_PRODUCT", "");
    const ParserGss g = gss_of({{0, 4}}, glr::TerminalsDisallowed().with_insert(1, 2));
    ParserStateMap m;
    m.push(12, g);
    m.push(15, g);
    ::testing::internal::CaptureStderr();
    coalesce_uniform_runtime_source_states(c, m);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zorvane/debug][runtime_product_keep_source] entries=2 sources=[2]\n");
    EXPECT_EQ(keys(m), (std::vector<uint32_t>{12, 15}));
  }
  {
    ParserStateMap m;
    m.push(12, gss_of({{0, 4}}));
    m.push(15, gss_of({{0, 5}}));  // different stacks
    coalesce_uniform_runtime_source_states(c, m);
    EXPECT_EQ(keys(m), (std::vector<uint32_t>{12, 15}));
  }
  {
    ParserStateMap m;
    m.push(12, gss_of({{0, 4}}));
    m.push(13, gss_of({{0, 4}}));  // subset [2, 3] has no product
    coalesce_uniform_runtime_source_states(c, m);
    EXPECT_EQ(keys(m), (std::vector<uint32_t>{12, 13}));
  }
}

TEST(RuntimeQueries, DynamicMaskVocabEagerOrBuiltOnce) {
  const auto v = testing::vocab_of({"{", "}", "\"a\"", ":", "1", " "});
  auto lazy = testing::constraint_from_zorv(testing::kZorvJsonGrammar, v);
  ASSERT_TRUE(lazy);
  ASSERT_FALSE(lazy->dynamic_mask().dynamic_mask_vocab.initialized);
  test_support::ScopedEnv profile("ZORVANE_PROFILE_DYNAMIC_MASK", "");
  ::testing::internal::CaptureStderr();
  const DynamicMaskVocab& built = dynamic_mask_vocab_for_runtime(*lazy);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(built.initialized);
  for (const char* key : {"vocab_materialize_ms=", "slice_prepare_ms=", "lexer_runtime_prepare_ms=", "total_ms="}) {
    EXPECT_NE(lines.find(std::string("[zorvane/profile][dynamic_mask_first_use] ") + key), std::string::npos) << key;
  }
  EXPECT_EQ(&dynamic_mask_vocab_for_runtime(*lazy), &built);  // built once

  auto eager = testing::constraint_from_zorv(testing::kZorvJsonGrammar, v);
  ASSERT_TRUE(eager);
  ASSERT_TRUE(eager->rebuild_dynamic_runtime_caches()) << "runtime preparation of the fixture";
  EXPECT_EQ(&dynamic_mask_vocab_for_runtime(*eager), &eager->dynamic_mask().dynamic_mask_vocab);
  EXPECT_FALSE(eager->dynamic_mask().lazy_dynamic_mask_vocab.is_set());
}

TEST(RuntimeQueries, TsidsAndLiveness) {
  auto c = testing::constraint_from_zorv("start s; nt s ::= 'ab';", testing::vocab_of({"a"}));
  ASSERT_TRUE(c);
  const uint32_t n = c->tokenizer->num_states();
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(*c, 0), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(runtime_internal_tsids_for_tokenizer_state(*c, n).has_value());
  c->state_to_internal_tsid.assign(n, 3);
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(*c, 1), (std::vector<uint32_t>{3}));
  c->state_internal_tsid_offsets = {0, 2, 1};  // state 1: invalid slice, falls back
  c->state_internal_tsids = {7, 8};
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(*c, 0), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(*c, 1), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(exact_runtime_tokenizer_state_has_future(*c, 0).value());
  EXPECT_TRUE(runtime_possible_match_terminals(*c).empty());
  EXPECT_EQ(runtime_possible_match_weight(*c, 0), nullptr);
}

TEST(CommitProfileRecords, PerAdvanceEntryAndFold) {
  std::vector<PerAdvanceEntry> entries;
  glr::AdvanceProfile a;
  a.n_det_action_lookups = 3;
  a.vstack_len = 2;
  const std::string bytes = "xyz";
  record_per_advance_entry(entries, 5, 9, gss_of({{0}}), gss_of({{0, 1}, {0, 2}}), 1, 3, 3,
                           bytes_of(bytes).subspan(1), 2, a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].gss_stacks_before, (Stacks{{0}}));
  EXPECT_EQ(entries[0].gss_stacks_after.size(), 2u);
  EXPECT_EQ(entries[0].match_bytes, (std::vector<uint8_t>{'y', 'z'}));
  EXPECT_EQ(entries[0].terminal_id, 9u);
  EXPECT_EQ(entries[0].tokenizer_state, 5u);
  CommitProfile p;
  profile::apply_advance_profile(p, a);
  profile::apply_advance_profile(p, a);
  EXPECT_EQ(p.adv_n_det_action_lookups, 6u);
  EXPECT_EQ(p.adv_vstack_len, 2u);
}

}  // namespace
}  // namespace zorvane::runtime::commit

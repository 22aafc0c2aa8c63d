// Terminal live states against a reachability search, the scoped-ignore
// overlay on a whitespace terminal, late-grammar placeholder restriction,
// dense acceptance rows and the TSID-inverse test.
#include <gtest/gtest.h>

#include <set>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/static_finalize/retained.hpp"
#include "zorvane/runtime/static_finalize/terminal_live_states.hpp"
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"
#include "zorvane/runtime/static_finalize/weight_token_masks.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/weight/packed_runtime_weight_pool.hpp"
#include "zorvane/weight/weight_pool.hpp"

namespace zorvane::runtime {
namespace {

using weight::Weight;
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

// Terminal t is live at state s when some byte string (the empty one too)
// leads from s to a state that matches t.
std::vector<std::vector<uint32_t>> live_by_search(const lexer::Tokenizer& tok) {
  std::vector<std::vector<uint32_t>> out(tok.num_terminals());
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    std::set<uint32_t> seen;
    std::vector<uint32_t> work;
    for (uint32_t c : tok.singleton_epsilon_closure(s)) work.push_back(c);
    while (!work.empty()) {
      const uint32_t r = work.back();
      work.pop_back();
      if (!seen.insert(r).second) continue;
      const auto row = tok.transition_row(r);
      for (uint32_t target : row) {
        if (target == lexer::kNoTransition) continue;
        for (uint32_t c : tok.singleton_epsilon_closure(target)) work.push_back(c);
      }
    }
    std::set<uint32_t> live;
    for (uint32_t r : seen) {
      for (uint64_t t : tok.matched_terminals_iter(r)) live.insert(static_cast<uint32_t>(t));
    }
    for (uint32_t t : live) out[t].push_back(s);
  }
  return out;
}

TEST(TerminalLiveStates, MatchAReachabilitySearch) {
  for (const char* grammar : {testing::kZorvKeywordGrammar, testing::kZorvArithmeticGrammar}) {
    auto c = testing::constraint_from_zorv(grammar, testing::vocab_of({"a", "if", " "}));
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(compute_terminal_live_states(*c->tokenizer), live_by_search(*c->tokenizer));
  }
}

TEST(ScopedIgnore, WhitespaceTerminal) {
  const std::vector<std::string> texts = {" ", "   ", " 12", "12", "12 ", "(", " (", "x", " x", "  "};
  auto made = testing::constraint_from_zorv(testing::kZorvArithmeticGrammar, testing::vocab_of(texts));
  ASSERT_TRUE(made.has_value()) << made.error();
  Constraint& c = *made;
  ASSERT_TRUE(c.ignore_terminal.has_value());
  const uint32_t ws = *c.ignore_terminal;
  // Token 7 ("x") is a special token: never the suffix of a fusion.
  c.special_token_terminals.push_back({99, 7});
  const auto lookup = build_scoped_ignore_fusion_lookup(c);
  const auto got = scoped_ignore_terminal_step(c, lookup, ws);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->only_tokens, (std::vector<uint32_t>{0, 1, 9}));
  // By (length of the first token, its id, the suffix id).
  const std::vector<std::pair<uint32_t, uint32_t>> fusions = {{6, 5}, {9, 0}, {1, 0}, {1, 9}, {2, 3}};
  EXPECT_EQ(got->prefix_fusions, fusions);
  // A terminal that is not whitespace ("num") starts no token with a space.
  compute_scoped_ignore_runtime_tokens(c, std::vector<uint32_t>{ws});
  ASSERT_EQ(c.scoped_ignore_only_tokens.size(), 1u);
  EXPECT_EQ(c.scoped_ignore_only_tokens[0].first, ws);
  ASSERT_EQ(c.scoped_ignore_prefix_fusions.size(), 1u);
  EXPECT_EQ(c.scoped_ignore_prefix_fusions[0].second, fusions);
  // A terminal past the expressions gives nothing.
  EXPECT_FALSE(scoped_ignore_terminal_step(c, lookup, 1000).has_value());
}

TEST(LateGrammarPlaceholders, UnmapsOnlySlotOnlyTokensWithoutBytes) {
  Constraint c;
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(
      std::vector<vocab::TokenBytes>{{0, {'a'}}, {1, {'b'}}});
  c.original_token_to_internal = {0, 1, 2, 3};
  c.late_grammar_slots = {{"slot_a", 5}, {"slot_b", 6}};
  // Token 2 stands only for slot terminals; token 3 also for terminal 9.
  c.special_token_terminals = {{5, 2}, {6, 3}, {9, 3}};
  c.static_road().word_group_sparse_masks = {{{0, 1}}};
  c.static_road().total_internal_buf_cost = 5;
  c.parser_runtime_caches_prebuilt = true;
  EXPECT_TRUE(sanitize_late_grammar_placeholder_token_domain(c));
  EXPECT_EQ(c.original_token_to_internal, (std::vector<uint32_t>{0, 1, kUnmapped, 3}));
  EXPECT_EQ(c.internal_token_to_tokens, (std::vector<std::vector<uint32_t>>{{0}, {1}, {}, {3}}));
  EXPECT_TRUE(c.static_road().word_group_sparse_masks.empty());
  EXPECT_EQ(c.static_road().total_internal_buf_cost, 0u);
  EXPECT_FALSE(c.parser_runtime_caches_prebuilt);
  // Already unmapped: nothing changes.
  EXPECT_FALSE(sanitize_late_grammar_placeholder_token_domain(c));
  // No slots, or no token map: nothing to do.
  Constraint plain;
  EXPECT_FALSE(sanitize_late_grammar_placeholder_token_domain(plain));
}

TEST(AcceptanceRows, PartsFillRowsAndFullPartsWin) {
  const auto set = weight::TokenSet::from_values({0, 65});
  const Weight part = Weight::from_per_tsid_token_sets(std::vector<std::pair<uint32_t, weight::TokenSet>>{
      {0, set}, {1, set}, {5, weight::TokenSet::single(3)}});
  auto full = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{~0ull, 3});
  const std::vector<Weight> parts = {part};
  const auto rows = materialize_acceptance_parts_dense(parts, 2, 4, full, {});
  EXPECT_EQ(*rows->rows, (std::vector<uint64_t>{1, 2, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(*rows->row_kinds, (std::vector<uint8_t>{1, 1, 0, 0}));  // TSID 5 is past the rows
  EXPECT_EQ(rows->full_dense, full);
  const std::vector<Weight> with_full = {Weight::all(), part};
  const auto all = materialize_acceptance_parts_dense(with_full, 2, 4, full, {});
  EXPECT_EQ(*all->row_kinds, (std::vector<uint8_t>{2, 2, 2, 2}));
  EXPECT_EQ(*all->rows, std::vector<uint64_t>(8, 0));
}

TEST(TsidInverse, DeferredOnlyForTheInverseOfATotalMap) {
  auto made = testing::constraint_from_zorv(testing::kZorvArithmeticGrammar, testing::vocab_of({"a"}));
  ASSERT_TRUE(made.has_value()) << made.error();
  Constraint& c = *made;
  const uint32_t states = c.tokenizer->num_states();
  ASSERT_GE(states, 2u);
  c.state_to_internal_tsid.assign(states, 0);
  c.state_to_internal_tsid[1] = 1;
  c.internal_tsid_to_states.clear();
  EXPECT_TRUE(can_defer_internal_tsid_inverse(c));
  std::vector<uint32_t> zeros;
  for (uint32_t s = 0; s < states; ++s) {
    if (s != 1) zeros.push_back(s);
  }
  c.internal_tsid_to_states = {zeros, {1}};
  EXPECT_TRUE(can_defer_internal_tsid_inverse(c));
  c.internal_tsid_to_states = {zeros, {1, 0}};
  EXPECT_FALSE(can_defer_internal_tsid_inverse(c));
  c.internal_tsid_to_states.clear();
  c.state_to_internal_tsid[0] = kUnmapped;
  EXPECT_FALSE(can_defer_internal_tsid_inverse(c));
}

// A possible-match run over TSIDs 3 to 5, where TSID 3 has no lexer states,
// TSID 4 has states 7 and 9, and TSID 5 is past the inverse.
TEST(SeedMasks, RunsOverTsidsWithAndWithoutStates) {
  auto made = testing::constraint_from_zorv(testing::kZorvArithmeticGrammar, testing::vocab_of({"a"}));
  ASSERT_TRUE(made.has_value()) << made.error();
  Constraint& c = *made;
  c.internal_token_to_tokens = {{0}, {}, {}};
  c.internal_tsid_to_states = {{0}, {1}, {2}, {}, {7, 9}};
  c.static_road().possible_matches[4] =
      Weight::from_uniform(3, 5, weight::TokenSet::single(1));
  c.static_road().seed_terminal_dense_fallback->sets[{1, 1}] = nullptr;
  build_seed_terminal_dense_masks(c, 1);
  const auto& seeds = c.static_road().seed_terminal_dense;
  std::set<std::pair<uint32_t, uint32_t>> keys;
  for (const auto& [k, words] : seeds) {
    keys.insert(k);
    EXPECT_EQ(*words, std::vector<uint64_t>{2});
  }
  EXPECT_EQ(keys, (std::set<std::pair<uint32_t, uint32_t>>{{7, 4}, {9, 4}, {5, 4}}));
  EXPECT_EQ(*c.static_road().seed_universe_dense, std::vector<uint64_t>{7});
  EXPECT_TRUE(c.static_road().seed_terminal_dense_fallback->sets.empty());
}

TEST(NonDwaWeights, MaterialisedFromThePool) {
  const std::vector<Weight> pool_weights = {Weight::from_uniform(0, 2, weight::TokenSet::single(4)),
                                            Weight::from_uniform(1, 1, weight::TokenSet::range(0, 9))};
  auto pool = weight::PackedRuntimeWeightPool::from_packed_bytes(weight::pack_pooled_weights(pool_weights));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  auto shared_pool = std::make_shared<const weight::PackedRuntimeWeightPool>(std::move(*pool));
  auto packed = std::make_shared<PackedNonDwaWeights>();
  packed->pool = shared_pool;
  packed->parser_top_accept = {{3, 1}};
  packed->parser_top_accept_parts = {{3, {0, 1}}};
  packed->possible_matches = {{2, 0}};
  Constraint c;
  c.static_road().packed_non_dwa_weights = packed;
  ASSERT_TRUE(materialize_non_dwa_weights_for_compilation(c).has_value());
  const auto& f = c.static_road();
  EXPECT_FALSE(f.packed_non_dwa_weights);
  EXPECT_EQ(f.parser_top_accept.at(3), pool_weights[1]);
  ASSERT_EQ(f.parser_top_accept_parts.at(3).size(), 2u);
  EXPECT_EQ(f.parser_top_accept_parts.at(3)[0], pool_weights[0]);
  EXPECT_EQ(f.possible_matches.at(2), pool_weights[0]);
  // An id past the pool: the maps before it stay replaced.
  auto bad = std::make_shared<PackedNonDwaWeights>(*packed);
  bad->parser_top_accept = {{5, 0}};
  bad->direct_regular_l1_complete_by_terminal = {{1, 7}};
  Constraint d;
  d.static_road().packed_non_dwa_weights = bad;
  const auto r = materialize_non_dwa_weights_for_compilation(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "packed non-DWA Weight id 7 is out of range");
  EXPECT_TRUE(d.static_road().parser_top_accept.contains(5));
  EXPECT_FALSE(d.static_road().packed_non_dwa_weights);
  // Nothing packed: nothing to do.
  EXPECT_TRUE(materialize_non_dwa_weights_for_compilation(d).has_value());
}

}  // namespace
}  // namespace zorvane::runtime

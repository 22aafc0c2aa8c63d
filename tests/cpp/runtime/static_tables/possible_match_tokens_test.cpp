// Which vocabulary tokens may still match a pending terminal: the bounded
// reachability proof over the tokenizer and the possible-match weights read
// through the runtime views and the token spaces.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/static_tables/static_tables_fixture.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/static_tables/runtime_views.hpp"
#include "zorvane/weight/weight_pool.hpp"

namespace zorvane::testing {
namespace {

using weight::RangeSet;
using weight::Weight;

// "word" needs six bytes, more than the longest token (three).
const char* const kGrammar = R"(
start s;
t word ::= 'abcdef';
t x ::= 'x';
nt s ::= word | x;
)";

struct Fixture {
  runtime::Constraint c;
  uint32_t word = 0, x = 0;
};

uint32_t terminal_named(const runtime::Constraint& c, const std::string& name) {
  const auto& names = c.terminal_display_names;
  auto it = std::find_if(names.begin(), names.end(), [&](const std::string& s) { return s.find(name) != std::string::npos; });
  EXPECT_NE(it, names.end()) << name;
  return static_cast<uint32_t>(it - names.begin());
}

// Tokens "a" "ab" "x" "abc" "zz" "y": internal 0 = {a, ab}, 1 = {x, zz},
// 2 = {abc}, 3 has no token, "y" is unmapped.
Fixture make_fixture() {
  auto c = constraint_from_zorv(kGrammar, vocab_of({"a", "ab", "x", "abc", "zz", "y"}));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  Fixture f{std::move(*c)};
  f.word = terminal_named(f.c, "word");
  f.x = terminal_named(f.c, "x");
  const std::vector<uint32_t> map = {0, 0, 1, 2, 1, kNoInternal};
  build_static_tables(f.c, map, 4, TableShape{});
  const uint32_t states = f.c.tokenizer->num_states();
  f.c.state_to_internal_tsid.resize(states);
  for (uint32_t s = 0; s < states; ++s) f.c.state_to_internal_tsid[s] = s;
  return f;
}

std::vector<uint32_t> visited(const runtime::Constraint& c, uint32_t state, uint32_t terminal, bool* complete) {
  std::vector<uint32_t> out;
  *complete = c.visit_possible_match_original_tokens(state, terminal, [&](uint32_t t) { out.push_back(t); });
  return out;
}

TEST(PossibleMatchTokens, IncompleteTablesAnswerNothingButPhaseOneStillProves) {
  Fixture f = make_fixture();
  bool complete = true;
  EXPECT_TRUE(visited(f.c, 0, f.x, &complete).empty());
  EXPECT_FALSE(complete);
  // Six bytes are out of reach of a three-byte token.
  EXPECT_EQ(f.c.possible_match_original_tokens_definitely_empty(0, f.word), std::optional<bool>(true));
  // 'x' is one byte away; the incomplete table cannot tell.
  EXPECT_EQ(f.c.possible_match_original_tokens_definitely_empty(0, f.x), std::nullopt);
  // A state past the tokenizer is impossible in phase one.
  EXPECT_EQ(f.c.possible_match_original_tokens_definitely_empty(100000, f.x), std::optional<bool>(true));
}

TEST(PossibleMatchTokens, WeightsMapBackToOriginalTokens) {
  Fixture f = make_fixture();
  auto& sr = f.c.static_road();
  sr.possible_matches_complete = true;
  // From TSID 0 (the start state) internal tokens 1 and 3 may match 'x'.
  sr.possible_matches[f.x] = Weight::from_per_tsid_token_sets(0, RangeSet::from_values({1, 3}));
  bool complete = false;
  EXPECT_EQ(visited(f.c, 0, f.x, &complete), (std::vector<uint32_t>{2, 4}));
  EXPECT_TRUE(complete);
  EXPECT_EQ(f.c.possible_match_original_tokens_definitely_empty(0, f.x), std::optional<bool>(false));
  // Only the internal token without vocabulary tokens: nothing public.
  sr.possible_matches[f.x] = Weight::from_per_tsid_token_sets(0, RangeSet::single(3));
  EXPECT_EQ(f.c.possible_match_original_tokens_definitely_empty(0, f.x), std::optional<bool>(true));
  // A terminal without a weight: complete and empty.
  sr.possible_matches.erase(f.x);
  EXPECT_TRUE(visited(f.c, 0, f.x, &complete).empty());
  EXPECT_TRUE(complete);
  EXPECT_EQ(f.c.possible_match_original_tokens_definitely_empty(0, f.x), std::optional<bool>(true));
}

TEST(PossibleMatchTokens, PackedPoolWeightsAndIdentityTokenSpaces) {
  Fixture f = make_fixture();
  auto& sr = f.c.static_road();
  sr.possible_matches_complete = true;
  // The packed pool takes precedence over the owned map.
  sr.possible_matches[f.x] = Weight::from_per_tsid_token_sets(0, RangeSet::single(0));
  const std::vector<Weight> ws = {Weight::from_per_tsid_token_sets(0, RangeSet::single(2))};
  auto packed = std::make_shared<runtime::PackedNonDwaWeights>();
  packed->pool = std::make_shared<const weight::PackedRuntimeWeightPool>(
      *weight::PackedRuntimeWeightPool::from_packed_bytes(weight::pack_pooled_weights(ws)));
  packed->possible_matches[f.x] = 0;
  sr.packed_non_dwa_weights = packed;
  bool complete = false;
  EXPECT_EQ(visited(f.c, 0, f.x, &complete), (std::vector<uint32_t>{3}));
  // Without a token map the visitor gets the internal ids themselves.
  f.c.original_token_to_internal.clear();
  runtime::Constraint copy = f.c;
  copy.internal_token_to_tokens.clear();
  EXPECT_EQ(visited(copy, 0, f.x, &complete), (std::vector<uint32_t>{2}));
}

}  // namespace
}  // namespace zorvane::testing

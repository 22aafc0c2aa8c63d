// Dense binary exclusion against the brute-force matcher, and its declines.
#include <gtest/gtest.h>

#include "product_oracle.hpp"
#include "zorvane/lexer/compiler/dense_binary_exclusion.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepted_groups;
using testing::expr_matches;

DFA single(const Expr& e) {
  std::vector<Expr> one{e.clone()};
  return build_regex_monolithic(one).dfa();
}

std::shared_ptr<const DFA> with_sink(bool start_is_sink) {
  DFA d = DFA::new_(2);
  d.ensure_group_capacity(1);
  for (int b = 0; b < 256; ++b) d.add_transition(1, static_cast<uint8_t>(b), 1);
  if (start_is_sink) {
    for (int b = 0; b < 256; ++b) d.add_transition(0, static_cast<uint8_t>(b), 0);
  } else {
    d.add_transition(0, 'a', 1);
  }
  return std::make_shared<const DFA>(std::move(d));
}

TEST(DenseExclusion, RandomPairsMatchBruteForce) {
  const U8Set bytes = U8Set::from_bytes({'a', 'b', 'c'});
  for (uint32_t seed = 300; seed < 380; ++seed) {
    testing::RandomExprGen gen(seed);
    Expr l = gen.gen(3);
    Expr r = gen.gen(3);
    auto out = build_dense_binary_exclusion_dfa(single(l), single(r), bytes);
    ASSERT_TRUE(out) << seed;
    ASSERT_EQ(out->num_groups(), 1u);
    EXPECT_EQ(out->group_id_to_u8set()[0], bytes);
    Expr want = Expr::exclude(l.clone(), r.clone());
    for (const std::string& s : all_strings("abc", 5)) {
      ASSERT_EQ(dfa_accepted_groups(*out, s).count(0) > 0, expr_matches(want, s))
          << "seed " << seed << " " << want.debug() << " \"" << s << "\"";
    }
    DFA recomputed = *out;
    recomputed.recompute_possible_futures();
    for (size_t s = 0; s < out->num_states(); ++s) {
      ASSERT_EQ(out->states()[s].possible_future_group_ids.contains(0),
                recomputed.states()[s].possible_future_group_ids.contains(0))
          << seed << " state " << s;
    }
  }
}

TEST(DenseExclusion, DeadSinkStarts) {
  DFA ab = single(Expr::u8seq("ab"));
  auto empty_left = build_dense_binary_exclusion_dfa(*with_sink(true), ab, U8Set::full());
  ASSERT_TRUE(empty_left);
  EXPECT_EQ(empty_left->num_states(), 1u);
  EXPECT_TRUE(empty_left->states()[0].finalizers.is_empty());
  EXPECT_EQ(empty_left->group_id_to_u8set()[0], U8Set::full());

  auto keep_left = build_dense_binary_exclusion_dfa(ab, *with_sink(true), U8Set::full());
  ASSERT_TRUE(keep_left);
  EXPECT_EQ(dfa_accepted_groups(*keep_left, "ab"), (std::set<uint64_t>{0}));
  EXPECT_TRUE(dfa_accepted_groups(*keep_left, "a").empty());

  auto nothing = build_dense_binary_exclusion_dfa(ab, ab, U8Set::full());
  ASSERT_TRUE(nothing);
  for (const auto& st : nothing->states()) {
    EXPECT_TRUE(st.finalizers.is_empty());
    EXPECT_TRUE(st.possible_future_group_ids.is_empty());
  }
}

TEST(DenseExclusion, Declines) {
  DFA ab = single(Expr::u8seq("ab"));
  DFA two = ab;
  two.ensure_group_capacity(2);
  DFA eps = ab;
  eps.add_epsilon_transition(0, 1);
  DFA none;
  none.ensure_group_capacity(1);
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(two, ab, U8Set::full()));
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(ab, eps, U8Set::full()));
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(ab, none, U8Set::full()));
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(none, ab, U8Set::full()));
}

}  // namespace
}  // namespace zorvane::lexer

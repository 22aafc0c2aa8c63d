// The partitioned terminal compile and the tokenizer build entries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "product_oracle.hpp"
#include "tbb/task_arena.h"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/partitioned_compile.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "test_support/json_terminals.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepted_groups;
using testing::expr_matches;

using test_support::ScopedEnv;

std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

TEST(TokenizerBuild, VirtualUnitRepeatTokenizerNeedsTheShape) {
  U8Set az = U8Set::from_range('a', 'z');
  auto one = [](Expr e) {
    std::vector<Expr> v;
    v.push_back(std::move(e));
    return v;
  };
  // One byte class repeated with an upper bound: a one-state tokenizer that
  // counts, keeping the expression as written (wrappers included).
  const Expr wrapped = Expr::shared(Expr::shared(Expr::repeat(Expr::u8class(az), 0, 4095)));
  for (const auto& in : {one(Expr::repeat(Expr::u8class(az), 0, 4095)), one(wrapped)}) {
    auto t = build_virtual_unit_repeat_tokenizer(in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->num_states(), 1u);
    EXPECT_EQ(t->num_terminals(), 1u);
    ASSERT_TRUE(t->virtual_unit_repeat());
    EXPECT_EQ(t->virtual_unit_repeat()->max(), 4095u);
    EXPECT_EQ(t->virtual_unit_repeat()->body(), az);
    EXPECT_EQ(t->exprs()->at(0), in[0]);
  }
  const std::vector<std::vector<Expr>> refused = {
      one(Expr::repeat(Expr::u8class(az), 3, 2)),
      one(Expr::repeat(Expr::u8class(az), 0, std::nullopt)),
      one(Expr::repeat(Expr::u8class(az), 0, 0)),
      one(Expr::repeat(Expr::u8class(az), 0, 2147483648ull)),
      one(Expr::repeat(Expr::u8seq("ab"), 0, 10)),
      {},
  };
  for (const auto& in : refused) EXPECT_FALSE(build_virtual_unit_repeat_tokenizer(in).has_value());
  std::vector<Expr> two;
  two.push_back(Expr::repeat(Expr::u8class(az), 0, 10));
  two.push_back(Expr::repeat(Expr::u8class(az), 0, 10));
  EXPECT_FALSE(build_virtual_unit_repeat_tokenizer(two).has_value());
}

TEST(PartitionedCompile, RandomPartitionsMatchBruteForce) {
  for (uint32_t seed = 500; seed < 560; ++seed) {
    testing::RandomExprGen gen(seed);
    std::vector<Expr> exprs;
    std::vector<uint32_t> parts;
    const int n = gen.pick_int(2, 5);
    for (int i = 0; i < n; ++i) {
      exprs.push_back(gen.gen(gen.pick_int(1, 3)));
      parts.push_back(static_cast<uint32_t>(gen.pick_int(0, 2)));
    }
    DFA dfa = build_regex_partitioned_with_adaptive(exprs, parts, false).dfa();
    ASSERT_EQ(dfa.num_groups(), exprs.size());
    for (const std::string& s : all_strings("abc", 4)) {
      auto got = dfa_accepted_groups(dfa, s);
      for (size_t g = 0; g < exprs.size(); ++g) {
        ASSERT_EQ(got.count(g) > 0, expr_matches(exprs[g], s))
            << "seed " << seed << " group " << g << " " << exprs[g].debug() << " \"" << s << "\"";
      }
    }
  }
}

TEST(PartitionedCompile, JoinLayout) {
  std::vector<Expr> exprs{Expr::u8seq("ab"), Expr::u8seq("c"), Expr::u8seq("ad")};
  std::vector<uint32_t> parts{2, 1, 2};
  DFA dfa = build_regex_partitioned_with_adaptive(exprs, parts, false).dfa();
  DFA p1 = build_regex_monolithic(std::vector<Expr>{exprs[1].clone()}).dfa();
  DFA p2 = build_regex_monolithic(std::vector<Expr>{exprs[0].clone(), exprs[2].clone()}).dfa();
  ASSERT_EQ(dfa.num_states(), 1 + p1.num_states() + p2.num_states());
  EXPECT_EQ(dfa.states()[0].epsilon_targets,
            (std::vector<uint32_t>{1, static_cast<uint32_t>(1 + p1.num_states())}));
  EXPECT_TRUE(dfa.states()[0].transitions.empty());
  EXPECT_TRUE(dfa.states()[0].finalizers.is_empty());
  EXPECT_EQ(dfa.states()[0].possible_future_group_ids, BitSet::all(3));
  EXPECT_EQ(dfa.group_id_to_u8set()[1], U8Set::from_bytes({'c'}));
  EXPECT_EQ(dfa_accepted_groups(dfa, "ad"), (std::set<uint64_t>{2}));
  // The standalone join of the same components gives the same automaton.
  std::vector<LexerComponent> comps;
  comps.push_back(LexerComponent{{1}, p1, false});
  comps.push_back(LexerComponent{{0, 2}, p2, false});
  EXPECT_EQ(combine_lexer_components_under_epsilon_root(std::move(comps), 3), dfa);
}

TEST(PartitionedCompile, OnePartitionIsOnePlan) {
  std::vector<Expr> exprs{Expr::u8seq("ab"), Expr::u8seq("a"), parse_regex("[a-c]+", false)};
  std::vector<std::string> labels{"x", "y", "z"};
  std::vector<uint32_t> parts{7, 7, 7};
  DFA a;
  std::string err;
  {
    ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TIMING", "1");
    ::testing::internal::CaptureStderr();
    a = build_regex_partitioned_with_profile_labels_and_adaptive(exprs, labels, parts, false).dfa();
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err.find("partition"), std::string::npos) << err;
  EXPECT_EQ(a, build_regex_with_profile_labels(exprs, labels).dfa());
}

TEST(PartitionedCompile, ContractViolations) {
  std::vector<Expr> exprs{Expr::u8seq("a"), Expr::u8seq("b"), Expr::u8seq("c")};
  std::vector<uint32_t> short_parts{0, 1};
  EXPECT_NE(invariant_message([&] { build_regex_partitioned_with_adaptive(exprs, short_parts, false); })
                .find("one lexer partition id is required per terminal"),
            std::string::npos);
  std::vector<uint32_t> parts{0, 0, 1};
  ResidualIsolationClasses ok{4, 4, std::nullopt};
  EXPECT_EQ(build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, parts, ok, false)
                .dfa()
                .num_groups(),
            3u);
  ResidualIsolationClasses distinct{4, 5, std::nullopt};
  EXPECT_NE(invariant_message([&] {
              build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, parts, distinct,
                                                                           false);
            }).find("one lexer partition cannot contain distinct protected residual classes"),
            std::string::npos);
  ResidualIsolationClasses mixed{4, std::nullopt, std::nullopt};
  EXPECT_EQ(invariant_message([&] {
              build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, parts, mixed,
                                                                           false);
            }),
            "one lexer partition cannot mix protected and unprotected residual coordinates");
  std::vector<std::string> labels{"a"};
  EXPECT_NE(invariant_message([&] {
              build_regex_partitioned_with_profile_labels_and_adaptive(exprs, labels, parts, false);
            }).find("one profile label is required per terminal"),
            std::string::npos);
}

TEST(PartitionedCompile, AdaptiveSwitch) {
  {
    ScopedEnv depth("ZORVANE_ADAPTIVE_LEXER_MAX_DEPTH", "");
    EXPECT_TRUE(adaptive_lexer_enabled());
  }
  EXPECT_FALSE(adaptive_lexer_enabled());
  {
    ScopedEnv on("ZORVANE_LEXER_ADAPTIVE", "  YES ");
    EXPECT_TRUE(adaptive_lexer_enabled());
  }
  {
    ScopedEnv bad("ZORVANE_LEXER_ADAPTIVE", "2");
    EXPECT_EQ(invariant_message([] { adaptive_lexer_enabled(); }),
              "invalid ZORVANE_LEXER_ADAPTIVE=\"2\"; expected one of 1/0, true/false, yes/no, or "
              "on/off");
  }
  {
    ScopedEnv limit("ZORVANE_ADAPTIVE_LEXER_MAX_STATES", "0");
    EXPECT_EQ(adaptive_lexer_state_limit(), 32768u);
  }
  {
    ScopedEnv limit("ZORVANE_ADAPTIVE_LEXER_MAX_STATES", "+500");
    EXPECT_EQ(adaptive_lexer_state_limit(), 500u);
  }
  {
    ScopedEnv over("ZORVANE_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES", "0");
    EXPECT_EQ(adaptive_lexer_bounded_overhead_states(), 0u);
  }
  // Adaptive on: the union attempt declines, the components stay joined.
  std::vector<Expr> exprs{Expr::u8seq("a"), Expr::u8seq("b")};
  std::vector<uint32_t> parts{0, 1};
  DFA adaptive = build_regex_partitioned_with_adaptive(exprs, parts, true).dfa();
  EXPECT_EQ(adaptive, build_regex_partitioned_with_adaptive(exprs, parts, false).dfa());
}

// A JSON lexer: strings with escapes, numbers, literals, whitespace and
// punctuation.
using test_support::json_terminals;

TEST(PartitionedCompile, JsonLexerSerialAndParallelAgree) {
  auto exprs = json_terminals();
  std::vector<uint32_t> parts{0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 4, 4};
  DFA parallel = build_regex_partitioned_with_adaptive(exprs, parts, false).dfa();
  DFA serial;
  tbb::task_arena one(1);
  one.execute([&] { serial = build_regex_partitioned_with_adaptive(exprs, parts, false).dfa(); });
  EXPECT_EQ(serial, parallel);
  EXPECT_EQ(build_regex_monolithic(exprs).dfa(), build_regex_monolithic(exprs).dfa());

  struct Case {
    const char* text;
    int terminal;  // -1: no terminal
  };
  const Case cases[] = {
      {R"("")", 0},           {R"("a\"b\\c")", 0},   {R"("\u00e9x")", 0}, {R"("\u00g9")", -1},
      {"\"a\nb\"", -1},       {R"("\q")", -1},       {"-0.5e+10", 1},     {"0", 1},
      {"012", -1},            {"1.", -1},            {"true", 2},         {"false", 3},
      {"null", 4},            {"nul", -1},           {" \t\r\n", 5},      {"{", 6},
      {"]", 9},               {":", 10},             {",", 11},
  };
  for (const Case& c : cases) {
    auto got = dfa_accepted_groups(parallel, c.text);
    if (c.terminal < 0) {
      EXPECT_TRUE(got.empty()) << c.text;
    } else {
      EXPECT_EQ(got, (std::set<uint64_t>{static_cast<uint64_t>(c.terminal)})) << c.text;
    }
  }
  Regex regex(parallel);
  EXPECT_EQ(regex.num_transitions(), parallel.transition_count());
  auto shared = std::make_shared<const std::vector<Expr>>(exprs);
  Tokenizer tok = std::move(regex).into_tokenizer(12, shared);
  EXPECT_EQ(tok.num_terminals(), 12u);
  EXPECT_EQ(tok.dfa(), parallel);
}

}  // namespace
}  // namespace zorvane::lexer

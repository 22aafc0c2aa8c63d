// First-transition factoring, the literal-row state quotient and the
// driver's pair and row diagnostics. Factoring must never change the classes:
// every factored run equals the reference and the unfactored driver.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "terminal_dwa/vocab_equivalence/class_sets.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/first_transition_factor.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/literal_row_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/pair_verification.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::tokenizer_of;
using terminal_dwa::testing::refines;
using test_support::ScopedEnv;
using Classes = std::set<std::vector<size_t>>;

std::vector<size_t> all_states(const TokenizerView& v) {
  std::vector<size_t> s(v.num_states());
  std::iota(s.begin(), s.end(), size_t{0});
  return s;
}

Classes run(const TokenizerView& view, const std::vector<std::string>& tokens, const std::vector<size_t>& states,
            uint8_t factor_mode, const FactorStateRefiner* refiner = nullptr, bool factor_only = false) {
  const std::vector<std::string_view> v(tokens.begin(), tokens.end());
  VocabEquivalenceOptions options;
  options.factor_mode = factor_mode;
  options.factor_state_refiner = refiner;
  options.factor_only = factor_only;
  return find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, v, states, {}, options).classes;
}

std::vector<std::string> non_empty(std::vector<std::string> tokens) {
  std::erase(tokens, std::string());
  return tokens;
}

std::string fail_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}


std::vector<std::string> load_gpt2() { return non_empty(terminal_dwa::testing::gpt2_tokens()); }

// Forced factoring, with and without the strict reference, equals the
// reference on each grammar; the preliminary classes alone only ever refine it.
TEST(FirstTransitionFactor, ForcedFactoringKeepsTheClassesOnGrammars) {
  for (const auto& gc : grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const auto tok = tokenizer_of(gc.terminals);
    const TokenizerView view = FlatDfa::from_tokenizer(tok);
    const auto states = all_states(view);
    const auto tokens = non_empty(gc.vocab);
    const Classes expected = terminal_dwa::testing::oracle_token_classes(view, tokens, states, nullptr);
    EXPECT_EQ(run(view, tokens, states, 2), expected);
    EXPECT_TRUE(refines(run(view, tokens, states, 2, nullptr, true), expected));
    ScopedEnv strict("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE", "1");
    EXPECT_EQ(run(view, tokens, states, 2), expected);
  }
}

// The GPT-2 vocabulary on the JSON lexer: automatic and forced factoring,
// sequential, parallel and chunked buckets, and the final single batch all
// give the unfactored classes.
TEST(FirstTransitionFactor, Gpt2ClassesDoNotDependOnHowTheBucketsRun) {
  const auto vocab = load_gpt2();
  if (vocab.empty()) GTEST_SKIP() << "gpt2 vocabulary not present";
  const auto tok = tokenizer_of(grammar_cases()[0].terminals);
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const auto states = all_states(view);
  const Classes plain = run(view, vocab, states, 0);
  EXPECT_EQ(run(view, vocab, states, 1), plain);
  EXPECT_EQ(run(view, vocab, states, 2), plain);
  {
    ScopedEnv seq("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "off");
    EXPECT_EQ(run(view, vocab, states, 2), plain);
  }
  {
    ScopedEnv par("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "1");
    ScopedEnv chunk("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", "100");
    ScopedEnv work("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", "0");
    ScopedEnv profile("ZORVANE_PROFILE_VOCAB_FACTOR_TOKEN_SPLIT", "1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(view, vocab, states, 2), plain);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[zorvane/profile][vocab_first_transition_factor_token_split] buckets="), std::string::npos)
        << err;
    EXPECT_NE(err.find(" chunk_size=100 min_work=0"), std::string::npos) << err;
  }
  ScopedEnv single("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH", "1");
  EXPECT_EQ(run(view, vocab, states, 2), plain);
}

// The plan's refusals and its shape.
TEST(FirstTransitionFactor, PlanCases) {
  const auto tok = tokenizer_of(grammar_cases()[2].terminals);  // keywords
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const Dfa dfa = build_dfa_with_group_filter(view, {}, nullptr, std::nullopt, nullptr);
  const auto states = all_states(view);
  ScratchPool pool;
  auto plan_of = [&](const std::vector<std::string>& tokens, const std::vector<size_t>& st) {
    const std::vector<std::string_view> v(tokens.begin(), tokens.end());
    return try_first_transition_factor_plan(dfa, v, st, token_indices_in_lexical_order(v), pool, false, 2);
  };
  EXPECT_FALSE(plan_of({"ab", "ac"}, {view.start}));                         // one state
  EXPECT_FALSE(plan_of({"ab"}, states));                                     // one token
  EXPECT_FALSE(plan_of({"ab", "ac", ""}, states));                           // an empty token
  EXPECT_FALSE(plan_of({"a", "1", " ", "="}, states));                       // no bucket of two
  EXPECT_FALSE(plan_of({"xa", "x1"}, states));                               // no class of two
  const auto plan = plan_of({"xy", "1", "xz", "x1", "xq"}, states);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->classes, (std::vector<std::vector<size_t>>{{0, 2, 4}, {1}, {3}}));
  EXPECT_EQ(plan->representatives, (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(plan->class_of_representative[3], 2u);
  EXPECT_EQ(plan->class_of_representative[2], kDeadMarker);
  EXPECT_EQ(plan->semantic_buckets, 2u);
  // Automatic mode refuses a plan that saves too little; an explicit ratio
  // above the plan's lets it through, and a bad value falls back.
  const std::vector<std::string> tokens = {"xy", "1", "xz", "x1", "xq"};
  const std::vector<std::string_view> v(tokens.begin(), tokens.end());
  const auto order = token_indices_in_lexical_order(v);
  EXPECT_FALSE(try_first_transition_factor_plan(dfa, v, states, order, pool, false, 1));
  {
    ScopedEnv ratio("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", "2.5");
    EXPECT_TRUE(try_first_transition_factor_plan(dfa, v, states, order, pool, false, 1));
  }
  for (const char* bad : {"0", "-1", "inf", "abc"}) {
    ScopedEnv ratio("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", bad);
    EXPECT_FALSE(first_transition_factor_max_work_ratio_override()) << bad;
  }
  // The minimum bucket size: "1" acts as 2, "+5" as 5, "-5" as the default.
  for (const auto& [value, expected] :
       std::vector<std::pair<const char*, size_t>>{{"1", 2}, {"+5", 5}, {"-5", 2}}) {
    ScopedEnv min("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", value);
    EXPECT_EQ(first_transition_factor_min_bucket_tokens(), expected) << value;
  }
  ScopedEnv min("ZORVANE_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", "5");
  EXPECT_FALSE(plan_of(tokens, states));
  const std::optional<std::vector<size_t>> none;
  EXPECT_EQ(fail_text([&] { try_first_transition_factor_plan(dfa, v, states, none, pool, false, 2); }),
            "first-transition factorization requires lexical token order");
}

// The caller's state reduction keeps the first state of each class id; a
// refiner that names no state stops the driver.
TEST(FirstTransitionFactor, FactorStateRefiner) {
  const auto& gc = grammar_cases()[1];  // arithmetic
  const auto tok = tokenizer_of(gc.terminals);
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const auto states = all_states(view);
  const auto tokens = non_empty(gc.vocab);
  const Classes plain = run(view, tokens, states, 0);
  size_t calls = 0;
  const FactorStateRefiner identity = [&](std::span<const size_t>) {
    ++calls;
    std::vector<size_t> ids(states.size());
    std::iota(ids.begin(), ids.end(), size_t{0});
    return ids;
  };
  EXPECT_EQ(run(view, tokens, states, 2, &identity), plain);
  EXPECT_EQ(calls, 1u);
  const FactorStateRefiner empty = [](std::span<const size_t>) { return std::vector<size_t>{}; };
  EXPECT_EQ(fail_text([&] { run(view, tokens, states, 2, &empty); }),
            "factor state refinement returned no authority states");
  const FactorStateRefiner too_long = [&](std::span<const size_t>) {
    std::vector<size_t> ids(states.size() + 1, 0);
    ids[states.size()] = 1;
    return ids;
  };
  EXPECT_EQ(fail_text([&] { run(view, tokens, states, 2, &too_long); }),
            fmt::format("factor state authority position {} exceeds input state count {}", states.size(),
                        states.size()));
}

// A hand-made analysis DFA: three byte classes (class 0 for 'a', 1 for 'b',
// 2 for the rest), states 0..5.
Dfa small_dfa(const std::vector<std::vector<uint32_t>>& rows, const std::vector<uint8_t>& dead,
              const std::vector<GroupList>& finals) {
  Dfa d;
  d.num_states = rows.size();
  d.byte_class.fill(2);
  d.byte_class['a'] = 0;
  d.byte_class['b'] = 1;
  auto table = std::make_shared<std::vector<uint32_t>>(3 * rows.size(), kNoTransition);
  for (size_t s = 0; s < rows.size(); ++s) {
    for (size_t c = 0; c < 3; ++c) (*table)[c * rows.size() + s] = rows[s][c];
  }
  d.transitions_by_class = table;
  d.dead_end = dead;
  d.finalizers = finals;
  d.possible_future_group_ids.assign(rows.size(), GroupList{});
  return d;
}

TEST(LiteralRowQuotient, Cases) {
  constexpr uint32_t X = kNoTransition;
  // States 1 and 2 differ only on the inactive class 2; 3 and 4 go to 1 and
  // 2 on 'a', equal after the literal pass; 5 is a dead end with junk rows.
  const Dfa d = small_dfa({{1, 3, X}, {0, X, 1}, {0, X, 2}, {1, X, X}, {2, X, X}, {4, 4, 4}},
                          {0, 0, 0, 0, 0, 1}, {{}, {7}, {7}, {}, {}, {}});
  const std::vector<uint8_t> active = {1, 1, 0};
  auto q = exact_literal_state_row_quotient(d, active, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->class_of_state, (std::vector<uint32_t>{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(q->representative, (std::vector<size_t>{0, 1, 3, 5}));
  {
    ScopedEnv none("ZORVANE_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", " 0 ");
    q = exact_literal_state_row_quotient(d, active, false);
    EXPECT_EQ(q->class_of_state, (std::vector<uint32_t>{0, 1, 1, 2, 3, 4}));
  }
  for (const char* one : {"7", "+1", "abc", ""}) {
    ScopedEnv rounds("ZORVANE_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", one);
    EXPECT_EQ(exact_literal_state_row_quotient(d, active, false)->representative.size(), 4u) << one;
  }
  // No active class: classes are the output labels.
  q = exact_literal_state_row_quotient(d, std::vector<uint8_t>{0, 0, 0}, false);
  EXPECT_EQ(q->class_of_state, (std::vector<uint32_t>{0, 1, 1, 0, 0, 2}));
  // A list of the wrong length gives nothing; one state gives one class.
  EXPECT_FALSE(exact_literal_state_row_quotient(d, std::vector<uint8_t>{1, 1}, false));
  const Dfa one = small_dfa({{0, 0, 0}}, {0}, {{}});
  EXPECT_EQ(exact_literal_state_row_quotient(one, active, false)->representative, std::vector<size_t>{0});
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  exact_literal_state_row_quotient(d, active, true);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[zorvane/profile][vocab_literal_row_quotient_detail] states=6 output_labels=3 "
                       "byte_classes=3 active_byte_classes=2 literal_classes=5 classes=4 coarsening_rounds=1 "
                       "labels_ms=",
                       0),
            0u)
      << line;
}

// Pair verification and the row certificate print their lines and leave the
// classes alone.
TEST(VocabDiagnostics, PairVerificationAndRowCertificate) {
  const auto tok = tokenizer_of({"a+", "b"});
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const auto states = all_states(view);
  const std::vector<std::string> tokens = {"a", "aa", "b"};
  const Classes plain = run(view, tokens, states, 0);
  auto lines_for = [&](const char* pair) {
    ScopedEnv env("ZORVANE_VOCAB_VERIFY_TOKEN_PAIR", pair);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(view, tokens, states, 0), plain);
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_NE(lines_for(" 0 , +0").find(fmt::format("left=0 right=0 result=equivalent states={}", states.size())),
            std::string::npos);
  EXPECT_NE(lines_for("3,0").find(fmt::format("left=3 right=0 result=invalid states={} total_ms=0.000",
                                              states.size())),
            std::string::npos);
  EXPECT_NE(lines_for("0,2").find("left=0 right=2 result=different witness_state="), std::string::npos);
  for (const char* bad : {"0;1", "0,1,", "-1,0", "0", "", "+,1"}) EXPECT_EQ(lines_for(bad), "") << bad;

  ScopedEnv from_classes("ZORVANE_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES", "yes");
  ::testing::internal::CaptureStderr();
  run(view, tokens, states, 0);
  const std::string both = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(both.find("left=0 right=1 result=equivalent"), std::string::npos) << both;
  EXPECT_NE(both.find("left=0 right=2 result=different"), std::string::npos) << both;

  const Dfa dfa = build_dfa_with_group_filter(view, {}, nullptr, std::nullopt, nullptr);
  const std::vector<std::string_view> v(tokens.begin(), tokens.end());
  const std::vector<std::vector<size_t>> classes(plain.begin(), plain.end());
  ::testing::internal::CaptureStderr();
  run_vocab_row_cert_diag(dfa, v, {}, 4, dfa.num_groups, classes);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[zorvane/profile][vocab_row_cert_diag] states=0 rep_tokens=2 row_classes=0 reduction_pct=0.00 "
                "largest_block=0 singleton_rows=0 total_ms=",
                0),
            0u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence::fast

// Fork-join helper, build trace and the dynamic road's schedule decisions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/dynamic_road/dynamic_compile.hpp"
#include "zorvane/compiler/dynamic_road/macro_join.hpp"
#include "zorvane/compiler/dynamic_road/remainder_trace.hpp"

namespace zorvane::compiler {
namespace {

using test_support::ScopedEnv;

// The trace switch is read once per process: each trace test sets it first
// (ctest runs every test in its own process).
TEST(RemainderTrace, NestedSpansAndExplicitParentWrittenAtSessionEnd) {
  ScopedEnv on("ZORVANE_TRACE_BUILD_REMAINDER", " TRUE ");
  ASSERT_TRUE(remainder_trace::enabled());
  testing::internal::CaptureStderr();
  uint64_t outer_id = 0;
  {
    remainder_trace::Session session("test.session");
    {
      remainder_trace::Span outer("test.outer");
      outer_id = outer.id();
      { remainder_trace::Span inner("test.inner"); }
      std::thread([&] {
        remainder_trace::Span worker("test.worker", outer_id);
        EXPECT_EQ(remainder_trace::current_span(), worker.id());
      }).join();
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // (id, parent, label) of every event line, in output order.
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  size_t pos = 0;
  while (pos < err.size()) {
    const size_t end = err.find('\n', pos);
    const std::string line = err.substr(pos, end - pos);
    pos = end == std::string::npos ? err.size() : end + 1;
    if (line.rfind("[zorvane-build-event] pid=", 0) != 0) continue;
    auto field = [&](const std::string& key) {
      const size_t at = line.find(" " + key + "=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + key.size() + 2;
      return line.substr(from, line.find(' ', from) - from);
    };
    EXPECT_FALSE(field("native_thread").empty());
    EXPECT_FALSE(field("runtime_thread").empty());
    EXPECT_FALSE(field("begin_ns").empty());
    rows.emplace_back(field("id"), field("parent"), field("label"));
  }
  ASSERT_EQ(rows.size(), 4u) << err;
  EXPECT_EQ(std::get<2>(rows[0]), "test.session");
  EXPECT_EQ(std::get<1>(rows[0]), "-");
  EXPECT_EQ(std::get<2>(rows[1]), "test.outer");
  EXPECT_EQ(std::get<1>(rows[1]), std::get<0>(rows[0]));
  EXPECT_EQ(std::get<2>(rows[2]), "test.inner");
  EXPECT_EQ(std::get<1>(rows[2]), std::to_string(outer_id));
  EXPECT_EQ(std::get<2>(rows[3]), "test.worker");
  EXPECT_EQ(std::get<1>(rows[3]), std::to_string(outer_id));
  EXPECT_FALSE(remainder_trace::current_span().has_value());
}

TEST(RemainderTrace, OverlappingSessionsFlushAtTheLast) {
  ScopedEnv on("ZORVANE_TRACE_BUILD_REMAINDER", "1");
  ASSERT_TRUE(remainder_trace::enabled());
  testing::internal::CaptureStderr();
  auto first = std::make_unique<remainder_trace::Session>("test.first");
  {
    remainder_trace::Session second("test.second");
    first.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("label=test.first"), std::string::npos);
  EXPECT_NE(err.find("label=test.second"), std::string::npos);
}

TEST(RemainderTrace, SwitchWords) {
  EXPECT_TRUE(remainder_trace::trace_switch_from(" TRUE "));
  EXPECT_TRUE(remainder_trace::trace_switch_from("on"));
  for (const char* off : {"0", "off", "2", ""}) EXPECT_FALSE(remainder_trace::trace_switch_from(off)) << off;
  EXPECT_FALSE(remainder_trace::trace_switch_from(std::nullopt));
}

TEST(MacroJoin, SequentialWhenDisabledReportsOneLinePerFanOut) {
  ScopedEnv off("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
  testing::internal::CaptureStderr();
  const std::thread::id caller = std::this_thread::get_id();
  auto [a, bc] = macro_join("outer_fan", [&] { return std::this_thread::get_id() == caller; },
                            [&] {
                              return macro_join_if(true, "inner_fan", [] { return 1; }, [] { return 2; });
                            });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a);
  EXPECT_EQ(bc, std::make_pair(1, 2));
  const size_t inner = err.find("[zorvane/profile][macro_fanout] label=inner_fan count=2");
  const size_t outer = err.find("[zorvane/profile][macro_fanout] label=outer_fan count=2");
  ASSERT_NE(inner, std::string::npos) << err;
  ASSERT_NE(outer, std::string::npos) << err;
  EXPECT_LT(inner, outer);
}

TEST(MacroJoin, ParallelFormPrintsNothingAndJoinsBothSides) {
  for (const char* value : {"0", "no", "off", "false", ""}) {
    ScopedEnv off("ZORVANE_DISABLE_MACRO_PARALLELISM", value);
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
    testing::internal::CaptureStderr();
    auto [a, b] = macro_join("fan", [] { return Result<int>(std::unexpected(Error::compilation("left"))); },
                             [] { return 7; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << value;
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(b, 7);
  }
  // Not parallel by request: sequential, and silent with the switch unset.
  testing::internal::CaptureStderr();
  auto [x, y] = macro_join_if(false, "fan", [] { return 1; }, [] { return 2; });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(x + y, 3);
}

TEST(MacroJoin, StopOnOneSideIsRethrownAfterBothEnd) {
  bool right_ran = false;
  EXPECT_THROW(macro_join("fan", []() -> int { throw std::runtime_error("stop"); },
                          [&] {
                            right_ran = true;
                            return 0;
                          }),
               std::runtime_error);
  // The right side either ran on another worker or by the caller before the
  // rethrow; either way it has finished.
  EXPECT_TRUE(right_ran);
}

grammar::GrammarDef literal_grammar(size_t rules, std::vector<std::string> literals) {
  grammar::GrammarDef g;
  for (size_t i = 0; i < literals.size(); ++i) {
    g.terminals.push_back(grammar::Terminal::literal(static_cast<uint32_t>(i),
                                                     std::vector<uint8_t>(literals[i].begin(), literals[i].end())));
  }
  // A chain S0 -> t0 S1 | t0, S1 -> ..., so every rule is reachable.
  for (size_t r = 0; r < rules; ++r) {
    grammar::Rule rule;
    rule.lhs = static_cast<uint32_t>(r / 2);
    rule.rhs.push_back(grammar::Symbol::terminal(0));
    if (r % 2 == 0 && r / 2 + 1 < (rules + 1) / 2) rule.rhs.push_back(grammar::Symbol::nonterminal(r / 2 + 1));
    g.rules.push_back(rule);
  }
  return g;
}

TEST(DynamicSchedule, EarlyOverlapChoice) {
  EXPECT_FALSE(early_overlap_selected(literal_grammar(64, {"a", "b"})));
  EXPECT_TRUE(early_overlap_selected(literal_grammar(65, {"a", "b"})));
  {
    ScopedEnv off("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
    EXPECT_FALSE(early_overlap_selected(literal_grammar(65, {"a"})));
  }
  for (const char* v : {"yes", " TRUE ", "1", "On"}) {
    ScopedEnv d("ZORVANE_DISABLE_DYNAMIC_EARLY_OVERLAP", v);
    EXPECT_FALSE(early_overlap_selected(literal_grammar(65, {"a"}))) << v;
  }
  for (const char* v : {"0", "no", "2"}) {
    ScopedEnv d("ZORVANE_DISABLE_DYNAMIC_EARLY_OVERLAP", v);
    EXPECT_TRUE(early_overlap_selected(literal_grammar(65, {"a"}))) << v;
  }
  {
    ScopedEnv q("ZORVANE_PROFILE_DYNAMIC_MASK_QUOTIENT", "");
    EXPECT_FALSE(early_overlap_selected(literal_grammar(65, {"a"})));
  }
  grammar::GrammarDef direct = literal_grammar(65, {"a"});
  direct.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  EXPECT_FALSE(early_overlap_selected(direct));
}

TEST(DynamicSchedule, LiteralBudgetBoundary) {
  EXPECT_FALSE(terminals_fit_early_overlap_budget(literal_grammar(1, {std::string(65535, 'a')})));
  EXPECT_TRUE(terminals_fit_early_overlap_budget(literal_grammar(1, {std::string(65534, 'a')})));
  // A literal whose length + 1 equals what remains exhausts it.
  EXPECT_FALSE(terminals_fit_early_overlap_budget(literal_grammar(1, {std::string(100, 'a'), std::string(65434, 'b')})));
  EXPECT_TRUE(terminals_fit_early_overlap_budget(literal_grammar(1, {std::string(100, 'a'), std::string(65433, 'b')})));
}

TEST(DynamicSchedule, ExpressionCost) {
  using lexer::Expr;
  const Expr e = Expr::seq({Expr::u8seq("abc"), Expr::repeat(Expr::u8class(lexer::U8Set()), 0, 3)});
  // seq 1 + "abc" 4 + repeat 1 + class 1 = 7.
  size_t budget = 100;
  EXPECT_FALSE(consume_early_overlap_cost(e, budget));
  EXPECT_EQ(budget, 93u);
  size_t exact = 1;  // the root costs 1: at least the budget
  EXPECT_TRUE(consume_early_overlap_cost(e, exact));
  EXPECT_EQ(exact, 0u);
  size_t zero = 0;
  EXPECT_TRUE(consume_early_overlap_cost(Expr::epsilon(), zero));
  // Deep trees do not recurse.
  Expr deep = Expr::u8seq("x");
  for (int i = 0; i < 100000; ++i) deep = Expr::repeat(std::move(deep), 0, 1);
  size_t big = 1000000;
  EXPECT_FALSE(consume_early_overlap_cost(deep, big));
}

TEST(DynamicSchedule, TinySingleThread) {
  constexpr u128 kMax = ~u128{0};
  struct Case {
    bool tiny, prefactored, large;
    u128 total, max;
    bool expected;
  };
  for (const Case& c : {Case{true, true, false, 4096, 2048, true}, Case{true, true, false, 4097, 2048, false},
                        Case{true, true, false, 4096, 2049, false}, Case{true, true, true, 10, 10, false},
                        Case{false, true, false, 1, 1, false}, Case{true, true, false, 0, 0, true},
                        Case{true, false, false, kMax, kMax, false}}) {
    EXPECT_EQ(tiny_single_thread_decision(c.tiny, c.prefactored, c.large, c.total, c.max), c.expected);
  }
  EXPECT_TRUE(dynamic_grammar_is_tiny(literal_grammar(64, std::vector<std::string>(16, "a"))));
  EXPECT_FALSE(dynamic_grammar_is_tiny(literal_grammar(65, {"a"})));
  EXPECT_FALSE(dynamic_grammar_is_tiny(literal_grammar(1, std::vector<std::string>(17, "a"))));
  grammar::GrammarDef direct = literal_grammar(1, {"a"});
  direct.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  direct.direct_regular_automaton->states.resize(64);
  EXPECT_TRUE(dynamic_grammar_is_tiny(direct));
  direct.direct_regular_automaton->states.resize(65);
  EXPECT_FALSE(dynamic_grammar_is_tiny(direct));
}

}  // namespace
}  // namespace zorvane::compiler

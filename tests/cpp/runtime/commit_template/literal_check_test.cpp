// The opt-in literal check of template advances: verdicts (semantic
// comparison, accumulators included), the mismatch dump and the trace lines.
// The switch is read once per process; these tests turn it on (with an empty
// value) and no other test of this binary reads it.
#include "zorvane/runtime/commit_template/literal_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "finite_automata/label_test_support.hpp"
#include "template_fixture.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::runtime::commit::template_programs::template_advance {
namespace {

using finite_automata::unweighted_u32::testing::invariant_message;
using testing::make_dfa;
using testing::push_label;
using G = glr::LeveledGSS<glr::TerminalsDisallowed>;
using TD = glr::TerminalsDisallowed;

void enable_check() {
  static test_support::ScopedEnv on("ZORVANE_DIAG_TEMPLATE_LITERAL", "");
  ASSERT_TRUE(literal_check_enabled());
}

// Reads top 7 and pushes 8; pops any top and accepts.
artifact::CommitTemplateDfas read_push_or_pop() {
  artifact::CommitTemplateDfas t;
  t.pop = make_dfa(2, {1}, {{0, 0x7FFFFFFE, 1}});
  t.read = make_dfa(2, {}, {{0, 7, 1}});
  t.push = make_dfa(2, {1}, {{0, push_label(8), 1}});
  t.pop_to_read = {0u, std::nullopt};
  t.read_to_push = {std::nullopt, 0u};
  return t;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const TD kA = TD::from_inline_pairs({{1, 1}});
const TD kB = TD::from_inline_pairs({{2, 2}});

TEST(LiteralCheck, LiteralRunOfEachStack) {
  const auto out = detail::literal_outputs(read_push_or_pop(), {{{1, 7}, kA}, {{2, 5}, kB}, {{}, kB}}, 100);
  ASSERT_TRUE(out);
  // Last in, first out: the READ run of a stack ends before its POP run.
  const std::vector<G::Stack> want = {{{1, 7, 8}, kA}, {{1}, kA}, {{2}, kB}};
  EXPECT_EQ(*out, want);
  EXPECT_FALSE(detail::literal_outputs(read_push_or_pop(), {{{1, 7}, kA}}, 3));
}

TEST(LiteralCheck, PassesOnEqualStacksInAnyShapeAndFailsOtherwise) {
  enable_check();
  const std::string dump = ::testing::TempDir() + "literal_dump.json";
  test_support::ScopedEnv path("ZORVANE_DIAG_TEMPLATE_LITERAL_PATH", dump.c_str());
  const auto t = read_push_or_pop();
  const G input = G::from_stacks({{{1, 7}, kA}, {{2, 7}, kB}});
  // Built stack by stack rather than by sharing: the same stacks pass.
  G right = G::merge(G::from_stacks({{{1}, kA}, {{1, 7, 8}, kA}}), G::from_stacks({{{2}, kB}, {{2, 7, 8}, kB}}));
  EXPECT_EQ(invariant_message([&] { debug_validate_template_output(t, input, right, 5); }), "<no failure>");

  struct Case {
    const char* name;
    G output;
  };
  const std::vector<Case> wrong = {
      {"stack missing", G::from_stacks({{{1}, kA}, {{1, 7, 8}, kA}, {{2}, kB}})},
      {"accumulator swapped", G::from_stacks({{{1}, kB}, {{1, 7, 8}, kA}, {{2}, kA}, {{2, 7, 8}, kB}})},
      {"empty", G()},
  };
  for (const auto& c : wrong) {
    std::remove(dump.c_str());
    EXPECT_EQ(invariant_message([&] { debug_validate_template_output(t, input, c.output, 5); }),
              "template GSS output differs from independent literal interpretation for terminal 5")
        << c.name;
    const auto json = nlohmann::ordered_json::parse(slurp(dump), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"terminal", "template", "input_stacks", "literal_stacks",
                                              "actual_stacks", "input_debug"}))
        << c.name;
    EXPECT_EQ(json["terminal"], 5) << c.name;
    EXPECT_EQ(json["template"], t.to_json()) << c.name;
    EXPECT_EQ(json["input_stacks"].size(), 2u) << c.name;
    EXPECT_EQ(json["literal_stacks"].size(), 4u) << c.name;
  }
}

TEST(LiteralCheck, TracesAdvancesOfTerminalOneOnly) {
  enable_check();
  const std::string trace = ::testing::TempDir() + "literal_trace.jsonl";
  std::remove(trace.c_str());
  test_support::ScopedEnv path("ZORVANE_DIAG_TEMPLATE_TRACE", trace.c_str());
  const auto t = read_push_or_pop();
  const G input = G::from_stacks({{{3, 7}, kA}});
  const G output = G::from_stacks({{{3}, kA}, {{3, 7, 8}, kA}});
  for (uint32_t terminal : {2u, 1u, 2u, 1u}) debug_validate_template_output(t, input, output, terminal);
  std::istringstream lines(slurp(trace));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto json = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(json.begin().key(), "terminal");
    EXPECT_EQ(json["terminal"], 1);
    EXPECT_EQ(json["input"], nlohmann::ordered_json::parse("[[3,7]]"));
    EXPECT_EQ(json["output"], nlohmann::ordered_json::parse("[[3,7,8],[3]]"));
    EXPECT_TRUE(json["accumulators"].is_string());
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace zorvane::runtime::commit::template_programs::template_advance

#include "zorvane/grammar/model/grammar_def_record.hpp"

#include <gtest/gtest.h>

#include "test_support/bytes.hpp"

namespace zorvane::grammar {
namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::le64;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<Rule> example_rules() {
  return {Rule{0, {Symbol::terminal(0), Symbol::nonterminal(0)}}, Rule{0, {}}};
}

DirectRegularAutomaton loop_automaton() {
  DirectRegularAutomaton a;
  a.states.resize(1);
  a.states[0].is_accepting = true;
  a.states[0].transitions[0] = {0};
  a.start_states = {0};
  return a;
}

const Bytes kExampleRules = cat({le64(2), le32(0), le64(2), le32(0), le32(0), le32(1), le32(0),
                                 le32(0), le64(0)});
const Bytes kLoopAutomaton = cat({{1}, le64(1), {1}, le64(1), le32(0), le64(1), le32(0), le64(0),
                                  le64(1), le32(0)});

TEST(GrammarDefRecord, GoldenRuleList) {
  ASSERT_EQ(kExampleRules.size(), 48u);
  auto rules = example_rules();
  EXPECT_EQ(rule_list_bytes(rules), kExampleRules);
  EXPECT_EQ(rule_list_record_size(rules), 48u);
  auto back = decode_rule_list(kExampleRules);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, rules);
  EXPECT_EQ(rule_list_bytes(*back), kExampleRules);
  EXPECT_EQ(rule_list_bytes({}), le64(0));
}

TEST(GrammarDefRecord, GoldenAutomaton) {
  ASSERT_EQ(kLoopAutomaton.size(), 54u);
  Bytes out;
  util::RecordWriter w(out);
  write_optional_direct_regular_automaton(w, loop_automaton());
  EXPECT_EQ(out, kLoopAutomaton);
  EXPECT_EQ(direct_regular_automaton_record_size(loop_automaton()), 54u);
  auto back = decode_optional_direct_regular_automaton(kLoopAutomaton);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, loop_automaton());

  Bytes absent, empty;
  util::RecordWriter wa(absent), we(empty);
  write_optional_direct_regular_automaton(wa, std::nullopt);
  write_optional_direct_regular_automaton(we, DirectRegularAutomaton{});
  EXPECT_EQ(absent, Bytes{0});
  EXPECT_EQ(empty.size(), 17u);
  EXPECT_EQ(direct_regular_automaton_record_size(DirectRegularAutomaton{}), 17u);
}

TEST(GrammarDefRecord, OptionalRule) {
  Bytes out;
  util::RecordWriter w(out);
  write_optional_rule(w, Rule{4, {}});
  write_optional_rule(w, std::nullopt);
  EXPECT_EQ(out, cat({{1}, le32(4), le64(0), {0}}));
  auto back = util::read_record(out, [](util::RecordReader& r) {
    auto a = read_optional_rule(r);
    auto b = read_optional_rule(r);
    EXPECT_TRUE(r.at_end());
    return std::make_pair(a, b);
  });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, (Rule{4, {}}));
  EXPECT_EQ(back->second, std::nullopt);
}

TEST(GrammarDefRecord, RepeatedTransitionKeepsTheLaterTargets) {
  Bytes in = cat({{1}, le64(2), {0}, le64(2), le32(5), le64(1), le32(0), le32(5), le64(1), le32(1),
                  le64(0), {1}, le64(0), le64(0), le64(1), le32(0)});
  auto back = decode_optional_direct_regular_automaton(in);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ((*back)->states[0].transitions.at(5), std::vector<uint32_t>{1});
}

TEST(GrammarDefRecord, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool automaton;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"symbol variant 2", cat({le64(1), le32(0), le64(1), le32(2), le32(0)}), false,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"truncated", Bytes(kExampleRules.begin(), kExampleRules.end() - 1), false,
       "io error: unexpected end of file"},
      // A count of a million rules with one rule's bytes behind it.
      {"huge count", cat({le64(1000000), le32(0), le64(0)}), false,
       "io error: unexpected end of file"},
      {"automaton tag 2", Bytes{2}, true, "tag for enum is not valid, found 2"},
      {"accepting byte 2", cat({{1}, le64(1), {2}}), true,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"target out of range", cat({{1}, le64(1), {1}, le64(1), le32(0), le64(1), le32(1), le64(0),
                                   le64(1), le32(0)}),
       true, "invalid value: integer `1`, expected a state index below 1"},
      {"epsilon out of range", cat({{1}, le64(1), {0}, le64(0), le64(1), le32(7), le64(0)}), true,
       "invalid value: integer `7`, expected a state index below 1"},
      {"start out of range", cat({{1}, le64(0), le64(1), le32(0)}), true,
       "invalid value: integer `0`, expected a state index below 0"},
  };
  for (const Case& c : cases) {
    std::optional<Error> error;
    if (c.automaton) {
      auto r = decode_optional_direct_regular_automaton(c.bytes);
      if (!r) error = r.error();
    } else {
      auto r = decode_rule_list(c.bytes);
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(*error, Error::serialization(c.message)) << c.what;
  }
  Bytes tag2 = {2};
  auto bad_rule = util::read_record(tag2, [](util::RecordReader& r) { return read_optional_rule(r); });
  ASSERT_FALSE(bad_rule.has_value());
  EXPECT_EQ(bad_rule.error().message(), "tag for enum is not valid, found 2");
}

TEST(GrammarDefRecord, CheckRuleIds) {
  auto rules = example_rules();
  EXPECT_TRUE(check_rule_ids(rules, 1, 1).has_value());
  EXPECT_EQ(check_rule_ids(rules, 0, 1).error(),
            Error::serialization("invalid value: integer `0`, expected a terminal id below 0"));
  rules.push_back(Rule{0, {Symbol::nonterminal(3)}});
  EXPECT_EQ(check_rule_ids(rules, 1, 2).error(),
            Error::serialization("invalid value: integer `3`, expected a nonterminal id below 2"));
}

}  // namespace
}  // namespace zorvane::grammar

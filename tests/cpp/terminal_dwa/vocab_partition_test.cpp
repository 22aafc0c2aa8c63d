// Vocabulary partition DFAs (compilation, finiteness, record with golden
// bytes, malformed records) and the partition rule set (defaults, the
// environment forms, errors, effective languages).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support/bytes.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/regex/derivative.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_dfa.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"

namespace zorvane::terminal_dwa {
namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::le64;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

VocabPartitionDfa compile(std::string_view text) {
  auto dfa = VocabPartitionDfa::compile_byte_regex("t", text);
  EXPECT_TRUE(dfa) << text << ": " << dfa.error().message();
  return dfa ? *dfa : VocabPartitionDfa{};
}

// Accepts exactly "a": start 0, accepting 1, dead 2; 'a' is class 1.
VocabPartitionDfa hand_dfa() {
  VocabPartitionDfa d;
  d.byte_to_class['a'] = 1;
  d.class_count = 2;
  d.transitions = {2, 1, 2, 2, 2, 2};
  d.accepting = {false, true, false};
  d.can_reach_accepting = {true, true, false};
  return d;
}

Bytes golden(const VocabPartitionDfa& d) {
  Bytes classes(d.byte_to_class.begin(), d.byte_to_class.end());
  Bytes out = cat({le64(256), classes, le64(d.class_count), le64(d.transitions.size())});
  for (uint32_t t : d.transitions) out = cat({out, le32(t)});
  out = cat({out, le64(d.accepting.size())});
  for (bool b : d.accepting) out.push_back(b);
  out = cat({out, le64(d.can_reach_accepting.size())});
  for (bool b : d.can_reach_accepting) out.push_back(b);
  return out;
}

TEST(VocabPartitionDfa, CompileMatchAndFiniteness) {
  struct Case {
    const char* regex;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
    bool finite;
  };
  const Case cases[] = {
      {"abc", {"abc"}, {"", "ab", "abcc"}, true},
      {"a+", {"a", "aaaa"}, {"", "b"}, false},
      {R"([\x00-\xFF]*)", {"", "x", std::string("\xFF\x00", 2)}, {}, false},
      {"(?s:.)*", {"", "\xFF\xFE", "\xC3"}, {}, false},
      {"ab|c", {"ab", "c"}, {"a", "abc", "cc"}, true},
  };
  for (const Case& c : cases) {
    VocabPartitionDfa d = compile(c.regex);
    for (const auto& s : c.accepted) EXPECT_TRUE(d.matches(s)) << c.regex << " / " << s;
    for (const auto& s : c.rejected) EXPECT_FALSE(d.matches(s)) << c.regex << " / " << s;
    EXPECT_EQ(d.has_finite_language(), c.finite) << c.regex;
    EXPECT_EQ(d.transitions.size(), d.state_count() * d.class_count);
  }
  // An empty language (a language intersected with its complement) is finite.
  auto re = regex::parse_regex_expr("a+", regex::ParseOptions{.unicode = false},
                                    regex::Anchoring::Full);
  ASSERT_TRUE(re);
  const regex::ExprId parts[] = {re->id, re->builder->complement(re->id)};
  regex::RegexExpr empty{re->builder, re->builder->conjunction(parts)};
  auto lazy = regex::LazyDfa::compile(empty, kVocabPartitionRegexWorkLimit);
  ASSERT_TRUE(lazy);
  auto d = VocabPartitionDfa::compile_regex("e", *lazy);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has_finite_language());
  EXPECT_TRUE(d->first_bytes().is_empty());
}

TEST(VocabPartitionDfa, FirstBytesAndLiveSuccessors) {
  VocabPartitionDfa d = compile("ab|c");
  EXPECT_EQ(d.first_bytes(), lexer::U8Set::from_bytes({'a', 'c'}));
  const uint8_t scan[] = {'x', 'a', 'c'};
  auto live = d.live_successors(0, scan);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].position, 1u);
  EXPECT_FALSE(live[0].accepting);
  EXPECT_EQ(live[1].position, 2u);
  EXPECT_TRUE(live[1].accepting);
  EXPECT_TRUE(d.live_successors(99, scan).empty());
}

TEST(VocabPartitionDfa, CompileErrorsNameTheLabel) {
  auto bad = VocabPartitionDfa::compile_byte_regex("lbl", "a(");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid partition regex lbl: ")) << bad.error().message();
  auto bad_utf8 = VocabPartitionDfa::compile_utf8_regex("s", "[");
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().message().starts_with("invalid UTF-8 slice regex s: "));
  // Needs 2^17 states: one of the two budgets stops it, naming the label.
  auto big = VocabPartitionDfa::compile_byte_regex("big", R"([\x00-\xFF]*a[\x00-\xFF]{16})");
  ASSERT_FALSE(big);
  const std::string& m = big.error().message();
  EXPECT_TRUE(m == "partition regex big expanded beyond 65536 DFA states" ||
              m.starts_with("failed to compile partition regex big: "))
      << m;
}

TEST(VocabPartitionDfa, RecordGoldenBytesAndRoundTrip) {
  const VocabPartitionDfa hand = hand_dfa();
  std::vector<uint8_t> out;
  hand.write_record(out);
  EXPECT_EQ(out, golden(hand));
  auto back = VocabPartitionDfa::read_record(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, hand);

  for (const char* regex : {"ab|c", "a+", R"( ?[0-9]+)"}) {
    VocabPartitionDfa d = compile(regex);
    std::vector<uint8_t> rec;
    d.write_record(rec);
    auto shared = VocabPartitionDfa::read_shared_record(rec);
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(**shared, d) << regex;
  }
}

TEST(VocabPartitionDfa, MalformedRecordsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(VocabPartitionDfa&)> damage;
    const char* message;  // prefix
  };
  const Case cases[] = {
      {"class count 0", [](auto& d) { d.class_count = 0; }, "invalid byte class count 0"},
      {"class count 300", [](auto& d) { d.class_count = 300; }, "invalid byte class count 300"},
      {"class index", [](auto& d) { d.byte_to_class[7] = 2; }, "byte 7 has class 2"},
      {"short rows", [](auto& d) { d.transitions.pop_back(); }, "expected 6 transitions"},
      {"target", [](auto& d) { d.transitions[1] = 3; }, "transition 1 targets state 3"},
      {"flags", [](auto& d) { d.can_reach_accepting.pop_back(); }, "expected 3 reachability"},
      {"no states",
       [](auto& d) {
         d.transitions.clear();
         d.accepting.clear();
         d.can_reach_accepting.clear();
       },
       "partition DFA has no states"},
  };
  for (const Case& c : cases) {
    VocabPartitionDfa d = hand_dfa();
    c.damage(d);
    auto r = VocabPartitionDfa::read_record(golden(d));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.what << ": " << r.error().message();
  }
  Bytes rec = golden(hand_dfa());
  Bytes wrong_count = rec;
  wrong_count[0] = 255;  // 255 byte classes claimed
  wrong_count[1] = 0;
  auto r = VocabPartitionDfa::read_record(wrong_count);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected 256 byte classes, got 255");
  for (size_t cut : {size_t{0}, size_t{100}, rec.size() - 1}) {
    auto t = VocabPartitionDfa::read_record(std::span(rec).first(cut));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "io error: unexpected end of file");
  }
  Bytes bad_bool = rec;
  bad_bool.back() = 2;
  EXPECT_FALSE(VocabPartitionDfa::read_record(bad_bool));
}

TEST(VocabPartitionSet, DefaultRules) {
  auto rules = default_vocab_partition_rules();
  ASSERT_EQ(rules.size(), 9u);
  const char* order[] = {"p8", "p7", "p2", "p3", "p4", "p6", "p5", "p0", "p1"};
  const size_t lengths[] = {23, 0, 55, 8, 17, 88, 123, 26, 12};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(rules[i].name, order[i]);
    EXPECT_EQ(rules[i].id, order[i][1] - '0');
    if (lengths[i] != 0) {
      EXPECT_EQ(rules[i].regex.size(), lengths[i]) << order[i];
    }
  }
  test_support::ScopedEnv unset(kVocabPartitionRegexesVar, nullptr);
  auto set = vocab_partition_set();
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_FALSE((*set)->from_environment());
  ASSERT_EQ((*set)->languages().size(), 9u);
  for (size_t id = 0; id < 9; ++id) EXPECT_EQ((*set)->languages()[id].name, "p" + std::to_string(id));
  auto classify = [&](std::string_view s) {
    return (*set)->classify_by_rules(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(classify("\"key"), 8);
  EXPECT_EQ(classify(" true"), 7);
  EXPECT_EQ(classify(" -"), 7);
  EXPECT_EQ(classify(" hello"), 2);
  EXPECT_EQ(classify(" 42"), 3);
  EXPECT_EQ(classify(","), 5);
  EXPECT_EQ(classify("a+b"), 1);
  auto none = vocab_partition_effective_dfa(9);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(VocabPartitionSet, EnvironmentForms) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> rules;  // before "rest"
  };
  const Case cases[] = {
      {"", {}},
      {"  \n\t", {}},
      {"[]", {}},
      {R"(["a+"])", {{"r0", "a+"}}},
      {R"([ {"regex": "x", "name": "word", "other": 1}, {"regex": "y", "name": 3} ])",
       {{"word", "x"}, {"r1", "y"}}},
      {"a+\r\n  \n", {{"r0", "a+"}}},
      {"[a-z]+\n b ", {{"r0", "[a-z]+"}, {"r1", "b"}}},
  };
  for (const Case& c : cases) {
    auto r = parse_vocab_partition_rules(std::string_view(c.value));
    ASSERT_TRUE(r) << c.value << ": " << r.error().message();
    EXPECT_TRUE(r->from_environment);
    ASSERT_EQ(r->rules.size(), c.rules.size() + 1) << c.value;
    for (size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(r->rules[i], (VocabPartitionRule{c.rules[i].first, c.rules[i].second,
                                                 static_cast<uint8_t>(i)}));
    }
    EXPECT_EQ(r->rules.back(),
              (VocabPartitionRule{"rest", "(?s:.)*", static_cast<uint8_t>(c.rules.size())}));
  }
  auto json_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"a\"";
    return s + "]";
  };
  auto ok31 = parse_vocab_partition_rules(json_of(31));
  ASSERT_TRUE(ok31);
  EXPECT_EQ(ok31->rules.size(), 32u);
}

TEST(VocabPartitionSet, BadRuleVariableIsAnError) {
  const std::string var = kVocabPartitionRegexesVar;
  std::string thirty_two = "[";
  for (int i = 0; i < 32; ++i) thirty_two += std::string(i ? "," : "") + "\"a\"";
  thirty_two += "]";
  const std::pair<std::string, std::string> cases[] = {
      {thirty_two,
       var + " supports at most 31 explicit rules; one slot is reserved for the implicit rest "
             "partition"},
      {"a(", ""},  // a rule that does not parse
      {R"(["a", 5])", var + "[1] must be a string or object"},
      {R"([{"name": "x"}])", var + "[0] object requires string field `regex`"},
      {R"(["a", )", "invalid " + var + " JSON: "},
  };
  for (const auto& [value, message] : cases) {
    test_support::ScopedEnv env(kVocabPartitionRegexesVar, value.c_str());
    auto rules = custom_vocab_partition_rules();
    if (message.empty()) {
      ASSERT_TRUE(rules);
      auto set = compile_vocab_partition_set(*rules);
      ASSERT_FALSE(set);
      EXPECT_TRUE(set.error().message().starts_with("invalid partition regex r0: "))
          << set.error().message();
      continue;
    }
    ASSERT_FALSE(rules) << value;
    EXPECT_TRUE(rules.error().message().starts_with(message)) << rules.error().message();
  }
  auto obj = parse_vocab_partition_rules(std::string_view(R"([{"a": 1}, 2])"));
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(), var + "[0] object requires string field `regex`");
}

TEST(VocabPartitionSet, EffectiveLanguagesFollowFirstMatch) {
  auto rules = parse_vocab_partition_rules(std::string_view(R"(["a+", "[ab]+"])"));
  ASSERT_TRUE(rules);
  auto set = compile_vocab_partition_set(*rules);
  ASSERT_TRUE(set) << set.error().message();
  const VocabPartitionSet& s = **set;
  ASSERT_EQ(s.languages().size(), 3u);
  EXPECT_EQ(s.languages()[2].earlier_regexes, (std::vector<std::string>{"a+", "[ab]+"}));
  auto eff = [&](size_t id) {
    auto d = s.effective_dfa(id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : nullptr;
  };
  auto first = eff(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, eff(0));  // built once, shared
  auto second = eff(1);
  auto rest = eff(2);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(eff(3), nullptr);
  const std::vector<std::string> samples = {"", "a", "aa", "b", "ab", "ba", "c", "abc", "\xFF"};
  for (const std::string& t : samples) {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    std::optional<uint8_t> id = s.classify_by_rules(bytes);
    ASSERT_TRUE(id) << t;  // the rest rule catches everything
    EXPECT_EQ(first->matches(t), s.rule_dfas()[0].second.matches(t)) << t;
    EXPECT_EQ(first->matches(t), *id == 0) << t;
    EXPECT_EQ(second->matches(t), *id == 1) << t;
    EXPECT_EQ(rest->matches(t), *id == 2) << t;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa

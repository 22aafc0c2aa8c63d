// Token and byte commits through the general full-width path on small
// grammars: tokenizer ambiguity, ignored terminals, special tokens, error
// messages, the formatting of token bytes, and the profiled twin agreeing
// with the plain commit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/commit_work.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/tokenizer_scan.hpp"

namespace zorvane::runtime::commit {
namespace {

using testing::constraint_from_zorv;
using testing::vocab_of;

Constraint make(const char* zorv, const std::vector<std::string>& tokens) {
  auto c = constraint_from_zorv(zorv, vocab_of(tokens));
  if (!c) ADD_FAILURE() << c.error().display();
  return std::move(*c);
}

// Accepted when some entry sits at the reset state and its stacks may finish.
bool accepting(const Constraint& c, const ParserStateMap& m) {
  for (const auto& [s, g] : m) {
    if (is_reset_tokenizer_state(c, s) && !g.is_empty() && parser_may_finish(c, g)) return true;
  }
  return false;
}

struct Session {
  const Constraint& c;
  ParserStateMap map;
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(256);
  explicit Session(const Constraint& constraint) : c(constraint), map(initial_state_map(constraint)) {}
  CommitResult token(uint32_t t) { return commit_token_impl(c, map, buffers, t); }
  CommitResult bytes(std::string_view b) { return commit_bytes_impl(c, map, b, buffers); }
};

uint32_t terminal_of(const Constraint& c, std::string_view literal) {
  auto scan = tokenizer_scan::execute_tokenizer_from_state_small(
      c, {reinterpret_cast<const uint8_t*>(literal.data()), literal.size()}, 0);
  for (const auto& m : scan.matches) {
    if (m.width == literal.size()) return m.id;
  }
  ADD_FAILURE() << "no terminal for " << literal;
  return 0;
}

constexpr const char* kSmall = "start s; ignore ws; t ws ::= ' '+; nt s ::= 'ab' | 'a' 'c' | 'a' 'b' 'b';";
// 0:a 1:b 2:ab 3:c 4:" " 5:x 6:"" 7:(no bytes: special-token slot)
const std::vector<std::string> kSmallTokens = {"a", "b", "ab", "c", " ", "x", ""};

TEST(Commit, TokensFollowEveryLexingOfTheBytes) {
  const Constraint c = make(kSmall, kSmallTokens);
  struct Case {
    std::vector<uint32_t> tokens;
    bool viable;
    bool accepts;
  };
  const std::vector<Case> cases = {
      {{2}, true, true},           // "ab" as one terminal
      {{0, 1}, true, true},        // "a" "b" also reaches the literal "ab"
      {{0, 1, 1}, true, true},     // a b b
      {{0, 4, 3}, true, true},     // a, ignored space, c
      {{2, 1}, true, true},        // "ab" + "b" = a b b
      {{0}, true, false},
      {{3}, false, false},
      {{0, 1, 1, 1}, false, false},
      {{5}, false, false},
  };
  for (const Case& k : cases) {
    Session r(c);
    bool ok = true;
    for (uint32_t t : k.tokens) {
      auto res = r.token(t);
      if (!res) {
        EXPECT_EQ(res.error(), Error::state(kCommitRejected));
        EXPECT_TRUE(r.map.empty());
        ok = false;
        break;
      }
    }
    EXPECT_EQ(ok, k.viable) << ::testing::PrintToString(k.tokens);
    EXPECT_EQ(ok && accepting(c, r.map), k.accepts) << ::testing::PrintToString(k.tokens);
  }
}

TEST(Commit, ByteCommitsMatchTokenCommits) {
  const Constraint c = make(kSmall, kSmallTokens);
  Session by_token(c), by_bytes(c);
  ASSERT_TRUE(by_token.token(0));
  ASSERT_TRUE(by_token.token(1));
  ASSERT_TRUE(by_bytes.bytes("ab"));
  EXPECT_EQ(final_stacks(by_token.map), final_stacks(by_bytes.map));
  // An empty byte string changes nothing.
  const auto before = final_stacks(by_bytes.map);
  ASSERT_TRUE(by_bytes.bytes(""));
  EXPECT_EQ(final_stacks(by_bytes.map), before);
  // Through the byte entry a failure keeps its own message.
  auto bad = by_bytes.bytes("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::state(kCommitRejected));
}

TEST(Commit, UnknownTokenIsRefusedWithoutChange) {
  const Constraint c = make(kSmall, kSmallTokens);
  Session r(c);
  const auto before = final_stacks(r.map);
  auto res = r.token(99);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), Error::state("commit_token: token_id 99 not in vocabulary or special-token terminals"));
  EXPECT_EQ(final_stacks(r.map), before);
}

TEST(Commit, EmptyTokenOnDynamicConstraintLeavesOnlySpecialPaths) {
  const Constraint c = make(kSmall, kSmallTokens);
  Session r(c);
  auto res = r.token(6);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), Error::state(kCommitRejected));
}

TEST(Commit, SpecialTokenCommitsItsTerminal) {
  Constraint c = make(kSmall, kSmallTokens);
  const uint32_t term_c = terminal_of(c, "c");
  const uint32_t term_b = terminal_of(c, "b");
  c.special_token_terminals = {{term_c, 7}, {term_b, 3}, {term_c, 8}};
  c.late_grammar_slots = {{"late", term_c}};
  {
    // Token 3 has bytes "c" and is also special for terminal b: after "a"
    // both readings survive ("a c" and "a b").
    Session r(c);
    ASSERT_TRUE(r.token(0));
    ASSERT_TRUE(r.token(3));
    EXPECT_TRUE(accepting(c, r.map));
    ASSERT_TRUE(r.token(1));  // a b b
    EXPECT_TRUE(accepting(c, r.map));
  }
  {
    // Token 7 names only a late slot's placeholder terminal and has no bytes.
    Session r(c);
    ASSERT_TRUE(r.token(0));
    auto res = r.token(7);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), Error::state("commit_token: token_id 7 not in vocabulary or special-token terminals"));
  }
  {
    // Inside a terminal (no entry at the reset state) a special token gives nothing.
    Constraint c2 = make("start s; nt s ::= 'abc';", {"a", "b"});
    c2.special_token_terminals = {{terminal_of(c2, "abc"), 5}};
    Session r(c2);
    ASSERT_TRUE(r.token(0));
    EXPECT_FALSE(r.token(5));
  }
}

TEST(Commit, TokenBoundariesDoNotChangeTheLongestMatch) {
  // A terminal is taken at its longest extent within the bytes; across token
  // boundaries the disallowed-terminal accumulators keep the same rule: a
  // terminal taken at the end of one token is withdrawn when the same lexer
  // run completes it again in the next. So "a" + "b" + "c" lexes like "abc":
  // x = "ab", and "c" alone is no y.
  const Constraint c = make("start s; nt s ::= x | x y; t x ::= 'a' 'b'*; t y ::= 'b' 'c' | 'c';",
                            {"a", "b", "c", "abc", "ab", "bc"});
  struct Case {
    std::vector<uint32_t> tokens;
    bool accepts;
  };
  const std::vector<Case> cases = {
      {{0, 1}, true},      // x = "ab"
      {{4}, true},         // x = "ab"
      {{0, 1, 2}, true},   // x = "ab", y = "c"
      {{3}, true},         // the same in one token
      {{0, 5}, true},      // "a" + "bc": x = "ab" again, y = "c"
      {{0, 1, 1}, true},   // x = "abb"
      {{0, 1, 2, 2}, false},
  };
  for (const Case& k : cases) {
    Session r(c);
    bool ok = true;
    for (uint32_t t : k.tokens) ok = ok && r.token(t).has_value();
    EXPECT_EQ(ok && accepting(c, r.map), k.accepts) << ::testing::PrintToString(k.tokens);
  }
  // Byte by byte and all at once agree on every prefix.
  const std::string text = "abbc";
  for (size_t n = 1; n <= text.size(); ++n) {
    Session whole(c), split(c);
    const bool whole_ok = whole.bytes(text.substr(0, n)).has_value();
    bool split_ok = true;
    for (size_t i = 0; i < n; ++i) split_ok = split_ok && split.bytes(text.substr(i, 1)).has_value();
    ASSERT_EQ(whole_ok, split_ok) << n;
    if (whole_ok) { EXPECT_EQ(accepting(c, whole.map), accepting(c, split.map)) << n; }
  }
}

TEST(Commit, ACutSurvivesOnlyWhereItsTerminalDoesNotCompleteAgain) {
  // A cut after a match of terminal a is pruned when the same lexer run
  // completes a again later in the token, not merely because a could go on:
  // after "x", "abcd" is a = "xabcd" (the cut after "xab" dies), while in
  // "abce" the cut after "xab" survives because "xabce" completes nothing.
  struct Case {
    const char* grammar;
    std::vector<uint32_t> tokens;
    bool accepts;
  };
  const char* ends_cd = "start s; nt s ::= a b; t a ::= 'xab' | 'xabcd' | 'yabcd'; t b ::= 'cd';";
  const char* ends_ab = "start s; nt s ::= a b; t a ::= 'xab' | 'xabcd' | 'yab'; t b ::= /c[a-z]*/;";
  // 0:x 1:y 2:abcd 3:abce 4:cd
  const std::vector<Case> cases = {
      {ends_cd, {0, 2}, false},    {ends_cd, {1, 2}, false},    {ends_cd, {0, 2, 4}, true},
      {ends_cd, {1, 2, 4}, true},  {ends_ab, {0, 2}, false},    {ends_ab, {1, 2}, true},
      {ends_ab, {0, 3}, true},     {ends_ab, {0, 2, 4}, true},
  };
  for (const Case& k : cases) {
    const Constraint c = make(k.grammar, {"x", "y", "abcd", "abce", "cd"});
    Session r(c);
    bool ok = true;
    for (uint32_t t : k.tokens) ok = ok && r.token(t).has_value();
    EXPECT_EQ(ok && accepting(c, r.map), k.accepts) << k.grammar << " " << ::testing::PrintToString(k.tokens);
  }
}

TEST(Commit, ProfiledCommitAgreesWithPlainCommit) {
  const Constraint c = make(testing::kZorvJsonGrammar, {"{\"a\"", ": [1", ", 2.5e", "3, ", "true", "]}", "\"x\\n\"", " "});
  Session plain(c);
  ParserStateMap profiled = initial_state_map(c);
  std::vector<PerAdvanceEntry> per_advance;
  for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 5u}) {
    ASSERT_TRUE(plain.token(t));
    auto bytes = token_bytes_for_id(c, t);
    auto p = commit_bytes_impl_profiled_inner(
        c, profiled, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &per_advance,
        false);
    ASSERT_TRUE(p);
    EXPECT_EQ(final_stacks(plain.map), final_stacks(profiled)) << "token " << t;
    EXPECT_GT(p->total_ns, 0u);
    EXPECT_GE(p->n_queue_entries, p->n_tokenizer_states);
  }
  EXPECT_TRUE(accepting(c, plain.map));
  EXPECT_FALSE(per_advance.empty());
  auto empty = commit_bytes_impl_profiled_inner(c, profiled, "", nullptr, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n_advances, 0u);
  EXPECT_EQ(empty->n_tokenizer_states, profiled.size());
}

TEST(Commit, DebugLinesOnEmptyVariable) {
  const Constraint c = make(kSmall, kSmallTokens);
  test_support::ScopedEnv env("ZORVANE_DEBUG_COMMIT_PATH", "");
  {
    // One terminal ending at the last byte: the short full-width path.
    Session r(c);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(r.token(0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zorvane/debug][commit_input] entries=1 keys_paths=[(0, 1)]\n"
              "[zorvane/debug][commit_path] full_width states=2\n");
  }
  {
    // A terminal before the last byte: the general path, which prints only
    // the input line.
    Session r(c);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(r.bytes("a c"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zorvane/debug][commit_input] entries=1 keys_paths=[(0, 1)]\n");
  }
}

// Language (a b)* c | a a*, once as rules and once as a nondeterministic
// automaton over the same terminals (which gets a direct-regular table).
grammar::GrammarDef right_linear_def(bool automaton) {
  grammar::GrammarDef g;
  for (uint32_t t = 0; t < 3; ++t) g.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  using grammar::Symbol;
  if (automaton) {
    grammar::DirectRegularAutomaton a;
    a.states.resize(5);
    a.states[0].transitions = {{0, {1}}, {2, {3}}};
    a.states[1].transitions = {{1, {0}}};
    a.states[2].transitions = {{0, {2}}};
    a.states[2].is_accepting = true;
    a.states[3].is_accepting = true;
    a.states[4].epsilons = {0};
    a.states[4].transitions = {{0, {2}}};
    a.start_states = {4};
    g.direct_regular_automaton = a;
  } else {
    const Symbol a = Symbol::terminal(0), b = Symbol::terminal(1), c = Symbol::terminal(2);
    const Symbol A = Symbol::nonterminal(1), B = Symbol::nonterminal(2);
    g.rules = {{0, {A}}, {0, {B}}, {1, {a, b, A}}, {1, {c}}, {2, {a, B}}, {2, {a}}};
  }
  return g;
}

TEST(Commit, DirectRegularAutomatonCommitsLikeItsRuleForm) {
  const auto v = vocab_of({"a", "b", "c", "ab", "ba", "abc", "aa", "bab"});
  auto with_rules = testing::constraint_from_grammar_def(right_linear_def(false), v);
  auto with_automaton = testing::constraint_from_grammar_def(right_linear_def(true), v);
  ASSERT_TRUE(with_rules) << with_rules.error().display();
  ASSERT_TRUE(with_automaton) << with_automaton.error().display();
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Session r(*with_rules), d(*with_automaton);
    std::string text;
    for (int k = 0; k < 6; ++k) {
      const uint32_t t = rng() % 8;
      text += std::string(token_bytes_for_id(*with_rules, t)->begin(), token_bytes_for_id(*with_rules, t)->end());
      const bool ok_r = r.token(t).has_value();
      const bool ok_d = d.token(t).has_value();
      ASSERT_EQ(ok_r, ok_d) << text;
      if (!ok_r) break;
      ASSERT_EQ(accepting(*with_rules, r.map), accepting(*with_automaton, d.map)) << text;
    }
  }
  Session d(*with_automaton);
  ASSERT_TRUE(d.token(5));  // "abc"
  EXPECT_TRUE(accepting(*with_automaton, d.map));
}

TEST(Commit, DeepNestingCommitsWithoutRecursion) {
  const Constraint c = make(testing::kZorvJsonGrammar, {"[", "]", "1"});
  Session r(c);
  constexpr int kDepth = 10000;
  for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(r.token(0)) << i;
  ASSERT_TRUE(r.token(2));
  for (int i = 0; i < kDepth - 1; ++i) ASSERT_TRUE(r.token(1)) << i;
  EXPECT_FALSE(accepting(c, r.map));
  ASSERT_TRUE(r.token(1));
  EXPECT_TRUE(accepting(c, r.map));
  EXPECT_FALSE(r.token(1));
}

// One call over a deep nesting: the general path used to keep every
// intermediate parse of the call in its advance memo (each a copy of a
// deeper stack, quadratic memory); the memo now holds only parses still in
// use, and the result is the one of the same bytes committed token by token.
TEST(Commit, OneLongByteCommitEqualsTokenCommitsAndKeepsNoPastParses) {
  const Constraint c = make("start s; nt s ::= '(' s ')' | 'a';", {"(", ")", "a"});
  constexpr int kDepth = 1500;
  const std::string text = std::string(kDepth, '(') + "a" + std::string(kDepth - 1, ')');
  Session whole(c);
  ASSERT_TRUE(whole.bytes(text));
  EXPECT_LE(whole.buffers.work().terminal_match_memo.size(), 32u);
  Session tokens(c);
  for (char ch : text) ASSERT_TRUE(tokens.token(ch == '(' ? 0 : ch == ')' ? 1 : 2));
  ASSERT_EQ(whole.map.size(), tokens.map.size());
  for (size_t i = 0; i < whole.map.size(); ++i) {
    EXPECT_EQ(whole.map[i].first, tokens.map[i].first);
    EXPECT_EQ(whole.map[i].second.to_stacks(10), tokens.map[i].second.to_stacks(10));
  }
  EXPECT_FALSE(accepting(c, whole.map));
  ASSERT_TRUE(whole.bytes(")"));
  EXPECT_TRUE(accepting(c, whole.map));
}

TEST(TokenBytes, Formatting) {
  const std::vector<uint8_t> b = {0x61, 0x62, 0xFF, 0x0A, 0x22};
  EXPECT_EQ(format_token_bytes(b), "b\"ab\\xff\\n\\\"\"");
  EXPECT_EQ(format_token_bytes({}), "b\"\"");
  EXPECT_EQ(format_optional_token_bytes(std::nullopt), "<no vocabulary bytes>");
  const std::vector<uint8_t> esc = {'\t', '\r', '\'', '\\', 0x7F, 0x1F, ' '};
  EXPECT_EQ(format_token_bytes(esc), "b\"\\t\\r\\'\\\\\\x7f\\x1f \"");
}

TEST(TokenBytes, LookupOrderDenseThenMap) {
  Constraint c = make(kSmall, kSmallTokens);
  c.token_bytes_dense = {std::nullopt, std::vector<uint8_t>{'z'}};
  EXPECT_EQ(format_optional_token_bytes(token_bytes_for_id(c, 1)), "b\"z\"");
  EXPECT_EQ(format_optional_token_bytes(token_bytes_for_id(c, 0)), "b\"a\"");
  EXPECT_EQ(format_optional_token_bytes(token_bytes_for_id(c, 6)), "b\"\"");
  EXPECT_FALSE(token_bytes_for_id(c, 7).has_value());
}

}  // namespace
}  // namespace zorvane::runtime::commit

// Terminal-path classification against brute force: every token run from
// every lexer state through the tokenizer itself, with every possible cut
// after a completed terminal (chains of cuts included). Checked on the JSON,
// arithmetic and keyword lexers (small vocabularies and GPT-2), on random
// grammars with small vocabularies, and stage by stage: the finite-literal
// stage, the certificate and the candidate-DFA classifier must agree with
// the brute force on the same inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "terminal_dwa/terminal_path_oracle.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/candidate_dfa.hpp"
#include "zorvane/terminal_dwa/classify/finite_literals.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path_classify.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::tokenizer_of;
using test_support::ScopedEnv;
using terminal_dwa::testing::BruteForce;
using terminal_dwa::testing::vocab_of;

lexer::BitSet bits(size_t n, std::initializer_list<uint32_t> on) {
  lexer::BitSet b(n);
  for (uint32_t t : on) b.set(t);
  return b;
}

std::set<uint32_t> members(const lexer::BitSet& b) {
  std::set<uint32_t> out;
  for (uint64_t t : b.iter()) out.insert(static_cast<uint32_t>(t));
  return out;
}

// Some terminal may not follow itself, and the last one may not follow
// terminals 0 and 1.
DisallowedFollowMap sample_follows(uint32_t t_count) {
  DisallowedFollowMap rows;
  rows[0] = bits(t_count, {0});
  for (uint32_t t : {0u, 1u}) {
    if (t + 1 < t_count) rows[t].set(t_count - 1);
  }
  return rows;
}

void expect_matches_brute_force(const std::string& name, const lexer::Tokenizer& tok,
                                const std::vector<std::string>& tokens, const DisallowedFollowMap* rows) {
  SCOPED_TRACE(name);
  const uint32_t t_count = tok.num_terminals();
  const auto vocab = vocab_of(tokens);
  ClassifyBytesetsSlot slot;
  std::vector<uint8_t> got;
  try {
    got = classify_terminal_path_lengths_with_probe(name, tok, vocab, rows, t_count, &slot);
  } catch (const invariant::InternalInvariantViolation& e) {
    FAIL() << e.message;
  }
  const auto want = BruteForce(tok, rows).classes(tokens, t_count);
  EXPECT_EQ(got, want);
  // The candidate-DFA classifier alone, on every terminal, gives the same
  // two-plus set (the driver may have answered through another stage).
  const lexer::BitSet everything = lexer::BitSet::all(t_count);
  const auto dfa = exact_terminal_path_two_plus_candidate_dfa(tok, vocab, rows, everything, **slot.get());
  for (uint32_t t = 0; t < t_count; ++t) {
    EXPECT_EQ(dfa.two_plus.contains(t), want[t] == kTerminalPathTwoPlus) << "terminal " << t;
  }
  // Witnesses are recorded while they are dumped: every two-plus terminal
  // then has one, and it is a real cut of its token.
  ScopedEnv dump("ZORVANE_DUMP_TERMINAL_PATH_WITNESSES", "1");
  const auto dumped = exact_terminal_path_two_plus_candidate_dfa(tok, vocab, rows, everything, **slot.get());
  EXPECT_EQ(members(dumped.two_plus), members(dfa.two_plus));
  for (uint32_t t = 0; t < t_count; ++t) {
    if (dumped.witnesses[t]) {
      const auto& w = *dumped.witnesses[t];
      const std::string token(w.token_bytes.begin(), w.token_bytes.end());
      EXPECT_TRUE(BruteForce(tok, rows).cuts(token).count({static_cast<uint32_t>(w.terminal_1),
                                                            static_cast<uint32_t>(w.terminal_2)}))
          << w.debug();
      EXPECT_GE(w.split_position, 1u);
      EXPECT_LT(w.split_position, token.size());
    } else {
      EXPECT_FALSE(dumped.two_plus.contains(t)) << "two-plus terminal " << t << " without witness";
    }
  }
}

TEST(TerminalPathClassify, MatchesBruteForceOnGrammarLexers) {
  ScopedEnv strict("ZORVANE_TERMINAL_PATH_STRICT_REFERENCE", "1");
  for (const auto& g : grammar_cases()) {
    const auto rows = sample_follows(static_cast<uint32_t>(g.terminals.size()));
    for (bool nfa : {false, true}) {
      const auto tok = nfa ? nfa_tokenizer_of(g.terminals) : tokenizer_of(g.terminals);
      const std::string name = std::string(g.name) + (nfa ? "/nfa" : "/dfa");
      expect_matches_brute_force(name, tok, g.vocab, nullptr);
      expect_matches_brute_force(name + "/follows", tok, g.vocab, &rows);
    }
  }
}

TEST(TerminalPathClassify, MatchesBruteForceOnGrammarLexersWithGpt2) {
  const auto& gpt2 = terminal_dwa::testing::gpt2_tokens();
  if (gpt2.empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  for (const auto& g : grammar_cases()) {
    const auto tok = tokenizer_of(g.terminals);
    const auto rows = sample_follows(static_cast<uint32_t>(g.terminals.size()));
    expect_matches_brute_force(std::string(g.name) + "/gpt2", tok, gpt2, nullptr);
    expect_matches_brute_force(std::string(g.name) + "/gpt2/follows", tok, gpt2, &rows);
  }
}

// Random terminals over a, b, c (finite and infinite, overlapping), random
// follow restrictions, every string of up to four bytes as the vocabulary,
// and random lexers with epsilon cycles and no expressions.
TEST(TerminalPathClassify, MatchesBruteForceOnRandomGrammars) {
  const std::vector<std::string> pool = {"a", "b", "c", "ab", "ba", "abc", "a+", "b*c", "(ab)+", "[ab]+c?",
                                         "c(a|b)", "aa", "cc+", "ca?", "bab", "a|bc"};
  const auto tokens = terminal_dwa::testing::all_strings("abc", 4);
  std::mt19937 rng(47);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> terms;
    const size_t count = 2 + rng() % 4;
    for (size_t i = 0; i < count; ++i) terms.push_back(pool[rng() % pool.size()]);
    DisallowedFollowMap rows;
    for (uint32_t t = 0; t < count; ++t) {
      if (rng() % 2 == 0) rows[t] = bits(count, {static_cast<uint32_t>(rng() % count)});
    }
    std::string name = "round " + std::to_string(round) + ":";
    for (const auto& t : terms) name += " " + t;
    expect_matches_brute_force(name, tokenizer_of(terms), tokens, &rows);
    expect_matches_brute_force(name + " (nfa)", nfa_tokenizer_of(terms), tokens, &rows);
  }
  // A few longer tokens without their substrings: boundaries that only a
  // chain of cuts inside one token reaches (t1 t2 t3 with no token holding
  // just t2 t3) must still be found.
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> terms;
    const size_t count = 2 + rng() % 4;
    for (size_t i = 0; i < count; ++i) terms.push_back(pool[rng() % pool.size()]);
    std::vector<std::string> sparse;
    for (int i = 0; i < 4; ++i) {
      std::string t;
      for (size_t len = 3 + rng() % 4; t.size() < len;) t.push_back(static_cast<char>('a' + rng() % 3));
      sparse.push_back(t);
    }
    std::string name = "sparse round " + std::to_string(round) + ":";
    for (const auto& t : terms) name += " " + t;
    for (const auto& t : sparse) name += " '" + t + "'";
    expect_matches_brute_force(name, tokenizer_of(terms), sparse, nullptr);
    expect_matches_brute_force(name + " (nfa)", nfa_tokenizer_of(terms), sparse, nullptr);
  }
  expect_matches_brute_force("chain a b c", tokenizer_of({"a", "b", "c"}), {"abc"}, nullptr);
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const auto tok = terminal_dwa::testing::random_nfa_tokenizer(seed, 6, 3);
    const auto rows = sample_follows(3);
    expect_matches_brute_force("random nfa " + std::to_string(seed), tok, tokens, &rows);
  }
}

// Literal-only grammars (every heuristic terminal finite): the finite-literal
// stage and the candidate-DFA classifier find the same two-plus set, and the
// certificate never certifies a set that is not empty.
TEST(TerminalPathClassify, FiniteLiteralStageEqualsCandidateDfa) {
  const std::vector<std::vector<std::string>> grammars = {
      {"ab", "cd", "bc", "a", "abc"},
      {"true", "false", "null", "\\{", "\\}", ",", ":", "\"a\"", "\"ab\""},
      {"if", "else", "==", "=", " ", "  ", "while", "ifelse"},
  };
  std::vector<std::vector<std::string>> vocabs = {terminal_dwa::testing::all_strings("abcd", 3)};
  const auto& gpt2 = terminal_dwa::testing::gpt2_tokens();
  if (!gpt2.empty()) vocabs.push_back(std::vector<std::string>(gpt2.begin(), gpt2.begin() + 8000));
  for (const auto& terms : grammars) {
    const auto tok = tokenizer_of(terms);
    const uint32_t t_count = tok.num_terminals();
    const auto rows = sample_follows(t_count);
    for (const auto& tokens : vocabs) {
      const auto vocab = vocab_of(tokens);
      const auto bs = SharedClassifyBytesets::build(tok, t_count);
      const auto h = heuristic_terminal_path_two_plus(*vocab_classification_facts(vocab), *bs, &rows, t_count);
      SCOPED_TRACE(terms.front() + " heuristic " + h.debug());
      if (h.is_empty()) continue;
      const auto literal = exact_terminal_path_two_plus_finite_literals(h, tok, vocab, &rows, t_count);
      ASSERT_TRUE(literal.has_value());
      const auto dfa = exact_terminal_path_two_plus_candidate_dfa(tok, vocab, &rows, h, *bs);
      EXPECT_EQ(members(literal->two_plus), members(dfa.two_plus));
      // A witness only for a two-plus terminal (a follower found together
      // with a lower one may have none).
      for (uint32_t t = 0; t < t_count; ++t) {
        if (literal->witnesses[t]) {
          EXPECT_TRUE(literal->two_plus.contains(t));
        }
      }
      const bool certified = finite_follower_empty_certificate(h, tok, vocab, &rows, *bs, t_count);
      if (certified) {
        EXPECT_TRUE(dfa.two_plus.is_empty());
      }
    }
    // The driver answers through the literal stage here; brute force agrees.
    expect_matches_brute_force(terms.front() + " driver", tok, vocabs.front(), &rows);
  }
}

// The worked examples of the finite-literal stage.
TEST(TerminalPathClassify, FiniteLiteralExamples) {
  struct Case {
    const char* name;
    std::vector<std::string> terminals;
    std::vector<std::string> vocab;
    bool restrict_second_after_first;
    std::set<uint32_t> two_plus;
  };
  const Case cases[] = {
      {"inside A then B", {"ab", "cd"}, {"bc"}, false, {0, 1}},
      {"B disallowed after A", {"ab", "cd"}, {"bc"}, true, {}},
      {"chain A B C", {"a", "b", "c"}, {"abc"}, false, {0, 1, 2}},
      {"no candidate token", {"ab", "cd"}, {"ab", "cd", "x"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tok = tokenizer_of(c.terminals);
    const uint32_t t_count = tok.num_terminals();
    DisallowedFollowMap rows;
    if (c.restrict_second_after_first) rows[0] = bits(t_count, {1});
    const auto vocab = vocab_of(c.vocab);
    const auto out = exact_terminal_path_two_plus_finite_literals(lexer::BitSet::all(t_count), tok, vocab, &rows,
                                                                 t_count);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(members(out->two_plus), c.two_plus);
  }
  // "bc" between "ab" and "cd": one witness at split 1 in both slots.
  const auto tok = tokenizer_of({"ab", "cd"});
  const auto out = exact_terminal_path_two_plus_finite_literals(lexer::BitSet::all(2), tok, vocab_of({"bc"}),
                                                               nullptr, 2);
  ASSERT_TRUE(out && out->witnesses[0] && out->witnesses[1]);
  EXPECT_EQ(out->witnesses[0]->debug(),
            "TerminalBoundaryWitness { token_id: 0, token_bytes: [98, 99], split_position: 1, terminal_1: 0, "
            "terminal_2: 1 }");
  EXPECT_EQ(out->witnesses[1], out->witnesses[0]);
  // A terminal with an infinite language, or one holding the empty string,
  // makes the stage decline.
  for (const auto& terms : {std::vector<std::string>{"ab", "c+"}, {"ab", "(cd)?"}}) {
    const auto t2 = tokenizer_of(terms);
    EXPECT_FALSE(exact_terminal_path_two_plus_finite_literals(lexer::BitSet::all(2), t2, vocab_of({"bc"}), nullptr, 2))
        << terms[1];
  }
}

TEST(TerminalPathClassify, CollectFiniteLiteralStrings) {
  using lexer::Expr;
  auto lit = [](const char* s) { return Expr::u8seq(std::string_view(s)); };
  auto strings = [](const std::optional<LiteralList>& l) {
    std::vector<std::string> out;
    if (l) {
      for (const auto& s : *l) out.emplace_back(s.begin(), s.end());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(strings(collect_finite_literal_strings(Expr::choice({lit("ab"), lit("ab")}))), V{"ab"});
  EXPECT_EQ(strings(collect_finite_literal_strings(
                Expr::seq({Expr::choice({lit("b"), lit("a")}), Expr::choice({lit("d"), lit("c")})}))),
            (V{"ac", "ad", "bc", "bd"}));
  EXPECT_EQ(strings(collect_finite_literal_strings(Expr::shared(lit("x")))), V{"x"});
  // Budgets: 257 leaves (even duplicates), 16385 leaf bytes, a product of 257.
  std::vector<Expr> many(257, lit("a"));
  EXPECT_FALSE(collect_finite_literal_strings(Expr::choice(many)));
  many.pop_back();
  EXPECT_EQ(strings(collect_finite_literal_strings(Expr::choice(many))), V{"a"});
  EXPECT_FALSE(collect_finite_literal_strings(Expr::u8seq(std::string(16385, 'a'))));
  EXPECT_TRUE(collect_finite_literal_strings(Expr::u8seq(std::string(16384, 'a'))));
  std::vector<Expr> seventeen, fifteen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(lit(std::string(1, static_cast<char>('a' + i)).c_str()));
  for (int i = 0; i < 15; ++i) fifteen.push_back(lit(std::string(1, static_cast<char>('a' + i)).c_str()));
  EXPECT_FALSE(collect_finite_literal_strings(Expr::seq({Expr::choice(seventeen), Expr::choice(seventeen)})));
  EXPECT_EQ(collect_finite_literal_strings(Expr::seq({Expr::choice(fifteen), Expr::choice(seventeen)}))->size(), 255u);
  // Anything but literals, sequences, choices, shared nodes and the empty
  // string declines, also inside a choice of literals; the empty string is
  // collected but the entry rejects it.
  EXPECT_FALSE(collect_finite_literal_strings(Expr::choice({lit("a"), Expr::repeat(lit("b"), 1, 2)})));
  EXPECT_FALSE(collect_finite_literal_strings(Expr::u8class(lexer::U8Set::from_bytes({'a', 'b'}))));
  EXPECT_FALSE(collect_finite_literal_strings(Expr::seq({lit("a"), Expr::choice({lit("b"), Expr::epsilon()})})) ==
               std::nullopt);
  EXPECT_FALSE(collect_finite_literal_strings(Expr::choice({lit("b"), Expr::epsilon()})));
}

TEST(TerminalPathClassify, HeuristicAndDriverEdges) {
  const auto tok = tokenizer_of({"a", "b"});
  // No terminals: an empty vector.
  EXPECT_TRUE(classify_terminal_path_lengths_with_probe("p", tok, vocab_of({"ab"}), nullptr, 0, nullptr).empty());
  // An empty vocabulary: everything untouched.
  EXPECT_EQ(classify_terminal_path_lengths_with_probe("p", tok, vocab_of({}), nullptr, 2, nullptr),
            (std::vector<uint8_t>{0, 0}));
  // One-byte tokens: no adjacent pairs, nothing two-plus.
  EXPECT_EQ(classify_terminal_path_lengths_with_probe("p", tok, vocab_of({"a", "b"}), nullptr, 2, nullptr),
            (std::vector<uint8_t>{1, 1}));
  // A terminal followed by itself counts, unless it may not follow itself.
  const auto bs = SharedClassifyBytesets::build(tok, 2);
  const auto facts = vocab_classification_facts(vocab_of({"aa"}));
  EXPECT_EQ(members(heuristic_terminal_path_two_plus(*facts, *bs, nullptr, 2)), (std::set<uint32_t>{0}));
  DisallowedFollowMap rows;
  rows[0] = bits(2, {0});
  EXPECT_TRUE(heuristic_terminal_path_two_plus(*facts, *bs, &rows, 2).is_empty());
  EXPECT_EQ(classify_terminal_path_lengths_with_probe("p", tok, vocab_of({"aa"}), &rows, 2, nullptr),
            (std::vector<uint8_t>{1, 0}));
}

// The finite-follower-empty certificate: on only when the switch says so.
TEST(TerminalPathClassify, FiniteFollowerEmptySwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {" FALSE ", false}, {"0", false}, {"no", true}, {"off", true}, {"", true}};
  // An infinite terminal keeps the literal stage out; the certificate proves
  // the empty answer from the finite followers alone.
  const auto tok = tokenizer_of({"a+", "xy"});
  const auto vocab = vocab_of({"axz"});
  const auto bs = SharedClassifyBytesets::build(tok, 2);
  const auto h = heuristic_terminal_path_two_plus(*vocab_classification_facts(vocab), *bs, nullptr, 2);
  EXPECT_EQ(members(h), (std::set<uint32_t>{0, 1}));
  EXPECT_FALSE(exact_terminal_path_two_plus_finite_literals(h, tok, vocab, nullptr, 2));
  EXPECT_TRUE(finite_follower_empty_certificate(h, tok, vocab, nullptr, *bs, 2));
  EXPECT_FALSE(finite_follower_empty_certificate(h, tok, vocab_of({"axy"}), nullptr, *bs, 2));
  for (const auto& c : cases) {
    ScopedEnv env("ZORVANE_CLASSIFY_FINITE_FOLLOWER_EMPTY", c.value);
    EXPECT_EQ(util::switches::classify_finite_follower_empty(), c.on) << (c.value ? c.value : "unset");
    EXPECT_EQ(classify_terminal_path_lengths_with_probe("p", tok, vocab, nullptr, 2, nullptr),
              (std::vector<uint8_t>{1, 1}));
  }
}

TEST(TerminalPathClassify, WitnessDumpNamesItsPartition) {
  const auto tok = tokenizer_of({"ab", "cd"});
  const auto vocab = vocab_of({"bc"});
  for (const char* value : {"1", "p7", "1 "}) {
    ScopedEnv env("ZORVANE_DUMP_TERMINAL_PATH_WITNESSES", value);
    ::testing::internal::CaptureStderr();
    (void)classify_terminal_path_lengths_with_probe("p7", tok, vocab, nullptr, 2, nullptr);
    const std::string out = ::testing::internal::GetCapturedStderr();
    if (std::string(value) == "1 ") {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("[zorvane/dump][terminal_path_witness] partition=p7 terminal=0 expr=Some(Seq([U8Seq([97]), U8Seq([98])])) "
                         "heuristic_two_plus=1 exact_two_plus=1 witness=Some(TerminalBoundaryWitness { token_id: 0, "
                         "token_bytes: [98, 99], split_position: 1, terminal_1: 0, terminal_2: 1 })\n"),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify

// The transform chains: switches, profile lines, errors, and language
// preservation on random grammars.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "glr/analysis/grammar_text.hpp"
#include "grammar/lower/language_enumerator.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"

namespace zorvane::compiler {
namespace {

using glr::testing::parse_rules;
using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;
using test_support::ScopedEnv;

GrammarDef letters_grammar(std::string_view rules, size_t terminals) {
  GrammarDef g;
  g.rules = parse_rules(rules);
  for (size_t i = 0; i < terminals; ++i) {
    g.terminals.push_back(
        Terminal::literal(static_cast<uint32_t>(i), {static_cast<uint8_t>('a' + i)}));
  }
  return g;
}

TEST(ChainSwitches, ReductionLenParsing) {
  struct Case {
    const char* value;
    uint64_t expected;
  } cases[] = {{"+7", 7}, {" 7", 5}, {"-1", 5}, {"7x", 5}, {"99999999999999999999", 5},
               {"", 5},   {"0", 0},  {"1", 1}};
  for (const auto& c : cases) {
    ScopedEnv env("ZORVANE_MAX_RUNTIME_REDUCTION_LEN", c.value);
    EXPECT_EQ(max_runtime_reduction_len(), c.expected) << '"' << c.value << '"';
  }
  ScopedEnv unset("ZORVANE_MAX_RUNTIME_REDUCTION_LEN", nullptr);
  EXPECT_EQ(max_runtime_reduction_len(), 5u);
}

TEST(ChainSwitches, SkipMergeOwnTest) {
  for (const char* on : {" true ", "1", "on", "yes"}) {
    ScopedEnv env("ZORVANE_SKIP_IDENTICAL_NT_MERGE", on);
    EXPECT_TRUE(skip_identical_nonterminal_merge()) << on;
  }
  for (const char* off : {"TRUE", "Yes", "2", ""}) {
    ScopedEnv env("ZORVANE_SKIP_IDENTICAL_NT_MERGE", off);
    EXPECT_FALSE(skip_identical_nonterminal_merge()) << off;
  }
}

// "stage suffix" of every grammar_transform line, after checking the fixed
// parts of its shape (ms with three decimals, both rule counts).
std::vector<std::string> stage_lines(const std::string& err) {
  std::vector<std::string> out;
  const std::string head = "[zorvane-profile] grammar_transform stage=";
  std::stringstream ss(err);
  std::string l;
  while (std::getline(ss, l)) {
    if (l.rfind(head, 0) != 0) continue;
    const size_t ms = l.find(" ms=");
    const size_t dot = l.find('.', ms);
    const size_t before = l.find(" rules_before=");
    const size_t after = l.find(" rules_after=");
    EXPECT_TRUE(ms != std::string::npos && dot != std::string::npos && before == dot + 4 &&
                after != std::string::npos)
        << l;
    if (after == std::string::npos) continue;
    const size_t suffix = l.find(' ', after + 1);
    out.push_back(l.substr(head.size(), ms - head.size()) +
                  (suffix == std::string::npos ? "" : l.substr(suffix)));
  }
  return out;
}

TEST(StaticChain, ProfileLinesInOrder) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "0");
  GrammarDef g = letters_grammar("S -> A b; A -> a | c", 3);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_grammar_transforms_only(g).has_value());
  const auto lines = stage_lines(testing::internal::GetCapturedStderr());
  const std::vector<std::string> expected = {
      "nullable_terminals_for_grammar nullable_terminals=0",
      "expand_nullable_terminals nullable_terminals=0",
      "normalize_grammar",
      "collect_protected_nonterminals protected_nonterminals=1",
      "inline_single_use_nonterminals pass=pre_bound",
      "merge_identical_nonterminals pass=pre_bound iteration=1",
      "bound_runtime_reduction_length max_reduction_len=5",
      "inline_post_bound_single_use_nonterminals max_reduction_len=5",
      "merge_identical_nonterminals pass=post_bound skipped=unchanged",
      "post_merge_normalize pass=post_merge",
      "compact_unused_terminals"};
  EXPECT_EQ(lines, expected);
}

TEST(StaticChain, SkippedMergeAndQuietByDefault) {
  GrammarDef g = letters_grammar("S -> a b c d e f g", 7);
  {
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
    ScopedEnv skip("ZORVANE_SKIP_IDENTICAL_NT_MERGE", "1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(prepare_grammar_transforms_only(g).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stage=merge_identical_nonterminals ms=0.000 rules_before=2 "
                       "rules_after=2 pass=post_bound skipped=unchanged"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("pass=pre_bound iteration"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_dynamic_glr_transforms_impl(g, true).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DynamicChain, PrintsOnlyItsNormalisationLine) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  GrammarDef g = letters_grammar("S -> A b; A -> a", 2);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_dynamic_glr_transforms_impl(g, true).has_value());
  const auto dyn = stage_lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(dyn, std::vector<std::string>{"normalize_dynamic_glr_grammar"});
}

TEST(Chains, ExpansionIdsAndAfterDomainFlag) {
  GrammarDef g = letters_grammar("S -> a b", 2);
  g.terminals.push_back(Terminal::literal(2, {}));  // nullable, used nowhere
  g.rules.push_back(Rule{0, {Symbol::terminal(2), Symbol::terminal(0)}});
  auto v = prepare_grammar_for_vocab_partition(g);
  ASSERT_TRUE(v.has_value()) << v.error();
  for (const Rule& r : v->rules) EXPECT_FALSE(r.rhs.empty());

  auto after = prepare_dynamic_parser_after_terminal_domain_impl(letters_grammar("S -> a b", 2),
                                                                  true);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->second);
  auto rebuilt = prepare_dynamic_parser_after_terminal_domain_impl(letters_grammar("S -> b", 2),
                                                                    false);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt->second);
  EXPECT_EQ(rebuilt->first.terminals.size(), 1u);
}

TEST(Chains, FailuresReachTheCallerAsErrors) {
  // A dangling terminal reference is a broken invariant of the compaction.
  GrammarDef dangling = letters_grammar("S -> a z", 1);
  for (int chain = 0; chain < 3; ++chain) {
    Result<GrammarDef> r = chain == 0   ? prepare_grammar_transforms_only(dangling)
                           : chain == 1 ? prepare_dynamic_glr_transforms_impl(dangling, true)
                                        : prepare_grammar_for_vocab_partition(dangling);
    ASSERT_FALSE(r.has_value()) << chain;
    EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant) << chain;
  }
  auto after = prepare_dynamic_parser_after_terminal_domain_impl(dangling, false);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), Error::internal_invariant(
                               "terminal id 25 referenced by a rule but missing from grammar.terminals"));
  // Twenty-one separated nullable positions: the normaliser refuses.
  std::string rhs;
  for (int i = 0; i < 21; ++i) rhs += "A b ";
  GrammarDef wide = letters_grammar("S -> " + rhs + "; A -> a | ", 2);
  auto r = prepare_dynamic_glr_transforms_impl(wide, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Compilation);
  EXPECT_NE(r.error().message().find("refusing power-set"), std::string::npos);
  // An id past the analysis bound is a resource limit, not a crash.
  GrammarDef huge = letters_grammar("S -> a", 1);
  huge.rules.push_back(Rule{0, {Symbol::nonterminal(0xFFFFFFF0u)}});
  auto h = prepare_dynamic_glr_transforms_impl(huge, true);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), ErrorKind::Compilation);
}

TEST(Chains, StartWithoutRulesKeepsAnEmptyLanguage) {
  // Null-production inlining numbers fresh nonterminals from the highest id
  // in the rules; a start above them must not become one of them.
  GrammarDef g = letters_grammar("S -> A A b; A -> a | ", 2);
  g.start = 2;
  grammar::testing::Enumerator en("ab", 4);
  for (int chain = 0; chain < 4; ++chain) {
    Result<GrammarDef> out = chain == 0   ? prepare_grammar_transforms_only(g)
                             : chain == 1 ? prepare_dynamic_glr_transforms_impl(g, true)
                             : chain == 2 ? prepare_grammar_for_vocab_partition(g)
                                          : prepare_dynamic_glr_transforms_impl(g, false);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(en.flat(*out)[2].empty()) << chain << "\n" << glr::debug_rules(out->rules);
  }
}

// Random grammars over terminals a, b, "" (nullable) and "ab"; nonterminals
// 0..4 with names on some, long rules for the bound.
GrammarDef random_grammar(std::mt19937& rng) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, {'a'}), Terminal::literal(1, {'b'}),
                 Terminal::literal(2, {}), Terminal::literal(3, {'a', 'b'}),
                 Terminal::literal(4, {'b'})};
  const uint32_t nts = 2 + rng() % 4;
  for (uint32_t a = 0; a < nts; ++a) {
    const uint32_t alts = 1 + rng() % 3;
    for (uint32_t k = 0; k < alts; ++k) {
      Rule r{a, {}};
      const uint32_t len = rng() % 8;
      for (uint32_t i = 0; i < len; ++i) {
        if (rng() % 3 == 0) {
          r.rhs.push_back(Symbol::nonterminal(rng() % nts));
        } else {
          r.rhs.push_back(Symbol::terminal(rng() % 5));
        }
      }
      g.rules.push_back(std::move(r));
    }
    if (rng() % 2) g.nonterminal_names[a] = "n" + std::to_string(a);
  }
  return g;
}

grammar::testing::Lang nonempty(grammar::testing::Lang l) {
  l.erase("");
  return l;
}

TEST(Chains, PreserveLanguageOnRandomGrammars) {
  std::mt19937 rng(2024);
  grammar::testing::Enumerator en("ab", 6);
  int checked = 0;
  for (int round = 0; round < 70; ++round) {
    GrammarDef g = random_grammar(rng);
    const auto lang = nonempty(en.flat(g)[g.start]);
    ScopedEnv bound("ZORVANE_MAX_RUNTIME_REDUCTION_LEN", round % 2 ? "3" : nullptr);
    for (int chain = 0; chain < 4; ++chain) {
      Result<GrammarDef> out =
          chain == 0   ? prepare_grammar_transforms_only(g)
          : chain == 1 ? prepare_dynamic_glr_transforms_impl(g, true)
          : chain == 2 ? prepare_dynamic_glr_transforms_impl(g, false)
                       : prepare_grammar_for_vocab_partition(g);
      if (!out) {
        // Refusals are fine; crashes and wrong languages are not.
        EXPECT_EQ(out.error().kind(), ErrorKind::Compilation) << out.error();
        continue;
      }
      ++checked;
      EXPECT_EQ(nonempty(en.flat(*out)[out->start]), lang)
          << "round " << round << " chain " << chain << "\n"
          << glr::debug_rules(g.rules) << "\n--->\n" << glr::debug_rules(out->rules);
      const uint64_t max_len = round % 2 ? 3 : 5;
      if (chain < 3) {
        for (const Rule& r : out->rules) EXPECT_LE(r.rhs.size(), max_len) << round;
      }
    }
  }
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace zorvane::compiler

// The terminal DWA families: records and switches, the single-terminal
// tests, the char-type partition scheme, IGNORE erasure, and the families of
// real and random grammars against brute force (families_oracle.hpp) under
// every partition schedule and thread count.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/families/families_oracle.hpp"
#include "terminal_dwa/gpt2_tokens.hpp"
#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/families/finalize_ignore.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/terminal_dwa/families/profile_join.hpp"
#include "zorvane/terminal_dwa/families/schemes.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"

namespace zorvane::terminal_dwa::families {
namespace {

using test_support::ScopedEnv;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weight::Weight;
namespace ft = families::testing;

std::string invariant_message(const std::function<void()>& work) {
  try {
    work();
  } catch (const invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "";
}

Weight pair_weight(uint32_t tsid, std::vector<uint32_t> tokens) {
  std::map<uint32_t, std::vector<uint32_t>> m{{tsid, std::move(tokens)}};
  return Weight::from_per_tsid_token_sets(m);
}

artifact::ManyToOneIdMap token_map(std::vector<uint32_t> o2i, uint32_t classes) {
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), classes);
}

TEST(FamilyRecords, MaxOriginalTokenIdAndSlotOrder) {
  constexpr uint32_t X = artifact::kUnmapped;
  TerminalDwaFamilies f;
  EXPECT_EQ(f.max_original_token_id(), std::nullopt);
  f.l1_family = MappedTerminalAutomaton{TerminalAutomaton(DWA()), {}};
  f.l1_family->id_map.vocab_tokens = token_map({0, 1, X}, 2);
  f.extra_family = MappedTerminalAutomaton{TerminalAutomaton(NWA()), {}};
  f.extra_family->id_map.vocab_tokens = token_map({X, 0}, 1);
  EXPECT_EQ(f.max_original_token_id(), std::optional<uint32_t>(1));
  auto v = std::move(f).into_vec();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(v[0].artifact.is_dwa());
  EXPECT_FALSE(v[1].artifact.is_dwa());
}

TEST(FamilyRecords, SwitchReaders) {
  struct Case {
    const char* value;  // null: unset
    bool macro_disabled, policy_on;
  };
  for (const auto& c : std::vector<Case>{{nullptr, false, true}, {" Off ", false, false}, {"FALSE", false, false},
                                         {"", false, false}, {"1", true, true}, {"yes", true, true},
                                         {"2", true, true}, {" NO ", false, false}, {"enabled", true, true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv a("ZORVANE_DISABLE_MACRO_PARALLELISM", c.value);
    ScopedEnv b("ZORVANE_TEST_POLICY_SWITCH", c.value);
    EXPECT_EQ(compiler::macro_parallelism_disabled(), c.macro_disabled);
    EXPECT_EQ(env_policy::enabled("ZORVANE_TEST_POLICY_SWITCH"), c.policy_on);
  }
  ScopedEnv summary("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
  EXPECT_TRUE(compile_profile_enabled());
}

TEST(FamilyRecords, ProfiledJoinIsSerialAndReportedOnlyWhenAsked) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  {
    ScopedEnv serial("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
    ::testing::internal::CaptureStderr();
    auto [a, b] = compile_profile_join("x", [] { return 1; }, [] { return std::string("two"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, "two");
    EXPECT_NE(err.find("[zorvane/profile][macro_fanout] label=x count=2 "), std::string::npos) << err;
  }
  tbb::task_arena arena(4);
  arena.execute([] {
    ::testing::internal::CaptureStderr();
    auto [a, b] = compile_profile_join("x", [] { return 3; }, [] { return 4; });
    EXPECT_EQ(a + b, 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  });
}

TEST(SingleTerminalTests, ContextFreeAndDirectRegular) {
  using grammar::Rule;
  using grammar::Symbol;
  const auto x = Symbol::terminal(0);
  const auto A = Symbol::nonterminal(1);
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"S -> A A, A -> x", {{0, {A, A}}, {1, {x}}}, false},
      {"S -> A, A -> x | eps", {{0, {A}}, {1, {x}}, {1, {}}}, true},
      {"S -> A, A -> x A", {{0, {A}}, {1, {x, A}}}, false},
      {"S -> x x", {{0, {x, x}}}, false},
      {"no rules", {}, true},
      {"rhs out of range", {{0, {Symbol::nonterminal(7)}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cfg_language_uses_at_most_one_terminal(c.rules, 2, 0), c.expected);
  }
  EXPECT_FALSE(cfg_language_uses_at_most_one_terminal({}, 2, 2));

  grammar::DirectRegularAutomaton one;  // 0 -x-> 1 (accepting), 0 -eps-> 2 -x-> 1
  one.states.resize(3);
  one.states[0].transitions[0] = {1};
  one.states[0].epsilons = {2};
  one.states[2].transitions[0] = {1};
  one.states[1].is_accepting = true;
  one.start_states = {0};
  EXPECT_TRUE(direct_regular_language_uses_at_most_one_terminal(one));
  auto two = one;  // a second terminal after the first reaches acceptance
  two.states[1].transitions[0] = {1};
  EXPECT_FALSE(direct_regular_language_uses_at_most_one_terminal(two));
  auto bad = one;
  bad.start_states = {9};
  EXPECT_FALSE(direct_regular_language_uses_at_most_one_terminal(bad));
  EXPECT_TRUE(direct_regular_language_uses_at_most_one_terminal({}));
}

TEST(GlobalMaxLength, OverrideReadingAndSmallFastPath) {
  struct Case {
    const char* value;
    std::optional<bool> expected;
  };
  for (const auto& c : std::vector<Case>{{nullptr, std::nullopt}, {"1", true}, {"FALSE", false}, {"0", false},
                                         {" ", false}, {"off", true}, {"no", true}}) {
    EXPECT_EQ(parse_global_max_length_override(c.value ? std::optional<std::string>(c.value) : std::nullopt),
              c.expected);
  }
  const auto def = ::zorvane::testing::grammar_def_from_zorv(::zorvane::testing::kZorvJsonGrammar);
  ASSERT_TRUE(def.has_value());
  const lexer::Tokenizer tok = compiler::build_tokenizer(*def);
  const vocab::Vocab vocab = test_support::vocab_of({"{", "\"a", "1"});
  const auto map = build_global_max_length_state_map_with_initial(tok, vocab, nullptr);
  EXPECT_EQ(map.num_internal(), tok.num_states());
  const auto seeded = build_global_max_length_state_map_with_initial(tok, vocab, &map);
  EXPECT_EQ(seeded, map);
}

TEST(CharTypeScheme, OverflowIndicesFiltersAndCache) {
  const std::vector<std::string> tokens = {std::string(17, '{'), "{", "hello", " hello", "123", "\xc3\xa9t\xc3\xa9",
                                           "a1b2", ",,,,,,", "x", "\"a", "\"}", ":"};
  const vocab::Vocab vocab = test_support::vocab_of(tokens);
  {
    // Threshold 1 everywhere: every longer token of classes 0, 1, 2 and 4
    // goes to its class's overflow partition, the rest stay.
    ScopedEnv t0("ZORVANE_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", "1");
    ScopedEnv t1("ZORVANE_P1_LONG_TOKEN_OVERFLOW_THRESHOLD", "+1");
    ScopedEnv t2("ZORVANE_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", "1");
    ScopedEnv t4("ZORVANE_P4_LONG_TOKEN_OVERFLOW_THRESHOLD", "1");
    const auto subs = build_char_type_sub_vocabs(vocab, false, false, std::nullopt);
    ASSERT_EQ(subs->size(), 13u);
    const std::map<uint32_t, uint32_t> overflow = {
        {0, kOverflowOfClass0}, {1, kOverflowOfClass1}, {2, kOverflowOfClass2}, {4, kOverflowOfClass4}};
    std::set<uint32_t> moved;
    for (uint32_t id = 0; id < tokens.size(); ++id) {
      const auto& t = tokens[id];
      const uint32_t base =
          fast_eval_char_type_regular_partition(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
      uint32_t want = base;
      if (t.size() > 1 && overflow.contains(base)) want = overflow.at(base);
      if (want != base) moved.insert(base);
      SCOPED_TRACE(t);
      EXPECT_TRUE((*subs)[want].get(id).has_value());
    }
    EXPECT_GE(moved.size(), 2u);
  }
  // Defaults with the overflow on: 13 partitions.
  EXPECT_EQ(build_char_type_sub_vocabs(vocab, true, false, std::nullopt)->size(), 13u);
  ScopedEnv p0("ZORVANE_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", "0");
  ScopedEnv p4("ZORVANE_P4_LONG_TOKEN_OVERFLOW_THRESHOLD", "abc");
  const auto only_p1 = build_char_type_sub_vocabs(vocab, true, false, std::nullopt);
  ASSERT_EQ(only_p1->size(), 11u);
  EXPECT_TRUE((*only_p1)[kOverflowOfClass2].entries().empty());
  // A filter sharing no byte with a partition leaves it empty; the others
  // are the cached partitions themselves.
  const auto filtered =
      build_char_type_sub_vocabs(vocab, true, false, lexer::U8Set::from_bytes(std::vector<uint8_t>{'1'}));
  ASSERT_EQ(filtered->size(), only_p1->size());
  for (size_t i = 0; i < filtered->size(); ++i) {
    bool has_one = false;
    for (const auto e : (*only_p1)[i].entries()) has_one = has_one || std::ranges::count(e.bytes, uint8_t{'1'}) > 0;
    EXPECT_EQ((*filtered)[i].entries().size(), has_one ? (*only_p1)[i].entries().size() : 0u) << i;
  }
  EXPECT_EQ(automatic_p2_overflow_threshold(5000), true);
  EXPECT_EQ(automatic_p2_overflow_threshold(8192), true);
  EXPECT_EQ(automatic_p2_overflow_threshold(4999), false);
  EXPECT_EQ(automatic_p2_overflow_threshold(8193), false);
  ScopedEnv fn("ZORVANE_L2P_COST_FN", "Size");
  EXPECT_NE(invariant_message([] { (void)l2p_partition_cost_fn_from_env(); }).find("Invalid ZORVANE_L2P_COST_FN=Size"),
            std::string::npos);
}

TEST(IgnoreErasure, StartEdgesBecomeFinalWeightOrEpsilons) {
  constexpr uint32_t kIgnore = 5;
  // start -IGNORE-> 1 (final {0: 1, 2}); 1 has no weighted edge.
  DWA fast;
  fast.add_state();
  fast.add_transition(0, kIgnore, 1, pair_weight(0, {1, 3}));
  fast.set_final_weight(1, pair_weight(0, {1, 2}));
  auto out = finalize_ignore::erase_ignore_after_ti(TerminalAutomaton(fast), kIgnore);
  ASSERT_TRUE(out.is_dwa());
  EXPECT_EQ(out.dwa()->states()[0].transitions.find(kIgnore), nullptr);
  ASSERT_TRUE(out.dwa()->states()[0].final_weight.has_value());
  EXPECT_EQ(*out.dwa()->states()[0].final_weight, pair_weight(0, {1}));
  // No IGNORE terminal, or no IGNORE edge: unchanged.
  EXPECT_TRUE(finalize_ignore::erase_ignore_after_ti(TerminalAutomaton(fast), std::nullopt).dwa()->states()[0].transitions.find(kIgnore));
  // The target goes on: an epsilon edge from the start.
  DWA slow = fast;
  slow.add_state();
  slow.add_transition(1, 0, 2, pair_weight(0, {1}));
  slow.set_final_weight(2, Weight::all());
  auto nwa_out = finalize_ignore::erase_ignore_after_ti(TerminalAutomaton(slow), kIgnore);
  ASSERT_FALSE(nwa_out.is_dwa());
  const auto& start = nwa_out.nwa()->states()[0];
  EXPECT_FALSE(start.transitions.contains(kIgnore));
  ASSERT_EQ(start.epsilons.size(), 1u);
  EXPECT_EQ(start.epsilons[0].target, 1u);
  // An IGNORE edge away from the start is a broken invariant.
  DWA inner;
  inner.add_state();
  inner.add_state();
  inner.add_transition(0, 0, 1, pair_weight(0, {1}));
  inner.add_transition(1, kIgnore, 2, pair_weight(0, {1}));
  EXPECT_NE(invariant_message([&] { (void)finalize_ignore::erase_ignore_after_ti(TerminalAutomaton(inner), kIgnore); })
                .find("labelled IGNORE survived outside a terminal-family start state"),
            std::string::npos);
}

// ---- families against brute force ----

struct Subject {
  std::string name;
  grammar::GrammarDef def;
  std::vector<std::string> tokens;
};

classify::DisallowedFollowMap grammar_follows(const grammar::GrammarDef& def) {
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(def);
  const auto [ever, always] = compute_allowed_follow_sets(analyzed);
  return disallowed_follows_from_ever_allowed(ever, static_cast<uint32_t>(def.terminals.size()));
}

grammar::GrammarDef zorv(const char* text) {
  auto def = ::zorvane::testing::grammar_def_from_zorv(text);
  EXPECT_TRUE(def.has_value()) << (def ? "" : def.error().message());
  return def ? std::move(*def) : grammar::GrammarDef{};
}

std::vector<Subject> subjects() {
  std::vector<Subject> out;
  out.push_back({"json", zorv(::zorvane::testing::kZorvJsonGrammar),
                 {"{", "}", "[", "]", ",", ":", "\"", "\"a", "a\"", "\":", "\",", "ab", "\\", "\\n", "1", "12", "-",
                  "-1", ".5", "e+", "tr", "true", "fal", "null", " ", "\n", " {", "{\"", "\"}", "1,", "],", "[1",
                  " \"", "x", "\"},", "\": \"", "]}", "0.", "E-3"}});
  out.push_back({"arith", zorv(R"(
start e;
ignore ws;
t ws ::= [ ]+;
nt e ::= e '+' m | e '-' m | m;
nt m ::= m '*' a | m '/' a | a;
nt a ::= num | '(' e ')' | '-' a;
t num ::= [0-9]+ ('.' [0-9]+)?;
)"),
                 {"1", "12", "+", "-", "*", "/", "(", ")", " ", "1+", "+1", "(1", "1)", "1 ", " +", "2.5", ".", "3.",
                  "*(", ")*", "-(", "10/2", " ( "}});
  out.push_back({"keywords", zorv(R"(
start prog;
ignore ws;
t ws ::= [ \t\n]+;
nt prog ::= stmt | prog stmt;
nt stmt ::= 'if' expr 'then' stmt | 'while' expr 'do' stmt | ident '=' expr ';' | ident '==' expr ';';
nt expr ::= ident | number;
t ident ::= [a-z_]+;
t number ::= [0-9]+;
)"),
                 {"i", "if", "if ", "ifx", "then", "th", "while", "le", "do", "x", "xy", "_", " ", "  ", "\n", " i",
                  "1", "12", "a1", "=", "==", "===", "= ", ";", "x;", "1;", " if", "do ", "z9", "x=1;"}});
  // The JSON and keyword grammars with the first 2000 GPT-2 tokens.
  if (const auto& gpt2 = terminal_dwa::testing::gpt2_tokens(); gpt2.size() >= 2000) {
    const std::vector<std::string> head(gpt2.begin(), gpt2.begin() + 2000);
    out.push_back({"json-gpt2", out[0].def, head});
    out.push_back({"keywords-gpt2", out[2].def, head});
  }
  // Random small grammars over a few literal and class terminals.
  std::mt19937 rng(7);
  const char* const terminals[] = {"'a'", "'ab'", "'b'", "[c-d]+", "'c'", "[a-b]+", "'ba'"};
  for (int g = 0; g < 4; ++g) {
    std::string text = "start s;\n";
    const int nts = 3;
    std::vector<std::string> used;
    for (int k = 0; k < 4; ++k) {
      const auto pick = rng() % 7;
      const std::string name = fmt::format("t{}", pick);
      if (std::find(used.begin(), used.end(), name) != used.end()) continue;
      used.push_back(name);
      text += fmt::format("t {} ::= {};\n", name, terminals[pick]);
    }
    for (int n = 0; n < nts; ++n) {
      text += fmt::format("nt r{} ::= ", n);
      for (int alt = 0; alt < 2; ++alt) {
        if (alt) text += " | ";
        const int len = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < len; ++i) {
          const bool nt = n + 1 < nts && rng() % 3 == 0;
          text += (i ? " " : "") + (nt ? fmt::format("r{}", n + 1 + rng() % (nts - n - 1)) : used[rng() % used.size()]);
        }
      }
      text += ";\n";
    }
    text += "nt s ::= r0 | s r0;\n";
    std::vector<std::string> tokens;
    for (int t = 0; t < 30; ++t) {
      std::string tok;
      const int len = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < len; ++i) tok += "abcd"[rng() % 4];
      tokens.push_back(tok);
    }
    out.push_back({fmt::format("random{}", g), zorv(text.c_str()), tokens});
  }
  return out;
}

struct Built {
  lexer::Tokenizer tok;
  vocab::Vocab vocab;
  classify::DisallowedFollowMap follows;
  std::shared_ptr<const std::vector<uint32_t>> table;
  artifact::ManyToOneIdMap state_map;
  L2pBranchBuilder l2p = ft::reference_l2p_builder();
};

TerminalDwaFamilies families_of(const Subject& s, Built& b, std::optional<PartitionSchedule> schedule,
                                bool reference_l2p = true) {
  FamiliesRequest rq;
  rq.tokenizer = &b.tok;
  rq.vocab = &b.vocab;
  rq.coloring = TerminalColoring::identity(static_cast<uint32_t>(s.def.terminals.size()));
  rq.ignore_terminal = s.def.ignore_terminal;
  rq.grammar = &s.def;
  rq.disallowed_follows = &b.follows;
  rq.flat_transition_table = b.table;
  rq.state_map = &b.state_map;
  rq.l2p_builder = reference_l2p ? &b.l2p : nullptr;
  return build_terminal_dwa_families_with_schedule(rq, schedule);
}

std::string check_against_brute_force(const Subject& s, Built& b, const TerminalDwaFamilies& f) {
  const auto transparent = ignore_transparent_disallowed_follows(b.follows, s.def.ignore_terminal);
  const auto always = compute_always_allowed_follows(glr::AnalyzedGrammar::from_grammar_def(s.def));
  for (uint32_t st = 0; st < b.tok.num_states(); ++st) {
    for (const auto e : b.vocab.entries()) {
      const auto expected =
          ft::without_always_allowed_tails(ft::words(b.tok, transparent, s.def.ignore_terminal, st, e.bytes), always);
      ft::Words family;
      for (const auto* part : {&f.l1_family, &f.l2p_family}) {
        if (*part) ft::family_words(**part, st, e.id, family);
      }
      const auto got = ft::without_always_allowed_tails(family, always);
      if (expected != got) {
        auto show = [](const ft::Words& ws) {
          std::string out;
          for (const auto& w : ws) out += fmt::format("[{}]", fmt::join(w, ","));
          return out;
        };
        return fmt::format("state {} token \"{}\": expected {} got {}", st, std::string(e.bytes.begin(), e.bytes.end()),
                           show(expected), show(got));
      }
    }
  }
  return "";
}

bool same_families(const TerminalDwaFamilies& a, const TerminalDwaFamilies& b) {
  auto same = [](const std::optional<MappedTerminalAutomaton>& x, const std::optional<MappedTerminalAutomaton>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    if (!(x->id_map == y->id_map) || x->artifact.is_dwa() != y->artifact.is_dwa()) return false;
    if (x->artifact.is_dwa()) {
      return x->artifact.dwa()->start_state() == y->artifact.dwa()->start_state() &&
             x->artifact.dwa()->states() == y->artifact.dwa()->states();
    }
    return x->artifact.nwa()->start_states() == y->artifact.nwa()->start_states() &&
           x->artifact.nwa()->states() == y->artifact.nwa()->states();
  };
  return same(a.l1_family, b.l1_family) && same(a.l2p_family, b.l2p_family) && !a.extra_family && !b.extra_family;
}

TEST(FamiliesOracle, GrammarsAgreeWithBruteForceUnderEverySchedule) {
  ScopedEnv threads("ZORVANE_P0_DEDICATED_THREADS", "2");
  ASSERT_EQ(dedicated_first_partition_pool_threads(), 2);
  for (const auto& s : subjects()) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.def.terminals.empty());
    Built b{compiler::build_tokenizer(s.def), test_support::vocab_of(s.tokens), grammar_follows(s.def), nullptr, {}};
    b.table = std::make_shared<const std::vector<uint32_t>>(l1::build_flat_transition_table(b.tok));
    b.state_map = build_global_max_length_state_map_with_initial(b.tok, b.vocab, nullptr);
    // Records which threads build partition 0's L2P branch.
    std::mutex mutex;
    std::set<std::string> p0_threads;
    b.l2p = [&, inner = ft::reference_l2p_builder()](const L2pBranchRequest& rq) {
      if (rq.label == "p0") {
        std::lock_guard<std::mutex> lock(mutex);
        p0_threads.insert(current_dedicated_thread_name());
      }
      return inner(rq);
    };
    const auto reference = families_of(s, b, PartitionSchedule::Serial);
    EXPECT_TRUE(reference.l1_family || reference.l2p_family);
    if (!s.name.starts_with("random")) EXPECT_TRUE(reference.l2p_family.has_value());
    EXPECT_EQ(check_against_brute_force(s, b, reference), "");
    for (int n : {1, 2, 8}) {
      tbb::task_arena arena(n);
      for (auto schedule : {PartitionSchedule::Parallel, PartitionSchedule::DedicatedFirst}) {
        SCOPED_TRACE(fmt::format("threads={} schedule={}", n, static_cast<int>(schedule)));
        p0_threads.clear();
        const auto f = arena.execute([&] { return families_of(s, b, schedule); });
        EXPECT_TRUE(same_families(reference, f));
        for (const auto& name : p0_threads) {
          EXPECT_EQ(name.starts_with("zorvane-p0-"), schedule == PartitionSchedule::DedicatedFirst) << name;
        }
        if (s.name == "json") EXPECT_FALSE(p0_threads.empty());
      }
    }
  }
}

// The same with the L2P branch driver in place of the reference builder.
void check_with_l2p_driver(const Subject& s) {
  SCOPED_TRACE(s.name);
  Built b{compiler::build_tokenizer(s.def), test_support::vocab_of(s.tokens), grammar_follows(s.def), nullptr, {}};
  b.table = std::make_shared<const std::vector<uint32_t>>(l1::build_flat_transition_table(b.tok));
  b.state_map = build_global_max_length_state_map_with_initial(b.tok, b.vocab, nullptr);
  const auto f = families_of(s, b, PartitionSchedule::Serial, false);
  EXPECT_EQ(check_against_brute_force(s, b, f), "");
  tbb::task_arena arena(8);
  EXPECT_TRUE(same_families(f, arena.execute([&] { return families_of(s, b, PartitionSchedule::Parallel, false); })));
}

TEST(FamiliesOracle, L2pBranchDriverAgreesWithBruteForce) {
  for (const auto& s : subjects()) {
    if (s.name == "json" || s.name == "arith" || s.name == "keywords") check_with_l2p_driver(s);
  }
}

// With the GPT-2 tokens and on the random grammars: the L2P build folds a
// last terminal that always may follow the one before it (",\"" is "," with
// the opened string folded away) and cuts no terminal before its longest
// match inside a token ("bb" is never [a-b]+ then another terminal).
TEST(FamiliesOracle, L2pBranchDriverWithGpt2AndRandomGrammars) {
  for (const auto& s : subjects()) {
    if (s.name != "json" && s.name != "arith" && s.name != "keywords") check_with_l2p_driver(s);
  }
}

TEST(FamiliesOracle, SingleTerminalGrammarTakesTheGlobalL1Road) {
  Subject s{"one", zorv("start s;\nnt s ::= num;\nt num ::= [0-9]+;\n"), {"1", "12", "a", "1a"}};
  Built b{compiler::build_tokenizer(s.def), test_support::vocab_of(s.tokens), grammar_follows(s.def), nullptr, {}};
  b.table = std::make_shared<const std::vector<uint32_t>>(l1::build_flat_transition_table(b.tok));
  b.state_map = build_global_max_length_state_map_with_initial(b.tok, b.vocab, nullptr);
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const auto f = families_of(s, b, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane/profile][single_terminal_global_l1]"), std::string::npos);
  EXPECT_EQ(err.find("partition_vocab_start"), std::string::npos);
  EXPECT_FALSE(f.l2p_family.has_value());
  EXPECT_EQ(check_against_brute_force(s, b, f), "");
}

}  // namespace
}  // namespace zorvane::terminal_dwa::families

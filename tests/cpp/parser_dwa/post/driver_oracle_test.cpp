// The parser DWA build end to end. Oracle: on every reachable parser stack
// of a grammar (enumerated to a bounded depth) the DWA accepts exactly the
// tokens whose terminal sequence the GLR table can take from that stack, as
// committing the token does. Also: on random parser NWAs the post passes and
// both singleton modes of the fallback determiniser keep what the NWA accepts.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <stdlib.h>

#include <random>
#include <set>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/post/post_support.hpp"
#include "parser_dwa/templates/characterize/characterization_sim.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/driver/parser_dwa_driver.hpp"
#include "zorvane/parser_dwa/post/defaults.hpp"
#include "zorvane/parser_dwa/post/fallback.hpp"
#include "zorvane/parser_dwa/post/immediate.hpp"
#include "zorvane/parser_dwa/support_det/determinize_supports.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"

namespace zorvane::parser_dwa {
namespace {

using namespace testing;
using weighted_automata::TerminalAutomaton;
using Stack = std::vector<uint32_t>;
namespace cz = templates::characterize;
namespace tl = templates::compile_dfa;

struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1);
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Token t < terminals makes terminal t alone; tokens 32.. make random pairs
// and triples.
std::vector<std::vector<uint32_t>> vocabulary(uint32_t terminals, std::mt19937& rng) {
  std::vector<std::vector<uint32_t>> v;
  for (uint32_t t = 0; t < terminals; ++t) v.push_back({t});
  v.resize(32);
  for (int i = 0; i < 20; ++i) {
    std::vector<uint32_t> seq(2 + i % 2);
    for (auto& t : seq) t = rng() % terminals;
    v.push_back(seq);
  }
  return v;
}

TerminalAutomaton terminal_automaton(const std::vector<std::vector<uint32_t>>& v) {
  NWA ta;
  ta.add_state();
  const uint32_t accept = ta.add_state();
  ta.set_final_weight(accept, Weight::all());
  for (uint32_t token = 0; token < v.size(); ++token) {
    uint32_t from = 0;
    for (size_t i = 0; i < v[token].size(); ++i) {
      const uint32_t to = i + 1 == v[token].size() ? accept : ta.add_state();
      ta.add_transition(from, static_cast<Label>(v[token][i]), to, T({token}));
      from = to;
    }
  }
  ta.set_start_states({0});
  return TerminalAutomaton(std::move(ta));
}

struct Prepared {
  glr::GLRTable table;
  glr::AnalyzedGrammar grammar;
  tl::Templates templates;
};

std::optional<Prepared> prepare(const std::string& text, uint32_t terminals,
                                glr::GlrTableConstruction construction = glr::GlrTableConstruction::Lalr) {
  Prepared p;
  p.grammar = glr::testing::analyzed(text, terminals);
  auto table = glr::build_table_with_direct_regular_policy(p.grammar, construction, false);
  if (!table || !table->forwarded_shifts.empty()) return std::nullopt;
  p.table = std::move(*table);
  const auto index = cz::build_characterization_index_for_terminal_count(p.table, terminals);
  tl::CharacterizationMap records;
  for (uint32_t t = 0; t < terminals; ++t) {
    auto r = cz::try_characterize_terminal(p.table, index, t);
    if (!r) return std::nullopt;  // unbounded reductions: no templates
    records.emplace(t, std::move(*r));
  }
  p.templates = tl::Templates::from_characterizations(records);
  return p;
}

// The tokens whose whole terminal sequence the table takes from `stack`.
uint64_t table_accepts(const glr::GLRTable& table, const std::vector<std::vector<uint32_t>>& v, const Stack& stack) {
  uint64_t want = 0;
  for (uint32_t token = 0; token < v.size(); ++token) {
    if (v[token].empty()) continue;
    std::set<Stack> now{stack};
    for (uint32_t t : v[token]) {
      std::set<Stack> next;
      for (const Stack& s : now) {
        if (auto r = cz::testing::table_step(table, s, t)) next.insert(r->begin(), r->end());
      }
      now = std::move(next);
    }
    if (!now.empty()) want |= uint64_t{1} << token;
  }
  return want;
}

// Returns whether the grammar could be checked; every mismatch is reported.
bool check_prepared(const std::string& name, const Prepared& prepared, uint32_t terminals, std::mt19937& rng) {
  const Prepared* p = &prepared;
  const auto v = vocabulary(terminals, rng);
  const TerminalAutomaton automaton = terminal_automaton(v);
  const auto stacks = cz::testing::reachable_stacks(p->table, terminals, 5, 200);
  for (const bool certificates : {false, true}) {
    for (const char* skip_minimize : {"no", "0"}) {
      ScopedEnv env("ZORVANE_SKIP_PARSER_DWA_MINIMIZE", skip_minimize);
      const DWA dwa = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(p->table, p->grammar, automaton,
                                                                                    p->templates, certificates);
      size_t wrong = 0;
      for (const Stack& stack : stacks) {
        const Stack top_first(stack.rbegin(), stack.rend());
        const uint64_t want = table_accepts(p->table, v, stack);
        const uint64_t got = dwa_accepts(dwa, top_first);
        if (got != want && ++wrong <= 3) {
          ADD_FAILURE() << name << " certificates " << certificates << " minimize " << skip_minimize
                        << " stack size " << stack.size() << " want " << std::hex << want << " got " << got;
        }
      }
      if (wrong) return true;
    }
  }
  return true;
}

// Both table constructions: LALR tables admit by exact simulation (no
// immediate certificates), row-bisimulation tables by row presence (the
// certificate shortcut and the leaf collapse take part).
bool check_grammar(const std::string& name, const std::string& text, uint32_t terminals, std::mt19937& rng) {
  bool any = false;
  for (const auto construction : {glr::GlrTableConstruction::Lalr, glr::GlrTableConstruction::LegacyRowBisim}) {
    auto p = prepare(text, terminals, construction);
    if (p) any |= check_prepared(name + (construction == glr::GlrTableConstruction::Lalr ? " lalr" : " bisim"), *p,
                                 terminals, rng);
  }
  return any;
}

TEST(ParserDwaDriver, AllowsWhatTheTableTakesOnTextbookGrammarsAndJson) {
  std::mt19937 rng(101);
  size_t checked = 0;
  for (const auto& g : templates::testing::textbook_and_json()) {
    checked += check_grammar(g.name, g.text, g.terminals, rng) ? 1 : 0;
  }
  EXPECT_GE(checked, 4u);
}

TEST(ParserDwaDriver, AllowsWhatTheTableTakesOnAmbiguousGrammars) {
  // The textbook ambiguous grammars are recursive past what templates take;
  // these two have bounded reductions: "a b c" parses two ways, and "a d"
  // reduces a to A or to B.
  std::mt19937 rng(106);
  EXPECT_TRUE(check_grammar("two splits", "S -> a B | A c; A -> a b; B -> b c", 3, rng));
  EXPECT_TRUE(check_grammar("reduce-reduce", "S -> A d | B d | B e; A -> a; B -> a", 5, rng));
}

TEST(ParserDwaDriver, AllowsWhatTheTableTakesOnRandomGrammars) {
  std::mt19937 rng(59101);
  size_t checked = 0;
  for (int round = 0; round < 25; ++round) {
    checked += check_grammar("random " + std::to_string(round), glr::testing::random_grammar(rng), 3, rng) ? 1 : 0;
  }
  EXPECT_GE(checked, 5u);
}

TEST(ParserDwaDriver, ReferenceValidationsPassAndParallelPoolAgrees) {
  // The in-build checks (parallel against sequential final subtraction,
  // normalised against legacy fallback rows) abort on any difference.
  ScopedEnv a("ZORVANE_VALIDATE_PARALLEL_FINAL_SUBTRACTION", "");
  ScopedEnv b("ZORVANE_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", "");
  ScopedEnv c("ZORVANE_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", "0");
  ScopedEnv d("ZORVANE_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0");
  ScopedEnv e("ZORVANE_FALLBACK_PARALLEL_MIN_FRONTIER", "2");
  std::mt19937 rng(7);
  tbb::task_arena arena(8);
  for (const auto& g : templates::testing::textbook_and_json()) {
    auto p = prepare(g.text, g.terminals);
    if (!p) continue;
    const auto v = vocabulary(g.terminals, rng);
    const TerminalAutomaton automaton = terminal_automaton(v);
    const DWA one = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(p->table, p->grammar, automaton,
                                                                                  p->templates, true);
    DWA many;
    arena.execute([&] {
      many = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(p->table, p->grammar, automaton,
                                                                           p->templates, true);
    });
    for (const Stack& stack : cz::testing::reachable_stacks(p->table, g.terminals, 4, 100)) {
      const Stack top_first(stack.rbegin(), stack.rend());
      EXPECT_EQ(dwa_accepts(one, top_first), dwa_accepts(many, top_first)) << g.name;
    }
  }
}

TEST(ParserDwaDriver, NothingProductiveGivesTheEmptyDwa) {
  auto p = prepare("S -> a b", 2);
  ASSERT_TRUE(p);
  NWA ta;
  ta.add_state();
  ta.add_state();
  ta.add_transition(0, 0, 1, T({1}));  // no final weight anywhere
  ta.set_start_states({0});
  const DWA dwa = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(p->table, p->grammar,
                                                                                TerminalAutomaton(ta), p->templates, true);
  EXPECT_EQ(dwa.num_states(), 1u);
  EXPECT_EQ(dwa.num_transitions(), 0u);
  EXPECT_FALSE(dwa.states()[0].final_weight);
}

TEST(ParserDwaDriver, ImmediateDwaAgreesWithTheGeneralBuild) {
  // Every token completes one terminal: the top-reading DWA applies.
  auto p = prepare("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5, glr::GlrTableConstruction::LegacyRowBisim);
  ASSERT_TRUE(p);
  DWA ta;
  const uint32_t accept = ta.add_state();
  ta.set_final_weight(accept, Weight::all());
  for (uint32_t t = 0; t < 5; ++t) ta.add_transition(0, static_cast<Label>(t), accept, T({t, t + 8}));
  const TerminalAutomaton automaton(ta);
  const auto immediate = try_build_immediate_parser_dwa(automaton, p->grammar, p->table);
  ASSERT_TRUE(immediate);
  const DWA general = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(p->table, p->grammar, automaton,
                                                                                    p->templates, true);
  for (const Stack& stack : cz::testing::reachable_stacks(p->table, 5, 5, 200)) {
    const Stack top_first(stack.rbegin(), stack.rend());
    EXPECT_EQ(dwa_accepts(*immediate, top_first), dwa_accepts(general, top_first));
  }
}

// A random acyclic negative-free parser NWA over `labels` stack symbols and
// the default label, with several start states and epsilon edges.
NWA random_parser_nwa(std::mt19937& rng, uint32_t labels) {
  const uint32_t n = 4 + rng() % 8;
  NWA nwa;
  for (uint32_t s = 0; s < n; ++s) nwa.add_state();
  for (uint32_t s = 0; s + 1 < n; ++s) {
    const int edges = 1 + rng() % 3;
    for (int k = 0; k < edges; ++k) {
      const uint32_t t = s + 1 + rng() % (n - s - 1);
      const uint32_t pick = rng() % (labels + 2);
      const Weight w = M(rng() & 0xFF);
      if (pick == labels + 1) {
        nwa.add_epsilon(s, t, w);
      } else {
        nwa.add_transition(s, pick == labels ? kDefaultStackLabel : static_cast<Label>(pick), t, w);
      }
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) nwa.set_final_weight(s, M(rng() & 0xFF));
  }
  nwa.set_start_states(rng() % 2 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1});
  return nwa;
}

TEST(ParserDwaPost, PassesAndBothFallbackModesKeepWhatTheNwaAccepts) {
  std::mt19937 rng(59105);
  constexpr uint32_t kLabels = 3;
  for (int round = 0; round < 150; ++round) {
    const NWA nwa = random_parser_nwa(rng, kLabels);
    // Stacks longer than any path: no walk reaches below the stack's end,
    // where a parser stack's context is unknown.
    std::vector<Stack> stacks(300, Stack(14));
    for (Stack& s : stacks) {
      for (uint32_t& x : s) x = rng() % kLabels;
    }
    auto det = determinize_with_supports_mode(nwa, kLabels, std::nullopt, round % 3 != 0, std::nullopt);
    const auto possible = build_possible_outgoing_ids_by_state(nwa, det.supports, kLabels);
    DWA dwa = std::move(det.dwa);
    optimize_parser_dwa_defaults_mode(dwa, possible, kLabels, round % 2 == 0);
    subtract_final_weights_from_outgoing_dwa_impl(dwa, false);
    for (const bool normalize : {true, false}) {
      auto out = determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, possible, kLabels, normalize,
                                                                               nullptr, kNoEdgeLimit);
      ASSERT_TRUE(out);
      DWA collapsed = *out;
      if (collapse_final_leaf_targets(collapsed) > 0) trim_unreachable_dwa(collapsed);
      size_t wrong = 0;
      for (const Stack& s : stacks) {
        const uint64_t want = nwa_accepts(nwa, s);
        if ((dwa_accepts(*out, s) != want || dwa_accepts(collapsed, s) != want) && ++wrong <= 2) {
          std::string st;
          for (auto x : s) st += std::to_string(x) + " ";
          ADD_FAILURE() << "round " << round << " normalize " << normalize << " stack " << st << " want " << want
                        << " got " << dwa_accepts(*out, s) << " collapsed " << dwa_accepts(collapsed, s);
        }
      }
    }
  }
}

TEST(ParserDwaPost, DefaultMadeFromSomeLabelsDoesNotReadOthers) {
  // Labels 0 and 1 (of three) lead to one accepting state: the default edge
  // built for them must not let label 2 through.
  NWA nwa;
  for (int i = 0; i < 2; ++i) nwa.add_state();
  nwa.add_transition(0, 0, 1, T({1, 2}));
  nwa.add_transition(0, 1, 1, T({1, 3}));
  nwa.set_final_weight(1, Weight::all());
  nwa.set_start_states({0});
  for (const bool singletons : {false, true}) {
    auto det = determinize_with_supports_mode(nwa, 3, std::nullopt, singletons, std::nullopt);
    const auto possible = build_possible_outgoing_ids_by_state(nwa, det.supports, 3);
    DWA dwa = std::move(det.dwa);
    optimize_parser_dwa_defaults_mode(dwa, possible, 3, true);
    subtract_final_weights_from_outgoing_dwa_impl(dwa, false);
    auto out = determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, possible, 3, true, nullptr,
                                                                             kNoEdgeLimit);
    ASSERT_TRUE(out);
    for (uint32_t top = 0; top < 3; ++top) {
      EXPECT_EQ(dwa_accepts(*out, {top, 0}), nwa_accepts(nwa, {top, 0})) << top << " singletons " << singletons;
    }
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa

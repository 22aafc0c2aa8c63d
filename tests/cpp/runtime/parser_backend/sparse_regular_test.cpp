// Commit templates of direct-regular automata: worked shapes, coordinate
// errors, and a differential run against the automaton itself.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "parser_dwa/templates/compile_dfa/template_test_support.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/sparse_regular.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using parser_dwa::templates::compile_dfa::recombine_split_commit_template_language;
using parser_dwa::templates::compile_dfa::testing::nfa_accepts;
using parser_dwa::templates::compile_dfa::testing::P;
using Label = finite_automata::unweighted_u32::Label;

DirectRegularState state(bool accepting, std::map<uint32_t, std::vector<uint32_t>> transitions,
                         std::vector<uint32_t> epsilons = {}) {
  return {accepting, std::move(transitions), std::move(epsilons)};
}

// Symbols a program pops or reads from a single-symbol stack, with the
// symbol it leaves there; the program's words are exactly [c, push s].
std::set<std::pair<uint32_t, uint32_t>> moves(const artifact::CommitTemplateDfas& program,
                                              uint32_t symbols) {
  auto language = recombine_split_commit_template_language(program);
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t c = 0; c < symbols; ++c)
    for (uint32_t s = 0; s < symbols; ++s)
      if (nfa_accepts(language, {static_cast<Label>(c), P(s)})) out.emplace(c, s);
  return out;
}

std::set<uint32_t> popped(const artifact::CommitTemplateDfas& program, uint32_t symbols) {
  auto language = recombine_split_commit_template_language(program);
  std::set<uint32_t> out;
  for (uint32_t c = 0; c < symbols; ++c)
    if (nfa_accepts(language, {static_cast<Label>(c)})) out.insert(c);
  return out;
}

std::set<Label> start_labels(const finite_automata::unweighted_u32::dfa::DFA& d) {
  std::set<Label> out;
  if (d.start_state < d.states.size())
    for (const auto& [label, target] : d.states[d.start_state].transitions) out.insert(label);
  return out;
}

// The compiled table of a direct-regular grammar: counts only, no rows; with
// `rooted` also the augmented start rule that gives it a link grammar.
glr::GLRTable regular_table(uint32_t terminals, uint32_t states, bool rooted) {
  glr::GLRTable table;
  table.num_terminals = terminals;
  table.num_states = states;
  if (rooted) {
    table.rules = {grammar::Rule{1, {grammar::Symbol::nonterminal(0)}}, grammar::Rule{0, {}}};
    table.nonterminal_display_names = {"root", "root'"};
  }
  return table;
}

// A random automaton over n states and the given terminals (no start states).
DirectRegularAutomaton random_automaton(std::mt19937& rng, uint32_t n, uint32_t terminals) {
  DirectRegularAutomaton a;
  a.states.resize(n);
  for (auto& s : a.states) {
    s.is_accepting = rng() % 3 == 0;
    for (uint32_t t = 0; t < terminals; ++t)
      for (uint32_t k = 0; k < n; ++k)
        if (rng() % 4 == 0) s.transitions[t].push_back(k);
    for (uint32_t k = 0; k < n; ++k)
      if (rng() % 6 == 0) s.epsilons.push_back(k);
  }
  return a;
}

TEST(SparseRegular, LoopOnAcceptingStateReadsItsConfiguration) {
  // 0 --t--> 1, 1 --t--> 1, state 1 accepting.
  DirectRegularAutomaton a{{state(false, {{0, {1}}}), state(true, {{0, {1}}})}, {0}};
  auto got = sparse_regular_templates(a, 1);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->stack_symbol_count, 3u);
  ASSERT_EQ(got->terminal_templates.size(), 1u);
  const auto& t = *got->terminal_templates[0];
  EXPECT_EQ(moves(t, 3), (std::set<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(start_labels(t.pop), (std::set<Label>{0, 1}));
  EXPECT_EQ(start_labels(t.read), (std::set<Label>{2}));
  // Both pops share the template's one middle state.
  EXPECT_EQ(t.pop.states[0].transitions.at(0), t.pop.states[0].transitions.at(1));
  EXPECT_EQ(popped(got->completion, 3), (std::set<uint32_t>{2}));
}

TEST(SparseRegular, WorkedShapes) {
  struct Case {
    const char* name;
    DirectRegularAutomaton automaton;
    uint32_t terminals;
    std::vector<std::set<std::pair<uint32_t, uint32_t>>> moves;  // per terminal
    std::set<uint32_t> completion;
  };
  const std::vector<Case> cases = {
      {"no start states", {{state(true, {{0, {0}}})}, {}}, 1, {{{1, 1}}}, {1}},
      {"accepting start", {{state(true, {})}, {0}}, 2, {{}, {}}, {0, 1}},
      {"two successors", {{state(false, {{0, {1, 2}}}), state(true, {}), state(true, {})}, {0}}, 1,
       {{{0, 2}, {0, 3}, {1, 2}, {1, 3}}}, {2, 3}},
      {"epsilon closure", {{state(false, {{1, {1}}}, {1}), state(true, {{0, {0}}})}, {0}}, 2,
       {{{0, 1}, {1, 1}, {2, 1}}, {{0, 2}, {1, 2}}}, {0, 1, 2}},
      {"no terminals", {{state(true, {})}, {0}}, 0, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    auto got = sparse_regular_templates(c.automaton, c.terminals);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    const uint32_t symbols = got->stack_symbol_count;
    ASSERT_EQ(got->terminal_templates.size(), c.terminals) << c.name;
    for (uint32_t t = 0; t < c.terminals; ++t) {
      ASSERT_TRUE(got->terminal_templates[t]) << c.name;
      EXPECT_EQ(moves(*got->terminal_templates[t], symbols), c.moves[t]) << c.name << " terminal " << t;
    }
    EXPECT_EQ(popped(got->completion, symbols), c.completion) << c.name;
  }
}

TEST(SparseRegular, TwoSuccessorsShareOneMiddleState) {
  // Configurations 0 and 1 both go to {2, 3} on terminal 0: one middle state
  // with two push edges.
  DirectRegularAutomaton a{{state(false, {{0, {1, 2}}}), state(true, {}), state(true, {})}, {0}};
  auto got = sparse_regular_templates(a, 1);
  ASSERT_TRUE(got.has_value());
  const auto& t = *got->terminal_templates[0];
  const auto& start = t.pop.states[t.pop.start_state].transitions;
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start.at(0), start.at(1));
  EXPECT_EQ(t.push.transition_count(), 2u);
}

TEST(SparseRegular, CoordinateErrors) {
  const std::vector<std::pair<const char*, DirectRegularAutomaton>> cases = {
      {"terminal at the count", {{state(true, {{2, {0}}})}, {0}}},
      {"transition target at n", {{state(true, {{0, {1}}})}, {0}}},
      {"epsilon target at n", {{state(true, {}, {1})}, {0}}},
      {"start at n", {{state(true, {})}, {1}}},
  };
  for (const auto& [name, automaton] : cases) {
    auto got = sparse_regular_templates(automaton, 2);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().display(), "Compilation error: invalid sparse regular automaton coordinate")
        << name;
  }
}

// The configuration stack run through the templates accepts exactly what
// the automaton accepts, on random automata and random terminal strings.
TEST(SparseRegular, DifferentialAgainstTheAutomaton) {
  std::mt19937 rng(35130);
  for (int round = 0; round < 60; ++round) {
    const uint32_t n = 1 + rng() % 5, terminals = 1 + rng() % 3;
    DirectRegularAutomaton a = random_automaton(rng, n, terminals);
    for (uint32_t k = 0; k < n; ++k)
      if (rng() % 2 == 0) a.start_states.push_back(k);
    auto got = sparse_regular_templates(a, terminals);
    ASSERT_TRUE(got.has_value()) << got.error();
    const uint32_t symbols = n + 1;
    std::vector<std::set<std::pair<uint32_t, uint32_t>>> step;
    for (const auto& t : got->terminal_templates) step.push_back(moves(*t, symbols));
    const auto accepting = popped(got->completion, symbols);

    auto closure = [&](std::set<uint32_t> set) {
      std::vector<uint32_t> stack(set.begin(), set.end());
      while (!stack.empty()) {
        const uint32_t q = stack.back();
        stack.pop_back();
        for (uint32_t e : a.states[q].epsilons)
          if (set.insert(e).second) stack.push_back(e);
      }
      return set;
    };
    for (int w = 0; w < 20; ++w) {
      std::set<uint32_t> configs{0};
      std::set<uint32_t> nfa = closure({a.start_states.begin(), a.start_states.end()});
      const int len = rng() % 6;
      for (int i = 0; i < len; ++i) {
        const uint32_t t = rng() % terminals;
        std::set<uint32_t> next_configs, next_nfa;
        for (auto [c, s] : step[t])
          if (configs.count(c)) next_configs.insert(s);
        for (uint32_t q : nfa) {
          auto it = a.states[q].transitions.find(t);
          if (it != a.states[q].transitions.end()) next_nfa.insert(it->second.begin(), it->second.end());
        }
        configs = std::move(next_configs);
        nfa = closure(std::move(next_nfa));
        ASSERT_EQ(configs.empty(), nfa.empty()) << "round " << round;
      }
      bool config_accepts = false, nfa_accepting = false;
      for (uint32_t c : configs) config_accepts = config_accepts || accepting.count(c);
      for (uint32_t q : nfa) nfa_accepting = nfa_accepting || a.states[q].is_accepting;
      EXPECT_EQ(config_accepts, nfa_accepting) << "round " << round;
    }
  }
}

// A direct-regular table's parser: on a one-configuration stack it admits
// exactly the terminals the configuration's closure can read, and the end of
// input exactly where the closure accepts.
TEST(SparseRegular, ParserAdmitsWhatTheConfigurationsRead) {
  std::mt19937 rng(33120);
  for (int round = 0; round < 30; ++round) {
    const uint32_t n = 1 + rng() % 5, terminals = 1 + rng() % 3;
    DirectRegularAutomaton a = random_automaton(rng, n, terminals);
    a.start_states = {0};
    const glr::GLRTable table = regular_table(terminals, n + 1, false);
    auto prepared = prepare_sparse_regular(table, a, std::nullopt, true);
    ASSERT_TRUE(prepared) << prepared.error();
    const TemplateParser& parser = *prepared->parser;
    EXPECT_EQ(parser.state_count, n + 1);
    EXPECT_FALSE(parser.link_grammar);  // no rules, no link grammar
    ASSERT_EQ(prepared->templates.size(), terminals);
    auto templates = sparse_regular_templates(a, terminals);
    ASSERT_TRUE(templates);
    const auto accepting = popped(templates->completion, n + 1);
    for (uint32_t j = 0; j <= n; ++j) {
      const std::vector<uint32_t> stack{j};
      // Closure of configuration j, straight from the automaton.
      std::set<uint32_t> closure;
      std::vector<uint32_t> work = j == 0 ? a.start_states : std::vector<uint32_t>{j - 1};
      while (!work.empty()) {
        const uint32_t q = work.back();
        work.pop_back();
        if (!closure.insert(q).second) continue;
        work.insert(work.end(), a.states[q].epsilons.begin(), a.states[q].epsilons.end());
      }
      for (uint32_t t = 0; t <= terminals; ++t) {
        bool expected = false;
        for (uint32_t q : closure)
          expected = expected || (t == terminals ? a.states[q].is_accepting : a.states[q].transitions.count(t) > 0);
        lexer::BitSet one(terminals + 1);
        one.set(t);
        EXPECT_EQ(parser.admits_flat_any(stack, one), expected) << "round " << round << " config " << j << " t " << t;
      }
      EXPECT_EQ(accepting.count(j) > 0, parser.admits_flat_any(stack, [&] {
        lexer::BitSet end(terminals + 1);
        end.set(terminals);
        return end;
      }())) << "round " << round;
    }
  }
}

// With a link grammar, the parser's stack effects are its templates' own
// symbol-changing moves, entered per terminal, and its accepting symbols the
// completion's.
TEST(SparseRegular, LinkGrammarCarriesTheTemplatesStackEffects) {
  std::mt19937 rng(33141);
  for (int round = 0; round < 20; ++round) {
    const uint32_t n = 1 + rng() % 4, terminals = 1 + rng() % 3;
    DirectRegularAutomaton a = random_automaton(rng, n, terminals);
    a.start_states = {0};
    const glr::GLRTable table = regular_table(terminals, n + 1, true);
    auto prepared = prepare_sparse_regular(table, a, std::nullopt, true);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->parser->link_grammar);
    const auto& effects = prepared->parser->link_grammar->flat()->stack_effects;
    ASSERT_TRUE(effects) << "round " << round;
    EXPECT_EQ(effects->states, n + 1);
    EXPECT_EQ(effects->terminals, terminals);
    std::set<std::pair<uint32_t, uint32_t>> all;
    for (uint32_t t = 0; t < terminals; ++t) {
      std::set<std::pair<uint32_t, uint32_t>> entered;
      for (const auto& e : effects->entries.at(t)) {
        EXPECT_EQ(e.pop, 1u);
        entered.emplace(e.source, e.pushes.at(0));
      }
      // A move that keeps its symbol is a read, not a push-type step.
      std::set<std::pair<uint32_t, uint32_t>> expected;
      for (auto m : moves(*prepared->templates[t], n + 1)) {
        if (m.first != m.second || entered.contains(m)) expected.insert(m);
      }
      EXPECT_EQ(entered, expected) << "round " << round << " t " << t;
      all.insert(entered.begin(), entered.end());
    }
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (const auto& e : effects->effects) listed.emplace(e.source, e.pushes.at(0));
    EXPECT_EQ(listed, all);
    auto templates = sparse_regular_templates(a, terminals);
    ASSERT_TRUE(templates);
    const auto accepting = popped(templates->completion, n + 1);
    EXPECT_EQ(std::set<uint32_t>(effects->accepting.begin(), effects->accepting.end()), accepting);
    EXPECT_TRUE(prepared->parser->link_grammar->validate());
  }
}

// Through the full preparation a direct-regular table takes the sparse road.
// Its embedding is entered by every terminal, returns by one pop, and
// finishes where the completion pops, plus on the start configuration alone
// when the table marks its start nullable.
TEST(SparseRegular, EmbeddingFinishesWithTheCompletion) {
  std::mt19937 rng(35120);
  for (int round = 0; round < 20; ++round) {
    const uint32_t n = 1 + rng() % 4, terminals = 1 + rng() % 3;
    DirectRegularAutomaton a = random_automaton(rng, n, terminals);
    a.start_states = {0};
    const bool marked = round % 2 == 1;
    glr::GLRTable table = regular_table(terminals, n + 1, true);
    table.set_embedded_start_nullable(marked);
    auto prepared = from_compiler_parts(table, &a, {}, std::nullopt, false, true);
    ASSERT_TRUE(prepared) << prepared.error();
    const TemplateParser& parser = *prepared->parser;
    ASSERT_TRUE(parser.embedding);
    const TemplateEmbedding& e = *parser.embedding;
    std::set<uint32_t> all;
    for (uint32_t t = 0; t < terminals; ++t) all.insert(t);
    EXPECT_EQ(e.entries, all);
    EXPECT_EQ(e.return_pop, 1u);
    EXPECT_EQ(e.finish_view.symbols, n + 1);
    auto accepting = popped(*parser.completion_template, n + 1);
    EXPECT_EQ(e.nullable, marked || accepting.contains(0)) << "round " << round;
    if (!e.nullable) { EXPECT_EQ(e.finish, parser.completion_template); }
    if (marked) accepting.insert(0);
    EXPECT_EQ(popped(*e.finish, n + 1), accepting) << "round " << round;
  }
}

// A table with action rows takes the native road even beside an automaton.
TEST(SparseRegular, TablesWithRowsTakeTheNativeRoad) {
  DirectRegularAutomaton a{{state(true, {{0, {0}}})}, {0}};
  glr::GLRTable table;
  table.num_terminals = 1;
  table.num_states = 2;
  table.action.resize(2);
  table.action[0].insert(0, glr::Action::shift(1, false));
  table.action[1].insert(glr::kEndOfInput, glr::Action::accept());
  table.goto_rows.resize(2);
  auto prepared = from_compiler_parts(table, &a, {}, std::nullopt, false, true);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->parser->state_count, 2u);
  lexer::BitSet end(2);
  end.set(1);
  EXPECT_TRUE(prepared->parser->admits_flat_any(std::vector<uint32_t>{0, 1}, end));
  EXPECT_FALSE(prepared->parser->admits_flat_any(std::vector<uint32_t>{0}, end));
}

TEST(SparseRegular, ParserKeepsAComposedCoordinate) {
  DirectRegularAutomaton a{{state(true, {{0, {0}}})}, {0}};
  glr::GLRTable table;
  table.num_terminals = 1;
  table.num_states = 5;
  auto refused = prepare_sparse_regular(table, a, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Compilation error: template conversion would change a composed parser's stack coordinate");
  auto free = prepare_sparse_regular(table, a, std::nullopt, false);
  ASSERT_TRUE(free) << free.error();
  EXPECT_EQ(free->parser->state_count, 2u);
  EXPECT_EQ(free->source_state_count, 5u);
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend

#include "zorvane/runtime/parser_backend/link_program/link_program.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::runtime::parser_backend::link_program {
namespace {

namespace cd = parser_dwa::templates::compile_dfa;
using artifact::CommitTemplateDfas;
using finite_automata::unweighted_u32::dfa::DFA;

constexpr Label kDefault = cd::kDefaultLabel;
Label push(uint32_t s) { return cd::push_label(s); }

DFA dfa_with(size_t states) {
  DFA d;
  d.states.resize(states);
  return d;
}

// Accepted words under the fallback reading of DEFAULT (a concrete pop takes
// DEFAULT only where the state has no edge of its own), by brute force.
bool accepts(const ActionNfa& nfa, const std::vector<Label>& word) {
  std::function<bool(StateId, size_t, int)> run = [&](StateId s, size_t i, int depth) -> bool {
    if (depth > 64 || s >= nfa.states.size()) return false;
    const auto& st = nfa.states[s];
    for (StateId e : st.epsilons)
      if (run(e, i, depth + 1)) return true;
    if (i == word.size()) return st.is_accepting;
    auto it = st.transitions.find(word[i]);
    if (it == st.transitions.end() && word[i] >= 0 && word[i] < kDefault) it = st.transitions.find(kDefault);
    if (it == st.transitions.end()) return false;
    for (StateId t : it->second)
      if (run(t, i + 1, depth + 1)) return true;
    return false;
  };
  for (StateId s : nfa.start_states)
    if (run(s, 0, 0)) return true;
  return false;
}

// POP: 0 --2--> 1 --(to READ 0)--; READ 0 --3--> READ 1, READ 1 --3--> READ 2;
// READ 1 links to PUSH 0, READ 2 is accepting; PUSH 0 --push 9--> PUSH 1 (accepting).
CommitTemplateDfas read_chain_program() {
  CommitTemplateDfas p;
  p.pop = dfa_with(2);
  p.pop.add_transition(0, 2, 1);
  p.pop_to_read = {std::nullopt, 0u};
  p.pop_to_push = {std::nullopt, std::nullopt};
  p.read = dfa_with(3);
  p.read.add_transition(0, 3, 1);
  p.read.add_transition(1, 3, 2);
  p.read.states[2].is_accepting = true;
  p.read_to_push = {std::nullopt, 0u, std::nullopt};
  p.push = dfa_with(2);
  p.push.add_transition(0, push(9), 1);
  p.push.states[1].is_accepting = true;
  return p;
}

TEST(LinkProgramActionNfa, ProgramsWithoutReadChainsAreRecombinedUnchanged) {
  CommitTemplateDfas no_read;
  no_read.pop = dfa_with(2);
  no_read.pop.add_transition(0, 4, 1);
  no_read.pop_to_read = {std::nullopt, std::nullopt};
  no_read.pop_to_push = {std::nullopt, 0u};
  no_read.push = dfa_with(2);
  no_read.push.add_transition(0, push(4), 1);
  no_read.push.states[1].is_accepting = true;

  CommitTemplateDfas one_read = read_chain_program();
  one_read.read.states[1].transitions.clear();  // READ 1 now has no READ edge
  for (const CommitTemplateDfas& program : {no_read, one_read}) {
    auto nfa = action_nfa(program);
    ASSERT_TRUE(nfa.has_value()) << nfa.error();
    EXPECT_EQ(*nfa, cd::recombine_split_commit_template_language(program));
  }
}

TEST(LinkProgramActionNfa, ReadChainsCollapseIntoOneReadWithEveryLinkOnTheWay) {
  const CommitTemplateDfas program = read_chain_program();
  auto nfa = action_nfa(program);
  ASSERT_TRUE(nfa.has_value()) << nfa.error();
  // The chain 3,3 from READ 0 ends accepting (READ 2) and met PUSH 0 (READ 1):
  // one READ of 3, then either stop or push 9. READ 1's own chain ends in
  // READ 2, accepting, without links.
  EXPECT_TRUE(accepts(*nfa, {2, 3, push(3)}));
  EXPECT_TRUE(accepts(*nfa, {2, 3, push(3), push(9)}));
  EXPECT_FALSE(accepts(*nfa, {2, 3, push(3), 3, push(3)}));
  EXPECT_FALSE(accepts(*nfa, {2}));
  // The first p + r + u states are kept, two states per collapsed edge added.
  EXPECT_EQ(nfa->states.size(), 2u + 3u + 2u + 4u);
}

TEST(LinkProgramActionNfa, ChainWithoutLinkOrAcceptanceIsDropped) {
  CommitTemplateDfas program = read_chain_program();
  program.read.states[2].is_accepting = false;
  program.read_to_push = {std::nullopt, std::nullopt, std::nullopt};
  auto nfa = action_nfa(program);
  ASSERT_TRUE(nfa.has_value()) << nfa.error();
  EXPECT_EQ(nfa->states.size(), 7u);
  EXPECT_FALSE(accepts(*nfa, {2, 3, push(3)}));
}

TEST(LinkProgramActionNfa, MalformedReadPartsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(CommitTemplateDfas&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"default in a chain", [](CommitTemplateDfas& p) { p.read.add_transition(0, kDefault, 1); },
       "READ requires a concrete stack symbol"},
      {"default outside a chain",
       [](CommitTemplateDfas& p) {
         p.read.states[1].transitions.clear();
         p.read.add_transition(0, kDefault, 2);
       },
       "READ requires a concrete stack symbol"},
      {"cycle", [](CommitTemplateDfas& p) { p.read.add_transition(1, 3, 0); }, "cyclic READ relation"},
      {"leaves graph", [](CommitTemplateDfas& p) { p.read.add_transition(1, 3, 7); }, "READ edge leaves its graph"},
      {"bad own link", [](CommitTemplateDfas& p) { p.read_to_push[0] = 5u; }, "invalid READ-to-PUSH link"},
      {"bad chain link", [](CommitTemplateDfas& p) { p.read_to_push[1] = 2u; }, "invalid READ-to-PUSH link"},
      {"non-push label", [](CommitTemplateDfas& p) { p.push.add_transition(0, 4, 1); },
       "split commit push DFA contains non-push label 4"},
  };
  for (const Case& c : cases) {
    CommitTemplateDfas program = read_chain_program();
    c.edit(program);
    auto nfa = action_nfa(program);
    ASSERT_FALSE(nfa.has_value()) << c.name;
    EXPECT_EQ(nfa.error(), c.message) << c.name;
  }
}

TEST(LinkProgramActionNfa, ReadNormalisationStateBudget) {
  CommitTemplateDfas program = read_chain_program();
  program.pop.states.resize(kStateBudget - 5);  // 131,072 states in all
  program.pop_to_read.resize(program.pop.states.size());
  program.pop_to_push.resize(program.pop.states.size());
  // Within the state budget, but no room left for the collapsed edges.
  auto full = action_nfa(program);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "template READ normalization exceeds graph budget");
  program.pop.states.emplace_back();
  auto over = action_nfa(program);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "template READ normalization exceeds state budget");
}

TEST(LinkProgramClosure, SortedAndBounded) {
  ActionNfa nfa;
  nfa.states.resize(4);
  nfa.states[0].epsilons = {3, 1};
  nfa.states[3].epsilons = {0};
  uint64_t budget = 100;
  std::vector<StateId> seeds = {0};
  auto c = closure(nfa.states, 4, seeds, budget);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (std::vector<StateId>{0, 1, 3}));
  EXPECT_EQ(budget, 96u);  // one unit per popped state, revisits included

  nfa.states[1].epsilons = {9};
  auto out = closure(nfa.states, 4, seeds, budget);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "template link epsilon leaves its graph");

  budget = 2;
  auto tired = closure(nfa.states, 4, seeds, budget);
  ASSERT_FALSE(tired.has_value());
  EXPECT_EQ(tired.error(), "template link program exceeds its work budget");
}

TEST(LinkProgramCompile, EmptyWordGivesOneAcceptingState) {
  ActionNfa empty = ActionNfa::new_();
  empty.states[0].is_accepting = true;
  auto program = compile(std::span(&empty, 1));
  ASSERT_TRUE(program.has_value()) << program.error();
  DFA single = DFA::new_();
  single.states[0].is_accepting = true;
  EXPECT_EQ(*program, *cd::try_split_commit_template_dfas(single));
}

TEST(LinkProgramCompile, ConcretePopFallsBackToDefaultOnlyWithoutOwnEdge) {
  // A: DEFAULT then accept. B: 5 then accept, or DEFAULT then push 7.
  ActionNfa a = ActionNfa::new_();
  a.states[a.add_state()].is_accepting = true;
  a.add_transition(0, kDefault, 1);
  ActionNfa b = ActionNfa::new_();
  b.add_state();
  b.add_state();
  b.add_state();
  b.states[1].is_accepting = true;
  b.states[3].is_accepting = true;
  b.add_transition(0, 5, 1);
  b.add_transition(0, kDefault, 2);
  b.add_transition(2, push(7), 3);
  const std::vector<ActionNfa> both = {a, b};
  auto program = compile(both);
  ASSERT_TRUE(program.has_value()) << program.error();
  const ActionNfa result = cd::recombine_split_commit_template_language(*program);
  EXPECT_TRUE(accepts(result, {5}));
  EXPECT_FALSE(accepts(result, {5, push(7)}));  // B's DEFAULT does not cover 5
  EXPECT_TRUE(accepts(result, {6}));
  EXPECT_TRUE(accepts(result, {6, push(7)}));
  EXPECT_FALSE(accepts(result, {}));
}

TEST(LinkProgramCompile, JoinsReturnIntoAProgramAndBack) {
  // The finish-extension use: a program's action automaton joined with a
  // one-pop return gives a program accepting both languages.
  const CommitTemplateDfas chain = read_chain_program();
  auto nfa = action_nfa(chain);
  ASSERT_TRUE(nfa.has_value());
  const std::vector<ActionNfa> parts = {*nfa, nullable_return(11)};
  auto joined = compile(parts);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  const ActionNfa result = cd::recombine_split_commit_template_language(*joined);
  for (const std::vector<Label>& word : std::vector<std::vector<Label>>{
           {11}, {2, 3, push(3)}, {2, 3, push(3), push(9)}, {2}, {11, push(11)}, {3, push(3)}}) {
    EXPECT_EQ(accepts(result, word), accepts(*nfa, word) || word == std::vector<Label>{11});
  }
}

TEST(LinkProgramCompile, Refusals) {
  ActionNfa loop = ActionNfa::new_();
  loop.states[0].is_accepting = true;
  loop.add_transition(0, push(1), 0);
  auto cyclic = compile(std::span(&loop, 1));
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_EQ(cyclic.error(), "template link produced a cyclic stack relation");

  // Push then pop breaks the phase order.
  ActionNfa disorder = ActionNfa::new_();
  disorder.add_state();
  disorder.states[disorder.add_state()].is_accepting = true;
  disorder.add_transition(0, push(1), 1);
  disorder.add_transition(1, 1, 2);
  auto refused = compile(std::span(&disorder, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "linked relation is not a finite POP/READ/PUSH program");

  ActionNfa stray = ActionNfa::new_();
  stray.add_epsilon(0, 1);  // past its own automaton, even with a neighbour after it
  const std::vector<ActionNfa> with_neighbour = {stray, ActionNfa::new_()};
  auto leaves = compile(with_neighbour);
  ASSERT_FALSE(leaves.has_value());
  EXPECT_EQ(leaves.error(), "template link epsilon leaves its graph");
}

TEST(LinkProgramCompile, UnionBudgets) {
  ActionNfa big;
  big.states.resize(kStateBudget - 1);
  big.start_states = {0};
  big.states[0].is_accepting = true;
  const std::vector<ActionNfa> exact = {big, ActionNfa::new_()};
  EXPECT_TRUE(compile(exact).has_value());
  const std::vector<ActionNfa> over = {big, ActionNfa::new_(), ActionNfa::new_()};
  auto refused = compile(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "template union exceeds state budget");

  ActionNfa dense = ActionNfa::new_();
  dense.states[0].epsilons.assign(kEdgeBudget + 1, 0);
  auto edges = compile(std::span(&dense, 1));
  ASSERT_FALSE(edges.has_value());
  EXPECT_EQ(edges.error(), "template union exceeds edge budget");
}

// "Symbol 1 was popped exactly 17 pops before the end" over pops 1 and 2:
// a few hundred NFA states whose subsets need one DFA state per remembered
// window, 2^17 of them at one depth alone.
TEST(LinkProgramCompile, DeterminisationStateBudget) {
  constexpr uint32_t kLength = 18;
  constexpr uint32_t kWindow = 17;
  ActionNfa nfa;
  std::vector<StateId> chain(kLength + 1);
  for (auto& c : chain) c = nfa.add_state();
  nfa.start_states = {chain[0]};
  for (uint32_t i = 0; i < kLength; ++i) {
    nfa.add_transition(chain[i], 1, chain[i + 1]);
    nfa.add_transition(chain[i], 2, chain[i + 1]);
    StateId guess = nfa.add_state();
    nfa.add_transition(chain[i], 1, guess);
    for (uint32_t j = 0; j < kWindow; ++j) {
      const StateId next = nfa.add_state();
      nfa.add_transition(guess, 1, next);
      nfa.add_transition(guess, 2, next);
      guess = next;
    }
    nfa.states[guess].is_accepting = true;
  }
  auto refused = compile(std::span(&nfa, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "template determinization exceeds state budget");
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend::link_program

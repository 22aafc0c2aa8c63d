// The parser NWA of a terminal automaton and the terminal templates: its
// fragment sharing and productive-state pruning, and, after negative-code
// resolution, the oracle on real grammars: on every reachable parser stack
// the accepted tokens are those whose terminal sequence the table can take.
#include "zorvane/parser_dwa/parser_nwa.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/characterize/characterization_sim.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::parser_dwa {
namespace {

using weighted_automata::Label;
using weighted_automata::NWAState;
using Stack = std::vector<uint32_t>;
namespace cz = templates::characterize;
namespace tl = templates::compile_dfa;

// Tokens 0..63 of tokenizer state 0.
Weight T(std::initializer_list<uint32_t> tokens) {
  return Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{0, std::vector(tokens)}});
}
uint64_t tokens_of(const Weight& w) {
  if (w.is_full()) return ~uint64_t{0};
  uint64_t m = 0;
  const auto set = w.tokens_for_tsid(0);
  for (uint32_t k = 0; k < 64; ++k) {
    if (set.contains(k)) m |= uint64_t{1} << k;
  }
  return m;
}

// A skeleton template: a chain of labels into one accepting state.
NWA chain_template(std::vector<Label> labels) {
  NWA t;
  t.add_state();
  for (Label l : labels) {
    const auto next = t.add_state();
    t.add_transition(next - 1, l, next, Weight::empty());
  }
  t.set_final_weight(static_cast<uint32_t>(labels.size()), Weight::empty());
  t.set_start_states({0});
  return t;
}

TEST(ParserNwa, FragmentsAreSharedAndDeadPartsDropped) {
  Templates templates;
  templates.nwa_skeletons.emplace(0, chain_template({1}));
  templates.nwa_skeletons.emplace(1, chain_template({2, tl::push_label(3)}));
  NWA none;
  none.add_state();
  none.set_start_states({0});
  templates.nwa_skeletons.emplace(2, none);  // no accepting state

  // 0 and 1 both go to 3 on terminal 0 (one bundle, one shared fragment); 1
  // goes to 4 on terminal 1 twice (one entry); 2 goes to 3 on the
  // template-less terminal 2 and is dead; label 7 is outside the terminals.
  NWA ta;
  for (int i = 0; i < 5; ++i) ta.add_state();
  ta.add_epsilon(0, 1, Weight::all());
  ta.add_transition(0, 0, 3, T({1}));
  ta.add_transition(1, 0, 3, T({1}));
  ta.add_transition(1, 1, 4, T({2}));
  ta.add_transition(1, 1, 4, T({4}));
  ta.add_transition(2, 2, 3, T({8}));
  ta.add_transition(0, 7, 2, T({8}));
  ta.set_final_weight(3, Weight::all());
  ta.set_final_weight(4, Weight::all());
  ta.set_start_states({0});
  const TerminalAutomaton automaton(ta);

  const auto bundles = group_terminal_edges_by_target(automaton, 3, 1);
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(tokens_of(bundles.at(4).at(1)), (1u << 2) | (1u << 4)) << "edges on one terminal to one target unite";
  EXPECT_EQ(group_terminal_edges_by_target(automaton, 3, 0).size(), 1u) << "label 7 is skipped";

  const auto summaries = build_state_summaries(automaton, 3, templates);
  EXPECT_EQ(summaries.summaries[0].bundle_edges[0].first, summaries.summaries[1].bundle_edges[0].first);
  EXPECT_EQ(compute_productive_terminal_states(summaries), (std::vector<bool>{true, true, false, true, true}));

  auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, 3, templates, false);
  ASSERT_TRUE(built);
  const NWA& nwa = built->nwa;
  // Continuations 0 to 3 for terminal states 0, 1, 3, 4; then one copy of the
  // template of 0 (two states, shared by 0 and 1) and one of the template of 1.
  EXPECT_EQ(nwa.num_states(), 4u + 2u + 3u);
  EXPECT_EQ(nwa.start_states(), std::vector<uint32_t>{0});
  EXPECT_TRUE(nwa.states()[2].final_weight && nwa.states()[2].final_weight->is_full());
  EXPECT_EQ(nwa.states()[0].epsilons.size(), 2u);  // to continuation 1 and to the shared copy
  EXPECT_EQ(nwa.states()[1].epsilons.size(), 2u);  // the shared copy and the second one
  EXPECT_EQ(nwa.states()[0].epsilons[1].target, nwa.states()[1].epsilons[0].target);
  // The first copy's accepting state redirects to continuation 2 with the
  // terminal's weight and keeps no final weight.
  const NWAState& accept_copy = nwa.states()[5];
  EXPECT_FALSE(accept_copy.final_weight);
  ASSERT_EQ(accept_copy.epsilons.size(), 1u);
  EXPECT_EQ(accept_copy.epsilons[0].target, 2u);
  EXPECT_EQ(tokens_of(accept_copy.epsilons[0].weight), 1u << 1);

  // Nothing productive: no NWA.
  NWA dead;
  dead.add_state();
  dead.add_transition(0, 0, 0, T({1}));
  dead.set_start_states({0});
  EXPECT_FALSE(build_parser_nwa_from_terminal_dwa_for_terminal_count(TerminalAutomaton(dead), 3, templates, false));
}

// Tokens: token t alone makes terminal t; token 32 + i makes the pair i.
struct Vocabulary {
  std::vector<std::vector<uint32_t>> sequences;  // by token
};

Vocabulary vocabulary(uint32_t terminals, std::mt19937& rng) {
  Vocabulary v;
  for (uint32_t t = 0; t < terminals; ++t) v.sequences.push_back({t});
  v.sequences.resize(32);
  for (int i = 0; i < 12; ++i) v.sequences.push_back({static_cast<uint32_t>(rng() % terminals),
                                                      static_cast<uint32_t>(rng() % terminals)});
  return v;
}

TerminalAutomaton terminal_automaton(const Vocabulary& v) {
  NWA ta;
  ta.add_state();
  const uint32_t accept = ta.add_state();
  ta.set_final_weight(accept, Weight::all());
  for (uint32_t token = 0; token < v.sequences.size(); ++token) {
    const auto& seq = v.sequences[token];
    if (seq.empty()) continue;
    uint32_t from = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
      const uint32_t to = i + 1 == seq.size() ? accept : ta.add_state();
      ta.add_transition(from, static_cast<Label>(seq[i]), to, T({token}));
      from = to;
    }
  }
  ta.set_start_states({0});
  return TerminalAutomaton(std::move(ta));
}

// The weight with which a negative-free parser NWA accepts a whole stack
// (top first); default reads may go below it, as the stack's context is
// unbounded there.
uint64_t accepted(const NWA& nwa, const Stack& top_first) {
  uint64_t result = 0;
  const auto& states = nwa.states();
  std::vector<std::map<size_t, uint64_t>> seen(states.size());
  auto walk = [&](auto&& self, uint32_t s, size_t pos, uint64_t w) -> void {
    if (w == 0) return;
    uint64_t& had = seen[s][pos];
    if ((had | w) == had) return;
    had |= w;
    if (states[s].final_weight) result |= w & tokens_of(*states[s].final_weight);
    for (const auto& [t, x] : states[s].epsilons) self(self, t, pos, w & tokens_of(x));
    for (const auto& [label, edges] : states[s].transitions) {
      const bool reads = label == tl::kDefaultLabel || (pos < top_first.size() && static_cast<uint32_t>(label) == top_first[pos]);
      if (!reads) continue;
      for (const auto& [t, x] : edges) self(self, t, std::min(pos + 1, top_first.size()), w & tokens_of(x));
    }
  };
  for (uint32_t start : nwa.start_states()) walk(walk, start, 0, ~uint64_t{0});
  return result;
}

// Returns whether the grammar could be checked.
bool check_grammar(const std::string& name, const std::string& text, uint32_t terminals, std::mt19937& rng) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(text, terminals),
                                                           glr::GlrTableConstruction::Lalr, false);
  if (!table || !table->forwarded_shifts.empty()) return false;
  const auto index = cz::build_characterization_index_for_terminal_count(*table, terminals);
  tl::CharacterizationMap records;
  for (uint32_t t = 0; t < terminals; ++t) {
    auto r = cz::try_characterize_terminal(*table, index, t);
    if (!r) return false;  // unbounded reductions: templates are refused
    records.emplace(t, std::move(*r));
  }
  const Templates templates = Templates::from_characterizations(records);
  const Vocabulary v = vocabulary(terminals, rng);
  auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(terminal_automaton(v), terminals, templates, false);
  EXPECT_TRUE(built) << name;
  if (!built) return false;
  NWA nwa = std::move(built->nwa);
  resolve_negative_codes_in_nwa(nwa, false);
  for (const Stack& stack : cz::testing::reachable_stacks(*table, terminals, 4, 120)) {
    uint64_t want = 0;
    for (uint32_t token = 0; token < v.sequences.size(); ++token) {
      const auto& seq = v.sequences[token];
      if (seq.empty()) continue;
      std::set<Stack> now{stack};
      for (uint32_t t : seq) {
        std::set<Stack> next;
        for (const Stack& s : now) {
          if (auto r = cz::testing::table_step(*table, s, t)) next.insert(r->begin(), r->end());
        }
        now = std::move(next);
      }
      if (!now.empty()) want |= uint64_t{1} << token;
    }
    const Stack top_first(stack.rbegin(), stack.rend());
    EXPECT_EQ(accepted(nwa, top_first), want) << name << " stack size " << stack.size();
    if (accepted(nwa, top_first) != want) return true;
  }
  return true;
}

TEST(ParserNwa, ResolvedNwaAllowsWhatTheTableTakesOnTextbookGrammars) {
  std::mt19937 rng(59);
  size_t checked = 0;
  for (const auto& g : templates::testing::textbook_and_json()) {
    checked += check_grammar(g.name, g.text, g.terminals, rng) ? 1 : 0;
  }
  EXPECT_GE(checked, 4u);
}

TEST(ParserNwa, ResolvedNwaAllowsWhatTheTableTakesOnRandomGrammars) {
  std::mt19937 rng(102);
  for (int round = 0; round < 15; ++round) {
    (void)check_grammar("random " + std::to_string(round), glr::testing::random_grammar(rng), 3, rng);
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa

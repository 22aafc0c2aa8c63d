// Differential tests: the tokenizer's runs against a plain set simulation of
// the automaton, on random epsilon automata and random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tokenizer_test_support.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

using testing::bytes_of;
using testing::vec;
using V = std::vector<uint32_t>;

constexpr char kAlphabet[] = {'a', 'b', 'c'};

DFA random_dfa(std::mt19937& rng, bool rooted) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  uint32_t n = 1 + pick(8);
  uint32_t groups = 1 + pick(3);
  std::vector<testing::StateSpec> specs(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (char b : kAlphabet) {
      if (pick(3) != 0) specs[s].moves.push_back({b, pick(n)});
    }
    if (pick(4) == 0) specs[s].eps.push_back(pick(n));
    for (uint32_t g = 0; g < groups; ++g) {
      if (pick(4) == 0) specs[s].finals.push_back(g);
    }
  }
  if (rooted && n >= 3) {
    // State 0 only fans out; some inputs then start from the roots directly.
    specs[0].moves.clear();
    specs[0].eps = {1, 2};
    for (uint32_t r : {1u, 2u}) specs[r].eps.clear();
  }
  DFA dfa = testing::build_dfa(groups, specs);
  dfa.recompute_possible_futures();
  return dfa;
}

// The reference: closures and steps by plain sets over the automaton.
struct Reference {
  const DFA& dfa;

  std::set<uint32_t> close(std::set<uint32_t> s) const {
    std::vector<uint32_t> work(s.begin(), s.end());
    while (!work.empty()) {
      uint32_t q = work.back();
      work.pop_back();
      if (q >= dfa.num_states()) continue;
      for (uint32_t t : dfa.states()[q].epsilon_targets) {
        if (s.insert(t).second) work.push_back(t);
      }
    }
    return s;
  }
  std::set<uint32_t> step(const std::set<uint32_t>& s, uint8_t b) const {
    std::set<uint32_t> out;
    for (uint32_t q : close(s)) {
      if (q >= dfa.num_states()) continue;
      if (const uint32_t* t = dfa.states()[q].transitions.get(b)) out.insert(*t);
    }
    return close(out);
  }
};

std::string random_input(std::mt19937& rng) {
  std::string s(rng() % 9, 'a');
  for (char& c : s) c = kAlphabet[rng() % 3];
  return s;
}

TEST(TokenizerDifferential, RunsAgreeWithSetSimulation) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    DFA dfa = random_dfa(rng, round % 2 == 0);
    Reference ref{dfa};
    const Tokenizer t = Tokenizer::from_parts(dfa, static_cast<uint32_t>(dfa.num_groups()), nullptr);
    for (int k = 0; k < 12; ++k) {
      std::string input = random_input(rng);
      uint32_t start = static_cast<uint32_t>(rng() % (dfa.num_states() + 1));
      SCOPED_TRACE("round " + std::to_string(round) + " input '" + input + "' from " +
                   std::to_string(start));
      std::set<uint32_t> cur = ref.close({start});
      std::map<uint32_t, std::pair<size_t, std::set<uint32_t>>> best;
      std::map<uint32_t, size_t> widths;
      for (size_t i = 0; i < input.size() && !cur.empty(); ++i) {
        cur = ref.step(cur, static_cast<uint8_t>(input[i]));
        for (uint32_t q : cur) {
          for (uint64_t g : dfa.states()[q].finalizers.iter()) {
            auto& [w, ends] = best[static_cast<uint32_t>(g)];
            if (w < i + 1) {
              w = i + 1;
              ends.clear();
            }
            ends.insert(q);
            widths[static_cast<uint32_t>(g)] = i + 1;
          }
        }
      }
      std::vector<TokenizerMatch> expected;
      for (const auto& [g, rec] : best) {
        for (uint32_t q : rec.second) expected.push_back({g, rec.first, q});
      }
      TokenizerExecResult r = t.execute_from_state(bytes_of(input), start);
      EXPECT_EQ(vec(r.end_states), V(cur.begin(), cur.end()));
      std::vector<TokenizerMatch> got = r.matches;
      auto by_fields = [](const TokenizerMatch& x, const TokenizerMatch& y) {
        return std::tie(x.id, x.width, x.end_state) < std::tie(y.id, y.width, y.end_state);
      };
      std::sort(got.begin(), got.end(), by_fields);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(vec(t.execute_from_state_end_only(bytes_of(input), start)),
                V(cur.begin(), cur.end()));
      TokenizerExecSummary summary = t.execute_summary_from_state(bytes_of(input), start);
      EXPECT_EQ(TerminalMatchWidths(widths.begin(), widths.end()), summary.widths);
    }
    // Frontiers are one step from state 0; step_all agrees with the sets.
    auto frontiers = t.initial_byte_frontiers();
    for (char b : kAlphabet) {
      auto expected = ref.step({0}, static_cast<uint8_t>(b));
      EXPECT_EQ(vec((*frontiers)[static_cast<uint8_t>(b)]), V(expected.begin(), expected.end()));
      for (uint32_t s = 0; s < dfa.num_states(); ++s) {
        auto e = ref.step({s, 0}, static_cast<uint8_t>(b));
        EXPECT_EQ(vec(t.step_all(V{s, 0, s}, static_cast<uint8_t>(b))), V(e.begin(), e.end()));
      }
    }
  }
}

TEST(TokenizerDifferential, IsolationKeepsNonEmptyMatches) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    DFA dfa = random_dfa(rng, false);
    const Tokenizer before = Tokenizer::from_parts(dfa, static_cast<uint32_t>(dfa.num_groups()), nullptr);
    Tokenizer after = before.clone();
    std::set<uint32_t> nullable = after.isolate_start_state_and_drain_nullable_terminals();
    SCOPED_TRACE(round);
    EXPECT_EQ(nullable, before.matched_terminals(0));
    EXPECT_TRUE(after.matched_terminals(0).empty());
    for (int k = 0; k < 12; ++k) {
      std::string input = random_input(rng);
      if (input.empty()) continue;
      auto widths = [&](const Tokenizer& t) {
        return t.execute_summary_from_state(bytes_of(input), 0).widths;
      };
      EXPECT_EQ(widths(after), widths(before)) << input;
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer

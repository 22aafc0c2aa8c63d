// The lexer-side possible-match computer against brute-force lexing of every
// token below a node, from every lexer state, after several suffixes; on
// deterministic lexers and lexers with epsilon edges.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"

namespace zorvane::compiler::possible_matches {
namespace {

using terminal_dwa::testing::grammar_cases;

vocab::VocabPrefixTree tree_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::PrefixTreeEntry> entries;
  for (size_t i = 0; i < tokens.size(); ++i) {
    entries.emplace_back(i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end()));
  }
  return vocab::VocabPrefixTree::build_owned(std::move(entries));
}

std::map<uint32_t, std::set<uint64_t>> plain(const PossibleMatchMap& map) {
  std::map<uint32_t, std::set<uint64_t>> out;
  for (const auto& [t, ids] : map) {
    if (ids.empty()) continue;
    auto values = ids.to_vector();
    out[t].insert(values.begin(), values.end());
  }
  return out;
}

// Terminal -> the tokens below `node` for which it is matched after some
// byte of suffix + the token's remaining bytes, lexed from the closure of
// `state`; a token ending at the node with no suffix also counts the
// terminals matched before any byte.
std::map<uint32_t, std::set<uint64_t>> brute_force(const lexer::Tokenizer& tok, const std::string& suffix,
                                                   const vocab::VocabPrefixTreeNode& node, uint32_t state,
                                                   const std::vector<std::string>& tokens) {
  std::map<uint32_t, std::set<uint64_t>> out;
  node.reachable_token_ids.for_each([&](uint64_t id) {
    const std::string rest = suffix + tokens[id].substr(node.prefix.size());
    const uint32_t one[] = {state};
    lexer::StateIdList set = tok.epsilon_closure_states(one);
    auto note = [&] {
      for (uint32_t s : set) {
        for (uint64_t t : tok.matched_terminals_iter(s)) out[static_cast<uint32_t>(t)].insert(id);
      }
    };
    if (rest.empty()) note();
    for (char c : rest) {
      set = tok.step_all(set, static_cast<uint8_t>(c));
      if (set.empty()) break;
      note();
    }
  });
  return out;
}

void for_each_node(const vocab::VocabPrefixTreeNode& node, const std::function<void(const vocab::VocabPrefixTreeNode&)>& f) {
  f(node);
  for (const auto& child : node.children) for_each_node(child, f);
}

TEST(PossibleMatchesComputer, AgreesWithBruteForce) {
  for (const auto& g : grammar_cases()) {
    std::vector<std::string> tokens;
    for (const auto& t : g.vocab) {
      if (!t.empty()) tokens.push_back(t);
    }
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    const auto tree = tree_of(tokens);
    for (bool nfa : {false, true}) {
      const auto tok = nfa ? terminal_dwa::testing::nfa_tokenizer_of(g.terminals)
                           : terminal_dwa::testing::tokenizer_of(g.terminals);
      PossibleMatchesComputer pm(tok);
      for_each_node(tree.root, [&](const vocab::VocabPrefixTreeNode& node) {
        for (uint32_t s = 0; s < tok.num_states(); ++s) {
          for (const std::string suffix : {"", "1", "\"", " ", "a", "e1"}) {
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(suffix.data()), suffix.size());
            const auto got = plain(*pm.possible_matches_for_suffix_and_node(bytes, node, s));
            EXPECT_EQ(got, brute_force(tok, suffix, node, s, tokens))
                << g.name << (nfa ? "/nfa" : "/dfa") << " node '"
                << std::string(node.prefix.begin(), node.prefix.end()) << "' state " << s << " suffix '" << suffix
                << "'";
          }
        }
      });
    }
  }
}

TEST(PossibleMatchesComputer, NodeMapsAreMemoisedByStateSet) {
  const auto tok = terminal_dwa::testing::nfa_tokenizer_of({"ab", "a+", "b"});
  const auto tree = tree_of({"a", "ab", "b", "ba"});
  PossibleMatchesComputer pm(tok);
  const uint32_t one[] = {0};
  const auto closure = tok.epsilon_closure_states(one);
  std::vector<uint32_t> states(closure.begin(), closure.end());
  const auto first = pm.possible_matches_for_node_states(tree.root, states);
  std::vector<uint32_t> shuffled(states.rbegin(), states.rend());
  shuffled.push_back(states.front());
  EXPECT_EQ(pm.possible_matches_for_node_states(tree.root, shuffled).get(), first.get());
  EXPECT_EQ(pm.possible_matches_for_node(tree.root, 0).get(), first.get());
  // A node without children and token gives nothing.
  vocab::VocabPrefixTreeNode leaf;
  EXPECT_TRUE(pm.possible_matches_for_node(leaf, 0)->empty());
}

TEST(PossibleMatchesComputer, MergeUnitesRanges) {
  auto set = [](std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    std::vector<vocab::TokenIdRangeSet::Range> r;
    for (auto [lo, hi] : ranges) r.push_back({lo, hi});
    return vocab::TokenIdRangeSet::from_ranges(std::move(r));
  };
  PossibleMatchMap target{{1, set({{0, 4}})}};
  const PossibleMatchMap source{{1, set({{5, 9}})}, {2, set({{7, 7}})}};
  PossibleMatchesComputer::merge_possible_match_maps(target, source);
  ASSERT_EQ(target.size(), 2u);
  EXPECT_EQ(target.at(1).ranges(), set({{0, 9}}).ranges());
  EXPECT_EQ(target.at(2).ranges(), set({{7, 7}}).ranges());
}

}  // namespace
}  // namespace zorvane::compiler::possible_matches

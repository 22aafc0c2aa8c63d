// Prefix event sources of a token trie against a forward brute force: from
// every raw state, walk every prefix of every token through the automaton
// (epsilon closures included) and look for an event. Random automata with and
// without epsilon edges, with and without separate root events; then the
// inputs that must give nothing and the subtree sharing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {
namespace {

constexpr uint32_t kNo = 0xFFFFFFFFu;
using Closures = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

TokenBoundedAnalysisTrie trie_of(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  return build_token_bounded_analysis_trie_sorted(tokens);
}

struct Automaton {
  size_t n = 0;
  std::vector<uint32_t> flat;
  std::vector<std::set<uint32_t>> closure;  // full closure of each state, itself included
  Closures listed;                          // states with an epsilon edge only
};

Automaton random_automaton(std::mt19937& rng, size_t n, bool epsilons) {
  Automaton a;
  a.n = n;
  a.flat.assign(n * 256, kNo);
  for (size_t s = 0; s < n; ++s) {
    for (uint8_t b : {'a', 'b', 'c'}) {
      if (rng() % 3 != 0) a.flat[s * 256 + b] = static_cast<uint32_t>(rng() % n);
    }
  }
  std::vector<std::vector<uint32_t>> eps(n);
  if (epsilons) {
    for (size_t s = 0; s < n; ++s) {
      if (rng() % 3 == 0) eps[s].push_back(static_cast<uint32_t>(rng() % n));
    }
  }
  a.closure.resize(n);
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<uint32_t> stack{s};
    while (!stack.empty()) {
      const uint32_t q = stack.back();
      stack.pop_back();
      if (!a.closure[s].insert(q).second) continue;
      for (uint32_t t : eps[q]) stack.push_back(t);
    }
    if (!eps[s].empty()) a.listed.emplace_back(s, std::vector<uint32_t>(a.closure[s].begin(), a.closure[s].end()));
  }
  return a;
}

// Forward: configuration after each prefix of each token; empty prefix
// judged by the root events.
std::vector<bool> brute_force(const Automaton& a, const std::vector<std::string>& tokens,
                              const std::vector<bool>& events, const std::vector<bool>& root_events) {
  std::vector<bool> out(a.n, false);
  auto close = [&](const std::set<uint32_t>& set) {
    std::set<uint32_t> c;
    for (uint32_t q : set) c.insert(a.closure[q].begin(), a.closure[q].end());
    return c;
  };
  auto any_event = [](const std::set<uint32_t>& set, const std::vector<bool>& ev) {
    return std::any_of(set.begin(), set.end(), [&](uint32_t q) { return ev[q]; });
  };
  for (uint32_t s = 0; s < a.n; ++s) {
    const std::set<uint32_t> start = close({s});
    bool hit = any_event(start, root_events);
    for (const auto& t : tokens) {
      std::set<uint32_t> config = start;
      for (size_t i = 0; i < t.size() && !hit && !config.empty(); ++i) {
        std::set<uint32_t> next;
        for (uint32_t q : config) {
          const uint32_t r = a.flat[q * 256 + static_cast<uint8_t>(t[i])];
          if (r != kNo) next.insert(r);
        }
        config = close(next);
        hit = any_event(config, events);
      }
    }
    out[s] = hit;
  }
  return out;
}

TEST(PrefixEventSources, RandomAutomataMatchForwardWalks) {
  std::mt19937 rng(4118);
  for (int round = 0; round < 300; ++round) {
    const bool epsilons = round % 2 == 1;
    const bool separate_root = round % 4 >= 2;
    const size_t n = 1 + rng() % 70;  // crosses a word boundary now and then
    const Automaton a = random_automaton(rng, n, epsilons);
    std::vector<std::string> tokens;
    const size_t count = rng() % 6;
    for (size_t i = 0; i < count; ++i) {
      std::string t;
      for (size_t len = rng() % 5; len > 0; --len) t.push_back("abcd"[rng() % 4]);
      tokens.push_back(t);
    }
    std::vector<bool> events(n), root_events(n);
    for (size_t s = 0; s < n; ++s) {
      events[s] = rng() % 6 == 0;
      root_events[s] = separate_root ? rng() % 6 == 0 : events[s];
    }
    const std::unique_ptr<bool[]> ev(new bool[n]), rev(new bool[n]);
    std::copy(events.begin(), events.end(), ev.get());
    std::copy(root_events.begin(), root_events.end(), rev.get());
    std::optional<std::span<const bool>> root;
    if (separate_root) root = std::span<const bool>(rev.get(), n);
    const auto got = trie_of(tokens).prefix_event_sources(a.flat, {ev.get(), n}, a.listed, root);
    ASSERT_TRUE(got.has_value()) << "round " << round;
    ASSERT_EQ(got->sources, brute_force(a, tokens, events, root_events)) << "round " << round;
  }
}

TEST(PrefixEventSources, InconsistentInputsGiveNothing) {
  // 2 states: 0 -a-> 1, 1 is an event; 0 -z-> 7 (out of range on an unused byte).
  std::vector<uint32_t> flat(512, kNo);
  flat['a'] = 1;
  flat['z'] = 7;
  const bool events[2] = {false, true};
  const bool root_short[1] = {true};
  const auto trie = trie_of({"a"});
  struct Case {
    const char* what;
    TokenBoundedAnalysisTrie trie;
    std::vector<uint32_t> flat;
    Closures closures;
    std::optional<std::span<const bool>> root;
    bool some;
  };
  const std::vector<Case> cases = {
      {"consistent", trie, flat, {}, std::nullopt, true},
      {"empty trie", TokenBoundedAnalysisTrie{}, flat, {}, std::nullopt, false},
      {"table not 256 per state", trie, std::vector<uint32_t>(511, kNo), {}, std::nullopt, false},
      {"root events of another length", trie, flat, {}, std::span<const bool>(root_short, 1), false},
      {"closure owner out of range", trie, flat, {{2, {0}}}, std::nullopt, false},
      {"closure member out of range", trie, flat, {{0, {0, 2}}}, std::nullopt, false},
      {"target out of range on a trie byte", trie_of({"z"}), flat, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = c.trie.prefix_event_sources(c.flat, events, c.closures, c.root);
    EXPECT_EQ(got.has_value(), c.some) << c.what;
    if (got) {
      EXPECT_EQ(got->sources, (std::vector<bool>{true, true})) << c.what;
    }
  }
}

TEST(PrefixEventSources, RootOnlyTrieAndNoEvents) {
  // 0 -eps-> 1 -eps-> 2 listed in an order where the chain resolves in one
  // pass (2's owner 1 before 0), then the other way round.
  std::vector<uint32_t> flat(3 * 256, kNo);
  flat['a'] = 2;
  const bool events[3] = {false, false, true};
  const bool none[3] = {false, false, false};
  const auto root_only = trie_of({""});
  const auto forward = root_only.prefix_event_sources(flat, events, Closures{{1, {1, 2}}, {0, {0, 1}}}, std::nullopt);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->subtree_classes, 1u);
  EXPECT_EQ(forward->sources, (std::vector<bool>{true, true, true}));
  // One epsilon step per level: 0 sees 1 only before 1 is added.
  const auto backward = root_only.prefix_event_sources(flat, events, Closures{{0, {0, 1}}, {1, {1, 2}}}, std::nullopt);
  EXPECT_EQ(backward->sources, (std::vector<bool>{false, true, true}));
  const auto root_given =
      root_only.prefix_event_sources(flat, events, Closures{}, std::span<const bool>(none, 3));
  EXPECT_EQ(root_given->sources, (std::vector<bool>{false, false, false}));
  const auto quiet = trie_of({"a", "aa"}).prefix_event_sources(flat, none, Closures{}, std::nullopt);
  EXPECT_EQ(quiet->sources, (std::vector<bool>{false, false, false}));
}

TEST(PrefixEventSources, EqualSubtreesShareAClass) {
  std::vector<uint32_t> flat(256, kNo);
  const bool events[1] = {false};
  // root, x, xa, xab, y, ya, yab: leaf, [b], [a], root -> 4 classes.
  EXPECT_EQ(trie_of({"xab", "yab"}).prefix_event_sources(flat, events, Closures{}, std::nullopt)->subtree_classes,
            4u);
  // "ab" and "b": the leaves "ab" and "b" share one class; "a" and the root
  // have their own.
  EXPECT_EQ(trie_of({"ab", "b"}).prefix_event_sources(flat, events, Closures{}, std::nullopt)->subtree_classes, 3u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence::nfa

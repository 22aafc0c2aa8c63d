// Lexers built from terminal regexes (also as components joined by epsilon
// edges), small synthetic vocabularies and the reference partition for lexers
// with epsilon edges, shared by the state-equivalence and token-class tests.
// The reference for deterministic lexers is terminal_dwa/longest_match_oracle.hpp.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"

namespace zorvane::terminal_dwa::testing {

inline lexer::Tokenizer tokenizer_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  return lexer::build_regex_monolithic(*shared).into_tokenizer(static_cast<uint32_t>(patterns.size()), shared);
}

// The same terminals compiled one lexer component each, joined under a root
// whose epsilon edges lead to the components' starts.
inline lexer::Tokenizer nfa_tokenizer_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  std::vector<uint32_t> partitions(patterns.size());
  for (uint32_t i = 0; i < partitions.size(); ++i) partitions[i] = i;
  return lexer::build_regex_partitioned(*shared, partitions)
      .into_tokenizer(static_cast<uint32_t>(patterns.size()), shared);
}

// A random automaton over the bytes a, b, c with epsilon edges (cycles
// allowed), random finalizers among `groups` terminals and futures derived
// from them.
inline lexer::Tokenizer random_nfa_tokenizer(uint32_t seed, uint32_t n, uint32_t groups) {
  std::mt19937 rng(seed);
  lexer::DFA dfa = lexer::DFA::new_(n);
  dfa.ensure_group_capacity(groups);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint8_t b : {'a', 'b', 'c'}) {
      if (rng() % 3 != 0) dfa.add_transition(s, b, rng() % n);
    }
    if (rng() % 3 == 0) dfa.add_epsilon_transition(s, rng() % n);
    if (rng() % 3 == 0) dfa.states_mut()[s].finalizers.set(rng() % groups);
  }
  dfa.add_epsilon_transition(0, n - 1);
  dfa.recompute_possible_futures();
  return lexer::Tokenizer::from_parts(std::move(dfa), groups,
                                      std::make_shared<const std::vector<lexer::Expr>>());
}

// Every string over `alphabet` of length 1 to `max_len`.
inline std::vector<std::string> all_strings(const std::string& alphabet, size_t max_len) {
  std::vector<std::string> out, layer{""};
  for (size_t len = 1; len <= max_len; ++len) {
    std::vector<std::string> next;
    for (const auto& p : layer) {
      for (char c : alphabet) next.push_back(p + c);
    }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

// The partition of raw states of a lexer with epsilon edges by what every
// token shows from them: walking the token through the epsilon-closed state
// sets, the matched and possible-future terminals (kept to the mask) after
// every byte, and where the walk dies (under a mask: where no active state
// is left). Computed by the tokenizer's own
// stepping, independently of any configuration machinery.
inline std::set<std::set<uint32_t>> nfa_oracle_partition(const lexer::Tokenizer& tok,
                                                         const std::vector<std::string>& vocab,
                                                         const std::vector<bool>* mask) {
  auto observe = [&](const lexer::StateIdList& set) {
    std::string out = "<";
    std::set<uint64_t> matched, futures;
    for (uint32_t s : set) {
      for (uint64_t g : tok.matched_terminals_iter(s)) matched.insert(g);
      for (uint64_t g : tok.possible_future_terminals_iter(s)) futures.insert(g);
    }
    auto keep = [&](uint64_t g) { return mask == nullptr || (g < mask->size() && (*mask)[g]); };
    for (uint64_t g : matched) {
      if (keep(g)) out += std::to_string(g) + ",";
    }
    out += "|";
    for (uint64_t g : futures) {
      if (keep(g)) out += std::to_string(g) + ",";
    }
    return out + ">";
  };
  std::map<std::vector<std::string>, std::set<uint32_t>> by_behaviour;
  for (uint32_t q = 0; q < tok.num_states(); ++q) {
    const uint32_t start[] = {q};
    const auto closed = tok.epsilon_closure_states(start);
    std::vector<std::string> key{observe(closed)};
    for (const auto& t : vocab) {
      std::string walk;
      lexer::StateIdList set = closed;
      for (char ch : t) {
        set = tok.step_all(set, static_cast<uint8_t>(ch));
        // Under a mask, a set without any active state is as dead as an
        // empty one: nothing active can follow from it.
        const std::string seen = set.empty() ? "" : observe(set);
        if (set.empty() || (mask != nullptr && seen == "<|>")) {
          walk += "X";
          break;
        }
        walk += seen;
      }
      key.push_back(walk);
    }
    by_behaviour[key].insert(q);
  }
  std::set<std::set<uint32_t>> out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

// Every class of `finer` lies inside one class of `coarser`.
inline bool refines(const std::set<std::set<uint32_t>>& finer, const std::set<std::set<uint32_t>>& coarser) {
  for (const auto& cls : finer) {
    const bool inside = std::any_of(coarser.begin(), coarser.end(), [&](const std::set<uint32_t>& c) {
      return std::includes(c.begin(), c.end(), cls.begin(), cls.end());
    });
    if (!inside) return false;
  }
  return true;
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> terminals;
  std::vector<std::string> vocab;
};

inline const std::vector<GrammarCase>& grammar_cases() {
  static const std::vector<GrammarCase> cases = {
      {"json",
       {"\\{", "\\}", "\\[", "\\]", ",", ":", "\"([^\"\\\\]|\\\\[\"\\\\/bfnrt])*\"", "-?[0-9]+(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
        "true", "false", "null", "[ \\t\\n]+"},
       {"{", "}", "[", "]", ",", ":", "\"", "\"a", "a\"", "\":", "\",", "ab", "\\", "\\\"", "\\n", "1", "12", "-",
        "-1", ".", ".5", "e", "e+", "E-3", "0.", "t", "tr", "true", "rue", "fal", "se", "false", "null", "nu", "ll",
        " ", "  ", "\n", " {", "{\"", "\"}", "1,", "],", "[1", " \"", "x", "", "1e", "u"}},
      {"arithmetic",
       {"[0-9]+(\\.[0-9]+)?", "\\+", "-", "\\*", "/", "\\(", "\\)"},
       {"1", "12", "1.", ".5", "1.5", "+", "-", "*", "/", "(", ")", "1+", "+1", "(1", "1)", "2*", "*(", ")/",
        "--", "1.2.3", "9", "", "0)", "+-"}},
      {"keywords",
       {"if", "else", "while", "[a-z]+", "[0-9]+", "[ ]+", "==", "="},
       {"i", "if", "if ", "ifx", "el", "else", "elsewhere", "whi", "while", "w", "x", "xy", " ", "  ", " i", "1",
        "12", "a1", "=", "==", "===", "= ", "if(", "e", "lse", "hile", " while", "z9"}},
  };
  return cases;
}

}  // namespace zorvane::terminal_dwa::testing

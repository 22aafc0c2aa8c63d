// Lexers built from terminal regexes, small synthetic vocabularies and an
// exact reference for the behaviour of a token from a lexer state, shared by
// the state-equivalence tests.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <memory>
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

// A string record of everything the token-based analysis promises to see:
// whether the walk survives (and the end state's futures), every match of a
// group along the walk with its position, and what the rest of the token
// does after each match, lexed again from the reset state with the groups
// the matched group may not be followed by ignored.
class BehaviourOracle {
 public:
  BehaviourOracle(const equivalence::TokenizerView& view, const std::vector<lexer::BitSet>* rows,
                  bool initial_finalizers)
      : view_(view), rows_(rows), initial_finalizers_(initial_finalizers) {}

  std::string from_state(uint32_t q, uint32_t reset, const std::string& token) {
    memo_.clear();
    std::vector<std::pair<uint64_t, uint32_t>> events;
    if (initial_finalizers_) {
      for (uint64_t g : view_.states[q].matched_groups) events.push_back({g, 0});
    }
    uint32_t s = q;
    bool alive = true;
    for (uint32_t k = 0; k < token.size(); ++k) {
      s = view_.target(s, static_cast<uint8_t>(token[k]));
      if (s == equivalence::kNone) {
        alive = false;
        break;
      }
      for (uint64_t g : view_.states[s].matched_groups) events.push_back({g, k + 1});
    }
    return render(alive, s, nullptr, events, reset, token);
  }

 private:
  const lexer::BitSet* row_of(uint64_t g) const {
    if (rows_ == nullptr || g >= rows_->size() || (*rows_)[g].is_zero()) return nullptr;
    return &(*rows_)[g];
  }
  static bool allowed(const lexer::BitSet* row, uint64_t g) { return row == nullptr || !row->contains(g); }

  std::string render(bool alive, uint32_t end, const lexer::BitSet* row,
                     std::vector<std::pair<uint64_t, uint32_t>> events, uint32_t reset, const std::string& token) {
    std::string out = alive ? "A[" : "D[";
    if (alive) {
      for (uint64_t g : view_.states[end].future_groups) {
        if (allowed(row, g)) out += std::to_string(g) + ",";
      }
    }
    out += "]";
    std::sort(events.begin(), events.end());
    for (auto [g, p] : events) {
      if (!allowed(row, g)) continue;
      out += "(" + std::to_string(g) + "@" + std::to_string(p) + ":";
      out += p < token.size() ? suffix(reset, token, p, row_of(g)) : std::string("END");
      out += ")";
    }
    return out;
  }

  std::string suffix(uint32_t reset, const std::string& token, uint32_t start, const lexer::BitSet* row) {
    const auto key = std::make_pair(start, row);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    std::vector<std::pair<uint64_t, uint32_t>> events;
    uint32_t s = reset;
    bool alive = !view_.states[reset].future_groups.empty();
    for (uint32_t k = start; alive && k < token.size(); ++k) {
      s = view_.target(s, static_cast<uint8_t>(token[k]));
      if (s == equivalence::kNone) {
        alive = false;
        break;
      }
      for (uint64_t g : view_.states[s].matched_groups) events.push_back({g, k + 1});
      alive = !view_.states[s].future_groups.empty();
    }
    std::string r = "{" + render(alive, s, row, events, reset, token) + "}";
    memo_[key] = r;
    return r;
  }

  const equivalence::TokenizerView& view_;
  const std::vector<lexer::BitSet>* rows_;
  bool initial_finalizers_;
  std::map<std::pair<uint32_t, const lexer::BitSet*>, std::string> memo_;
};

// The partition of `states` by their behaviour on every token: the set of
// classes, each the set of its states.
inline std::set<std::set<uint64_t>> oracle_partition(const equivalence::TokenizerView& view,
                                                     const std::vector<std::string>& vocab,
                                                     const std::vector<uint64_t>& states,
                                                     const std::vector<lexer::BitSet>* rows,
                                                     bool initial_finalizers) {
  BehaviourOracle oracle(view, rows, initial_finalizers);
  std::map<std::vector<std::string>, std::set<uint64_t>> by_behaviour;
  for (uint64_t q : states) {
    std::vector<std::string> key;
    for (const auto& t : vocab) key.push_back(oracle.from_state(static_cast<uint32_t>(q), view.start, t));
    by_behaviour[key].insert(q);
  }
  std::set<std::set<uint64_t>> out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

}  // namespace zorvane::terminal_dwa::testing

// Lexers built from terminal regexes, small synthetic vocabularies and an
// exact reference for the behaviour of a token from a lexer state, shared by
// the state-equivalence tests.
#pragma once

#include <map>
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

// Test-only generator of small random named grammars over the bytes a, b,
// ',' and ':'; used by the language-preservation tests of lowering and choice
// factoring.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "grammar/lower/grammar_builders.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"

namespace zorvane::grammar::testing {

class RandomGrammar {
 public:
  RandomGrammar(std::mt19937& rng, std::vector<std::string> nonterminals, std::vector<std::string> terminals)
      : rng_(rng), nts_(std::move(nonterminals)), ts_(std::move(terminals)) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  GE literal() {
    static const char* kWords[] = {"", "a", "b", "ab", "ba", ":", ","};
    return lit(kWords[pick(0, 6)]);
  }

  std::optional<Quantifier> quantifier(bool allow_none) {
    switch (pick(allow_none ? 0 : 1, 4)) {
      case 0: return std::nullopt;
      case 1: return Quantifier::optional();
      case 2: return Quantifier::zero_or_more();
      case 3: return Quantifier::one_or_more();
      default: {
        const uint64_t lo = static_cast<uint64_t>(pick(0, 2));
        const int width = pick(-1, 2);
        return Quantifier::range(lo, width < 0 ? std::nullopt : std::optional<uint64_t>(lo + width));
      }
    }
  }

  GE expr(int depth) {
    const int kind = depth <= 0 ? pick(0, 2) : pick(0, 11);
    switch (kind) {
      case 0: return literal();
      case 1: return ref(nts_[static_cast<size_t>(pick(0, static_cast<int>(nts_.size()) - 1))]);
      case 2:
        if (ts_.empty()) return literal();
        return ref(ts_[static_cast<size_t>(pick(0, static_cast<int>(ts_.size()) - 1))]);
      case 3: {
        std::vector<GE> items;
        for (int i = pick(0, 3); i > 0; --i) items.push_back(expr(depth - 1));
        return seq(std::move(items));
      }
      case 4: {
        std::vector<GE> items;
        for (int i = pick(0, 3); i > 0; --i) items.push_back(expr(depth - 1));
        return alt(std::move(items));
      }
      case 5: return grp(expr(depth - 1));
      case 6: return GE::epsilon();
      case 7: return GE::repeat(expr(depth - 1), *quantifier(false));
      case 8: {
        std::vector<GE::SeparatedItem> items;
        for (int i = pick(0, 3); i > 0; --i) items.push_back({expr(depth - 1), quantifier(true)});
        return sepseq(std::move(items), pick(0, 3) == 0 ? alt({lit(","), lit(":")}) : lit(","), pick(0, 1) == 1);
      }
      case 9: {
        static const char* kPatterns[] = {"a|bb", "[ab]", "a*", "(ab)+"};
        return GE::regex(kPatterns[pick(0, 3)]);
      }
      case 10: return pick(0, 1) ? GE::char_class("a:", pick(0, 1) == 1, false) : GE::any_byte();
      default: {
        // A tail shape that choice factoring groups: head ":" ref.
        return seq({expr(depth - 1), lit(":"), ref(nts_[static_cast<size_t>(pick(0, static_cast<int>(nts_.size()) - 1))])});
      }
    }
  }

  ExprNFA automaton() {
    ExprNfaBuilder b;
    const int states = pick(1, 3);
    for (int i = 1; i < states; ++i) b.add_state();
    for (int e = pick(1, 4); e > 0; --e) {
      const auto from = static_cast<uint32_t>(pick(0, states - 1));
      const auto to = static_cast<uint32_t>(pick(0, states - 1));
      if (pick(0, 4) == 0) {
        b.add_epsilon(from, to);
      } else {
        b.add_transition(from, expr(1), to);
      }
    }
    b.nfa.states[static_cast<size_t>(pick(0, states - 1))].is_accepting = true;
    if (pick(0, 3) == 0) b.nfa.start_states.push_back(static_cast<uint32_t>(states - 1));
    return std::move(b).build();
  }

 private:
  std::mt19937& rng_;
  std::vector<std::string> nts_;
  std::vector<std::string> ts_;
};

}  // namespace zorvane::grammar::testing

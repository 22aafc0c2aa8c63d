// Tokenizers with one virtual component of each family, their "loaded"
// copies (automaton only), and a lockstep walk that compares two tokenizers.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer::testing {

// Bytes of every family's language and some that none reads.
inline constexpr const char* kAlphabet = "abcxy\"";

inline std::string error_of(const RestoreResult& r) { return r ? std::string("ok") : r.error(); }

inline const U8Set kUnitBody = U8Set::from_range('a', 'c');

// Terminal 0 is the literal "ab"; terminals 1.. are left to virtual components.
inline DFA literal_ab(uint32_t terminals = 2) {
  DFA dfa = DFA::new_(3);
  dfa.ensure_group_capacity(terminals);
  dfa.set_group_u8set(0, U8Set::from_bytes({'a', 'b'}));
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'b', 2);
  for (uint32_t s = 0; s < 3; ++s) {
    BitSet fin(terminals), fut(terminals);
    if (s == 2) fin.set(0);
    if (s < 2) fut.set(0);
    dfa.overwrite_state_metadata(s, fin, fut);
  }
  return dfa;
}

enum class Family { Unit, Binary, Residual };

// A quoted run of at most `max` letters without 'z'.
inline Expr residual_expr(uint64_t max) {
  return Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(parse_regex("[a-z]", false), 0, max), Expr::u8seq("\"")}),
      parse_regex("\"[a-y]*\"", false));
}

inline Expr giant_expr(Family f) {
  switch (f) {
    case Family::Unit:
      return Expr::repeat(Expr::u8class(kUnitBody), 0, 5000);
    case Family::Binary:
      return Expr::repeat(Expr::u8seq("ab"), 0, 5000);
    case Family::Residual:
      return residual_expr(5000);
  }
  return Expr();
}

inline std::vector<Expr> exprs_for(Family f) { return {Expr::u8seq("ab"), giant_expr(f)}; }

// The literal tokenizer with terminal 1 installed as a component of family f.
inline Tokenizer installed(Family f) {
  Tokenizer t = Tokenizer::from_parts(literal_ab(), 2, nullptr);
  const Expr e = giant_expr(f);
  bool ok = false;
  switch (f) {
    case Family::Unit:
      ok = t.install_virtual_unit_repeat_component(kUnitBody, 0, 5000, 1);
      break;
    case Family::Binary:
      ok = t.install_virtual_binary_repeat_intersection_component(*virtual_large_bounded_repeat_descriptor(e), 1);
      break;
    case Family::Residual: {
      const std::pair<Expr, uint32_t> c(e, 1);
      ok = install_virtual_residual_components(t, std::span(&c, 1));
      break;
    }
  }
  EXPECT_TRUE(ok);
  return t;
}

// The literal tokenizer with terminal 1 a residual component of `e`.
inline Tokenizer installed_residual(const Expr& e) {
  Tokenizer t = Tokenizer::from_parts(literal_ab(), 2, nullptr);
  const std::pair<Expr, uint32_t> c(e, 1);
  EXPECT_TRUE(install_virtual_residual_components(t, std::span(&c, 1)));
  return t;
}

// What a loader starts from: the saved automaton, nothing else.
inline Tokenizer loaded_copy(const Tokenizer& t) { return Tokenizer::from_parts(t.dfa(), t.num_terminals(), nullptr); }

inline std::vector<std::pair<uint8_t, uint32_t>> pairs_of(TokenizerTransitionsIter it) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  while (auto p = it.next()) out.push_back(*p);
  return out;
}

// Walks both tokenizers in lockstep over random bytes (after `prefix`) and compares, at every
// step, the state sets and each state's finalizers, futures, exact liveness
// and transitions. State ids are compared as well: both sides create
// virtual states in the same order.
inline void expect_same_walks(const Tokenizer& a, const Tokenizer& b, std::string_view alphabet, uint32_t seed,
                              int walks = 40, int length = 30, bool die_sometimes = true,
                              std::string_view prefix = "") {
  std::mt19937 rng(seed);
  const uint32_t zero = 0;
  for (int w = 0; w < walks; ++w) {
    StateIdList sa = a.epsilon_closure_states(std::span(&zero, 1));
    StateIdList sb = b.epsilon_closure_states(std::span(&zero, 1));
    std::string path;
    for (int i = 0; i < length; ++i) {
      ASSERT_EQ(std::vector<uint32_t>(sa.begin(), sa.end()), std::vector<uint32_t>(sb.begin(), sb.end()))
          << "after \"" << path << "\"";
      for (const uint32_t s : sa) {
        EXPECT_EQ(a.state_finalizers(s), b.state_finalizers(s)) << path << " state " << s;
        EXPECT_EQ(a.state_futures(s), b.state_futures(s)) << path << " state " << s;
        EXPECT_EQ(a.exact_dynamic_state_has_future(s), b.exact_dynamic_state_has_future(s)) << path;
        EXPECT_EQ(pairs_of(a.transitions_from(s)), pairs_of(b.transitions_from(s))) << path << " state " << s;
      }
      if (sa.empty()) break;
      // Steps prefer a byte that keeps the walk alive, so walks go deep;
      // with `die_sometimes` one step in 16 takes whatever comes.
      auto byte = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
      if (static_cast<size_t>(i) < prefix.size()) {
        byte = static_cast<uint8_t>(prefix[i]);
      } else if (!(die_sometimes && rng() % 16 == 0) && a.step_all(sa, byte).empty()) {
        for (const char c : alphabet) {
          if (!a.step_all(sa, static_cast<uint8_t>(c)).empty()) {
            byte = static_cast<uint8_t>(c);
            break;
          }
        }
      }
      path.push_back(static_cast<char>(byte));
      sa = a.step_all(sa, byte);
      sb = b.step_all(sb, byte);
    }
  }
}

}  // namespace zorvane::lexer::testing

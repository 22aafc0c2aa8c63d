// Token classes of the token-class driver against an exact per-token
// reference (every token run from every state, every split point followed),
// on JSON, arithmetic and keyword lexers, and the driver's edge cases.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::tokenizer_of;
using test_support::ScopedEnv;
using Classes = std::set<std::vector<size_t>>;

std::vector<size_t> all_states(const TokenizerView& v) {
  std::vector<size_t> s(v.num_states());
  std::iota(s.begin(), s.end(), size_t{0});
  return s;
}

std::vector<std::string_view> views(const std::vector<std::string>& tokens) {
  return {tokens.begin(), tokens.end()};
}

// What a token does from a lexer state, as a string. A group may end a
// terminal only at its last match inside a walk (a longer match of the same
// group takes precedence), so the record keeps, per group, its last match
// and what the rest of the token does after it when lexing restarts from
// the start state with the groups that may not follow it ignored. A walk
// that dies, or enters a state without futures, is dead.
class LastMatchOracle {
 public:
  LastMatchOracle(const TokenizerView& view, const std::vector<lexer::BitSet>* rows) : view_(view), rows_(rows) {}

  std::string from_state(uint32_t q, const std::string& token) { return walk(q, token, 0, nullptr, false); }

 private:
  bool allowed(const lexer::BitSet* row, uint64_t g) const { return row == nullptr || !row->contains(g); }
  const lexer::BitSet* row_of(uint64_t g) const {
    if (rows_ == nullptr || g >= rows_->size() || (*rows_)[g].is_zero()) return nullptr;
    return &(*rows_)[g];
  }

  std::string walk(uint32_t s, const std::string& token, size_t from, const lexer::BitSet* row, bool suffix) {
    std::map<uint64_t, size_t> last;
    bool alive = !view_.states[s].future_groups.empty();
    for (size_t k = from; alive && k < token.size(); ++k) {
      s = view_.target(s, static_cast<uint8_t>(token[k]));
      if (s == kNone) {
        alive = false;
        break;
      }
      for (uint64_t g : view_.states[s].matched_groups) last[g] = k + 1;
      alive = !view_.states[s].future_groups.empty();
    }
    std::string out = alive ? "A[" : "D[";
    if (alive) {
      for (uint64_t g : view_.states[s].future_groups) {
        if (!suffix || allowed(row, g)) out += std::to_string(g) + ",";
      }
    }
    out += "]";
    for (auto [g, d] : last) {
      if (suffix && !allowed(row, g)) continue;
      out += "(" + std::to_string(g) + ":";
      out += d < token.size() ? "{" + walk(view_.start, token, d, row_of(g), true) + "}" : std::string("END");
      out += ")";
    }
    return out;
  }

  const TokenizerView& view_;
  const std::vector<lexer::BitSet>* rows_;
};

// Tokens grouped by their behaviour from every state.
Classes oracle_classes(const TokenizerView& view, const std::vector<std::string>& tokens,
                       const std::vector<size_t>& states, const std::vector<lexer::BitSet>* rows) {
  LastMatchOracle oracle(view, rows);
  std::map<std::vector<std::string>, std::vector<size_t>> by_behaviour;
  for (size_t t = 0; t < tokens.size(); ++t) {
    std::vector<std::string> key;
    for (size_t q : states) key.push_back(oracle.from_state(static_cast<uint32_t>(q), tokens[t]));
    by_behaviour[key].push_back(t);
  }
  Classes out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

// Every class of `fine` lies inside one class of `coarse`.
bool refines(const Classes& fine, const Classes& coarse) {
  std::map<size_t, size_t> owner;
  size_t id = 0;
  for (const auto& c : coarse) {
    for (size_t t : c) owner[t] = id;
    ++id;
  }
  for (const auto& c : fine) {
    for (size_t t : c) {
      if (owner.at(t) != owner.at(c.front())) return false;
    }
  }
  return true;
}

std::string show(const Classes& classes, const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& c : classes) {
    out += "{";
    for (size_t t : c) out += "'" + tokens[t] + "' ";
    out += "} ";
  }
  return out;
}

Classes run(const TokenizerView& view, const std::vector<std::string>& tokens, const std::vector<size_t>& states,
            const DisallowedFollows& follows = {}, const VocabEquivalenceOptions& options = {}) {
  const auto v = views(tokens);
  return find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, v, states, follows, options).classes;
}

std::string fail_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

// The classes equal the reference on each grammar, from every state, in one
// batch and in many small batches (the first a probe batch).
TEST(VocabEquivalence, MatchesReferenceOnGrammars) {
  for (const auto& gc : grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const auto tok = tokenizer_of(gc.terminals);
    const TokenizerView view = FlatDfa::from_tokenizer(tok);
    const auto states = all_states(view);
    const Classes expected = oracle_classes(view, gc.vocab, states, nullptr);
    const Classes got = run(view, gc.vocab, states);
    EXPECT_TRUE(refines(got, expected)) << show(got, gc.vocab) << "\nreference: " << show(expected, gc.vocab);
    EXPECT_EQ(got, expected) << show(got, gc.vocab) << "\nreference: " << show(expected, gc.vocab);
    for (const char* size : {"1", "3"}) {
      ScopedEnv env("ZORVANE_VOCAB_EQUIV_BATCH_SIZE", size);
      EXPECT_EQ(run(view, gc.vocab, states), got) << "batch size " << size;
    }
    ScopedEnv order("ZORVANE_DISABLE_DIVERSITY_STATE_ORDER", "1");
    EXPECT_EQ(run(view, gc.vocab, states), got);
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence::fast

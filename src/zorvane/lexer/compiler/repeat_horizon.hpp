// Vocabulary repeat horizon: how far one vocabulary token can move the count
// of a repetition body{min,max}. Reading a byte string inside the repetition
// raises the least number of body words that must have been completed; the
// horizon is the largest such rise over every contiguous part of every token.
// Callers that would otherwise expand or bound a giant repeat by a coarse
// figure use it instead (zero-minimum and bounded-suffix repeat state maps,
// the residual runtimes' mask tokenizers, partition-local synthesis).
//
// Method. The body DFA B is turned into a translation automaton over the
// vocabulary's relevant bytes: a translation state holds, per body state, the
// fewest words (relative to the least entry) that must be complete for the
// reading position to stand in that body state of the current word; a byte
// moves to the successor state and records the rise of the least entry as its
// shift. The horizon is the largest total shift along any path spelling part
// of a token, from any translation state (see `max_repeat_translation_over_token`).
//
// Limits (past them the answer is absent, "no better bound"): at most 8192
// translation states, shifts below 65536, at most 1000000 recorded
// transitions. A body that matches the empty word, has no states, or does not
// have exactly one group gives an absent horizon.
//
// Cache and threads. `VocabularyRepeatHorizonCache` maps the canonical form
// of a body (`RepeatBodyLanguageKey`, its breadth-first shape) to the answer,
// absent answers included; a cache serves one vocabulary. Any number of
// threads may query one cache: the lock is held for the lookup and the
// insertion only, and the first result inserted for a key wins. The per-token
// pass runs on the calling thread's data-parallel pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::vocab {
class Vocab;
}  // namespace zorvane::vocab

namespace zorvane::lexer {

// One state of a body in breadth-first form: its moves with breadth-first
// target numbers, in byte order, and whether group 0 is accepted there.
struct RepeatBodyLanguageState {
  std::vector<std::pair<uint8_t, uint32_t>> transitions;
  bool accepting = false;
  friend bool operator==(const RepeatBodyLanguageState&, const RepeatBodyLanguageState&) = default;
  template <class H>
  friend H AbslHashValue(H h, const RepeatBodyLanguageState& s) {
    return H::combine(std::move(h), s.transitions, s.accepting);
  }
};

// The states reachable from state 0, numbered breadth first. Unreachable
// states, epsilon edges and future sets play no part, so equivalent DFAs of
// one shape share a key.
struct RepeatBodyLanguageKey {
  std::vector<RepeatBodyLanguageState> states;
  static RepeatBodyLanguageKey from_dfa(const DFA& dfa);
  friend bool operator==(const RepeatBodyLanguageKey&, const RepeatBodyLanguageKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const RepeatBodyLanguageKey& k) {
    return H::combine(std::move(h), k.states);
  }
};

// The vocabulary's longest tokens (all of the maximum byte length), in id
// order; kept in the vocabulary's derived-data cache.
struct RepeatHorizonLongestTokens {
  std::vector<std::vector<uint8_t>> tokens;
};

// One entry of a translation row: the target translation state and the rise
// of the completed-word count; target kNoTranslation means no move.
inline constexpr uint32_t kNoTranslation = 0xFFFFFFFFu;
struct RepeatTranslationEdge {
  uint32_t target = kNoTranslation;
  uint16_t shift = 0;
};
using RepeatTranslationRow = std::array<RepeatTranslationEdge, 256>;

// Translation states numbered in discovery order (0 the initial one), one
// row each.
struct RepeatTranslationAutomaton {
  std::vector<RepeatTranslationRow> rows;
  uint32_t max_shift = 0;
};

// The translation automaton of body `body` over `relevant` bytes; absent for
// an unsuitable body or past a limit (see the file comment).
std::optional<RepeatTranslationAutomaton> build_repeat_translation_automaton(
    const DFA& body, std::span<const uint8_t> relevant);

// The largest total shift along any path of the automaton that spells a
// contiguous part of `token`, starting from any translation state; never
// below 0. `cur` and `next` are scratch of one entry per translation state.
// Values saturate at 2^31 - 1.
uint64_t max_repeat_translation_over_token(std::span<const RepeatTranslationRow> rows,
                                           std::span<const uint8_t> token, std::span<int32_t> cur,
                                           std::span<int32_t> next);

class VocabularyRepeatHorizonCache {
 public:
  VocabularyRepeatHorizonCache();
  ~VocabularyRepeatHorizonCache();
  VocabularyRepeatHorizonCache(const VocabularyRepeatHorizonCache&) = delete;
  VocabularyRepeatHorizonCache& operator=(const VocabularyRepeatHorizonCache&) = delete;

  // The horizon of body `body` over `vocab`; cached per body language.
  std::optional<uint64_t> horizon_for_dfa(const DFA& body, const vocab::Vocab& vocab);
  // Absent for an expression with a group operation; otherwise the horizon
  // of its compiled DFA.
  std::optional<uint64_t> horizon_for_expr(const Expr& body, const vocab::Vocab& vocab);

  // Number of cached keys (tests).
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::lexer

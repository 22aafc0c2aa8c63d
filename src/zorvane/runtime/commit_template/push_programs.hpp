// Prepared programs for a template's PUSH phase. An entry state (the target
// of a pop_to_push or read_to_push link) spells a set of words to push; the
// word count of a push state is the number of accepting paths from it,
// counted up to 64, with 65 meaning "more than 64".
//   - Push suffixes: entry states with 4..64 words, each word at most 8
//     symbols, within a budget of 4096 stored symbols per template, get their
//     words enumerated once (bottom first) so they push in one shared step.
//   - Push DAG: entry states with more than 64 words get a rank in a
//     topological order of the push states, so the push can keep one merged
//     stack graph per state whatever the number of words.
// A push phase with a non-push label, an edge to a missing state or a cycle
// gets neither program; the general interpretation reports it itself.
//
// Cost: O(states + edges) plus the enumerated symbols (at most 4096).
// Immutable once prepared; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"

namespace zorvane::runtime::commit::template_programs {

inline constexpr uint32_t kWordCountCap = 65;  // "more than 64 words"
inline constexpr uint32_t kLongestWordCap = 9;  // "longer than 8 symbols"

struct PreparedPushDag {
  struct State {
    bool accepting = false;
    // (pushed symbol, target rank), ascending; only targets that can still
    // reach acceptance.
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    bool operator==(const State&) const = default;
  };

  std::vector<State> states;                   // indexed by rank
  std::vector<std::optional<uint32_t>> entries;  // by push state id: rank of a heavy entry

  bool operator==(const PreparedPushDag&) const = default;

  static std::optional<PreparedPushDag> prepare(const CommitTemplateDfas& templ);
  // `order`: a topological order of the push states (of a validated template).
  static std::optional<PreparedPushDag> from_order(const CommitTemplateDfas& templ,
                                                   const std::vector<uint32_t>& order);

  // Pushes every word of `entry` onto `stacks`, one merged graph per push
  // state. Absent when `entry` has no rank or the stacks are not in interface
  // form (the empty graph when they hold no stacks). Instances: A =
  // TerminalsDisallowed and A = Unit.
  template <class A>
  std::optional<glr::LeveledGSS<A>> apply(uint32_t entry, const glr::LeveledGSS<A>& stacks) const;

  // PreparedPushDag { states: [State { accepting: false, edges: [(3, 1)] }], entries: [Some(0)] }
  std::string debug() const;
};

struct PreparedPushSuffixes {
  std::vector<std::vector<uint32_t>> suffixes;  // non-empty words, bottom first
  bool accepts_empty = false;
  bool single_symbols = true;
  bool operator==(const PreparedPushSuffixes&) const = default;

  // Every stored word pushed onto `stacks`, with `stacks` itself when the
  // entry accepts. Absent for stacks not in interface form (the empty graph
  // when they hold no stacks). Instances as for the DAG.
  template <class A>
  std::optional<glr::LeveledGSS<A>> apply(const glr::LeveledGSS<A>& stacks) const;
};

namespace push_suffixes {
// One entry per push state; all absent when the push phase cannot be ordered.
std::vector<std::optional<PreparedPushSuffixes>> prepare(const CommitTemplateDfas& templ);
std::vector<std::optional<PreparedPushSuffixes>> prepare_with_order(
    const CommitTemplateDfas& templ, const std::vector<uint32_t>& order);
}  // namespace push_suffixes

// Word counts of every push state (saturating at 65), given a topological
// order of the push states.
std::vector<uint32_t> push_word_counts(const LabelDfa& push, const std::vector<uint32_t>& order);

}  // namespace zorvane::runtime::commit::template_programs

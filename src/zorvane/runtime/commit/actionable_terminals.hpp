// Actionable terminals: which terminals a GSS may act on, so that the commit
// paths advance the parser only by terminals some top state can take, and
// the classified, deduplicated match list of a tokenizer scan (ignore
// terminal matches stay in the list, flagged).
// Absent ActionableTerminals means every terminal counts as actionable.
// Threads: read-only over the constraint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit {

struct ActionableTerminals {
  enum class Kind : uint8_t { kTopStates, kSingleTop };
  Kind kind = Kind::kTopStates;
  std::vector<uint32_t> top_states;  // kTopStates
  uint32_t single_top = 0;           // kSingleTop

  static std::optional<ActionableTerminals> from_gss(const Constraint& constraint,
                                                     const ParserGss& gss);
};

struct NormalizedMatch {
  size_t length = 0;
  uint32_t terminal = 0;
  bool ignored = false;
  bool operator==(const NormalizedMatch&) const = default;
};

// Whether parser state `state` has an action on `terminal` (0xFFFFFFFF: end
// of input).
bool state_acts_on(const Constraint& constraint, uint32_t state, uint32_t terminal);
bool is_actionable_terminal(const std::optional<ActionableTerminals>& actionable,
                            const Constraint& constraint, uint32_t terminal);
// Classified matches in scan order, each (length, terminal) once. Beyond 16
// raw matches `shared_set` (emptied first) or a local set decides.
std::vector<NormalizedMatch> collect_unique_actionable_matches(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    std::span<const lexer::TokenizerMatch> matches,
    std::set<std::pair<uint64_t, uint32_t>>* shared_set);
// The same classification without the duplicate check.
std::vector<NormalizedMatch> collect_unique_actionable_reusable_matches(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    std::span<const lexer::TokenizerMatch> matches);

}  // namespace zorvane::runtime::commit

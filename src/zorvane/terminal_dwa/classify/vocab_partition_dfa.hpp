// A complete byte DFA compiled from one regular expression, with transitions
// stored per byte class: `transitions[s * class_count + byte_to_class[b]]` is
// the successor of state s on byte b. State 0 is the start; states are
// numbered in breadth-first discovery order; every state has a full row (a
// state that cannot reach acceptance is an ordinary state, not an implicit
// dead one). It decides vocabulary partition rules, holds the effective
// languages of partitions and serves callers as the DFA of UTF-8 "slice"
// regexes.
//
// Invariants of a compiled or successfully read DFA: 1 <= class_count <= 256,
// every byte_to_class entry < class_count, transitions.size() ==
// states * class_count with every target < states, accepting and
// can_reach_accepting one entry per state.
//
// Cost: compilation explores at most 65,536 states and 1,000,000 library
// steps (whichever is hit first is the error). Immutable once built; any
// thread may read it; shared by `std::shared_ptr`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::regex {
class LazyDfa;
}

namespace zorvane::terminal_dwa {

inline constexpr size_t kVocabPartitionDfaMaxStates = 65536;
inline constexpr uint64_t kVocabPartitionRegexWorkLimit = 1'000'000;

struct LiveSuccessor {
  size_t position;
  uint32_t target;
  bool accepting;
  bool operator==(const LiveSuccessor&) const = default;
};

struct VocabPartitionDfa {
  std::array<uint8_t, 256> byte_to_class{};
  uint64_t class_count = 0;
  std::vector<uint32_t> transitions;
  std::vector<bool> accepting;
  std::vector<bool> can_reach_accepting;

  bool operator==(const VocabPartitionDfa&) const = default;

  size_t state_count() const { return accepting.size(); }

  // Byte mode: classes, escapes and the dot stand for single bytes.
  [[nodiscard]] static Result<VocabPartitionDfa> compile_byte_regex(std::string_view label,
                                                                    std::string_view text);
  // Unicode mode over UTF-8 text.
  [[nodiscard]] static Result<VocabPartitionDfa> compile_utf8_regex(std::string_view label,
                                                                    std::string_view text);
  // Explores a compiled regex; `dfa` is advanced (its lazy cache filled).
  [[nodiscard]] static Result<VocabPartitionDfa> compile_regex(std::string_view label,
                                                               regex::LazyDfa& dfa);

  bool has_finite_language() const;
  bool matches(std::span<const uint8_t> bytes) const;
  bool matches(std::string_view text) const;
  // For each position of `bytes`, the successor of `state` on that byte,
  // kept when it can reach acceptance (each from the same `state`).
  std::vector<LiveSuccessor> live_successors(uint32_t state, std::span<const uint8_t> bytes) const;
  // Bytes whose successor from state 0 can reach acceptance.
  lexer::U8Set first_bytes() const;

  std::string debug() const;

  void write_record(std::vector<uint8_t>& out) const;
  // Validates the shape (class count, class indices, row lengths, targets,
  // flag lengths) so that stepping a read DFA can never go out of bounds.
  [[nodiscard]] static Result<VocabPartitionDfa> read_record(std::span<const uint8_t> in);
  [[nodiscard]] static Result<std::shared_ptr<const VocabPartitionDfa>> read_shared_record(
      std::span<const uint8_t> in);
};

}  // namespace zorvane::terminal_dwa

// What every analysis DFA of one flat view shares, computed once per view:
// the byte classes, each class's representative byte, the self-loop bytes of
// each state, and (built on first use) the transitions re-laid by class.
//
// Bases come in four kinds: over all 256 bytes, over a set of relevant bytes
// (merging relevant bytes whose columns agree), over the relevant bytes one
// by one, and over the classes of a raw state quotient. In the relevant
// kinds class 0 holds every byte that is not relevant.
//
// A base is immutable apart from its two once-filled tables and is read by
// many threads without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::terminal_dwa::equivalence {

using SharedTable = std::shared_ptr<const std::vector<uint32_t>>;
using SharedSelfLoops = std::shared_ptr<const std::vector<lexer::U8Set>>;
using ByteClassMap = std::array<uint8_t, 256>;

struct SharedVocabDfaBase {
  std::shared_ptr<const std::vector<uint8_t>> class_representatives;
  SharedSelfLoops self_loops;
  // The view's own table (shared, not copied); null for a raw-quotient base.
  SharedTable transitions;
  ByteClassMap byte_class{};
  size_t num_classes = 0;
  util::OnceCell<SharedTable> transitions_by_class_cell;
  util::OnceCell<SharedTable> transitions_by_state_class_cell;
  uint64_t dead_completion = 0;

  static SharedVocabDfaBase build_from_dfa(const TokenizerView& view);
  static SharedVocabDfaBase build_from_dfa_relevant(const TokenizerView& view,
                                                    const std::array<bool, 256>& relevant);
  static std::optional<SharedVocabDfaBase> build_from_dfa_for_relevant_bytes(
      const TokenizerView& view, const std::array<bool, 256>& relevant);
  // `class_of` maps each raw state to its quotient class (kNone = none),
  // `representatives` gives one raw state per class; `dead_classes`, when
  // given, has one flag per class.
  static std::optional<SharedVocabDfaBase> build_from_raw_quotient_for_relevant_bytes(
      std::span<const uint32_t> raw, std::span<const uint32_t> class_of, size_t num_quotient_classes,
      std::span<const uint32_t> representatives, const std::array<bool, 256>& relevant,
      std::optional<std::span<const bool>> dead_classes);

  static std::shared_ptr<const std::vector<uint8_t>> class_representatives_of(const ByteClassMap& byte_class,
                                                                               size_t num_classes);
  static SharedTable build_layout(const SharedVocabDfaBase& base, bool by_class);

  // Class-major (class * S + state) and state-major (state * num_classes +
  // class) tables, built on first use.
  const std::vector<uint32_t>& transitions_by_class() const { return *transitions_by_class_arc(); }
  SharedTable transitions_by_class_arc() const;
  const std::vector<uint32_t>& transitions_by_state_class() const;
  size_t transitions_len() const { return transitions ? transitions->size() : 0; }
  size_t num_states() const { return self_loops ? self_loops->size() : 0; }
};

namespace fast {

// Byte classes over all 256 bytes (class ids from 0) and the self-loop bytes
// of every state.
std::pair<ByteClassMap, std::vector<lexer::U8Set>> compute_byte_classes_and_self_loops(const TokenizerView& view);
// Classes over the relevant bytes `relevant` (ascending), numbered from 1;
// every other byte is in class 0 and self loops hold relevant bytes only.
std::pair<ByteClassMap, std::vector<lexer::U8Set>> compute_byte_classes_and_self_loops_relevant(
    const TokenizerView& view, std::span<const uint8_t> relevant);

}  // namespace fast
}  // namespace zorvane::terminal_dwa::equivalence

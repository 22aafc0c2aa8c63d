// Flat byte transition tables of a tokenizer: a copy of its transition
// function laid out for one or two memory reads per step. Six layouts:
//   Dense     one 256-entry row per state;
//   Flat      one u32 array, 256 entries per state;
//   Flat16    u16 entries (0xFFFF none; bit 15 = finaliser mark);
//   Flat32    u32 entries (0xFFFFFFFF none; bit 31 = finaliser mark);
//   Fallback  no table: every step asks the tokenizer;
//   Hybrid    rows for some states (`state_to_dense_row`), the tokenizer for
//             the others.
// The marked layouts are the full-walk tables of the dynamic-mask vocabulary
// (Flat16 below 32768 states, Flat32 up to 65536); per state they also keep
// the finaliser code (0xFFFFFFFF none, 0xFFFFFFFE several, else the one
// terminal) and whether that single terminal can keep matching, and the mark
// says the target completes at least one terminal, so the walk needs no
// second lookup. The commit engine's table (the constraint's
// `tokenizer_fast_transitions`) uses Flat16 without marks, Dense, Hybrid or
// Fallback by the tokenizer's size and shape.
//
// Whatever the layout, a step the table does not cover (a state past it, a
// Hybrid state without a row) is answered by the tokenizer: a lookup never
// fails, and a missing transition always reads 0xFFFFFFFF.
//
// Ownership: the Flat arrays are shared and immutable, so copying a table
// shares them; Dense and Hybrid rows are copied. Building fills rows on the
// data-parallel pool from 1024 states up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {

inline constexpr uint32_t kNoFinalizer = 0xFFFFFFFFu;
inline constexpr uint32_t kManyFinalizers = 0xFFFFFFFEu;

struct FinalizerMetadata {
  std::shared_ptr<const std::vector<uint32_t>> finalizer_code;
  std::shared_ptr<const std::vector<uint8_t>> single_finalizer_continues;
};

template <class Entry>
struct FlatTransitions {
  std::shared_ptr<const std::vector<Entry>> transitions;  // 256 entries per state
  std::shared_ptr<const std::vector<uint32_t>> finalizer_code;
  std::shared_ptr<const std::vector<uint8_t>> single_finalizer_continues;
};
using Flat16Transitions = FlatTransitions<uint16_t>;
using Flat32Transitions = FlatTransitions<uint32_t>;

using TokenizerTransitionRow = std::array<uint32_t, 256>;
struct DenseTransitions {
  std::vector<TokenizerTransitionRow> rows;  // one per state
};
struct FlatU32Transitions {
  std::shared_ptr<const std::vector<uint32_t>> transitions;  // 256 per state, stored as is
};
struct FallbackTransitions {
  size_t state_count = 0;
};
struct HybridTransitions {
  std::vector<uint32_t> state_to_dense_row;  // 0xFFFFFFFF: no row, ask the tokenizer
  std::vector<TokenizerTransitionRow> dense_rows;
};

class FastTokenizerTransitions {
 public:
  using Repr = std::variant<DenseTransitions, FlatU32Transitions, Flat16Transitions,
                            Flat32Transitions, FallbackTransitions, HybridTransitions>;
  FastTokenizerTransitions() : repr_(FallbackTransitions{}) {}
  explicit FastTokenizerTransitions(Repr repr) : repr_(std::move(repr)) {}

  const Repr& repr() const { return repr_; }
  bool is_flat16() const { return std::holds_alternative<Flat16Transitions>(repr_); }
  // The number of states the table was built for: Dense rows, Flat entries
  // / 256, Fallback its count, Hybrid the length of its state index.
  size_t state_count() const;
  // The target of (state, byte) without the finaliser mark; 0xFFFFFFFF
  // when none; a step past the table asks the tokenizer.
  uint32_t transition(const lexer::Tokenizer& tokenizer, uint32_t state, uint8_t byte) const;

 private:
  Repr repr_;
};

// Per state (finaliser code, continue flag) from the matched and possible
// terminals; computed in parallel from 1024 states up on a parallel pool.
FinalizerMetadata full_walk_finalizer_metadata(const lexer::Tokenizer& tokenizer);
// Rows with finaliser marks. `flat16_for` needs fewer than 32768 states: a
// wider target is an internal invariant failure.
Flat16Transitions flat16_for(const lexer::Tokenizer& tokenizer, const FinalizerMetadata& meta);
Flat32Transitions flat32_for(const lexer::Tokenizer& tokenizer, const FinalizerMetadata& meta);
// Unmarked u16 rows (0xFFFF none) for the commit engine; the caller keeps
// the state count at or below 16384, so a target always fits in 15 bits.
std::shared_ptr<const std::vector<uint16_t>> flat16_transitions_only_for(const lexer::Tokenizer& tokenizer);

enum class FullWalkTableKind : uint8_t { None, Flat16, Flat32 };
// The layout for n states: Flat16 below 32768, Flat32 up to 65536, else none.
FullWalkTableKind full_walk_table_kind(uint64_t state_count);

}  // namespace zorvane::runtime

// Flat byte transition tables of a tokenizer, the two layouts the dynamic
// mask walk steps: `Flat16` (u16 entries, fewer than 32768 states) and
// `Flat32` (u32 entries, 32768 to 65536 states). Row s holds entries
// s * 256 .. s * 256 + 255; all ones means no transition; otherwise the low
// 15 (31) bits are the target and the top bit says the target completes at
// least one terminal, so the walk needs no second lookup. Per state the table
// also keeps the finaliser code (0xFFFFFFFF none, 0xFFFFFFFE several, else
// the one terminal) and whether that single terminal can keep matching.
//
// This is the least form the dynamic-mask vocabulary needs of the
// constraint's transition tables; the commit engine's other layouts (dense,
// hybrid, fallback) join it when the constraint record is built.
//
// Ownership: the arrays are shared and immutable; copying a table shares
// them. Building fills rows on the data-parallel pool from 1024 states up.
#pragma once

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

class FastTokenizerTransitions {
 public:
  using Repr = std::variant<Flat16Transitions, Flat32Transitions>;
  explicit FastTokenizerTransitions(Repr repr) : repr_(std::move(repr)) {}

  const Repr& repr() const { return repr_; }
  bool is_flat16() const { return std::holds_alternative<Flat16Transitions>(repr_); }
  // The number of states the table was built for (entries / 256).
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

enum class FullWalkTableKind : uint8_t { None, Flat16, Flat32 };
// The layout for n states: Flat16 below 32768, Flat32 up to 65536, else none.
FullWalkTableKind full_walk_table_kind(uint64_t state_count);

}  // namespace zorvane::runtime

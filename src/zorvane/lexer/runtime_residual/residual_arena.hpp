// ResidualArena: hash-consed residuals (derivatives) of one terminal
// expression, the states of the residual runtime.
//
// A residual is the set of byte strings that complete a match after the
// bytes read so far. Every structurally distinct residual is stored once and
// named by a u32 id (its position); ids 0, 1 and 2 are always Empty, Epsilon
// and SigmaStar. Nodes are only made by the smart constructors, which keep
// these invariants:
//   Literal   offset < length of its shared bytes
//   Class     a non-empty byte set
//   Dfa       state list epsilon-closed, sorted, duplicate-free, non-empty
//   Seq       >= 2 items, none Empty, Epsilon or Seq
//   Choice    >= 2 items, sorted, distinct, none Empty, SigmaStar or Choice
//   Intersect a < b, neither Empty, Epsilon or SigmaStar
//   Repeat    body never nullable; max never 0, never below min
// so the one-line derivative of a Repeat is exact.
//
// Caches per id (derivative row of 256 ids, FIRST set, non-empty answer)
// fill lazily and are never invalidated: a node's language never changes.
// The arena only grows; nodes made by a failed liveness search stay.
//
// Cost: `step` of an already-stepped (id, byte) is one array read; rows are
// allocated only for stepped ids. The exact liveness search uses a per-search
// sparse cache instead of rows and is bounded by a `ResidualLivenessBudget`.
//
// Threads: no lock of its own; it lives inside the residual runtime's store
// and is used under the store's mutex. The automata and byte strings it
// shares are immutable.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

class DFA;
class Expr;

enum class ResidualKind : uint8_t {
  Empty = 0,
  Epsilon = 1,
  SigmaStar = 2,
  Literal = 3,
  Class = 4,
  Dfa = 5,
  Seq = 6,
  Choice = 7,
  Intersect = 8,
  Exclude = 9,
  Repeat = 10,
};

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One residual. Fields not used by a kind stay default:
//   Literal: bytes, offset     Class: set       Dfa: dfa, items (the states)
//   Seq/Choice: items          Intersect/Exclude: items = {a, b}
//   Repeat: items = {body}, min, max
struct ResidualNode {
  ResidualKind kind = ResidualKind::Empty;
  uint32_t offset = 0;
  SharedBytes bytes;
  U8Set set;
  std::shared_ptr<const DFA> dfa;  // compared and hashed by identity
  std::vector<uint32_t> items;
  uint64_t min = 0;
  std::optional<uint64_t> max;

  friend bool operator==(const ResidualNode& a, const ResidualNode& b);
  template <class H>
  friend H AbslHashValue(H h, const ResidualNode& n) {
    h = H::combine(std::move(h), static_cast<uint8_t>(n.kind), n.offset, n.set, n.dfa.get(),
                   n.items, n.min, n.max);
    if (n.bytes) {
      // Literal suffixes of one string differ in offset; hashing a few bytes
      // from the offset keeps interning O(1) for long literals.
      size_t len = n.bytes->size();
      h = H::combine(std::move(h), len);
      for (size_t i = n.offset; i < len && i < size_t{n.offset} + 16; ++i) {
        h = H::combine(std::move(h), (*n.bytes)[i]);
      }
    }
    return h;
  }
};

// The work budget of one exact liveness query: a budget of N admits N units.
struct ResidualLivenessBudget {
  uint64_t max_states = 262144;
  uint64_t max_transitions = 4194304;
  uint64_t states_used = 0;
  uint64_t transitions_used = 0;

  std::expected<void, std::string> consume_state();
  std::expected<void, std::string> consume_transition();
};

// Derivative memo of one search, keyed by id * 256 + byte.
using SparseDerivativeCache = absl::flat_hash_map<uint64_t, uint32_t>;

class ResidualArena {
 public:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kEpsilon = 1;
  static constexpr uint32_t kSigmaStar = 2;
  static constexpr uint32_t kNotComputed = 0xFFFFFFFFu;

  ResidualArena(ResidualArena&&) noexcept = default;

  // A fresh arena and the root residual of `expr`; absent when the
  // expression holds a DFA without states, nests deeper than the compiler's
  // guard allows, or the id space is used up.
  static std::optional<std::pair<ResidualArena, uint32_t>> from_expr(const Expr& expr);

  // ---- Smart constructors (absent only on id exhaustion) ----
  std::optional<uint32_t> compile_expr(const Expr& expr);
  std::optional<uint32_t> intern_raw(ResidualNode node, bool nullable);
  std::optional<uint32_t> literal_at(SharedBytes bytes, uint32_t offset);
  std::optional<uint32_t> dfa(const std::shared_ptr<const DFA>& automaton,
                              std::span<const uint32_t> states);
  std::optional<uint32_t> seq(std::vector<uint32_t> items);
  std::optional<uint32_t> choice(std::vector<uint32_t> items);
  std::optional<uint32_t> intersect(uint32_t a, uint32_t b);
  std::optional<uint32_t> exclude(uint32_t a, uint32_t b);
  std::optional<uint32_t> repeat(uint32_t body, uint64_t min, std::optional<uint64_t> max);

  // ---- Queries ----
  // The derivative by `byte`, cached in the id's row.
  std::optional<uint32_t> step(uint32_t id, uint8_t byte);
  // The derivative through the caller's sparse cache, counted against the
  // budget; never touches the rows.
  std::expected<uint32_t, std::string> sparse_step(uint32_t id, uint8_t byte,
                                                   ResidualLivenessBudget& budget,
                                                   SparseDerivativeCache& cache);
  // A superset of the bytes that begin a non-empty string of the residual.
  std::optional<U8Set> first_bytes(uint32_t id);
  // 0 no non-empty string, 1 yes, 2 undecided (structural, uncached).
  uint8_t has_nonempty_fast(uint32_t id) const;
  // Known answer, else the structural test with undecided counted as yes.
  bool conservative_has_future(uint32_t id) const;
  // Exact: whether the residual holds a string of at least one byte.
  std::expected<bool, std::string> has_future_with_work_budget(uint32_t id,
                                                               ResidualLivenessBudget& budget);

  size_t size() const { return nodes_.size(); }
  const ResidualNode& node(uint32_t id) const;
  bool nullable(uint32_t id) const;
  std::optional<bool> known_nonempty(uint32_t id) const;
  // The cached derivative row of `id`, or nullptr when it was never stepped.
  const std::array<uint32_t, 256>* transition_row(uint32_t id) const;

 private:
  ResidualArena() = default;
  void check_id(uint32_t id) const;
  // The derivative rules, with `sub(child)` deriving a child by the same byte.
  template <class Sub>
  std::expected<uint32_t, std::string> derive_rules(uint32_t id, uint8_t byte, Sub&& sub);
  std::optional<uint32_t> derive_uncached(uint32_t id, uint8_t byte);
  std::expected<uint32_t, std::string> derive_uncached_sparse(uint32_t id, uint8_t byte,
                                                              ResidualLivenessBudget& budget,
                                                              SparseDerivativeCache& cache);
  std::expected<bool, std::string> search_future(uint32_t id, ResidualLivenessBudget& budget);

  // The hash-consing table holds ids and looks nodes up in `nodes_`, so a
  // node is stored once; a deque keeps nodes in place while it grows, so
  // the derivative rules can read a node while interning new ones.
  struct IdHash {
    using is_transparent = void;
    const std::deque<ResidualNode>* nodes;
    size_t operator()(uint32_t id) const { return absl::HashOf((*nodes)[id]); }
    size_t operator()(const ResidualNode& n) const { return absl::HashOf(n); }
  };
  struct IdEq {
    using is_transparent = void;
    const std::deque<ResidualNode>* nodes;
    const ResidualNode& get(uint32_t id) const { return (*nodes)[id]; }
    const ResidualNode& get(const ResidualNode& n) const { return n; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return get(a) == get(b); }
  };

  // Arenas move as a whole: the table's functors point at `nodes_`, which
  // lives behind a stable heap cell.
  std::unique_ptr<std::deque<ResidualNode>> nodes_holder_ =
      std::make_unique<std::deque<ResidualNode>>();
  std::deque<ResidualNode>& nodes_ = *nodes_holder_;
  absl::flat_hash_set<uint32_t, IdHash, IdEq> ids_{0, IdHash{nodes_holder_.get()},
                                                    IdEq{nodes_holder_.get()}};
  std::vector<bool> nullable_;
  std::vector<std::unique_ptr<std::array<uint32_t, 256>>> transitions_;
  std::vector<std::optional<U8Set>> first_bytes_cache_;
  std::vector<std::optional<bool>> nonempty_cache_;
};

}  // namespace zorvane::lexer

// Expr: the expression of one lexer terminal, a regular language over bytes
// with intersection, exclusion, counted repetition, embedded prebuilt lexer
// DFAs and shared subexpressions. The regex parser (regex.hpp) produces it;
// the grammar model, the lexer compiler and the tokenizer builders build,
// copy, compare, hash and rewrite it.
//
// A tagged union of ten variants; the index is the variant's number in the
// record forms (expr_record.hpp) and the first word fed to a hasher:
//   0 U8Seq     exactly the byte string (empty: only the empty string)
//   1 U8Class   any single byte of the set (empty set: nothing)
//   2 Dfa       the strings a shared lexer DFA accepts from state 0
//   3 Intersect strings of both `expr` and `intersect`
//   4 Seq       concatenation in order (empty: only the empty string)
//   5 Choice    union (empty: nothing)
//   6 Exclude   strings of `expr` not matched by `exclude`
//   7 Repeat    `min`..`max` matches of `expr` (absent `max`: unbounded)
//   8 Shared    the same strings as a shared inner expression
//   9 Epsilon   only the empty string
//
// Invariants: none enforced; every combination is a value (a one-child Seq,
// a Repeat with max < min, an empty class). `make_seq`, `make_choice` and
// `optimize` produce the simplified normal form.
//
// Ownership: Intersect/Exclude/Repeat children and Seq/Choice items belong to
// their parent and are deep-copied with it. Dfa and Shared hold shared
// handles to immutable values: copying the node copies the handle only.
// Copying and destroying walk the tree with an explicit stack, so a tree of
// any depth can be copied and dropped without deep recursion.
//
// Cost: `eq` on two nodes holding the same handle is O(1); a Dfa node hashes
// in O(1) through the DFA's cached structural hash.
//
// Threads: a plain value with no synchronisation; handle counts are atomic
// and what a handle points to is never changed while shared, so read-only
// operations may run on many threads over the same tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::lexer {

enum class ExprKind : uint32_t {
  U8Seq = 0,
  U8Class = 1,
  Dfa = 2,
  Intersect = 3,
  Seq = 4,
  Choice = 5,
  Exclude = 6,
  Repeat = 7,
  Shared = 8,
  Epsilon = 9,
};

inline constexpr uint32_t kExprVariantCount = 10;

// Receives the words and bytes an expression feeds to a hasher.
class ExprHashSink {
 public:
  virtual void word(uint64_t w) = 0;
  // A byte string's bytes (its length has been fed as a word before).
  virtual void bytes(std::span<const uint8_t> b) = 0;

 protected:
  ~ExprHashSink() = default;
};

class Expr {
 public:
  using DfaHandle = std::shared_ptr<const DFA>;
  using Handle = std::shared_ptr<const Expr>;

  struct U8SeqNode {
    std::vector<uint8_t> bytes;
  };
  struct U8ClassNode {
    U8Set set;
  };
  struct DfaNode {
    DfaHandle dfa;
  };
  // Binary children are never null in a live value.
  struct IntersectNode {
    std::unique_ptr<Expr> expr;
    std::unique_ptr<Expr> intersect;
  };
  struct SeqNode {
    std::vector<Expr> items;
  };
  struct ChoiceNode {
    std::vector<Expr> items;
  };
  struct ExcludeNode {
    std::unique_ptr<Expr> expr;
    std::unique_ptr<Expr> exclude;
  };
  struct RepeatNode {
    std::unique_ptr<Expr> expr;
    uint64_t min = 0;
    std::optional<uint64_t> max;
  };
  struct SharedNode {
    Handle expr;
  };
  struct EpsilonNode {};

  // Alternatives in variant-index order.
  using Node = std::variant<U8SeqNode, U8ClassNode, DfaNode, IntersectNode, SeqNode, ChoiceNode,
                            ExcludeNode, RepeatNode, SharedNode, EpsilonNode>;

  // Epsilon.
  Expr() = default;
  explicit Expr(Node node) : node_(std::move(node)) {}
  // Deep copy (`clone`): owned children copied, handles shared.
  Expr(const Expr& other);
  Expr& operator=(const Expr& other);
  Expr(Expr&& other) noexcept = default;
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  // ---- Constructors by variant ----
  static Expr u8seq(std::vector<uint8_t> bytes) { return Expr(U8SeqNode{std::move(bytes)}); }
  static Expr u8seq(std::string_view bytes) {
    return u8seq(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  static Expr u8class(U8Set set) { return Expr(U8ClassNode{set}); }
  static Expr dfa(DfaHandle dfa) { return Expr(DfaNode{std::move(dfa)}); }
  static Expr intersect(Expr a, Expr b) {
    return Expr(IntersectNode{std::make_unique<Expr>(std::move(a)),
                              std::make_unique<Expr>(std::move(b))});
  }
  static Expr seq(std::vector<Expr> items) { return Expr(SeqNode{std::move(items)}); }
  static Expr choice(std::vector<Expr> items) { return Expr(ChoiceNode{std::move(items)}); }
  static Expr exclude(Expr a, Expr b) {
    return Expr(ExcludeNode{std::make_unique<Expr>(std::move(a)),
                            std::make_unique<Expr>(std::move(b))});
  }
  static Expr repeat(Expr e, uint64_t min, std::optional<uint64_t> max) {
    return Expr(RepeatNode{std::make_unique<Expr>(std::move(e)), min, max});
  }
  static Expr shared(Handle inner) { return Expr(SharedNode{std::move(inner)}); }
  static Expr shared(Expr inner) { return shared(std::make_shared<const Expr>(std::move(inner))); }
  static Expr epsilon() { return Expr(); }

  // ---- Access ----
  ExprKind kind() const { return static_cast<ExprKind>(node_.index()); }
  const Node& node() const { return node_; }
  Node& node_mut() { return node_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&node_);
  }
  template <class T>
  T* as_mut() {
    return std::get_if<T>(&node_);
  }

  Expr clone() const { return Expr(*this); }

  // Structural equality; same handles compare equal without traversal.
  friend bool operator==(const Expr& a, const Expr& b);

  // Feeds the hasher depth first: the variant index, then the payload (see
  // the .cpp for the per-variant order).
  void hash_into(ExprHashSink& sink) const;
  void hash_into(util::FxHasher& h) const;
  // The FxHasher value of the feed.
  uint64_t hash() const;
  template <class H>
  friend H AbslHashValue(H h, const Expr& e) {
    return H::combine(std::move(h), e.hash());
  }

  // "U8Seq([104, 105])", "Repeat { expr: Epsilon, min: 2, max: Some(5) }", ...
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const Expr& e) { return os << e.debug(); }

  // True when the expression matches the empty string.
  bool is_nullable() const;

 private:
  Node node_{EpsilonNode{}};
};

// Concatenation of the items, simplified (one-level splice of Seq, Epsilon
// dropped, one-byte classes to U8Seq, adjacent U8Seqs joined).
Expr make_seq(std::vector<Expr> items);
// Union of the items, simplified (Choice flattened at every depth, single
// bytes and classes merged into one trailing class). Alternatives come out in
// reverse order; no deduplication.
Expr make_choice(std::vector<Expr> items);
// Rebuilds bottom-up with make_seq / make_choice and the Repeat {0,0} and
// {1,1} rules. Shared nodes get a new handle to an optimized copy.
Expr optimize(Expr expr);

}  // namespace zorvane::lexer

template <>
struct std::hash<zorvane::lexer::Expr> {
  size_t operator()(const zorvane::lexer::Expr& e) const noexcept {
    return static_cast<size_t>(e.hash());
  }
};

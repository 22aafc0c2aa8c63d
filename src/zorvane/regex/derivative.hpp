// The derivative-based regular-expression library: a hash-consed expression
// builder over bytes with conjunction and complement, and a lazily built DFA
// whose states are Brzozowski derivatives.
//
// Expressions (`ExprId`, ids into one `ExprBuilder`): nothing, the empty
// string, a byte set, a zero-width assertion, concatenation, alternation,
// conjunction, complement (relative to all byte strings) and counted
// repetition (min, optional max; counts stay symbolic and shrink by one per
// derivative, so a{100000} is one node). Constructors normalise (flattened,
// sorted, deduplicated alternations and conjunctions, byte sets merged,
// right-leaning concatenations) and intern, so equal normal forms share an
// id; ids are assigned in creation order, hence deterministic.
//
// Assertions are evaluated exactly: a DFA state pairs an expression with
// the kind of the byte before it (text start, "\n", "\r", other), and
// nullability is asked against the next symbol (a byte or the end), which
// covers ^ $ \A \z and the multi-line and CR/LF line anchors. Word
// boundaries are refused (the JSON lowering refuses them too).
//
// `LazyDfa` works per byte class (the coarsest partition of the 256 bytes
// that no byte set of the expression splits); each new transition costs one
// derivative and counts as one step against the work limit; exceeding it,
// or the builder growing past kMaxExprNodes, is an error text.
//
// Search anchoring pads the pattern with any text on both sides (in Unicode
// mode any UTF-8 text), so ^ and $ anchor to the string's ends.
//
// Cost: memory is a few dozen bytes per node plus the derivative memo; a
// derivative costs time linear in the size of the expression it derives.
// Threads: an `ExprBuilder` and the `LazyDfa`s on it are not thread-safe;
// share them under one lock (the search engine does).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorvane/regex/hir.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::regex {

using ExprId = uint32_t;

enum class ExprKind : uint8_t { Nothing, Epsilon, Bytes, Assert, Concat, Or, And, Not, Repeat };

enum class Anchoring : uint8_t {
  Full,    // the whole string must match
  Search,  // matches when some part of the string matches; ^ and $ anchor to the ends
           // (in Unicode mode the whole string must be UTF-8)
};

// The builder stops growing here; a derivation that needs more is an error.
inline constexpr size_t kMaxExprNodes = size_t{4} << 20;

using ByteSet = std::array<uint64_t, 4>;

class ExprBuilder {
 public:
  ExprBuilder();

  static constexpr ExprId kNothing = 0;
  static constexpr ExprId kEpsilon = 1;
  static constexpr ExprId kTop = 2;  // every byte string

  ExprId bytes(const ByteSet& set);
  ExprId byte_range(uint8_t lo, uint8_t hi);
  ExprId assertion(Look look);
  ExprId concat(ExprId a, ExprId b);
  ExprId alternation(std::span<const ExprId> parts);
  ExprId conjunction(std::span<const ExprId> parts);
  ExprId complement(ExprId a);
  ExprId repeat(ExprId a, uint32_t min, std::optional<uint32_t> max);
  // The constructors above assume the builder stays below kMaxExprNodes;
  // the fallible entries below (and LazyDfa) turn that bound into errors.

  // The expression of `hir` followed by `tail`. Errors: word boundaries;
  // trees nested past the depth guard; the builder's size bound.
  [[nodiscard]] std::expected<ExprId, std::string> from_hir(const Hir& hir,
                                                            ExprId tail = kEpsilon);
  // Parses in the given mode; errors are the parser's located texts.
  [[nodiscard]] std::expected<ExprId, std::string> parse(std::string_view pattern,
                                                         ParseOptions options,
                                                         Anchoring anchoring);

  size_t size() const { return nodes_.size(); }
  ExprKind kind(ExprId e) const { return nodes_[e].kind; }

  // Derivative machinery, used by LazyDfa. `ctx`: 0 other, 1 text start,
  // 2 after "\n", 3 after "\r". `next`: a byte, or 256 for the end.
  ExprId derivative(ExprId e, uint8_t ctx, uint8_t byte);
  bool nullable(ExprId e, uint8_t ctx, uint16_t next);
  bool depends_on_context(ExprId e) const;
  // The byte sets and whether line assertions occur, below `e`.
  void collect(ExprId e, std::vector<ByteSet>& sets, bool& line_asserts) const;

 private:
  struct Node {
    ExprKind kind;
    uint8_t flags;
    uint8_t look;
    bool has_max;
    uint32_t a;
    uint32_t b;
    uint32_t min;
    uint32_t max;
    uint32_t list_begin;
    uint32_t list_len;
  };
  ExprId intern(Node n, std::span<const ExprId> list);
  ExprId deriv(ExprId e, uint8_t ctx, uint8_t byte, int depth);
  bool null(ExprId e, uint8_t ctx, uint16_t next, int depth);
  bool null_uncached(const Node& n, ExprId e, uint8_t ctx, uint16_t next, int depth);
  ExprId lower(const Hir& h, int depth);
  ExprId lower_onto(const Hir& h, ExprId tail, int depth);
  ExprId utf8_class(const std::vector<ClassRange>& ranges);

  std::vector<Node> nodes_;
  std::vector<ExprId> lists_;
  std::vector<ByteSet> sets_;
  std::map<ByteSet, uint32_t> set_index_;
  struct FixedKey {
    std::array<uint32_t, 5> w;
    bool operator==(const FixedKey&) const = default;
  };
  struct FixedKeyHash {
    size_t operator()(const FixedKey& k) const;
  };
  std::unordered_map<FixedKey, ExprId, FixedKeyHash> fixed_;  // nodes without a list
  std::unordered_map<std::string, ExprId> interned_;          // alternations, conjunctions
  std::array<ExprId, 256> single_{};                          // one-byte sets (0: not yet)
  std::unordered_map<uint64_t, ExprId> deriv_memo_;
  std::unordered_map<uint64_t, bool> null_memo_;
};

// A compiled expression: an id together with the builder that owns it.
struct RegexExpr {
  std::shared_ptr<ExprBuilder> builder;
  ExprId id = ExprBuilder::kNothing;
};

// Parses into a fresh builder (or `builder` when given).
[[nodiscard]] std::expected<RegexExpr, std::string> parse_regex_expr(
    std::string_view pattern, ParseOptions options, Anchoring anchoring,
    std::shared_ptr<ExprBuilder> builder = nullptr);

// Intersection; refuses expressions of different builders.
[[nodiscard]] std::expected<RegexExpr, std::string> intersect(const RegexExpr& a,
                                                              const RegexExpr& b);

class LazyDfa {
 public:
  using StateId = uint32_t;

  // Computes the byte classes and the initial state (no step counted).
  // Errors: an expression nested past the depth guard.
  [[nodiscard]] static std::expected<LazyDfa, std::string> compile(const RegexExpr& re,
                                                                   uint64_t work_limit);

  size_t alphabet_size() const { return classes_; }
  const std::array<uint8_t, 256>& byte_to_class() const { return byte_to_class_; }
  StateId initial_state() const { return 0; }
  bool is_accepting(StateId s) const { return states_[s].accepting; }
  // Whether the state accepts every continuation / none (early exits).
  bool is_everything(StateId s) const { return states_[s].expr == ExprBuilder::kTop; }
  bool is_dead(StateId s) const { return states_[s].expr == ExprBuilder::kNothing; }
  // The cached successor, computed (one step) on first request. Errors: the
  // work limit or the builder's size bound.
  [[nodiscard]] std::expected<StateId, std::string> successor(StateId s, uint8_t byte);
  size_t state_count() const { return states_.size(); }
  uint64_t steps() const { return steps_; }
  // Full match of `text` (every successor may fail as above).
  [[nodiscard]] std::expected<bool, std::string> matches(std::string_view text);

 private:
  struct State {
    ExprId expr;
    uint8_t ctx;
    bool accepting;
  };
  StateId state_for(ExprId e, uint8_t ctx);

  std::shared_ptr<ExprBuilder> builder_;
  std::array<uint8_t, 256> byte_to_class_{};
  std::vector<uint8_t> representative_;
  size_t classes_ = 0;
  std::vector<State> states_;
  std::vector<uint32_t> transitions_;
  std::unordered_map<uint64_t, StateId> index_;
  uint64_t work_limit_ = 0;
  uint64_t steps_ = 0;
};

// Whether the language is empty, exploring at most `step_budget` transitions.
// Errors: the budget runs out, or the builder's size bound.
[[nodiscard]] std::expected<bool, std::string> is_empty(const RegexExpr& re,
                                                        uint64_t step_budget);

}  // namespace zorvane::regex

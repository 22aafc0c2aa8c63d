// GrammarExpr: the expression tree of a named grammar rule, as every grammar
// front end builds it and every grammar transform and the lowering read it.
//
// A tagged union of sixteen variants; the index is the variant's number and
// the first word fed to a hasher (it orders nothing else):
//    0 Ref               reference to the rule of that name
//    1 Group             parenthesised child; same language as the child
//    2 Sequence          concatenation of the items (none: the empty string)
//    3 Choice            union of the alternatives (none: the empty language)
//    4 Epsilon           the empty string
//    5 Exclude           strings of `left` that are not strings of `right`
//    6 Intersect         strings of both operands
//    7 Repeat            the child repeated as the `Quantifier` says
//    8 Literal           exactly these bytes (an anonymous literal)
//    9 SpecialToken      one special model token, by token id
//   10 CharClass         one character of "[body]" / "[^body]" (utf8 mode)
//   11 Regex             a raw regular expression, UTF-8 mode, full match
//   12 LexerDfa          a prebuilt lexer DFA behind a shared handle
//   13 AnyByte           any one byte
//   14 SeparatedSequence items (each with an optional quantifier) joined by
//                        a separator; `allow_empty` admits no item at all
//   15 ExprNFA           an automaton over grammar-expression symbols; only
//                        allowed as the complete body of a named rule
//
// Value semantics: copying is a deep copy, except that a LexerDfa copies the
// handle (the automaton is shared and immutable). Equality is structural;
// two LexerDfa nodes are equal when they hold the same handle or equal DFAs.
// Hashing agrees with equality (a LexerDfa feeds the DFA's cached structural
// hash, so equal automata hash alike). `Quantifier::ZeroOrMore` and
// `Range{0, none}` are different values.
//
// Ownership: children, lists, texts and the ExprNFA belong to their parent.
// Copying, equality, hashing and destruction walk the tree with explicit
// stacks, so trees of any depth (they come from outside text) cost no
// native stack.
//
// Threads: a plain value; read-only operations may run on many threads over
// one tree (handle counts are atomic, a DFA's hash is once-initialised).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::grammar {

class ExprNFA;  // expr_nfa.hpp

enum class QuantifierKind : uint32_t { Optional = 0, ZeroOrMore = 1, OneOrMore = 2, Range = 3 };

struct Quantifier {
  QuantifierKind kind = QuantifierKind::Optional;
  // Only meaningful for Range.
  uint64_t min = 0;
  std::optional<uint64_t> max;

  static Quantifier optional() { return {QuantifierKind::Optional, 0, std::nullopt}; }
  static Quantifier zero_or_more() { return {QuantifierKind::ZeroOrMore, 0, std::nullopt}; }
  static Quantifier one_or_more() { return {QuantifierKind::OneOrMore, 0, std::nullopt}; }
  static Quantifier range(uint64_t min, std::optional<uint64_t> max) {
    return {QuantifierKind::Range, min, max};
  }

  // Same variant; Range also compares min and max (absent equals only absent).
  friend bool operator==(const Quantifier& a, const Quantifier& b);

  // "?", "*", "+", "{2}", "{2,}", "{2,5}".
  std::string postfix() const;
};

enum class GrammarExprKind : uint32_t {
  Ref = 0,
  Group = 1,
  Sequence = 2,
  Choice = 3,
  Epsilon = 4,
  Exclude = 5,
  Intersect = 6,
  Repeat = 7,
  Literal = 8,
  SpecialToken = 9,
  CharClass = 10,
  Regex = 11,
  LexerDfa = 12,
  AnyByte = 13,
  SeparatedSequence = 14,
  ExprNFA = 15,
};

inline constexpr uint32_t kGrammarExprVariantCount = 16;

// Receives what an expression feeds to a hasher: integers as 8-byte words
// (indices, counts, u64 and u32 values), byte strings as their bytes.
class GrammarExprHashSink {
 public:
  virtual void word(uint64_t w) = 0;
  virtual void bytes(std::span<const uint8_t> b) = 0;

 protected:
  ~GrammarExprHashSink() = default;
};

class GrammarExpr {
 public:
  using DfaHandle = std::shared_ptr<const lexer::DFA>;

  struct RefNode {
    std::string name;
  };
  // Owned children are never null in a live value.
  struct GroupNode {
    std::unique_ptr<GrammarExpr> expr;
  };
  struct SequenceNode {
    std::vector<GrammarExpr> items;
  };
  struct ChoiceNode {
    std::vector<GrammarExpr> alternatives;
  };
  struct EpsilonNode {};
  struct ExcludeNode {
    std::unique_ptr<GrammarExpr> left;
    std::unique_ptr<GrammarExpr> right;
  };
  struct IntersectNode {
    std::unique_ptr<GrammarExpr> left;
    std::unique_ptr<GrammarExpr> right;
  };
  struct RepeatNode {
    std::unique_ptr<GrammarExpr> expr;
    Quantifier quantifier;
  };
  struct LiteralNode {
    std::vector<uint8_t> bytes;
  };
  struct SpecialTokenNode {
    uint32_t token_id = 0;
  };
  struct CharClassNode {
    std::string body;
    bool negated = false;
    bool utf8 = false;
  };
  struct RegexNode {
    std::string pattern;
  };
  struct LexerDfaNode {
    DfaHandle dfa;
  };
  struct AnyByteNode {};
  struct SeparatedItem;  // below: an expression and its optional quantifier
  struct SeparatedSequenceNode {
    std::vector<SeparatedItem> items;
    std::unique_ptr<GrammarExpr> separator;
    bool allow_empty = false;
  };
  struct ExprNfaNode {
    std::unique_ptr<ExprNFA> nfa;
  };

  // Alternatives in variant-index order.
  using Node = std::variant<RefNode, GroupNode, SequenceNode, ChoiceNode, EpsilonNode, ExcludeNode,
                            IntersectNode, RepeatNode, LiteralNode, SpecialTokenNode, CharClassNode,
                            RegexNode, LexerDfaNode, AnyByteNode, SeparatedSequenceNode,
                            ExprNfaNode>;

  // Epsilon.
  GrammarExpr();
  explicit GrammarExpr(Node node);
  GrammarExpr(const GrammarExpr& other);
  GrammarExpr& operator=(const GrammarExpr& other);
  GrammarExpr(GrammarExpr&& other) noexcept;
  GrammarExpr& operator=(GrammarExpr&& other) noexcept;
  ~GrammarExpr();

  // ---- Constructors by variant ----
  static GrammarExpr ref(std::string name);
  static GrammarExpr group(GrammarExpr expr);
  static GrammarExpr sequence(std::vector<GrammarExpr> items);
  static GrammarExpr choice(std::vector<GrammarExpr> alternatives);
  static GrammarExpr epsilon();
  static GrammarExpr exclude(GrammarExpr left, GrammarExpr right);
  static GrammarExpr intersect(GrammarExpr left, GrammarExpr right);
  static GrammarExpr repeat(GrammarExpr expr, Quantifier quantifier);
  static GrammarExpr literal(std::vector<uint8_t> bytes);
  static GrammarExpr literal(std::string_view bytes);
  static GrammarExpr special_token(uint32_t token_id);
  static GrammarExpr char_class(std::string body, bool negated, bool utf8);
  static GrammarExpr regex(std::string pattern);
  static GrammarExpr lexer_dfa(DfaHandle dfa);
  static GrammarExpr any_byte();
  static GrammarExpr separated_sequence(std::vector<SeparatedItem> items, GrammarExpr separator,
                                        bool allow_empty);
  static GrammarExpr expr_nfa(ExprNFA nfa);

  // ---- Access ----
  GrammarExprKind kind() const { return static_cast<GrammarExprKind>(node_.index()); }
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

  GrammarExpr clone() const { return GrammarExpr(*this); }

  friend bool operator==(const GrammarExpr& a, const GrammarExpr& b);

  // Feeds the variant index, then the fields in declaration order (strings
  // as bytes and a 0xFF byte, byte vectors and lists as a count and their
  // elements, optionals as present-or-absent and the value).
  void hash_into(GrammarExprHashSink& sink) const;
  // The FxHasher value of that feed.
  uint64_t hash() const;
  template <class H>
  friend H AbslHashValue(H h, const GrammarExpr& e) {
    return H::combine(std::move(h), e.hash());
  }

  // The variant's name ("Ref", "Exclude", "SpecialToken", ...).
  std::string_view kind_name() const;

 private:
  Node node_;
};

struct GrammarExpr::SeparatedItem {
  GrammarExpr expr;
  std::optional<Quantifier> quantifier;

  friend bool operator==(const SeparatedItem&, const SeparatedItem&) = default;
};

std::string_view grammar_expr_kind_name(GrammarExprKind kind);

}  // namespace zorvane::grammar

template <>
struct std::hash<zorvane::grammar::GrammarExpr> {
  size_t operator()(const zorvane::grammar::GrammarExpr& e) const noexcept {
    return static_cast<size_t>(e.hash());
  }
};

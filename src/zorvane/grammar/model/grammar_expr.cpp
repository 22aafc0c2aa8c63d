#include "zorvane/grammar/model/grammar_expr.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "zorvane/grammar/model/expr_nfa.hpp"

namespace zorvane::grammar {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

constexpr std::string_view kKindNames[kGrammarExprVariantCount] = {
    "Ref",     "Group",        "Sequence",  "Choice", "Epsilon",  "Exclude",
    "Intersect", "Repeat",     "Literal",   "SpecialToken", "CharClass", "Regex",
    "LexerDfa", "AnyByte",     "SeparatedSequence", "ExprNFA"};

std::unique_ptr<GrammarExpr> box(GrammarExpr e) {
  return std::make_unique<GrammarExpr>(std::move(e));
}

std::unique_ptr<GrammarExpr> copy_box(const std::unique_ptr<GrammarExpr>& p) {
  return p ? std::make_unique<GrammarExpr>(*p) : nullptr;
}

// Moves every owned child of `node` into `out`, leaving the node shallow.
void detach_children(GrammarExpr::Node& node, std::vector<GrammarExpr>& out) {
  auto take = [&](std::unique_ptr<GrammarExpr>& p) {
    if (p) {
      out.push_back(std::move(*p));
      p.reset();
    }
  };
  auto take_all = [&](std::vector<GrammarExpr>& v) {
    for (GrammarExpr& e : v) out.push_back(std::move(e));
    v.clear();
  };
  std::visit(Overloaded{
                 [&](GrammarExpr::GroupNode& n) { take(n.expr); },
                 [&](GrammarExpr::SequenceNode& n) { take_all(n.items); },
                 [&](GrammarExpr::ChoiceNode& n) { take_all(n.alternatives); },
                 [&](GrammarExpr::ExcludeNode& n) {
                   take(n.left);
                   take(n.right);
                 },
                 [&](GrammarExpr::IntersectNode& n) {
                   take(n.left);
                   take(n.right);
                 },
                 [&](GrammarExpr::RepeatNode& n) { take(n.expr); },
                 [&](GrammarExpr::SeparatedSequenceNode& n) {
                   for (auto& item : n.items) out.push_back(std::move(item.expr));
                   n.items.clear();
                   take(n.separator);
                 },
                 [&](GrammarExpr::ExprNfaNode& n) {
                   if (n.nfa) take_all(n.nfa->symbols);
                 },
                 [](auto&) {},
             },
             node);
}

bool has_children(const GrammarExpr::Node& node) {
  switch (static_cast<GrammarExprKind>(node.index())) {
    case GrammarExprKind::Group:
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice:
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
    case GrammarExprKind::Repeat:
    case GrammarExprKind::SeparatedSequence:
    case GrammarExprKind::ExprNFA:
      return true;
    default:
      return false;
  }
}

bool box_eq(const std::unique_ptr<GrammarExpr>& a, const std::unique_ptr<GrammarExpr>& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

void feed_quantifier(GrammarExprHashSink& sink, const Quantifier& q) {
  sink.word(static_cast<uint64_t>(q.kind));
  if (q.kind == QuantifierKind::Range) {
    sink.word(q.min);
    sink.word(q.max ? 1 : 0);
    if (q.max) sink.word(*q.max);
  }
}

void feed_text(GrammarExprHashSink& sink, std::string_view s) {
  sink.bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  const uint8_t end = 0xFF;
  sink.bytes({&end, 1});
}

void feed_box(GrammarExprHashSink& sink, const std::unique_ptr<GrammarExpr>& p) {
  if (p) p->hash_into(sink);
}

class FxSink final : public GrammarExprHashSink {
 public:
  explicit FxSink(util::FxHasher& h) : h_(h) {}
  void word(uint64_t w) override { h_.add(w); }
  void bytes(std::span<const uint8_t> b) override { h_.add_bytes(b); }

 private:
  util::FxHasher& h_;
};

}  // namespace

bool operator==(const Quantifier& a, const Quantifier& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != QuantifierKind::Range) return true;
  return a.min == b.min && a.max == b.max;
}

std::string Quantifier::postfix() const {
  switch (kind) {
    case QuantifierKind::Optional:
      return "?";
    case QuantifierKind::ZeroOrMore:
      return "*";
    case QuantifierKind::OneOrMore:
      return "+";
    case QuantifierKind::Range:
      break;
  }
  if (!max) return fmt::format("{{{},}}", min);
  if (*max == min) return fmt::format("{{{}}}", min);
  return fmt::format("{{{},{}}}", min, *max);
}

std::string_view grammar_expr_kind_name(GrammarExprKind kind) {
  auto i = static_cast<uint32_t>(kind);
  return i < kGrammarExprVariantCount ? kKindNames[i] : std::string_view("?");
}

GrammarExpr::GrammarExpr() : node_(EpsilonNode{}) {}
GrammarExpr::GrammarExpr(Node node) : node_(std::move(node)) {}
GrammarExpr::GrammarExpr(GrammarExpr&& other) noexcept : node_(std::move(other.node_)) {}

GrammarExpr::~GrammarExpr() {
  // Deep trees are dropped from a worklist instead of recursively, so their
  // depth cannot exhaust the stack.
  if (!has_children(node_)) return;
  std::vector<GrammarExpr> pending;
  detach_children(node_, pending);
  while (!pending.empty()) {
    GrammarExpr e = std::move(pending.back());
    pending.pop_back();
    if (has_children(e.node_)) detach_children(e.node_, pending);
  }
}

GrammarExpr& GrammarExpr::operator=(GrammarExpr&& other) noexcept {
  if (this != &other) {
    // Take the source out first: it may live inside our own subtree.
    Node taken = std::move(other.node_);
    GrammarExpr old(std::move(node_));
    node_ = std::move(taken);
  }
  return *this;
}

GrammarExpr::GrammarExpr(const GrammarExpr& other)
    : node_(std::visit(
          Overloaded{
              [](const GroupNode& n) -> Node { return GroupNode{copy_box(n.expr)}; },
              [](const ExcludeNode& n) -> Node {
                return ExcludeNode{copy_box(n.left), copy_box(n.right)};
              },
              [](const IntersectNode& n) -> Node {
                return IntersectNode{copy_box(n.left), copy_box(n.right)};
              },
              [](const RepeatNode& n) -> Node { return RepeatNode{copy_box(n.expr), n.quantifier}; },
              [](const SeparatedSequenceNode& n) -> Node {
                return SeparatedSequenceNode{n.items, copy_box(n.separator), n.allow_empty};
              },
              [](const ExprNfaNode& n) -> Node {
                return ExprNfaNode{n.nfa ? std::make_unique<ExprNFA>(*n.nfa) : nullptr};
              },
              [](const auto& n) -> Node { return n; },
          },
          other.node_)) {}

GrammarExpr& GrammarExpr::operator=(const GrammarExpr& other) {
  if (this != &other) *this = GrammarExpr(other);
  return *this;
}

GrammarExpr GrammarExpr::ref(std::string name) { return GrammarExpr(RefNode{std::move(name)}); }
GrammarExpr GrammarExpr::group(GrammarExpr expr) { return GrammarExpr(GroupNode{box(std::move(expr))}); }
GrammarExpr GrammarExpr::sequence(std::vector<GrammarExpr> items) {
  return GrammarExpr(SequenceNode{std::move(items)});
}
GrammarExpr GrammarExpr::choice(std::vector<GrammarExpr> alternatives) {
  return GrammarExpr(ChoiceNode{std::move(alternatives)});
}
GrammarExpr GrammarExpr::epsilon() { return GrammarExpr(); }
GrammarExpr GrammarExpr::exclude(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr(ExcludeNode{box(std::move(left)), box(std::move(right))});
}
GrammarExpr GrammarExpr::intersect(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr(IntersectNode{box(std::move(left)), box(std::move(right))});
}
GrammarExpr GrammarExpr::repeat(GrammarExpr expr, Quantifier quantifier) {
  return GrammarExpr(RepeatNode{box(std::move(expr)), quantifier});
}
GrammarExpr GrammarExpr::literal(std::vector<uint8_t> bytes) {
  return GrammarExpr(LiteralNode{std::move(bytes)});
}
GrammarExpr GrammarExpr::literal(std::string_view bytes) {
  return literal(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}
GrammarExpr GrammarExpr::special_token(uint32_t token_id) {
  return GrammarExpr(SpecialTokenNode{token_id});
}
GrammarExpr GrammarExpr::char_class(std::string body, bool negated, bool utf8) {
  return GrammarExpr(CharClassNode{std::move(body), negated, utf8});
}
GrammarExpr GrammarExpr::regex(std::string pattern) {
  return GrammarExpr(RegexNode{std::move(pattern)});
}
GrammarExpr GrammarExpr::lexer_dfa(DfaHandle dfa) { return GrammarExpr(LexerDfaNode{std::move(dfa)}); }
GrammarExpr GrammarExpr::any_byte() { return GrammarExpr(AnyByteNode{}); }
GrammarExpr GrammarExpr::separated_sequence(std::vector<SeparatedItem> items, GrammarExpr separator,
                                            bool allow_empty) {
  return GrammarExpr(SeparatedSequenceNode{std::move(items), box(std::move(separator)), allow_empty});
}
GrammarExpr GrammarExpr::expr_nfa(ExprNFA nfa) {
  return GrammarExpr(ExprNfaNode{std::make_unique<ExprNFA>(std::move(nfa))});
}

std::string_view GrammarExpr::kind_name() const { return grammar_expr_kind_name(kind()); }

bool operator==(const GrammarExpr& a, const GrammarExpr& b) {
  if (a.node_.index() != b.node_.index()) return false;
  using G = GrammarExpr;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.node_);
        if constexpr (std::is_same_v<T, G::RefNode>) {
          return x.name == y.name;
        } else if constexpr (std::is_same_v<T, G::GroupNode>) {
          return box_eq(x.expr, y.expr);
        } else if constexpr (std::is_same_v<T, G::SequenceNode>) {
          return x.items == y.items;
        } else if constexpr (std::is_same_v<T, G::ChoiceNode>) {
          return x.alternatives == y.alternatives;
        } else if constexpr (std::is_same_v<T, G::ExcludeNode> ||
                             std::is_same_v<T, G::IntersectNode>) {
          return box_eq(x.left, y.left) && box_eq(x.right, y.right);
        } else if constexpr (std::is_same_v<T, G::RepeatNode>) {
          return x.quantifier == y.quantifier && box_eq(x.expr, y.expr);
        } else if constexpr (std::is_same_v<T, G::LiteralNode>) {
          return x.bytes == y.bytes;
        } else if constexpr (std::is_same_v<T, G::SpecialTokenNode>) {
          return x.token_id == y.token_id;
        } else if constexpr (std::is_same_v<T, G::CharClassNode>) {
          return x.negated == y.negated && x.utf8 == y.utf8 && x.body == y.body;
        } else if constexpr (std::is_same_v<T, G::RegexNode>) {
          return x.pattern == y.pattern;
        } else if constexpr (std::is_same_v<T, G::LexerDfaNode>) {
          if (x.dfa == y.dfa) return true;
          if (!x.dfa || !y.dfa) return false;
          return *x.dfa == *y.dfa;
        } else if constexpr (std::is_same_v<T, G::SeparatedSequenceNode>) {
          return x.allow_empty == y.allow_empty && x.items == y.items &&
                 box_eq(x.separator, y.separator);
        } else if constexpr (std::is_same_v<T, G::ExprNfaNode>) {
          if (!x.nfa || !y.nfa) return x.nfa == y.nfa;
          return *x.nfa == *y.nfa;
        } else {
          return true;  // Epsilon, AnyByte
        }
      },
      a.node_);
}

void GrammarExpr::hash_into(GrammarExprHashSink& sink) const {
  sink.word(node_.index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RefNode>) {
          feed_text(sink, x.name);
        } else if constexpr (std::is_same_v<T, GroupNode>) {
          feed_box(sink, x.expr);
        } else if constexpr (std::is_same_v<T, SequenceNode>) {
          sink.word(x.items.size());
          for (const GrammarExpr& e : x.items) e.hash_into(sink);
        } else if constexpr (std::is_same_v<T, ChoiceNode>) {
          sink.word(x.alternatives.size());
          for (const GrammarExpr& e : x.alternatives) e.hash_into(sink);
        } else if constexpr (std::is_same_v<T, ExcludeNode> || std::is_same_v<T, IntersectNode>) {
          feed_box(sink, x.left);
          feed_box(sink, x.right);
        } else if constexpr (std::is_same_v<T, RepeatNode>) {
          feed_box(sink, x.expr);
          feed_quantifier(sink, x.quantifier);
        } else if constexpr (std::is_same_v<T, LiteralNode>) {
          sink.word(x.bytes.size());
          sink.bytes(x.bytes);
        } else if constexpr (std::is_same_v<T, SpecialTokenNode>) {
          sink.word(x.token_id);
        } else if constexpr (std::is_same_v<T, CharClassNode>) {
          feed_text(sink, x.body);
          const uint8_t flags[2] = {static_cast<uint8_t>(x.negated), static_cast<uint8_t>(x.utf8)};
          sink.bytes(flags);
        } else if constexpr (std::is_same_v<T, RegexNode>) {
          feed_text(sink, x.pattern);
        } else if constexpr (std::is_same_v<T, LexerDfaNode>) {
          sink.word(x.dfa ? x.dfa->structural_hash() : 0);
        } else if constexpr (std::is_same_v<T, SeparatedSequenceNode>) {
          sink.word(x.items.size());
          for (const SeparatedItem& item : x.items) {
            item.expr.hash_into(sink);
            sink.word(item.quantifier ? 1 : 0);
            if (item.quantifier) feed_quantifier(sink, *item.quantifier);
          }
          feed_box(sink, x.separator);
          const uint8_t allow = x.allow_empty ? 1 : 0;
          sink.bytes({&allow, 1});
        } else if constexpr (std::is_same_v<T, ExprNfaNode>) {
          if (x.nfa) x.nfa->hash_into(sink);
        }
      },
      node_);
}

uint64_t GrammarExpr::hash() const {
  util::FxHasher h;
  FxSink sink(h);
  hash_into(sink);
  return h.finish();
}

}  // namespace zorvane::grammar

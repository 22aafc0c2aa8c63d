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

GrammarExpr::GrammarExpr(const GrammarExpr& other) : node_(EpsilonNode{}) {
  // Explicit stack of (source, destination) pairs: each destination is
  // filled shallowly and its children queued, so depth costs no stack.
  // Destinations are heap boxes or elements of vectors sized once, so the
  // queued pointers stay valid.
  std::vector<std::pair<const GrammarExpr*, GrammarExpr*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    auto child = [&](const std::unique_ptr<GrammarExpr>& p) -> std::unique_ptr<GrammarExpr> {
      if (!p) return nullptr;
      auto out = std::make_unique<GrammarExpr>();
      work.emplace_back(p.get(), out.get());
      return out;
    };
    auto list = [&](const std::vector<GrammarExpr>& from, std::vector<GrammarExpr>& to) {
      to.resize(from.size());
      for (size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
    };
    std::visit(Overloaded{
                   [&](const GroupNode& n) { dst->node_ = GroupNode{child(n.expr)}; },
                   [&](const SequenceNode& n) {
                     dst->node_ = SequenceNode{};
                     list(n.items, std::get<SequenceNode>(dst->node_).items);
                   },
                   [&](const ChoiceNode& n) {
                     dst->node_ = ChoiceNode{};
                     list(n.alternatives, std::get<ChoiceNode>(dst->node_).alternatives);
                   },
                   [&](const ExcludeNode& n) {
                     dst->node_ = ExcludeNode{child(n.left), child(n.right)};
                   },
                   [&](const IntersectNode& n) {
                     dst->node_ = IntersectNode{child(n.left), child(n.right)};
                   },
                   [&](const RepeatNode& n) { dst->node_ = RepeatNode{child(n.expr), n.quantifier}; },
                   [&](const SeparatedSequenceNode& n) {
                     dst->node_ = SeparatedSequenceNode{{}, child(n.separator), n.allow_empty};
                     auto& items = std::get<SeparatedSequenceNode>(dst->node_).items;
                     items.resize(n.items.size());
                     for (size_t i = 0; i < n.items.size(); ++i) {
                       items[i].quantifier = n.items[i].quantifier;
                       work.emplace_back(&n.items[i].expr, &items[i].expr);
                     }
                   },
                   [&](const ExprNfaNode& n) {
                     if (!n.nfa) {
                       dst->node_ = ExprNfaNode{};
                       return;
                     }
                     auto nfa = std::make_unique<ExprNFA>();
                     nfa->nfa = n.nfa->nfa;
                     nfa->state_names = n.nfa->state_names;
                     nfa->minimized_dfa = n.nfa->minimized_dfa;
                     nfa->is_minimized = n.nfa->is_minimized;
                     nfa->direct_emit = n.nfa->direct_emit;
                     nfa->direct_regular_parser = n.nfa->direct_regular_parser;
                     list(n.nfa->symbols, nfa->symbols);
                     dst->node_ = ExprNfaNode{std::move(nfa)};
                   },
                   [&](const auto& n) { dst->node_ = n; },
               },
               src->node_);
  }
}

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
  using G = GrammarExpr;
  // Explicit stack of pairs still to compare: depth costs no stack.
  std::vector<std::pair<const G*, const G*>> work;
  work.emplace_back(&a, &b);
  bool equal = true;
  auto pair_box = [&](const std::unique_ptr<G>& x, const std::unique_ptr<G>& y) {
    if (!x || !y) {
      if (x || y) equal = false;
      return;
    }
    work.emplace_back(x.get(), y.get());
  };
  auto pair_list = [&](const std::vector<G>& x, const std::vector<G>& y) {
    if (x.size() != y.size()) {
      equal = false;
      return;
    }
    for (size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
  };
  while (equal && !work.empty()) {
    auto [l, r] = work.back();
    work.pop_back();
    if (l->node_.index() != r->node_.index()) return false;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          const T& y = std::get<T>(r->node_);
          if constexpr (std::is_same_v<T, G::RefNode>) {
            equal = x.name == y.name;
          } else if constexpr (std::is_same_v<T, G::GroupNode>) {
            pair_box(x.expr, y.expr);
          } else if constexpr (std::is_same_v<T, G::SequenceNode>) {
            pair_list(x.items, y.items);
          } else if constexpr (std::is_same_v<T, G::ChoiceNode>) {
            pair_list(x.alternatives, y.alternatives);
          } else if constexpr (std::is_same_v<T, G::ExcludeNode> ||
                               std::is_same_v<T, G::IntersectNode>) {
            pair_box(x.left, y.left);
            pair_box(x.right, y.right);
          } else if constexpr (std::is_same_v<T, G::RepeatNode>) {
            equal = x.quantifier == y.quantifier;
            pair_box(x.expr, y.expr);
          } else if constexpr (std::is_same_v<T, G::LiteralNode>) {
            equal = x.bytes == y.bytes;
          } else if constexpr (std::is_same_v<T, G::SpecialTokenNode>) {
            equal = x.token_id == y.token_id;
          } else if constexpr (std::is_same_v<T, G::CharClassNode>) {
            equal = x.negated == y.negated && x.utf8 == y.utf8 && x.body == y.body;
          } else if constexpr (std::is_same_v<T, G::RegexNode>) {
            equal = x.pattern == y.pattern;
          } else if constexpr (std::is_same_v<T, G::LexerDfaNode>) {
            // The handle test comes first: one pointer comparison.
            equal = x.dfa == y.dfa || (x.dfa && y.dfa && *x.dfa == *y.dfa);
          } else if constexpr (std::is_same_v<T, G::SeparatedSequenceNode>) {
            equal = x.allow_empty == y.allow_empty && x.items.size() == y.items.size();
            for (size_t i = 0; equal && i < x.items.size(); ++i) {
              equal = x.items[i].quantifier == y.items[i].quantifier;
              work.emplace_back(&x.items[i].expr, &y.items[i].expr);
            }
            if (equal) pair_box(x.separator, y.separator);
          } else if constexpr (std::is_same_v<T, G::ExprNfaNode>) {
            if (!x.nfa || !y.nfa) {
              equal = x.nfa == y.nfa;
              return;
            }
            equal = x.nfa->nfa.states == y.nfa->nfa.states &&
                    x.nfa->nfa.start_states == y.nfa->nfa.start_states;
            if (equal) pair_list(x.nfa->symbols, y.nfa->symbols);
          }
          // Epsilon, AnyByte: always equal.
        },
        l->node_);
  }
  return equal;
}

void GrammarExpr::hash_into(GrammarExprHashSink& sink) const {
  // Explicit stack of pending feeds, popped in feed order: an expression to
  // visit, or a field that follows an expression's children.
  struct Pending {
    enum class Kind : uint8_t { Expr, Quantifier, OptionalQuantifier, Byte } kind;
    const GrammarExpr* expr = nullptr;
    const Quantifier* quantifier = nullptr;
    const std::optional<Quantifier>* optional_quantifier = nullptr;
    uint8_t byte = 0;
  };
  std::vector<Pending> work;
  auto push_expr = [&](const GrammarExpr* e) {
    if (e) work.push_back({Pending::Kind::Expr, e});
  };
  auto push_list = [&](const std::vector<GrammarExpr>& v) {
    sink.word(v.size());
    for (auto it = v.rbegin(); it != v.rend(); ++it) push_expr(&*it);
  };
  push_expr(this);
  while (!work.empty()) {
    Pending p = work.back();
    work.pop_back();
    switch (p.kind) {
      case Pending::Kind::Quantifier:
        feed_quantifier(sink, *p.quantifier);
        continue;
      case Pending::Kind::OptionalQuantifier:
        sink.word(p.optional_quantifier->has_value() ? 1 : 0);
        if (*p.optional_quantifier) feed_quantifier(sink, **p.optional_quantifier);
        continue;
      case Pending::Kind::Byte:
        sink.bytes({&p.byte, 1});
        continue;
      case Pending::Kind::Expr:
        break;
    }
    const GrammarExpr& e = *p.expr;
    sink.word(e.node_.index());
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, RefNode>) {
            feed_text(sink, x.name);
          } else if constexpr (std::is_same_v<T, GroupNode>) {
            push_expr(x.expr.get());
          } else if constexpr (std::is_same_v<T, SequenceNode>) {
            push_list(x.items);
          } else if constexpr (std::is_same_v<T, ChoiceNode>) {
            push_list(x.alternatives);
          } else if constexpr (std::is_same_v<T, ExcludeNode> || std::is_same_v<T, IntersectNode>) {
            push_expr(x.right.get());
            push_expr(x.left.get());
          } else if constexpr (std::is_same_v<T, RepeatNode>) {
            work.push_back({Pending::Kind::Quantifier, nullptr, &x.quantifier});
            push_expr(x.expr.get());
          } else if constexpr (std::is_same_v<T, LiteralNode>) {
            sink.word(x.bytes.size());
            sink.bytes(x.bytes);
          } else if constexpr (std::is_same_v<T, SpecialTokenNode>) {
            sink.word(x.token_id);
          } else if constexpr (std::is_same_v<T, CharClassNode>) {
            feed_text(sink, x.body);
            const uint8_t flags[2] = {static_cast<uint8_t>(x.negated),
                                      static_cast<uint8_t>(x.utf8)};
            sink.bytes(flags);
          } else if constexpr (std::is_same_v<T, RegexNode>) {
            feed_text(sink, x.pattern);
          } else if constexpr (std::is_same_v<T, LexerDfaNode>) {
            sink.word(x.dfa ? x.dfa->structural_hash() : 0);
          } else if constexpr (std::is_same_v<T, SeparatedSequenceNode>) {
            sink.word(x.items.size());
            work.push_back({Pending::Kind::Byte, nullptr, nullptr, nullptr, uint8_t{x.allow_empty}});
            push_expr(x.separator.get());
            for (auto it = x.items.rbegin(); it != x.items.rend(); ++it) {
              work.push_back({Pending::Kind::OptionalQuantifier, nullptr, nullptr, &it->quantifier});
              push_expr(&it->expr);
            }
          } else if constexpr (std::is_same_v<T, ExprNfaNode>) {
            if (!x.nfa) return;
            x.nfa->hash_automaton_into(sink);
            push_list(x.nfa->symbols);
          }
        },
        e.node_);
  }
}

uint64_t GrammarExpr::hash() const {
  util::FxHasher h;
  FxSink sink(h);
  hash_into(sink);
  return h.finish();
}

}  // namespace zorvane::grammar

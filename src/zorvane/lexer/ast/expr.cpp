#include "zorvane/lexer/ast/expr.hpp"

#include <fmt/format.h>

#include <utility>

namespace zorvane::lexer {

namespace {

// Has owned or uniquely held children whose destruction could recurse.
bool has_subtrees(const Expr::Node& n) {
  auto compound = [](const Expr& e) {
    switch (e.kind()) {
      case ExprKind::U8Seq:
      case ExprKind::U8Class:
      case ExprKind::Dfa:
      case ExprKind::Epsilon:
        return false;
      default:
        return true;
    }
  };
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Expr::SeqNode> || std::is_same_v<T, Expr::ChoiceNode>) {
          for (const Expr& c : v.items) {
            if (compound(c)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Expr::IntersectNode>) {
          return (v.expr && compound(*v.expr)) || (v.intersect && compound(*v.intersect));
        } else if constexpr (std::is_same_v<T, Expr::ExcludeNode>) {
          return (v.expr && compound(*v.expr)) || (v.exclude && compound(*v.exclude));
        } else if constexpr (std::is_same_v<T, Expr::RepeatNode>) {
          return v.expr && compound(*v.expr);
        } else if constexpr (std::is_same_v<T, Expr::SharedNode>) {
          return v.expr != nullptr && v.expr.use_count() == 1;
        } else {
          return false;
        }
      },
      n);
}

// Moves the node's children onto `out`, leaving the node shallow. A Shared
// handle held by nobody else gives up its inner expression too: this owner
// is the last, so nobody can observe the move.
void detach_children(Expr::Node& n, std::vector<Expr>& out) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        auto take_box = [&](std::unique_ptr<Expr>& p) {
          if (p) {
            out.push_back(std::move(*p));
            p.reset();
          }
        };
        if constexpr (std::is_same_v<T, Expr::SeqNode> || std::is_same_v<T, Expr::ChoiceNode>) {
          for (Expr& c : v.items) out.push_back(std::move(c));
          v.items.clear();
        } else if constexpr (std::is_same_v<T, Expr::IntersectNode>) {
          take_box(v.expr);
          take_box(v.intersect);
        } else if constexpr (std::is_same_v<T, Expr::ExcludeNode>) {
          take_box(v.expr);
          take_box(v.exclude);
        } else if constexpr (std::is_same_v<T, Expr::RepeatNode>) {
          take_box(v.expr);
        } else if constexpr (std::is_same_v<T, Expr::SharedNode>) {
          if (v.expr != nullptr && v.expr.use_count() == 1) {
            out.push_back(std::move(const_cast<Expr&>(*v.expr)));
          }
          v.expr.reset();
        }
      },
      n);
}

}  // namespace

Expr::~Expr() {
  if (!has_subtrees(node_)) return;
  std::vector<Expr> pending;
  detach_children(node_, pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    detach_children(e.node_, pending);
  }
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // Take the source out first: it may live inside our own subtree.
    Node taken = std::move(other.node_);
    Expr old(std::move(node_));
    node_ = std::move(taken);
  }
  return *this;
}

Expr::Expr(const Expr& other) {
  // Explicit stack of (source, destination) pairs: destinations are filled
  // shallowly and their children queued.
  std::vector<std::pair<const Expr*, Expr*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          auto box = [&](const std::unique_ptr<Expr>& p) {
            auto out = std::make_unique<Expr>();
            if (p) work.emplace_back(p.get(), out.get());
            return out;
          };
          if constexpr (std::is_same_v<T, SeqNode> || std::is_same_v<T, ChoiceNode>) {
            T copy;
            copy.items.resize(v.items.size());
            dst->node_ = std::move(copy);
            auto& items = std::get<T>(dst->node_).items;
            for (size_t i = 0; i < items.size(); ++i) work.emplace_back(&v.items[i], &items[i]);
          } else if constexpr (std::is_same_v<T, IntersectNode>) {
            dst->node_ = IntersectNode{box(v.expr), box(v.intersect)};
          } else if constexpr (std::is_same_v<T, ExcludeNode>) {
            dst->node_ = ExcludeNode{box(v.expr), box(v.exclude)};
          } else if constexpr (std::is_same_v<T, RepeatNode>) {
            dst->node_ = RepeatNode{box(v.expr), v.min, v.max};
          } else {
            dst->node_ = v;  // leaves and shared handles copy directly
          }
        },
        src->node_);
  }
}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

// ---- equality ---------------------------------------------------------------

bool operator==(const Expr& a, const Expr& b) {
  std::vector<std::pair<const Expr*, const Expr*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x == y) continue;
    if (x->node_.index() != y->node_.index()) return false;
    bool same = std::visit(
        [&](const auto& u) -> bool {
          using T = std::decay_t<decltype(u)>;
          const T& w = std::get<T>(y->node_);
          if constexpr (std::is_same_v<T, Expr::U8SeqNode>) {
            return u.bytes == w.bytes;
          } else if constexpr (std::is_same_v<T, Expr::U8ClassNode>) {
            return u.set == w.set;
          } else if constexpr (std::is_same_v<T, Expr::DfaNode>) {
            if (u.dfa == w.dfa) return true;
            if (!u.dfa || !w.dfa) return false;
            return *u.dfa == *w.dfa;
          } else if constexpr (std::is_same_v<T, Expr::IntersectNode>) {
            work.emplace_back(u.intersect.get(), w.intersect.get());
            work.emplace_back(u.expr.get(), w.expr.get());
            return true;
          } else if constexpr (std::is_same_v<T, Expr::ExcludeNode>) {
            work.emplace_back(u.exclude.get(), w.exclude.get());
            work.emplace_back(u.expr.get(), w.expr.get());
            return true;
          } else if constexpr (std::is_same_v<T, Expr::SeqNode> ||
                               std::is_same_v<T, Expr::ChoiceNode>) {
            if (u.items.size() != w.items.size()) return false;
            for (size_t i = u.items.size(); i-- > 0;) work.emplace_back(&u.items[i], &w.items[i]);
            return true;
          } else if constexpr (std::is_same_v<T, Expr::RepeatNode>) {
            if (u.min != w.min || u.max != w.max) return false;
            work.emplace_back(u.expr.get(), w.expr.get());
            return true;
          } else if constexpr (std::is_same_v<T, Expr::SharedNode>) {
            if (u.expr == w.expr) return true;
            work.emplace_back(u.expr.get(), w.expr.get());
            return true;
          } else {
            return true;
          }
        },
        x->node_);
    if (!same) return false;
  }
  return true;
}

// ---- hashing ----------------------------------------------------------------

// Depth first: the variant index; U8Seq: length, bytes; U8Class: four words
// from the lowest bytes up; Dfa: the cached structural hash; binary nodes:
// first child then second; Seq/Choice: count then children; Repeat: expr,
// min, then 0 (no max) or 1 and max; Shared: the inner expression with its
// own index first; Epsilon: nothing more. Work items that are words (the
// Repeat tail) are queued after the child so the order holds without
// recursion.
void Expr::hash_into(ExprHashSink& sink) const {
  struct Item {
    const Expr* node;  // null: feed `words`
    uint64_t words[3];
    uint8_t n;
  };
  std::vector<Item> work;
  work.push_back(Item{this, {}, 0});
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (it.node == nullptr) {
      for (uint8_t k = 0; k < it.n; ++k) sink.word(it.words[k]);
      continue;
    }
    const Expr& e = *it.node;
    sink.word(static_cast<uint64_t>(e.node_.index()));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, U8SeqNode>) {
            sink.word(v.bytes.size());
            sink.bytes(v.bytes);
          } else if constexpr (std::is_same_v<T, U8ClassNode>) {
            for (uint64_t w : v.set.words()) sink.word(w);
          } else if constexpr (std::is_same_v<T, DfaNode>) {
            sink.word(v.dfa ? v.dfa->structural_hash() : 0);
          } else if constexpr (std::is_same_v<T, IntersectNode>) {
            work.push_back(Item{v.intersect.get(), {}, 0});
            work.push_back(Item{v.expr.get(), {}, 0});
          } else if constexpr (std::is_same_v<T, ExcludeNode>) {
            work.push_back(Item{v.exclude.get(), {}, 0});
            work.push_back(Item{v.expr.get(), {}, 0});
          } else if constexpr (std::is_same_v<T, SeqNode> || std::is_same_v<T, ChoiceNode>) {
            sink.word(v.items.size());
            for (size_t i = v.items.size(); i-- > 0;) work.push_back(Item{&v.items[i], {}, 0});
          } else if constexpr (std::is_same_v<T, RepeatNode>) {
            Item tail{nullptr, {v.min, v.max ? 1u : 0u, v.max.value_or(0)}, uint8_t(v.max ? 3 : 2)};
            work.push_back(tail);
            work.push_back(Item{v.expr.get(), {}, 0});
          } else if constexpr (std::is_same_v<T, SharedNode>) {
            work.push_back(Item{v.expr.get(), {}, 0});
          }
        },
        e.node_);
  }
}

namespace {

class FxSink final : public ExprHashSink {
 public:
  explicit FxSink(util::FxHasher& h) : h_(h) {}
  void word(uint64_t w) override { h_.add(w); }
  void bytes(std::span<const uint8_t> b) override { h_.add_bytes(b); }

 private:
  util::FxHasher& h_;
};

}  // namespace

void Expr::hash_into(util::FxHasher& h) const {
  FxSink sink(h);
  hash_into(sink);
}

uint64_t Expr::hash() const {
  util::FxHasher h;
  hash_into(h);
  return h.finish();
}

// ---- debug text ---------------------------------------------------------------

std::string Expr::debug() const {
  // Explicit stack of pending nodes and literal text pieces.
  struct Item {
    const Expr* node;
    std::string text;
  };
  std::string out;
  std::vector<Item> work;
  work.push_back(Item{this, {}});
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    if (it.node == nullptr) {
      out += it.text;
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          auto push_text = [&](std::string s) { work.push_back(Item{nullptr, std::move(s)}); };
          auto push_node = [&](const Expr* e) { work.push_back(Item{e, {}}); };
          if constexpr (std::is_same_v<T, U8SeqNode>) {
            out += fmt::format("U8Seq([{}])", fmt::join(v.bytes, ", "));
          } else if constexpr (std::is_same_v<T, U8ClassNode>) {
            out += "U8Class(" + v.set.debug() + ")";
          } else if constexpr (std::is_same_v<T, DfaNode>) {
            out += "Dfa(" + (v.dfa ? v.dfa->debug() : std::string("DFA { .. }")) + ")";
          } else if constexpr (std::is_same_v<T, IntersectNode> || std::is_same_v<T, ExcludeNode>) {
            constexpr bool kIntersect = std::is_same_v<T, IntersectNode>;
            out += kIntersect ? "Intersect { expr: " : "Exclude { expr: ";
            const Expr* second;
            if constexpr (kIntersect) {
              second = v.intersect.get();
            } else {
              second = v.exclude.get();
            }
            push_text(" }");
            push_node(second);
            push_text(kIntersect ? ", intersect: " : ", exclude: ");
            push_node(v.expr.get());
          } else if constexpr (std::is_same_v<T, SeqNode> || std::is_same_v<T, ChoiceNode>) {
            out += std::is_same_v<T, SeqNode> ? "Seq([" : "Choice([";
            push_text("])");
            for (size_t i = v.items.size(); i-- > 0;) {
              push_node(&v.items[i]);
              if (i > 0) push_text(", ");
            }
          } else if constexpr (std::is_same_v<T, RepeatNode>) {
            out += "Repeat { expr: ";
            push_text(fmt::format(", min: {}, max: {} }}", v.min,
                                  v.max ? fmt::format("Some({})", *v.max) : std::string("None")));
            push_node(v.expr.get());
          } else if constexpr (std::is_same_v<T, SharedNode>) {
            out += "Shared(";
            push_text(")");
            push_node(v.expr.get());
          } else {
            out += "Epsilon";
          }
        },
        it.node->node_);
  }
  return out;
}

// ---- nullability ------------------------------------------------------------

bool Expr::is_nullable() const {
  // Post-order evaluation with an explicit stack; each frame decides as soon
  // as one child settles it.
  struct Frame {
    const Expr* node;
    size_t next;   // next child to look at
    bool negate;   // Exclude's right-hand side: its answer counts inverted
  };
  std::vector<Frame> stack;
  bool result = false;
  stack.push_back(Frame{this, 0, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Expr& e = *f.node;
    // Either descend into `child` or finish the frame with `value`.
    const Expr* child = nullptr;
    bool child_negate = false;
    bool done = false;
    bool value = false;
    switch (e.kind()) {
      case ExprKind::U8Seq:
        done = true;
        value = std::get<U8SeqNode>(e.node_).bytes.empty();
        break;
      case ExprKind::U8Class:
        done = true;
        value = false;
        break;
      case ExprKind::Dfa: {
        done = true;
        const auto& d = std::get<DfaNode>(e.node_).dfa;
        value = false;
        if (d && d->num_states() > 0) {
          for (uint64_t w : d->states()[0].finalizers.words()) {
            if (w != 0) value = true;
          }
        }
        break;
      }
      case ExprKind::Epsilon:
        done = true;
        value = true;
        break;
      case ExprKind::Intersect:
      case ExprKind::Exclude: {
        bool is_exclude = e.kind() == ExprKind::Exclude;
        const Expr* first = is_exclude ? std::get<ExcludeNode>(e.node_).expr.get()
                                       : std::get<IntersectNode>(e.node_).expr.get();
        const Expr* second = is_exclude ? std::get<ExcludeNode>(e.node_).exclude.get()
                                        : std::get<IntersectNode>(e.node_).intersect.get();
        if (f.next == 0) {
          child = first;
        } else if (f.next == 1) {
          if (!result) {
            done = true;
            value = false;
          } else {
            child = second;
            child_negate = is_exclude;
          }
        } else {
          done = true;
          value = result;  // already inverted for Exclude
        }
        break;
      }
      case ExprKind::Seq:
      case ExprKind::Choice: {
        bool is_seq = e.kind() == ExprKind::Seq;
        const auto& items = is_seq ? std::get<SeqNode>(e.node_).items
                                   : std::get<ChoiceNode>(e.node_).items;
        if (f.next > 0 && result != is_seq) {
          // A Seq with a non-nullable child, or a Choice with a nullable one.
          done = true;
          value = result;
        } else if (f.next < items.size()) {
          child = &items[f.next];
        } else {
          done = true;
          value = is_seq;
        }
        break;
      }
      case ExprKind::Repeat: {
        const auto& r = std::get<RepeatNode>(e.node_);
        if (f.next == 0 && r.min == 0) {
          done = true;
          value = true;
        } else if (f.next == 0) {
          child = r.expr.get();
        } else {
          done = true;
          value = result;
        }
        break;
      }
      case ExprKind::Shared:
        if (f.next == 0) {
          child = std::get<SharedNode>(e.node_).expr.get();
        } else {
          done = true;
          value = result;
        }
        break;
    }
    if (done || child == nullptr) {
      if (!done) value = false;  // a missing child (moved-from value)
      bool negate = f.negate;
      stack.pop_back();
      result = negate ? !value : value;
      continue;
    }
    ++f.next;
    stack.push_back(Frame{child, 0, child_negate});
  }
  return result;
}

// ---- simplifying constructors ---------------------------------------------------

Expr make_seq(std::vector<Expr> items) {
  std::vector<Expr> work;
  work.reserve(items.size());
  for (Expr& item : items) {
    if (item.kind() == ExprKind::Epsilon) continue;
    if (auto* s = item.as_mut<Expr::SeqNode>()) {
      for (Expr& c : s->items) work.push_back(std::move(c));
      continue;
    }
    work.push_back(std::move(item));
  }
  if (work.empty()) return Expr::epsilon();
  for (Expr& e : work) {
    if (const auto* c = e.as<Expr::U8ClassNode>(); c != nullptr && c->set.count() == 1) {
      e = Expr::u8seq(std::vector<uint8_t>{*c->set.min()});
    }
  }
  std::vector<Expr> out;
  out.reserve(work.size());
  for (Expr& e : work) {
    if (!out.empty()) {
      auto* prev = out.back().as_mut<Expr::U8SeqNode>();
      auto* cur = e.as_mut<Expr::U8SeqNode>();
      if (prev != nullptr && cur != nullptr) {
        prev->bytes.insert(prev->bytes.end(), cur->bytes.begin(), cur->bytes.end());
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  if (out.size() == 1) return std::move(out[0]);
  return Expr::seq(std::move(out));
}

Expr make_choice(std::vector<Expr> items) {
  std::vector<Expr> work;
  work.reserve(items.size());
  std::vector<Expr> stack = std::move(items);
  while (!stack.empty()) {
    Expr e = std::move(stack.back());
    stack.pop_back();
    if (auto* c = e.as_mut<Expr::ChoiceNode>()) {
      for (Expr& child : c->items) stack.push_back(std::move(child));
      continue;
    }
    work.push_back(std::move(e));
  }
  if (work.empty()) return Expr::choice({});
  if (work.size() == 1) return std::move(work[0]);
  U8Set merged;
  std::vector<Expr> out;
  out.reserve(work.size() + 1);
  for (Expr& e : work) {
    if (const auto* c = e.as<Expr::U8ClassNode>()) {
      merged.union_with(c->set);
      continue;
    }
    if (const auto* s = e.as<Expr::U8SeqNode>(); s != nullptr && s->bytes.size() == 1) {
      merged.insert(s->bytes[0]);
      continue;
    }
    out.push_back(std::move(e));
  }
  if (!merged.is_empty()) out.push_back(Expr::u8class(merged));
  if (out.size() == 1) return std::move(out[0]);
  return Expr::choice(std::move(out));
}

Expr optimize(Expr expr) {
  // Post-order rebuild with an explicit stack: a frame holds a node whose
  // children are being optimized one by one.
  struct Frame {
    Expr node;
    std::vector<Expr> done;  // optimized children so far
    std::vector<Expr> todo;  // children still to optimize, last first
  };
  auto open = [](Expr e) {
    Frame f{std::move(e), {}, {}};
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          auto take = [&](std::unique_ptr<Expr>& p) {
            f.todo.push_back(p ? std::move(*p) : Expr());
          };
          if constexpr (std::is_same_v<T, Expr::SeqNode> || std::is_same_v<T, Expr::ChoiceNode>) {
            for (size_t i = v.items.size(); i-- > 0;) f.todo.push_back(std::move(v.items[i]));
            v.items.clear();
          } else if constexpr (std::is_same_v<T, Expr::IntersectNode>) {
            take(v.intersect);
            take(v.expr);
          } else if constexpr (std::is_same_v<T, Expr::ExcludeNode>) {
            take(v.exclude);
            take(v.expr);
          } else if constexpr (std::is_same_v<T, Expr::RepeatNode>) {
            take(v.expr);
          } else if constexpr (std::is_same_v<T, Expr::SharedNode>) {
            // The shared inner expression is never changed: optimize a copy.
            f.todo.push_back(v.expr ? Expr(*v.expr) : Expr());
            v.expr.reset();
          }
        },
        f.node.node_mut());
    f.done.reserve(f.todo.size());
    return f;
  };
  auto close = [](Frame& f) -> Expr {
    auto& d = f.done;
    switch (f.node.kind()) {
      case ExprKind::Intersect:
        return Expr::intersect(std::move(d[0]), std::move(d[1]));
      case ExprKind::Exclude:
        return Expr::exclude(std::move(d[0]), std::move(d[1]));
      case ExprKind::Seq:
        return make_seq(std::move(d));
      case ExprKind::Choice:
        return make_choice(std::move(d));
      case ExprKind::Repeat: {
        const auto& r = *f.node.as<Expr::RepeatNode>();
        if (r.min == 0 && r.max == std::optional<uint64_t>(0)) return Expr::epsilon();
        if (r.min == 1 && r.max == std::optional<uint64_t>(1)) return std::move(d[0]);
        return Expr::repeat(std::move(d[0]), r.min, r.max);
      }
      case ExprKind::Shared:
        return Expr::shared(std::move(d[0]));
      default:
        return std::move(f.node);
    }
  };
  std::vector<Frame> stack;
  stack.push_back(open(std::move(expr)));
  for (;;) {
    Frame& top = stack.back();
    if (!top.todo.empty()) {
      Expr child = std::move(top.todo.back());
      top.todo.pop_back();
      stack.push_back(open(std::move(child)));
      continue;
    }
    Expr built = close(top);
    stack.pop_back();
    if (stack.empty()) return built;
    stack.back().done.push_back(std::move(built));
  }
}

}  // namespace zorvane::lexer

#include "zorvane/glr/gss/semantic_key.hpp"

#include <algorithm>
#include <functional>

#include "zorvane/glr/gss/walk.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::glr {

namespace {
constexpr uint32_t kRecursionLimit = 64;
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

uint64_t pair_key(uint32_t lo, uint32_t hi) { return (uint64_t{lo} << 32) | hi; }
}  // namespace

GssSemanticKeyInterner::GssSemanticKeyInterner() { clear(); }

GssSemanticKeyInterner GssSemanticKeyInterner::with_budget(size_t max_nodes,
                                                           size_t max_gss_nodes,
                                                           size_t max_unions) {
  GssSemanticKeyInterner in;
  in.max_nodes_ = std::max<size_t>(max_nodes, 1);
  in.max_gss_nodes_ = max_gss_nodes;
  in.max_unions_ = max_unions;
  return in;
}

GssSemanticKeyInterner GssSemanticKeyInterner::with_capacity(size_t n) {
  GssSemanticKeyInterner in;
  in.nodes_.reserve(n + 1);
  in.shape_index_.reserve(n + 1);
  in.lower_ids_.reserve(n);
  in.upper_ids_.reserve(n);
  in.union_cache_.reserve(n);
  in.built_lowers_.reserve(n);
  return in;
}

void GssSemanticKeyInterner::clear() {
  nodes_.clear();
  shape_index_.clear();
  lower_ids_.clear();
  upper_ids_.clear();
  union_cache_.clear();
  built_lowers_.clear();
  union_stack_.clear();
  union_order_.clear();
  union_seen_.clear();
  exhausted_ = false;
  nodes_.push_back(SemanticTrieNode{});
  shape_index_[shape_hash(nodes_[0])].push_back(0);
}

uint64_t GssSemanticKeyInterner::shape_hash(const SemanticTrieNode& n) const {
  util::FxHasher h;
  h.add(n.end ? 1 : 0);
  h.add(n.children.size());
  for (auto [s, c] : n.children) {
    h.add(s);
    h.add(c);
  }
  h.add(n.max_depth);
  return h.finish();
}

uint32_t GssSemanticKeyInterner::intern_node(bool end,
                                             std::vector<std::pair<uint32_t, uint32_t>> children) {
  std::erase_if(children, [](const auto& p) { return p.second == 0; });
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  uint32_t depth = 0;
  for (auto [s, c] : children) {
    uint32_t cd = nodes_[c].max_depth;
    depth = std::max(depth, cd == kU32Max ? kU32Max : cd + 1);
  }
  SemanticTrieNode n{end, std::move(children), depth};
  uint64_t h = shape_hash(n);
  auto it = shape_index_.find(h);
  if (it != shape_index_.end()) {
    for (uint32_t id : it->second) {
      const SemanticTrieNode& e = nodes_[id];
      if (e.end == n.end && e.max_depth == n.max_depth && e.children == n.children) return id;
    }
  }
  if (nodes_.size() >= max_nodes_) {
    exhausted_ = true;
    return 0;
  }
  ZORVANE_ASSERT(nodes_.size() <= kU32Max, "semantic GSS trie exceeded u32 node IDs");
  uint32_t id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(std::move(n));
  shape_index_[h].push_back(id);
  return id;
}

uint32_t GssSemanticKeyInterner::segment_id(const Segment& s, uint32_t base_id) {
  uint32_t w = base_id;
  for (uint32_t state : s.states) {
    w = intern_node(false, {{state, w}});
    if (exhausted_) return 0;
  }
  return w;
}

uint32_t GssSemanticKeyInterner::general_id(
    const General& g, const std::function<uint32_t(const LowerPtr&)>& child) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  bool stop = false;
  g.children.for_each([&](uint32_t v, const LowerOrd& ord) {
    if (stop) return;
    uint32_t u = 0;
    ord.for_each([&](uint32_t, const LowerPtr& c) {
      if (stop) return;
      uint32_t cid = child(c);
      // A child that hit a budget answers 0, which must not be taken for
      // the empty set.
      if (exhausted_) {
        stop = true;
        return;
      }
      u = union_ids(u, cid);
      if (exhausted_) stop = true;
    });
    pairs.emplace_back(v, u);
  });
  if (stop) return 0;
  return intern_node(g.has_empty, std::move(pairs));
}

namespace {

struct Remember {
  static uint32_t put(std::unordered_map<const void*, std::pair<std::shared_ptr<const void>,
                                                                uint32_t>>& map,
                      size_t total, size_t budget, bool& exhausted, const void* identity,
                      std::shared_ptr<const void> handle, uint32_t id) {
    if (total >= budget) {
      exhausted = true;
      return 0;
    }
    map.emplace(identity, std::make_pair(std::move(handle), id));
    return id;
  }
};

}  // namespace

#define ZORVANE_REMEMBER(map, identity, handle, id)                                         \
  Remember::put(map, lower_ids_.size() + upper_ids_.size(), max_gss_nodes_, exhausted_, \
                identity, handle, id)

std::optional<uint32_t> GssSemanticKeyInterner::key_lower_recursive(const LowerPtr& node,
                                                                     uint32_t depth) {
  auto it = lower_ids_.find(node->identity());
  if (it != lower_ids_.end()) return it->second.second;
  if (depth > kRecursionLimit) return std::nullopt;
  uint32_t id = 0;
  if (node->is_segment()) {
    auto w = key_lower_recursive(node->segment().base, depth + 1);
    if (!w) return std::nullopt;
    if (exhausted_) return 0;
    id = segment_id(node->segment(), *w);
  } else {
    bool gave_up = false;
    id = general_id(node->general(), [&](const LowerPtr& c) -> uint32_t {
      if (gave_up) return 0;
      auto r = key_lower_recursive(c, depth + 1);
      if (!r) {
        gave_up = true;
        return 0;
      }
      return *r;
    });
    if (gave_up) return std::nullopt;
  }
  if (exhausted_) return 0;
  return ZORVANE_REMEMBER(lower_ids_, node->identity(), node, id);
}

template <class A>
std::optional<uint32_t> GssSemanticKeyInterner::key_upper_recursive(const UpperPtr<A>& node,
                                                                     uint32_t depth) {
  auto it = upper_ids_.find(node.get());
  if (it != upper_ids_.end()) return it->second.second;
  if (depth > kRecursionLimit) return std::nullopt;
  uint32_t id = 0;
  if (!node->is_branch()) {
    auto c = key_lower_recursive(node->iface().lower, depth + 1);
    if (!c) return std::nullopt;
    id = *c;
  } else {
    const UpperBranch<A>& b = node->branch();
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    bool gave_up = false;
    b.children.for_each([&](uint32_t v, const UpperOrd<A>& ord) {
      if (gave_up || exhausted_) return;
      uint32_t u = 0;
      ord.for_each([&](uint32_t, const UpperPtr<A>& c) {
        if (gave_up || exhausted_) return;
        auto r = key_upper_recursive<A>(c, depth + 1);
        if (!r) {
          gave_up = true;
          return;
        }
        if (exhausted_) return;
        u = union_ids(u, *r);
      });
      pairs.emplace_back(v, u);
    });
    if (gave_up) return std::nullopt;
    if (exhausted_) return 0;
    id = intern_node(b.empty_acc.has_value(), std::move(pairs));
  }
  if (exhausted_) return 0;
  return ZORVANE_REMEMBER(upper_ids_, node.get(), node, id);
}

template <class A>
uint32_t GssSemanticKeyInterner::key_iterative(const UpperPtr<A>& root) {
  struct Pending {
    UpperPtr<A> u;
    LowerPtr l;
    uint32_t depth;
    uint8_t kind;  // 0 lower, 1 upper
  };
  std::vector<Pending> stack{{root, nullptr, root->max_depth(), 1}};
  std::unordered_set<const void*> seen_u;
  std::unordered_set<const void*> seen_l;
  std::vector<Pending> list;
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (p.u) {
      if (upper_ids_.count(p.u.get()) || !seen_u.insert(p.u.get()).second) continue;
    } else {
      if (lower_ids_.count(p.l->identity()) || !seen_l.insert(p.l->identity()).second) continue;
    }
    if (lower_ids_.size() + upper_ids_.size() + seen_u.size() + seen_l.size() > max_gss_nodes_) {
      exhausted_ = true;
      return 0;
    }
    if (p.u) {
      if (!p.u->is_branch()) {
        const LowerPtr& l = p.u->iface().lower;
        stack.push_back({nullptr, l, l->max_depth(), 0});
      } else {
        p.u->branch().children.for_each_child([&](uint32_t, uint32_t, const UpperPtr<A>& c) {
          stack.push_back({c, nullptr, c->max_depth(), 1});
        });
      }
    } else if (p.l->is_segment()) {
      const LowerPtr& b = p.l->segment().base;
      stack.push_back({nullptr, b, b->max_depth(), 0});
    } else {
      p.l->general().children.for_each_child([&](uint32_t, uint32_t, const LowerPtr& c) {
        stack.push_back({nullptr, c, c->max_depth(), 0});
      });
    }
    list.push_back(std::move(p));
  }
  std::stable_sort(list.begin(), list.end(), [](const Pending& a, const Pending& b) {
    return std::make_pair(a.depth, a.kind) < std::make_pair(b.depth, b.kind);
  });
  auto lower_id = [&](const LowerPtr& c, const char* message) {
    auto it = lower_ids_.find(c->identity());
    ZORVANE_ASSERT(it != lower_ids_.end(), "{}", message);
    return it->second.second;
  };
  for (const Pending& p : list) {
    if (exhausted_) return 0;
    uint32_t id = 0;
    if (p.u) {
      if (upper_ids_.count(p.u.get())) continue;
      if (!p.u->is_branch()) {
        id = lower_id(p.u->iface().lower, "semantic trie Interface lower node must precede parent");
      } else {
        const UpperBranch<A>& b = p.u->branch();
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        b.children.for_each([&](uint32_t v, const UpperOrd<A>& ord) {
          uint32_t u = 0;
          ord.for_each([&](uint32_t, const UpperPtr<A>& c) {
            if (exhausted_) return;
            auto it = upper_ids_.find(c.get());
            ZORVANE_ASSERT(it != upper_ids_.end(), "semantic trie Branch child must precede parent");
            u = union_ids(u, it->second.second);
          });
          pairs.emplace_back(v, u);
        });
        if (exhausted_) return 0;
        id = intern_node(b.empty_acc.has_value(), std::move(pairs));
      }
      if (exhausted_) return 0;
      ZORVANE_REMEMBER(upper_ids_, p.u.get(), p.u, id);
    } else {
      if (lower_ids_.count(p.l->identity())) continue;
      if (p.l->is_segment()) {
        uint32_t w = lower_id(p.l->segment().base, "semantic trie Segment child must precede parent");
        id = segment_id(p.l->segment(), w);
      } else {
        id = general_id(p.l->general(), [&](const LowerPtr& c) {
          return lower_id(c, "semantic trie General child must precede parent");
        });
      }
      if (exhausted_) return 0;
      ZORVANE_REMEMBER(lower_ids_, p.l->identity(), p.l, id);
    }
  }
  if (exhausted_) return 0;
  auto it = upper_ids_.find(root.get());
  return it == upper_ids_.end() ? 0 : it->second.second;
}

template <class A>
uint32_t GssSemanticKeyInterner::key(const LeveledGSS<A>& graph) {
  if (exhausted_) return 0;
  const UpperPtr<A>& root = graph.root();
  auto it = upper_ids_.find(root.get());
  if (it != upper_ids_.end()) return it->second.second;
  if (root->max_depth() <= kRecursionLimit) {
    if (auto single = graph.try_single_stack_bounded(kRecursionLimit)) {
      uint32_t r = intern_node(true, {});
      for (uint32_t state : single->first) {
        if (exhausted_) break;
        r = intern_node(false, {{state, r}});
      }
      if (exhausted_) return 0;
      return ZORVANE_REMEMBER(upper_ids_, root.get(), root, r);
    }
    if (auto id = key_upper_recursive<A>(root, 0)) return exhausted_ ? 0 : *id;
  }
  return key_iterative<A>(root);
}

uint32_t GssSemanticKeyInterner::union_ids(uint32_t a, uint32_t b) {
  if (exhausted_) return 0;
  if (b == 0 || a == b) return a;
  if (a == 0) return b;
  uint32_t lo = std::min(a, b);
  uint32_t hi = std::max(a, b);
  auto it = union_cache_.find(pair_key(lo, hi));
  if (it != union_cache_.end()) return it->second;
  return union_ids_uncached(lo, hi);
}

uint32_t GssSemanticKeyInterner::union_ids_uncached(uint32_t lo, uint32_t hi) {
  struct Cleanup {
    GssSemanticKeyInterner* self;
    ~Cleanup() {
      self->union_stack_.clear();
      self->union_order_.clear();
      self->union_seen_.clear();
    }
  } cleanup{this};
  union_stack_.emplace_back(lo, hi);
  while (!union_stack_.empty()) {
    auto [x, y] = union_stack_.back();
    union_stack_.pop_back();
    if (x == 0 || y == 0 || x == y) continue;
    if (union_cache_.count(pair_key(x, y)) || !union_seen_.insert(pair_key(x, y)).second) continue;
    if (union_seen_.size() > max_unions_) {
      exhausted_ = true;
      return 0;
    }
    union_order_.emplace_back(x, y);
    const auto& cx = nodes_[x].children;
    const auto& cy = nodes_[y].children;
    size_t i = 0;
    size_t j = 0;
    while (i < cx.size() && j < cy.size()) {
      if (cx[i].first < cy[j].first) {
        ++i;
      } else if (cy[j].first < cx[i].first) {
        ++j;
      } else {
        uint32_t u = cx[i].second;
        uint32_t v = cy[j].second;
        if (u != v && u != 0 && v != 0) {
          uint32_t l = std::min(u, v);
          uint32_t h = std::max(u, v);
          if (!union_cache_.count(pair_key(l, h))) union_stack_.emplace_back(l, h);
        }
        ++i;
        ++j;
      }
    }
  }
  auto depth_of = [&](const std::pair<uint32_t, uint32_t>& p) {
    return std::max(nodes_[p.first].max_depth, nodes_[p.second].max_depth);
  };
  std::stable_sort(union_order_.begin(), union_order_.end(),
                   [&](const auto& a, const auto& b) { return depth_of(a) < depth_of(b); });
  for (auto [x, y] : union_order_) {
    if (union_cache_.count(pair_key(x, y))) continue;
    const auto& cx = nodes_[x].children;
    const auto& cy = nodes_[y].children;
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    size_t i = 0;
    size_t j = 0;
    while (i < cx.size() || j < cy.size()) {
      if (j == cy.size() || (i < cx.size() && cx[i].first < cy[j].first)) {
        merged.push_back(cx[i++]);
      } else if (i == cx.size() || cy[j].first < cx[i].first) {
        merged.push_back(cy[j++]);
      } else {
        uint32_t u = cx[i].second;
        uint32_t v = cy[j].second;
        uint32_t w;
        if (u == v || v == 0) {
          w = u;
        } else if (u == 0) {
          w = v;
        } else {
          auto it = union_cache_.find(pair_key(std::min(u, v), std::max(u, v)));
          ZORVANE_ASSERT(it != union_cache_.end(),
                         "semantic trie child union must be processed before its parent");
          w = it->second;
        }
        merged.emplace_back(cx[i].first, w);
        ++i;
        ++j;
      }
    }
    uint32_t id = intern_node(nodes_[x].end || nodes_[y].end, std::move(merged));
    if (exhausted_) return 0;
    if (union_cache_.size() >= max_unions_) {
      exhausted_ = true;
      return 0;
    }
    union_cache_.emplace(pair_key(x, y), id);
  }
  auto it = union_cache_.find(pair_key(lo, hi));
  return it == union_cache_.end() ? 0 : it->second;
}

// The graph of a trie node as a walk (walk.hpp): children before parents,
// each trie node built once.
struct GssSemanticKeyInterner::Build {
  using Call = uint32_t;
  using Result = LowerPtr;
  struct Frame {
    uint32_t id;
    size_t next = 0;
    LowerChildren ch;
  };
  GssSemanticKeyInterner& in;

  std::optional<LowerPtr> enter(uint32_t id, std::vector<Frame>& frames) {
    auto it = in.built_lowers_.find(id);
    if (it != in.built_lowers_.end()) return it->second;
    frames.push_back(Frame{id, 0, {}});
    return std::nullopt;
  }
  std::optional<uint32_t> next(Frame& f) {
    const auto& children = in.nodes_[f.id].children;
    if (f.next == children.size()) return std::nullopt;
    return children[f.next].second;
  }
  void give(Frame& f, LowerPtr c) {
    uint32_t state = in.nodes_[f.id].children[f.next++].first;
    uint32_t d = c->max_depth();
    insert_lower_child_shared(f.ch, state, d, std::move(c));
  }
  LowerPtr leave(Frame& f) {
    LowerPtr node = new_lower(std::move(f.ch), in.nodes_[f.id].end);
    in.built_lowers_.emplace(f.id, node);
    return node;
  }
};

LowerPtr GssSemanticKeyInterner::build(uint32_t id) {
  Build w{*this};
  return run_walk(w, id);
}

LeveledGSS<TerminalsDisallowed> GssSemanticKeyInterner::gss_from_key(uint32_t key,
                                                                     TerminalsDisallowed acc) {
  if (key == 0) return LeveledGSS<TerminalsDisallowed>();
  LowerPtr lower = build(key);
  UpperPtr<TerminalsDisallowed> root = new_interface<TerminalsDisallowed>(lower, std::move(acc));
  upper_ids_.emplace(root.get(), std::make_pair(std::shared_ptr<const void>(root), key));
  return LeveledGSS<TerminalsDisallowed>(root);
}

template uint32_t GssSemanticKeyInterner::key(const LeveledGSS<TerminalsDisallowed>&);
template uint32_t GssSemanticKeyInterner::key(const LeveledGSS<Unit>&);

}  // namespace zorvane::glr

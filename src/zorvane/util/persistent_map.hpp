// A persistent (structure-sharing) ordered map: an AVL tree whose nodes are
// immutable and shared between copies through atomically counted handles.
//
// Invariants: keys are distinct and the tree is height balanced, so lookups,
// inserts and erases cost O(log n). Copying a map copies one handle (O(1));
// an insert or erase copies only the O(log n) nodes on the path to the key
// and shares everything else with the copies that existed before it.
// Iteration is in ascending key order, independent of insertion history.
//
// Ownership and threads: a map value belongs to its holder; the tree nodes
// are immutable once built, so copies may be read from any number of threads.
// A map value itself must not be changed concurrently with other use.
//
// Destruction releases the tree through handles; the tree's height is
// logarithmic, so releasing it cannot exhaust the native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zorvane::util {

template <class K, class V, class Less = std::less<K>>
class PersistentMap {
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    K key;
    V value;
    NodePtr left;
    NodePtr right;
    uint8_t height = 1;
  };

 public:
  PersistentMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Two maps that share one tree root hold the same entries.
  bool same_root(const PersistentMap& other) const { return root_ == other.root_; }

  const V* find(const K& key) const {
    const Node* n = root_.get();
    while (n) {
      if (Less{}(key, n->key)) {
        n = n->left.get();
      } else if (Less{}(n->key, key)) {
        n = n->right.get();
      } else {
        return &n->value;
      }
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Stores `value` under `key`; returns the value it replaced, if any.
  std::optional<V> insert(const K& key, V value) {
    std::optional<V> old;
    root_ = insert_rec(root_, key, std::move(value), old);
    if (!old) ++size_;
    return old;
  }

  // Removes `key`; returns its value, if it was present.
  std::optional<V> erase(const K& key) {
    std::optional<V> old;
    root_ = erase_rec(root_, key, old);
    if (old) --size_;
    return old;
  }

  void clear() {
    root_.reset();
    size_ = 0;
  }

  // In-order iterator; keeps the path to the current node.
  class const_iterator {
   public:
    const_iterator() = default;
    const std::pair<const K&, const V&> operator*() const {
      return {path_.back()->key, path_.back()->value};
    }
    const K& key() const { return path_.back()->key; }
    const V& value() const { return path_.back()->value; }
    const_iterator& operator++() {
      const Node* n = path_.back();
      if (n->right) {
        push_left(n->right.get());
        return *this;
      }
      path_.pop_back();
      while (!path_.empty() && path_.back()->right.get() == n) {
        n = path_.back();
        path_.pop_back();
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return path_ == o.path_; }
    bool operator!=(const const_iterator& o) const { return !(*this == o); }

   private:
    friend class PersistentMap;
    // Left spine pushes; a node stays on the path until its right subtree is
    // done only when we came from its left, so the pop loop above unwinds
    // right-child ancestors.
    void push_left(const Node* n) {
      while (n) {
        path_.push_back(n);
        n = n->left.get();
      }
    }
    std::vector<const Node*> path_;
  };

  const_iterator begin() const {
    const_iterator it;
    it.push_left(root_.get());
    return it;
  }
  const_iterator end() const { return const_iterator{}; }

  template <class F>
  void for_each(F&& f) const {
    for (auto it = begin(); it != end(); ++it) f(it.key(), it.value());
  }

  // Content equality: the same keys in ascending order with equal values.
  template <class Eq = std::equal_to<V>>
  bool equals(const PersistentMap& other, Eq eq = Eq{}) const {
    if (size_ != other.size_) return false;
    if (root_ == other.root_) return true;
    auto a = begin();
    auto b = other.begin();
    for (; a != end(); ++a, ++b) {
      if (Less{}(a.key(), b.key()) || Less{}(b.key(), a.key())) return false;
      if (!eq(a.value(), b.value())) return false;
    }
    return true;
  }

  // The handle of the tree root, for callers that release trees without
  // recursion through their values (see the GSS node destructors).
  std::shared_ptr<const void> root_handle() && {
    size_ = 0;
    return std::move(root_);
  }

 private:
  static uint8_t h(const NodePtr& n) { return n ? n->height : 0; }
  static NodePtr make(K key, V value, NodePtr l, NodePtr r) {
    auto n = std::make_shared<Node>(Node{std::move(key), std::move(value), std::move(l),
                                         std::move(r), 1});
    n->height = static_cast<uint8_t>(1 + std::max(h(n->left), h(n->right)));
    return n;
  }
  static NodePtr rotate_right(const NodePtr& n) {
    const NodePtr& l = n->left;
    return make(l->key, l->value, l->left, make(n->key, n->value, l->right, n->right));
  }
  static NodePtr rotate_left(const NodePtr& n) {
    const NodePtr& r = n->right;
    return make(r->key, r->value, make(n->key, n->value, n->left, r->left), r->right);
  }
  static NodePtr balance(NodePtr n) {
    int bf = int(h(n->left)) - int(h(n->right));
    if (bf > 1) {
      if (h(n->left->left) < h(n->left->right)) {
        n = make(n->key, n->value, rotate_left(n->left), n->right);
      }
      return rotate_right(n);
    }
    if (bf < -1) {
      if (h(n->right->right) < h(n->right->left)) {
        n = make(n->key, n->value, n->left, rotate_right(n->right));
      }
      return rotate_left(n);
    }
    return n;
  }
  static NodePtr insert_rec(const NodePtr& n, const K& key, V&& value, std::optional<V>& old) {
    if (!n) return make(key, std::move(value), nullptr, nullptr);
    if (Less{}(key, n->key)) {
      return balance(make(n->key, n->value, insert_rec(n->left, key, std::move(value), old),
                          n->right));
    }
    if (Less{}(n->key, key)) {
      return balance(make(n->key, n->value, n->left,
                          insert_rec(n->right, key, std::move(value), old)));
    }
    old = n->value;
    return make(n->key, std::move(value), n->left, n->right);
  }
  static NodePtr take_min(const NodePtr& n, const Node*& min) {
    if (!n->left) {
      min = n.get();
      return n->right;
    }
    return balance(make(n->key, n->value, take_min(n->left, min), n->right));
  }
  static NodePtr erase_rec(const NodePtr& n, const K& key, std::optional<V>& old) {
    if (!n) return n;
    if (Less{}(key, n->key)) {
      NodePtr l = erase_rec(n->left, key, old);
      if (!old) return n;
      return balance(make(n->key, n->value, std::move(l), n->right));
    }
    if (Less{}(n->key, key)) {
      NodePtr r = erase_rec(n->right, key, old);
      if (!old) return n;
      return balance(make(n->key, n->value, n->left, std::move(r)));
    }
    old = n->value;
    if (!n->left) return n->right;
    if (!n->right) return n->left;
    const Node* min = nullptr;
    NodePtr r = take_min(n->right, min);
    return balance(make(min->key, min->value, n->left, std::move(r)));
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace zorvane::util

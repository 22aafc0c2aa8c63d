// The two-level child maps of GSS nodes: `CompactMap` from a top value to a
// `CompactOrdMap`, which maps a child's max depth to the child handle.
// Small maps live inline (CompactMap: up to 4 top values in insertion order;
// CompactOrdMap: up to 2 children in insertion order); the insertion that
// would exceed that room switches the map to a persistent ordered map whose
// copies share structure (O(1) copy, O(log n) path-copying update), and
// nothing switches it back. Both persistent forms iterate in ascending key
// order, so no result depends on hashing.
// Equality is representation-sensitive: maps in different forms are unequal,
// inline maps compare entry by entry in stored order.
// Threads: a map is changed only by the owner of a node under construction;
// shared maps are read-only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/util/persistent_map.hpp"

namespace zorvane::glr {

using ReleaseList = std::vector<std::shared_ptr<const void>>;

template <class T>
class CompactOrdMap {
 public:
  static constexpr uint8_t kInline = 2;

  bool is_persistent() const { return persistent_; }
  size_t size() const { return persistent_ ? pm_.size() : n_; }
  bool empty() const { return size() == 0; }

  // Stores `child` under `depth`; returns the child it replaced.
  std::optional<T> insert(uint32_t depth, T child) {
    if (persistent_) return pm_.insert(depth, std::move(child));
    for (uint8_t i = 0; i < n_; ++i) {
      if (inl_[i].first == depth) {
        T old = std::move(inl_[i].second);
        inl_[i].second = std::move(child);
        return old;
      }
    }
    if (n_ < kInline) {
      inl_[n_++] = {depth, std::move(child)};
      return std::nullopt;
    }
    for (uint8_t i = 0; i < n_; ++i) pm_.insert(inl_[i].first, std::move(inl_[i].second));
    for (uint8_t i = 0; i < n_; ++i) inl_[i] = {};
    n_ = 0;
    persistent_ = true;
    pm_.insert(depth, std::move(child));
    return std::nullopt;
  }

  const T* find(uint32_t depth) const {
    if (persistent_) return pm_.find(depth);
    for (uint8_t i = 0; i < n_; ++i) {
      if (inl_[i].first == depth) return &inl_[i].second;
    }
    return nullptr;
  }

  std::optional<T> erase(uint32_t depth) {
    if (persistent_) return pm_.erase(depth);
    for (uint8_t i = 0; i < n_; ++i) {
      if (inl_[i].first == depth) {
        T old = std::move(inl_[i].second);
        for (uint8_t j = i; j + 1 < n_; ++j) inl_[j] = std::move(inl_[j + 1]);
        inl_[--n_] = {};
        return old;
      }
    }
    return std::nullopt;
  }

  // f(depth, child) in stored order (persistent: ascending depth).
  template <class F>
  void for_each(F&& f) const {
    if (persistent_) {
      for (auto it = pm_.begin(); it != pm_.end(); ++it) f(it.key(), it.value());
    } else {
      for (uint8_t i = 0; i < n_; ++i) f(inl_[i].first, inl_[i].second);
    }
  }
  // The only child when there is exactly one.
  const T* single() const {
    if (size() != 1) return nullptr;
    return persistent_ ? &pm_.begin().value() : &inl_[0].second;
  }
  std::vector<T> values() const {
    std::vector<T> out;
    for_each([&](uint32_t, const T& c) { out.push_back(c); });
    return out;
  }

  template <class Eq>
  bool equals(const CompactOrdMap& o, Eq&& eq) const {
    if (persistent_ != o.persistent_) return false;
    if (persistent_) return pm_.equals(o.pm_, eq);
    if (n_ != o.n_) return false;
    for (uint8_t i = 0; i < n_; ++i) {
      if (inl_[i].first != o.inl_[i].first || !eq(inl_[i].second, o.inl_[i].second)) {
        return false;
      }
    }
    return true;
  }

  void release_into(ReleaseList& out) {
    if (persistent_) out.push_back(std::move(pm_).root_handle());
    for (uint8_t i = 0; i < n_; ++i) out.push_back(std::move(inl_[i].second));
    n_ = 0;
  }

 private:
  bool persistent_ = false;
  uint8_t n_ = 0;
  std::array<std::pair<uint32_t, T>, kInline> inl_{};
  util::PersistentMap<uint32_t, T> pm_;
};

template <class T>
class CompactMap {
 public:
  using Ord = CompactOrdMap<T>;
  static constexpr size_t kInline = 4;

  bool is_persistent() const { return persistent_; }
  size_t size() const { return persistent_ ? pm_.size() : inl_.size(); }
  bool empty() const { return size() == 0; }
  bool same_persistent_root(const CompactMap& o) const {
    return persistent_ && o.persistent_ && pm_.same_root(o.pm_);
  }

  std::optional<Ord> insert(uint32_t key, Ord value) {
    if (persistent_) return pm_.insert(key, std::move(value));
    for (auto& e : inl_) {
      if (e.first == key) {
        Ord old = std::move(e.second);
        e.second = std::move(value);
        return old;
      }
    }
    if (inl_.size() < kInline) {
      inl_.emplace_back(key, std::move(value));
      return std::nullopt;
    }
    for (auto& e : inl_) pm_.insert(e.first, std::move(e.second));
    inl_.clear();
    inl_.shrink_to_fit();
    persistent_ = true;
    pm_.insert(key, std::move(value));
    return std::nullopt;
  }
  // Appends to the small form without a switch to the persistent form (for
  // builders whose keys are known distinct; the vector simply grows).
  void push_back_small(uint32_t key, Ord value) { inl_.emplace_back(key, std::move(value)); }
  void reserve_small(size_t n) {
    if (!persistent_) inl_.reserve(n);
  }

  const Ord* find(uint32_t key) const {
    if (persistent_) return pm_.find(key);
    for (const auto& e : inl_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  bool contains(uint32_t key) const { return find(key) != nullptr; }

  std::optional<Ord> erase(uint32_t key) {
    if (persistent_) return pm_.erase(key);
    for (size_t i = 0; i < inl_.size(); ++i) {
      if (inl_[i].first == key) {
        Ord old = std::move(inl_[i].second);
        inl_.erase(inl_.begin() + static_cast<ptrdiff_t>(i));
        return old;
      }
    }
    return std::nullopt;
  }

  // f(key, ordered map) in stored order (persistent: ascending key).
  template <class F>
  void for_each(F&& f) const {
    if (persistent_) {
      for (auto it = pm_.begin(); it != pm_.end(); ++it) f(it.key(), it.value());
    } else {
      for (const auto& e : inl_) f(e.first, e.second);
    }
  }
  // f(key, depth, child) over every child.
  template <class F>
  void for_each_child(F&& f) const {
    for_each([&](uint32_t key, const Ord& ord) {
      ord.for_each([&](uint32_t depth, const T& c) { f(key, depth, c); });
    });
  }
  std::vector<uint32_t> keys() const {
    std::vector<uint32_t> out;
    for_each([&](uint32_t k, const Ord&) { out.push_back(k); });
    return out;
  }
  // The only (key, ordered map) when there is exactly one key.
  std::optional<std::pair<uint32_t, const Ord*>> single() const {
    if (size() != 1) return std::nullopt;
    if (persistent_) return std::make_pair(pm_.begin().key(), &pm_.begin().value());
    return std::make_pair(inl_[0].first, &inl_[0].second);
  }

  template <class Eq>
  bool equals(const CompactMap& o, Eq&& eq) const {
    if (persistent_ != o.persistent_) return false;
    auto ord_eq = [&](const Ord& a, const Ord& b) { return a.equals(b, eq); };
    if (persistent_) return pm_.equals(o.pm_, ord_eq);
    if (inl_.size() != o.inl_.size()) return false;
    for (size_t i = 0; i < inl_.size(); ++i) {
      if (inl_[i].first != o.inl_[i].first || !ord_eq(inl_[i].second, o.inl_[i].second)) {
        return false;
      }
    }
    return true;
  }

  void release_into(ReleaseList& out) {
    if (persistent_) out.push_back(std::move(pm_).root_handle());
    for (auto& e : inl_) e.second.release_into(out);
    inl_.clear();
  }

 private:
  bool persistent_ = false;
  std::vector<std::pair<uint32_t, Ord>> inl_;
  util::PersistentMap<uint32_t, Ord> pm_;
};

// Merges child map `b` into `a`: a top value or depth on one side only keeps
// its entry; two different children under one top value `v` and depth `d`
// become `merged(v, d, ca, cb)`, called in `b`'s order.
template <class T, class F>
CompactMap<T> merge_child_maps(const CompactMap<T>& a, const CompactMap<T>& b, F&& merged) {
  if (a.same_persistent_root(b)) return a;
  CompactMap<T> result = a;
  b.for_each([&](uint32_t v, const CompactOrdMap<T>& mb) {
    const CompactOrdMap<T>* existing = result.find(v);
    if (existing == nullptr) {
      result.insert(v, mb);
      return;
    }
    CompactOrdMap<T> ma = *existing;
    mb.for_each([&](uint32_t d, const T& cb) {
      const T* ca = ma.find(d);
      if (ca == nullptr) {
        ma.insert(d, cb);
      } else if (*ca != cb) {
        T m = merged(v, d, *ca, cb);
        ma.insert(d, std::move(m));
      }
    });
    result.insert(v, std::move(ma));
  });
  return result;
}

// Replaces the child a map holds under top value `v` and depth `d`: the map
// keeps its form and order, as if `child` had been stored there at first.
template <class T>
void replace_child(CompactMap<T>& m, uint32_t v, uint32_t d, T child) {
  CompactOrdMap<T> ord = *m.find(v);
  ord.insert(d, std::move(child));
  m.insert(v, std::move(ord));
}

}  // namespace zorvane::glr

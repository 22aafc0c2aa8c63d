// Rows of the GLR table. `SparseRow<V>` is the small key-to-value map behind
// action rows, default-row exceptions and goto rows; `ActionRow` is the action
// row of one state (terminal -> Action) in one of three forms.
//
// SparseRow forms: `Inline` (up to 8 entries, insertion order, linear scan),
// `Sorted` (ascending keys, binary search; made only by builders that produce
// keys in order, never by growth) and `Large` (a hash map). The ninth distinct
// key turns an Inline row into Large; removal never changes the form. Keys are
// unique in every row the operations build.
//
// ActionRow forms: `Sparse` (exactly the listed terminals have actions),
// `Default` (every terminal below `num_terminals` has `default` unless an
// exception overrides or removes it; the end of input never has an action)
// and `Indexed` (a byte slot per terminal into an entry list; only stored
// tables make it). Every changing operation first turns an Indexed row into a
// Sparse one. Lookups never allocate and never change the form.
//
// Iteration order of a Large row is the hash map's; libstdc++'s identity hash
// on u32 keys makes it a function of the insertion history only, so tables do
// not depend on pointer values or thread counts.
//
// Thread-safety: values; concurrent const access is fine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/glr/table/action.hpp"

namespace zorvane::glr {

enum class SparseRowForm : uint8_t { Inline = 0, Sorted = 1, Large = 2 };

template <class V>
class SparseRow {
 public:
  using Entry = std::pair<uint32_t, V>;
  static constexpr size_t kInlineCapacity = 8;

  SparseRow() = default;
  SparseRow(const SparseRow& o) : form_(o.form_), items_(o.items_) {
    if (o.large_) large_ = std::make_unique<std::unordered_map<uint32_t, V>>(*o.large_);
  }
  SparseRow(SparseRow&&) noexcept = default;
  SparseRow& operator=(const SparseRow& o) {
    if (this != &o) *this = SparseRow(o);
    return *this;
  }
  SparseRow& operator=(SparseRow&&) noexcept = default;

  // Entries already sorted ascending by unique key: Inline up to 8, else Sorted.
  static SparseRow from_sorted(std::vector<Entry> entries) {
    SparseRow row;
    row.form_ = entries.size() <= kInlineCapacity ? SparseRowForm::Inline : SparseRowForm::Sorted;
    row.items_ = std::move(entries);
    return row;
  }
  // Successive inserts into an empty row.
  static SparseRow from_pairs(std::vector<Entry> entries) {
    SparseRow row;
    for (auto& [k, v] : entries) row.insert(k, std::move(v));
    return row;
  }
  // Up to 8 entries Inline in the map's iteration order, more as Large.
  static SparseRow from_hash_map(std::unordered_map<uint32_t, V> map) {
    SparseRow row;
    if (map.size() <= kInlineCapacity) {
      for (auto& [k, v] : map) row.items_.emplace_back(k, std::move(v));
    } else {
      row.form_ = SparseRowForm::Large;
      row.large_ = std::make_unique<std::unordered_map<uint32_t, V>>(std::move(map));
    }
    return row;
  }
  // A Large row holding the entries (more than 8 expected).
  static SparseRow large_from(std::vector<Entry> entries) {
    SparseRow row;
    row.form_ = SparseRowForm::Large;
    row.large_ = std::make_unique<std::unordered_map<uint32_t, V>>();
    row.large_->reserve(entries.size());
    for (auto& [k, v] : entries) row.large_->insert_or_assign(k, std::move(v));
    return row;
  }

  SparseRowForm form() const { return form_; }

  const V* get(uint32_t key) const {
    switch (form_) {
      case SparseRowForm::Inline:
        for (const Entry& e : items_) {
          if (e.first == key) return &e.second;
        }
        return nullptr;
      case SparseRowForm::Sorted: {
        auto it = std::lower_bound(items_.begin(), items_.end(), key,
                                   [](const Entry& e, uint32_t k) { return e.first < k; });
        return it != items_.end() && it->first == key ? &it->second : nullptr;
      }
      case SparseRowForm::Large: {
        auto it = large_->find(key);
        return it == large_->end() ? nullptr : &it->second;
      }
    }
    return nullptr;
  }
  V* get_mut(uint32_t key) { return const_cast<V*>(std::as_const(*this).get(key)); }

  std::optional<V> insert(uint32_t key, V value) {
    switch (form_) {
      case SparseRowForm::Large: {
        auto it = large_->find(key);
        if (it != large_->end()) return std::exchange(it->second, std::move(value));
        large_->emplace(key, std::move(value));
        return std::nullopt;
      }
      case SparseRowForm::Sorted: {
        auto it = std::lower_bound(items_.begin(), items_.end(), key,
                                   [](const Entry& e, uint32_t k) { return e.first < k; });
        if (it != items_.end() && it->first == key) return std::exchange(it->second, std::move(value));
        items_.emplace(it, key, std::move(value));
        return std::nullopt;
      }
      case SparseRowForm::Inline: {
        for (Entry& e : items_) {
          if (e.first == key) return std::exchange(e.second, std::move(value));
        }
        if (items_.size() < kInlineCapacity) {
          items_.emplace_back(key, std::move(value));
          return std::nullopt;
        }
        auto map = std::make_unique<std::unordered_map<uint32_t, V>>();
        map->reserve(kInlineCapacity + 1);
        for (Entry& e : items_) map->emplace(e.first, std::move(e.second));
        map->emplace(key, std::move(value));
        items_.clear();
        items_.shrink_to_fit();
        large_ = std::move(map);
        form_ = SparseRowForm::Large;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<V> remove(uint32_t key) {
    switch (form_) {
      case SparseRowForm::Inline:
        for (size_t i = 0; i < items_.size(); ++i) {
          if (items_[i].first == key) {
            V out = std::move(items_[i].second);
            if (i + 1 != items_.size()) items_[i] = std::move(items_.back());
            items_.pop_back();
            return out;
          }
        }
        return std::nullopt;
      case SparseRowForm::Sorted: {
        auto it = std::lower_bound(items_.begin(), items_.end(), key,
                                   [](const Entry& e, uint32_t k) { return e.first < k; });
        if (it == items_.end() || it->first != key) return std::nullopt;
        V out = std::move(it->second);
        items_.erase(it);
        return out;
      }
      case SparseRowForm::Large: {
        auto it = large_->find(key);
        if (it == large_->end()) return std::nullopt;
        V out = std::move(it->second);
        large_->erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  size_t size() const { return form_ == SparseRowForm::Large ? large_->size() : items_.size(); }
  bool empty() const { return size() == 0; }

  // f(key, const V&) in iteration order.
  template <class F>
  void for_each(F&& f) const {
    if (form_ == SparseRowForm::Large) {
      for (const auto& [k, v] : *large_) f(k, v);
    } else {
      for (const Entry& e : items_) f(e.first, e.second);
    }
  }
  // f(key, V&) in iteration order.
  template <class F>
  void for_each_mut(F&& f) {
    if (form_ == SparseRowForm::Large) {
      for (auto& [k, v] : *large_) f(k, v);
    } else {
      for (Entry& e : items_) f(e.first, e.second);
    }
  }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(size());
    for_each([&](uint32_t k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  // Same entry count and every entry present in the other with an equal
  // value, whatever the forms and orders.
  bool operator==(const SparseRow& o) const {
    if (size() != o.size()) return false;
    bool equal = true;
    for_each([&](uint32_t k, const V& v) {
      if (!equal) return;
      const V* w = o.get(k);
      equal = w != nullptr && *w == v;
    });
    return equal;
  }

 private:
  SparseRowForm form_ = SparseRowForm::Inline;
  std::vector<Entry> items_;  // Inline and Sorted
  std::unique_ptr<std::unordered_map<uint32_t, V>> large_;
};

using GotoRow = SparseRow<ShiftTarget>;

// "Inline([(3, Shift(1, false))])", "Sorted([...])", "Large({3: ...})".
std::string debug_sparse_row(const SparseRow<Action>& row);
std::string debug_sparse_row(const SparseRow<std::optional<Action>>& row);
std::string debug_sparse_row(const GotoRow& row);

// ---------------------------------------------------------------- ActionRow

struct SparseActions {
  SparseRow<Action> row;
};
struct DefaultActions {
  Action default_action;
  SparseRow<std::optional<Action>> exceptions;
  uint32_t num_terminals = 0;
};
struct IndexedActions {
  std::vector<uint8_t> slots;  // 255 = none
  uint8_t eof_slot = 255;
  std::vector<std::pair<uint32_t, Action>> entries;
};

enum class ActionRowForm : uint8_t { Sparse = 0, Default = 1, Indexed = 2 };

class ActionRow {
 public:
  static constexpr uint8_t kNoSlot = 255;
  static constexpr size_t kMinIndexedEntries = 9;
  static constexpr size_t kMaxIndexedEntries = 254;
  static constexpr uint32_t kMaxIndexedTerminal = 16384;

  ActionRow() : v_(SparseActions{}) {}
  explicit ActionRow(SparseRow<Action> row) : v_(SparseActions{std::move(row)}) {}
  explicit ActionRow(DefaultActions d) : v_(std::move(d)) {}
  explicit ActionRow(IndexedActions d) : v_(std::move(d)) {}

  // A Sparse row by successive inserts.
  static ActionRow from_pairs(std::vector<std::pair<uint32_t, Action>> pairs) {
    return ActionRow(SparseRow<Action>::from_pairs(std::move(pairs)));
  }
  // Indexed when 9..254 entries, distinct terminals, largest real terminal
  // below 16384 and at least one real terminal; Sparse otherwise.
  static ActionRow from_indexed_entries(std::vector<std::pair<uint32_t, Action>> entries);

  ActionRowForm form() const { return static_cast<ActionRowForm>(v_.index()); }
  const SparseRow<Action>* sparse() const {
    auto* s = std::get_if<SparseActions>(&v_);
    return s ? &s->row : nullptr;
  }
  const DefaultActions* default_form() const { return std::get_if<DefaultActions>(&v_); }
  const IndexedActions* indexed() const { return std::get_if<IndexedActions>(&v_); }

  // The hot lookup; allocates nothing.
  const Action* get(uint32_t terminal) const {
    switch (v_.index()) {
      case 0:
        return std::get<0>(v_).row.get(terminal);
      case 1: {
        const DefaultActions& d = std::get<1>(v_);
        if (terminal >= d.num_terminals) return nullptr;
        if (const std::optional<Action>* e = d.exceptions.get(terminal)) {
          return e->has_value() ? &**e : nullptr;
        }
        return &d.default_action;
      }
      default: {
        const IndexedActions& d = std::get<2>(v_);
        uint8_t slot;
        if (terminal == kEndOfInput) {
          slot = d.eof_slot;
        } else if (terminal >= d.slots.size()) {
          return nullptr;
        } else {
          slot = d.slots[terminal];
        }
        return slot == kNoSlot ? nullptr : &d.entries[slot].second;
      }
    }
  }

  std::optional<Action> insert(uint32_t terminal, Action action);
  std::optional<Action> remove(uint32_t terminal);

  // f(terminal, const Action&) in the row's iteration order.
  template <class F>
  void for_each(F&& f) const {
    switch (v_.index()) {
      case 0:
        std::get<0>(v_).row.for_each(f);
        return;
      case 1: {
        const DefaultActions& d = std::get<1>(v_);
        for (uint32_t t = 0; t < d.num_terminals; ++t) {
          if (const std::optional<Action>* e = d.exceptions.get(t)) {
            if (e->has_value()) f(t, **e);
          } else {
            f(t, d.default_action);
          }
        }
        return;
      }
      default:
        for (const auto& [t, a] : std::get<2>(v_).entries) f(t, a);
        return;
    }
  }
  std::vector<std::pair<uint32_t, Action>> entries() const {
    std::vector<std::pair<uint32_t, Action>> out;
    for_each([&](uint32_t t, const Action& a) { out.emplace_back(t, a); });
    return out;
  }
  std::vector<uint32_t> keys() const {
    std::vector<uint32_t> out;
    for_each([&](uint32_t t, const Action&) { out.push_back(t); });
    return out;
  }
  // Number of terminals with an action.
  size_t entry_count() const;

  // Turns a suitable sparse row into the Default form (see row.cpp).
  void compress_default(uint32_t num_terminals);
  void expand_default_to_sparse();
  void expand_runtime_rows_to_sparse();
  // Expands to Sparse, then applies f(Action&) to every action in storage order.
  template <class F>
  void for_each_value_mut(F&& f) {
    expand_runtime_rows_to_sparse();
    std::get<0>(v_).row.for_each_mut([&](uint32_t, Action& a) { f(a); });
  }

  // Row equality by content (terminal -> action), whatever the forms.
  bool same_entries(const ActionRow& o) const;

  // "Sparse(Inline([...]))", "Default { default: ..., exceptions: ...,
  // num_terminals: n }", "Indexed { slots: [...], eof_slot: n, entries: [...] }".
  std::string debug() const;

 private:
  std::variant<SparseActions, DefaultActions, IndexedActions> v_;
};

}  // namespace zorvane::glr

// CharTransitions<T>: the outgoing byte transitions of one lexer automaton
// state, as (byte, target) pairs sorted by byte, each byte at most once. The
// system uses CharTransitions<uint32_t> (targets are state ids).
//
// A compact sorted array rather than a 256-entry table: `get` is a binary
// search; `insert` appends in O(1) when bytes arrive in increasing order (the
// usual way a state is built) and otherwise shifts the later entries up.
//
// Invariant: entries strictly increasing by byte. `insert` keeps it; the
// constructor from a list trusts the caller (checked in DCHECK builds), and
// `from_entries` checks it and answers absent when it does not hold.
//
// Threads: a plain value; read freely, changed only by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {

template <class T>
class CharTransitions {
 public:
  // first: the byte; second: the target.
  using Entry = std::pair<uint8_t, T>;
  using Entries = std::vector<Entry>;
  // `CharTransitionsIter`: entries in increasing byte order.
  using const_iterator = typename Entries::const_iterator;

  CharTransitions() = default;
  // Takes entries already in strictly increasing byte order.
  explicit CharTransitions(Entries entries) : entries_(std::move(entries)) {
    ZORVANE_DCHECK(is_strictly_increasing(entries_));
  }
  // Absent when the bytes are not strictly increasing.
  static std::optional<CharTransitions> from_entries(Entries entries) {
    if (!is_strictly_increasing(entries)) return std::nullopt;
    CharTransitions t;
    t.entries_ = std::move(entries);
    return t;
  }

  static bool is_strictly_increasing(std::span<const Entry> entries) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i - 1].first >= entries[i].first) return false;
    }
    return true;
  }

  // The target stored for `byte`, or null when it has no entry.
  const T* get(uint8_t byte) const {
    if (entries_.empty()) return nullptr;
    const Entry& e = entries_[floor_index(byte)];
    return e.first == byte ? &e.second : nullptr;
  }
  T* get_mut(uint8_t byte) { return const_cast<T*>(std::as_const(*this).get(byte)); }
  bool contains(uint8_t byte) const { return get(byte) != nullptr; }

  // Stores `target` for `byte`; returns the target it replaced, or nothing
  // when the byte was new.
  std::optional<T> insert(uint8_t byte, T target) {
    if (entries_.empty() || byte > entries_.back().first) {
      entries_.emplace_back(byte, std::move(target));
      return std::nullopt;
    }
    size_t i = floor_index(byte);
    Entry& e = entries_[i];
    if (e.first == byte) {
      T old = std::move(e.second);
      e.second = std::move(target);
      return old;
    }
    // Every byte in the list is greater: the new pair goes first.
    size_t at = e.first > byte ? i : i + 1;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    Entry(byte, std::move(target)));
    return std::nullopt;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const Entry> entries() const { return entries_; }
  // Targets may be rewritten in place (renumbering); bytes must stay sorted.
  std::span<Entry> entries_mut() { return entries_; }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const CharTransitions& a, const CharTransitions& b) = default;

  template <class H>
  friend H AbslHashValue(H h, const CharTransitions& t) {
    return H::combine(std::move(h), t.entries_);
  }

 private:
  // Binary search over a non-empty list: the index of the last entry whose
  // byte is not greater than `byte`, or 0 when every byte is greater.
  size_t floor_index(uint8_t byte) const {
    size_t base = 0;
    size_t size = entries_.size();
    while (size > 1) {
      size_t half = size / 2;
      if (byte >= entries_[base + half].first) base += half;
      size -= half;
    }
    return base;
  }

  Entries entries_;
};

using CharTransitionsU32 = CharTransitions<uint32_t>;
// Walks a CharTransitions in increasing byte order.
template <class T>
using CharTransitionsIter = typename CharTransitions<T>::const_iterator;

}  // namespace zorvane::lexer

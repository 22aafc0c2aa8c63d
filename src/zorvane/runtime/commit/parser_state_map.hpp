// ParserStateMap: the live parse of a sequence. For every tokenizer state the
// input may currently end in, the parser stacks possible together with it.
//
// Invariants: entries are sorted by key (ascending). Keys are unique after
// `insert`, `merge_insert` and `normalize_duplicate_keys`; a commit path may
// leave neighbouring entries under one key for a while, so readers take every
// entry of a key (`values_for_key`). An entry's GSS may be empty during a
// commit; readers skip such entries. An empty map means the sequence is
// rejected.
// Cost: lookups are binary searches; inserts shift the entries above the
// insertion point. Values are persistent GSS handles: copying a map copies
// the handles, never the stacks; merging uses the persistent GSS union.
// Ownership: the map owns its entries; GSS nodes are shared by reference
// count with clones and caches.
// Threads: not synchronised; a commit holds its state exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"

namespace zorvane::runtime {

using ParserGss = glr::LeveledGSS<glr::TerminalsDisallowed>;

class ParserStateMap {
 public:
  using Entry = std::pair<uint32_t, ParserGss>;
  using Iterator = std::vector<Entry>::iterator;
  using ConstIterator = std::vector<Entry>::const_iterator;
  // Entries held without growing the storage once reserved; the map reserves
  // this many on construction so ordinary commits do not reallocate it.
  static constexpr size_t kInlineEntries = 64;

  ParserStateMap() { entries_.reserve(kInlineEntries); }
  ParserStateMap(const ParserStateMap& other) : ParserStateMap() { entries_ = other.entries_; }
  ParserStateMap& operator=(const ParserStateMap& other) {
    entries_ = other.entries_;
    return *this;
  }
  ParserStateMap(ParserStateMap&&) noexcept = default;
  ParserStateMap& operator=(ParserStateMap&&) noexcept = default;

  // Puts `gss` under `key` (first entry of the key) and returns the old value
  // merged with every further duplicate of the key, which are removed; none
  // when the key was absent.
  std::optional<ParserGss> insert(uint32_t key, ParserGss gss);
  // Unions `gss` with every entry of `key` into one entry (an empty operand
  // leaves the other side unchanged).
  void merge_insert(uint32_t key, ParserGss gss);
  // Unites entries that share a key; leaves a map with unique keys alone.
  void normalize_duplicate_keys();
  // Keeps the entries for which `keep(key, gss)` holds, in order.
  void retain(const std::function<bool(uint32_t, const ParserGss&)>& keep);
  // The GSS of every entry with `key`, in entry order.
  std::vector<ParserGss> values_for_key(uint32_t key) const;
  // Index range [first, last) of the entries carrying `key`.
  std::pair<size_t, size_t> key_range(uint32_t key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // Appends without ordering checks; the caller keeps the keys sorted (or
  // normalises afterwards).
  void push(uint32_t key, ParserGss gss) { entries_.emplace_back(key, std::move(gss)); }
  Entry remove(size_t index);
  void truncate(size_t n) {
    if (n < entries_.size()) entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(n), entries_.end());
  }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  Entry& operator[](size_t i) { return entries_[i]; }
  Iterator begin() { return entries_.begin(); }
  Iterator end() { return entries_.end(); }
  ConstIterator begin() const { return entries_.begin(); }
  ConstIterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // Takes every entry out, leaving the map empty.
  std::vector<Entry> take_entries();

  // "{1: <gss>, 4: <gss>}", entries in order.
  std::string debug_string() const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace zorvane::runtime

// The language model's token table as the whole system sees it: each token id
// (u32) maps to the token's byte string, plus a set of exact-only ids (special
// and control tokens that have no bytes and can only be named directly, as
// exact tokens bound to grammar slots).
//
// Invariants: the entry table and the exact-only set never change after
// construction and are disjoint; entries iterate in increasing id order, one
// per id; the derived-data cache only grows (a stored value is never replaced
// or removed while the cache lives); the longest-token length is fixed at
// construction.
//
// Ownership: a `Vocab` is three shared handles (entries, exact-only ids,
// derived-data cache) and a plain length. Copies cost three atomic increments
// and share everything, the cache included, so derived data is computed once
// per family of copies. Byte views handed out stay valid while any copy lives.
//
// Cost: the entries are one flat table (sorted ids, offsets, one byte blob):
// lookups are a direct index when the ids are 0..n-1 and a binary search
// otherwise; `max_token_id` and `max_token_byte_len` are plain reads.
//
// Thread-safety: every operation may run on many threads at once. The cache's
// mutex guards the cache map only, is held for a single map operation and
// never while a value is computed. When an exception leaves the cache while the
// mutex is held the cache is marked broken for good: from then on it answers
// absent, stores nothing and counts 0.
//
// `ExactToken` / `ExactTokens` are token ids resolved against a vocabulary
// (one id, or a non-empty strictly increasing set); `ExactTokenError` is the
// failure of that resolution, whose message reaches the user unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/vocab/token_limits.hpp"

namespace zorvane::vocab {

using TokenId = uint32_t;
using ByteView = std::span<const uint8_t>;
// One (id, bytes) pair handed to the constructors.
using TokenBytes = std::pair<TokenId, std::vector<uint8_t>>;

struct VocabEntry {
  TokenId id;
  ByteView bytes;
};

// The byte tokens of a vocabulary, in increasing id order, one per id.
// Immutable once built; shared by every copy of the vocabulary.
class VocabEntries {
 public:
  class Iterator {
   public:
    using value_type = VocabEntry;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const VocabEntries* owner, size_t pos) : owner_(owner), pos_(pos) {}
    VocabEntry operator*() const { return owner_->at(pos_); }
    Iterator& operator++() {
      ++pos_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const Iterator& o) const { return pos_ == o.pos_; }

   private:
    const VocabEntries* owner_ = nullptr;
    size_t pos_ = 0;
  };

  // `sorted` holds distinct ids in increasing order.
  explicit VocabEntries(std::vector<TokenBytes> sorted);

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The entry at position `pos` (0 <= pos < size()), in id order.
  VocabEntry at(size_t pos) const {
    return {ids_[pos], ByteView(bytes_.data() + offsets_[pos], offsets_[pos + 1] - offsets_[pos])};
  }
  std::optional<ByteView> get(TokenId id) const;
  bool contains(TokenId id) const { return find(id).has_value(); }
  const std::vector<TokenId>& ids() const { return ids_; }

  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, ids_.size()}; }

  bool operator==(const VocabEntries& other) const;

 private:
  std::optional<size_t> find(TokenId id) const;

  std::vector<TokenId> ids_;       // strictly increasing
  std::vector<uint64_t> offsets_;  // size()+1 entries into bytes_
  std::vector<uint8_t> bytes_;     // all token bytes, in id order
  bool dense_ = true;              // ids_ is exactly 0..size()-1
};

// The derived-data cache: at most one value per type, keyed by the value's own
// type. Reached only through Vocab's cache operations.
class VocabCompilerCache {
 public:
  std::shared_ptr<const void> get(std::type_index type);
  // Insert-if-absent; the given value is released when one is already stored
  // or when the cache is broken.
  void set(std::type_index type, std::shared_ptr<const void> value);
  uint64_t entry_count();

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::map<std::type_index, std::shared_ptr<const void>> values_;
};

// The cache value of `Vocab::relevant_bytes`.
struct VocabRelevantBytes {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};

class ExactToken;
class ExactTokens;

// The failure of an exact-token resolution; displays as its message exactly.
class ExactTokenError {
 public:
  explicit ExactTokenError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }
  bool operator==(const ExactTokenError&) const = default;

 private:
  std::string message_;
};

class Vocab {
 public:
  // Entries from the pairs; when an id repeats, the pair given last wins. No
  // exact-only ids, a fresh cache. Never fails.
  static Vocab new_(std::vector<TokenBytes> pairs);
  // As `new_`; the exact-only set holds each given id that is not an entry
  // id, once (entry ids among `exact_ids` are dropped silently). Never fails.
  static Vocab new_with_exact_token_ids(std::vector<TokenBytes> pairs,
                                        std::span<const TokenId> exact_ids);
  // As `new_with_exact_token_ids`, for outside input (every Python
  // constructor): Compilation error "token ID {} is out of range: token IDs
  // must be below 16777216" for an entry or exact-only id past
  // `kTokenIdLimit`, and "vocabulary token {} is {} bytes long; tokens are
  // limited to 32767 bytes" for an entry longer than `kMaxTokenByteLen`
  // (a repeated id is judged by the pair that wins). The smallest offending
  // id is named.
  [[nodiscard]] static Result<Vocab> checked_new(std::vector<TokenBytes> pairs,
                                                 std::span<const TokenId> exact_ids = {});

  Vocab(const Vocab&) = default;
  Vocab& operator=(const Vocab&) = default;
  Vocab(Vocab&&) noexcept = default;
  Vocab& operator=(Vocab&&) noexcept = default;
  Vocab clone() const { return *this; }

  // Every entry once, in increasing id order; exact-only ids do not appear.
  const VocabEntries& iter() const { return *entries_; }
  const VocabEntries& entries() const { return *entries_; }
  // Increasing id order.
  const std::vector<TokenId>& exact_only_token_ids() const { return *exact_only_token_ids_; }

  // The entry's bytes (present and empty for an empty token); absent for an
  // exact-only id and for an unknown id.
  std::optional<ByteView> get(TokenId id) const { return entries_->get(id); }
  bool contains_exact_token_id(TokenId id) const;
  // Largest entry id; 0 without entries. Exact-only ids are not considered.
  TokenId max_token_id() const { return entries_->empty() ? 0 : entries_->ids().back(); }
  uint64_t max_token_byte_len() const { return max_token_byte_len_; }
  // The distinct byte values that occur in entries, increasing; computed once
  // per cache.
  std::shared_ptr<const std::vector<uint8_t>> relevant_bytes() const;
  // Same entries (id and bytes) and same exact-only ids; the cache plays no part.
  bool same_model_vocab(const Vocab& other) const;

  // Fails with "token ID {} is not present in this vocabulary" (or, for an id
  // past `kTokenIdLimit`, "token ID {} is out of range: ...").
  std::expected<ExactToken, ExactTokenError> token(TokenId id) const;
  // Sorts the ids; fails when empty, on the smallest repeated id, then on the
  // smallest unknown or out-of-range id (in that order of checks).
  std::expected<ExactTokens, ExactTokenError> tokens(std::vector<TokenId> ids) const;

  // Derived-data cache. `get` answers the stored value of type T (absent when
  // none, or when the cache is broken); `set` stores unless a T is already
  // stored (a set never replaces).
  template <class T>
  std::shared_ptr<const T> vocab_derived_cache_get_internal() const {
    return std::static_pointer_cast<const T>(compiler_cache_->get(typeid(T)));
  }
  template <class T>
  void vocab_derived_cache_set_internal(std::shared_ptr<T> value) const {
    compiler_cache_->set(typeid(T), std::shared_ptr<const void>(std::move(value)));
  }
  uint64_t compiler_cache_entry_count() const { return compiler_cache_->entry_count(); }

  // Vocab { entries: {0: [104, 105], 3: []}, exact_only_token_ids: {9} }
  std::string debug() const;

 private:
  Vocab(std::shared_ptr<const VocabEntries> entries,
        std::shared_ptr<const std::vector<TokenId>> exact_only, uint64_t max_len);

  std::shared_ptr<const VocabEntries> entries_;
  std::shared_ptr<const std::vector<TokenId>> exact_only_token_ids_;
  std::shared_ptr<VocabCompilerCache> compiler_cache_;
  uint64_t max_token_byte_len_ = 0;  // filled by every constructor
};

// One token id resolved against a vocabulary (an entry id or an exact-only id).
class ExactToken {
 public:
  ExactToken(Vocab vocab, TokenId id) : vocab_(std::move(vocab)), id_(id) {}
  const Vocab& vocab() const { return vocab_; }
  TokenId id() const { return id_; }
  // Whether this token was resolved against the same model vocabulary.
  bool targets(const Vocab& vocab) const { return vocab_.same_model_vocab(vocab); }

 private:
  Vocab vocab_;
  TokenId id_;
};

// A non-empty, strictly increasing set of token ids resolved against a
// vocabulary (an exact-token binding).
class ExactTokens {
 public:
  ExactTokens(std::vector<TokenId> ids, Vocab vocab) : ids_(std::move(ids)), vocab_(std::move(vocab)) {}
  const std::vector<TokenId>& ids() const { return ids_; }
  const Vocab& vocab() const { return vocab_; }
  bool targets(const Vocab& vocab) const { return vocab_.same_model_vocab(vocab); }

 private:
  std::vector<TokenId> ids_;
  Vocab vocab_;
};

}  // namespace zorvane::vocab

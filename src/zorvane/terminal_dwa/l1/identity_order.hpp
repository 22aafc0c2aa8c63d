// The L1 identity order of a vocabulary: its tokens sorted by their bytes
// (unsigned lexicographic, a proper prefix first, the empty token first;
// equal bytes by ascending id), the position of every token id, and per
// first byte a bucket of positions with the common-prefix lengths of the
// suffixes and the byte sets the L1 walks read.
//
// An order is built once per vocabulary and kept in its derived-data cache
// (`l1_identity_vocab_order`); a sub-vocabulary derives its order from its
// parent's by filtering, in linear time and sharing the parent's bytes.
//
// Everything here is immutable once built and shared by reference counting;
// two threads that miss the cache at once each build an order, each return
// their own and the cache keeps the first stored. No worker pool is used.
//
// Failures: "subset token missing from parent order" (a sub-vocabulary id
// beyond the parent's largest id) and a count assertion (an id the parent
// lacks) unwind as internal invariant violations; an out-of-range id in
// `inherit_l2p_lexical_entry_order` too.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::l1 {

// 256 bits: byte b is bit b % 64 of word b / 64.
using ByteWords = std::array<uint64_t, 4>;

inline bool byte_words_contains(const ByteWords& w, uint8_t b) { return ((w[b / 64] >> (b % 64)) & 1) != 0; }

struct L1SortedTokenBuckets {
  std::vector<uint64_t> empty_token_positions;
  // Per first byte, the positions of its tokens, ascending.
  std::array<std::vector<uint64_t>, 256> first_byte_positions;
  // Parallel to `first_byte_positions`: the common prefix of the token's
  // suffix (bytes after the first) with the previous bucket token's suffix;
  // 0 for a bucket's first token.
  std::array<std::vector<uint64_t>, 256> suffix_lcps;
  std::array<ByteWords, 256> suffix_byte_sets{};
  std::array<ByteWords, 256> second_byte_sets{};
  std::array<bool, 256> has_single_byte_token{};
};

struct L1IdentityVocabOrder {
  // One token of the order: its id and where its bytes lie in `bytes`.
  struct Entry {
    uint32_t id;
    uint32_t length;
    uint64_t offset;
  };

  std::shared_ptr<const std::vector<uint32_t>> sorted_token_ids;
  std::shared_ptr<const std::vector<Entry>> entries;
  // Storage of the token bytes; a derived order shares its parent's.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  // Indexed by token id, max_token_id + 1 entries: the position, or
  // 0xFFFFFFFF for an id that is not a token of the order.
  std::shared_ptr<const std::vector<uint32_t>> position_of_token;
  std::shared_ptr<const L1SortedTokenBuckets> buckets;

  size_t size() const { return entries->size(); }
  uint32_t id_at(size_t pos) const { return (*entries)[pos].id; }
  std::span<const uint8_t> bytes_at(size_t pos) const {
    const Entry& e = (*entries)[pos];
    return {bytes->data() + e.offset, e.length};
  }
};

// A permutation of a vocabulary's entry indices (ascending-id numbering)
// listing them in byte order; cached per vocabulary.
struct VocabLexicalEntryOrder {
  std::vector<uint32_t> order;
};

// The cached order, built and stored on first use.
std::shared_ptr<const L1IdentityVocabOrder> l1_identity_vocab_order(const vocab::Vocab& vocab);
// Builds (and stores) the order: (sorted ids, order, wall time in ms).
std::tuple<std::shared_ptr<const std::vector<uint32_t>>, std::shared_ptr<const L1IdentityVocabOrder>, double>
build_l1_identity_vocab_order(const vocab::Vocab& vocab);
// Obtains the cached order (the per-bucket packed suffix tries that the
// production build reads are not built by this module).
void prepare_l1_identity_vocab_order(const vocab::Vocab& vocab);
// The order of `sub` filtered from `parent`; not cached.
std::shared_ptr<const L1IdentityVocabOrder> derive_l1_identity_vocab_order_from_parent(
    const L1IdentityVocabOrder& parent, const vocab::Vocab& sub);
// Buckets of an identity order given its entries' bytes in order.
L1SortedTokenBuckets build_l1_sorted_token_buckets(const L1IdentityVocabOrder& order);
// Stores the child's lexical entry order when the parent has a cached order.
void inherit_l2p_lexical_entry_order(const vocab::Vocab& parent, const vocab::Vocab& child,
                                     std::span<const uint32_t> child_ids);
// Per string, the ids whose bytes equal it (identity order); none when the
// vocabulary has no cached order (never builds one).
std::optional<std::vector<std::vector<uint32_t>>> cached_l1_exact_token_groups(
    const vocab::Vocab& vocab, std::span<const std::vector<uint8_t>> strings);

}  // namespace zorvane::terminal_dwa::l1

#include "zorvane/lexer/nfa/compressed_state_set.hpp"

#include <bit>

namespace zorvane::lexer {
namespace {

bool by_word(const StateWord& a, const StateWord& b) { return a.word < b.word; }

void sort_if_needed(std::vector<StateWord>& pairs) {
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_word)) {
    std::sort(pairs.begin(), pairs.end(), by_word);
  }
}

}  // namespace

CompressedStateSet::CompressedStateSet(std::vector<StateWord> pairs) : pairs_(std::move(pairs)) {
  for (const StateWord& p : pairs_) hash_ ^= state_word_hash(p.word, p.bits);
}

CompressedStateSet CompressedStateSet::from_sparse_masked(const SparseStateSet& scratch,
                                                          std::span<const uint64_t> mask) {
  CompressedStateSet out;
  std::span<const uint64_t> dense = scratch.dense();
  out.pairs_.reserve(scratch.touched().size());
  for (uint32_t w : scratch.touched()) {
    uint64_t bits = dense[w] & mask[w];
    if (bits == 0) continue;
    out.pairs_.push_back({w, bits});
    out.hash_ ^= state_word_hash(w, bits);
  }
  sort_if_needed(out.pairs_);
  return out;
}

uint64_t CompressedStateSet::member_count() const {
  uint64_t n = 0;
  for (const StateWord& p : pairs_) n += static_cast<uint64_t>(std::popcount(p.bits));
  return n;
}

void CompressedStateSetBuffer::reuse_from_sparse(const SparseStateSet& scratch) {
  pairs_.clear();
  hash_ = 0;
  std::span<const uint64_t> dense = scratch.dense();
  for (uint32_t w : scratch.touched()) {
    uint64_t bits = dense[w];
    pairs_.push_back({w, bits});
    hash_ ^= state_word_hash(w, bits);
  }
  sort_if_needed(pairs_);
}

CompressedStateSet CompressedStateSetBuffer::take() const {
  CompressedStateSet out;
  out.pairs_ = pairs_;
  out.hash_ = hash_;
  return out;
}

}  // namespace zorvane::lexer

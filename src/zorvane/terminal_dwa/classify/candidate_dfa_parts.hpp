// Pieces of the candidate-DFA classifier (candidate_dfa.hpp) shared by its
// phases: the candidate space with its allowed pairs and feasible boundary
// byte table, the lazily determinised prefix powerset, the two lexer views
// (powerset configurations, or the flat table of a lexer compiled for the
// candidates alone), and the split suffix masks and prefix/suffix
// combination of candidate_dfa_suffix.cpp and candidate_dfa_combine.cpp.
//
// Masks are over candidate indices (the position of a terminal among the
// candidates in ascending id order), W = ceil(C / 64) words each. 0xFFFFFFFF
// is the dead state or configuration in every view.
//
// Internal to the classifier: one call owns every object here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify::candidate_dfa {

constexpr uint32_t kDead = 0xFFFFFFFFu;
constexpr uint32_t kNoCandidate = 0xFFFFFFFFu;

inline bool any_bit(const uint64_t* m, size_t w) {
  for (size_t i = 0; i < w; ++i) {
    if (m[i] != 0) return true;
  }
  return false;
}

struct CandidateSpace {
  std::vector<uint32_t> cand;  // candidate index -> terminal id
  size_t c = 0;
  size_t w = 0;
  std::vector<uint64_t> allowed;  // c rows of w words
  // Candidates with a non-empty disallowed set: index -> w words.
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> disallowed;
  // Row x: the bytes y such that a split between x and y can separate two
  // candidates allowed one after the other.
  std::array<std::array<uint64_t, 4>, 256> byte_table{};

  bool feasible(uint8_t x, uint8_t y) const { return (byte_table[x][y >> 6] >> (y & 63)) & 1; }
  const uint64_t* allowed_row(size_t i) const { return allowed.data() + i * w; }
  uint64_t full_word() const { return c >= 64 ? ~uint64_t{0} : (uint64_t{1} << c) - 1; }
};

// The powerset of a lexer, determinised as bytes arrive. Configurations are
// sorted state lists with dense ids in creation order. A configuration keeps
// only states from which a candidate is still matched or possible: the other
// states add no candidate and step only into states like them, so dropping
// them changes no mask and keeps configurations small.
class CandidatePrefixPowerset {
 public:
  using ByteTransitions = std::array<std::vector<std::pair<uint32_t, uint32_t>>, 256>;

  // `term_to_cand` and `by_byte` are given with the full lexer; the subset
  // lexer's terminal k is candidate k.
  CandidatePrefixPowerset(const lexer::Tokenizer& lexer, size_t words, const std::vector<uint32_t>* term_to_cand,
                          const ByteTransitions* by_byte);

  uint32_t intern(std::vector<uint32_t> states);
  uint32_t step(uint32_t config, uint8_t byte);

  const uint64_t* matched(uint32_t id) const { return matched_.data() + size_t{id} * w_; }
  const uint64_t* future(uint32_t id) const { return future_.data() + size_t{id} * w_; }
  size_t config_count() const { return configs_.size(); }
  size_t words() const { return w_; }

 private:
  struct ListHash {
    size_t operator()(const std::vector<uint32_t>& v) const;
  };
  void add_candidates(uint64_t* row, const lexer::BitSet& terms) const;
  bool live(uint32_t state);
  const std::vector<uint32_t>& closure(uint32_t state);

  const lexer::Tokenizer& lexer_;
  size_t w_;
  const std::vector<uint32_t>* term_to_cand_;
  const ByteTransitions* by_byte_;
  std::vector<std::vector<uint32_t>> configs_;
  std::vector<std::vector<uint64_t>> membership_;  // per config, with `by_byte_` only
  std::vector<uint32_t> transitions_;              // 256 per config
  std::vector<uint64_t> matched_, future_;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t, ListHash> index_;
  std::vector<std::optional<std::vector<uint32_t>>> closures_;  // with epsilon edges only
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
  std::vector<uint8_t> live_;  // 0 dead, 1 live, 2 unknown
};

// The flat table of the subset lexer and its per-state candidate rows.
struct FlatView {
  std::vector<uint32_t> table;  // state * 256 + byte
  std::vector<uint64_t> matched_rows, future_rows;
  size_t w = 0;

  uint32_t advance(uint32_t s, uint8_t b) const { return table[size_t{s} * 256 + b]; }
  const uint64_t* matched(uint32_t s) const { return matched_rows.data() + size_t{s} * w; }
  const uint64_t* future(uint32_t s) const { return future_rows.data() + size_t{s} * w; }
};

FlatView build_flat_view(const lexer::Tokenizer& subset_lexer, size_t words);

// The suffix side (suffix masks and continuation runs): the powerset from the
// restart configuration with the full lexer, the flat table from state 0 with
// the subset lexer.
struct SuffixSide {
  CandidatePrefixPowerset* powerset = nullptr;
  const FlatView* flat = nullptr;
  uint32_t restart = kDead;

  uint32_t advance(uint32_t s, uint8_t b) const { return flat ? flat->advance(s, b) : powerset->step(s, b); }
  const uint64_t* matched(uint32_t s) const { return flat ? flat->matched(s) : powerset->matched(s); }
  const uint64_t* future(uint32_t s) const { return flat ? flat->future(s) : powerset->future(s); }
};

// Suffix mask of `bytes` into `out` (w words): what the bytes complete, or
// are still inside at their end, lexed from the restart point.
void suffix_mask(const SuffixSide& side, const uint8_t* bytes, size_t len, size_t w, uint64_t* out);
// Single-word form.
uint64_t suffix_word(const SuffixSide& side, const uint8_t* bytes, size_t len);
uint64_t flat_suffix_word(const FlatView& flat, const uint8_t* bytes, size_t len);

// The vocabulary in token-index order with the split offsets, read from the
// pair index when there is one.
struct TokenTable {
  std::vector<uint32_t> ids;
  std::vector<std::span<const uint8_t>> bytes;
  std::vector<size_t> split_offsets;  // tokens + 1
  size_t total_splits = 0;
};

struct SuffixStats {
  size_t candidate_splits = 0;
  size_t internal_reset_completion_splits = 0;
  uint64_t internal_reset_completion_mask = 0;
  std::vector<uint8_t> continuation_tokens;  // suffix-trie form only
  bool suffix_trie_ran = false;
  bool any_viable = false;
};

struct SparseSplit {
  uint32_t token;
  uint32_t q;
  uint64_t mask;
};

struct SuffixResult {
  std::vector<uint64_t> dense;  // total splits x w; empty with the sparse list
  std::optional<std::vector<SparseSplit>> sparse;
  SuffixStats stats;
};

struct SuffixInputs {
  const CandidateSpace& space;
  const TokenTable& tokens;
  const VocabAdjacentPairIndex* pair_index = nullptr;
  const VocabSuffixTrie* suffix_trie = nullptr;
  size_t feasible_split_work = 0;
  bool subset_lexer = false;
  const SuffixSide& side;
};

SuffixResult compute_suffix_masks(const SuffixInputs& in);

// Visits every feasible split of the pair index, x ascending, y ascending in
// row x, entries in index order: f(token index, q).
template <class F>
void for_each_indexed_split(const CandidateSpace& space, const VocabAdjacentPairIndex& index, F&& f) {
  for (uint32_t x = 0; x < 256; ++x) {
    for (uint32_t word = 0; word < 4; ++word) {
      for (uint64_t m = space.byte_table[x][word]; m != 0; m &= m - 1) {
        const uint32_t y = word * 64 + static_cast<uint32_t>(__builtin_ctzll(m));
        const uint32_t code = x * 256 + y;
        for (uint32_t e = index.pair_offsets[code]; e < index.pair_offsets[code + 1]; ++e) {
          const uint64_t entry = index.entries[e];
          if (!f(static_cast<uint32_t>(entry >> 32), static_cast<uint32_t>(entry & 0xFFFFFFFFu))) return;
        }
      }
    }
  }
}

struct CombineInputs {
  const CandidateSpace& space;
  const TokenTable& tokens;
  CandidatePrefixPowerset& powerset;
  uint32_t any_start = kDead;
  const VocabAdjacentPairIndex* pair_index = nullptr;
  const VocabPrefixTrie* prefix_trie = nullptr;
  const std::vector<uint32_t>* prefix_configs = nullptr;  // per prefix-trie node
  const SuffixSide& side;
  const FlatView* flat = nullptr;  // with the subset lexer
  // Receives the first boundary of each terminal (terminal ids), only while
  // witnesses are dumped.
  ExactTerminalPathTwoPlus* witnesses = nullptr;
  bool profile = false;
};

struct CombineResult {
  std::vector<uint64_t> two_plus;  // w words
  size_t split_checks = 0;
  size_t allowed_pairs = 0;
};

CombineResult combine_boundaries(const CombineInputs& in, SuffixResult& suffix);

// ORs into `two_plus` every first terminal of `prefix` whose allowed row meets
// `suffix`, with the second terminals met; leaves the union of those second
// terminals in `met`; records witnesses (terminal ids) when given. Returns
// the number of (first, second) pairs met.
size_t accumulate_terminal_path_boundaries(const uint64_t* prefix, const uint64_t* suffix, const CandidateSpace& space,
                                           uint64_t* two_plus, uint64_t* met, ExactTerminalPathTwoPlus* witnesses,
                                           uint32_t token_id, std::span<const uint8_t> token, size_t split_position);

}  // namespace zorvane::terminal_dwa::classify::candidate_dfa

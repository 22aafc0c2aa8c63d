// The prefix powerset, the flat view of the subset lexer, and the split
// suffix masks in their six forms (see candidate_dfa_parts.hpp).
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>

#include "absl/hash/hash.h"
#include "fmt/format.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/candidate_dfa_parts.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify::candidate_dfa {

namespace {
constexpr uint32_t kUnknown = 0xFFFFFFFEu;
constexpr size_t kLargeVocabSplits = 0x8000;

bool profile_enabled() { return util::switches::profile_compile() || util::switches::profile_compile_summary(); }

void sort_unique(std::vector<uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}
}  // namespace

size_t CandidatePrefixPowerset::ListHash::operator()(const std::vector<uint32_t>& v) const {
  return absl::HashOf(absl::MakeConstSpan(v));
}

CandidatePrefixPowerset::CandidatePrefixPowerset(const lexer::Tokenizer& lexer, size_t words,
                                                 const std::vector<uint32_t>* term_to_cand,
                                                 const ByteTransitions* by_byte)
    : lexer_(lexer), w_(words), term_to_cand_(term_to_cand), by_byte_(by_byte) {
  if (lexer.has_epsilon_transitions()) {
    closures_.resize(lexer.num_states());
    stamps_.assign(lexer.num_states(), 0);
  }
}

void CandidatePrefixPowerset::add_candidates(uint64_t* row, const lexer::BitSet& terms) const {
  for (uint64_t t : terms.iter()) {
    uint64_t c = t;
    if (term_to_cand_) {
      if (t >= term_to_cand_->size()) break;
      c = (*term_to_cand_)[t];
      if (c == kNoCandidate) continue;
    }
    if (c >= w_ * 64) break;
    row[c / 64] |= uint64_t{1} << (c % 64);
  }
}

bool CandidatePrefixPowerset::live(uint32_t s) {
  if (s < live_.size() && live_[s] != 2) return live_[s] == 1;
  // The lexer's futures leave out what a state has just matched, so both
  // sets count: a state that only matches a candidate must stay.
  bool any = false;
  for (const lexer::BitSet* terms : {&lexer_.possible_future_terminals(s), &lexer_.matched_terminal_bitset(s)}) {
    for (uint64_t t : terms->iter()) {
      if (!term_to_cand_ || (t < term_to_cand_->size() && (*term_to_cand_)[t] != kNoCandidate)) {
        any = true;
        break;
      }
    }
    if (any) break;
  }
  if (s >= live_.size()) live_.resize(size_t{s} + 1, 2);
  live_[s] = any ? 1 : 0;
  return any;
}

uint32_t CandidatePrefixPowerset::intern(std::vector<uint32_t> states) {
  std::erase_if(states, [this](uint32_t s) { return !live(s); });
  if (states.empty()) return kDead;
  sort_unique(states);
  if (auto it = index_.find(states); it != index_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(configs_.size());
  index_.emplace(states, id);
  matched_.resize(matched_.size() + w_, 0);
  future_.resize(future_.size() + w_, 0);
  for (uint32_t g : states) {
    add_candidates(matched_.data() + size_t{id} * w_, lexer_.matched_terminal_bitset(g));
    add_candidates(future_.data() + size_t{id} * w_, lexer_.possible_future_terminals(g));
  }
  if (by_byte_) {
    std::vector<uint64_t> member((lexer_.num_states() + 63) / 64, 0);
    for (uint32_t g : states) member[g / 64] |= uint64_t{1} << (g % 64);
    membership_.push_back(std::move(member));
  } else {
    membership_.emplace_back();
  }
  states.shrink_to_fit();
  configs_.push_back(std::move(states));
  transitions_.resize(transitions_.size() + 256, kUnknown);
  return id;
}

const std::vector<uint32_t>& CandidatePrefixPowerset::closure(uint32_t state) {
  auto& slot = closures_[state];
  if (!slot) slot = lexer_.singleton_epsilon_closure(state);
  return *slot;
}

uint32_t CandidatePrefixPowerset::step(uint32_t config, uint8_t byte) {
  if (config == kDead) return kDead;
  const uint32_t known = transitions_[size_t{config} * 256 + byte];
  if (known != kUnknown) return known;
  std::vector<uint32_t> next;
  const auto& states = configs_[config];
  if (by_byte_ && (*by_byte_)[byte].size() < states.size()) {
    // Few transitions on this byte: read them instead of probing every state.
    const auto& member = membership_[config];
    for (const auto& [source, target] : (*by_byte_)[byte]) {
      if (source / 64 < member.size() && ((member[source / 64] >> (source % 64)) & 1)) next.push_back(target);
    }
  } else {
    for (uint32_t s : states) {
      const uint32_t t = lexer_.get_transition(s, byte);
      if (t != lexer::kNoTransition) next.push_back(t);
    }
  }
  if (!closures_.empty()) {
    if (generation_ == 0xFFFFFFFFu) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 0;
    }
    ++generation_;
    std::vector<uint32_t> closed;
    for (uint32_t s : next) {
      for (uint32_t c : closure(s)) {
        if (c < stamps_.size() && stamps_[c] != generation_) {
          stamps_[c] = generation_;
          closed.push_back(c);
        }
      }
    }
    next = std::move(closed);
  }
  const uint32_t target = intern(std::move(next));
  transitions_[size_t{config} * 256 + byte] = target;
  return target;
}

FlatView build_flat_view(const lexer::Tokenizer& lexer, size_t words) {
  FlatView view;
  view.w = words;
  const uint32_t n = lexer.num_states();
  view.table.resize(size_t{n} * 256);
  view.matched_rows.assign(size_t{n} * words, 0);
  view.future_rows.assign(size_t{n} * words, 0);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t t = lexer.get_transition(s, static_cast<uint8_t>(b));
      view.table[size_t{s} * 256 + b] = t == lexer::kNoTransition ? kDead : t;
    }
    const auto copy_row = [&](const lexer::BitSet& bits, uint64_t* row) {
      const auto src = bits.words();
      std::copy_n(src.begin(), std::min(src.size(), words), row);
    };
    copy_row(lexer.matched_terminal_bitset(s), view.matched_rows.data() + size_t{s} * words);
    copy_row(lexer.possible_future_terminals(s), view.future_rows.data() + size_t{s} * words);
  }
  return view;
}

void suffix_mask(const SuffixSide& side, const uint8_t* bytes, size_t len, size_t w, uint64_t* out) {
  std::fill_n(out, w, 0);
  uint32_t s = side.restart;
  if (s == kDead) return;
  for (size_t i = 0; i < len; ++i) {
    if (!any_bit(side.future(s), w)) return;
    s = side.advance(s, bytes[i]);
    if (s == kDead) return;
    const uint64_t* m = side.matched(s);
    for (size_t k = 0; k < w; ++k) out[k] |= m[k];
  }
  const uint64_t* f = side.future(s);
  for (size_t k = 0; k < w; ++k) out[k] |= f[k];
}

uint64_t suffix_word(const SuffixSide& side, const uint8_t* bytes, size_t len) {
  uint64_t out = 0;
  suffix_mask(side, bytes, len, 1, &out);
  return out;
}

uint64_t flat_suffix_word(const FlatView& flat, const uint8_t* bytes, size_t len) {
  uint64_t out = 0;
  uint32_t s = 0;
  for (size_t i = 0; i < len; ++i) {
    if (*flat.future(s) == 0) return out;
    s = flat.advance(s, bytes[i]);
    if (s == kDead) return out;
    out |= *flat.matched(s);
  }
  return out | *flat.future(s);
}

namespace {

// The suffix words of every split of a run of tokens, walked token by token
// (feasible splits only); returns the number evaluated.
size_t walk_token_suffixes(const CandidateSpace& space, const TokenTable& tokens, size_t first, size_t last,
                           const SuffixSide& side, size_t w, uint64_t* out, size_t out_base, bool& viable) {
  size_t evaluated = 0;
  for (size_t k = first; k < last; ++k) {
    const auto b = tokens.bytes[k];
    if (b.size() < 2) continue;
    for (size_t q = 0; q + 1 < b.size(); ++q) {
      if (!space.feasible(b[q], b[q + 1])) continue;
      ++evaluated;
      uint64_t* dst = out + (tokens.split_offsets[k] + q - out_base) * w;
      if (w == 1 && side.flat) {
        *dst = flat_suffix_word(*side.flat, b.data() + q + 1, b.size() - q - 1);
      } else {
        suffix_mask(side, b.data() + q + 1, b.size() - q - 1, w, dst);
      }
      viable = viable || any_bit(dst, w);
    }
  }
  return evaluated;
}

void sort_splits(std::vector<SparseSplit>& list) {
  std::sort(list.begin(), list.end(),
            [](const SparseSplit& a, const SparseSplit& b) { return a.token != b.token ? a.token < b.token : a.q < b.q; });
}

void check_entry(const TokenTable& tokens, uint32_t token, uint32_t q) {
  ZORVANE_ASSERT(token < tokens.bytes.size() && q + 1 < tokens.bytes[token].size(),
                "adjacent-pair entry out of range");
}

}  // namespace

SuffixResult compute_suffix_masks(const SuffixInputs& in) {
  const CandidateSpace& space = in.space;
  const TokenTable& tokens = in.tokens;
  const size_t w = space.w;
  SuffixResult out;
  SuffixStats& st = out.stats;

  // Direct sparse: few feasible splits, kept as a list.
  if (w == 1 && in.pair_index && in.feasible_split_work >= 1 && in.feasible_split_work * 32 < tokens.total_splits &&
      util::switches::classify_direct_sparse_suffix()) {
    std::vector<SparseSplit> list;
    list.reserve(in.feasible_split_work);
    for_each_indexed_split(space, *in.pair_index, [&](uint32_t token, uint32_t q) {
      check_entry(tokens, token, q);
      ++st.candidate_splits;
      const auto b = tokens.bytes[token];
      const uint64_t s = suffix_word(in.side, b.data() + q + 1, b.size() - q - 1);
      if (s != 0) list.push_back({token, q, s});
      return true;
    });
    if (list.size() >= 2) sort_splits(list);
    st.any_viable = !list.empty();
    out.sparse = std::move(list);
    return out;
  }

  out.dense.assign(tokens.total_splits * w, 0);
  const bool large = tokens.total_splits >= kLargeVocabSplits;
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));

  if (in.suffix_trie && large && in.subset_lexer && w == 1 && in.pair_index) {
    // Each distinct suffix is lexed once, in trie order.
    const VocabSuffixTrie& trie = *in.suffix_trie;
    const FlatView& flat = *in.side.flat;
    const size_t nodes = trie.parents.size();
    std::vector<uint32_t> state(nodes, kDead);
    std::vector<uint64_t> mask(nodes, 0);
    if (nodes > 0) state[0] = 0;
    for (size_t k = 1; k < nodes; ++k) {
      const uint32_t p = trie.parents[k];
      ZORVANE_ASSERT(p < nodes, "suffix trie parent out of range");
      mask[k] = mask[p];
      if (state[p] == kDead || *flat.future(state[p]) == 0) continue;
      state[k] = flat.advance(state[p], trie.labels[k]);
      if (state[k] != kDead) mask[k] |= *flat.matched(state[k]);
    }
    st.continuation_tokens.assign(tokens.bytes.size(), 0);
    st.suffix_trie_ran = true;
    for_each_indexed_split(space, *in.pair_index, [&](uint32_t token, uint32_t q) {
      check_entry(tokens, token, q);
      const size_t split = tokens.split_offsets[token] + q;
      ZORVANE_ASSERT(split < trie.split_nodes.size(), "split out of range of the suffix trie");
      const uint32_t node = trie.split_nodes[split];
      ZORVANE_ASSERT(node < nodes, "suffix trie node out of range");
      // The suffix completes a candidate before its last byte: the lexer
      // would restart inside the same token, so the combination must follow
      // continuation runs through it.
      if (node != 0 && mask[trie.parents[node]] != 0) {
        ++st.internal_reset_completion_splits;
        st.internal_reset_completion_mask |= mask[trie.parents[node]];
        st.continuation_tokens[token] = 1;
      }
      uint64_t s = mask[node];
      if (state[node] != kDead) s |= *flat.future(state[node]);
      out.dense[split] = s;
      st.any_viable = st.any_viable || s != 0;
      ++st.candidate_splits;
      return true;
    });
    if (profile_enabled()) {
      size_t flagged = 0;
      for (uint8_t c : st.continuation_tokens) flagged += c;
      std::fputs(fmt::format("[zorvane/profile][terminal_path_suffix_trie] nodes={} splits={} candidate_splits={} "
                             "internal_reset_completion_splits={} internal_reset_completion_mask=0x{:x} "
                             "continuation_tokens={}\n",
                             nodes, trie.split_nodes.size(), st.candidate_splits, st.internal_reset_completion_splits,
                             st.internal_reset_completion_mask, flagged)
                     .c_str(),
                 stderr);
    }
    return out;
  }

  if (w == 1 && in.pair_index && in.subset_lexer && large && threads >= 2 &&
      util::switches::parallel_classify_suffix()) {
    // Chunks of tokens on the pool, each writing its own range of splits.
    const size_t n = tokens.bytes.size();
    const size_t chunk = std::max<size_t>((n + 4 * threads - 1) / (4 * threads), 64);
    const size_t chunks = (n + chunk - 1) / chunk;
    std::vector<size_t> evaluated(chunks, 0);
    std::vector<uint8_t> viable(chunks, 0);
    tbb::parallel_for(size_t{0}, chunks, [&](size_t i) {
      const size_t first = i * chunk;
      const size_t last = std::min(n, first + chunk);
      bool any = false;
      evaluated[i] = walk_token_suffixes(space, tokens, first, last, in.side, 1, out.dense.data(), 0, any);
      viable[i] = any;
    });
    for (size_t i = 0; i < chunks; ++i) {
      st.candidate_splits += evaluated[i];
      st.any_viable = st.any_viable || viable[i];
    }
    return out;
  }

  if (w == 1 && in.pair_index) {
    for_each_indexed_split(space, *in.pair_index, [&](uint32_t token, uint32_t q) {
      check_entry(tokens, token, q);
      ++st.candidate_splits;
      const auto b = tokens.bytes[token];
      const uint64_t s = suffix_word(in.side, b.data() + q + 1, b.size() - q - 1);
      out.dense[tokens.split_offsets[token] + q] = s;
      st.any_viable = st.any_viable || s != 0;
      return true;
    });
    return out;
  }

  // Token walks, single- or multi-word.
  bool any = false;
  st.candidate_splits = walk_token_suffixes(space, tokens, 0, tokens.bytes.size(), in.side, w, out.dense.data(), 0, any);
  st.any_viable = any;
  return out;
}

}  // namespace zorvane::terminal_dwa::classify::candidate_dfa

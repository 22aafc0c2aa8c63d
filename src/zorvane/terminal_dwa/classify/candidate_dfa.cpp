#include "zorvane/terminal_dwa/classify/candidate_dfa.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "fmt/format.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/candidate_dfa_parts.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

using namespace candidate_dfa;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLargeVocabSplits = 0x8000;
constexpr size_t kWitnessProbeMinWork = 10000;
constexpr size_t kWitnessProbeEntriesPerPair = 4;

bool profile_enabled() { return util::switches::profile_compile() || util::switches::profile_compile_summary(); }

CandidateSpace make_space(const lexer::BitSet& candidates, const DisallowedFollowMap* disallowed,
                          const SharedClassifyBytesets& bs) {
  CandidateSpace space;
  for (uint64_t t : candidates.iter()) space.cand.push_back(static_cast<uint32_t>(t));
  space.c = space.cand.size();
  space.w = (space.c + 63) / 64;
  space.allowed.assign(space.c * space.w, 0);
  for (size_t i = 0; i < space.c; ++i) {
    std::vector<uint64_t> denied(space.w, 0);
    bool any_denied = false;
    lexer::U8Set follow_first;
    for (size_t j = 0; j < space.c; ++j) {
      if (!follow_allowed(disallowed, space.cand[i], space.cand[j])) {
        denied[j / 64] |= uint64_t{1} << (j % 64);
        any_denied = true;
        continue;
      }
      space.allowed[i * space.w + j / 64] |= uint64_t{1} << (j % 64);
      if (space.cand[j] < bs.first_bytes.size()) follow_first.union_with(bs.first_bytes[space.cand[j]]);
    }
    if (any_denied) space.disallowed.emplace_back(static_cast<uint32_t>(i), std::move(denied));
    if (space.cand[i] >= bs.last_bytes.size()) continue;
    for (uint8_t x : bs.last_bytes[space.cand[i]]) {
      for (uint8_t y : follow_first) space.byte_table[x][y >> 6] |= uint64_t{1} << (y & 63);
    }
  }
  return space;
}

TokenTable token_table(const vocab::Vocab& vocab, const VocabAdjacentPairIndex* index) {
  TokenTable t;
  if (index) {
    t.ids = index->token_ids;
    t.bytes.reserve(index->token_count());
    for (size_t i = 0; i < index->token_count(); ++i) t.bytes.emplace_back(index->token_data(i), index->token_len(i));
    t.split_offsets = index->split_offsets;
    t.total_splits = index->total_splits;
    return t;
  }
  t.split_offsets.push_back(0);
  for (const auto& e : vocab.entries()) {
    t.ids.push_back(e.id);
    t.bytes.emplace_back(e.bytes.data(), e.bytes.size());
    t.total_splits += e.bytes.size() >= 1 ? e.bytes.size() - 1 : 0;
    t.split_offsets.push_back(t.total_splits);
  }
  return t;
}

// The feasible splits of the pair index, up to 64 candidates.
size_t feasible_split_work(const CandidateSpace& space, const VocabAdjacentPairIndex& index) {
  size_t work = 0;
  for (uint32_t x = 0; x < 256; ++x) {
    for (uint32_t y = 0; y < 256; ++y) {
      if (space.feasible(static_cast<uint8_t>(x), static_cast<uint8_t>(y))) {
        work += index.pair_offsets[x * 256 + y + 1] - index.pair_offsets[x * 256 + y];
      }
    }
  }
  return work;
}

struct LexerChoice {
  std::optional<lexer::Tokenizer> subset;  // the lexer in use when present
  bool automatic = false;
  double compile_ms = 0;
};

LexerChoice choose_lexer(const lexer::Tokenizer& full, const CandidateSpace& space, size_t work,
                         bool suffix_trie) {
  const auto start = Clock::now();
  LexerChoice out;
  const bool force = util::switches::classify_force_subset_tokenizer();
  const uint64_t min_work = util::switches::classify_subset_min_split_work();
  const bool epsilon = full.has_epsilon_transitions();
  const bool automatic = epsilon && space.c < 64 && work >= min_work;
  if (force || automatic || (!epsilon && space.c < 64)) {
    const auto& exprs = full.exprs();
    auto list = std::make_shared<std::vector<lexer::Expr>>();
    for (uint32_t t : space.cand) {
      ZORVANE_ASSERT(exprs && t < exprs->size(), "missing terminal expression for terminal {}", t);
      list->push_back((*exprs)[t]);
    }
    lexer::Regex regex = automatic && suffix_trie ? lexer::build_regex_local_small_product(*list)
                                                  : lexer::build_regex_monolithic(*list);
    lexer::Tokenizer subset = std::move(regex).into_tokenizer(static_cast<uint32_t>(space.c), list);
    const bool smaller = automatic && subset.num_states() < full.num_states();
    const bool original = !force && !smaller && (epsilon || space.c >= 64);
    if (!original) out.subset = std::move(subset);
    out.automatic = smaller;
  }
  out.compile_ms = util::elapsed_ms(start);
  return out;
}

// A sample of at most four splits per feasible byte pair; selected when it
// already shows every candidate two-plus.
bool witness_probe(const CandidateSpace& space, const VocabAdjacentPairIndex& index, const TokenTable& tokens,
                   CandidatePrefixPowerset& powerset, uint32_t any_start, const SuffixSide& side,
                   const TerminalPathProbe* probe, size_t n) {
  const auto start = Clock::now();
  const uint64_t limit = util::switches::classify_witness_probe_limit();
  const uint64_t full = space.full_word();
  uint64_t found = 0;
  size_t checks = 0;
  bool selected = false;
  bool stop = false;
  for (uint32_t x = 0; x < 256 && !stop; ++x) {
    for (uint32_t y = 0; y < 256 && !stop; ++y) {
      if (!space.feasible(static_cast<uint8_t>(x), static_cast<uint8_t>(y))) continue;
      const uint32_t code = x * 256 + y;
      const uint32_t end = std::min<uint32_t>(index.pair_offsets[code + 1],
                                              index.pair_offsets[code] + kWitnessProbeEntriesPerPair);
      for (uint32_t e = index.pair_offsets[code]; e < end && !stop; ++e) {
        const uint32_t token = static_cast<uint32_t>(index.entries[e] >> 32);
        const uint32_t q = static_cast<uint32_t>(index.entries[e] & 0xFFFFFFFFu);
        ZORVANE_ASSERT(token < tokens.bytes.size() && q + 1 < tokens.bytes[token].size(),
                       "adjacent-pair entry out of range");
        const auto b = tokens.bytes[token];
        uint32_t config = any_start;
        for (size_t i = 0; i <= q && config != kDead; ++i) config = powerset.step(config, b[i]);
        if (config == kDead) continue;
        const uint64_t p = *powerset.matched(config);
        if (p == 0) continue;
        const uint64_t s = suffix_word(side, b.data() + q + 1, b.size() - q - 1);
        if (s == 0) continue;
        ++checks;
        for (uint64_t pm = p; pm != 0; pm &= pm - 1) {
          const size_t t1 = static_cast<size_t>(std::countr_zero(pm));
          if (t1 >= space.c) break;
          const uint64_t a = s & space.allowed_row(t1)[0];
          if ((a & full) != 0) found |= (a & full) | (uint64_t{1} << t1);
        }
        if (found == full) {
          selected = true;
          stop = true;
        } else if (checks >= limit) {
          stop = true;
        }
      }
    }
  }
  if (checks == 0) return false;
  if (probe) {
    lexer::BitSet bits(n);
    for (size_t i = 0; i < space.c; ++i) {
      if (selected || ((found >> i) & 1)) bits.set(space.cand[i]);
    }
    (*probe)(bits);
  }
  if (profile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][terminal_path_witness_probe] candidates={} checks={} found={} "
                           "selected={} ms={:.3f}\n",
                           space.c, checks, std::popcount(found), selected ? "true" : "false",
                           util::elapsed_ms(start))
                   .c_str(),
               stderr);
  }
  return selected;
}

// True when no feasible split has a viable suffix.
bool sparse_empty_suffix(const CandidateSpace& space, const VocabAdjacentPairIndex& index, const vocab::Vocab& vocab,
                         const TokenTable& tokens, const SuffixSide& side, size_t work) {
  const auto start = Clock::now();
  // Token bytes from the pair index, or from a view of the vocabulary.
  std::vector<std::span<const uint8_t>> entry_view;
  const bool indexed = util::switches::classify_indexed_entry_bytes();
  if (!indexed) {
    for (const auto& e : vocab.entries()) entry_view.emplace_back(e.bytes.data(), e.bytes.size());
  }
  bool viable = false;
  for_each_indexed_split(space, index, [&](uint32_t token, uint32_t q) {
    ZORVANE_ASSERT(indexed || token < entry_view.size(), "non-indexed sparse probe requires entry view");
    const auto b = indexed ? tokens.bytes[token] : entry_view[token];
    ZORVANE_ASSERT(q + 1 < b.size(), "adjacent-pair entry out of range");
    viable = suffix_word(side, b.data() + q + 1, b.size() - q - 1) != 0;
    return !viable;
  });
  if (viable) return false;
  if (profile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][terminal_path_sparse_empty_suffix] tokens={} candidates={} "
                           "total_splits={} feasible_splits={} ms={:.3f}\n",
                           tokens.bytes.size(), space.c, tokens.total_splits, work, util::elapsed_ms(start))
                   .c_str(),
               stderr);
  }
  return true;
}

}  // namespace

ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const lexer::Tokenizer& full,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollowMap* disallowed,
                                                                    const lexer::BitSet& candidates,
                                                                    const SharedClassifyBytesets& bs,
                                                                    const TerminalPathProbe* probe) {
  const auto total_start = Clock::now();
  const size_t n = candidates.len();
  if (candidates.is_empty()) return ExactTerminalPathTwoPlus::empty(n);
  const CandidateSpace space = make_space(candidates, disallowed, bs);
  const size_t w = space.w;

  std::shared_ptr<const VocabAdjacentPairIndex> index;
  if (util::switches::classify_pair_index()) index = vocab_adjacent_pair_index(vocab);
  const size_t work = index && space.c < 64 ? feasible_split_work(space, *index) : 0;
  const TokenTable tokens = token_table(vocab, index.get());

  // Tries prepared with the vocabulary, only for large ones; nothing is built here.
  std::shared_ptr<const VocabSuffixTrie> suffix_trie;
  std::shared_ptr<const VocabPrefixTrie> prefix_trie;
  if (index && w == 1 && index->total_splits >= kLargeVocabSplits) {
    if (!util::switches::disable_classify_prepared_suffix_trie()) suffix_trie = vocab.vocab_derived_cache_get_internal<VocabSuffixTrie>();
    if (util::switches::classify_prepared_prefix_trie()) prefix_trie = vocab.vocab_derived_cache_get_internal<VocabPrefixTrie>();
  }

  LexerChoice choice = choose_lexer(full, space, work, suffix_trie != nullptr);
  const auto analyze_start = Clock::now();
  const lexer::Tokenizer& lexer = choice.subset ? *choice.subset : full;
  const bool original = !choice.subset;
  std::vector<uint32_t> term_to_cand;
  if (original) {
    term_to_cand.assign(std::max<size_t>(n, full.num_terminals()), kNoCandidate);
    for (size_t i = 0; i < space.c; ++i) term_to_cand[space.cand[i]] = static_cast<uint32_t>(i);
  }
  CandidatePrefixPowerset powerset(lexer, w, original ? &term_to_cand : nullptr,
                                   original ? &bs.transitions_by_byte : nullptr);
  std::vector<uint32_t> starts;
  for (uint32_t q = 0; q < lexer.num_states(); ++q) {
    for (uint64_t t : lexer.possible_future_terminals(q).iter()) {
      if (!original || (t < term_to_cand.size() && term_to_cand[t] != kNoCandidate)) {
        starts.push_back(q);
        break;
      }
    }
  }
  const uint32_t any_start = powerset.intern(std::move(starts));
  const uint32_t restart_config =
      lexer.num_states() == 0 ? kDead : [&] {
        const auto closure = lexer.execute_from_state_end_only({}, 0);
        return powerset.intern(std::vector<uint32_t>(closure.begin(), closure.end()));
      }();

  // Prefix trie: every node's prefix through the powerset once.
  std::vector<uint32_t> prefix_configs;
  double prefix_ms = 0;
  if (prefix_trie) {
    const auto start = Clock::now();
    const size_t nodes = prefix_trie->parents.size();
    prefix_configs.assign(nodes, kDead);
    if (nodes > 0) prefix_configs[0] = any_start;
    for (size_t k = 1; k < nodes; ++k) {
      const uint32_t p = prefix_trie->parents[k];
      ZORVANE_ASSERT(p < nodes, "prefix trie parent out of range");
      prefix_configs[k] = powerset.step(prefix_configs[p], prefix_trie->labels[k]);
    }
    prefix_ms = util::elapsed_ms(start);
    if (profile_enabled()) {
      std::fputs(fmt::format("[zorvane/profile][terminal_path_prefix_trie] nodes={} splits={} execute_ms={:.3f}\n",
                             nodes, prefix_trie->split_nodes.size(), prefix_ms)
                     .c_str(),
                 stderr);
    }
  }
  std::optional<FlatView> flat;
  if (!original) flat = build_flat_view(lexer, w);
  SuffixSide side;
  side.powerset = &powerset;
  side.flat = flat ? &*flat : nullptr;
  side.restart = flat ? (lexer.num_states() == 0 ? kDead : 0u) : restart_config;

  const bool dump = util::switches::dump_terminal_path_witnesses_set();
  auto all_candidates = [&] {
    auto out = ExactTerminalPathTwoPlus::empty(n);
    for (uint32_t t : space.cand) out.two_plus.set(t);
    return out;
  };
  if (space.c < 64 && w == 1 && work >= kWitnessProbeMinWork && util::switches::classify_witness_probe_limit() != 0 &&
      !dump && index) {
    if (witness_probe(space, *index, tokens, powerset, any_start, side, probe, n)) return all_candidates();
  }
  const bool early_empty = util::switches::classify_early_empty_suffix();
  if (index && w == 1 && early_empty && original && !util::switches::disable_sparse_empty_suffix_probe() &&
      work * 16 < tokens.total_splits) {
    if (sparse_empty_suffix(space, *index, vocab, tokens, side, work)) return ExactTerminalPathTwoPlus::empty(n);
  }

  const auto suffix_start = Clock::now();
  SuffixResult suffix = compute_suffix_masks(SuffixInputs{space, tokens, index.get(), suffix_trie.get(), work,
                                                          !original, side});
  const double suffix_ms = util::elapsed_ms(suffix_start);
  auto print_line = [&](size_t split_checks, size_t allowed_pairs, size_t two_plus, double combine_ms) {
    if (!profile_enabled()) return;
    std::fputs(
        fmt::format("[zorvane/profile][terminal_path_candidate_dfa] tokens={} candidates={} states={} transitions={} "
                    "uses_original_tokenizer={} automatic_subset_tokenizer={} feasible_split_work={} "
                    "prefix_entries={} suffix_splits={} candidate_splits={} prefix_configs={} split_checks={} "
                    "allowed_pairs={} two_plus={} compile_ms={:.3f} trie_ms={:.3f} prefix_ms={:.3f} suffix_ms={:.3f} "
                    "combine_ms={:.3f} analyze_ms={:.3f} total_ms={:.3f}\n",
                    tokens.bytes.size(), space.c, lexer.num_states(), lexer.transition_count(),
                    original ? "true" : "false", choice.automatic ? "true" : "false", work, tokens.total_splits,
                    tokens.total_splits, suffix.stats.candidate_splits, powerset.config_count(), split_checks,
                    allowed_pairs, two_plus, choice.compile_ms, 0.0, prefix_ms, suffix_ms, combine_ms,
                    util::elapsed_ms(analyze_start), util::elapsed_ms(total_start))
            .c_str(),
        stderr);
  };
  if (!suffix.stats.any_viable && early_empty) {
    if (profile_enabled()) {
      std::fputs(fmt::format("[zorvane/profile][terminal_path_candidate_dfa] tokens={} candidates={} states={} "
                             "transitions={} prefix_entries={} suffix_splits={} candidate_splits={} prefix_configs={} "
                             "split_checks=0 allowed_pairs=0 two_plus=0 compile_ms={:.3f} trie_ms={:.3f} "
                             "prefix_ms={:.3f} suffix_ms={:.3f} combine_ms=0.000 analyze_ms={:.3f} total_ms={:.3f} "
                             "early_empty_suffix=true\n",
                             tokens.bytes.size(), space.c, lexer.num_states(), lexer.transition_count(),
                             tokens.split_offsets.back(), tokens.total_splits, suffix.stats.candidate_splits,
                             powerset.config_count(), choice.compile_ms, 0.0, prefix_ms, suffix_ms,
                             util::elapsed_ms(analyze_start), util::elapsed_ms(total_start))
                     .c_str(),
                 stderr);
    }
    return ExactTerminalPathTwoPlus::empty(n);
  }

  auto result = ExactTerminalPathTwoPlus::empty(n);
  const auto combine_start = Clock::now();
  CombineInputs combine_in{space,
                           tokens,
                           powerset,
                           any_start,
                           index.get(),
                           prefix_trie.get(),
                           prefix_trie ? &prefix_configs : nullptr,
                           side,
                           flat ? &*flat : nullptr,
                           dump ? &result : nullptr,
                           profile_enabled()};
  const CombineResult combined = combine_boundaries(combine_in, suffix);
  const double combine_ms = util::elapsed_ms(combine_start);
  for (size_t i = 0; i < space.c; ++i) {
    if ((combined.two_plus[i / 64] >> (i % 64)) & 1) result.two_plus.set(space.cand[i]);
  }
  print_line(combined.split_checks, combined.allowed_pairs, result.two_plus.count_ones(), combine_ms);
  return result;
}

}  // namespace zorvane::terminal_dwa::classify

// The combination of prefix and suffix results at every viable split, with
// the continuation runs that carry a second terminal completed inside the
// token on to later splits (see candidate_dfa_parts.hpp). Six forms differ in
// layout, parallelism and the shortcuts the suffix trie certifies; all give
// the same two-plus set.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>

#include "fmt/format.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/candidate_dfa_parts.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify::candidate_dfa {

size_t accumulate_terminal_path_boundaries(const uint64_t* prefix, const uint64_t* suffix, const CandidateSpace& space,
                                           uint64_t* two_plus, uint64_t* met, ExactTerminalPathTwoPlus* witnesses,
                                           uint32_t token_id, std::span<const uint8_t> token, size_t split_position) {
  const size_t w = space.w;
  std::fill_n(met, w, 0);
  size_t pairs = 0;
  for (size_t k = 0; k < w; ++k) {
    for (uint64_t pm = prefix[k]; pm != 0; pm &= pm - 1) {
      const size_t a = k * 64 + static_cast<size_t>(std::countr_zero(pm));
      if (a >= space.c) break;
      const uint64_t* row = space.allowed_row(a);
      bool hit = false;
      for (size_t i = 0; i < w; ++i) {
        const uint64_t h = suffix[i] & row[i];
        if (h == 0) continue;
        hit = true;
        met[i] |= h;
        two_plus[i] |= h;
        pairs += static_cast<size_t>(std::popcount(h));
        if (!witnesses) continue;
        for (uint64_t hm = h; hm != 0; hm &= hm - 1) {
          const size_t r = i * 64 + static_cast<size_t>(std::countr_zero(hm));
          witnesses->record_witness(token_id, token.data(), token.size(), split_position, space.cand[a],
                                    space.cand[r]);
        }
      }
      if (hit) two_plus[a / 64] |= uint64_t{1} << (a % 64);
    }
  }
  return pairs;
}

namespace {

bool profile_enabled() { return util::switches::profile_compile() || util::switches::profile_compile_summary(); }

// Up to 16 candidates: the union of allowed rows and the first terminals
// that meet a set, for every subset.
struct SmallMaskLut {
  std::vector<uint64_t> unions, hits;
  uint64_t mask = 0;

  SmallMaskLut(const CandidateSpace& space) {
    const size_t n = size_t{1} << space.c;
    mask = n - 1;
    unions.assign(n, 0);
    hits.assign(n, 0);
    for (size_t s = 1; s < n; ++s) {
      const size_t low = static_cast<size_t>(std::countr_zero(s));
      unions[s] = unions[s & (s - 1)] | space.allowed_row(low)[0];
      uint64_t h = 0;
      for (size_t j = 0; j < space.c; ++j) {
        if (space.allowed_row(j)[0] & s) h |= uint64_t{1} << j;
      }
      hits[s] = h;
    }
  }
};

// Single-word combination at one split; returns the second terminals met.
struct WordCombiner {
  const CandidateSpace& space;
  const SmallMaskLut* lut;
  ExactTerminalPathTwoPlus* witnesses;
  uint64_t two_plus = 0;
  size_t split_checks = 0;
  size_t allowed_pairs = 0;

  uint64_t combine(uint64_t p, uint64_t s, uint32_t token_id, std::span<const uint8_t> token, size_t q) {
    ++split_checks;
    if (witnesses) {
      uint64_t met = 0;
      allowed_pairs += accumulate_terminal_path_boundaries(&p, &s, space, &two_plus, &met, witnesses, token_id,
                                                           token, q + 1);
      return met;
    }
    if (lut) {
      const uint64_t pp = p & lut->mask;
      const uint64_t ss = s & lut->mask;
      const uint64_t t2 = ss & lut->unions[pp];
      two_plus |= t2 | (pp & lut->hits[ss]);
      allowed_pairs += static_cast<size_t>(std::popcount(t2));
      return t2;
    }
    uint64_t t2 = 0;
    for (uint64_t pm = p; pm != 0; pm &= pm - 1) {
      const size_t a = static_cast<size_t>(std::countr_zero(pm));
      if (a >= space.c) break;
      const uint64_t hit = s & space.allowed_row(a)[0];
      if (hit == 0) continue;
      two_plus |= hit | (uint64_t{1} << a);
      allowed_pairs += static_cast<size_t>(std::popcount(hit));
      t2 |= hit;
    }
    return t2;
  }
};

// Runs merged by state in a short list.
struct RunList {
  std::vector<std::pair<uint32_t, uint64_t>> runs;
  void clear() { runs.clear(); }
  bool empty() const { return runs.empty(); }
  void add(uint32_t s, uint64_t m) {
    for (auto& r : runs) {
      if (r.first == s) {
        r.second |= m;
        return;
      }
    }
    runs.emplace_back(s, m);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [s, m] : runs) f(s, m);
  }
};

}  // namespace

// One word per subset-lexer state, clearing only what was touched.
struct DenseWordContinuations {
  std::vector<uint64_t> words;
  std::vector<uint32_t> touched;

  explicit DenseWordContinuations(size_t states) : words(states, 0) {}
  void clear() {
    for (uint32_t s : touched) words[s] = 0;
    touched.clear();
  }
  bool empty() const { return touched.empty(); }
  void add(uint32_t s, uint64_t m) {
    if (words[s] == 0) touched.push_back(s);
    words[s] |= m;
  }
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t s : touched) f(s, words[s]);
  }
};

namespace {

struct DenseCounters {
  size_t entries = 0, max = 0, match_events = 0, match_bits = 0;
};

// The single-word token walk. `split_mask(q)` is the suffix word of the
// split at q to combine there (0: none); `prefix_of(q, config)` the prefix
// configuration after b[0..q] (the powerset stepped, or the prefix trie).
template <class Runs, class SplitMask, class PrefixMatched>
void walk_token_word(const SuffixSide& side, WordCombiner& comb, uint32_t token_id, std::span<const uint8_t> b,
                     size_t last, bool tracking, Runs& cur, Runs& next, SplitMask&& split_mask,
                     PrefixMatched&& prefix_matched, DenseCounters* counters) {
  cur.clear();
  for (size_t q = 0; q <= last; ++q) {
    bool prefix_dead = false;
    uint64_t p = prefix_matched(q, prefix_dead);
    if (prefix_dead && cur.empty()) return;
    if (tracking) {
      next.clear();
      size_t advanced = 0;
      cur.for_each([&](uint32_t s, uint64_t m) {
        ++advanced;
        const uint32_t t = side.advance(s, b[q]);
        if (t == kDead) return;
        const uint64_t meet = m & *side.matched(t);
        if (counters && meet != 0) {
          ++counters->match_events;
          counters->match_bits += static_cast<size_t>(std::popcount(meet));
        }
        p |= meet;
        const uint64_t keep = m & *side.future(t);
        if (keep != 0) next.add(t, keep);
      });
      if (counters) {
        counters->entries += advanced;
        counters->max = std::max(counters->max, advanced);
      }
    }
    const uint64_t s = split_mask(q);
    uint64_t t2 = 0;
    if (p != 0 && s != 0) t2 = comb.combine(p, s, token_id, b, q);
    if (tracking) {
      if (t2 != 0 && side.restart != kDead) next.add(side.restart, t2);
      std::swap(cur, next);
    }
  }
}

// The last feasible split of a token, or none.
std::optional<size_t> last_feasible(const CandidateSpace& space, std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  for (size_t q = b.size() - 1; q-- > 0;) {
    if (space.feasible(b[q], b[q + 1])) return q;
  }
  return std::nullopt;
}

}  // namespace

CombineResult combine_boundaries(const CombineInputs& in, SuffixResult& suffix) {
  const CandidateSpace& space = in.space;
  const TokenTable& tokens = in.tokens;
  const size_t w = space.w;
  CombineResult out;
  out.two_plus.assign(w, 0);
  const bool dump = in.witnesses != nullptr;

  // Prefix configuration after b[0..q] of token k, stepping `config` along.
  auto prefix_step = [&](size_t k, size_t q, uint32_t& config) {
    if (in.prefix_configs) {
      const size_t split = tokens.split_offsets[k] + q;
      ZORVANE_ASSERT(split < in.prefix_trie->split_nodes.size(), "split out of range of the prefix trie");
      const uint32_t node = in.prefix_trie->split_nodes[split];
      ZORVANE_ASSERT(node < in.prefix_configs->size(), "prefix trie node out of range");
      config = (*in.prefix_configs)[node];
    } else {
      config = in.powerset.step(config, tokens.bytes[k][q]);
    }
  };

  if (w > 1) {
    // Multi-word: runs in a list of (state, mask), always tracked.
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> cur, next;
    std::vector<uint64_t> p(w), met(w), keep(w);
    auto add = [&](std::vector<std::pair<uint32_t, std::vector<uint64_t>>>& list, uint32_t s, const uint64_t* m) {
      for (auto& r : list) {
        if (r.first == s) {
          for (size_t i = 0; i < w; ++i) r.second[i] |= m[i];
          return;
        }
      }
      list.emplace_back(s, std::vector<uint64_t>(m, m + w));
    };
    for (size_t k = 0; k < tokens.bytes.size(); ++k) {
      const auto b = tokens.bytes[k];
      const auto last = last_feasible(space, b);
      if (!last) continue;
      uint32_t config = in.any_start;
      cur.clear();
      for (size_t q = 0; q <= *last; ++q) {
        prefix_step(k, q, config);
        if (config == kDead && cur.empty()) break;
        if (config == kDead) {
          std::fill(p.begin(), p.end(), 0);
        } else {
          std::copy_n(in.powerset.matched(config), w, p.begin());
        }
        next.clear();
        for (const auto& [s, m] : cur) {
          const uint32_t t = in.side.advance(s, b[q]);
          if (t == kDead) continue;
          const uint64_t* matched = in.side.matched(t);
          const uint64_t* future = in.side.future(t);
          for (size_t i = 0; i < w; ++i) {
            p[i] |= m[i] & matched[i];
            keep[i] = m[i] & future[i];
          }
          if (any_bit(keep.data(), w)) add(next, t, keep.data());
        }
        const uint64_t* s = suffix.dense.data() + (tokens.split_offsets[k] + q) * w;
        if (any_bit(p.data(), w) && any_bit(s, w)) {
          ++out.split_checks;
          out.allowed_pairs += accumulate_terminal_path_boundaries(p.data(), s, space, out.two_plus.data(),
                                                                   met.data(), in.witnesses, tokens.ids[k], b, q + 1);
          if (any_bit(met.data(), w) && in.side.restart != kDead) add(next, in.side.restart, met.data());
        }
        std::swap(cur, next);
      }
    }
    return out;
  }

  // Single word from here on.
  const SuffixStats& st = suffix.stats;
  std::optional<SmallMaskLut> lut;
  if (space.c < 17 && !util::switches::classify_disable_small_mask_lut()) lut.emplace(space);
  WordCombiner comb{space, lut ? &*lut : nullptr, in.witnesses};

  // The sparse split list, built from the dense array when few splits are
  // viable.
  if (!suffix.sparse && in.pair_index && util::switches::classify_sparse_combine() && st.candidate_splits >= 1 &&
      st.candidate_splits * 32 < tokens.total_splits) {
    std::vector<SparseSplit> list;
    for_each_indexed_split(space, *in.pair_index, [&](uint32_t token, uint32_t q) {
      const uint64_t m = suffix.dense[tokens.split_offsets[token] + q];
      if (m != 0) list.push_back({token, q, m});
      return true;
    });
    if (list.size() >= 2) {
      std::sort(list.begin(), list.end(), [](const SparseSplit& a, const SparseSplit& b) {
        return a.token != b.token ? a.token < b.token : a.q < b.q;
      });
    }
    if (!list.empty()) suffix.sparse = std::move(list);
  }

  const bool per_token_certificate = util::switches::classify_per_token_boundary_certificate();
  if (per_token_certificate) {
    ZORVANE_ASSERT(!st.suffix_trie_ran || st.continuation_tokens.size() == tokens.bytes.size(),
                   "per-token certificate requires prepared suffix metadata");
  }
  auto tracking_for = [&](size_t k) {
    if (per_token_certificate && st.suffix_trie_ran) return st.continuation_tokens[k] != 0;
    return true;
  };
  const bool subset = in.flat != nullptr;
  const bool dense_switch = util::switches::classify_dense_word_continuations();
  const bool certified = st.suffix_trie_ran && st.internal_reset_completion_splits == 0 &&
                         util::switches::classify_single_boundary_certificate();
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));

  enum class Form { Sparse, General, Dense, SingleBoundary, Parallel };
  Form form;
  if (dump) {
    form = suffix.sparse ? Form::Sparse : (subset && dense_switch ? Form::Dense : Form::General);
  } else if (!subset) {
    form = suffix.sparse ? Form::Sparse : Form::General;
  } else if (suffix.sparse) {
    form = Form::Sparse;
  } else if (util::switches::classify_parallel_combine() && threads >= 2 && tokens.bytes.size() >= 256) {
    form = Form::Parallel;
  } else if (certified) {
    form = Form::SingleBoundary;
  } else {
    form = dense_switch ? Form::Dense : Form::General;
  }
  if (form == Form::SingleBoundary && profile_enabled()) {
    std::fputs("[zorvane/profile][terminal_path_single_boundary_certificate] certified=true\n", stderr);
  }

  const auto start = std::chrono::steady_clock::now();
  auto matched_after = [&](size_t k) {
    return [&, k, config = in.any_start](size_t q, bool& dead) mutable {
      prefix_step(k, q, config);
      dead = config == kDead;
      return dead ? uint64_t{0} : *in.powerset.matched(config);
    };
  };

  switch (form) {
    case Form::Sparse: {
      const auto& list = *suffix.sparse;
      RunList cur, next;
      size_t groups = 0;
      for (size_t i = 0; i < list.size();) {
        size_t j = i;
        while (j < list.size() && list[j].token == list[i].token) ++j;
        ZORVANE_ASSERT(j > i, "non-empty sparse split group");
        ++groups;
        const size_t k = list[i].token;
        size_t at = i;
        walk_token_word(
            in.side, comb, tokens.ids[k], tokens.bytes[k], list[j - 1].q, tracking_for(k), cur, next,
            [&](size_t q) {
              while (at < j && list[at].q < q) ++at;
              return at < j && list[at].q == q ? list[at].mask : uint64_t{0};
            },
            matched_after(k), nullptr);
        i = j;
      }
      if (profile_enabled()) {
        std::fputs(fmt::format("[zorvane/profile][terminal_path_sparse_combine] viable_splits={} tokens={} "
                               "split_checks={} allowed_pairs={} ms={:.3f}\n",
                               list.size(), groups, comb.split_checks, comb.allowed_pairs, util::elapsed_ms(start))
                       .c_str(),
                   stderr);
      }
      break;
    }
    case Form::General:
    case Form::SingleBoundary: {
      RunList cur, next;
      const bool runs = form == Form::General;
      for (size_t k = 0; k < tokens.bytes.size(); ++k) {
        const auto last = last_feasible(space, tokens.bytes[k]);
        if (!last) continue;
        walk_token_word(
            in.side, comb, tokens.ids[k], tokens.bytes[k], *last, runs && tracking_for(k), cur, next,
            [&](size_t q) { return suffix.dense[tokens.split_offsets[k] + q]; }, matched_after(k), nullptr);
      }
      break;
    }
    case Form::Dense: {
      const size_t states = in.flat->table.size() / 256;
      DenseWordContinuations cur(states), next(states);
      DenseCounters counters;
      for (size_t k = 0; k < tokens.bytes.size(); ++k) {
        const auto last = last_feasible(space, tokens.bytes[k]);
        if (!last) continue;
        walk_token_word(
            in.side, comb, tokens.ids[k], tokens.bytes[k], *last, true, cur, next,
            [&](size_t q) { return suffix.dense[tokens.split_offsets[k] + q]; }, matched_after(k), &counters);
      }
      if (profile_enabled()) {
        std::fputs(fmt::format("[zorvane/profile][terminal_path_dense_continuations] states={} entries={} max={} "
                               "match_events={} match_bits={}\n",
                               states, counters.entries, counters.max, counters.match_events, counters.match_bits)
                       .c_str(),
                   stderr);
      }
      break;
    }
    case Form::Parallel: {
      // Prefix words first, sequentially (the powerset is not shared), then
      // tokens in parallel over the flat view.
      std::vector<uint64_t> prefix(tokens.total_splits, 0);
      for (size_t k = 0; k < tokens.bytes.size(); ++k) {
        const auto b = tokens.bytes[k];
        const auto last = last_feasible(space, b);
        if (!last) continue;
        uint32_t config = in.any_start;
        for (size_t q = 0; q <= *last; ++q) {
          config = in.powerset.step(config, b[q]);
          if (config == kDead) break;
          prefix[tokens.split_offsets[k] + q] = *in.powerset.matched(config);
        }
      }
      const size_t states = in.flat->table.size() / 256;
      const size_t n = tokens.bytes.size();
      const size_t chunk = std::max<size_t>((n + 4 * threads - 1) / (4 * threads), 64);
      const size_t chunks = (n + chunk - 1) / chunk;
      std::vector<WordCombiner> parts(chunks, WordCombiner{space, comb.lut, nullptr});
      tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        DenseWordContinuations cur(states), next(states);
        for (size_t k = c * chunk; k < std::min(n, (c + 1) * chunk); ++k) {
          const auto last = last_feasible(space, tokens.bytes[k]);
          if (!last) continue;
          walk_token_word(
              in.side, parts[c], tokens.ids[k], tokens.bytes[k], *last, tracking_for(k), cur, next,
              [&](size_t q) { return suffix.dense[tokens.split_offsets[k] + q]; },
              [&](size_t q, bool& dead) {
                dead = false;  // a dead prefix still lets runs go on
                return prefix[tokens.split_offsets[k] + q];
              },
              nullptr);
        }
      });
      for (const auto& part : parts) {
        comb.two_plus |= part.two_plus;
        comb.split_checks += part.split_checks;
        comb.allowed_pairs += part.allowed_pairs;
      }
      break;
    }
  }
  out.two_plus[0] = comb.two_plus;
  out.split_checks = comb.split_checks;
  out.allowed_pairs = comb.allowed_pairs;
  return out;
}

}  // namespace zorvane::terminal_dwa::classify::candidate_dfa

#include "zorvane/terminal_dwa/classify/candidate_dfa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <map>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

constexpr uint32_t kDead = 0xFFFFFFFFu;
constexpr uint32_t kUnknown = 0xFFFFFFFEu;
constexpr uint32_t kNoCandidate = 0xFFFFFFFFu;

// The powerset of the lexer restricted to candidate-live states, built
// lazily: configurations (sorted state lists) get dense ids in creation
// order; each carries its matched and possible-future candidate masks.
class CandidatePowerset {
 public:
  CandidatePowerset(const lexer::Tokenizer& tok, const std::vector<uint32_t>& term_to_cand, size_t words)
      : tok_(tok), term_to_cand_(term_to_cand), w_(words) {}

  size_t words() const { return w_; }
  size_t config_count() const { return configs_.size(); }
  const uint64_t* matched(uint32_t id) const { return matched_.data() + size_t{id} * w_; }
  const uint64_t* future(uint32_t id) const { return future_.data() + size_t{id} * w_; }

  // Interns the live members of `states`; kDead when none is live.
  uint32_t intern(std::span<const uint32_t> states) {
    std::vector<uint32_t> list;
    for (uint32_t s : states) {
      if (live(s)) list.push_back(s);
    }
    if (list.empty()) return kDead;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    auto [it, fresh] = index_.emplace(list, static_cast<uint32_t>(configs_.size()));
    if (!fresh) return it->second;
    const uint32_t id = it->second;
    matched_.resize(matched_.size() + w_, 0);
    future_.resize(future_.size() + w_, 0);
    for (uint32_t s : list) {
      add_candidates(matched_.data() + size_t{id} * w_, tok_.matched_terminal_bitset(s));
      add_candidates(future_.data() + size_t{id} * w_, tok_.possible_future_terminals(s));
    }
    configs_.push_back(std::move(list));
    trans_.resize(trans_.size() + 256, kUnknown);
    return id;
  }

  uint32_t step(uint32_t id, uint8_t byte) {
    if (id == kDead) return kDead;
    uint32_t& slot = trans_[size_t{id} * 256 + byte];
    if (slot != kUnknown) return slot;
    const auto next = tok_.step_all(configs_[id], byte);
    const uint32_t target = intern(next);
    trans_[size_t{id} * 256 + byte] = target;  // `slot` may dangle after intern grew the table
    return target;
  }

 private:
  void add_candidates(uint64_t* row, const lexer::BitSet& terms) const {
    for (uint64_t t : terms.iter()) {
      if (t >= term_to_cand_.size()) break;
      const uint32_t c = term_to_cand_[t];
      if (c != kNoCandidate) row[c / 64] |= uint64_t{1} << (c % 64);
    }
  }
  bool live(uint32_t s) {
    if (s < live_cache_.size() && live_cache_[s] != 2) return live_cache_[s] == 1;
    // The lexer's futures are what further bytes can still complete, so a
    // state that only matches a candidate has none: both sets count.
    bool any = false;
    for (const lexer::BitSet* terms : {&tok_.possible_future_terminals(s), &tok_.matched_terminal_bitset(s)}) {
      for (uint64_t t : terms->iter()) {
        if (t >= term_to_cand_.size()) break;
        if (term_to_cand_[t] != kNoCandidate) {
          any = true;
          break;
        }
      }
    }
    if (s < (1u << 24)) {
      if (s >= live_cache_.size()) live_cache_.resize(size_t{s} + 1, 2);
      live_cache_[s] = any ? 1 : 0;
    }
    return any;
  }

  const lexer::Tokenizer& tok_;
  const std::vector<uint32_t>& term_to_cand_;
  size_t w_;
  std::vector<std::vector<uint32_t>> configs_;
  std::map<std::vector<uint32_t>, uint32_t> index_;
  std::vector<uint64_t> matched_, future_;
  std::vector<uint32_t> trans_;
  std::vector<uint8_t> live_cache_;  // 0 dead, 1 live, 2 unknown
};

bool any_bit(const uint64_t* m, size_t w) {
  for (size_t i = 0; i < w; ++i) {
    if (m[i] != 0) return true;
  }
  return false;
}

}  // namespace

ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const lexer::Tokenizer& tok,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollowMap* disallowed,
                                                                    const lexer::BitSet& candidates,
                                                                    const SharedClassifyBytesets& bs,
                                                                    const TerminalPathProbe*) {
  const auto start = std::chrono::steady_clock::now();
  const size_t n = candidates.len();
  std::vector<uint32_t> cand;
  for (uint64_t t : candidates.iter()) cand.push_back(static_cast<uint32_t>(t));
  if (cand.empty()) return ExactTerminalPathTwoPlus::empty(n);
  const size_t c_count = cand.size();
  const size_t w = (c_count + 63) / 64;
  std::vector<uint32_t> term_to_cand(std::max<size_t>(n, tok.num_terminals()), kNoCandidate);
  for (size_t i = 0; i < c_count; ++i) term_to_cand[cand[i]] = static_cast<uint32_t>(i);

  // Allowed matrix in candidate space, and the feasible boundary byte pairs.
  std::vector<uint64_t> allowed(c_count * w, 0);
  std::array<lexer::U8Set, 256> feasible{};
  for (size_t i = 0; i < c_count; ++i) {
    lexer::U8Set follow_first;
    for (size_t j = 0; j < c_count; ++j) {
      if (!follow_allowed(disallowed, cand[i], cand[j])) continue;
      allowed[i * w + j / 64] |= uint64_t{1} << (j % 64);
      if (cand[j] < bs.first_bytes.size()) follow_first.union_with(bs.first_bytes[cand[j]]);
    }
    if (cand[i] >= bs.last_bytes.size()) continue;
    for (uint8_t x : bs.last_bytes[cand[i]]) feasible[x].union_with(follow_first);
  }

  CandidatePowerset ps(tok, term_to_cand, w);
  std::vector<uint32_t> all_states;
  for (uint32_t s = 0; s < tok.num_states(); ++s) all_states.push_back(s);
  const uint32_t any_start = ps.intern(tok.epsilon_closure_states(all_states));
  const uint32_t restart = tok.num_states() == 0 ? kDead : ps.intern(tok.execute_from_state_end_only({}, 0));

  std::vector<uint64_t> two_plus(w, 0), p_mask(w), s_mask(w), g_mask(w), scratch(w);
  std::vector<std::vector<uint64_t>> cand_witness_dummy;
  ExactTerminalPathTwoPlus result = ExactTerminalPathTwoPlus::empty(n);
  struct Run {
    uint32_t config;
    std::vector<uint64_t> mask;
  };
  std::vector<Run> runs, next_runs;
  auto merge_run = [w](std::vector<Run>& list, uint32_t config, const uint64_t* mask) {
    for (auto& r : list) {
      if (r.config == config) {
        for (size_t i = 0; i < w; ++i) r.mask[i] |= mask[i];
        return;
      }
    }
    list.push_back({config, std::vector<uint64_t>(mask, mask + w)});
  };
  // Candidates the bytes complete at some point, or are still inside at the
  // end, lexed from the initial configuration.
  auto suffix_mask = [&](const uint8_t* b, size_t len) {
    std::fill(s_mask.begin(), s_mask.end(), 0);
    uint32_t cfg = restart;
    for (size_t i = 0; i < len; ++i) {
      if (cfg == kDead || !any_bit(ps.future(cfg), w)) return;
      cfg = ps.step(cfg, b[i]);
      if (cfg == kDead) return;
      for (size_t k = 0; k < w; ++k) s_mask[k] |= ps.matched(cfg)[k];
    }
    if (cfg != kDead) {
      for (size_t k = 0; k < w; ++k) s_mask[k] |= ps.future(cfg)[k];
    }
  };

  size_t candidate_splits = 0, split_checks = 0, allowed_pairs = 0, total_splits = 0;
  for (const auto& entry : vocab.entries()) {
    const uint8_t* b = entry.bytes.data();
    const size_t len = entry.bytes.size();
    if (len < 2) continue;
    total_splits += len - 1;
    size_t last = len;  // the last feasible split, or len when none
    for (size_t q = len - 1; q-- > 0;) {
      if (feasible[b[q]].contains(b[q + 1])) {
        last = q;
        break;
      }
    }
    if (last == len) continue;
    uint32_t prefix = any_start;
    runs.clear();
    for (size_t q = 0; q <= last; ++q) {
      if (prefix == kDead && runs.empty()) break;
      prefix = ps.step(prefix, b[q]);
      std::fill(p_mask.begin(), p_mask.end(), 0);
      if (prefix != kDead) std::copy(ps.matched(prefix), ps.matched(prefix) + w, p_mask.begin());
      // Continuation runs: second terminals that began at an earlier
      // boundary and complete here become first terminals of this split.
      next_runs.clear();
      for (auto& r : runs) {
        const uint32_t cfg = ps.step(r.config, b[q]);
        if (cfg == kDead) continue;
        bool keep = false;
        for (size_t k = 0; k < w; ++k) {
          p_mask[k] |= r.mask[k] & ps.matched(cfg)[k];
          scratch[k] = r.mask[k] & ps.future(cfg)[k];
          keep = keep || scratch[k] != 0;
        }
        if (keep) merge_run(next_runs, cfg, scratch.data());
      }
      std::swap(runs, next_runs);
      if (!feasible[b[q]].contains(b[q + 1]) || !any_bit(p_mask.data(), w)) continue;
      ++candidate_splits;
      suffix_mask(b + q + 1, len - q - 1);
      if (!any_bit(s_mask.data(), w)) continue;
      ++split_checks;
      std::fill(g_mask.begin(), g_mask.end(), 0);
      for (size_t k = 0; k < w; ++k) {
        for (uint64_t pm = p_mask[k]; pm != 0; pm &= pm - 1) {
          const size_t a = k * 64 + std::countr_zero(pm);
          bool hit = false;
          for (size_t i = 0; i < w; ++i) {
            const uint64_t h = s_mask[i] & allowed[a * w + i];
            if (h == 0) continue;
            hit = true;
            g_mask[i] |= h;
            two_plus[i] |= h;
            allowed_pairs += std::popcount(h);
            for (uint64_t hm = h; hm != 0; hm &= hm - 1) {
              const size_t r = i * 64 + std::countr_zero(hm);
              result.record_witness(entry.id, b, len, q + 1, cand[a], cand[r]);
            }
          }
          if (hit) two_plus[a / 64] |= uint64_t{1} << (a % 64);
        }
      }
      if (any_bit(g_mask.data(), w) && restart != kDead) merge_run(runs, restart, g_mask.data());
    }
  }
  for (size_t i = 0; i < c_count; ++i) {
    if ((two_plus[i / 64] >> (i % 64)) & 1) result.two_plus.set(cand[i]);
  }
  if (util::switches::profile_compile() || util::switches::profile_compile_summary()) {
    const double ms = util::elapsed_ms(start);
    util::ProfileLine("terminal_path_candidate_dfa")
        .kv("tokens", vocab.entries().size())
        .kv("candidates", c_count)
        .kv("states", tok.num_states())
        .kv("transitions", tok.transition_count())
        .kv("uses_original_tokenizer", "true")
        .kv("automatic_subset_tokenizer", "false")
        .kv("feasible_split_work", 0)
        .kv("prefix_entries", total_splits)
        .kv("suffix_splits", total_splits)
        .kv("candidate_splits", candidate_splits)
        .kv("prefix_configs", ps.config_count())
        .kv("split_checks", split_checks)
        .kv("allowed_pairs", allowed_pairs)
        .kv("two_plus", result.two_plus.count_ones())
        .ms("compile_ms", 0)
        .ms("trie_ms", 0)
        .ms("prefix_ms", 0)
        .ms("suffix_ms", 0)
        .ms("combine_ms", ms)
        .ms("analyze_ms", ms)
        .ms("total_ms", ms)
        .emit();
  }
  return result;
}

}  // namespace zorvane::terminal_dwa::classify

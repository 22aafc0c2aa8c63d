#include "zorvane/terminal_dwa/classify/l2p_boundary_filter.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/exact_boundary.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

std::string trim_lower(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out = s.substr(b, e - b);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::shared_ptr<const ActiveL2pRouteSetup> build_route_setup(const SharedClassifyBytesets& bs,
                                                              const lexer::Tokenizer& tok,
                                                              const lexer::BitSet& active,
                                                              std::shared_ptr<const DisallowedFollowMap> disallowed) {
  const auto start = std::chrono::steady_clock::now();
  auto setup = std::make_shared<ActiveL2pRouteSetup>();
  setup->disallowed = disallowed;
  const uint32_t n = bs.num_states;
  const size_t t_count = bs.terminal_bytes.size();
  const auto aw = active.words();
  const size_t w = std::min(bs.words_per_terminal_set, aw.size());
  const uint64_t active_count = active.count_ones();
  const bool half = active_count >= t_count - t_count / 2;
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t first = bs.first_future_terminal[s];
    if (half && first != kNone && active.contains(first)) {
      setup->start_states.push_back(s);
      continue;
    }
    ++setup->start_full_checks;
    if (words_meet(bs.future_row(s), aw.data(), w)) setup->start_states.push_back(s);
  }
  const double start_states_ms = util::elapsed_ms(start);

  const auto pairs_start = std::chrono::steady_clock::now();
  lexer::U8Set active_first;
  for (uint64_t a : active.iter()) {
    if (a >= t_count) break;
    for (uint8_t b : bs.terminal_bytes[a]) setup->active_bytes[b] = true;
    active_first.union_with(bs.first_bytes[a]);
  }
  if (n > 0 && words_meet(bs.future_row(0), aw.data(), w)) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t t = bs.dense_transitions[size_t{b} * n];
      if (t == kNone || t >= n) continue;
      if (words_meet(bs.future_row(t), aw.data(), w) || !tok.matched_terminal_bitset(t).is_disjoint(active)) {
        setup->reset_first_bytes[b] = true;
      }
    }
  }
  std::map<std::vector<uint64_t>, lexer::U8Set> follow_memo;
  lexer::U8Set unrestricted_last;
  for (uint64_t a : active.iter()) {
    if (a >= t_count || bs.last_bytes[a].is_empty()) continue;
    const lexer::BitSet* d = nullptr;
    if (disallowed) {
      if (auto it = disallowed->find(static_cast<uint32_t>(a)); it != disallowed->end() && !it->second.is_empty()) {
        d = &it->second;
      }
    }
    if (d == nullptr) {
      unrestricted_last.union_with(bs.last_bytes[a]);
      continue;
    }
    const std::vector<uint64_t> key(d->words().begin(), d->words().end());
    auto [it, fresh] = follow_memo.emplace(key, lexer::U8Set());
    if (fresh) {
      for (uint64_t k : active.iter()) {
        if (k < t_count && !d->contains(k)) it->second.union_with(bs.first_bytes[k]);
      }
    }
    for (uint8_t x : bs.last_bytes[a]) setup->boundary_pairs[x].union_with(it->second);
  }
  for (uint8_t x : unrestricted_last) setup->boundary_pairs[x].union_with(active_first);
  for (size_t x = 0; x < 256; ++x) setup->boundary_pair_matrix[x] = setup->boundary_pairs[x].words();
  if (compile_profile_enabled()) {
    util::ProfileLine("l2p_route_setup")
        .kv("active", active_count)
        .kv("starts", setup->start_states.size())
        .kv("start_full_checks", setup->start_full_checks)
        .ms("start_states_ms", start_states_ms)
        .ms("boundary_pairs_ms", util::elapsed_ms(pairs_start))
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return setup;
}

}  // namespace

ExactL2pBoundaryFilterMode parse_exact_l2p_boundary_filter_mode(const std::optional<std::string>& value) {
  if (!value) return ExactL2pBoundaryFilterMode::Auto;
  const std::string v = trim_lower(*value);
  if (v.empty() || v == "auto") return ExactL2pBoundaryFilterMode::Auto;
  if (v == "1" || v == "true" || v == "on" || v == "yes") return ExactL2pBoundaryFilterMode::On;
  if (v == "0" || v == "false" || v == "off" || v == "no") return ExactL2pBoundaryFilterMode::Off;
  invariant::fail_internal_invariant_fmt("invalid {} value `{}`; expected auto, 1/true/on, or 0/false/off",
                                         util::switches::names::exact_l2p_boundary_filter, v);
}

ExactL2pBoundaryFilterMode exact_l2p_boundary_filter_mode() {
  return parse_exact_l2p_boundary_filter_mode(util::switches::exact_l2p_boundary_filter());
}

std::shared_ptr<const ActiveL2pRouteSetup> active_l2p_route_setup(
    const SharedClassifyBytesets& bs, const lexer::Tokenizer& tok, const lexer::BitSet& active,
    std::shared_ptr<const DisallowedFollowMap> disallowed) {
  SharedClassifyBytesets::RouteKey key{active, disallowed};
  {
    std::lock_guard<std::mutex> lock(bs.route_mutex);
    if (auto it = bs.active_l2p_route_setups.find(key); it != bs.active_l2p_route_setups.end()) return it->second;
  }
  auto setup = build_route_setup(bs, tok, active, disallowed);
  std::lock_guard<std::mutex> lock(bs.route_mutex);
  auto [it, fresh] = bs.active_l2p_route_setups.emplace(std::move(key), setup);
  return it->second;  // a setup inserted meanwhile by another thread wins
}

L2pVocabBoundarySplit split_vocab_for_active_l2p_terminals(const lexer::Tokenizer& tok, const vocab::Vocab& vocab,
                                                           std::shared_ptr<const DisallowedFollowMap> disallowed,
                                                           uint32_t t_count, const std::vector<bool>& flags,
                                                           ClassifyBytesetsSlot* slot) {
  return split_vocab_for_active_l2p_terminals_with_mode(tok, vocab, std::move(disallowed), t_count, flags, slot,
                                                        exact_l2p_boundary_filter_mode());
}

L2pVocabBoundarySplit split_vocab_for_active_l2p_terminals_with_mode(
    const lexer::Tokenizer& tok, const vocab::Vocab& vocab, std::shared_ptr<const DisallowedFollowMap> disallowed,
    uint32_t t_count, const std::vector<bool>& flags, ClassifyBytesetsSlot* slot, ExactL2pBoundaryFilterMode mode) {
  const auto start = std::chrono::steady_clock::now();
  const auto bs = classify_bytesets_from(tok, t_count, slot);
  lexer::BitSet active(t_count);
  for (uint32_t t = 0; t < t_count && t < flags.size(); ++t) {
    if (flags[t]) active.set(t);
  }
  const auto setup_start = std::chrono::steady_clock::now();
  const auto setup = active_l2p_route_setup(*bs, tok, active, disallowed);
  const double setup_ms = util::elapsed_ms(setup_start);

  const auto scan_start = std::chrono::steady_clock::now();
  L2pVocabBoundarySplit out;
  std::vector<uint32_t> candidate_ids, scan_single;
  std::vector<std::span<const uint8_t>> candidate_bytes;
  for (const auto& e : vocab.entries()) {
    const auto& t = e.bytes;
    if (t.empty()) {
      ++out.irrelevant_count;
      continue;
    }
    bool touches = setup->active_bytes[t[0]];
    bool candidate = false;
    for (size_t i = 1; i < t.size() && !candidate; ++i) {
      if (setup->is_boundary_pair(t[i - 1], t[i])) {
        candidate = true;
      } else {
        touches = touches || setup->active_bytes[t[i]];
      }
    }
    if (candidate) {
      candidate_ids.push_back(e.id);
      candidate_bytes.push_back(t);
    } else if (touches) {
      scan_single.push_back(e.id);
    } else {
      ++out.irrelevant_count;
    }
  }
  out.adjacent_candidates = candidate_ids.size();
  const double scan_ms = util::elapsed_ms(scan_start);

  const uint64_t starts = setup->start_states.size();
  const uint64_t work = starts != 0 && candidate_ids.size() > std::numeric_limits<uint64_t>::max() / starts
                            ? std::numeric_limits<uint64_t>::max()
                            : candidate_ids.size() * starts;
  bool exact = false;
  switch (mode) {
    case ExactL2pBoundaryFilterMode::On:
      exact = true;
      break;
    case ExactL2pBoundaryFilterMode::Off:
      break;
    case ExactL2pBoundaryFilterMode::Auto:
      exact = candidate_ids.size() >= util::switches::exact_l2p_boundary_filter_min_candidates() &&
              work <= util::switches::exact_l2p_boundary_filter_work_limit();
      break;
  }
  if (util::switches::profile_exact_l2p_boundary_filter()) {
    util::ProfileLine("exact_l2p_boundary_filter")
        .kv("vocab_tokens", vocab.entries().size())
        .kv("active_terminals", active.count_ones())
        .kv("active_start_states", starts)
        .kv("adjacent_candidates", candidate_ids.size())
        .kv("estimated_work", work)
        .kv("enabled", exact ? "true" : "false")
        .emit();
  }
  const auto exact_start = std::chrono::steady_clock::now();
  ExactBoundaryBatchStats stats;
  std::vector<bool> flags_exact;
  if (exact) {
    flags_exact = tokens_have_exact_active_l2p_boundary(tok, *bs, setup->start_states, setup->reset_first_bytes,
                                                        active, disallowed.get(), candidate_bytes, &stats);
  }
  const double exact_ms = util::elapsed_ms(exact_start);

  const auto finalize_start = std::chrono::steady_clock::now();
  std::vector<uint32_t> late_single;
  for (size_t i = 0; i < candidate_ids.size(); ++i) {
    if (!exact || flags_exact[i]) {
      out.boundary_tokens.push_back(candidate_ids[i]);
      continue;
    }
    const auto t = candidate_bytes[i];
    if (std::any_of(t.begin(), t.end(), [&](uint8_t b) { return setup->active_bytes[b]; })) {
      late_single.push_back(candidate_ids[i]);
    } else {
      ++out.irrelevant_count;
    }
  }
  std::merge(scan_single.begin(), scan_single.end(), late_single.begin(), late_single.end(),
             std::back_inserter(out.single_tokens));
  out.boundary_count = out.boundary_tokens.size();
  out.single_count = out.single_tokens.size();
  if (compile_profile_enabled()) {
    util::ProfileLine("l2p_vocab_route")
        .kv("tokens", vocab.entries().size())
        .kv("active", active.count_ones())
        .kv("starts", starts)
        .kv("adjacent", candidate_ids.size())
        .kv("exact_viable", exact ? stats.selected : 0)
        .ms("setup_ms", setup_ms)
        .ms("pairs_ms", 0)
        .ms("scan_ms", scan_ms)
        .ms("exact_prefilter_ms", stats.prefilter_ms)
        .ms("exact_batch_ms", stats.batch_ms)
        .ms("exact_ms", exact_ms)
        .ms("finalize_ms", util::elapsed_ms(finalize_start))
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return out;
}

vocab::Vocab L2pVocabBoundarySplit::boundary_vocab(const vocab::Vocab& vocab) const {
  std::vector<vocab::TokenBytes> pairs;
  size_t next = 0;
  for (const auto& e : vocab.entries()) {
    if (next < boundary_tokens.size() && boundary_tokens[next] == e.id) {
      pairs.push_back({e.id, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end())});
      ++next;
    }
  }
  return vocab::Vocab::new_(std::move(pairs));
}

}  // namespace zorvane::terminal_dwa::classify

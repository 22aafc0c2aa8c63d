#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/identity_probe.hpp"

#include <chrono>

#include <absl/container/flat_hash_set.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

constexpr size_t kProbeMinStates = 64;
constexpr size_t kProbeMaxTokens = 64;
constexpr size_t kProbeMinWork = 8192;
constexpr size_t kProbeMinViewStates = 512;
constexpr size_t kProbeStates = 16;

using ProbeClock = std::chrono::steady_clock;

// Walks `bytes` from `s`, calling `visit(state)` for every state reached and
// `use(state, byte)` before each step; stops at the first missing transition.
template <class Visit, class Use>
void walk_bytes(const TokenizerView& view, size_t s, std::string_view bytes, Visit visit, Use use) {
  const size_t n = view.states.size();
  const auto& table = *view.transitions;
  for (char ch : bytes) {
    const uint8_t b = static_cast<uint8_t>(ch);
    use(s, b);
    const uint32_t t = table[s * 256 + b];
    if (t == kNoTransition) return;
    if (t >= n) invariant::fail_internal_invariant("probe view transition outside the view");
    s = t;
    visit(s);
  }
}

}  // namespace

std::pair<TokenizerView, std::vector<size_t>> finite_token_probe_view(const TokenizerView& view,
                                                                      std::span<const std::string_view> tokens,
                                                                      std::span<const size_t> probe_states) {
  const size_t n = view.states.size();
  std::vector<uint8_t> marked(n, 0);
  std::vector<lexer::U8Set> used(n);
  std::vector<size_t> finite;
  auto visit = [&](size_t s) {
    if (!marked[s]) {
      marked[s] = 1;
      finite.push_back(s);
    }
  };
  auto use = [&](size_t s, uint8_t b) { used[s].insert(b); };
  visit(view.start);
  for (size_t q : probe_states) {
    visit(q);
    for (auto t : tokens) walk_bytes(view, q, t, visit, use);
  }
  for (auto t : tokens) {
    for (size_t i = 0; i < t.size(); ++i) walk_bytes(view, view.start, t.substr(i), visit, use);
  }
  std::sort(finite.begin(), finite.end());
  std::vector<uint32_t> compact(n, kNoTransition);
  for (size_t k = 0; k < finite.size(); ++k) compact[finite[k]] = static_cast<uint32_t>(k);
  TokenizerView out;
  std::vector<uint32_t> table(finite.size() * 256, kNoTransition);
  const auto& raw = *view.transitions;
  for (size_t k = 0; k < finite.size(); ++k) {
    const size_t s = finite[k];
    out.states.push_back(view.states[s]);
    for (uint8_t b : used[s]) {
      const uint32_t t = raw[s * 256 + b];
      if (t != kNoTransition) table[k * 256 + b] = compact[t];
    }
  }
  out.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(table));
  out.start = compact[view.start];
  std::vector<size_t> mapped;
  for (size_t q : probe_states) mapped.push_back(compact[q]);
  return {std::move(out), std::move(mapped)};
}

bool token_signatures_are_pairwise_distinct(std::span<const uint64_t> signatures) {
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(signatures.size());
  for (uint64_t s : signatures) {
    if (!seen.insert(s).second) return false;
  }
  return true;
}

std::optional<std::pair<std::set<std::vector<size_t>>, double>> try_pre_dfa_singleton_identity_probe(
    const TokenizerView& view, std::span<const std::string_view> tokens, std::span<const size_t> initial_states,
    const DisallowedFollows& disallowed_follows, std::optional<GroupFilter> group_filter, bool profiling) {
  const size_t n_states = initial_states.size();
  const size_t n_tokens = tokens.size();
  if (n_states < kProbeMinStates || n_tokens < 1 || n_tokens > kProbeMaxTokens ||
      n_tokens * n_states < kProbeMinWork || view.states.size() < kProbeMinViewStates) {
    return std::nullopt;
  }
  const auto total_start = ProbeClock::now();
  lexer::U8Set bytes;
  for (auto t : tokens) {
    for (char ch : t) bytes.insert(static_cast<uint8_t>(ch));
  }
  std::vector<size_t> probe = raw_states_by_transition_diversity(*view.transitions, bytes, initial_states);
  probe.resize(std::min(probe.size(), kProbeStates));
  const double state_order_ms = util::elapsed_ms(total_start);

  const auto view_start = ProbeClock::now();
  auto [probe_view, probe_states] = finite_token_probe_view(view, tokens, probe);
  const double view_ms = util::elapsed_ms(view_start);

  const auto build_start = ProbeClock::now();
  const Dfa dfa = build_dfa_with_group_filter(probe_view, disallowed_follows, nullptr, group_filter, nullptr);
  const double build_dfa_ms = util::elapsed_ms(build_start);

  const auto sig_start = ProbeClock::now();
  Scratch scratch(probe_states.size(), dfa.num_groups);
  const auto signatures = token_signatures_for_states(dfa, tokens, probe_states,
                                                      vocab_state_group_size(probe_states.size(), dfa.num_groups),
                                                      scratch);
  const bool distinct = token_signatures_are_pairwise_distinct(signatures);
  const double signature_ms = util::elapsed_ms(sig_start);
  if (profiling) {
    util::ProfileLine("vocab_identity_probe")
        .kv("strings", n_tokens)
        .kv("probe_states", probe_states.size())
        .kv("finite_states", probe_view.states.size())
        .kv("distinct", distinct)
        .ms("state_order_ms", state_order_ms)
        .ms("view_ms", view_ms)
        .ms("build_dfa_ms", build_dfa_ms)
        .ms("signature_ms", signature_ms)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }
  if (!distinct) return std::nullopt;
  std::set<std::vector<size_t>> classes;
  for (size_t t = 0; t < n_tokens; ++t) classes.insert({t});
  return std::make_pair(std::move(classes), build_dfa_ms);
}

}  // namespace zorvane::terminal_dwa::equivalence::fast

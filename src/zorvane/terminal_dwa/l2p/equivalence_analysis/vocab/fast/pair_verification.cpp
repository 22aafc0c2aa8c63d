#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/pair_verification.hpp"

#include <algorithm>
#include <chrono>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

// One token's observation words over a batch of states.
void observe(const Dfa& dfa, std::string_view token, std::span<const size_t> batch, std::span<uint64_t> out) {
  Scratch scratch(batch.size(), dfa.num_groups);
  const size_t group = vocab_state_group_size(batch.size(), dfa.num_groups);
  std::fill(out.begin(), out.end(), 0);
  compute_token_state_observation_words(dfa, token_bytes(token), batch, group, scratch, out);
}

}  // namespace

std::optional<std::pair<size_t, size_t>> vocab_verify_token_pair_override() {
  const std::optional<std::string> v = util::switches::vocab_verify_token_pair();
  if (!v) return std::nullopt;
  const std::string_view text(*v);
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(comma + 1);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> left = util::parse_u64(text.substr(0, comma));
  const std::optional<uint64_t> right = util::parse_u64(rest);
  if (!left || !right) return std::nullopt;
  return std::make_pair(static_cast<size_t>(*left), static_cast<size_t>(*right));
}

bool vocab_verify_token_pair_from_final_classes_enabled() {
  return util::switches::vocab_verify_token_pair_from_final_classes();
}

bool vocab_row_cert_diag_enabled() { return util::switches::vocab_equiv_row_cert_diag(); }

void log_vocab_pair_verification(const Dfa& dfa, std::span<const std::string_view> tokens, size_t left, size_t right,
                                 std::span<const size_t> states, std::span<const size_t> reported_states,
                                 size_t batch_size) {
  if (left >= tokens.size() || right >= tokens.size()) {
    util::ProfileLine("vocab_pair_verify")
        .kv("left", left)
        .kv("right", right)
        .kv("result", "invalid")
        .kv("states", states.size())
        .ms("total_ms", 0)
        .emit();
    return;
  }
  if (reported_states.size() < states.size()) {
    invariant::fail_internal_invariant("pair verification: fewer reported states than analysis states");
  }
  const auto start = std::chrono::steady_clock::now();
  const size_t b = std::max<size_t>(batch_size, 1);
  std::vector<uint64_t> lw(b), rw(b);
  for (size_t first = 0; first < states.size(); first += b) {
    const std::span<const size_t> batch = states.subspan(first, std::min(b, states.size() - first));
    observe(dfa, tokens[left], batch, std::span<uint64_t>(lw).first(batch.size()));
    observe(dfa, tokens[right], batch, std::span<uint64_t>(rw).first(batch.size()));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (lw[i] != rw[i]) {
        util::ProfileLine("vocab_pair_verify")
            .kv("left", left)
            .kv("right", right)
            .kv("result", "different")
            .kv("witness_state", reported_states[first + i])
            .kv("states_checked", first + i + 1)
            .ms("total_ms", util::elapsed_ms(start))
            .emit();
        return;
      }
    }
  }
  util::ProfileLine("vocab_pair_verify")
      .kv("left", left)
      .kv("right", right)
      .kv("result", "equivalent")
      .kv("states", states.size())
      .ms("total_ms", util::elapsed_ms(start))
      .emit();
}

void run_vocab_row_cert_diag(const Dfa& dfa, std::span<const std::string_view> tokens,
                             std::span<const size_t> states, size_t batch_size, size_t num_groups,
                             std::span<const std::vector<size_t>> final_classes) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<size_t> reps;
  reps.reserve(final_classes.size());
  for (const auto& c : final_classes) {
    if (c.empty() || c.front() >= tokens.size()) {
      invariant::fail_internal_invariant("row certificate: a final class has no valid representative");
    }
    reps.push_back(c.front());
  }
  std::vector<std::vector<uint64_t>> rows(states.size());
  for (auto& r : rows) r.reserve(reps.size());
  const size_t b = std::max<size_t>(batch_size, 1);
  std::vector<uint64_t> words(b);
  for (size_t first = 0; first < states.size(); first += b) {
    const std::span<const size_t> batch = states.subspan(first, std::min(b, states.size() - first));
    Scratch scratch(batch.size(), num_groups);
    const size_t group = vocab_state_group_size(batch.size(), num_groups);
    for (size_t r : reps) {
      const std::span<uint64_t> out = std::span<uint64_t>(words).first(batch.size());
      std::fill(out.begin(), out.end(), 0);
      compute_token_state_observation_words(dfa, token_bytes(tokens[r]), batch, group, scratch, out);
      for (size_t i = 0; i < batch.size(); ++i) rows[first + i].push_back(out[i]);
    }
  }
  absl::flat_hash_map<std::vector<uint64_t>, size_t> count;
  count.reserve(states.size() / 2);
  for (auto& r : rows) ++count[std::move(r)];
  size_t largest = 0;
  size_t singletons = 0;
  for (const auto& [row, c] : count) {
    largest = std::max(largest, c);
    if (c == 1) ++singletons;
  }
  const double reduction =
      states.empty() ? 0.0 : (1.0 - static_cast<double>(count.size()) / static_cast<double>(states.size())) * 100.0;
  util::ProfileLine("vocab_row_cert_diag")
      .kv("states", states.size())
      .kv("rep_tokens", reps.size())
      .kv("row_classes", count.size())
      .kv("reduction_pct", fmt::format("{:.2f}", reduction))
      .kv("largest_block", largest)
      .kv("singleton_rows", singletons)
      .ms("total_ms", util::elapsed_ms(start))
      .emit();
}

}  // namespace zorvane::terminal_dwa::equivalence::fast

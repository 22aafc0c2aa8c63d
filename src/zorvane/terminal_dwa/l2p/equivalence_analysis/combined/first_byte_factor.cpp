#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/first_byte_factor.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <string>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

thread_local uint32_t FIRST_BYTE_VOCAB_FACTOR_SUPPRESS_DEPTH = 0;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string lower_trimmed(std::string_view v) {
  std::string out(util::trim_ascii(v));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct BucketResult {
  std::vector<std::vector<size_t>> classes;
  size_t representatives = 0;
  double dfa_ms = 0;
  bool factored = false;
};

}  // namespace

size_t first_byte_vocab_factor_min_bucket_tokens() {
  return std::max<uint64_t>(util::switches::l2p_first_byte_vocab_factor_min_bucket_tokens(), 2);
}

FirstByteFactorReport first_byte_factored_vocab_classes(std::span<const std::string_view> tokens,
                                                        std::span<const size_t> states, const TokenizerView& view,
                                                        const DisallowedFollows& disallowed_follows,
                                                        const std::array<uint8_t, 256>& byte_classes) {
  FirstByteFactorReport report;
  if (std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) { return t.empty(); })) return report;
  report.min_bucket_tokens = first_byte_vocab_factor_min_bucket_tokens();
  const auto total = Clock::now();

  std::array<std::vector<size_t>, 256> buckets;
  for (size_t t = 0; t < tokens.size(); ++t) buckets[byte_classes[static_cast<uint8_t>(tokens[t][0])]].push_back(t);
  std::vector<const std::vector<size_t>*> nonempty;
  for (const auto& b : buckets) {
    if (!b.empty()) nonempty.push_back(&b);
  }
  report.buckets = nonempty.size();

  SharedVocabAnalysisDfaCache cache;
  fast::VocabEquivalenceOptions options;
  options.byte_classes = &byte_classes;
  options.analysis_dfa_cache = &cache;
  const auto bucket_start = Clock::now();
  std::vector<BucketResult> results(nonempty.size());
  tbb::parallel_for(size_t{0}, nonempty.size(), [&](size_t i) {
    const std::vector<size_t>& members = *nonempty[i];
    BucketResult& out = results[i];
    if (members.size() < report.min_bucket_tokens) {
      for (size_t t : members) out.classes.push_back({t});
      return;
    }
    // One source state per distinct first-byte target (a dead edge counts),
    // listed by ascending target.
    const auto c = static_cast<uint8_t>(tokens[members.front()][0]);
    std::vector<std::pair<uint32_t, size_t>> first_of_target;
    for (size_t s : states) first_of_target.emplace_back(view.transitions->at(s * 256 + c), s);
    std::stable_sort(first_of_target.begin(), first_of_target.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<size_t> reps;
    for (size_t k = 0; k < first_of_target.size(); ++k) {
      if (k == 0 || first_of_target[k].first != first_of_target[k - 1].first) {
        reps.push_back(first_of_target[k].second);
      }
    }
    std::vector<std::string_view> bucket_tokens;
    for (size_t t : members) bucket_tokens.push_back(tokens[t]);
    auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, bucket_tokens, reps,
                                                                                    disallowed_follows, options);
    for (const auto& cls : res.classes) {
      if (cls.empty()) continue;
      std::vector<size_t> positions;
      for (size_t k : cls) positions.push_back(members.at(k));
      std::sort(positions.begin(), positions.end());
      out.classes.push_back(std::move(positions));
    }
    out.representatives = reps.size();
    out.dfa_ms = res.build_dfa_ms;
    out.factored = true;
  });

  std::vector<std::vector<size_t>> preliminary;
  for (auto& r : results) {
    report.factored_buckets += r.factored;
    report.source_state_buckets_after += r.representatives;
    report.dfa_build_ms = std::max(report.dfa_build_ms, r.dfa_ms);
    for (auto& c : r.classes) preliminary.push_back(std::move(c));
  }
  report.source_state_buckets_before =
      report.factored_buckets != 0 && states.size() > std::numeric_limits<size_t>::max() / report.factored_buckets
          ? std::numeric_limits<size_t>::max()
          : states.size() * report.factored_buckets;
  std::sort(preliminary.begin(), preliminary.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  report.bucket_ms = ms_since(bucket_start);
  report.preliminary_classes = preliminary.size();
  if (preliminary.size() >= tokens.size()) return report;

  const auto final_start = Clock::now();
  std::vector<std::string_view> representatives;
  for (const auto& c : preliminary) representatives.push_back(tokens[c.front()]);
  auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, representatives, states,
                                                                                  disallowed_follows, options);
  report.final_ms = ms_since(final_start);
  report.dfa_build_ms = std::max(report.dfa_build_ms, res.build_dfa_ms);
  VocabClassSet classes;
  for (const auto& cls : res.classes) {
    if (cls.empty()) continue;
    std::vector<size_t> merged;
    for (size_t p : cls) merged.insert(merged.end(), preliminary.at(p).begin(), preliminary.at(p).end());
    std::sort(merged.begin(), merged.end());
    classes.insert(std::move(merged));
  }
  report.final_classes = classes.size();
  report.classes = std::move(classes);
  report.total_ms = ms_since(total);
  return report;
}

std::vector<std::pair<size_t, size_t>> transition_diversity(const TokenizerView& view,
                                                            std::span<const size_t> states,
                                                            std::span<const uint8_t> bytes) {
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(states.size());
  std::vector<uint32_t> seen;
  seen.reserve(64);
  for (size_t s : states) {
    seen.clear();
    for (uint8_t b : bytes) {
      const uint32_t target = view.transitions->at(s * 256 + b);
      if (std::find(seen.begin(), seen.end(), target) == seen.end()) seen.push_back(target);
    }
    out.emplace_back(s, seen.size());
  }
  return out;
}

bool l2p_env_enabled(const char* value) {
  if (value == nullptr) return false;
  const std::string v = lower_trimmed(value);
  return !(v.empty() || v == "0" || v == "false");
}

bool l2p_partition_selector_enabled(const std::optional<std::string>& value, std::string_view partition) {
  if (!value) return false;
  const std::string v = lower_trimmed(*value);
  if (v.empty() || v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  std::string_view list = *value;
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    if (util::trim_ascii(list.substr(pos, comma - pos)) == partition) return true;
    pos = comma + 1;
  }
  return false;
}

bool l2p_first_byte_vocab_factor_enabled_for_partition(std::string_view partition) {
  if (FIRST_BYTE_VOCAB_FACTOR_SUPPRESS_DEPTH != 0) return false;
  const auto value = util::switches::enable_l2p_first_byte_vocab_factor();
  if (!value) return partition.size() > 13 && partition.starts_with("boundary_shard");
  return l2p_partition_selector_enabled(value, partition);
}

}  // namespace zorvane::terminal_dwa::equivalence

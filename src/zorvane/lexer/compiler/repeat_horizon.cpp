// Vocabulary repeat horizon: translation automaton, per-token maximum shift
// and the per-body-language cache (see repeat_horizon.hpp).
#include "zorvane/lexer/compiler/repeat_horizon.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/nested_group_ops.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {

namespace {

constexpr uint32_t kUnreached = 0xFFFFFFFFu;
constexpr size_t kMaxTranslationStates = 8192;
constexpr uint64_t kMaxShift = 65536;  // exclusive
constexpr uint64_t kMaxRecordedTransitions = 1000000;
constexpr int32_t kUnreachedValue = std::numeric_limits<int32_t>::min();
constexpr int64_t kSaturated = std::numeric_limits<int32_t>::max();

bool accepting(const DFAState& s) { return s.finalizers.len() > 0 && s.finalizers.contains(0); }
bool has_future(const DFAState& s) {
  return s.possible_future_group_ids.len() > 0 && s.possible_future_group_ids.contains(0);
}

std::shared_ptr<const RepeatHorizonLongestTokens> longest_tokens(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<RepeatHorizonLongestTokens>()) return cached;
  auto built = std::make_shared<RepeatHorizonLongestTokens>();
  const uint64_t longest = vocab.max_token_byte_len();
  for (const auto e : vocab.entries()) {
    if (e.bytes.size() == longest) built->tokens.emplace_back(e.bytes.begin(), e.bytes.end());
  }
  vocab.vocab_derived_cache_set_internal(built);
  // Another thread may have stored its list first; both are equal.
  if (auto cached = vocab.vocab_derived_cache_get_internal<RepeatHorizonLongestTokens>()) return cached;
  return built;
}

uint64_t horizon_over_vocab(const RepeatTranslationAutomaton& automaton, const vocab::Vocab& vocab) {
  const uint64_t q = automaton.max_shift;
  if (q == 0) return 0;
  const size_t n = automaton.rows.size();
  const uint64_t longest = vocab.max_token_byte_len();
  // No token can rise by more than longest * q, so one longest token that
  // reaches it ends the search.
  if (longest == 0 || q <= std::numeric_limits<uint64_t>::max() / longest) {
    const uint64_t ceiling = longest * q;
    std::vector<int32_t> cur(n), next(n);
    for (const auto& token : longest_tokens(vocab)->tokens) {
      if (max_repeat_translation_over_token(automaton.rows, token, cur, next) == ceiling) return ceiling;
    }
  }
  const auto& entries = vocab.entries();
  if (entries.empty()) return 0;
  struct Scratch {
    std::vector<int32_t> cur, next;
    uint64_t best = 0;
  };
  tbb::enumerable_thread_specific<Scratch> scratch([n] { return Scratch{std::vector<int32_t>(n),
      std::vector<int32_t>(n), 0}; });
  tbb::parallel_for(size_t{0}, entries.size(), [&](size_t i) {
    auto& s = scratch.local();
    s.best = std::max(s.best, max_repeat_translation_over_token(automaton.rows, entries.at(i).bytes, s.cur, s.next));
  });
  uint64_t best = 0;
  for (const auto& s : scratch) best = std::max(best, s.best);
  return best;
}

}  // namespace

RepeatBodyLanguageKey RepeatBodyLanguageKey::from_dfa(const DFA& dfa) {
  RepeatBodyLanguageKey key;
  const auto& states = dfa.states();
  if (states.empty()) return key;
  std::vector<uint32_t> number(states.size(), kUnreached);
  std::deque<uint32_t> queue{0};
  number[0] = 0;
  uint32_t next_number = 1;
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    RepeatBodyLanguageState out;
    out.accepting = accepting(states[s]);
    for (const auto& [byte, target] : states[s].transitions.entries()) {
      if (target >= states.size()) continue;
      if (number[target] == kUnreached) {
        number[target] = next_number++;
        queue.push_back(target);
      }
      out.transitions.emplace_back(byte, number[target]);
    }
    key.states.push_back(std::move(out));
  }
  return key;
}

std::optional<RepeatTranslationAutomaton> build_repeat_translation_automaton(
    const DFA& body, std::span<const uint8_t> relevant) {
  const auto& states = body.states();
  if (states.empty() || body.num_groups() != 1 || accepting(states[0])) return std::nullopt;
  const size_t k = states.size();
  using Translation = std::vector<uint32_t>;
  absl::flat_hash_map<Translation, uint32_t> ids;
  std::vector<Translation> known;
  Translation initial(k, kUnreached);
  initial[0] = 0;
  ids.emplace(initial, 0);
  known.push_back(std::move(initial));
  RepeatTranslationAutomaton out;
  uint64_t recorded = 0;
  Translation w(k);
  for (size_t x = 0; x < known.size(); ++x) {
    out.rows.emplace_back();
    for (const uint8_t byte : relevant) {
      std::fill(w.begin(), w.end(), kUnreached);
      for (size_t i = 0; i < k; ++i) {
        const uint32_t xi = known[x][i];
        if (xi == kUnreached) continue;
        const uint32_t* j = states[i].transitions.get(byte);
        if (j == nullptr || *j >= k) continue;
        // A word ends here and the next one starts in state 0, or the word goes on.
        if (accepting(states[*j])) w[0] = std::min(w[0], xi + 1);
        if (has_future(states[*j])) w[*j] = std::min(w[*j], xi);
      }
      const uint32_t m = *std::min_element(w.begin(), w.end());
      if (m == kUnreached) continue;
      for (auto& e : w) {
        if (e != kUnreached) e -= m;
      }
      auto [it, inserted] = ids.try_emplace(w, static_cast<uint32_t>(known.size()));
      if (inserted) {
        if (known.size() >= kMaxTranslationStates) return std::nullopt;
        known.push_back(w);
      }
      if (m >= kMaxShift) return std::nullopt;
      out.rows[x][byte] = RepeatTranslationEdge{it->second, static_cast<uint16_t>(m)};
      out.max_shift = std::max(out.max_shift, m);
      if (++recorded > kMaxRecordedTransitions) return std::nullopt;
    }
  }
  return out;
}

uint64_t max_repeat_translation_over_token(std::span<const RepeatTranslationRow> rows,
                                           std::span<const uint8_t> token, std::span<int32_t> cur,
                                           std::span<int32_t> next) {
  const size_t n = std::min({rows.size(), cur.size(), next.size()});
  std::fill(cur.begin(), cur.begin() + n, kUnreachedValue);
  int64_t best = 0;
  for (const uint8_t b : token) {
    std::fill(next.begin(), next.begin() + n, kUnreachedValue);
    for (size_t i = 0; i < n; ++i) {
      const auto& edge = rows[i][b];
      // Ids past the scratch would be a malformed automaton; skip rather than write out of bounds.
      if (edge.target == kNoTranslation || edge.target >= n) continue;
      // An unreached state counts as 0: every translation state may start the part.
      const int64_t v = std::min<int64_t>(int64_t{std::max(cur[i], 0)} + edge.shift, kSaturated);
      next[edge.target] = std::max(next[edge.target], static_cast<int32_t>(v));
      best = std::max(best, v);
    }
    std::swap_ranges(cur.begin(), cur.begin() + n, next.begin());
  }
  return static_cast<uint64_t>(best);
}

struct VocabularyRepeatHorizonCache::Impl {
  mutable std::mutex mutex;
  absl::flat_hash_map<RepeatBodyLanguageKey, std::optional<uint64_t>> map;
};

VocabularyRepeatHorizonCache::VocabularyRepeatHorizonCache() : impl_(std::make_unique<Impl>()) {}
VocabularyRepeatHorizonCache::~VocabularyRepeatHorizonCache() = default;

size_t VocabularyRepeatHorizonCache::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->map.size();
}

std::optional<uint64_t> VocabularyRepeatHorizonCache::horizon_for_dfa(const DFA& body,
                                                                      const vocab::Vocab& vocab) {
  auto key = RepeatBodyLanguageKey::from_dfa(body);
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->map.find(key); it != impl_->map.end()) return it->second;
  }
  const bool profile = util::switches::profile_tokenizer_timing();
  const auto start = std::chrono::steady_clock::now();
  const auto relevant = vocab.relevant_bytes();
  auto automaton = build_repeat_translation_automaton(body, *relevant);
  std::optional<uint64_t> result;
  if (automaton) result = horizon_over_vocab(*automaton, vocab);
  if (profile) {
    util::ProfileLine("tokenizer")
        .kv("vocabulary_repeat_horizon body_states", body.num_states())
        .kv("translation_states", automaton ? automaton->rows.size() : 0)
        .kv("relevant_bytes", relevant->size())
        .kv("horizon", result ? fmt::format("{}", *result) : std::string("None"))
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  }
  std::lock_guard lock(impl_->mutex);
  // The first result stored for a key wins.
  return impl_->map.try_emplace(std::move(key), result).first->second;
}

std::optional<uint64_t> VocabularyRepeatHorizonCache::horizon_for_expr(const Expr& body,
                                                                       const vocab::Vocab& vocab) {
  if (expr_contains_group_op(body)) return std::nullopt;
  return horizon_for_dfa(compile_expr_to_dfa(body), vocab);
}

}  // namespace zorvane::lexer

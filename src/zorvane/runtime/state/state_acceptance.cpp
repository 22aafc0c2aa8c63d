// Acceptance, rejection and forced continuations of a state.
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/glr/parser/admission.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/recursive_layout_queries.hpp"
#include "zorvane/runtime/state/state_internals.hpp"

namespace zorvane::runtime {

namespace {

// The byte phase forces at most this many bytes.
constexpr size_t kMaxForcedBytes = 10000;
// The token phase relies on every grammar having a finite completion; a
// grammar without one (S -> a S) would force a token forever, so the phase
// stops after this many tokens with what it found.
constexpr size_t kMaxForcedTokens = 10000;

// The work `forced` may spend, across both phases, in units. Every step
// (one mask and one commit on the working clone) is charged
//   (1 + mask words / kForcedWordsPerUnit) * (kForcedStepCost + nodes^2),
// nodes being the node count of the clone's parse graphs: the parser's
// advance and the mask's walk merge every stack of an ambiguous parse into
// the others, so a step grows with about that square, and the mask's walk
// and buffers grow with the vocabulary. A parse that stays ambiguous over a
// long forced run (two repeats of one letter keep a stack per split) would
// otherwise pay a growing price for each of up to 10,000 steps, and a large
// vocabulary a millisecond per step. Past the budget `forced` answers what
// it has proved so far, which stays sound: a prefix of the forced bytes
// splits into a prefix of their tokens (a token that could run past the cut
// makes the split ambiguous, which stops it), and the token phase only
// answers tokens that it committed as the single allowed one. With a small
// vocabulary and a small parse the 10,000-step limits come first.
constexpr uint64_t kForcedWorkBudget = uint64_t{1} << 19;
constexpr uint64_t kForcedStepCost = 16;
constexpr uint64_t kForcedWordsPerUnit = 128;
// Nodes counted per step; the square of this already exceeds the budget.
constexpr size_t kForcedNodeCap = 1024;
static_assert(uint64_t{kForcedNodeCap} * kForcedNodeCap > kForcedWorkBudget);

class ForcedWork {
 public:
  explicit ForcedWork(const Constraint& constraint)
      : vocab_factor_(1 + constraint.mask_len() / kForcedWordsPerUnit) {}

  // Charges one step on `clone`; false when the budget is spent.
  bool charge(const ConstraintState& clone) {
    if (spent_ >= kForcedWorkBudget) return false;
    size_t nodes = 0;
    for (const auto& [key, gss] : clone.state_map()) {
      nodes += gss.node_count_at_most(kForcedNodeCap - nodes);
      if (nodes >= kForcedNodeCap) break;
    }
    spent_ += vocab_factor_ * (kForcedStepCost + static_cast<uint64_t>(nodes) * nodes);
    return spent_ <= kForcedWorkBudget;
  }

 private:
  uint64_t vocab_factor_;
  uint64_t spent_ = 0;
};

bool entry_can_finish(const Constraint& constraint, const ParserGss& gss) {
  if (gss.is_empty()) return false;
  if (const auto* parser = constraint.template_parser.get()) return parser->finished(gss);
  const glr::GLRTable* table = constraint.table.table.get();
  ZORVANE_ASSERT(table != nullptr, "{}", kLrGuardMessage);
  if (!table->control_terminals.empty()) return glr::stacks_finished_control_closed(*table, gss);
  return glr::stacks_finished(*table, gss);
}

std::vector<uint32_t> unwrap(Result<std::vector<uint32_t>> r) {
  if (!r) invariant::fail_internal_invariant(r.error().message());
  return std::move(*r);
}

// The mask `forced` works from.
std::vector<uint32_t> mask_for_forced(const ConstraintState& state) {
  const Constraint& constraint = state.constraint();
  bool has_end_tokens = constraint.end_tokens && !constraint.end_tokens->empty();
  if (has_end_tokens || constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic) {
    return unwrap(state.mask());
  }
  std::vector<uint32_t> words(detail::body_word_count(constraint), 0);
  Result<void> filled = state.fill_mask_dynamic(words);
  if (!filled) invariant::fail_internal_invariant(filled.error().message());
  return words;
}

// The bytes `forced` reads for a token: the packed table, else the map.
std::optional<std::span<const uint8_t>> forced_token_bytes(const Constraint& constraint, uint32_t id) {
  if (constraint.packed_token_bytes) return constraint.packed_token_bytes->get(id);
  if (constraint.token_bytes) return constraint.token_bytes->get(id);
  return std::nullopt;
}

size_t popcount_words(const std::vector<uint32_t>& words, uint32_t* single) {
  size_t count = 0;
  for (size_t w = 0; w < words.size() && count < 2; ++w) {
    uint32_t bits = words[w];
    while (bits != 0 && count < 2) {
      *single = static_cast<uint32_t>(w) * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      ++count;
    }
  }
  return count;
}

ConstraintState unwrap_clone(const ConstraintState& state) {
  Result<ConstraintState> copy = state.clone();
  if (!copy) invariant::fail_internal_invariant(copy.error().message());
  return std::move(*copy);
}

std::vector<uint8_t> forced_bytes_of(const ConstraintState& state, ForcedWork& work) {
  const Constraint& constraint = state.constraint();
  ConstraintState clone = unwrap_clone(state);
  std::vector<uint8_t> forced;
  while (forced.size() < kMaxForcedBytes && work.charge(clone)) {
    std::vector<uint32_t> mask = mask_for_forced(clone);
    if (mask.empty()) break;
    std::optional<uint8_t> first;
    bool differ = false;
    for (size_t w = 0; w < mask.size() && !differ; ++w) {
      uint32_t bits = mask[w];
      while (bits != 0) {
        uint32_t id = static_cast<uint32_t>(w) * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        std::optional<std::span<const uint8_t>> bytes = forced_token_bytes(constraint, id);
        if (!bytes || bytes->empty()) continue;
        if (!first) {
          first = (*bytes)[0];
        } else if (*first != (*bytes)[0]) {
          differ = true;
          break;
        }
      }
    }
    if (!first || differ) break;
    forced.push_back(*first);
    char byte = static_cast<char>(*first);
    (void)clone.commit_bytes_raw(std::string_view(&byte, 1));
    if (clone.is_rejected()) {
      forced.pop_back();
      break;
    }
  }
  return forced;
}

// Longest-first split of the forced bytes into tokens; stops where a longer
// token could still begin with the remaining bytes.
std::vector<uint32_t> tokenize_forced_bytes(const Constraint& constraint,
                                            const std::vector<uint8_t>& forced) {
  std::vector<uint32_t> result;
  size_t pos = 0;
  while (pos < forced.size()) {
    std::span<const uint8_t> rest(forced.data() + pos, forced.size() - pos);
    std::optional<uint32_t> best;
    size_t best_len = 0;
    bool ambiguous = false;
    constraint.for_each_token_bytes([&](uint32_t id, std::span<const uint8_t> bytes) {
      if (bytes.empty() || ambiguous) return;
      if (bytes.size() <= rest.size()) {
        if (bytes.size() > best_len && std::equal(bytes.begin(), bytes.end(), rest.begin())) {
          best = id;
          best_len = bytes.size();
        }
      } else if (std::equal(rest.begin(), rest.end(), bytes.begin())) {
        ambiguous = true;
      }
    });
    if (ambiguous || !best) break;
    result.push_back(*best);
    pos += best_len;
  }
  return result;
}

std::vector<uint32_t> forced_tokens_of(const ConstraintState& state, ForcedWork& work) {
  const Constraint& constraint = state.constraint();
  bool dynamic = constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic;
  ConstraintState clone = unwrap_clone(state);
  std::vector<uint32_t> result;
  while (result.size() < kMaxForcedTokens && work.charge(clone)) {
    std::vector<uint32_t> mask = mask_for_forced(clone);
    uint32_t token = 0;
    if (mask.empty() || popcount_words(mask, &token) != 1) break;
    result.push_back(token);
    bool committed = dynamic ? clone.commit_token_raw_inner(token).has_value()
                             : clone.commit_token(token).has_value();
    ZORVANE_ASSERT(committed, "forced token should be in vocabulary");
    if (clone.is_rejected() || detail::is_accepting_unguarded(clone)) break;
  }
  return result;
}

}  // namespace

namespace detail {

bool is_accepting_unguarded(const ConstraintState& state) {
  if (state.terminated()) return true;
  const Constraint& constraint = state.constraint();
  if (uses_compact_segmented_parser_runtime(constraint)) {
    // Acceptance is read at the reset state of the first leaf of the
    // composition's layout; no layout is built here, so there is none.
    return recursive_tokenizer_reset_state(constraint, 0).has_value() && false;
  }
  const ParserStateMap& map = state.state_map();
  auto key_can_finish = [&](uint32_t key) {
    auto [first, last] = map.key_range(key);
    for (size_t i = first; i < last; ++i) {
      if (entry_can_finish(constraint, map[i].second)) return true;
    }
    return false;
  };
  if (key_can_finish(0)) return true;
  uint32_t alias = start_tokenizer_state(constraint);
  if (alias != 0 && key_can_finish(alias)) return true;
  return false;
}

}  // namespace detail

Result<bool> ConstraintState::is_accepting() const {
  return decode_guard([&] { return detail::is_accepting_unguarded(*this); });
}

Result<std::vector<uint32_t>> ConstraintState::forced() const {
  return decode_guard([&]() -> std::vector<uint32_t> {
    if (is_rejected() || detail::is_accepting_unguarded(*this)) return {};
    ForcedWork work(*constraint_);
    std::vector<uint8_t> bytes = forced_bytes_of(*this, work);
    if (!bytes.empty()) {
      std::vector<uint32_t> tokens = tokenize_forced_bytes(*constraint_, bytes);
      if (!tokens.empty()) return tokens;
    }
    return forced_tokens_of(*this, work);
  });
}

}  // namespace zorvane::runtime

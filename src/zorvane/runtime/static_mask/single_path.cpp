// The single-path strategy: a state whose parser side is a handful of
// concrete stacks walks each stack from its top through the parser DWA with
// a running seed of internal tokens.
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/runtime/static_mask/blocked_seeds.hpp"
#include "zorvane/runtime/static_mask/parser_dwa_queries.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"
#include "zorvane/runtime/static_mask/walk_support.hpp"

namespace zorvane::runtime::static_mask {

namespace {

constexpr size_t kMaxEntries = 128;
constexpr uint32_t kMaxDepth = 64;
constexpr size_t kMaxStacksPerEntry = 16;
constexpr size_t kMaxStacks = 128;
constexpr size_t kMaxStates = 1024;

struct CollectedStack {
  uint32_t tokenizer_state = 0;
  glr::TerminalsDisallowed acc;
  absl::InlinedVector<uint32_t, 64> states;  // top first
};
using Stacks = absl::InlinedVector<CollectedStack, 64>;

size_t saturating_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Enumerates the stacks of one entry, top first; false when it has more than
// `bound`.
bool append_stacks(const ParserGss& g, uint32_t ts, size_t bound, Stacks& out) {
  return g.for_each_stack_top_first_bounded(bound, [&](std::span<const uint32_t> path,
                                                       const glr::TerminalsDisallowed& acc) {
    CollectedStack s;
    s.tokenizer_state = ts;
    s.acc = acc;
    s.states.assign(path.begin(), path.end());
    out.push_back(std::move(s));
  });
}

std::optional<Stacks> collect_stacks(const ParserStateMap& map) {
  Stacks stacks;
  std::vector<uint32_t> path;
  const bool few_entries = map.size() < 64;
  for (const auto& [ts, g] : map) {
    if (g.max_depth() > kMaxDepth) return std::nullopt;
    path.clear();
    if (std::optional<glr::TerminalsDisallowed> acc = g.single_path_top_first_and_acc(path)) {
      CollectedStack s;
      s.tokenizer_state = ts;
      s.acc = std::move(*acc);
      s.states.assign(path.begin(), path.end());
      stacks.push_back(std::move(s));
      continue;
    }
    if (profile::mask_single_path_to_stacks_fallback_disabled()) return std::nullopt;
    if (few_entries) {
      size_t bound = std::min(kMaxStacksPerEntry, kMaxStacks > stacks.size() ? kMaxStacks - stacks.size() : 0);
      if (!append_stacks(g, ts, bound, stacks)) return std::nullopt;
      continue;
    }
    // Many entries: count every entry's stacks first, then enumerate afresh.
    size_t counted = 0;
    size_t total_states = 0;
    for (const auto& [ts2, g2] : map) {
      if (g2.max_depth() > kMaxDepth) return std::nullopt;
      size_t bound = std::min(kMaxStacksPerEntry, kMaxStacks > counted ? kMaxStacks - counted : 0);
      size_t here = 0;
      bool ok = g2.for_each_stack_len_bounded(bound, [&](size_t len) {
        ++here;
        total_states = saturating_add(total_states, len);
      });
      if (!ok || total_states > kMaxStates) return std::nullopt;
      counted += here;
    }
    stacks.clear();
    size_t enumerated = 0;
    for (const auto& [ts2, g2] : map) {
      size_t bound = std::min(kMaxStacksPerEntry, kMaxStacks > enumerated ? kMaxStacks - enumerated : 0);
      if (!append_stacks(g2, ts2, bound, stacks)) return std::nullopt;
      enumerated = stacks.size();
    }
    return stacks;
  }
  return stacks;
}

uint32_t projected_state(const Constraint& c, uint32_t state) {
  const lexer::Tokenizer* tok = c.tokenizer.get();
  if (c.runtime_backend == ConstraintRuntimeBackend::Static && tok != nullptr && !tok->virtual_residuals().empty() &&
      c.dynamic_mask().dynamic_mask_vocab.mask_tokenizer) {
    return c.dynamic_mask().dynamic_mask_vocab.mask_projection_state(state);
  }
  return state;
}

// The stack's tokenizer state stands for exactly one TSID.
bool has_single_tsid(const Constraint& c, uint32_t state) {
  const auto& offsets = c.state_internal_tsid_offsets;
  if (static_cast<size_t>(state) + 1 < offsets.size()) {
    uint32_t a = offsets[state];
    uint32_t b = offsets[state + 1];
    if (a <= b && b <= c.state_internal_tsids.size()) return b - a == 1;
  }
  return state < c.state_to_internal_tsid.size();
}

// One stack's walk: the seed shrinks along the DWA path, final weights and
// stack-top acceptances add (seed AND weight) to the internal set.
class StackWalk {
 public:
  StackWalk(const Constraint& c, std::span<uint64_t> internal, std::vector<uint64_t>& seed,
            std::vector<uint64_t>& scratch)
      : c_(c), dense_(&c.static_road().weight_token_dense_masks), internal_(internal), seed_(seed), scratch_(scratch) {}

  bool merged = false;

  Result<void> run(const CollectedStack& stack);

 private:
  std::span<const uint64_t> seed_words() const {
    return shared_seed_ ? std::span<const uint64_t>(*c_.static_road().seed_universe_dense)
                        : std::span<const uint64_t>(seed_);
  }
  void merge(const StaticWeightRef& w) {
    merged = true;
    std::span<const uint64_t> seed = seed_words();
    if (w.is_full()) {
      size_t n = std::min(seed.size(), internal_.size());
      for (size_t i = 0; i < n; ++i) internal_[i] |= seed[i];
      return;
    }
    std::optional<StaticTokenSetRef> set = w.token_set_for_tsid(tsid_);
    if (!set) return;
    or_dense_and_runtime_token_set_into(seed, *set, dense_, internal_);
  }
  // Intersects the seed with the weight; false when the seed is empty after.
  bool intersect(const StaticWeightRef& w) {
    if (w.is_full()) return true;
    std::optional<StaticTokenSetRef> set = w.token_set_for_tsid(tsid_);
    std::span<const uint64_t> seed = seed_words();
    scratch_.assign(seed.size(), 0);
    bool any = false;
    if (set) {
      for_each_runtime_token_range_word(*set, seed.size(), [&](size_t wi, uint64_t m) {
        scratch_[wi] |= seed[wi] & m;
        any = any || scratch_[wi] != 0;
      });
    }
    std::swap(seed_, scratch_);
    shared_seed_ = false;
    return any;
  }
  void accept_top(uint32_t top) {
    if (std::optional<StaticWeightRef> w = runtime_parser_top_accept(c_, top)) merge(*w);
    for (const StaticWeightRef& part : runtime_parser_top_accept_parts(c_, top)) merge(part);
    for_each_direct_regular_l1_acceptance(c_, top, [&](const StaticWeightRef& w) { merge(w); });
  }

  const Constraint& c_;
  const DenseMap* dense_;
  std::span<uint64_t> internal_;
  std::vector<uint64_t>& seed_;
  std::vector<uint64_t>& scratch_;
  uint32_t tsid_ = 0;
  bool shared_seed_ = true;
};

Result<void> StackWalk::run(const CollectedStack& stack) {
  const ConstraintStaticRoadFields& road = c_.static_road();
  uint32_t state = projected_state(c_, stack.tokenizer_state);
  tsid_ = state < c_.state_to_internal_tsid.size() ? c_.state_to_internal_tsid[state] : state;
  if (!road.seed_universe_dense || road.seed_universe_dense->empty()) return {};
  shared_seed_ = true;
  if (!stack.acc.is_empty()) {
    if (Result<void> r = fill_blocked_seed_dense(c_, stack.acc, scratch_); !r) return r;
    seed_ = *road.seed_universe_dense;
    bool any = false;
    for (size_t i = 0; i < seed_.size(); ++i) {
      if (i < scratch_.size()) seed_[i] &= ~scratch_[i];
      any = any || seed_[i] != 0;
    }
    shared_seed_ = false;
    if (!any) return {};
  }
  uint32_t q = runtime_parser_dwa_start_state(c_);
  if (std::optional<StaticWeightRef> f = runtime_parser_final_weight(c_, q)) {
    merge(*f);
    if (f->is_full()) return {};
  }
  for (size_t k = 0; k < stack.states.size(); ++k) {
    if (k == 0) accept_top(stack.states[0]);
    std::optional<std::pair<uint32_t, StaticWeightRef>> t = runtime_parser_dwa_transition(c_, q, stack.states[k]);
    if (!t) return {};
    if (!intersect(t->second)) return {};
    q = t->first;
    if (std::optional<StaticWeightRef> f = runtime_parser_final_weight(c_, q)) {
      merge(*f);
      if (f->is_full()) return {};
    }
  }
  return {};
}

}  // namespace

Result<bool> try_fill_mask_single_path_direct(const ConstraintState& state, std::span<uint32_t> body) {
  if (profile::mask_inner_profile_enabled() || profile::mask_delta_profile_enabled()) return false;
  const ParserStateMap& map = state.state_map();
  if (map.empty() || map.size() > kMaxEntries) return false;
  std::optional<Stacks> stacks = collect_stacks(map);
  if (!stacks) return false;
  const Constraint& c = state.constraint();
  size_t total = 0;
  for (const CollectedStack& s : *stacks) {
    if (!has_single_tsid(c, projected_state(c, s.tokenizer_state))) return false;
    total = saturating_add(total, s.states.size());
  }
  if (total > kMaxStates || runtime_parser_dwa_state_count(c) == 0) return false;

  std::fill(body.begin(), body.end(), 0u);
  ScratchDense internal(state);
  std::vector<uint64_t> seed;
  std::vector<uint64_t> scratch;
  StackWalk walk(c, internal.words(), seed, scratch);
  for (const CollectedStack& s : *stacks) {
    if (Result<void> r = walk.run(s); !r) return std::unexpected(r.error());
  }
  if (!walk.merged && !runtime::detail::is_accepting_unguarded(state)) return false;
  std::span<const uint64_t> words = internal.words();
  if (std::any_of(words.begin(), words.end(), [](uint64_t w) { return w != 0; })) {
    or_internal_dense_to_buf(c, words, body);
  }
  runtime::detail::store_mask_cache(state, body, words);
  return true;
}

}  // namespace zorvane::runtime::static_mask

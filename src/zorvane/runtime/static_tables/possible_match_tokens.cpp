// Which vocabulary tokens may still match a pending terminal from a
// tokenizer state, answered from the possible-match weights through the
// runtime views and the token spaces, without unpacking any weight.
#include <deque>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/static_tables/runtime_views.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

namespace {

const char* optional_bool_debug(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// Phase 1: true = the terminal cannot be matched within the longest token's
// bytes, false = it can, nothing = undecided.
std::optional<bool> bounded_reachability(const lexer::Tokenizer& tok, uint32_t s, uint32_t x, size_t max_len,
                                         bool& epsilon, bool& is_virtual) {
  epsilon = false;
  is_virtual = false;
  if (max_len == 0 || s >= tok.num_states()) return true;
  epsilon = tok.state_has_epsilon_transitions(s);
  if (epsilon) return std::nullopt;
  is_virtual = tok.state_is_virtual_runtime(s);
  if (is_virtual) return std::nullopt;
  if (!tok.possible_future_terminals(s).contains(x)) return true;
  constexpr size_t kInf = std::numeric_limits<size_t>::max();
  std::vector<size_t> distance(tok.num_states(), kInf);
  std::deque<uint32_t> queue;
  distance[s] = 0;
  queue.push_back(s);
  bool undecided = false;
  while (!queue.empty()) {
    const uint32_t q = queue.front();
    queue.pop_front();
    if (distance[q] >= max_len) continue;
    lexer::TokenizerTransitionsIter it = tok.transitions_from(q);
    while (auto tr = it.next()) {
      const uint32_t r = tr->second;
      if (tok.matched_terminal_bitset(r).contains(x)) return false;
      if (!tok.possible_future_terminals(r).contains(x)) continue;
      if (r >= distance.size() || tok.state_has_epsilon_transitions(r) || tok.state_is_virtual_runtime(r)) {
        undecided = true;
        continue;
      }
      if (distance[q] + 1 < distance[r]) {
        distance[r] = distance[q] + 1;
        queue.push_back(r);
      }
    }
  }
  if (undecided) return std::nullopt;
  return true;
}

}  // namespace

std::optional<RuntimeWeightRef> Constraint::runtime_possible_match_weight_ref(uint32_t terminal) const {
  const ConstraintStaticRoadFields& sr = static_road();
  if (sr.packed_non_dwa_weights && sr.packed_non_dwa_weights->pool) {
    const PackedNonDwaWeights& p = *sr.packed_non_dwa_weights;
    auto it = p.possible_matches.find(terminal);
    if (it != p.possible_matches.end() && it->second < p.pool->weight_count()) {
      return RuntimeWeightRef::pool(p.pool->weight(it->second));
    }
    if (it != p.possible_matches.end()) return std::nullopt;
  }
  auto it = sr.possible_matches.find(terminal);
  if (it == sr.possible_matches.end()) return std::nullopt;
  return RuntimeWeightRef::interned(it->second);
}

bool Constraint::visit_possible_match_original_tokens_erased(uint32_t state, uint32_t terminal,
                                                             void (*visit)(void*, uint32_t), void* ctx) const {
  if (!static_road().possible_matches_complete) return false;
  const std::optional<RuntimeWeightRef> w = runtime_possible_match_weight_ref(terminal);
  if (!w) return true;
  weight::RangeSet uni;
  for (uint32_t tsid : internal_tsids_for_state(state)) {
    std::optional<RuntimeTokenSetRef> set = w->token_set_for_tsid(tsid);
    if (!set) continue;
    weight::RangeSet r = set->to_range_set();
    uni = uni.len() >= r.len() ? weight::RangeSet::set_union(uni, r) : weight::RangeSet::set_union(r, uni);
  }
  const std::vector<std::vector<uint32_t>>* groups = internal_token_groups();
  for (const weight::TokenRange& r : uni.ranges()) {
    for (uint64_t i = r.first; i <= r.last; ++i) {
      if (groups == nullptr) {
        visit(ctx, static_cast<uint32_t>(i));
      } else if (i < groups->size()) {
        for (uint32_t t : (*groups)[i]) visit(ctx, t);
      }
    }
  }
  return true;
}

std::optional<bool> Constraint::possible_match_original_tokens_definitely_empty(uint32_t state,
                                                                                uint32_t terminal) const {
  const bool profile = util::switches::profile_dynamic_mask();
  const size_t max_len = max_token_byte_len();
  bool epsilon = false, is_virtual = false;
  std::optional<bool> impossible;
  if (tokenizer) {
    impossible = bounded_reachability(*tokenizer, state, terminal, max_len, epsilon, is_virtual);
  } else {
    // Without a tokenizer no state can reach the terminal.
    impossible = true;
  }
  if (profile) {
    std::cerr << fmt::format(
        "[zorvane/profile][pending_guard_bounded_reachability] state={} terminal={} impossible={} epsilon={} "
        "virtual={} max_token_len={}\n",
        state, terminal, optional_bool_debug(impossible), epsilon, is_virtual, max_len);
  }
  if (impossible == std::optional<bool>(true)) return true;

  const ConstraintStaticRoadFields& sr = static_road();
  if (!sr.possible_matches_complete) return std::nullopt;
  const std::optional<RuntimeWeightRef> w = runtime_possible_match_weight_ref(terminal);
  if (!w) return true;
  const size_t n = internal_token_count();
  const auto& off = sr.internal_token_buf_offsets;
  const size_t flat_len = !sr.internal_token_buf_flat.empty() ? sr.internal_token_buf_flat.size()
                          : sr.backed_internal_token_buf_flat ? sr.backed_internal_token_buf_flat->size()
                                                              : 0;
  const bool flat_ready = off.size() == n + 1 && off.back() == flat_len;
  const bool materialized_ready = sr.internal_token_buf_masks.size() == n;
  if (profile) {
    std::cerr << fmt::format(
        "[zorvane/profile][possible_match_public_empty] internal_count={} offsets={} flat_len={} materialized={} "
        "flat_ready={} materialized_ready={}\n",
        n, off.size(), flat_len, sr.internal_token_buf_masks.size(), flat_ready, materialized_ready);
  }
  if (!flat_ready && !materialized_ready) return std::nullopt;
  auto has_public_mask = [&](size_t i) {
    if (flat_ready) return off[i] != off[i + 1];
    return !sr.internal_token_buf_masks[i].empty();
  };
  for (uint32_t tsid : internal_tsids_for_state(state)) {
    std::optional<RuntimeTokenSetRef> set = w->token_set_for_tsid(tsid);
    if (!set || set->is_empty()) continue;
    bool found = false;
    set->for_each_range([&](uint32_t a, uint32_t b) {
      if (found || n == 0) return;
      const size_t hi = std::min<size_t>(b, n - 1);
      for (size_t i = a; i <= hi && !found; ++i) found = has_public_mask(i);
    });
    if (found) return false;
  }
  return true;
}

}  // namespace zorvane::runtime

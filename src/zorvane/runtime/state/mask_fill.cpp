// The mask fill entry of a state: buffer checks, terminated states, the
// choice of road (segmented overlay, dynamic engine, static strategies), the
// token fix-ups and the end-token bits.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/special_tokens.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/dynamic_mask_entry.hpp"
#include "zorvane/runtime/state/recursive_layout_queries.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_us(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

bool bit_set(std::span<const uint32_t> words, uint32_t token) {
  size_t w = token / 32;
  return w < words.size() && ((words[w] >> (token % 32)) & 1u) != 0;
}

void set_bit(std::span<uint32_t> words, uint32_t token, bool on) {
  size_t w = token / 32;
  if (w >= words.size()) return;
  uint32_t m = 1u << (token % 32);
  words[w] = on ? (words[w] | m) : (words[w] & ~m);
}

bool is_late_slot_terminal(const Constraint& constraint, uint32_t terminal) {
  for (const LateGrammarSlot& slot : constraint.late_grammar_slots) {
    if (slot.terminal_id == terminal) return true;
  }
  return false;
}

bool special_token_advances(const ConstraintState& state, uint32_t token) {
  std::optional<ParserGss> reached =
      commit::advance_special_token_paths(state.constraint(), state.state_map(), token);
  return reached && !reached->is_empty();
}

// Profiling of the dynamic road is selected per state generation.
bool dynamic_state_cache_profiled(uint64_t generation) {
  std::optional<std::string> value = util::switches::profile_dynamic_state_cache_generation();
  if (!value) return false;
  std::optional<uint64_t> selected = util::parse_untrimmed_u64(*value);
  return selected && *selected == generation;
}

void profile_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

Result<void> fill_dynamic_road(const ConstraintState& state, std::span<uint32_t> body) {
  Clock::time_point start = Clock::now();
  bool use_cache = dynamic_kernel::dynamic_mask_cache_enabled();
  bool profiled = dynamic_state_cache_profiled(state.generation());
  bool hit = use_cache && detail::try_fill_mask_from_cache(state, body);
  double local_us = profiled ? elapsed_us(start) : 0.0;
  if (hit) {
    if (profiled) {
      profile_line(fmt::format(
          "[zorvane/profile][dynamic_state_cache] generation={} local_hit=true local_us={:.1f}",
          state.generation(), local_us));
    }
  } else {
    Clock::time_point dynamic_start = Clock::now();
    Result<void> filled = state.fill_mask_dynamic(body);
    if (!filled) return filled;
    double dynamic_us = profiled ? elapsed_us(dynamic_start) : 0.0;
    if (use_cache) {
      Clock::time_point store_start = Clock::now();
      detail::store_mask_cache_reuse_dense(state, body);
      double store_us = profiled ? elapsed_us(store_start) : 0.0;
      if (profiled) {
        profile_line(fmt::format(
            "[zorvane/profile][dynamic_state_cache] generation={} local_hit=false local_us={:.1f} "
            "dynamic_us={:.1f} store_us={:.1f}",
            state.generation(), local_us, dynamic_us, store_us));
      }
    }
  }
  Clock::time_point clear_start = Clock::now();
  detail::clear_late_grammar_placeholder_mask(state, body);
  if (profiled) {
    profile_line(fmt::format("[zorvane/profile][dynamic_state_cache] generation={} clear_us={:.1f}",
                             state.generation(), elapsed_us(clear_start)));
  }
  return {};
}

// The segmented overlay's per-component masks and boundary shards belong to
// constraint composition, which this build does not have: the segmented
// strategy always declines.
bool try_fill_mask_segmented_single_paths(const ConstraintState&, std::span<uint32_t>) {
  return false;
}

Result<void> fill_segmented_fallback(const ConstraintState& state, std::span<uint32_t> body) {
  if (try_fill_mask_segmented_single_paths(state, body)) {
    detail::update_control_special_token_mask(state, body);
    detail::clear_late_grammar_placeholder_mask(state, body);
    detail::store_mask_cache_reuse_dense(state, body);
    return {};
  }
  Result<void> trap = strict_static_trap("authoritative_segmented_projection_decline", false);
  if (!trap) return trap;
  Result<void> filled = state.fill_mask_dynamic(body);
  if (!filled) return filled;
  detail::clear_late_grammar_placeholder_mask(state, body);
  return {};
}

// The static road: the state's cache, else the static strategies; then the
// special tokens, the placeholder clearing and the optional equivalence
// check against the dynamic engine. (The segmented experiment, the
// lookahead shadow and the boundary overlays belong to constraint
// composition, which this build does not have.)
Result<void> fill_static_road(const ConstraintState& state, std::span<uint32_t> body) {
  const Constraint& constraint = state.constraint();
  if (!detail::try_fill_mask_from_cache(state, body)) {
    Result<void> filled = static_mask::fill_mask_uncached(state, body);
    if (!filled) return filled;
    detail::update_control_special_token_mask(state, body);
    if (parser_has_controls(constraint) || uses_compact_segmented_parser_runtime(constraint)) {
      detail::store_mask_cache_reuse_dense(state, body);
    }
  }
  detail::clear_late_grammar_placeholder_mask(state, body);
  return mask::assert_dynamic_mask_equivalence(state, body);
}

Result<void> fill_body_mask(const ConstraintState& state, std::span<uint32_t> body) {
  const Constraint& constraint = state.constraint();
  if (const auto& overlay = constraint.static_dynamic_overlay) {
    bool authoritative = overlay->segmented_mask_authoritative;
    bool has_components = !overlay->segmented_parser_components.empty();
    // The dynamic-direct road and the candidate road need component boundary
    // shards, which components of this build do not carry.
    bool use_cache = authoritative && (has_components || overlay->segmented_static_baseline);
    if (use_cache) {
      if (detail::try_fill_mask_from_cache(state, body)) {
        detail::clear_late_grammar_placeholder_mask(state, body);
        return {};
      }
      return fill_segmented_fallback(state, body);
    }
  }
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    return fill_dynamic_road(state, body);
  }
  return fill_static_road(state, body);
}

Result<void> fill_mask_impl(const ConstraintState& state, std::span<uint32_t> words) {
  const Constraint& constraint = state.constraint();
  size_t mask_len = constraint.mask_len();
  if (words.size() < mask_len) return std::unexpected(Error::state(kShortMaskBuffer));
  if (state.terminated()) {
    std::fill(words.begin(), words.end(), 0u);
    return {};
  }
  size_t n = detail::body_word_count(constraint);
  if (words.size() < n) return std::unexpected(Error::state(kShortMaskBuffer));
  std::fill(words.begin() + static_cast<ptrdiff_t>(n), words.end(), 0u);
  Result<void> body = fill_body_mask(state, words.first(n));
  if (!body) return body;
  detail::enforce_empty_byte_token_domain(state, words);
  if (constraint.end_tokens && !constraint.end_tokens->empty()) {
    bool accepting = detail::is_accepting_unguarded(state);
    for (uint32_t t : *constraint.end_tokens) set_bit(words, t, accepting);
  }
  return {};
}

}  // namespace

// ---- entry points ----

Result<void> ConstraintState::fill_mask(std::span<uint32_t> words) const {
  return decode_guard([&] { return fill_mask_impl(*this, words); });
}

Result<std::vector<uint32_t>> ConstraintState::mask() const {
  std::vector<uint32_t> words(constraint_->mask_len(), 0);
  Result<void> filled = fill_mask(words);
  if (!filled) return std::unexpected(filled.error());
  return words;
}

Result<void> ConstraintState::fill_mask_dynamic(std::span<uint32_t> body) const {
  return decode_guard([&]() -> Result<void> {
    const Constraint& constraint = *constraint_;
    if (constraint.runtime_backend == ConstraintRuntimeBackend::Static) {
      Result<void> trap = strict_static_trap("ConstraintState::fill_mask_dynamic");
      if (!trap) return trap;
    }
    if (uses_compact_segmented_parser_runtime(constraint)) {
      // The shared recursive mask provider comes with composition, which
      // this build does not have: it declines.
      return std::unexpected(Error::internal_invariant("recursive composition declined its shared mask provider"));
    }
    if (const detail::DynamicFillHook& hook = detail::dynamic_fill_hook()) return hook(*this, body);
    return runtime::fill_mask_dynamic(*this, body);
  });
}

// ---- token fix-ups ----

namespace detail {

void enforce_empty_byte_token_domain(const ConstraintState& state, std::span<uint32_t> words) {
  const Constraint& constraint = state.constraint();
  if (!constraint.empty_byte_token_ids || constraint.empty_byte_token_ids->empty()) return;
  if (!constraint.template_parser && constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic &&
      !uses_compact_segmented_parser_runtime(constraint)) {
    return;
  }
  for (uint32_t t : *constraint.empty_byte_token_ids) {
    if (!bit_set(words, t)) continue;
    const SpecialTokenTerminal* special = nullptr;
    for (const SpecialTokenTerminal& s : constraint.special_token_terminals) {
      if (s.token_id == t && !is_late_slot_terminal(constraint, s.terminal_id)) {
        special = &s;
        break;
      }
    }
    set_bit(words, t, special != nullptr && special_token_advances(state, t));
  }
}

void update_control_special_token_mask(const ConstraintState& state, std::span<uint32_t> words) {
  const Constraint& constraint = state.constraint();
  if (constraint.special_token_terminals.empty()) return;
  bool acts = constraint.template_parser != nullptr;
  if (!acts) {
    const glr::GLRTable* table = constraint.table.table.get();
    ZORVANE_ASSERT(table != nullptr, "{}", kLrGuardMessage);
    acts = !table->control_terminals.empty() || uses_compact_segmented_parser_runtime(constraint);
  }
  if (!acts) return;
  std::optional<uint32_t> last_token;
  for (const SpecialTokenTerminal& s : constraint.special_token_terminals) {
    if (is_late_slot_terminal(constraint, s.terminal_id)) continue;
    if (last_token == s.token_id) continue;
    last_token = s.token_id;
    if (special_token_advances(state, s.token_id)) set_bit(words, s.token_id, true);
  }
}

void clear_late_grammar_placeholder_mask(const ConstraintState& state, std::span<uint32_t> words) {
  const Constraint& constraint = state.constraint();
  for (const SpecialTokenTerminal& s : constraint.special_token_terminals) {
    if (is_late_slot_terminal(constraint, s.terminal_id)) set_bit(words, s.token_id, false);
  }
  enforce_empty_byte_token_domain(state, words);
}

}  // namespace detail

}  // namespace zorvane::runtime

// Retained expressions, late-grammar placeholders and acceptance rows (see
// retained.hpp).
#include "zorvane/runtime/static_finalize/retained.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime {
namespace {
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;
}

lexer::TerminalExprs retained_terminal_exprs(const Constraint& constraint) {
  if (!constraint.tokenizer) return nullptr;
  return constraint.tokenizer->exprs();
}

bool sanitize_late_grammar_placeholder_token_domain(Constraint& c) {
  if (c.late_grammar_slots.empty()) return false;
  std::set<uint32_t> slot_terminals;
  for (const auto& s : c.late_grammar_slots) slot_terminals.insert(s.terminal_id);
  const bool has_map = !c.original_token_to_internal.empty() ||
                       (c.packed_original_token_to_internal && c.packed_original_token_to_internal->count() > 0);
  if (!has_map) return false;
  auto has_bytes = [&](uint32_t t) {
    if (c.packed_token_bytes && c.packed_token_bytes->get(t)) return true;
    return c.token_bytes && c.token_bytes->contains(t);
  };
  std::vector<uint32_t> placeholders;
  for (const auto& s : c.special_token_terminals) {
    if (!slot_terminals.contains(s.terminal_id) || has_bytes(s.token_id)) continue;
    // A token that also stands for an ordinary terminal keeps its class.
    const bool only_slots = std::ranges::all_of(c.special_token_terminals, [&](const SpecialTokenTerminal& o) {
      return o.token_id != s.token_id || slot_terminals.contains(o.terminal_id);
    });
    if (only_slots) placeholders.push_back(s.token_id);
  }
  std::ranges::sort(placeholders);
  placeholders.erase(std::unique(placeholders.begin(), placeholders.end()), placeholders.end());
  if (placeholders.empty()) return false;
  auto mapped = [&](uint32_t t) {
    if (t < c.original_token_to_internal.size()) return c.original_token_to_internal[t] != kUnmapped;
    if (c.packed_original_token_to_internal) {
      const auto v = c.packed_original_token_to_internal->get(t);
      return v.has_value() && *v != kUnmapped;
    }
    return false;
  };
  if (std::ranges::none_of(placeholders, mapped)) return false;

  const size_t n = c.internal_token_count();
  std::vector<uint32_t> map = c.original_token_map();
  for (uint32_t t : placeholders) {
    if (t < map.size()) map[t] = kUnmapped;
  }
  std::vector<std::vector<uint32_t>> inverse(n);
  for (size_t t = 0; t < map.size(); ++t) {
    if (map[t] != kUnmapped && map[t] < n) inverse[map[t]].push_back(static_cast<uint32_t>(t));
  }
  c.original_token_to_internal = std::move(map);
  c.packed_original_token_to_internal.reset();
  c.deferred_original_token_to_internal.reset();
  c.internal_token_to_tokens = std::move(inverse);
  c.deferred_internal_token_to_tokens.reset();

  // Every token-mask cache was built over the old token space.
  auto& f = c.static_road();
  f.internal_token_buf_masks.clear();
  f.internal_token_buf_flat.clear();
  f.backed_internal_token_buf_flat.reset();
  f.internal_token_buf_offsets.clear();
  f.word_group_buf_masks.clear();
  for (DenseBufMaskRows* t : {&f.pair_word_group_buf_masks, &f.quad_word_group_buf_masks,
                              &f.super_word_group_buf_masks, &f.mega_word_group_buf_masks,
                              &f.giga_word_group_buf_masks, &f.word_group_prefix_buf_masks}) {
    *t = DenseBufMaskRows();
  }
  f.word_group_sparse_masks.clear();
  f.word_group_sparse_prefix_entries.clear();
  f.quad_group_sparse_masks.clear();
  f.quad_group_dense_masks.clear();
  f.byte_group_sparse_masks.clear();
  f.byte_group_dense_masks.clear();
  f.all_tokens_buf_mask.clear();
  f.heavy_token_dense_masks.clear();
  f.heavy_token_indices.clear();
  f.internal_token_buf_op_costs.clear();
  f.word_group_buf_op_costs.clear();
  f.word_group_sparse_total_entries = 0;
  f.word_group_sparse_max_entries = 0;
  f.total_internal_buf_cost = 0;
  f.heavy_total_cost = 0;
  f.light_avg_cost_x256 = 0;
  c.parser_runtime_caches_prebuilt = false;
  c.serialized_artifact_cache.reset();
  return true;
}

std::shared_ptr<const DenseAcceptanceRows> materialize_acceptance_parts_dense(
    std::span<const weight::Weight> parts, size_t words_per_row, size_t rows,
    std::shared_ptr<const std::vector<uint64_t>> full_dense,
    const std::unordered_map<TokenSetKey, DenseWords, TokenSetKeyHash>& cache) {
  if (words_per_row != 0 && rows > std::numeric_limits<size_t>::max() / words_per_row) {
    fail_internal_invariant("acceptance dense matrix size must fit usize");
  }
  std::vector<uint64_t> matrix(words_per_row * rows, 0);
  std::vector<uint8_t> kinds(rows, 0);
  for (const weight::Weight& part : parts) {
    if (part.is_full()) {
      std::ranges::fill(kinds, uint8_t{2});
      continue;
    }
    if (part.is_empty()) continue;
    for (const weight::Run& run : part.runs()) {
      DenseWords words;
      if (auto it = cache.find(token_set_key_of(run.tokens)); it != cache.end()) words = it->second;
      if (!words) words = Constraint::dense_words_from_internal_set_with_words(*run.tokens, words_per_row);
      const size_t m = std::min(words->size(), words_per_row);
      for (uint64_t k = run.first; k <= run.last && k < rows; ++k) {
        if (kinds[k] == 2) continue;
        uint64_t* row = matrix.data() + k * words_per_row;
        for (size_t i = 0; i < m; ++i) row[i] |= (*words)[i];
        kinds[k] = 1;
      }
    }
  }
  auto out = std::make_shared<DenseAcceptanceRows>();
  out->rows = std::make_shared<const std::vector<uint64_t>>(std::move(matrix));
  out->row_kinds = std::make_shared<const std::vector<uint8_t>>(std::move(kinds));
  out->full_dense = std::move(full_dense);
  out->words_per_row = words_per_row;
  return out;
}

bool can_defer_internal_tsid_inverse(const Constraint& c) {
  if (c.runtime_source_state_offset) return false;
  const size_t states = c.tokenizer ? c.tokenizer->num_states() : 0;
  const auto& fwd = c.state_to_internal_tsid;
  if (fwd.size() != states) return false;
  if (std::ranges::find(fwd, kUnmapped) != fwd.end()) return false;
  const auto& inv = c.internal_tsid_to_states;
  if (inv.empty()) return true;
  if (fwd.empty()) return false;
  const uint32_t largest = *std::ranges::max_element(fwd);
  if (inv.size() != size_t{largest} + 1) return false;
  size_t total = 0;
  for (size_t j = 0; j < inv.size(); ++j) {
    for (uint32_t s : inv[j]) {
      if (s >= states || fwd[s] != j) return false;
    }
    total += inv[j].size();
  }
  return total == states;
}

}  // namespace zorvane::runtime

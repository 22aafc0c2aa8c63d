// Transition iteration, 256-entry rows and transition counts.
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

TokenizerTransitionsIter Tokenizer::transitions_from(uint32_t state) const {
  // Form by source, in order: residual and repeat-intersection runtimes
  // (their own lists), the unit-repeat runtime (its body class), packed rows,
  // packed row segments, compressed segments, packed compressed segments,
  // the owned automaton's rows; otherwise nothing.
  if (const auto* r = residual_owner(state)) {
    auto list = r->transitions(state);
    if (!list) invariant::fail_internal_invariant(list.error().message());
    if (*list) return TokenizerTransitionsIter::owned_list(std::move(**list));
  }
  if (auto* x = intersection_owner(state)) {
    if (auto list = x->transitions(state)) {
      return TokenizerTransitionsIter::owned_list(
          std::vector<TokenizerTransitionsIter::Pair>(list->begin(), list->end()));
    }
  }
  if (const auto* u = virtual_unit_repeat_.get();
      u != nullptr && (state == u->root_state() || u->is_virtual_state(state))) {
    // The last repeat state ends in the empty form.
    if (auto t = u->next_repeat_state(state)) return TokenizerTransitionsIter::unit_repeat(u->body(), *t);
    return TokenizerTransitionsIter();
  }
  if (const auto* p = packed_runtime_transitions_.get(); p != nullptr && state < p->row_count()) {
    if (auto range = p->row_range(state)) {
      const auto bytes = p->bytes.slice();
      std::vector<TokenizerTransitionsIter::Pair> list;
      list.reserve(range->second - range->first);
      for (uint32_t j = range->first; j < range->second; ++j) list.emplace_back(bytes[j], *p->targets.get(j));
      if (list.empty()) return TokenizerTransitionsIter();
      return TokenizerTransitionsIter::owned_list(std::move(list));
    }
  }
  if (const auto* seg = compressed_segment_for_state(state)) return TokenizerTransitionsIter::compressed(*seg, state);
  if (const auto* seg = packed_compressed_segment_for_state(state)) {
    TransitionRow row;
    seg->fill_transition_row(state, row);
    std::vector<TokenizerTransitionsIter::Pair> list;
    for (int b = 0; b < 256; ++b) {
      if (row[b] != kNoTransition) list.emplace_back(static_cast<uint8_t>(b), row[b]);
    }
    if (list.empty()) return TokenizerTransitionsIter();
    return TokenizerTransitionsIter::owned_list(std::move(list));
  }
  if (state < dfa_.num_states()) {
    return TokenizerTransitionsIter::dfa_rows(dfa_.states()[state].transitions.entries());
  }
  return TokenizerTransitionsIter();
}

void Tokenizer::fill_transition_row(uint32_t state, TransitionRow& row) const {
  // Compressed segments fill the row by byte class, one write per member.
  // Packed rows answer their states first (as in `step`).
  if (!in_packed_rows(state) && !owned_by_virtual_runtime(state)) {
    if (const auto* seg = compressed_segment_for_state(state)) {
      seg->fill_row(state, row);
      return;
    }
    if (const auto* seg = packed_compressed_segment_for_state(state)) {
      seg->fill_transition_row(state, row);
      return;
    }
  }
  row.fill(kNoTransition);
  auto it = transitions_from(state);
  while (auto p = it.next()) row[p->first] = p->second;
}

TransitionRow Tokenizer::transition_row(uint32_t state) const {
  TransitionRow row;
  row.fill(kNoTransition);
  fill_transition_row(state, row);
  return row;
}

uint64_t Tokenizer::transition_count() const {
  // Packed segments contribute their row lengths or expanded counts; the
  // owned automaton counts every state the compressed segments do not cover.
  // Run-time lexer transitions are never counted.
  return transition_count_cache_.get_or_init([this] {
    uint64_t packed_segments = 0;
    for (const auto& seg : packed_compressed_transition_segments()) packed_segments += seg.expanded_transition_count;
    if (packed_runtime_metadata_) {
      if (const auto* p = packed_runtime_transitions_.get()) {
        uint64_t sum = 0;
        for (size_t r = 0; r < p->row_count(); ++r) {
          if (auto range = p->row_range(r)) sum += range->second - range->first;
        }
        return packed_segments + sum;
      }
      return packed_segments + dfa_.transition_count();
    }
    // Without metadata, packed rows (a packed artifact's load or a fast
    // compaction) own the transitions of their states as well: counting only
    // the automaton would report none for a loaded packed tokenizer.
    uint64_t expanded = 0, covered = 0;
    size_t packed_rows = 0;
    if (const auto* p = packed_runtime_transitions_.get()) {
      packed_rows = p->row_count();
      for (size_t r = 0; r < packed_rows; ++r) {
        if (auto range = p->row_range(r)) expanded += range->second - range->first;
        if (r < dfa_.num_states()) covered += dfa_.states()[r].transitions.size();
      }
    }
    for (const auto& seg : compressed_transition_segments()) {
      // Packed rows answer first; a segment they do not reach counts by its
      // stored total.
      const bool overlapped = seg.state_offset < packed_rows;
      if (!overlapped) expanded += seg.expanded_transition_count;
      for (uint32_t l = 0; l < seg.state_count; ++l) {
        const uint64_t s = uint64_t{seg.state_offset} + l;
        if (s < packed_rows) continue;
        if (overlapped) expanded += seg.transition_count(static_cast<uint32_t>(s));
        if (s < dfa_.num_states()) covered += dfa_.states()[s].transitions.size();
      }
    }
    const uint64_t own = dfa_.transition_count();
    return packed_segments + expanded + (own > covered ? own - covered : 0);
  });
}

std::optional<size_t> Tokenizer::dynamic_direct_transition_count(uint32_t state) const {
  // Run-time lexer states have no table row; packed rows and packed row
  // segments answer their row lengths; compressed segments have none.
  if (owned_by_virtual_runtime(state)) return std::nullopt;
  if (const auto* p = packed_runtime_transitions_.get(); p != nullptr && state < p->row_count()) {
    if (auto range = p->row_range(state)) return range->second - range->first;
  }
  if (has_compressed_transition_state(state)) return std::nullopt;
  if (state < dfa_.num_states()) return dfa_.states()[state].transitions.size();
  return std::nullopt;
}

}  // namespace zorvane::lexer

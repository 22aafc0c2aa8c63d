// Disjoint unions of tokenizers (for merged terminal spaces and for
// cross-tokenizer analysis) and isolation of the start state.
#include <algorithm>
#include <optional>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

DisjointUnion Tokenizer::disjoint_union_with_terminal_offsets(std::span<const TokenizerPart> parts) {
  uint64_t g = 0;
  for (const auto& [part, offset] : parts) {
    ZORVANE_ASSERT(part != nullptr, "merged tokenizer part must be present");
    uint64_t end = uint64_t{offset} + part->num_terminals_;
    ZORVANE_ASSERT(end <= 0xFFFFFFFFull, "merged tokenizer terminal ID overflow");
    g = std::max(g, end);
  }
  auto total = static_cast<uint32_t>(g);
  TerminalExprs exprs = merged_terminal_exprs(parts, total);

  DFA merged = DFA::new_(1);
  merged.ensure_group_capacity(g);
  BitSet root_finalizers(g);
  BitSet root_futures(g);
  DisjointUnion out;
  out.bases.reserve(parts.size());
  std::vector<CompressedTransitionSegment> segments;
  for (const auto& [part, offset] : parts) {
    // Pad the copy so every state the part's tables cover has a place.
    DFA copy = part->dfa_;
    while (copy.num_states() < part->num_states()) copy.add_state();
    // One global id per terminal of the part. A terminal that never accepts
    // may have no group yet: widen to one group per terminal. An automaton
    // with more groups than terminals is refused by the append (one id per
    // group), rather than letting its extra groups land on the next part's
    // terminals.
    if (copy.num_groups() < part->num_terminals_) copy.ensure_group_capacity(part->num_terminals_);
    std::vector<uint64_t> group_map(part->num_terminals_);
    for (size_t i = 0; i < group_map.size(); ++i) group_map[i] = uint64_t{offset} + i;
    uint32_t base = merged.append_rebased_component(std::move(copy), group_map);
    // The part's compressed segments are shared at `base` (their targets
    // are local, so only the offset moves).
    for (const auto& seg : part->compressed_transition_segments()) {
      const uint64_t at = uint64_t{seg.state_offset} + base;
      ZORVANE_ASSERT(at <= 0xFFFFFFFFull, "merged compressed tokenizer state offset overflow");
      segments.push_back(seg.placed_at(static_cast<uint32_t>(at)));
    }
    out.bases.push_back(base);
    merged.add_epsilon_transition(0, base);
    for (uint64_t t : part->state_finalizers(0).iter()) root_finalizers.set(offset + t);
    for (uint64_t t : part->state_futures(0).iter()) root_futures.set(offset + t);
  }
  merged.overwrite_state_metadata(0, std::move(root_finalizers), std::move(root_futures));
  // Bases grow from part to part, so the segments are already in order.
  out.tokenizer = std::make_shared<Tokenizer>(
      from_parts_with_compressed_transitions(std::move(merged), total, std::move(exprs), std::move(segments)));
  return out;
}

AnalysisUnion Tokenizer::disjoint_union_for_analysis(const Tokenizer& left, const Tokenizer& right) {
  ZORVANE_ASSERT(left.num_terminals_ == right.num_terminals_,
                 "cross-tokenizer analysis requires one shared terminal-id domain");
  uint32_t n = left.num_terminals_;
  // Only owned automata are copied; a source whose transitions partly live
  // in compressed segments is copied from its materialised automaton, or
  // the union would lose those states' transitions.
  std::optional<DFA> left_full, right_full;
  if (!left.compressed_transition_segments().empty()) left_full = left.materialized_dfa();
  if (!right.compressed_transition_segments().empty()) right_full = right.materialized_dfa();
  const DFA& left_dfa = left_full ? *left_full : left.dfa_;
  const DFA& right_dfa = right_full ? *right_full : right.dfa_;
  uint64_t l = left_dfa.num_states();
  uint64_t r = right_dfa.num_states();
  ZORVANE_ASSERT(l + r + 1 <= 0xFFFFFFFFull, "lexer DFA state ID overflow");

  DFA merged = DFA::new_(l + r + 1);
  merged.ensure_group_capacity(n);
  for (uint32_t j = 0; j < n; ++j) {
    U8Set bytes;
    for (const DFA* src : {&left_dfa, &right_dfa}) {
      if (j < src->group_id_to_u8set().size()) bytes.union_with(src->group_id_to_u8set()[j]);
    }
    merged.set_group_u8set(j, bytes);
  }
  auto& states = merged.states_mut();
  auto copy_states = [&states](const DFA& src, uint32_t k) {
    for (size_t i = 0; i < src.num_states(); ++i) {
      const DFAState& from = src.states()[i];
      DFAState& to = states[i + k];
      CharTransitions<uint32_t>::Entries entries(from.transitions.begin(), from.transitions.end());
      for (auto& e : entries) e.second += k;
      to.transitions = CharTransitions<uint32_t>(std::move(entries));
      to.epsilon_targets.clear();
      for (uint32_t t : from.epsilon_targets) to.epsilon_targets.push_back(t + k);
      to.finalizers = from.finalizers;
      to.possible_future_group_ids = from.possible_future_group_ids;
    }
  };
  auto left_offset = uint32_t{1};
  auto right_offset = static_cast<uint32_t>(l + 1);
  copy_states(left_dfa, left_offset);
  copy_states(right_dfa, right_offset);
  merged.add_epsilon_transition(0, left_offset);
  merged.add_epsilon_transition(0, right_offset);
  BitSet futures(n);
  for (const Tokenizer* src : {&left, &right}) {
    for (uint64_t t : src->state_futures(0).iter()) futures.set(t);
  }
  merged.overwrite_state_metadata(0, BitSet(n), std::move(futures));

  AnalysisUnion out;
  out.tokenizer = std::make_shared<Tokenizer>(from_parts(std::move(merged), n, nullptr));
  out.left_offset = left_offset;
  out.right_offset = right_offset;
  return out;
}

namespace {

// Coordinates after the start region was isolated: a clone stands where its
// original stood, and an original no longer accepts the drained terminals,
// so it keeps no coordinate for them (their residual state would still
// accept there). Rows past the record stay absent.
std::shared_ptr<const TerminalResidualCoordinates> isolated_coordinates(
    const TerminalResidualCoordinates& c, std::span<const uint32_t> region, const std::vector<uint32_t>& copy_of,
    const std::set<uint32_t>& drained) {
  std::vector<std::vector<TerminalResidualCoordinates::Pair>> rows;
  for (uint32_t s = 0; s + 1 < (c.offsets ? c.offsets->size() : 0); ++s) {
    const auto row = c.row(s);
    rows.emplace_back();
    if (row) rows.back().assign(row->begin(), row->end());
  }
  const size_t original_rows = rows.size();
  for (uint32_t q : region) {
    const uint32_t clone = copy_of[q];
    if (q >= original_rows || clone != rows.size()) continue;
    rows.push_back(rows[q]);
  }
  for (uint32_t q : region) {
    if (q >= original_rows) continue;
    std::erase_if(rows[q], [&](const auto& p) { return drained.contains(p.first); });
  }
  auto out = TerminalResidualCoordinates::from_rows_and_dfa_groups(
      std::move(rows), c.terminal_dfas ? *c.terminal_dfas : std::vector<std::shared_ptr<const DFA>>{},
      c.terminal_groups ? *c.terminal_groups : std::vector<uint32_t>{});
  out.exclusion_certificates = c.exclusion_certificates;
  return std::make_shared<const TerminalResidualCoordinates>(std::move(out));
}

}  // namespace

std::set<uint32_t> Tokenizer::isolate_start_state_and_drain_nullable_terminals() {
  std::set<uint32_t> nullable;
  if (dfa_.num_states() == 0) return nullable;
  uint32_t zero[1] = {0};
  StateIdList region = dfa_.epsilon_closure(zero);
  for (uint32_t q : region) {
    for (uint64_t t : dfa_.states()[q].finalizers.iter()) nullable.insert(static_cast<uint32_t>(t));
  }
  if (nullable.empty()) return nullable;

  invalidate_derived_caches();
  // The isolation rewrites byte targets in the owned automaton: segment
  // states first get their transitions written there (the segments are
  // dropped), or their edges into the start region would keep pointing at
  // the drained states.
  if (!compressed_transition_segments().empty()) {
    dfa_ = materialized_dfa();
    compressed_transition_segments_.reset();
  }
  auto m = static_cast<uint32_t>(dfa_.num_states());
  // copy_of[s] for s < m: the clone of a start-region state, else none.
  std::vector<uint32_t> copy_of(m, kNoTransition);
  for (uint32_t q : region) copy_of[q] = dfa_.clone_state(q);
  auto redirect = [&](uint32_t t) { return t < m && copy_of[t] != kNoTransition ? copy_of[t] : t; };
  auto& states = dfa_.states_mut();
  for (uint32_t q : region) {
    DFAState& c = states[copy_of[q]];
    for (auto& e : c.transitions.entries_mut()) e.second = redirect(e.second);
    for (uint32_t& t : c.epsilon_targets) t = redirect(t);
  }
  std::vector<bool> in_region(m, false);
  for (uint32_t q : region) in_region[q] = true;
  for (uint32_t i = 0; i < m; ++i) {
    for (auto& e : states[i].transitions.entries_mut()) e.second = redirect(e.second);
    // Epsilon edges inside the start region keep pointing at the region.
    if (!in_region[i]) {
      for (uint32_t& t : states[i].epsilon_targets) t = redirect(t);
    }
  }
  for (uint32_t q : region) dfa_.clear_finalizers_for_state(q);
  if (terminal_residual_coordinates_) {
    terminal_residual_coordinates_ = isolated_coordinates(*terminal_residual_coordinates_, region, copy_of, nullable);
  }
  return nullable;
}

}  // namespace zorvane::lexer

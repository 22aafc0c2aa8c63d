// The tokenizer record: construction, invalidation, debug text and the
// per-state set queries.
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/lexer.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"

namespace zorvane::lexer {

namespace {

// The answer for an id that no source owns.
const BitSet& empty_bitset() {
  static const BitSet kEmpty;
  return kEmpty;
}

template <class T>
std::string cell_debug(const util::OnceCell<T>& cell) {
  return cell.is_set() ? "OnceCell(..)" : "OnceCell(<uninit>)";
}

}  // namespace

std::string TokenizerMatch::debug() const {
  return fmt::format("TokenizerMatch {{ id: {}, width: {}, end_state: {} }}", id, width,
                     end_state);
}

Tokenizer Tokenizer::from_parts(DFA dfa, uint32_t num_terminals, TerminalExprs exprs) {
  Tokenizer t;
  t.dfa_ = std::move(dfa);
  t.num_terminals_ = num_terminals;
  t.exprs_ = std::move(exprs);
  return t;
}

Tokenizer Tokenizer::from_packed_parts(DFA dfa, uint32_t num_terminals,
                                       std::shared_ptr<const PackedRuntimeTransitions> transitions,
                                       std::shared_ptr<const PackedTokenizerMetadata> metadata,
                                       std::vector<CompressedTransitionSegment> segments) {
  Tokenizer t = from_parts(std::move(dfa), num_terminals, nullptr);
  t.packed_runtime_transitions_ = std::move(transitions);
  t.packed_runtime_metadata_ = std::move(metadata);
  if (!segments.empty()) {
    t.compressed_transition_segments_ =
        std::make_shared<const std::vector<CompressedTransitionSegment>>(std::move(segments));
  }
  return t;
}

DFA Tokenizer::materialized_noncompressed_dfa() const {
  DFA out = dfa_;
  const uint32_t n = num_states();
  while (out.num_states() < n) out.add_state();
  if (const auto* m = packed_runtime_metadata_.get()) {
    for (uint32_t i = 0; i < m->state_count; ++i) {
      const BitSet* f = m->finalizer_set(i);
      const BitSet* u = m->future_set(i);
      if (f == nullptr || u == nullptr) invariant::fail_internal_invariant("packed metadata covers every state");
      out.overwrite_state_metadata(i, *f, *u);
      for (uint32_t t : m->epsilon_targets(i)) out.add_epsilon_transition(i, t);
    }
  }
  if (const auto* p = packed_runtime_transitions_.get()) {
    for (size_t r = 0; r < p->row_count(); ++r) {
      auto range = p->row_range(r);
      if (!range) continue;  // an inconsistent row keeps the state's transitions
      const auto bytes = p->bytes.slice();
      CharTransitions<uint32_t>::Entries entries;
      for (uint32_t j = range->first; j < range->second; ++j) {
        auto t = p->targets.get(j);
        if (!t) invariant::fail_internal_invariant("packed tokenizer row lengths were validated");
        entries.emplace_back(bytes[j], *t);
      }
      out.set_transitions_from_sorted_entries(static_cast<uint32_t>(r), std::move(entries));
    }
  }
  return out;
}

void Tokenizer::set_packed_compressed_transition_segments(std::vector<PackedCompressedTransitionSegment> segments,
                                                          std::optional<uint64_t> transition_count) {
  invalidate_derived_caches();
  packed_compressed_transition_segments_ =
      segments.empty() ? nullptr
                       : std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(std::move(segments));
  if (transition_count) (void)transition_count_cache_.set(*transition_count);
}

void Tokenizer::install_packed_compressed_runtime(std::shared_ptr<const PackedTokenizerMetadata> metadata,
                                                  std::vector<PackedCompressedTransitionSegment> segments) {
  packed_runtime_metadata_ = std::move(metadata);
  compressed_transition_segments_.reset();
  set_packed_compressed_transition_segments(std::move(segments), std::nullopt);
}

void Tokenizer::materialize_runtime_metadata_for_structural_mutation() {
  auto meta = std::move(packed_runtime_metadata_);
  packed_runtime_metadata_.reset();
  if (!meta) return;
  while (dfa_.num_states() < meta->state_count) dfa_.add_state();
  for (uint32_t i = 0; i < meta->state_count; ++i) {
    const BitSet* f = meta->finalizer_set(i);
    const BitSet* u = meta->future_set(i);
    if (f == nullptr || u == nullptr) invariant::fail_internal_invariant("packed tokenizer metadata covers every state");
    dfa_.overwrite_state_metadata(i, *f, *u);
    for (uint32_t t : meta->epsilon_targets(i)) dfa_.add_epsilon_transition(i, t);
  }
}

DFA Tokenizer::materialized_dfa() const {
  DFA out = materialized_noncompressed_dfa();
  for (const auto& seg : packed_compressed_transition_segments()) {
    TransitionRow row;
    for (uint32_t l = 0; l < seg.state_count; ++l) {
      const uint32_t s = seg.state_offset + l;
      if (s >= out.num_states()) break;
      seg.fill_transition_row(s, row);
      CharTransitions<uint32_t>::Entries entries;
      for (int b = 0; b < 256; ++b) {
        if (row[b] != kNoTransition) entries.emplace_back(static_cast<uint8_t>(b), row[b]);
      }
      out.set_transitions_from_sorted_entries(s, std::move(entries));
    }
  }
  for (const auto& seg : compressed_transition_segments()) {
    for (uint32_t l = 0; l < seg.state_count; ++l) {
      const uint32_t s = seg.state_offset + l;
      if (s >= out.num_states()) break;
      auto pairs = seg.expanded_entries(s);
      CharTransitions<uint32_t>::Entries entries(pairs.begin(), pairs.end());
      out.set_transitions_from_sorted_entries(s, std::move(entries));
    }
  }
  return out;
}

Tokenizer Tokenizer::from_parts_with_compressed_transitions(DFA dfa, uint32_t num_terminals, TerminalExprs exprs,
                                                            std::vector<CompressedTransitionSegment> segments) {
  uint64_t end = 0;
  for (const auto& seg : segments) {
    ZORVANE_ASSERT(seg.well_formed(), "compressed segment at {} is not well formed", seg.state_offset);
    ZORVANE_ASSERT(seg.state_offset >= end, "compressed segments overlap or are out of order at {}",
                   seg.state_offset);
    end = uint64_t{seg.state_offset} + seg.state_count;
    ZORVANE_ASSERT(end <= dfa.num_states(), "compressed segment at {} covers states past the automaton",
                   seg.state_offset);
  }
  Tokenizer t = from_parts(std::move(dfa), num_terminals, std::move(exprs));
  if (!segments.empty()) {
    t.compressed_transition_segments_ =
        std::make_shared<const std::vector<CompressedTransitionSegment>>(std::move(segments));
  }
  return t;
}

const std::vector<CompressedTransitionSegment>& Tokenizer::no_segments() {
  static const std::vector<CompressedTransitionSegment> kNone;
  return kNone;
}

void Tokenizer::invalidate_derived_caches() {
  singleton_epsilon_closures_.reset();
  matched_terminals_cache_.reset();
  initial_byte_frontiers_.reset();
  all_self_loop_bytes_cache_.reset();
  transition_count_cache_.reset();
  forced_minimized_state_count_cache_.reset();
  scalar_deterministic_dispatch_cache_.reset();
  sorted_dispatch_roots_cache_.reset();
  state_first_bytes_cache_.reset();
}

std::array<bool, 9> Tokenizer::derived_caches_filled_for_testing() const {
  return {singleton_epsilon_closures_.is_set(),    matched_terminals_cache_.is_set(),
          initial_byte_frontiers_.is_set(),        all_self_loop_bytes_cache_.is_set(),
          transition_count_cache_.is_set(),        forced_minimized_state_count_cache_.is_set(),
          scalar_deterministic_dispatch_cache_.is_set(), sorted_dispatch_roots_cache_.is_set(),
          state_first_bytes_cache_.is_set()};
}

namespace {
std::string runtime_list(std::string_view name, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}{} {{ .. }}", i > 0 ? ", " : "", name);
  return out + "]";
}
}  // namespace

std::string Tokenizer::debug() const {
  std::string exprs = "None";
  if (exprs_) {
    exprs = "Some([";
    for (size_t i = 0; i < exprs_->size(); ++i) {
      if (i > 0) exprs += ", ";
      exprs += (*exprs_)[i].debug();
    }
    exprs += "])";
  }
  auto count_cell = [](const util::OnceCell<uint64_t>& c) {
    return c.is_set() ? fmt::format("OnceCell({})", *c.get()) : std::string("OnceCell(<uninit>)");
  };
  std::string scalar = scalar_deterministic_dispatch_cache_.is_set()
                           ? fmt::format("OnceCell({})", *scalar_deterministic_dispatch_cache_.get())
                           : std::string("OnceCell(<uninit>)");
  std::string segments = "[";
  for (const auto& seg : compressed_transition_segments()) {
    if (segments.size() > 1) segments += ", ";
    segments += seg.debug();
  }
  segments += "]";
  return fmt::format(
      "Tokenizer {{ dfa: {}, num_terminals: {}, packed_runtime_transitions: {}, "
      "packed_runtime_transition_segments: [], compressed_transition_segments: {}, "
      "packed_runtime_metadata: {}, packed_runtime_metadata_segments: [], "
      "packed_compressed_transition_segments: {}, virtual_unit_repeat: {}, "
      "virtual_repeat_intersections: {}, virtual_residuals: {}, exprs: {}, "
      "terminal_residual_coordinates: {}, singleton_epsilon_closures: {}, "
      "matched_terminals_cache: {}, initial_byte_frontiers: {}, all_self_loop_bytes_cache: {}, "
      "transition_count_cache: {}, forced_minimized_state_count_cache: {}, "
      "scalar_deterministic_dispatch_cache: {}, sorted_dispatch_roots_cache: {}, "
      "state_first_bytes_cache: {} }}",
      dfa_.debug(), num_terminals_,
      packed_runtime_transitions_ ? "Some(" + packed_runtime_transitions_->debug() + ")" : std::string("None"),
      segments,
      packed_runtime_metadata_ ? "Some(" + packed_runtime_metadata_->debug() + ")" : std::string("None"),
      [&] {
        std::string out = "[";
        for (const auto& seg : packed_compressed_transition_segments()) {
          if (out.size() > 1) out += ", ";
          out += seg.debug();
        }
        return out + "]";
      }(),
      virtual_unit_repeat_ ? "Some(VirtualZeroMinUnitRepeatRuntime { .. })" : "None",
      runtime_list("VirtualBinaryRepeatIntersectionRuntime", virtual_repeat_intersections_.size()),
      runtime_list("VirtualResidualRuntime", virtual_residuals_.size()), exprs,
      terminal_residual_coordinates_ ? "Some(" + terminal_residual_coordinates_->debug() + ")" : std::string("None"),
      cell_debug(singleton_epsilon_closures_),
      cell_debug(matched_terminals_cache_), cell_debug(initial_byte_frontiers_),
      cell_debug(all_self_loop_bytes_cache_), count_cell(transition_count_cache_),
      count_cell(forced_minimized_state_count_cache_), scalar,
      cell_debug(sorted_dispatch_roots_cache_), cell_debug(state_first_bytes_cache_));
}

uint32_t Tokenizer::num_states() const {
  // The largest of the automaton's count, the packed metadata count and every
  // metadata segment's end (saturating).
  size_t n = dfa_.num_states();
  if (packed_runtime_metadata_) n = std::max<size_t>(n, packed_runtime_metadata_->state_count);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

const BitSet& Tokenizer::state_finalizers(uint32_t state) const {
  // Precedence: residual, repeat-intersection, unit-repeat runtimes, packed
  // metadata, metadata segments, then the owned automaton.
  if (const auto* r = residual_owner(state)) {
    if (const BitSet* f = r->finalizers(state)) return *f;
  }
  if (auto* x = intersection_owner(state)) {
    if (const BitSet* f = x->finalizers(state)) return *f;
  }
  if (const auto* u = virtual_unit_repeat_.get()) {
    if (const BitSet* f = u->finalizers(state)) return *f;
  }
  if (const auto* m = packed_runtime_metadata_.get(); m != nullptr && state < m->state_count) {
    // Loaders validate every row id, so a missing row means an empty answer.
    const BitSet* f = m->finalizer_set(state);
    return f ? *f : empty_bitset();
  }
  if (state < dfa_.num_states()) return dfa_.states()[state].finalizers;
  return empty_bitset();
}

const BitSet& Tokenizer::state_futures(uint32_t state) const {
  // Same precedence as state_finalizers.
  if (const auto* r = residual_owner(state)) {
    if (const BitSet* f = r->futures(state)) return *f;
  }
  if (auto* x = intersection_owner(state)) {
    if (const BitSet* f = x->futures(state)) return *f;
  }
  if (const auto* u = virtual_unit_repeat_.get()) {
    if (const BitSet* f = u->futures(state)) return *f;
  }
  if (const auto* m = packed_runtime_metadata_.get(); m != nullptr && state < m->state_count) {
    // Loaders validate every row id, so a missing row means an empty answer.
    const BitSet* f = m->future_set(state);
    return f ? *f : empty_bitset();
  }
  if (state < dfa_.num_states()) return dfa_.states()[state].possible_future_group_ids;
  return empty_bitset();
}

std::span<const uint32_t> Tokenizer::matched_terminals_slice(uint32_t state) const {
  // Run-time lexers and packed metadata answer their own states first; the
  // owned automaton's states read the flat list cache.
  if (const auto* r = residual_owner(state)) {
    if (const auto* list = r->finalizer_list(state)) return *list;
  }
  if (auto* x = intersection_owner(state)) {
    if (auto list = x->finalizer_list(state)) return *list;
  }
  if (const auto* u = virtual_unit_repeat_.get()) {
    if (auto list = u->finalizer_list(state)) return *list;
  }
  if (const auto* m = packed_runtime_metadata_.get(); m != nullptr && state < m->state_count) {
    if (const auto* list = m->finalizer_list(state)) return *list;
  }
  const auto& lists = matched_terminals_cache_.get_or_init([this] {
    auto out = std::make_shared<MatchedTerminalLists>();
    uint32_t n = num_states();
    out->offsets.reserve(static_cast<size_t>(n) + 1);
    out->offsets.push_back(0);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint64_t t : finalizers_for_list(s).iter()) {
        out->entries.push_back(static_cast<uint32_t>(t));
      }
      out->offsets.push_back(out->entries.size());
    }
    return std::shared_ptr<const MatchedTerminalLists>(std::move(out));
  });
  if (static_cast<size_t>(state) + 1 >= lists->offsets.size()) return {};
  size_t begin = lists->offsets[state];
  size_t end = lists->offsets[static_cast<size_t>(state) + 1];
  return std::span<const uint32_t>(lists->entries).subspan(begin, end - begin);
}

std::set<uint32_t> Tokenizer::matched_terminals(uint32_t state) const {
  std::set<uint32_t> out;
  uint32_t one[1] = {state};
  for (uint32_t s : epsilon_closure_states(one)) {
    for (uint64_t t : matched_terminals_iter(s)) out.insert(static_cast<uint32_t>(t));
  }
  return out;
}

bool Tokenizer::contains_runtime_state(uint32_t state) const {
  return state < num_states() || owned_by_virtual_runtime(state);
}

bool Tokenizer::state_is_virtual_runtime(uint32_t state) const {
  // Residual and repeat-intersection owners (their physical roots included)
  // or the unit-repeat id range; the unit-repeat root, answered by its
  // runtime, stays a physical state here.
  if (residual_owner(state) != nullptr || intersection_owner(state) != nullptr) return true;
  const auto* u = virtual_unit_repeat_.get();
  return u != nullptr && u->is_virtual_state(state);
}

std::expected<bool, std::string> Tokenizer::exact_dynamic_state_has_future(uint32_t state) const {
  // A residual runtime owning the state answers with its exact test first.
  if (const auto* r = residual_owner(state)) {
    auto answer = r->exact_has_future(state);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer == 2) return std::unexpected("residual runtime owner index lost state ownership");
    return *answer == 1;
  }
  return !state_futures(state).is_empty();
}

std::optional<U8Set> Tokenizer::terminal_byte_support(uint32_t terminal) const {
  if (terminal >= num_terminals_) return std::nullopt;
  const auto& sets = dfa_.group_id_to_u8set();
  // A terminal without a group byte set can contain no byte.
  if (terminal >= sets.size()) return U8Set();
  return sets[terminal];
}

TerminalExprs Tokenizer::merged_terminal_exprs(std::span<const TokenizerPart> parts,
                                               uint32_t total) {
  std::vector<const Expr*> slots(total, nullptr);
  for (const auto& [tokenizer, offset] : parts) {
    if (!tokenizer || !tokenizer->exprs_ || tokenizer->exprs_->size() != tokenizer->num_terminals_) {
      return nullptr;
    }
    const auto& exprs = *tokenizer->exprs_;
    for (size_t j = 0; j < exprs.size(); ++j) {
      uint64_t slot = uint64_t{offset} + j;
      if (slot >= total || slots[slot] != nullptr) return nullptr;
      slots[slot] = &exprs[j];
    }
  }
  auto out = std::make_shared<std::vector<Expr>>();
  out->reserve(total);
  for (const Expr* e : slots) {
    if (e == nullptr) return nullptr;
    out->push_back(*e);
  }
  return out;
}

StateIdList Tokenizer::deterministic_reset_states() const {
  StateIdList out;
  if (auto roots = deterministic_dispatch_roots()) out.assign(roots->begin(), roots->end());
  return out;
}

}  // namespace zorvane::lexer

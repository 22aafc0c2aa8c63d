// Tokenizer: the compiled byte lexer over all terminals of a grammar, and the
// record behind the `Lexer` interface (lexer.hpp) through which the compile
// pipeline, the terminal automaton builders and the decoding engines step it.
//
// Model. A terminal is a group of the owned lexer `DFA`: terminal id and group
// id are one number, valid below `num_terminals()`. State ids are u32.
// Physical states are 0 .. num_states()-1; ids from the physical count up to
// 2^31-1 belong to run-time lexers (virtual_state_ids.hpp); bit 31 is never a
// tokenizer state. The owned automaton may join components by epsilon edges
// (a partitioned tokenizer fans out from state 0 to one root per component),
// so most walks work on epsilon-closed state sets: sorted, duplicate-free
// `StateIdList`s with one inline element.
//
// Sources. Every state query answers from the first source that owns the
// state, in a fixed precedence: residual runtimes, repeat-intersection
// runtimes, the unit-repeat runtime, packed tables and segments, then the
// owned automaton. Packed rows, packed compressed segments and compressed
// segments answer transitions; packed metadata answers the per-state sets
// and epsilon edges of the states it describes (packed_tables.hpp). The
// residual and repeat-intersection families are found through the owner
// table of their first runtime (one lookup). Ids that no source owns get
// "no transition", no epsilon edges and empty terminal sets.
//
// Caches. Nine derived values are built lazily, each in a once-initialised
// cell (first caller computes, concurrent callers wait, later reads take no
// lock): singleton epsilon closures, matched-terminal lists, the 256 initial
// byte frontiers, self-loop bytes, the transition count, a forced-minimised
// state count (never filled here), scalar dispatch, sorted dispatch roots and
// per-state first bytes (an array of slots, each filled on its own). A cell
// whose filling unwinds stays empty and is retried on the next request.
// `invalidate_derived_caches` empties them all; every mutation of a tokenizer
// held exclusively calls it.
//
// Ownership and threads. A tokenizer is built mutable, then frozen behind a
// shared pointer and read from many threads without locks. Copies share
// their expressions and every cached value; the first-bytes slot array is
// shared too, so a slot filled through a copy is filled for its source (both
// have the same transitions until one is changed, and changing one empties
// its caches). Mutators need exclusive access.
//
// Cost. `step` allocates nothing: one bisection in the state's sorted row.
// `step_all` answers a single state without epsilon edges without building a
// set. Matched-terminal lists come from one flat offsets/entries table.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_mask_projection.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"
#include "zorvane/lexer/runtime_unit_repeat/unit_repeat_runtime.hpp"
#include "zorvane/lexer/tokenizer/compressed_transition_segment.hpp"
#include "zorvane/lexer/tokenizer/packed_tables.hpp"
#include "zorvane/lexer/tokenizer/virtual_residual_lexer.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::lexer {

// A transition row entry without a target.
inline constexpr uint32_t kNoTransition = 0xFFFFFFFFu;

using TransitionRow = std::array<uint32_t, 256>;
// Terminal expressions indexed by terminal id.
using TerminalExprs = std::shared_ptr<const std::vector<Expr>>;

// The matched terminals of every physical state in one flat table: state s
// matches entries[offsets[s] .. offsets[s + 1]), ascending.
struct MatchedTerminalLists {
  std::vector<size_t> offsets;  // num_states() + 1 entries, the first 0
  std::vector<uint32_t> entries;
};

// One longest match of a terminal over an executed byte string.
struct TokenizerMatch {
  uint32_t id = 0;         // the terminal
  size_t width = 0;        // input bytes consumed when it matched
  uint32_t end_state = 0;  // a state at that width whose finalizers hold it

  friend bool operator==(const TokenizerMatch&, const TokenizerMatch&) = default;
  // "TokenizerMatch { id: 1, width: 2, end_state: 3 }"
  std::string debug() const;
};

struct TokenizerExecResult {
  // The state set after the last byte read; empty when the run died.
  StateIdList end_states;
  // One entry per end state of every terminal's longest match.
  std::vector<TokenizerMatch> matches;

  friend bool operator==(const TokenizerExecResult&, const TokenizerExecResult&) = default;
};

// (terminal, longest match width) pairs sorted by terminal.
using TerminalMatchWidths = absl::InlinedVector<std::pair<uint32_t, size_t>, 4>;
struct TokenizerExecSummary {
  StateIdList end_states;
  TerminalMatchWidths widths;
};

// The outgoing (byte, target) pairs of one state, ascending by byte. Lives on
// the caller's stack and borrows the tokenizer, which must outlive it.
class TokenizerTransitionsIter {
 public:
  using Pair = std::pair<uint8_t, uint32_t>;

  // Nothing to yield.
  TokenizerTransitionsIter() = default;
  static TokenizerTransitionsIter dfa_rows(std::span<const CharTransitions<uint32_t>::Entry> row) {
    TokenizerTransitionsIter it;
    it.row_ = row;
    return it;
  }

  // Every byte of `body` to the one next repeat state of a unit repeat.
  static TokenizerTransitionsIter unit_repeat(U8Set body, uint32_t target) {
    TokenizerTransitionsIter it;
    it.unit_body_ = body;
    it.unit_target_ = target;
    return it;
  }

  // A run-time lexer's own list of moves, in its order.
  static TokenizerTransitionsIter owned_list(std::vector<Pair> list) {
    TokenizerTransitionsIter it;
    it.owned_ = std::move(list);
    return it;
  }

  // A state of a compressed segment: bytes tried in ascending order, each
  // with the segment's target. The segment must outlive the iterator.
  static TokenizerTransitionsIter compressed(const CompressedTransitionSegment& segment, uint32_t state) {
    TokenizerTransitionsIter it;
    it.segment_ = &segment;
    it.segment_local_ = state - segment.state_offset;
    return it;
  }

  std::optional<Pair> next() {
    if (segment_ != nullptr) {
      while (segment_byte_ < 256) {
        const auto b = static_cast<uint8_t>(segment_byte_++);
        if (auto t = segment_->local_transition(segment_local_, b)) {
          return Pair(b, segment_->state_offset + *t);
        }
      }
      return std::nullopt;
    }
    if (pos_ < owned_.size()) return owned_[pos_++];
    if (!owned_.empty()) return std::nullopt;
    if (!unit_body_.is_empty()) {
      const uint8_t b = *unit_body_.min();
      unit_body_.remove(b);
      return Pair(b, unit_target_);
    }
    if (pos_ >= row_.size()) return std::nullopt;
    const auto& e = row_[pos_++];
    return Pair(e.first, e.second);
  }
  // Consumes the iterator; the number of pairs that were still to come.
  size_t count() {
    if (segment_ != nullptr) {
      size_t n = 0;
      while (next()) ++n;
      return n;
    }
    if (!owned_.empty()) {
      size_t n = owned_.size() - pos_;
      pos_ = owned_.size();
      return n;
    }
    size_t n = row_.size() - pos_ + unit_body_.count();
    unit_body_ = U8Set();
    pos_ = row_.size();
    return n;
  }
  // Lower bound and optional upper bound of the pairs still to come.
  // The unit-repeat form gives no bound; the compressed form gives the
  // state's whole count (exact before the first pair is taken).
  std::pair<size_t, std::optional<size_t>> size_hint() const {
    if (segment_ != nullptr) {
      const size_t n = segment_->transition_count(segment_->state_offset + segment_local_);
      return {n, n};
    }
    if (!unit_body_.is_empty()) return {0, std::nullopt};
    size_t n = (owned_.empty() ? row_.size() : owned_.size()) - pos_;
    return {n, n};
  }

 private:
  std::span<const CharTransitions<uint32_t>::Entry> row_;
  size_t pos_ = 0;
  U8Set unit_body_;  // bytes of the unit-repeat form still to yield
  uint32_t unit_target_ = 0;
  std::vector<Pair> owned_;  // the owned-list form; `pos_` indexes it
  const CompressedTransitionSegment* segment_ = nullptr;  // the compressed form
  uint32_t segment_local_ = 0;
  uint32_t segment_byte_ = 0;  // next byte to try, 0 to 256
};

// Which family serves a virtual component, and its proxy root.
enum class VirtualTokenizerRuntimeKind : uint32_t { UnitRepeat = 0, BinaryRepeatIntersection = 1, Residual = 2 };
struct VirtualTokenizerRuntimeMetadata {
  VirtualTokenizerRuntimeKind kind = VirtualTokenizerRuntimeKind::UnitRepeat;
  uint32_t terminal = 0;
  uint32_t root_state = 0;
  friend bool operator==(const VirtualTokenizerRuntimeMetadata&,
                         const VirtualTokenizerRuntimeMetadata&) = default;
  friend auto operator<=>(const VirtualTokenizerRuntimeMetadata&,
                          const VirtualTokenizerRuntimeMetadata&) = default;
};
// The record encoding of a metadata list: a u64 count, then per entry the
// variant index, the terminal and the root, each a little-endian u32.
std::string encode_virtual_runtime_metadata(std::span<const VirtualTokenizerRuntimeMetadata> list);
// Absent, with the decoder's text, for a short or overlong buffer and for
// a variant index of 3 or more.
std::expected<std::vector<VirtualTokenizerRuntimeMetadata>, std::string> decode_virtual_runtime_metadata(
    std::span<const uint8_t> bytes);

// One residual component handed to `attach_virtual_residual_components`: its
// terminal, the bytes its expression can read, and its built runtime.
struct VirtualResidualComponentParts {
  uint32_t terminal = 0;
  U8Set bytes;
  std::shared_ptr<const VirtualResidualLexer> runtime;
};

class Tokenizer;
// Per-state residual coordinates of the terminals (residual_coordinates.hpp).
struct TerminalResidualCoordinates;
// A part of a merge: a tokenizer and the offset of its terminals.
using TokenizerPart = std::pair<std::shared_ptr<const Tokenizer>, uint32_t>;

struct DisjointUnion {
  std::shared_ptr<Tokenizer> tokenizer;
  std::vector<uint32_t> bases;  // one base state per part, in order
};
struct AnalysisUnion {
  std::shared_ptr<Tokenizer> tokenizer;
  uint32_t left_offset = 1;
  uint32_t right_offset = 1;
};

class Tokenizer {
 public:
  // ---- Construction (tokenizer.cpp) ----
  // Takes the automaton over; no tables, no runtimes, every cache empty.
  static Tokenizer from_parts(DFA dfa, uint32_t num_terminals, TerminalExprs exprs);
  // As `from_parts`, with the segments (in the order given) serving their
  // states' transitions. Unwinds (internal invariant) when a segment is not
  // well formed, lies past the automaton's states or out of order.
  static Tokenizer from_parts_with_compressed_transitions(DFA dfa, uint32_t num_terminals, TerminalExprs exprs,
                                                          std::vector<CompressedTransitionSegment> segments);

  // A tokenizer whose transitions and per-state sets live in packed tables
  // (either may be absent), beside `dfa` and the compressed segments, which
  // are taken as given: the wire readers check them first. Loaded
  // tokenizers are built this way.
  static Tokenizer from_packed_parts(DFA dfa, uint32_t num_terminals,
                                     std::shared_ptr<const PackedRuntimeTransitions> transitions,
                                     std::shared_ptr<const PackedTokenizerMetadata> metadata,
                                     std::vector<CompressedTransitionSegment> segments);
  const std::shared_ptr<const PackedRuntimeTransitions>& packed_runtime_transitions() const {
    return packed_runtime_transitions_;
  }
  const std::shared_ptr<const PackedTokenizerMetadata>& packed_runtime_metadata() const {
    return packed_runtime_metadata_;
  }
  const std::vector<PackedCompressedTransitionSegment>& packed_compressed_transition_segments() const {
    static const std::vector<PackedCompressedTransitionSegment> kNone;
    return packed_compressed_transition_segments_ ? *packed_compressed_transition_segments_ : kNone;
  }
  // Attaches packed compressed segments (sorted, disjoint; checked by the
  // caller) and presets the transition count when one is given. Needs
  // exclusive access; empties the caches first.
  void set_packed_compressed_transition_segments(std::vector<PackedCompressedTransitionSegment> segments,
                                                 std::optional<uint64_t> transition_count);
  // Replaces the compressed segments by their packed forms and installs
  // whole-tokenizer packed metadata (a compaction); empties the caches.
  void install_packed_compressed_runtime(std::shared_ptr<const PackedTokenizerMetadata> metadata,
                                         std::vector<PackedCompressedTransitionSegment> segments);
  // The packed compressed segment holding the state; null when none does.
  const PackedCompressedTransitionSegment* packed_compressed_segment_for_state(uint32_t state) const;
  // Whether any state or transition lives outside the owned automaton.
  bool has_states_outside_dfa() const {
    return packed_runtime_transitions_ != nullptr || packed_runtime_metadata_ != nullptr ||
           !compressed_transition_segments().empty() || !packed_compressed_transition_segments().empty();
  }
  // Installs packed rows that hold the same transitions as the automaton
  // (a compaction); the caches stay valid. Needs exclusive access.
  void set_packed_runtime_transitions(std::shared_ptr<const PackedRuntimeTransitions> transitions) {
    packed_runtime_transitions_ = std::move(transitions);
  }
  // Whether the scalar-dispatch cache is filled and true (never computes it).
  bool scalar_deterministic_dispatch_known_true() const {
    const bool* v = scalar_deterministic_dispatch_cache_.get();
    return v != nullptr && *v;
  }
  // One automaton holding everything physical: the owned automaton with the
  // packed metadata and packed rows written into its states (grown to
  // `num_states()`), and, for `materialized_dfa`, the compressed segments'
  // transitions too. Unwinds (internal invariant) with "packed metadata
  // covers every state" on a table whose row ids were not validated.
  DFA materialized_noncompressed_dfa() const;
  DFA materialized_dfa() const;
  // Moves the packed metadata into the owned automaton (grown to its state
  // count) and drops it, so that the automaton's own mutators can change
  // those states; transition tables stay. Unwinds (internal invariant) with
  // "packed tokenizer metadata covers every state" on an unvalidated table.
  // Needs exclusive access; the caller empties the caches after its change.
  void materialize_runtime_metadata_for_structural_mutation();

  // Copies share expressions and every cached value (see the file comment).
  Tokenizer(const Tokenizer&) = default;
  Tokenizer& operator=(const Tokenizer&) = default;
  Tokenizer(Tokenizer&&) noexcept = default;
  Tokenizer& operator=(Tokenizer&&) noexcept = default;
  Tokenizer clone() const { return *this; }

  // The owned automaton. States covered by a compressed segment keep no
  // transitions here: read transitions through the queries below, or take
  // `materialized_dfa()`.
  const DFA& dfa() const { return dfa_; }
  uint32_t num_terminals() const { return num_terminals_; }
  const TerminalExprs& exprs() const { return exprs_; }

  // Empties the nine derived caches; touches nothing else.
  void invalidate_derived_caches();
  // Whether each of the nine caches holds a value, in declaration order.
  std::array<bool, 9> derived_caches_filled_for_testing() const;

  // "Tokenizer { dfa: DFA { .. }, num_terminals: 2, ... }": the record's
  // fields by name in declaration order (tables and runtimes this build
  // does not hold print as absent or empty).
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const Tokenizer& t) { return os << t.debug(); }

  // ---- State queries (tokenizer.cpp) ----
  // Physical state count (virtual states are not counted).
  uint32_t num_states() const;
  // The state's finalizer / possible-future set; an id no source owns gets
  // an empty set. Borrowed: valid while the tokenizer lives unchanged.
  const BitSet& state_finalizers(uint32_t state) const;
  const BitSet& state_futures(uint32_t state) const;
  const BitSet& matched_terminal_bitset(uint32_t state) const { return state_finalizers(state); }
  const BitSet& possible_future_terminals(uint32_t state) const { return state_futures(state); }
  BitSetOnes matched_terminals_iter(uint32_t state) const { return state_finalizers(state).iter(); }
  BitSetOnes possible_future_terminals_iter(uint32_t state) const {
    return state_futures(state).iter();
  }
  // Ascending; empty for an id that no source owns. Fills the list cache.
  std::span<const uint32_t> matched_terminals_slice(uint32_t state) const;
  // Union of the matched terminals over the epsilon closure of the state.
  std::set<uint32_t> matched_terminals(uint32_t state) const;
  // No terminal can be completed by reading further bytes.
  bool is_end(uint32_t state) const { return state_futures(state).is_empty(); }
  bool contains_runtime_state(uint32_t state) const;
  bool state_is_virtual_runtime(uint32_t state) const;
  // Whether acceptance is still reachable; an error text when a run-time
  // lexer loses track of a state it owns.
  std::expected<bool, std::string> exact_dynamic_state_has_future(uint32_t state) const;
  // The byte support of a terminal; absent past `num_terminals()`.
  std::optional<U8Set> terminal_byte_support(uint32_t terminal) const;
  // The parts' expressions placed at their offsets in one array of `total`;
  // absent unless they tile it exactly.
  static TerminalExprs merged_terminal_exprs(std::span<const TokenizerPart> parts, uint32_t total);
  // The dispatch roots as a list; empty when there are none.
  StateIdList deterministic_reset_states() const;

  // ---- Compressed transition segments and materialised views ----
  // Sorted by state_offset; empty by default. Copies share the array.
  const std::vector<CompressedTransitionSegment>& compressed_transition_segments() const {
    return compressed_transition_segments_ ? *compressed_transition_segments_ : no_segments();
  }
  // The segment holding the state; null when none does. Borrowed.
  const CompressedTransitionSegment* compressed_segment_for_state(uint32_t state) const;
  bool has_compressed_transition_state(uint32_t state) const {
    return compressed_segment_for_state(state) != nullptr || packed_compressed_segment_for_state(state) != nullptr;
  }
  // The residual mask-tokenizer builder's preset (scalar dispatch proved by
  // construction); call after the last invalidation. Needs exclusive access.
  void preset_scalar_deterministic_dispatch() {
    scalar_deterministic_dispatch_cache_.reset();
    (void)scalar_deterministic_dispatch_cache_.set(true);
  }

  // ---- Stepping and execution (step.cpp) ----
  // Inline: the innermost operation of every walk over the lexer.
  std::optional<uint32_t> step(uint32_t state, uint8_t byte) const;
  uint32_t get_transition(uint32_t state, uint8_t byte) const {
    return step(state, byte).value_or(kNoTransition);
  }
  // One byte from a set of states, closed under epsilon edges before and
  // after.
  StateIdList step_all(std::span<const uint32_t> states, uint8_t byte) const;
  TokenizerExecResult execute_from_state(std::span<const uint8_t> bytes, uint32_t start) const;
  StateIdList execute_from_state_end_only(std::span<const uint8_t> bytes, uint32_t start) const;
  TokenizerExecSummary execute_summary_from_state(std::span<const uint8_t> bytes,
                                                  uint32_t start) const;

  // ---- Epsilon closures and per-state byte sets (epsilon.cpp) ----
  bool state_has_epsilon_transitions(uint32_t state) const;
  bool has_epsilon_transitions() const;
  StateIdList epsilon_closure_states(std::span<const uint32_t> states) const;
  std::vector<uint32_t> singleton_epsilon_closure(uint32_t state) const;
  std::shared_ptr<const SingletonEpsilonClosures> all_singleton_epsilon_closures() const;
  // The closure table only when already built; never builds it.
  std::shared_ptr<const SingletonEpsilonClosures> cached_singleton_epsilon_closures() const;
  // Bytes on which the state itself has a transition (epsilon edges are not
  // followed); empty past the slot array. Cached per state.
  U8Set state_first_bytes(uint32_t state) const;
  U8Set self_loop_bytes(uint32_t state) const;
  std::shared_ptr<const std::vector<U8Set>> all_self_loop_bytes() const;
  // Entry b: the epsilon-closed states reached from state 0 by byte b.
  // Unwinds with "tokenizer reset state must have an epsilon closure" when the
  // closure table has no entry for state 0 (a tokenizer without states).
  std::shared_ptr<const std::vector<StateIdList>> initial_byte_frontiers() const;

  // ---- Transitions, rows and counts (transitions.cpp) ----
  TokenizerTransitionsIter transitions_from(uint32_t state) const;
  // Overwrites all 256 entries; kNoTransition where there is none.
  void fill_transition_row(uint32_t state, TransitionRow& row) const;
  TransitionRow transition_row(uint32_t state) const;
  // Physical transitions only; cached.
  uint64_t transition_count() const;
  // Direct transitions a table row holds; absent for run-time lexer states
  // and states past every table.
  std::optional<size_t> dynamic_direct_transition_count(uint32_t state) const;

  // ---- Dispatch roots (dispatch.cpp) ----
  // The epsilon targets of state 0 as stored, when there are at least two,
  // state 0 reads no byte and no root has epsilon edges.
  std::optional<std::span<const uint32_t>> deterministic_dispatch_roots() const;
  std::optional<std::shared_ptr<const std::vector<uint32_t>>> sorted_deterministic_dispatch_roots()
      const;
  // Everything reachable from the roots by bytes is physical and free of
  // epsilon edges. Cached.
  bool has_scalar_deterministic_dispatch() const;
  std::optional<uint32_t> terminal_dispatch_root_candidate(uint32_t terminal) const;
  // Unwinds (when the checking switch is set) with "global scalar proof
  // differs from exact component traversal at {root}".
  std::optional<uint32_t> terminal_scalar_dispatch_root(uint32_t terminal) const;
  std::optional<std::vector<uint32_t>> scalar_physical_component_states(uint32_t root) const;
  std::optional<std::vector<uint32_t>> scalar_physical_component_states_bounded(
      uint32_t root, size_t max_states, size_t max_transitions) const;
  std::optional<std::vector<std::vector<uint32_t>>> disjoint_dispatch_components() const;

  // ---- Virtual components (virtual_components.cpp) ----
  // The unit-repeat runtime, when one is installed.
  const std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime>& virtual_unit_repeat() const {
    return virtual_unit_repeat_;
  }
  // The repeat-intersection and residual runtimes, in installation order
  // (runtime index = position).
  const std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>>& virtual_repeat_intersections()
      const {
    return virtual_repeat_intersections_;
  }
  const std::vector<std::shared_ptr<const VirtualResidualLexer>>& virtual_residuals() const {
    return virtual_residuals_;
  }
  // Whether any run-time lexer serves a terminal.
  bool has_virtual_runtimes() const {
    return virtual_unit_repeat_ != nullptr || !virtual_repeat_intersections_.empty() ||
           !virtual_residuals_.empty();
  }
  // Installs repeat-intersection components: component i gets proxy root
  // old_count + i (joined to state 0 by an epsilon edge) and runtime index i.
  // False, with the tokenizer unchanged, when any family is installed, the
  // list is empty, a terminal is out of range or repeated, a byte support is
  // empty, the ids would reach 2^31, or a runtime cannot be built. Needs
  // exclusive access.
  bool install_virtual_binary_repeat_intersection_components(
      std::span<const std::pair<VirtualBinaryRepeatIntersectionDescriptor, uint32_t>> components);
  bool install_virtual_binary_repeat_intersection_component(
      const VirtualBinaryRepeatIntersectionDescriptor& descriptor, uint32_t terminal);
  // Whether a residual family may be installed here at all (no family yet).
  bool accepts_virtual_family() const { return !has_virtual_runtimes(); }
  // Wires residual runtimes built for this tokenizer (runtime_residual's
  // installer builds them against `new_virtual_family_ids(num_states(), n)`):
  // component i must be runtime index i with root old_count + i and the
  // family's physical count. False, unchanged, when any family is installed,
  // the list is empty, a terminal is out of range or repeated, or a runtime
  // does not match its slot. Needs exclusive access.
  bool attach_virtual_residual_components(std::vector<VirtualResidualComponentParts> components);
  // Installs a unit-repeat terminal C{min,max} as a component behind a new
  // proxy root joined to state 0 by an epsilon edge. False, with the
  // tokenizer unchanged, when a runtime exists, `terminal` is out of range,
  // `body` is empty, max is 0, min > max, or the block of `max` ids would not
  // stay below 2^31. Needs exclusive access.
  bool install_virtual_unit_repeat_component(U8Set body, uint64_t min, uint64_t max, uint32_t terminal);
  // Makes a one-terminal, one-state tokenizer without edges the unit-repeat
  // tokenizer of terminal 0, rooted at state 0. False, unchanged, otherwise.
  bool install_virtual_unit_repeat(U8Set body, uint64_t min, uint64_t max);
  // One entry per virtual component, sorted by (terminal, root).
  std::vector<VirtualTokenizerRuntimeMetadata> virtual_runtime_metadata() const;
  // The finite mask tokenizer of the unit-repeat component, exact for every
  // byte string of at most `horizon` bytes, and the projection that folds
  // the runtime's states onto it. Absent without a unit-repeat runtime or
  // when the numbering does not fit in u32. Leaves this tokenizer unchanged.
  std::optional<std::pair<Tokenizer, VirtualZeroMinUnitRepeatMaskProjection>> virtual_unit_repeat_mask_tokenizer(
      uint64_t horizon) const;

  // The finite mask tokenizer of the repeat-intersection family: the
  // physical automaton with each runtime's mask states appended (runtime
  // order), and one projection per runtime. Absent without that family or
  // when any runtime declines. Leaves this tokenizer unchanged.
  std::optional<std::pair<Tokenizer, std::vector<VirtualBinaryRepeatIntersectionMaskProjection>>>
  virtual_binary_repeat_intersections_mask_tokenizer(uint64_t horizon) const;

  // ---- Unions and start-state isolation (disjoint_union.cpp) ----
  // Unwinds on overflow ("merged tokenizer terminal ID overflow" and the
  // automaton's own rebasing checks).
  static DisjointUnion disjoint_union_with_terminal_offsets(std::span<const TokenizerPart> parts);
  // Unwinds with "cross-tokenizer analysis requires one shared terminal-id
  // domain" when the terminal counts differ.
  static AnalysisUnion disjoint_union_for_analysis(const Tokenizer& left, const Tokenizer& right);
  // Takes acceptance of the empty word from the start region and answers the
  // terminals it removed (ascending). Needs exclusive access.
  std::set<uint32_t> isolate_start_state_and_drain_nullable_terminals();

 private:
  // Per-state first-bytes slots; a slot is written once by the first caller
  // that wins it (later or losing callers recompute locally), so readers
  // never see a torn value.
  struct FirstBytesSlots {
    explicit FirstBytesSlots(size_t n) : ready(n), values(n) {}
    std::vector<std::atomic<uint8_t>> ready;  // 0 empty, 1 being written, 2 filled
    std::vector<U8Set> values;
  };

  Tokenizer() = default;
  // The post-load restores (lexer/virtual_restore) set expressions and runtimes.
  friend struct VirtualRuntimeRestoreAccess;

  // Whether a run-time lexer owns the state (residual and repeat-intersection
  // owner tables, the unit-repeat root and range).
  bool owned_by_virtual_runtime(uint32_t state) const {
    if (residual_owner(state) != nullptr || intersection_owner(state) != nullptr) return true;
    const auto* u = virtual_unit_repeat_.get();
    return u != nullptr && (state == u->root_state() || u->is_virtual_state(state));
  }
  // The residual (repeat-intersection) runtime that owns the state: the
  // first runtime's owner table names it; null when none does.
  const VirtualResidualLexer* residual_owner(uint32_t state) const {
    if (virtual_residuals_.empty()) return nullptr;
    const auto idx = virtual_residuals_.front()->owner_index(state);
    return idx && *idx < virtual_residuals_.size() ? virtual_residuals_[*idx].get() : nullptr;
  }
  VirtualBinaryRepeatIntersectionRuntime* intersection_owner(uint32_t state) const {
    if (virtual_repeat_intersections_.empty()) return nullptr;
    const auto idx = virtual_repeat_intersections_.front()->owner_index(state);
    return idx && *idx < virtual_repeat_intersections_.size() ? virtual_repeat_intersections_[*idx].get()
                                                               : nullptr;
  }
  // A residual step; an id-space failure unwinds as an internal invariant
  // violation, which the decode entry points turn into an Error.
  static std::optional<uint32_t> residual_step(const VirtualResidualLexer& r, uint32_t state, uint8_t byte);
  // Whether the owned automaton is the only source of states (no packed
  // tables, segments, metadata or run-time lexers).
  bool owned_automaton_only() const {
    return !has_virtual_runtimes() && !has_states_outside_dfa();
  }
  // Whether a consistent packed row holds the state's transitions.
  bool in_packed_rows(uint32_t state) const {
    const auto* p = packed_runtime_transitions_.get();
    return p != nullptr && state < p->row_count() && p->row_range(state).has_value();
  }
  // The epsilon targets of a physical state from its owning source: packed
  // metadata for the states it describes, else the owned automaton.
  std::span<const uint32_t> own_epsilon_targets(uint32_t state) const {
    if (const auto* m = packed_runtime_metadata_.get(); m != nullptr && state < m->state_count) {
      return m->epsilon_targets(state);
    }
    if (state < dfa_.num_states()) return dfa_.states()[state].epsilon_targets;
    return {};
  }
  static const std::vector<CompressedTransitionSegment>& no_segments();
  // Steps 5 to 9 of a family installation once its runtimes are built:
  // group byte sets, proxy roots with their epsilon edges and future sets.
  struct FamilyRoot {
    uint32_t terminal;
    U8Set bytes;
    bool has_future;
  };
  void wire_virtual_family(std::span<const FamilyRoot> roots);
  // The shared refusals of the family installers (steps 1 and 2).
  bool family_request_acceptable(std::span<const uint32_t> terminals) const;

  // The finalizer precedence for one state, used to build the list cache.
  const BitSet& finalizers_for_list(uint32_t state) const { return state_finalizers(state); }
  // The start set of the three runs.
  StateIdList run_start_set(std::span<const uint8_t> bytes, uint32_t start) const;
  // Pushes the epsilon targets of `state` (from its owning source).
  void push_epsilon_targets(uint32_t state, EpsilonWalkStack& stack) const;

  DFA dfa_;
  uint32_t num_terminals_ = 0;
  TerminalExprs exprs_;
  std::shared_ptr<const std::vector<CompressedTransitionSegment>> compressed_transition_segments_;
  std::shared_ptr<const PackedRuntimeTransitions> packed_runtime_transitions_;
  std::shared_ptr<const PackedTokenizerMetadata> packed_runtime_metadata_;
  std::shared_ptr<const std::vector<PackedCompressedTransitionSegment>> packed_compressed_transition_segments_;
  std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> virtual_unit_repeat_;
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> virtual_repeat_intersections_;
  std::vector<std::shared_ptr<const VirtualResidualLexer>> virtual_residuals_;
  std::shared_ptr<const TerminalResidualCoordinates> terminal_residual_coordinates_;

  util::OnceCell<std::shared_ptr<const SingletonEpsilonClosures>> singleton_epsilon_closures_;
  util::OnceCell<std::shared_ptr<const MatchedTerminalLists>> matched_terminals_cache_;
  util::OnceCell<std::shared_ptr<const std::vector<StateIdList>>> initial_byte_frontiers_;
  util::OnceCell<std::shared_ptr<const std::vector<U8Set>>> all_self_loop_bytes_cache_;
  util::OnceCell<uint64_t> transition_count_cache_;
  util::OnceCell<uint64_t> forced_minimized_state_count_cache_;
  util::OnceCell<bool> scalar_deterministic_dispatch_cache_;
  util::OnceCell<std::shared_ptr<const std::vector<uint32_t>>> sorted_dispatch_roots_cache_;
  util::OnceCell<std::shared_ptr<FirstBytesSlots>> state_first_bytes_cache_;
};

inline std::optional<uint32_t> Tokenizer::step(uint32_t state, uint8_t byte) const {
  // The first source that claims the state answers, transition or none:
  // residual runtimes, repeat-intersection runtimes, the unit-repeat runtime,
  // packed rows, packed row segments, packed compressed segments, compressed
  // segments, then the owned automaton. The unit repeat counts by id; its
  // root's rows in the automaton are never consulted.
  if (const auto* r = residual_owner(state)) return residual_step(*r, state, byte);
  if (auto* x = intersection_owner(state)) return x->step(state, byte);
  if (const auto* u = virtual_unit_repeat_.get();
      u != nullptr && (state == u->root_state() || state >= u->physical_state_count())) {
    return u->next_state(state, byte);
  }
  if (const auto* p = packed_runtime_transitions_.get(); p != nullptr && state < p->row_count()) {
    // A consistent row answers; a broken one falls through to the next source.
    if (p->row_range(state)) return p->lookup(state, byte);
  }
  if (packed_compressed_transition_segments_) {
    if (const auto* seg = packed_compressed_segment_for_state(state)) return seg->transition(state, byte);
  }
  if (compressed_transition_segments_) {
    if (const auto* seg = compressed_segment_for_state(state)) {
      auto t = seg->local_transition(state - seg->state_offset, byte);
      if (!t) return std::nullopt;
      return seg->state_offset + *t;
    }
  }
  const auto& states = dfa_.states();
  if (state >= states.size()) return std::nullopt;
  const uint32_t* target = states[state].transitions.get(byte);
  if (target == nullptr) return std::nullopt;
  return *target;
}

inline const PackedCompressedTransitionSegment* Tokenizer::packed_compressed_segment_for_state(uint32_t state) const {
  if (!packed_compressed_transition_segments_) return nullptr;
  const auto& segs = *packed_compressed_transition_segments_;
  auto it = std::upper_bound(segs.begin(), segs.end(), state, [](uint32_t s, const PackedCompressedTransitionSegment& g) {
    return s < g.state_offset;
  });
  if (it == segs.begin()) return nullptr;
  --it;
  return state - it->state_offset < it->state_count ? &*it : nullptr;
}

inline const CompressedTransitionSegment* Tokenizer::compressed_segment_for_state(uint32_t state) const {
  if (!compressed_transition_segments_) return nullptr;
  const auto& segs = *compressed_transition_segments_;
  // The last segment whose offset does not exceed the state.
  auto it = std::upper_bound(segs.begin(), segs.end(), state,
                             [](uint32_t s, const CompressedTransitionSegment& g) { return s < g.state_offset; });
  if (it == segs.begin()) return nullptr;
  --it;
  return state - it->state_offset < it->state_count ? &*it : nullptr;
}

}  // namespace zorvane::lexer

// `unweighted_u32::dfa::DFA`: a small deterministic automaton whose edges
// carry signed 32-bit labels and whose states are numbered by u32 ids (a
// state's id is its position in `states`).
//
// Invariants: none are enforced. Builders set `is_accepting` and
// `start_state` directly; neither `add_transition` nor the record reader
// checks targets or `start_state` against the state count. The algorithms in
// determinize.hpp, minimize_acyclic.hpp and minimize_cyclic.hpp state what
// they require. Each state holds at most one target per label, iterated in
// ascending signed label order; that order is what the record, the JSON form
// and every algorithm see.
//
// Saved forms:
//   record   u64 state count, per state {bool is_accepting, u64 entry count,
//            per entry i32 label, u32 target}, then u32 start_state;
//            8 + 4 bytes plus 9 + 8 * transitions per state.
//   optional sequence  u64 count, per element a tag byte (0 absent,
//            1 present) and the DFA record when present.
//   JSON     {"states":[{"is_accepting":b,"transitions":{"<label>":target}}],
//            "start_state":n}, members in exactly this order. Written only.
//
// Cost: `add_transition` is O(log transitions of the state). Writing is
// linear; reading is linear in the input and never reserves more than the
// codec's `reserve_hint` from an untrusted count.
//
// Ownership and threads: a plain value type; copying copies every state.
// Const access from several threads is safe; mutation needs exclusive access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zorvane/error/error.hpp"
#include "zorvane/finite_automata/label_automaton.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::finite_automata::unweighted_u32::dfa {

struct DFAState {
  bool is_accepting = false;
  // label -> target; ascending signed label order.
  std::map<Label, StateId> transitions;

  bool operator==(const DFAState&) const = default;

  // DFAState { is_accepting: false, transitions: {-1: 2, 5: 1} }
  std::string debug() const;

  uint64_t record_size() const { return 1 + 8 + 8 * uint64_t{transitions.size()}; }
  void write_record(util::RecordWriter& w) const;
  // Throws util::DecodeError on malformed input (use inside `read_record`).
  static DFAState read_record(util::RecordReader& r);
};

struct DFA {
  std::vector<DFAState> states;
  StateId start_state = 0;

  // A DFA with no states and start 0. Use `new_()` for the usual one-state
  // starting point.
  DFA() = default;

  // `new`: one non-accepting state without transitions, `start_state` 0.
  static DFA new_();

  bool operator==(const DFA&) const = default;

  // Appends a non-accepting state without transitions; returns its id (the
  // previous state count).
  StateId add_state();

  // Maps `label` to `target` on state `source`, replacing an earlier target
  // for the same label. A `source` at or past the state count is ignored.
  void add_transition(StateId source, Label label, StateId target);

  // True when the transition graph over all states (reachable or not) has no
  // cycle; a self-loop is a cycle. Out-of-range targets are ignored. Computed
  // afresh on every call, O(states + transitions).
  bool compute_is_acyclic() const;

  size_t transition_count() const;

  // DFA { states: [DFAState { ... }], start_state: 0 }
  std::string debug() const;

  // Exact byte length of the record written by `write_record`.
  uint64_t record_size() const;
  void write_record(util::RecordWriter& w) const;
  std::vector<uint8_t> to_record() const;
  // Throws util::DecodeError on malformed input (use inside `read_record`).
  static DFA read_record(util::RecordReader& r);
  // Reads one DFA record from the start of `bytes` (trailing bytes are the
  // caller's business). Errors: Serialization with the codec's texts
  // ("io error: unexpected end of file", "invalid u8 while decoding bool,
  // expected 0 or 1, found {}").
  [[nodiscard]] static Result<DFA> from_record(std::span<const uint8_t> bytes);

  // The JSON value described above; ordered so member order is preserved.
  nlohmann::ordered_json to_json() const;
};

// The sequence-of-optional-DFAs field of composition metadata records.
void write_optional_dfas(util::RecordWriter& w, std::span<const std::optional<DFA>> dfas);
// Throws util::DecodeError; a tag byte other than 0 or 1 fails with
// "tag for enum is not valid, found {}".
std::vector<std::optional<DFA>> read_optional_dfas(util::RecordReader& r);

}  // namespace zorvane::finite_automata::unweighted_u32::dfa

// Terminal characterisation records: a table-free statement of how the GLR
// parser's stack reacts when one terminal (or the end of input) arrives.
//
// A record is a small graph. `escapes` lead from the start to an end (the
// terminal is consumed), `reduces` from the start to the node of a pending
// nonterminal (a goto taken from a state below the inspected part of the
// stack), `nt_escapes` from such a node to an end and `nt_rereduces` from one
// pending nonterminal to the next. `pop` lists are written top of stack
// first; `pushes` lists bottom first (the last element becomes the top).
//
// Canonical form, which every producer delivers and on which equality,
// grouping, fingerprints and the saved bytes rely: each of the four lists is
// sorted ascending and free of duplicates; `all_nts` is exactly the set of
// nonterminals the four lists name; the re-reduction relation has no cycle
// (`find_cycle` finds none). `canonicalize` establishes the first two.
//
// Order: a `StackMatcher` orders by variant (Any < State < States), then by
// payload; lists compare lexicographically (a proper prefix first); records
// compare field by field in declaration order. The order decides how equal
// records group and in which order groups are compiled.
//
// Saved form (the system's record encoding, little-endian): a matcher is a
// u32 variant index, then State: u32 id; States: u64 count and the ids. Entry
// records write their fields in declaration order, lists as a u64 count and
// the elements. The per-terminal sequence is a u64 count and one tag byte per
// terminal (0 absent, 1 followed by the record). Reading is strict and never
// reserves more elements than the bytes left could hold.
//
// Plain values: copies are deep; immutable records are shared between
// threads by const reference.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::parser_dwa::templates::characterize {

// A condition on one stack entry. `States` always holds two or more ascending,
// distinct ids (build matchers from sets with `states_matcher`).
struct StackMatcher {
  enum class Kind : uint8_t { Any = 0, State = 1, States = 2 };

  Kind kind = Kind::Any;
  uint32_t state = 0;            // Kind::State only
  std::vector<uint32_t> states;  // Kind::States only

  static StackMatcher any() { return {}; }
  static StackMatcher single(uint32_t s) { return {Kind::State, s, {}}; }
  // The list must already be ascending, distinct and at least two long.
  static StackMatcher many(std::vector<uint32_t> list) { return {Kind::States, 0, std::move(list)}; }

  // Whether the matcher accepts state `s` (binary search for States).
  bool matches(uint32_t s) const;

  bool operator==(const StackMatcher& o) const;
  std::strong_ordering operator<=>(const StackMatcher& o) const;

  // Variant index as 64 bits, then the payload (States: length, then ids).
  uint64_t hash() const;
  // "Any", "State(5)", "States([1, 4])".
  std::string debug() const;
};

struct StackMatcherHash {
  size_t operator()(const StackMatcher& m) const { return static_cast<size_t>(m.hash()); }
};

// None for an empty set, State for one distinct state, else States (sorted,
// deduplicated).
std::optional<StackMatcher> states_matcher(std::vector<uint32_t> states);

using MatcherList = std::vector<StackMatcher>;

struct InitialEscape {
  MatcherList pop;
  std::vector<uint32_t> pushes;
  bool operator==(const InitialEscape&) const = default;
  std::strong_ordering operator<=>(const InitialEscape&) const = default;
  std::string debug() const;
};

struct InitialReduce {
  MatcherList pop;
  uint32_t nonterminal = 0;
  bool operator==(const InitialReduce&) const = default;
  std::strong_ordering operator<=>(const InitialReduce&) const = default;
  std::string debug() const;
};

struct NtEscape {
  uint32_t source_nonterminal = 0;
  MatcherList pop;
  std::vector<uint32_t> pushes;
  bool operator==(const NtEscape&) const = default;
  std::strong_ordering operator<=>(const NtEscape&) const = default;
  std::string debug() const;
};

struct NtRereduce {
  uint32_t source_nonterminal = 0;
  MatcherList pop;
  uint32_t target_nonterminal = 0;
  bool operator==(const NtRereduce&) const = default;
  std::strong_ordering operator<=>(const NtRereduce&) const = default;
  std::string debug() const;
};

struct TerminalCharacterization {
  std::vector<InitialEscape> escapes;
  std::vector<InitialReduce> reduces;
  std::vector<NtEscape> nt_escapes;
  std::vector<NtRereduce> nt_rereduces;
  std::set<uint32_t> all_nts;

  bool operator==(const TerminalCharacterization&) const = default;
  std::strong_ordering operator<=>(const TerminalCharacterization&) const = default;

  // Sorts and deduplicates the four lists and recomputes `all_nts` from them.
  void canonicalize();

  // The first re-reduction cycle (a path closed by its first node repeated,
  // e.g. [4, 7, 4]; a self-edge gives [n, n]), or none. Sources and targets
  // are visited in ascending order; iterative, so deep chains cannot
  // overflow the stack.
  std::optional<std::vector<uint32_t>> find_cycle() const;

  // "TerminalCharacterization { escapes: [...], reduces: [...], nt_escapes:
  // [...], nt_rereduces: [...], all_nts: {...} }"; for assertion texts only.
  std::string debug() const;
};

// "[4, 7, 4]": how cycles appear in the refusal messages.
std::string format_id_list(std::span<const uint32_t> ids);

// Equal for equal records; decides interner buckets only, never an order.
uint64_t characterization_fingerprint(const TerminalCharacterization& c);

// ---------------------------------------------------------------- encoding

// Exact byte lengths of the encodings below.
uint64_t encoded_length(const TerminalCharacterization& c);
uint64_t encoded_length(std::span<const std::optional<TerminalCharacterization>> per_terminal);

void write_record(util::RecordWriter& w, const StackMatcher& m);
void write_record(util::RecordWriter& w, const InitialEscape& e);
void write_record(util::RecordWriter& w, const InitialReduce& e);
void write_record(util::RecordWriter& w, const NtEscape& e);
void write_record(util::RecordWriter& w, const NtRereduce& e);
void write_record(util::RecordWriter& w, const TerminalCharacterization& c);
// The per-terminal sequence: u64 count, then per slot a tag byte and the record.
void write_characterizations(util::RecordWriter& w,
                             std::span<const std::optional<TerminalCharacterization>> per_terminal);
// The per-terminal sequence in one buffer, sized exactly before writing.
std::vector<uint8_t> encode_characterizations(
    std::span<const std::optional<TerminalCharacterization>> per_terminal);

// Readers throw util::DecodeError (use inside util::read_record): "io error:
// unexpected end of file", "invalid value: integer `{}`, expected variant
// index 0 <= i < 3", "tag for enum is not valid, found {}".
StackMatcher read_stack_matcher(util::RecordReader& r);
InitialReduce read_initial_reduce(util::RecordReader& r);
TerminalCharacterization read_terminal_characterization(util::RecordReader& r);
std::vector<std::optional<TerminalCharacterization>> read_characterizations(util::RecordReader& r);
// The per-terminal sequence from the start of `bytes`; Serialization error on
// malformed input, never a partial result.
[[nodiscard]] Result<std::vector<std::optional<TerminalCharacterization>>> decode_characterizations(
    std::span<const uint8_t> bytes);

}  // namespace zorvane::parser_dwa::templates::characterize

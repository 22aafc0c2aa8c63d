// Record encoding of the two pieces of a flat grammar that saved records
// carry: rule lists and the optional direct-regular automaton. The whole
// GrammarDef and its terminals are never written in this encoding.
//
// Layout (little-endian, no padding):
//   Symbol    u32 variant (0 Terminal, 1 Nonterminal), u32 id       8 bytes
//   Rule      u32 lhs, u64 n, n symbols                       12 + 8n bytes
//   rule list u64 count, the rules
//   optional rule       tag byte (0 absent, 1 present), the rule
//   DirectRegularState  u8 is_accepting, u64 m, m x (u32 terminal, u64 k,
//                       k x u32 target) in ascending terminal id, u64 e,
//                       e x u32 epsilon target
//   automaton  u64 state count, the states, u64 t, t x u32 start state
//   optional automaton  tag byte, the automaton when present
// The example grammar S -> a S | () has a 48-byte rule list; a present
// automaton with one accepting state looping on terminal 0 is 54 bytes.
//
// Reading fails with the record codec's texts ("io error: unexpected end of
// file", "tag for enum is not valid, found {}", "invalid value: integer
// `{}`, expected variant index 0 <= i < 2", "invalid u8 while decoding bool,
// expected 0 or 1, found {}"). A repeated transition terminal keeps the later
// target list. Counts are never trusted for reservations (1 MiB at most).
//
// An automaton read from a record is checked before it is returned: a
// target, epsilon target or start state at or past the state count fails
// with "invalid value: integer `{}`, expected a state index below {}", so no
// consumer walks it out of bounds. Rule lists carry no table to check ids
// against; `check_rule_ids` does that for a caller that knows the bounds.
//
// Writers append to a buffer and cannot fail. Readers throw
// util::DecodeError (wrap them in util::read_record); the `decode_*`
// entries do that and return Error::serialization.
// Threads: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::grammar {

// ---- Sizes ----
uint64_t rule_list_record_size(std::span<const Rule> rules);
// Size of a present automaton including its tag byte.
uint64_t direct_regular_automaton_record_size(const DirectRegularAutomaton& a);

// ---- Writers ----
void write_rule_list(util::RecordWriter& w, std::span<const Rule> rules);
// The rule list alone, in a buffer reserved once at its exact size.
std::vector<uint8_t> rule_list_bytes(std::span<const Rule> rules);
void write_optional_rule(util::RecordWriter& w, const std::optional<Rule>& rule);
void write_optional_direct_regular_automaton(util::RecordWriter& w,
                                             const std::optional<DirectRegularAutomaton>& a);

// ---- Readers (throw util::DecodeError) ----
std::vector<Rule> read_rule_list(util::RecordReader& r);
std::optional<Rule> read_optional_rule(util::RecordReader& r);
std::optional<DirectRegularAutomaton> read_optional_direct_regular_automaton(
    util::RecordReader& r);

// ---- Whole-slice entries (trailing bytes allowed; Serialization error) ----
[[nodiscard]] Result<std::vector<Rule>> decode_rule_list(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::optional<DirectRegularAutomaton>> decode_optional_direct_regular_automaton(
    std::span<const uint8_t> bytes);

// Every state index of the automaton is below its state count; fails with a
// message naming the first index that is not (the reader runs this).
[[nodiscard]] Result<void> check_direct_regular_automaton(const DirectRegularAutomaton& a);

// Every Terminal symbol id is below `terminal_count` and every lhs and
// Nonterminal symbol id below `nonterminal_count`; Serialization error
// "invalid value: integer `{}`, expected a terminal id below {}" (or
// "a nonterminal id below {}") for the first that is not.
[[nodiscard]] Result<void> check_rule_ids(std::span<const Rule> rules, uint32_t terminal_count,
                                          uint32_t nonterminal_count);

}  // namespace zorvane::grammar

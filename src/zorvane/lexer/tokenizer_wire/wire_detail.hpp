// Helpers shared by the tokenizer wire readers and writers (not installed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer::wire {

// count * elem_size as a size when that many bytes are left, else the
// record encoding's unexpected-end error (so no count is trusted).
size_t checked_size(const util::RecordReader& r, uint64_t count, size_t elem_size);
std::vector<uint32_t> read_u32_list(util::RecordReader& r);
void write_u32_list(util::RecordWriter& w, std::span<const uint32_t> v);
// u64 count, then one 32-byte U8Set record per group of the automaton.
void write_groups_record(util::RecordWriter& w, const DFA& dfa);
std::vector<U8Set> read_groups_record(util::RecordReader& r);
void put_u8set(std::vector<uint8_t>& out, const U8Set& s);
U8Set get_u8set(const uint8_t* p);

// Offset/value tables of every state of an automaton.
struct FlatTables {
  std::vector<uint32_t> transition_offsets{0};
  std::vector<uint8_t> transition_bytes;
  std::vector<uint32_t> transition_targets;
  std::vector<uint32_t> epsilon_offsets{0};
  std::vector<uint32_t> epsilon_targets;
  std::vector<uint32_t> finalizer_offsets{0};
  std::vector<uint32_t> finalizers;
  std::vector<uint32_t> future_offsets{0};
  std::vector<uint32_t> futures;
};
// The per-state metadata both tokenizer records store after their
// transitions, each as a u32 list in this order.
struct MetadataLists {
  std::vector<uint32_t> epsilon_offsets;
  std::vector<uint32_t> epsilon_targets;
  std::vector<uint32_t> finalizer_offsets;
  std::vector<uint32_t> finalizers;
  std::vector<uint32_t> future_offsets;
  std::vector<uint32_t> futures;
};
void write_metadata_lists(util::RecordWriter& w, const FlatTables& flat);
MetadataLists read_metadata_lists(util::RecordReader& r);
// Fills `flat`; states marked in `covered` contribute no transitions. The
// text "{name} count exceeds u32" when a running total passes 32 bits.
std::optional<std::string> flatten_dfa(const DFA& dfa, const std::vector<bool>* covered, FlatTables& flat,
                                       std::string_view transition_name);
// Whether every row's bytes strictly ascend; the offsets are valid.
std::optional<size_t> check_rows_ascending(std::span<const uint32_t> offsets, std::span<const uint8_t> bytes);
// S states with the given groups (grown to `terminals`), epsilon edges and
// terminal sets; offsets and ids were validated by the caller.
DFA build_metadata_dfa(std::vector<U8Set> groups, uint32_t terminals, uint32_t states,
                       std::span<const uint32_t> epsilon_offsets, std::span<const uint32_t> epsilon_targets,
                       std::span<const uint32_t> finalizer_offsets, std::span<const uint32_t> finalizers,
                       std::span<const uint32_t> future_offsets, std::span<const uint32_t> futures);
void install_flat_transitions(DFA& dfa, std::span<const uint32_t> offsets, std::span<const uint8_t> bytes,
                              std::span<const uint32_t> targets);

}  // namespace zorvane::lexer::wire

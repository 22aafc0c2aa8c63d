// `CommitTemplateDfas`: the commit program of one terminal. Three label
// automata (POP, READ, PUSH) over signed 32-bit stack labels and the three
// hand-over tables that join them:
//   pop_to_read[p]   READ source state entered from POP state p, if any;
//   pop_to_push[p]   PUSH state entered from POP state p, if any;
//   read_to_push[r]  PUSH state entered after the READ ending in state r.
// Builders keep pop_to_read / pop_to_push as long as the POP automaton's state
// list and read_to_push as long as the READ automaton's; the record readers
// below do not check that (the template-parser loader validates programs).
//
// Saved forms:
//   record  pop, read, push as DFA records (finite_automata/dfa.hpp), then
//           each table as a u64 count and per entry a tag byte (0 absent,
//           1 present) followed by the u32 value when present.
//   list    u64 count, per entry a tag byte and the record when present. A
//           record shared by several entries is written in full each time;
//           reading gives each present entry its own shared record.
//   JSON    {"pop":..,"read":..,"push":..,"pop_to_read":[n|null,..],
//           "pop_to_push":[..],"read_to_push":[..]} in exactly this order.
//
// Ownership and threads: a plain immutable value once built, shared through
// `std::shared_ptr<const CommitTemplateDfas>`; const access is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zorvane/error/error.hpp"
#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::artifact {

using LabelDfa = finite_automata::unweighted_u32::dfa::DFA;
using HandOverTable = std::vector<std::optional<uint32_t>>;

struct CommitTemplateDfas {
  LabelDfa pop;
  LabelDfa read;
  LabelDfa push;
  HandOverTable pop_to_read;
  HandOverTable pop_to_push;
  HandOverTable read_to_push;

  bool operator==(const CommitTemplateDfas&) const = default;

  // CommitTemplateDfas { pop: DFA { .. }, read: .., push: .., pop_to_read:
  // [None, Some(3)], pop_to_push: [..], read_to_push: [..] }
  std::string debug() const;

  void write_record(util::RecordWriter& w) const;
  std::vector<uint8_t> to_record() const;
  // Throws util::DecodeError on malformed input (use inside a record read).
  static CommitTemplateDfas read_record(util::RecordReader& r);
  // Errors: Serialization with the codec's texts.
  [[nodiscard]] static Result<CommitTemplateDfas> from_record(std::span<const uint8_t> bytes);

  nlohmann::ordered_json to_json() const;
};

using SharedCommitTemplateDfas = std::shared_ptr<const CommitTemplateDfas>;

void write_commit_template_list(util::RecordWriter& w,
                                std::span<const SharedCommitTemplateDfas> list);
// Throws util::DecodeError: a tag other than 0 or 1 fails with "tag for enum
// is not valid, found {}", short input with the end-of-file text.
std::vector<SharedCommitTemplateDfas> read_commit_template_list(util::RecordReader& r);
// The list reader over a whole byte span; errors as Serialization.
[[nodiscard]] Result<std::vector<SharedCommitTemplateDfas>> commit_template_list_from_record(
    std::span<const uint8_t> bytes);

}  // namespace zorvane::artifact

// The native template pipeline's read-only index over a compiler GLR table:
// per selected terminal the states that act on it and a compact signature of
// those actions (state, action id, forwarded flag), the goto rows inverted,
// and the states that act on the end of input. Terminals with equal
// signatures react identically and are characterised once.
//
// Action ids number the distinct actions (by value) of the selected
// terminals in order of first appearance (rows in state order, each row in
// its own order); 4294967295 never names an action and marks a forwarded
// shift whose row has no action for the terminal.
//
// `Context` characterises a terminal, the completion (end of input that
// completes the parse) or a child's finish (end of input inside a child table
// whose result returns to its parent) from the index; its results equal the
// reference engine's (characterize/characterize.hpp).
//
// Built on one thread, then immutable and read by any number of workers. The
// table must outlive the index. Errors are texts; broken invariants unwind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"

namespace zorvane::parser_dwa::templates::native {

using characterize::IncomingGoto;
using characterize::TerminalCharacterization;

inline constexpr uint32_t kNoActionId = 0xFFFFFFFFu;

struct SignatureCell {
  uint32_t state = 0;
  uint32_t action_id = 0;
  bool forwarded = false;
  auto operator<=>(const SignatureCell&) const = default;
};

struct FinishRequest {
  std::optional<uint32_t> nullable_start;
  uint32_t return_pop = 1;
};

struct FinishResult {
  TerminalCharacterization characterization;
  // Some end-of-input action is neither a Reduce, an Accept, nor a Split
  // without shift and accept that holds at least one reduction.
  bool eof_non_reduction = false;
};

class NativeTableIndex {
 public:
  // Errors: "selected template mask must cover the terminal domain",
  // "compiler table contains rows outside its state coordinate", "too many
  // distinct compiler actions", "forwarded shift lies outside the compiler
  // state coordinate", "compiler GOTO from state {} targets missing state {}".
  static std::expected<NativeTableIndex, std::string> create(const glr::GLRTable& table,
                                                             const std::vector<bool>& selected);

  // Selected terminals grouped by signature: members ascending, groups by
  // first member; one group per terminal under
  // ZORVANE_DISABLE_CHARACTERIZATION_QUOTIENT.
  std::vector<std::vector<uint32_t>> action_groups() const;
  // Reference check of one signature against the rows; unwinds on mismatch.
  void validate_sparse_signature(uint32_t terminal) const;
  // Stack entries a standalone child leaves when it accepts (1 or 2).
  std::expected<uint32_t, std::string> canonical_return_pop() const;
  std::expected<TerminalCharacterization, std::string> completion() const;
  std::expected<FinishResult, std::string> finish(const FinishRequest& request) const;
  // Characterisation of one terminal, as `Context` in Terminal mode.
  std::expected<TerminalCharacterization, std::string> characterize_terminal(uint32_t terminal) const;

  const glr::GLRTable& table() const { return *table_; }
  const std::vector<bool>& selected() const { return selected_; }
  const std::vector<uint32_t>& terminal_states(uint32_t t) const { return terminal_states_[t]; }
  const std::vector<SignatureCell>& sparse_signature(uint32_t t) const { return sparse_signatures_[t]; }
  const std::vector<IncomingGoto>& reverse_gotos(uint32_t state) const { return reverse_gotos_[state]; }
  const std::vector<uint32_t>& eof_states() const { return eof_states_; }
  const std::vector<uint32_t>& eof_accept_states() const { return eof_accept_states_; }
  const std::set<uint32_t>& plain_terminals() const { return plain_terminals_; }
  size_t unique_actions() const { return unique_actions_; }
  size_t logical_actions() const { return logical_actions_; }

 private:
  const glr::GLRTable* table_ = nullptr;
  std::vector<bool> selected_;
  std::vector<std::vector<uint32_t>> terminal_states_;
  std::vector<std::vector<SignatureCell>> sparse_signatures_;
  std::vector<std::vector<IncomingGoto>> reverse_gotos_;
  std::vector<uint32_t> eof_states_;
  std::vector<uint32_t> eof_accept_states_;
  std::set<uint32_t> plain_terminals_;
  size_t unique_actions_ = 0;
  size_t logical_actions_ = 0;
};

// What a characterisation reads: a terminal, the completing end of input, or
// a child's finish.
struct Mode {
  enum class Kind : uint8_t { Terminal, Completion, Finish };
  Kind kind = Kind::Terminal;
  uint32_t terminal = 0;       // Terminal
  FinishRequest finish;        // Finish
};

// One characterisation over the index; a small value, read-only once made.
class Context {
 public:
  Context(const NativeTableIndex& index, Mode mode) : index_(&index), mode_(mode) {}

  // The record, or one of the three cycle texts (by mode) or a budget text.
  std::expected<TerminalCharacterization, std::string> characterize() const;
  // The action the mode reads in `state`, or none.
  const glr::Action* action(uint32_t state) const;

 private:
  const NativeTableIndex* index_;
  Mode mode_;
};

}  // namespace zorvane::parser_dwa::templates::native

// The tokenizer's view of a residual run-time lexer: the handful of queries
// its stepping, closure, transition and metadata branches ask of a state the
// lexer owns. The residual runtime itself (runtime_residual/) needs the lexer
// compiler to build its oracle, so it sits above the tokenizer; the tokenizer
// holds it through this interface only, and the installer that builds the
// runtimes lives above both (runtime_residual/residual_components.hpp).
//
// Contract (the runtime's own header has the details): queries about states
// the lexer does not own answer none (or 2 in the three-valued ones) and
// never fail; `step` and `transitions` may create states and give an Error
// of kind State when the shared id space is used up. Implementations are
// shared by all copies of their tokenizer and are safe to call from many
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::lexer {

// Byte transitions of one state: bytes ascending, dead bytes left out.
using VirtualTransitionList = std::vector<std::pair<uint8_t, uint32_t>>;

class VirtualResidualLexer {
 public:
  virtual ~VirtualResidualLexer() = default;

  // The successor of `state` on `byte`; none when the byte is dead or the
  // state is not this lexer's. Error (kind State) on id exhaustion.
  virtual Result<std::optional<uint32_t>> step(uint32_t state, uint8_t byte) const = 0;
  // All live byte moves of `state`; none when the state is not this lexer's.
  virtual Result<std::optional<VirtualTransitionList>> transitions(uint32_t state) const = 0;
  // 0 not accepting, 1 accepting, 2 not this lexer's state.
  virtual uint8_t accepting_now(uint32_t state) const = 0;
  // The finalizer set (terminal bits) of an owned state; nullptr otherwise.
  virtual const BitSet* finalizers(uint32_t state) const = 0;
  virtual const std::vector<uint32_t>* finalizer_list(uint32_t state) const = 0;
  // The possible-future set of an owned state; nullptr otherwise.
  virtual const BitSet* futures(uint32_t state) const = 0;
  // 0 no future, 1 future, 2 not this lexer's state; or an error text when
  // the liveness search runs out of budget.
  virtual std::expected<uint8_t, std::string> exact_has_future(uint32_t state) const = 0;
  // The owner table of the family assigns `state` to this lexer.
  virtual bool handles_state(uint32_t state) const = 0;
  // The family's owner table: the index of the lexer that owns `state`
  // (roots included); none for a state no lexer of the family owns.
  virtual std::optional<uint32_t> owner_index(uint32_t state) const = 0;

  virtual uint32_t runtime_index() const = 0;
  virtual uint32_t terminal() const = 0;
  virtual uint32_t physical_state_count() const = 0;
  virtual uint32_t root_state() const = 0;
  virtual bool root_has_future() const = 0;
};

}  // namespace zorvane::lexer

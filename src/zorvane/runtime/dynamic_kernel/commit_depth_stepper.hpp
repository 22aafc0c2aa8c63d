// The walk stepper over the commit engine: the walk state of a trie depth is
// the parser-state map reached by committing the bytes of the path so far;
// an edge commits its label on a copy of the parent's map. A failed commit,
// or one that leaves no entry, is a dead state (as a token commit would
// report it), so a token is allowed exactly when committing its bytes
// succeeds. Maps are persistent handles, so a copy shares the stacks.
//
// Weight of a state: its number of map entries (each entry is lexed and
// parsed separately by a byte commit).
//
// Ownership: owns one map per depth (grown on demand) and one set of commit
// buffers; borrows the constraint. Threads: one walk at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::dynamic_kernel {

class CommitDepthStepper final : public DepthStepper {
 public:
  CommitDepthStepper(const Constraint& constraint, const ParserStateMap& root);

  [[nodiscard]] std::expected<bool, std::string> step(uint32_t depth,
                                                      std::span<const uint8_t> label) override;
  void carry(uint32_t depth) override;
  uint64_t weight(uint32_t depth) const override;

 private:
  ParserStateMap& frame(uint32_t depth);

  const Constraint& constraint_;
  std::vector<ParserStateMap> frames_;
  CommitBuffers buffers_;
};

}  // namespace zorvane::runtime::dynamic_kernel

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
// Committing a token edge by edge is not quite committing it whole: inside
// one commit every terminal takes its longest match, and across commits the
// non-ignore terminals keep that obligation (the map's exclusions) but the
// ignore terminal does not. So " " then "ab" can pass where " ab" fails
// (whitespace [ a]+ reads " a"). An edge-wise failure is still final (the
// whole token can only split in fewer places), so dead subtrees stay dead;
// with an ignore terminal, a token end is confirmed by committing the whole
// path from the root.
//
// Ownership: owns one map per depth (grown on demand) and one set of commit
// buffers; borrows the constraint. Threads: one walk at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zorvane/error/error.hpp"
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

  [[nodiscard]] Result<bool> step(uint32_t depth,
                                  std::span<const uint8_t> label) override;
  void carry(uint32_t depth) override;
  uint64_t weight(uint32_t depth) const override;
  bool endpoint_allowed(uint32_t depth) override;

 private:
  ParserStateMap& frame(uint32_t depth);
  void set_path_end(uint32_t depth, size_t end);

  const Constraint& constraint_;
  std::vector<ParserStateMap> frames_;
  CommitBuffers buffers_;
  bool confirm_endpoints_;
  std::vector<uint8_t> path_;       // bytes of the current trie path
  std::vector<size_t> path_ends_;   // per depth, the path length there
};

}  // namespace zorvane::runtime::dynamic_kernel

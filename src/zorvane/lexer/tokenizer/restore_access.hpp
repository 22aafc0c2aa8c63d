// Internal: the writes the post-load restores (and the direct-mask component
// installer) make to a tokenizer they hold
// exclusively (expressions, the three runtime families, residual
// coordinates), and the ownership test the coordinate queries need. Every
// caller empties the derived caches itself where its operation says so.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

struct VirtualRuntimeRestoreAccess {
  static void set_exprs(Tokenizer& t, TerminalExprs exprs) { t.exprs_ = std::move(exprs); }
  static void clear_runtimes(Tokenizer& t) {
    t.virtual_unit_repeat_.reset();
    t.virtual_repeat_intersections_.clear();
    t.virtual_residuals_.clear();
  }
  static void set_unit_repeat(Tokenizer& t, std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> r) {
    t.virtual_unit_repeat_ = std::move(r);
  }
  static void set_repeat_intersections(Tokenizer& t,
                                       std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> rs) {
    t.virtual_repeat_intersections_ = std::move(rs);
  }
  static void set_coordinates(Tokenizer& t, std::shared_ptr<const TerminalResidualCoordinates> c) {
    t.terminal_residual_coordinates_ = std::move(c);
  }
  static const std::shared_ptr<const TerminalResidualCoordinates>& coordinates(const Tokenizer& t) {
    return t.terminal_residual_coordinates_;
  }
  // The automaton of a tokenizer still being built (direct-mask components).
  static DFA& dfa_mut(Tokenizer& t) { return t.dfa_; }
  static bool owned_by_virtual_runtime(const Tokenizer& t, uint32_t state) { return t.owned_by_virtual_runtime(state); }
  static void set_residuals(Tokenizer& t, std::vector<std::shared_ptr<const VirtualResidualLexer>> rs) {
    t.virtual_residuals_ = std::move(rs);
  }
};

}  // namespace zorvane::lexer

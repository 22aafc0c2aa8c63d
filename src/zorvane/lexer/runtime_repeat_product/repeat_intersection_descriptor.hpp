// The description of a repeat-intersection terminal X{a,b} & Y{c,d}: per
// side the base automaton whose words are repeated and the count bounds, and
// the bytes the terminal can read. The lexer compiler derives descriptors
// from expressions (compiler/virtual_repeat.hpp); the binary repeat runtime
// and the tokenizer's installer consume them. Plain values; the base
// automata are shared by reference count and never changed.
#pragma once

#include <cstdint>
#include <memory>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

struct VirtualBoundedRepeatSpec {
  std::shared_ptr<const DFA> base_dfa;
  uint32_t min = 0;
  uint32_t max = 0;
};

struct VirtualBinaryRepeatIntersectionDescriptor {
  VirtualBoundedRepeatSpec left;
  VirtualBoundedRepeatSpec right;
  // The bytes the terminal can contain; never empty.
  U8Set byte_support;
};

}  // namespace zorvane::lexer

// The input byte quotient of the projected L1 kernels: bytes that every
// lexer state moves on to the same state form one class, so scanning one
// representative per class is equivalent to scanning any of its bytes.
//
// Pure function of the input's transition tables; out-of-range table reads
// unwind as internal invariant violations.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"

namespace zorvane::terminal_dwa::l1::projected {

struct ByteQuotient {
  // One byte per class, in order of first appearance among the input bytes.
  std::vector<uint8_t> representative_bytes;
  // Every input byte to its class's representative byte; 0 for other bytes.
  std::array<uint8_t, 256> byte_representative{};
};

// `bytes` ascending and distinct.
ByteQuotient quotient_input_bytes(const L1BuildInput& input, std::span<const uint8_t> bytes);

}  // namespace zorvane::terminal_dwa::l1::projected

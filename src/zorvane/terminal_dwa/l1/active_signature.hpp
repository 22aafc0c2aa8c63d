// The terminal signature of one lexer state: the terminals matched at the
// state together with those still possible from it, kept to the active ones
// (an id past the flag list is inactive), ascending and without duplicates.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::terminal_dwa::l1 {

std::vector<uint32_t> collect_active_terminal_signature(const lexer::Tokenizer& tokenizer, uint32_t state,
                                                        std::span<const uint8_t> active_terminals);
// Appends the same ids, unsorted and possibly repeated, to `out`.
void append_active_terminal_signature(const lexer::Tokenizer& tokenizer, uint32_t state,
                                      std::span<const uint8_t> active_terminals, std::vector<uint32_t>& out);

}  // namespace zorvane::terminal_dwa::l1

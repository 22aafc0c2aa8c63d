// Template labels: the signed 32-bit labels of the label automata that
// describe a terminal's stack effect.
//   s (0 .. 0x7FFFFFFD)   pop stack symbol s
//   0x7FFFFFFE (DEFAULT)  pop any one symbol
//   s | 0x80000000        push s (every negative label is a push)
// As signed values pushes sort first, then pops by symbol, then DEFAULT.
//
// Also the validation switch every template check of this folder reads: on
// when `ZORVANE_VALIDATE_COMPILER_TEMPLATES` or
// `ZORVANE_VALIDATE_TEMPLATE_QUOTIENT` is on (lenient reader, off by default,
// read at every call, never cached).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zorvane/finite_automata/label_automaton.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using finite_automata::unweighted_u32::Label;
using finite_automata::unweighted_u32::StateId;

inline constexpr Label kDefaultLabel = 0x7FFFFFFE;
// The largest symbol a pop or push may name.
inline constexpr uint32_t kMaxStackSymbol = 0x7FFFFFFD;

constexpr bool is_push_label(Label label) { return label < 0; }
constexpr Label push_label(uint32_t symbol) {
  return static_cast<Label>(symbol | 0x80000000u);
}
constexpr uint32_t pushed_symbol(Label label) {
  return static_cast<uint32_t>(label) & 0x7FFFFFFFu;
}

// "[3, -2147483643]": the labels as signed numbers, the form every witness
// message of the template checks uses.
std::string format_witness(std::span<const Label> word);

bool template_validation_enabled();

}  // namespace zorvane::parser_dwa::templates::compile_dfa

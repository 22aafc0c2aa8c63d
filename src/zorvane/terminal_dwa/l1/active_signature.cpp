#include "zorvane/terminal_dwa/l1/active_signature.hpp"

#include <algorithm>

namespace zorvane::terminal_dwa::l1 {

void append_active_terminal_signature(const lexer::Tokenizer& tokenizer, uint32_t state,
                                      std::span<const uint8_t> active_terminals, std::vector<uint32_t>& out) {
  auto keep = [&](uint64_t t) { return t < active_terminals.size() && active_terminals[t] != 0; };
  for (uint64_t t : tokenizer.matched_terminals_iter(state)) {
    if (keep(t)) out.push_back(static_cast<uint32_t>(t));
  }
  for (uint64_t t : tokenizer.possible_future_terminals_iter(state)) {
    if (keep(t)) out.push_back(static_cast<uint32_t>(t));
  }
}

std::vector<uint32_t> collect_active_terminal_signature(const lexer::Tokenizer& tokenizer, uint32_t state,
                                                        std::span<const uint8_t> active_terminals) {
  std::vector<uint32_t> out;
  append_active_terminal_signature(tokenizer, state, active_terminals, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zorvane::terminal_dwa::l1

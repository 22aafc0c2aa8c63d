#include "zorvane/terminal_dwa/classify/terminal_path.hpp"

#include <fmt/format.h>

namespace zorvane::terminal_dwa::classify {

std::string TerminalBoundaryWitness::debug() const {
  return fmt::format(
      "TerminalBoundaryWitness {{ token_id: {}, token_bytes: [{}], split_position: {}, terminal_1: {}, "
      "terminal_2: {} }}",
      token_id, fmt::join(token_bytes, ", "), split_position, terminal_1, terminal_2);
}

std::string debug_optional_witness(const std::optional<TerminalBoundaryWitness>& w) {
  return w ? "Some(" + w->debug() + ")" : std::string("None");
}

void ExactTerminalPathTwoPlus::record_witness(uint32_t token_id, const uint8_t* bytes, size_t len, size_t split,
                                              size_t t1, size_t t2) {
  const bool need1 = t1 < witnesses.size() && !witnesses[t1];
  const bool need2 = t2 < witnesses.size() && !witnesses[t2];
  if (!need1 && !need2) return;
  TerminalBoundaryWitness w{token_id, std::vector<uint8_t>(bytes, bytes + len), split, t1, t2};
  if (need1) witnesses[t1] = w;
  if (need2) witnesses[t2] = std::move(w);
}

}  // namespace zorvane::terminal_dwa::classify

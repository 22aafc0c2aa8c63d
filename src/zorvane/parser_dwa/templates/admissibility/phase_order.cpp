#include "zorvane/parser_dwa/templates/admissibility/phase_order.hpp"

#include <deque>

#include <fmt/format.h>

namespace zorvane::parser_dwa::templates::admissibility {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Pop:
      return "Pop";
    case Phase::Read:
      return "Read";
    case Phase::Push:
      return "Push";
  }
  return "";
}

std::expected<PhaseOrder, std::string> topological_order(const finite_automata::unweighted_u32::dfa::DFA& dfa,
                                                         Phase phase) {
  const char* name = phase_name(phase);
  const size_t n = dfa.states.size();
  PhaseOrder out;
  if (n == 0) {
    if (dfa.start_state != 0) return std::unexpected(fmt::format("empty {} DFA has nonzero start {}", name, dfa.start_state));
    return out;
  }
  if (dfa.start_state >= n) {
    return std::unexpected(fmt::format("{} start {} outside {} states", name, dfa.start_state, n));
  }
  if (n >= 0xFFFFFFFFu) {
    return std::unexpected(fmt::format("{} state count exceeds the template domain coordinate", name));
  }
  std::vector<uint32_t> indegree(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [label, target] : dfa.states[i].transitions) {
      const bool wrong = phase == Phase::Push ? label >= 0 : (label < 0 || (phase == Phase::Read && label == kPopWildcard));
      if (wrong) return std::unexpected(fmt::format("{} state {} contains wrong-phase label {}", name, i, label));
      if (target >= n) return std::unexpected(fmt::format("{} state {} targets missing state {}", name, i, target));
      if (!(phase == Phase::Pop && label == kPopWildcard)) {
        const uint32_t symbol = static_cast<uint32_t>(label) & 0x7FFFFFFFu;
        out.max_symbol = out.max_symbol ? std::max(*out.max_symbol, symbol) : symbol;
      }
      ++indegree[target];
    }
  }
  std::deque<uint32_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) queue.push_back(static_cast<uint32_t>(i));
  }
  out.order.reserve(n);
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    out.order.push_back(s);
    for (const auto& [label, target] : dfa.states[s].transitions) {
      if (--indegree[target] == 0) queue.push_back(target);
    }
  }
  if (out.order.size() < n) return std::unexpected(fmt::format("{} template is cyclic", name));
  return out;
}

}  // namespace zorvane::parser_dwa::templates::admissibility

#include "zorvane/runtime/commit_template/template_order.hpp"

namespace zorvane::runtime::commit::template_programs {

namespace single_cursor {

std::optional<std::vector<uint32_t>> order(const LabelDfa& dfa) {
  const size_t n = dfa.states.size();
  if (n == 0) {
    if (dfa.start_state == 0) return std::vector<uint32_t>{};
    return std::nullopt;
  }
  if (dfa.start_state >= n) return std::nullopt;
  std::vector<uint64_t> in_degree(n, 0);
  for (const auto& state : dfa.states) {
    for (const auto& [label, target] : state.transitions) {
      if (target >= n) return std::nullopt;
      ++in_degree[target];
    }
  }
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) out.push_back(static_cast<uint32_t>(i));
  }
  for (size_t at = 0; at < out.size(); ++at) {
    for (const auto& [label, target] : dfa.states[out[at]].transitions) {
      if (--in_degree[target] == 0) out.push_back(target);
    }
  }
  if (out.size() != n) return std::nullopt;
  return out;
}

}  // namespace single_cursor

bool phase_labels_well_formed(const CommitTemplateDfas& templ) {
  for (const auto& s : templ.pop.states) {
    for (const auto& [label, target] : s.transitions) {
      if (label < 0) return false;
    }
  }
  for (const auto& s : templ.read.states) {
    for (const auto& [label, target] : s.transitions) {
      if (label < 0 || label == kDefaultLabel) return false;
    }
  }
  for (const auto& s : templ.push.states) {
    for (const auto& [label, target] : s.transitions) {
      if ((static_cast<uint32_t>(label) & kPushBit) == 0) return false;
    }
  }
  return true;
}

}  // namespace zorvane::runtime::commit::template_programs

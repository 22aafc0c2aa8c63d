#include "zorvane/runtime/commit_template/read_shift.hpp"

#include <utility>
#include <vector>

namespace zorvane::runtime::commit::template_programs {

namespace {

constexpr size_t kMaxReadEdges = 512;

std::optional<uint32_t> link_at(const artifact::HandOverTable& table, uint32_t state) {
  return state < table.size() ? table[state] : std::nullopt;
}

// The pushed symbol when `r1` is a dead end linked to a single push into an
// accepting end.
std::optional<uint32_t> single_push_after(const CommitTemplateDfas& t, uint32_t r1) {
  if (r1 >= t.read.states.size()) return std::nullopt;
  const auto& read = t.read.states[r1];
  if (read.is_accepting || !read.transitions.empty()) return std::nullopt;
  const auto q0 = link_at(t.read_to_push, r1);
  if (!q0 || *q0 >= t.push.states.size()) return std::nullopt;
  const auto& push = t.push.states[*q0];
  if (push.is_accepting || push.transitions.size() != 1) return std::nullopt;
  const auto [label, q1] = *push.transitions.begin();
  if ((static_cast<uint32_t>(label) & kPushBit) == 0 || q1 >= t.push.states.size()) return std::nullopt;
  const auto& end = t.push.states[q1];
  if (!end.is_accepting || !end.transitions.empty()) return std::nullopt;
  return static_cast<uint32_t>(label) & ~kPushBit;
}

// Popping `g` on the POP start adds no run of its own.
bool pop_leads_nowhere(const CommitTemplateDfas& t, uint32_t p0, int32_t g) {
  const auto& s = t.pop.states[p0];
  auto edge = s.transitions.find(g);
  if (edge == s.transitions.end()) edge = s.transitions.find(kDefaultLabel);
  if (edge == s.transitions.end()) return true;
  const uint32_t m = edge->second;
  if (m >= t.pop.states.size()) return false;
  const auto& ms = t.pop.states[m];
  return !ms.is_accepting && ms.transitions.empty() && !link_at(t.pop_to_read, m) && !link_at(t.pop_to_push, m);
}

template <class A>
std::optional<glr::LeveledGSS<A>> apply_impl(const PreparedReadShift* program, const glr::LeveledGSS<A>& stacks) {
  if (program == nullptr) return std::nullopt;
  const auto top = glr::upper_single_child_key_without_empty<A>(*stacks.root());
  if (!top || static_cast<int32_t>(*top) < 0) return std::nullopt;
  const auto v = program->by_top.find(static_cast<int32_t>(*top));
  if (!v) return std::nullopt;
  return stacks.push(*v);
}

}  // namespace

std::unique_ptr<const PreparedReadShift> PreparedReadShift::prepare(const CommitTemplateDfas& templ) {
  const uint32_t p0 = templ.pop.start_state;
  if (p0 >= templ.pop.states.size() || templ.pop.states[p0].is_accepting) return nullptr;
  const auto r0 = link_at(templ.pop_to_read, p0);
  if (!r0 || *r0 >= templ.read.states.size() || link_at(templ.pop_to_push, p0)) return nullptr;
  const auto& read = templ.read.states[*r0];
  if (read.is_accepting || read.transitions.size() > kMaxReadEdges || link_at(templ.read_to_push, *r0)) {
    return nullptr;
  }
  for (const auto& [g, r1] : read.transitions) {
    if (g < 0 || g == kDefaultLabel) return nullptr;
  }
  std::vector<std::pair<int32_t, uint32_t>> entries;
  for (const auto& [g, r1] : read.transitions) {
    if (!pop_leads_nowhere(templ, p0, g)) continue;
    if (auto v = single_push_after(templ, r1)) entries.emplace_back(g, *v);
  }
  if (entries.empty()) return nullptr;
  auto program = std::make_unique<PreparedReadShift>();
  program->by_top = parser_backend::FastTemplateTransitionRow::from_entries(entries, entries.size());
  return program;
}

namespace simple_read_shift {

std::optional<glr::LeveledGSS<glr::TerminalsDisallowed>> apply(
    const PreparedReadShift* program, const glr::LeveledGSS<glr::TerminalsDisallowed>& stacks) {
  return apply_impl(program, stacks);
}

std::optional<glr::LeveledGSS<glr::Unit>> apply(const PreparedReadShift* program,
                                                 const glr::LeveledGSS<glr::Unit>& stacks) {
  return apply_impl(program, stacks);
}

}  // namespace simple_read_shift

}  // namespace zorvane::runtime::commit::template_programs

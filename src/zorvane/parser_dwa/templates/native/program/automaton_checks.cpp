#include "zorvane/parser_dwa/templates/native/program/automaton_checks.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"

namespace zorvane::parser_dwa::templates::native::program {


std::expected<CommitTemplateDfas, std::string> dense_split(const LabelDfa& t) {
  if (t.states.empty()) {
    CommitTemplateDfas out;
    out.pop = LabelDfa::new_();
    return out;
  }
  const size_t n = t.states.size();
  bool valid = t.start_state < n;
  for (const auto& s : t.states)
    for (const auto& e : s.transitions) valid = valid && e.second < n;
  if (!valid) return std::unexpected("native split input has invalid state references");
  auto split = compile_dfa::detail::split_walk(t);
  if (!split) return std::unexpected("template violates POP/READ/PUSH phase discipline");
  return std::move(*split);
}

std::expected<std::vector<StateId>, std::string> topological(const LabelDfa& d) {
  const size_t n = d.states.size();
  if (n == 0) {
    if (d.start_state != 0) return std::unexpected("empty native DFA has nonzero start");
    return std::vector<StateId>{};
  }
  if (d.start_state >= n) return std::unexpected("native DFA start lies outside its graph");
  std::vector<uint64_t> indegree(n, 0);
  for (const auto& s : d.states) {
    for (const auto& e : s.transitions) {
      if (e.second >= n) return std::unexpected("native DFA edge lies outside its graph");
      if (indegree[e.second] == std::numeric_limits<uint64_t>::max()) {
        return std::unexpected("native DFA indegree overflow");
      }
      ++indegree[e.second];
    }
  }
  std::vector<StateId> order;
  order.reserve(n);
  for (StateId s = 0; s < n; ++s)
    if (indegree[s] == 0) order.push_back(s);
  for (size_t i = 0; i < order.size(); ++i) {
    for (const auto& e : d.states[order[i]].transitions)
      if (--indegree[e.second] == 0) order.push_back(e.second);
  }
  if (order.size() != n) return std::unexpected("native template DFA is cyclic");
  return order;
}

std::optional<std::vector<Label>> fallback_mismatch(const LabelDfa& a, const LabelDfa& b) {
  return compile_dfa::find_pair_mismatch(a, b, compile_dfa::PairReading::Fallback,
                                         "finite graph leaves a concrete symbol available");
}

namespace {

void same_dfa(const char* name, const LabelDfa& l, const LabelDfa& r) {
  ZORVANE_ASSERT(l.start_state == r.start_state, "assertion `left == right` failed: {} start\n  left: {}\n right: {}",
                 name, l.start_state, r.start_state);
  ZORVANE_ASSERT(l.states.size() == r.states.size(),
                 "assertion `left == right` failed: {} state count\n  left: {}\n right: {}", name,
                 l.states.size(), r.states.size());
  for (size_t i = 0; i < l.states.size(); ++i) {
    ZORVANE_ASSERT(l.states[i] == r.states[i], "assertion `left == right` failed: {} state {}\n  left: {}\n right: {}",
                   name, i, l.states[i].debug(), r.states[i].debug());
  }
}

std::string table_text(const artifact::HandOverTable& t) {
  std::vector<std::string> parts;
  for (const auto& e : t) parts.push_back(e ? fmt::format("Some({})", *e) : "None");
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

void same_table(const char* name, const artifact::HandOverTable& l, const artifact::HandOverTable& r) {
  ZORVANE_ASSERT(l == r, "assertion `left == right` failed: {}\n  left: {}\n right: {}", name, table_text(l),
                 table_text(r));
}

}  // namespace

void assert_same_split(const CommitTemplateDfas& left, const CommitTemplateDfas& right) {
  same_dfa("pop", left.pop, right.pop);
  same_dfa("read", left.read, right.read);
  same_dfa("push", left.push, right.push);
  same_table("pop_to_read", left.pop_to_read, right.pop_to_read);
  same_table("pop_to_push", left.pop_to_push, right.pop_to_push);
  same_table("read_to_push", left.read_to_push, right.read_to_push);
}

}  // namespace zorvane::parser_dwa::templates::native::program

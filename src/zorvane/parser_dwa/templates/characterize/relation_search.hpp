// The configuration steps shared by the reference characterisation engine
// (characterize.cpp) and the native characterisation context
// (templates/native): a configuration relates the stack as it was when the
// input symbol arrived (`pop`, matchers, top first) to the states now known
// on top of it (`stack`, bottom first, never empty).
//
// `emit` records a consuming stack effect (pop count, pushes, guards) and
// `reduce` either records a reduction that reaches below the known part or
// applies the goto and queues the new configuration. Records go to a sink
// with two members: `escape(MatcherList, std::vector<uint32_t>)` and
// `reduction(MatcherList, uint32_t nonterminal)`; the sink knows its phase.
//
// Internal header; pure functions over caller-owned state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::parser_dwa::templates::characterize::detail {

struct Config {
  MatcherList pop;
  std::vector<uint32_t> stack;
  bool operator==(const Config&) const = default;
};

struct ConfigHash {
  size_t operator()(const Config& c) const {
    util::FxHasher h;
    h.add(c.pop.size());
    for (const StackMatcher& m : c.pop) h.add(m.hash());
    h.add(c.stack.size());
    for (uint32_t s : c.stack) h.add(s);
    return static_cast<size_t>(h.finish());
  }
};

using VisitedSet = std::unordered_set<Config, ConfigHash>;
using Worklist = std::deque<Config>;

inline Config identity_config(uint32_t state) { return {{StackMatcher::single(state)}, {state}}; }

// Narrows matcher `m` to `allowed` (ascending); false when nothing is left.
inline bool constrain_matcher(StackMatcher& m, const std::vector<uint32_t>& allowed) {
  switch (m.kind) {
    case StackMatcher::Kind::Any: {
      auto narrowed = states_matcher(allowed);
      if (!narrowed) return false;
      m = std::move(*narrowed);
      return true;
    }
    case StackMatcher::Kind::State:
      return std::binary_search(allowed.begin(), allowed.end(), m.state);
    case StackMatcher::Kind::States: {
      std::vector<uint32_t> both;
      std::set_intersection(m.states.begin(), m.states.end(), allowed.begin(), allowed.end(),
                            std::back_inserter(both));
      auto narrowed = states_matcher(std::move(both));
      if (!narrowed) return false;
      m = std::move(*narrowed);
      return true;
    }
  }
  return false;
}

// The emit step for pop count `c`, pushes `pushes` and `guards` (depth 0 is
// the current top). Guards that cannot hold, exceed the pop count, come in
// decreasing depth order or allow no state drop the whole effect.
template <class Sink>
void emit(const Config& config, uint32_t c, const std::vector<uint32_t>& pushes,
          const std::vector<glr::StackShiftGuard>& guards, Sink& sink,
          const char* revealed_any_message = "revealed guard should have constrained matcher to a finite state set") {
  const size_t m = config.pop.size();
  const size_t n = config.stack.size();
  MatcherList w = config.pop;
  bool revealed = false;
  bool have_prev = false;
  uint32_t prev_depth = 0;
  for (const glr::StackShiftGuard& g : guards) {
    const uint32_t d = g.pop;
    if (d > c || g.states.empty() || (have_prev && d < prev_depth)) return;
    have_prev = true;
    prev_depth = d;
    // Guard lists are ascending in every table the builders make; a copy is
    // sorted only when one is not, so lookups stay sound either way.
    std::vector<uint32_t> sorted_copy;
    const std::vector<uint32_t>* allowed = &g.states;
    if (!std::is_sorted(g.states.begin(), g.states.end())) {
      sorted_copy = g.states;
      std::sort(sorted_copy.begin(), sorted_copy.end());
      allowed = &sorted_copy;
    }
    if (d < n) {
      if (!std::binary_search(allowed->begin(), allowed->end(), config.stack[n - 1 - d])) return;
    } else {
      const size_t i = m - n + d;
      if (w.size() < i + 1) w.resize(i + 1, StackMatcher::any());
      if (!constrain_matcher(w[i], *allowed)) return;
    }
    if (d == c) revealed = true;
  }
  const size_t width = m + (c > n ? c - n : 0);
  if (w.size() < width) w.resize(width, StackMatcher::any());
  if (c < n) {
    std::vector<uint32_t> out(config.stack.begin(), config.stack.begin() + static_cast<ptrdiff_t>(n - c));
    out.insert(out.end(), pushes.begin(), pushes.end());
    sink.escape(std::move(w), std::move(out));
    return;
  }
  if (!revealed) {
    sink.escape(std::move(w), pushes);
    return;
  }
  // A guard inspected the state the pops expose, below the known part: that
  // state is popped too and pushed back, so each effect names it exactly.
  const size_t i = m + c - n;
  if (w.size() < i + 1) w.resize(i + 1, StackMatcher::any());
  if (w[i].kind == StackMatcher::Kind::Any) {
    invariant::fail_internal_invariant(revealed_any_message);
  }
  const std::vector<uint32_t> exposed =
      w[i].kind == StackMatcher::Kind::State ? std::vector<uint32_t>{w[i].state} : w[i].states;
  for (uint32_t x : exposed) {
    MatcherList p = w;
    p.resize(i + 1);
    p[i] = StackMatcher::single(x);
    std::vector<uint32_t> out{x};
    out.insert(out.end(), pushes.begin(), pushes.end());
    sink.escape(std::move(p), std::move(out));
  }
}

// The reduction step: nonterminal `a`, pop count `len`. Returns the new
// configuration through `visited`/`worklist` when the goto is known.
template <class Sink>
void reduce(const glr::GLRTable& table, const Config& config, uint32_t a, uint64_t len, Sink& sink,
            VisitedSet& visited, Worklist& worklist) {
  const size_t n = config.stack.size();
  if (len >= n) {
    MatcherList w = config.pop;
    w.resize(w.size() + static_cast<size_t>(len - n), StackMatcher::any());
    sink.reduction(std::move(w), a);
    return;
  }
  const size_t k = n - 1 - static_cast<size_t>(len);
  const uint32_t exposed = config.stack[k];
  if (exposed >= table.goto_rows.size()) return;
  const glr::ShiftTarget* g = table.goto_rows[exposed].get(a);
  if (g == nullptr) return;
  Config next;
  next.pop = config.pop;
  next.stack.assign(config.stack.begin(), config.stack.begin() + static_cast<ptrdiff_t>(g->replace_top ? k : k + 1));
  next.stack.push_back(g->target);
  if (visited.insert(next).second) worklist.push_back(std::move(next));
}

}  // namespace zorvane::parser_dwa::templates::characterize::detail

// Terminal live states and the scoped-ignore overlay (see
// terminal_live_states.hpp).
#include "zorvane/runtime/static_finalize/terminal_live_states.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime {
namespace {

using LiveTable = std::vector<std::vector<uint32_t>>;

void add_live_state(const lexer::Tokenizer& tok, const lexer::SingletonEpsilonClosures& closures, uint32_t n,
                    uint32_t s, LiveTable& table) {
  const auto closure = closures.get(s);
  if (!closure) fail_internal_invariant("singleton epsilon closure state out of range");
  for (uint32_t c : *closure) {
    for (uint64_t t : tok.matched_terminals_iter(c)) {
      if (t < n) table[t].push_back(s);
    }
    for (uint64_t t : tok.possible_future_terminals_iter(c)) {
      if (t < n) table[t].push_back(s);
    }
  }
}

}  // namespace

std::vector<std::vector<uint32_t>> compute_terminal_live_states(const lexer::Tokenizer& tok) {
  const uint32_t n = tok.num_terminals();
  if (n == 0) return {};
  const auto closures = tok.all_singleton_epsilon_closures();
  const uint32_t states = tok.num_states();
  LiveTable table(n);
  if (tbb::this_task_arena::max_concurrency() > 1 && states >= 4096) {
    table = tbb::parallel_reduce(
        tbb::blocked_range<uint32_t>(0, states), LiveTable(n),
        [&](const tbb::blocked_range<uint32_t>& r, LiveTable acc) {
          for (uint32_t s = r.begin(); s != r.end(); ++s) add_live_state(tok, *closures, n, s, acc);
          return acc;
        },
        [](LiveTable a, const LiveTable& b) {
          for (size_t t = 0; t < a.size(); ++t) a[t].insert(a[t].end(), b[t].begin(), b[t].end());
          return a;
        });
  } else {
    for (uint32_t s = 0; s < states; ++s) add_live_state(tok, *closures, n, s, table);
  }
  for (auto& list : table) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return table;
}

ScopedIgnoreFusionLookup build_scoped_ignore_fusion_lookup(const Constraint& constraint) {
  std::set<uint32_t> special;
  for (const auto& s : constraint.special_token_terminals) special.insert(s.token_id);
  ScopedIgnoreFusionLookup lookup;
  constraint.for_each_token_bytes([&](uint32_t id, std::span<const uint8_t> bytes) {
    if (special.contains(id)) return;
    lookup[std::string(bytes.begin(), bytes.end())].push_back(id);
  });
  return lookup;
}

std::optional<ScopedIgnoreTerminalTokens> scoped_ignore_terminal_step(const Constraint& constraint,
                                                                      const ScopedIgnoreFusionLookup& lookup,
                                                                      uint32_t terminal) {
  if (!constraint.tokenizer) return std::nullopt;
  const auto& exprs = constraint.tokenizer->exprs();
  if (!exprs || terminal >= exprs->size()) return std::nullopt;
  const lexer::DFA dfa = lexer::compile_terminal_expr_dfa((*exprs)[terminal]);
  if (dfa.num_states() == 0 || dfa.has_epsilon_transitions()) return std::nullopt;
  const auto& states = dfa.states();
  auto accepting = [&](uint32_t q) { return states[q].finalizers.contains(0); };
  auto live = [&](uint32_t q) { return states[q].possible_future_group_ids.contains(0); };
  // A terminal that matches the empty string would make every token
  // boundary a repetition.
  if (accepting(0)) return std::nullopt;

  ScopedIgnoreTerminalTokens out;
  out.terminal = terminal;
  std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> fusions;  // (len, (x, y))
  absl::InlinedVector<uint32_t, 8> set;
  absl::InlinedVector<uint32_t, 8> next;
  constraint.for_each_token_bytes([&](uint32_t x, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    set.assign({0u});
    bool in_terminal = false;
    for (size_t p = 0; p < bytes.size(); ++p) {
      next.clear();
      for (uint32_t q : set) {
        if (auto t = dfa.step(q, bytes[p]); t && std::find(next.begin(), next.end(), *t) == next.end()) {
          next.push_back(*t);
        }
      }
      if (next.empty()) return;  // not ignore-only; pairs already found stay
      set.swap(next);
      const size_t consumed = p + 1;
      const bool any_accepting = std::any_of(set.begin(), set.end(), accepting);
      if (any_accepting) {
        in_terminal = true;
        if (consumed < bytes.size()) {
          const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + consumed,
                                      bytes.size() - consumed);
          if (auto it = lookup.find(std::string(rest)); it != lookup.end()) {
            for (uint32_t y : it->second) fusions.push_back({bytes.size(), {x, y}});
          }
          // A new repetition of the terminal may start here.
          if (std::find(set.begin(), set.end(), 0u) == set.end()) set.push_back(0);
        }
      } else {
        in_terminal = std::any_of(set.begin(), set.end(), live);
      }
    }
    if (in_terminal) out.only_tokens.push_back(x);
  });
  std::sort(out.only_tokens.begin(), out.only_tokens.end());
  out.only_tokens.erase(std::unique(out.only_tokens.begin(), out.only_tokens.end()), out.only_tokens.end());
  std::sort(fusions.begin(), fusions.end());
  fusions.erase(std::unique(fusions.begin(), fusions.end()), fusions.end());
  out.prefix_fusions.reserve(fusions.size());
  for (const auto& f : fusions) out.prefix_fusions.push_back(f.second);
  return out;
}

void compute_scoped_ignore_runtime_tokens(Constraint& constraint, std::span<const uint32_t> skip_terminals) {
  const ScopedIgnoreFusionLookup lookup = build_scoped_ignore_fusion_lookup(constraint);
  std::vector<std::optional<ScopedIgnoreTerminalTokens>> results(skip_terminals.size());
  auto one = [&](size_t i) { results[i] = scoped_ignore_terminal_step(constraint, lookup, skip_terminals[i]); };
  if (tbb::this_task_arena::max_concurrency() > 1 && skip_terminals.size() > 1) {
    tbb::parallel_for(size_t{0}, skip_terminals.size(), one);
  } else {
    for (size_t i = 0; i < skip_terminals.size(); ++i) one(i);
  }
  constraint.scoped_ignore_only_tokens.clear();
  constraint.scoped_ignore_prefix_fusions.clear();
  for (auto& r : results) {
    if (!r) continue;
    if (!r->only_tokens.empty()) constraint.scoped_ignore_only_tokens.emplace_back(r->terminal, r->only_tokens);
    if (!r->prefix_fusions.empty()) {
      constraint.scoped_ignore_prefix_fusions.emplace_back(r->terminal, std::move(r->prefix_fusions));
    }
  }
}

}  // namespace zorvane::runtime

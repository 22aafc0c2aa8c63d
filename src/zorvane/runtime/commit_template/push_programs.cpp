#include "zorvane/runtime/commit_template/push_programs.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace zorvane::runtime::commit::template_programs {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) { return std::min(kWordCountCap, a + b); }

uint32_t pushed_symbol(int32_t label) { return static_cast<uint32_t>(label) & ~kPushBit; }

// Every PUSH label pushes and the phase is acyclic over existing states;
// otherwise neither push program exists.
std::optional<std::vector<uint32_t>> push_order(const CommitTemplateDfas& templ) {
  for (const auto& s : templ.push.states) {
    for (const auto& [label, target] : s.transitions) {
      if ((static_cast<uint32_t>(label) & kPushBit) == 0) return std::nullopt;
    }
  }
  return single_cursor::order(templ.push);
}

// Calls `visit` with every present link target into the push phase,
// pop_to_push first, in table order; false when `visit` refuses one.
template <typename Visit>
bool for_each_push_entry(const CommitTemplateDfas& templ, Visit&& visit) {
  for (const auto* table : {&templ.pop_to_push, &templ.read_to_push}) {
    for (const auto& link : *table) {
      if (link && !visit(*link)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<uint32_t> push_word_counts(const LabelDfa& push, const std::vector<uint32_t>& order) {
  std::vector<uint32_t> counts(push.states.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto& s = push.states[*it];
    uint32_t c = s.is_accepting ? 1 : 0;
    for (const auto& [label, target] : s.transitions) c = saturating_add(c, counts[target]);
    counts[*it] = c;
  }
  return counts;
}

std::optional<PreparedPushDag> PreparedPushDag::prepare(const CommitTemplateDfas& templ) {
  auto order = push_order(templ);
  if (!order) return std::nullopt;
  return from_order(templ, *order);
}

std::optional<PreparedPushDag> PreparedPushDag::from_order(const CommitTemplateDfas& templ,
                                                           const std::vector<uint32_t>& order) {
  const auto& push = templ.push;
  const size_t n = push.states.size();
  // A caller-supplied order must be a permutation of the push states; a
  // mismatch would index out of range below, so it yields no program.
  if (order.size() != n || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::vector<uint32_t> rank(n, std::numeric_limits<uint32_t>::max());
  for (size_t i = 0; i < n; ++i) {
    if (order[i] >= n || rank[order[i]] != std::numeric_limits<uint32_t>::max()) return std::nullopt;
    rank[order[i]] = static_cast<uint32_t>(i);
  }
  for (const auto& s : push.states) {
    for (const auto& [label, target] : s.transitions) {
      if (target >= n) return std::nullopt;
    }
  }
  const auto counts = push_word_counts(push, order);

  PreparedPushDag dag;
  dag.entries.assign(n, std::nullopt);
  bool any = false;
  const bool links_ok = for_each_push_entry(templ, [&](uint32_t q) {
    if (q >= n) return false;
    if (counts[q] > 64) {
      dag.entries[q] = rank[q];
      any = true;
    }
    return true;
  });
  if (!links_ok || !any) return std::nullopt;

  dag.states.reserve(n);
  for (uint32_t q : order) {
    const auto& s = push.states[q];
    State st;
    st.accepting = s.is_accepting;
    for (const auto& [label, target] : s.transitions) {
      if (counts[target] != 0) st.edges.emplace_back(pushed_symbol(label), rank[target]);
    }
    std::sort(st.edges.begin(), st.edges.end());
    dag.states.push_back(std::move(st));
  }
  return dag;
}

std::string PreparedPushDag::debug() const {
  std::string out = "PreparedPushDag { states: [";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("State {{ accepting: {}, edges: [", states[i].accepting);
    for (size_t e = 0; e < states[i].edges.size(); ++e) {
      if (e) out += ", ";
      out += fmt::format("({}, {})", states[i].edges[e].first, states[i].edges[e].second);
    }
    out += "] }";
  }
  out += "], entries: [";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i] ? fmt::format("Some({})", *entries[i]) : std::string("None");
  }
  out += "] }";
  return out;
}

namespace push_suffixes {

std::vector<std::optional<PreparedPushSuffixes>> prepare(const CommitTemplateDfas& templ) {
  auto order = push_order(templ);
  if (!order) return std::vector<std::optional<PreparedPushSuffixes>>(templ.push.states.size());
  return prepare_with_order(templ, *order);
}

std::vector<std::optional<PreparedPushSuffixes>> prepare_with_order(
    const CommitTemplateDfas& templ, const std::vector<uint32_t>& order) {
  constexpr uint64_t kSymbolBudget = 4096;
  const auto& push = templ.push;
  const size_t n = push.states.size();
  std::vector<std::optional<PreparedPushSuffixes>> out(n);
  if (order.size() != n) return out;  // not an order of these states
  for (uint32_t q : order) {
    if (q >= n) return out;
    for (const auto& [label, target] : push.states[q].transitions) {
      if (target >= n) return out;
    }
  }

  std::vector<bool> entry(n, false);
  if (!for_each_push_entry(templ, [&](uint32_t q) {
        if (q >= n) return false;
        entry[q] = true;
        return true;
      })) {
    return out;
  }

  const auto counts = push_word_counts(push, order);
  std::vector<uint32_t> longest(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    uint32_t l = 0;
    for (const auto& [label, target] : push.states[*it].transitions) {
      if (counts[target] != 0) l = std::max(l, std::min(kLongestWordCap, longest[target] + 1));
    }
    longest[*it] = l;
  }

  uint64_t total = 0;
  struct Item {
    uint32_t state;
    std::vector<uint32_t> word;
  };
  for (uint32_t i = 0; i < n; ++i) {
    if (!entry[i] || counts[i] < 4 || counts[i] > 64 || longest[i] > 8) continue;
    if (total + uint64_t{counts[i]} * longest[i] > kSymbolBudget) continue;
    PreparedPushSuffixes program;
    // The phase is acyclic and every word is at most 8 long, so the explicit
    // stack stays within words × length items.
    std::vector<Item> stack;
    stack.push_back({i, {}});
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      const auto& s = push.states[item.state];
      if (s.is_accepting) {
        if (item.word.empty()) {
          program.accepts_empty = true;
        } else {
          total += item.word.size();
          program.suffixes.push_back(item.word);
        }
      }
      for (const auto& [label, target] : s.transitions) {
        if (counts[target] == 0) continue;
        std::vector<uint32_t> word = item.word;
        word.push_back(pushed_symbol(label));
        stack.push_back({target, std::move(word)});
      }
    }
    program.single_symbols = std::ranges::all_of(
        program.suffixes, [](const auto& w) { return w.size() == 1; });
    out[i] = std::move(program);
  }
  return out;
}

}  // namespace push_suffixes

}  // namespace zorvane::runtime::commit::template_programs

namespace zorvane::runtime::commit::template_programs {

namespace {

// Interface form: every stack shares one accumulator over an accumulator-free
// part. The push programs serve only that form; for any other the caller
// pushes the words itself.
template <class A>
bool interface_form(const glr::LeveledGSS<A>& g) {
  return !g.root()->is_branch();
}

}  // namespace

template <class A>
std::optional<glr::LeveledGSS<A>> PreparedPushDag::apply(uint32_t entry, const glr::LeveledGSS<A>& stacks) const {
  using Gss = glr::LeveledGSS<A>;
  if (entry >= entries.size() || !entries[entry]) return std::nullopt;
  if (!interface_form(stacks)) {
    if (stacks.is_empty()) return Gss();
    return std::nullopt;
  }
  // Ranks follow a topological order, so taking the smallest pending rank
  // sees every incoming graph of a state merged before the state runs.
  std::map<uint32_t, Gss> pending;
  pending.emplace(*entries[entry], stacks);
  Gss result;
  while (!pending.empty()) {
    auto node = pending.extract(pending.begin());
    const uint32_t rank = node.key();
    const Gss& g = node.mapped();
    if (rank >= states.size()) continue;  // a rank outside the program names no state
    const State& s = states[rank];
    if (s.accepting) result = Gss::merge(result, g);
    for (size_t i = 0; i < s.edges.size();) {
      const uint32_t target = s.edges[i].second;
      // A run of edges into one target merges its pushes before scheduling.
      Gss pushed;
      for (; i < s.edges.size() && s.edges[i].second == target; ++i) {
        pushed = Gss::merge(pushed, g.push(s.edges[i].first));
      }
      auto [it, inserted] = pending.try_emplace(target, pushed);
      if (!inserted) it->second = Gss::merge(it->second, pushed);
    }
  }
  return result;
}

template <class A>
std::optional<glr::LeveledGSS<A>> PreparedPushSuffixes::apply(const glr::LeveledGSS<A>& stacks) const {
  using Gss = glr::LeveledGSS<A>;
  if (!interface_form(stacks)) {
    if (stacks.is_empty()) return Gss();
    return std::nullopt;
  }
  Gss branch;
  for (const auto& word : suffixes) {
    Gss pushed = stacks;
    for (uint32_t symbol : word) pushed = pushed.push(symbol);
    branch = Gss::merge(branch, pushed);
  }
  return accepts_empty ? Gss::merge(stacks, branch) : branch;
}

template std::optional<glr::LeveledGSS<glr::TerminalsDisallowed>> PreparedPushDag::apply(
    uint32_t, const glr::LeveledGSS<glr::TerminalsDisallowed>&) const;
template std::optional<glr::LeveledGSS<glr::Unit>> PreparedPushDag::apply(uint32_t,
                                                                           const glr::LeveledGSS<glr::Unit>&) const;
template std::optional<glr::LeveledGSS<glr::TerminalsDisallowed>> PreparedPushSuffixes::apply(
    const glr::LeveledGSS<glr::TerminalsDisallowed>&) const;
template std::optional<glr::LeveledGSS<glr::Unit>> PreparedPushSuffixes::apply(
    const glr::LeveledGSS<glr::Unit>&) const;

}  // namespace zorvane::runtime::commit::template_programs

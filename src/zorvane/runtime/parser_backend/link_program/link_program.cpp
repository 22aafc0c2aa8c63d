#include "zorvane/runtime/parser_backend/link_program/link_program.hpp"

#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/parser_dwa/templates/admissibility/template_domain.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::runtime::parser_backend::link_program {
namespace {

namespace cd = parser_dwa::templates::compile_dfa;
using finite_automata::unweighted_u32::dfa::DFA;
using finite_automata::unweighted_u32::nfa::NFAState;

constexpr const char* kWorkExceeded = "template link program exceeds its work budget";

bool is_concrete_symbol(Label label) { return label >= 0 && static_cast<uint32_t>(label) <= cd::kMaxStackSymbol; }

// The recombination stops the process on a non-push PUSH label or a
// non-concrete READ label; programs reach this code from outside (loaded
// wires, parser programs), so such labels are refused with a message first.
std::expected<void, std::string> check_labels(const artifact::CommitTemplateDfas& program, bool reads) {
  for (const auto& state : program.push.states) {
    for (const auto& [label, target] : state.transitions) {
      if (!cd::is_push_label(label)) return std::unexpected(fmt::format("split commit push DFA contains non-push label {}", label));
    }
  }
  if (reads) {
    for (const auto& state : program.read.states) {
      for (const auto& [label, target] : state.transitions) {
        if (!is_concrete_symbol(label)) return std::unexpected(std::string("READ requires a concrete stack symbol"));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<ActionNfa, std::string> action_nfa(const artifact::CommitTemplateDfas& program) {
  const auto p = static_cast<StateId>(program.pop.states.size());
  const auto r = static_cast<StateId>(program.read.states.size());
  const auto u = static_cast<StateId>(program.push.states.size());
  const auto& reads = program.read.states;

  bool normalise = false;
  for (StateId j = 0; j < r && !normalise; ++j) {
    for (const auto& [label, target] : reads[j].transitions) {
      if (target >= r || !reads[target].transitions.empty()) {
        normalise = true;
        break;
      }
    }
  }
  if (auto ok = check_labels(program, !normalise); !ok) return std::unexpected(ok.error());
  if (!normalise) return cd::recombine_split_commit_template_language(program);

  if (uint64_t{p} + r + u > kStateBudget) return std::unexpected(std::string("template READ normalization exceeds state budget"));
  // The READ part is rebuilt below, so recombine without READ edges: that
  // gives exactly the first p + r + u states, no helper states.
  ActionNfa nfa;
  {
    artifact::CommitTemplateDfas base = program;
    for (auto& state : base.read.states) state.transitions.clear();
    base.read_to_push.clear();
    nfa = cd::recombine_split_commit_template_language(base);
  }
  const auto push_of = [&](StateId read_state) -> std::expected<std::optional<StateId>, std::string> {
    if (read_state >= program.read_to_push.size() || !program.read_to_push[read_state]) return std::nullopt;
    const uint32_t k = *program.read_to_push[read_state];
    if (k >= u) return std::unexpected(std::string("invalid READ-to-PUSH link"));
    return p + r + k;
  };

  uint64_t budget = kWorkBudget;
  uint64_t added_edges = 0;
  for (StateId j = 0; j < r; ++j) {
    NFAState& source = nfa.states[p + j];
    source.transitions.clear();
    source.epsilons.clear();
    auto own_push = push_of(j);
    if (!own_push) return std::unexpected(own_push.error());
    if (*own_push) nfa.add_epsilon(p + j, **own_push);

    for (const auto& [symbol, first] : reads[j].transitions) {
      if (!is_concrete_symbol(symbol)) return std::unexpected(std::string("READ requires a concrete stack symbol"));
      // Follow the chain of READs of `symbol`: the collapsed edge reads it
      // once and then may continue to every PUSH link met on the way.
      std::set<StateId> visited;
      std::set<StateId> pushes;
      bool final = false;
      StateId z = first;
      while (true) {
        if (!visited.insert(z).second) return std::unexpected(std::string("cyclic READ relation"));
        if (z >= r) return std::unexpected(std::string("READ edge leaves its graph"));
        auto push = push_of(z);
        if (!push) return std::unexpected(push.error());
        if (*push) pushes.insert(**push);
        if (reads[z].is_accepting) final = true;
        const auto next = reads[z].transitions.find(symbol);
        if (next == reads[z].transitions.end()) break;
        if (budget == 0) return std::unexpected(std::string(kWorkExceeded));
        --budget;
        z = next->second;
      }
      if (pushes.empty() && !final) continue;
      const uint64_t cost = pushes.size() + 2;
      if (nfa.states.size() > kStateBudget - 2 || added_edges + cost > kEdgeBudget) {
        return std::unexpected(std::string("template READ normalization exceeds graph budget"));
      }
      added_edges += cost;
      const StateId a = nfa.add_state();
      const StateId b = nfa.add_state();
      nfa.states[b].is_accepting = final;
      for (StateId target : pushes) nfa.add_epsilon(b, target);
      nfa.add_transition(p + j, symbol, a);
      nfa.add_transition(a, cd::push_label(static_cast<uint32_t>(symbol)), b);
    }
  }
  return nfa;
}

ActionNfa nullable_return(uint32_t label) {
  ActionNfa nfa = ActionNfa::new_();
  const StateId end = nfa.add_state();
  nfa.states[end].is_accepting = true;
  nfa.add_transition(0, static_cast<Label>(label), end);
  return nfa;
}

std::expected<std::vector<StateId>, std::string> closure(std::span<const NFAState> states, uint32_t bound,
                                                          std::span<const StateId> seeds, uint64_t& budget) {
  std::vector<StateId> stack(seeds.begin(), seeds.end());
  std::set<StateId> visited;
  while (!stack.empty()) {
    const StateId x = stack.back();
    stack.pop_back();
    if (budget == 0) return std::unexpected(std::string(kWorkExceeded));
    --budget;
    if (!visited.insert(x).second) continue;
    if (x >= bound || x >= states.size()) return std::unexpected(std::string("template link epsilon leaves its graph"));
    stack.insert(stack.end(), states[x].epsilons.begin(), states[x].epsilons.end());
  }
  return std::vector<StateId>(visited.begin(), visited.end());
}

std::expected<artifact::CommitTemplateDfas, std::string> compile(std::span<const ActionNfa> automata) {
  // 1. Union.
  ActionNfa all;
  uint64_t edges = 0;
  for (const ActionNfa& automaton : automata) {
    const uint64_t offset = all.states.size();
    if (offset >= (uint64_t{1} << 32)) return std::unexpected(std::string("template union state overflow"));
    if (offset + automaton.states.size() > kStateBudget) {
      return std::unexpected(std::string("template union exceeds state budget"));
    }
    const uint64_t size = automaton.states.size();
    // A target outside its own automaton must not land in a neighbour once
    // shifted: it becomes a state no closure accepts.
    const auto shift = [&](StateId target) -> StateId {
      return target < size ? static_cast<StateId>(target + offset) : finite_automata::unweighted_u32::kNoState;
    };
    for (const NFAState& state : automaton.states) {
      NFAState copy;
      copy.is_accepting = state.is_accepting;
      for (const auto& [label, targets] : state.transitions) {
        auto& out = copy.transitions[label];
        out.reserve(targets.size());
        for (StateId t : targets) out.push_back(shift(t));
        edges += targets.size();
      }
      copy.epsilons.reserve(state.epsilons.size());
      for (StateId t : state.epsilons) copy.epsilons.push_back(shift(t));
      edges += state.epsilons.size();
      if (edges > kEdgeBudget) return std::unexpected(std::string("template union exceeds edge budget"));
      all.states.push_back(std::move(copy));
    }
    for (StateId s : automaton.start_states) all.start_states.push_back(shift(s));
  }

  // 2-6. Subset construction, breadth first.
  uint64_t budget = kWorkBudget;
  const auto bound = static_cast<uint32_t>(all.states.size());
  auto start = closure(all.states, bound, all.start_states, budget);
  if (!start) return std::unexpected(start.error());
  DFA dfa = DFA::new_();
  std::map<std::vector<StateId>, StateId> known;
  std::deque<std::pair<StateId, std::vector<StateId>>> queue;
  known.emplace(*start, 0);
  queue.emplace_back(0, std::move(*start));
  uint64_t dfa_edges = 0;
  std::vector<StateId> gathered;
  while (!queue.empty()) {
    auto [current, subset] = std::move(queue.front());
    queue.pop_front();
    std::set<Label> labels;
    for (StateId m : subset) {
      if (all.states[m].is_accepting) dfa.states[current].is_accepting = true;
      for (const auto& [label, targets] : all.states[m].transitions) labels.insert(label);
    }
    for (Label label : labels) {
      gathered.clear();
      const bool concrete_pop = is_concrete_symbol(label);
      for (StateId m : subset) {
        if (budget == 0) return std::unexpected(std::string(kWorkExceeded));
        --budget;
        const auto& transitions = all.states[m].transitions;
        auto it = transitions.find(label);
        // DEFAULT is the fallback of a concrete pop without an edge of its own.
        if (it == transitions.end() && concrete_pop) it = transitions.find(cd::kDefaultLabel);
        if (it != transitions.end()) gathered.insert(gathered.end(), it->second.begin(), it->second.end());
      }
      auto next = closure(all.states, bound, gathered, budget);
      if (!next) return std::unexpected(next.error());
      auto found = known.find(*next);
      StateId target;
      if (found != known.end()) {
        target = found->second;
      } else {
        if (dfa.states.size() >= kStateBudget) {
          return std::unexpected(std::string("template determinization exceeds state budget"));
        }
        target = dfa.add_state();
        known.emplace(*next, target);
        queue.emplace_back(target, std::move(*next));
      }
      if (++dfa_edges > kEdgeBudget) return std::unexpected(std::string("template determinization exceeds edge budget"));
      dfa.add_transition(current, label, target);
    }
  }

  // 7-10. Acyclic, split, and a valid admission domain.
  if (!dfa.compute_is_acyclic()) return std::unexpected(std::string("template link produced a cyclic stack relation"));
  auto split = cd::try_split_commit_template_dfas(dfa);
  if (!split) return std::unexpected(std::string("linked relation is not a finite POP/READ/PUSH program"));
  if (auto domain = parser_dwa::templates::admissibility::TemplateDomain::compile(*split); !domain) {
    return std::unexpected(Error(ErrorKind::Compilation, domain.error()).display());
  }
  return std::move(*split);
}

}  // namespace zorvane::runtime::parser_backend::link_program

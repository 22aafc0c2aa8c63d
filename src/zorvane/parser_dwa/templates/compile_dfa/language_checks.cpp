#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using finite_automata::unweighted_u32::kNoState;
using finite_automata::unweighted_u32::dfa::DFA;
using finite_automata::unweighted_u32::nfa::NFA;

std::string format_witness(std::span<const Label> word) {
  return fmt::format("[{}]", fmt::join(word, ", "));
}

bool template_validation_enabled() {
  return templates::compiler_template_validation_enabled() ||
         util::switches::validate_template_quotient();
}

namespace {

// kNoState stands for the dead state; out-of-range numbers collapse onto it
// since they behave identically.
StateId present(const DFA& d, StateId s) { return s < d.states.size() ? s : kNoState; }

bool accepts(const DFA& d, StateId s) { return s != kNoState && d.states[s].is_accepting; }

StateId step(const DFA& d, StateId s, Label label) {
  if (s == kNoState) return kNoState;
  const auto& t = d.states[s].transitions;
  auto it = t.find(label);
  return it == t.end() ? kNoState : present(d, it->second);
}

// Breadth-first nodes with parent links; the word of a node is rebuilt from
// them instead of being carried in every queue entry.
struct WordTree {
  std::vector<std::pair<size_t, Label>> nodes{{0, 0}};  // node 0: the root

  size_t add(size_t parent, Label label) {
    nodes.emplace_back(parent, label);
    return nodes.size() - 1;
  }
  Witness word(size_t node) const {
    Witness out;
    for (; node != 0; node = nodes[node].first) out.push_back(nodes[node].second);
    std::reverse(out.begin(), out.end());
    return out;
  }
};

}  // namespace

StateId fallback_step(const DFA& d, StateId s, Label label) {
  if (s == kNoState || s >= d.states.size()) return kNoState;
  const auto& edges = d.states[s].transitions;
  auto it = edges.find(label);
  if (it == edges.end() && label >= 0) it = edges.find(kDefaultLabel);
  return it == edges.end() ? kNoState : present(d, it->second);
}

Label fresh_pop_symbol(const std::set<Label>& labels, const char* exhausted_message) {
  Label fresh = 0;
  for (auto it = labels.lower_bound(0); it != labels.end() && *it == fresh; ++it) {
    if (fresh == kDefaultLabel - 1) invariant::fail_internal_invariant(exhausted_message);
    ++fresh;
  }
  return fresh;
}

std::optional<Witness> find_pair_mismatch(const DFA& a, const DFA& b, PairReading reading,
                                          const char* exhausted_message) {
  const bool fallback = reading == PairReading::Fallback;
  WordTree tree;
  std::vector<std::pair<StateId, StateId>> pairs{{present(a, a.start_state), present(b, b.start_state)}};
  absl::flat_hash_set<std::pair<StateId, StateId>> seen{pairs[0]};
  std::set<Label> labels;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto [x, y] = pairs[i];
    if (accepts(a, x) != accepts(b, y)) return tree.word(i);
    labels.clear();
    for (const auto& [d, s] : {std::pair{&a, x}, std::pair{&b, y}}) {
      if (s == kNoState) continue;
      for (const auto& e : d->states[s].transitions)
        if (!fallback || e.first != kDefaultLabel) labels.insert(e.first);
    }
    if (fallback) labels.insert(fresh_pop_symbol(labels, exhausted_message));
    for (Label label : labels) {
      const std::pair next = fallback ? std::pair{fallback_step(a, x, label), fallback_step(b, y, label)}
                                      : std::pair{step(a, x, label), step(b, y, label)};
      if (seen.insert(next).second) {
        pairs.push_back(next);
        tree.add(i, label);
      }
    }
  }
  return std::nullopt;
}

std::optional<Witness> find_dfa_language_mismatch(const DFA& a, const DFA& b) {
  return find_pair_mismatch(a, b, PairReading::Explicit);
}

namespace {

// Epsilon closure with generation stamps; targets past the state count join
// the closure through an overflow set but have no edges.
class Closure {
 public:
  explicit Closure(const NFA& nfa) : nfa_(nfa), stamps_(nfa.states.size(), 0) {}

  std::vector<StateId> close(std::span<const StateId> seeds) {
    if (epoch_ == 0xFFFFFFFFu) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 0;
    }
    ++epoch_;
    overflow_.clear();
    std::vector<StateId> out;
    auto visit = [&](StateId s) {
      if (s < stamps_.size()) {
        if (stamps_[s] == epoch_) return;
        stamps_[s] = epoch_;
      } else if (!overflow_.insert(s).second) {
        return;
      }
      out.push_back(s);
    };
    for (StateId s : seeds) visit(s);
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] >= nfa_.states.size()) continue;
      for (StateId t : nfa_.states[out[i]].epsilons) visit(t);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const NFA& nfa_;
  std::vector<uint32_t> stamps_;
  uint32_t epoch_ = 0;
  std::set<StateId> overflow_;
};

}  // namespace

std::optional<Witness> find_nfa_dfa_language_mismatch_with_batched_targets(const NFA& nfa,
                                                                           const DFA& dfa) {
  Closure closure(nfa);
  WordTree tree;
  using Key = std::pair<std::vector<StateId>, StateId>;
  std::set<Key> seen;
  std::deque<std::pair<Key, size_t>> queue;
  Key start{closure.close(nfa.start_states), present(dfa, dfa.start_state)};
  seen.insert(start);
  queue.emplace_back(std::move(start), 0);
  // One pass per subset gathers every label's targets, in member order.
  std::map<Label, std::vector<StateId>> batched;
  while (!queue.empty()) {
    auto [key, node] = std::move(queue.front());
    queue.pop_front();
    const auto& [subset, q] = key;
    const bool nfa_accepts = std::any_of(subset.begin(), subset.end(), [&](StateId s) {
      return s < nfa.states.size() && nfa.states[s].is_accepting;
    });
    if (nfa_accepts != accepts(dfa, q)) return tree.word(node);
    batched.clear();
    for (StateId s : subset) {
      if (s >= nfa.states.size()) continue;
      for (const auto& [label, targets] : nfa.states[s].transitions) {
        auto& list = batched[label];
        list.insert(list.end(), targets.begin(), targets.end());
      }
    }
    if (q != kNoState)
      for (const auto& e : dfa.states[q].transitions) batched.try_emplace(e.first);
    for (const auto& [label, targets] : batched) {
      Key next{closure.close(targets), step(dfa, q, label)};
      if (seen.contains(next)) continue;
      seen.insert(next);
      queue.emplace_back(std::move(next), tree.add(node, label));
    }
  }
  return std::nullopt;
}

}  // namespace zorvane::parser_dwa::templates::compile_dfa

#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"

#include <deque>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using finite_automata::unweighted_u32::dfa::DFA;
using finite_automata::unweighted_u32::nfa::NFA;

namespace {

// Per-template-state optional ids: a flat array for states in range and an
// ordered map for the out-of-range numbers a malformed template may name.
class Slots {
 public:
  explicit Slots(size_t n) : flat_(n) {}
  std::optional<StateId>& operator[](StateId s) { return s < flat_.size() ? flat_[s] : spill_[s]; }

 private:
  std::vector<std::optional<StateId>> flat_;
  std::map<StateId, std::optional<StateId>> spill_;
};

class SplitWalk {
 public:
  explicit SplitWalk(const DFA& t)
      : t_(t), pop_of_(t.states.size()), push_of_(t.states.size()), read_source_of_(t.states.size()),
        read_target_of_(t.states.size()), queued_(t.states.size(), 0) {}

  std::optional<CommitTemplateDfas> run() {
    ensure_pop_state(t_.start_state);
    enqueue(t_.start_state, CommitTemplatePhase::Pop);
    while (!queue_.empty()) {
      const auto [state, phase] = queue_.front();
      queue_.pop_front();
      if (phase == CommitTemplatePhase::Pop) {
        visit_pop(state);
      } else if (!visit_push(state, phase)) {
        return std::nullopt;
      }
    }
    return std::move(out_);
  }

 private:
  bool in_range(StateId s) const { return s < t_.states.size(); }

  // A pair is queued once; the processing order equals queuing every pair
  // and dropping repeats when they are taken. Out-of-range states would be
  // dropped on arrival, so they are never queued.
  void enqueue(StateId s, CommitTemplatePhase phase) {
    if (!in_range(s)) return;
    const uint8_t bit = uint8_t{1} << static_cast<int>(phase);
    if (queued_[s] & bit) return;
    queued_[s] |= bit;
    queue_.emplace_back(s, phase);
  }

  StateId append_pop_state(bool accepting) {
    const StateId p = out_.pop.add_state();
    out_.pop.states[p].is_accepting = accepting;
    out_.pop_to_read.resize(out_.pop.states.size());
    out_.pop_to_push.resize(out_.pop.states.size());
    return p;
  }

  StateId ensure_pop_state(StateId s) {
    auto& slot = pop_of_[s];
    if (!slot) slot = append_pop_state(in_range(s) && t_.states[s].is_accepting);
    return *slot;
  }

  StateId ensure_push_state(StateId s) {
    auto& slot = push_of_[s];
    if (!slot) {
      slot = out_.push.add_state();
      out_.push.states[*slot].is_accepting = in_range(s) && t_.states[s].is_accepting;
    }
    return *slot;
  }

  StateId ensure_read_state(Slots& slots, StateId s) {
    auto& slot = slots[s];
    if (!slot) {
      slot = out_.read.add_state();
      out_.read_to_push.resize(out_.read.states.size());
    }
    return *slot;
  }

  StateId dead_pop_state() {
    if (!dead_) dead_ = append_pop_state(false);
    return *dead_;
  }

  // The middle state of a READ of `label`: not accepting, one edge, which
  // pushes the same symbol back.
  bool is_read(Label label, StateId g) const {
    if (label == kDefaultLabel || !in_range(g)) return false;
    const auto& mid = t_.states[g];
    return !mid.is_accepting && mid.transitions.size() == 1 &&
           mid.transitions.begin()->first == push_label(static_cast<uint32_t>(label));
  }

  void visit_pop(StateId s) {
    const StateId p = ensure_pop_state(s);
    const auto& edges = t_.states[s].transitions;
    const bool has_default = edges.contains(kDefaultLabel);
    for (const auto& [label, target] : edges) {
      if (is_push_label(label)) {
        out_.pop_to_push[p] = ensure_push_state(s);
        enqueue(s, CommitTemplatePhase::PushFromPop);
      } else if (is_read(label, target)) {
        const StateId r = ensure_read_state(read_source_of_, s);
        out_.pop_to_read[p] = r;
        const StateId after = t_.states[target].transitions.begin()->second;
        const StateId r2 = ensure_read_state(read_target_of_, after);
        out_.read.add_transition(r, label, r2);
        // DEFAULT is a fallback: the read symbol must not also pop here.
        if (has_default) out_.pop.add_transition(p, label, dead_pop_state());
        out_.read_to_push[r2] = ensure_push_state(after);
        enqueue(after, CommitTemplatePhase::Push);
      } else {
        out_.pop.add_transition(p, label, ensure_pop_state(target));
        enqueue(target, CommitTemplatePhase::Pop);
      }
    }
  }

  bool visit_push(StateId s, CommitTemplatePhase phase) {
    const StateId q = ensure_push_state(s);
    for (const auto& [label, target] : t_.states[s].transitions) {
      if (is_push_label(label)) {
        out_.push.add_transition(q, label, ensure_push_state(target));
        enqueue(target, CommitTemplatePhase::Push);
      } else if (phase == CommitTemplatePhase::Push) {
        return false;  // a pop, DEFAULT or READ after a push
      }
    }
    return true;
  }

  const DFA& t_;
  CommitTemplateDfas out_;
  Slots pop_of_, push_of_, read_source_of_, read_target_of_;
  std::optional<StateId> dead_;
  std::vector<uint8_t> queued_;
  std::deque<std::pair<StateId, CommitTemplatePhase>> queue_;
};

}  // namespace

namespace detail {
std::optional<CommitTemplateDfas> split_walk(const DFA& template_dfa) {
  return SplitWalk(template_dfa).run();
}
}  // namespace detail

std::optional<CommitTemplateDfas> try_split_commit_template_dfas(const DFA& template_dfa) {
  auto split = detail::split_walk(template_dfa);
  if (split && template_validation_enabled()) {
    const NFA rebuilt = recombine_split_commit_template_language(*split);
    if (find_nfa_dfa_language_mismatch_with_batched_targets(rebuilt, template_dfa)) {
      return std::nullopt;
    }
  }
  return split;
}

NFA recombine_split_commit_template_language(const CommitTemplateDfas& split) {
  const auto p = static_cast<StateId>(split.pop.states.size());
  const auto r = static_cast<StateId>(split.read.states.size());
  const auto u = static_cast<StateId>(split.push.states.size());
  NFA nfa;
  nfa.states.resize(size_t{p} + r + u);
  nfa.start_states = {split.pop.start_state};
  for (StateId i = 0; i < p; ++i) nfa.states[i].is_accepting = split.pop.states[i].is_accepting;
  for (StateId i = 0; i < r; ++i) nfa.states[p + i].is_accepting = split.read.states[i].is_accepting;
  for (StateId i = 0; i < u; ++i) {
    nfa.states[p + r + i].is_accepting = split.push.states[i].is_accepting;
  }
  for (StateId i = 0; i < p; ++i) {
    for (const auto& [label, target] : split.pop.states[i].transitions) {
      nfa.add_transition(i, label, target);
    }
    if (i < split.pop_to_read.size() && split.pop_to_read[i]) nfa.add_epsilon(i, p + *split.pop_to_read[i]);
    if (i < split.pop_to_push.size() && split.pop_to_push[i]) {
      nfa.add_epsilon(i, p + r + *split.pop_to_push[i]);
    }
  }
  for (StateId i = 0; i < r; ++i) {
    for (const auto& [label, target] : split.read.states[i].transitions) {
      ZORVANE_ASSERT(label >= 0 && label != kDefaultLabel,
                     "split commit read DFA contains non-concrete read label {}", label);
      const StateId mid = nfa.add_state();
      nfa.add_transition(p + i, label, mid);
      nfa.add_transition(mid, push_label(static_cast<uint32_t>(label)), p + target);
    }
    if (i < split.read_to_push.size() && split.read_to_push[i]) {
      nfa.add_epsilon(p + i, p + r + *split.read_to_push[i]);
    }
  }
  for (StateId i = 0; i < u; ++i) {
    for (const auto& [label, target] : split.push.states[i].transitions) {
      ZORVANE_ASSERT(is_push_label(label), "split commit push DFA contains non-push label {}", label);
      nfa.add_transition(p + r + i, label, p + r + target);
    }
  }
  return nfa;
}

}  // namespace zorvane::parser_dwa::templates::compile_dfa

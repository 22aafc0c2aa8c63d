#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "zorvane/finite_automata/determinize.hpp"
#include "zorvane/finite_automata/minimize_acyclic.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/default_specialization.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::templates::native::program {

using characterize::MatcherList;
using characterize::StackMatcher;
using compile_dfa::is_push_label;
using compile_dfa::kDefaultLabel;
using compile_dfa::kMaxStackSymbol;
using compile_dfa::push_label;

std::string NativeCompileError::display() const {
  return fmt::format("terminal {} template compilation failed: {}; refusing table fallback", terminal, message);
}

Error to_error(const NativeCompileError& e) { return Error::compilation(e.display()); }

bool flag(const char* name) { return templates::env_flag_on(name); }

bool parallel() {
  return !templates::macro_parallelism_disabled() && tbb::this_task_arena::max_concurrency() > 1;
}

ProgramCompiler ProgramCompiler::default_() {
  ProgramCompiler c;
  c.validate = templates::compiler_template_validation_enabled() || util::switches::validate_template_quotient();
  c.minimize = !util::switches::skip_template_minimize();
  return c;
}

namespace {

using Fail = std::unexpected<std::string>;

std::string reserved(uint64_t symbol) {
  return fmt::format("template stack symbol {} uses a reserved coordinate", symbol);
}

// The native template NFA under construction, with its suffix memos.
class Builder {
 public:
  std::expected<StateId, std::string> new_state() {
    // State numbers stay below 0xFFFFFFFF.
    if (nfa_.states.size() >= 0xFFFFFFFFull) return Fail("native template NFA exceeds its state coordinate");
    return nfa_.add_state();
  }

  std::expected<void, std::string> start(const std::set<uint32_t>& nts) {
    nfa_ = LabelNfa::new_();
    for (uint32_t nt : nts) {
      auto s = new_state();
      if (!s) return Fail(s.error());
      nt_state_.emplace(nt, *s);
    }
    auto a = new_state();
    if (!a) return Fail(a.error());
    accept_ = *a;
    nfa_.states[accept_].is_accepting = true;
    return {};
  }

  std::optional<StateId> nt(uint32_t nonterminal) const {
    auto it = nt_state_.find(nonterminal);
    return it == nt_state_.end() ? std::nullopt : std::optional(it->second);
  }

  std::expected<void, std::string> escape(StateId source, const MatcherList& pop,
                                          const std::vector<uint32_t>& pushes) {
    StateId t = accept_;
    for (auto c = pushes.rbegin(); c != pushes.rend(); ++c) {
      if (*c > kMaxStackSymbol) return Fail(reserved(*c));
      auto [it, inserted] = push_memo_.try_emplace({t, *c}, 0);
      if (inserted) {
        auto u = new_state();
        if (!u) return Fail(u.error());
        nfa_.add_transition(*u, push_label(*c), t);
        it->second = *u;
      }
      t = it->second;
    }
    return pop_path(source, pop, t);
  }

  std::expected<void, std::string> pop_path(StateId source, const MatcherList& m, StateId target) {
    if (m.empty()) {
      nfa_.add_epsilon(source, target);
      return {};
    }
    StateId t = target;
    // The first matcher is never shared: its edges leave the path's source.
    for (size_t i = m.size() - 1; i >= 1; --i) {
      auto it = pop_memo_.find({t, m[i]});
      if (it == pop_memo_.end()) {
        auto u = new_state();
        if (!u) return Fail(u.error());
        if (auto e = matcher_edges(*u, m[i], t); !e) return e;
        it = pop_memo_.emplace(std::pair{t, m[i]}, *u).first;
      }
      t = it->second;
    }
    return matcher_edges(source, m[0], t);
  }

  LabelNfa take() { return std::move(nfa_); }

 private:
  std::expected<void, std::string> matcher_edges(StateId from, const StackMatcher& m, StateId to) {
    switch (m.kind) {
      case StackMatcher::Kind::Any:
        nfa_.add_transition(from, kDefaultLabel, to);
        break;
      case StackMatcher::Kind::State:
        if (m.state >= static_cast<uint32_t>(kDefaultLabel)) return Fail(reserved(m.state));
        nfa_.add_transition(from, static_cast<Label>(m.state), to);
        break;
      case StackMatcher::Kind::States:
        // An empty list adds nothing, which leaves the path dead.
        for (uint32_t s : m.states) {
          if (s >= static_cast<uint32_t>(kDefaultLabel)) return Fail(reserved(s));
          nfa_.add_transition(from, static_cast<Label>(s), to);
        }
        break;
    }
    return {};
  }

  LabelNfa nfa_;
  StateId accept_ = 0;
  std::map<uint32_t, StateId> nt_state_;
  std::map<std::pair<StateId, uint32_t>, StateId> push_memo_;
  std::map<std::pair<StateId, StackMatcher>, StateId> pop_memo_;
};

void sort_small_first(std::vector<StateId>& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i)
      for (size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  } else {
    std::sort(v.begin(), v.end());
  }
}

// Epsilon closures under the shared budget; generation stamps avoid
// clearing marks between calls. Every call returns false when it gives up.
class Closure {
 public:
  explicit Closure(const LabelNfa& nfa) : nfa_(nfa), marks_(nfa.states.size(), 0) {}

  bool close(std::span<const StateId> seeds, uint64_t& budget, std::vector<StateId>& out) {
    if (generation_ == 0xFFFFFFFFu) {
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 0;
    }
    ++generation_;
    out.clear();
    if (budget < seeds.size()) return false;
    budget -= seeds.size();
    for (StateId s : seeds) mark(s, out);
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& eps = nfa_.states[out[i]].epsilons;
      if (eps.size() >= budget) return false;
      budget -= eps.size() + 1;
      for (StateId t : eps) mark(t, out);
    }
    sort_small_first(out);
    return true;
  }

 private:
  void mark(StateId s, std::vector<StateId>& out) {
    if (marks_[s] == generation_) return;
    marks_[s] = generation_;
    out.push_back(s);
  }

  const LabelNfa& nfa_;
  std::vector<uint32_t> marks_;
  uint32_t generation_ = 0;
};

uint64_t default_budget(const LabelNfa& nfa) {
  uint64_t units = nfa.states.size();
  for (const auto& s : nfa.states) {
    units += s.epsilons.size();
    for (const auto& [label, targets] : s.transitions) units += targets.size();
  }
  const uint64_t b = units > std::numeric_limits<uint64_t>::max() / 32 ? std::numeric_limits<uint64_t>::max()
                                                                        : 32 * units;
  return b < 4097 ? 4096 : b;
}

}  // namespace

std::expected<LabelNfa, std::string> build_native_template_nfa(const TerminalCharacterization& c) {
  Builder b;
  if (auto r = b.start(c.all_nts); !r) return Fail(r.error());
  for (const auto& e : c.escapes)
    if (auto r = b.escape(0, e.pop, e.pushes); !r) return Fail(r.error());
  for (const auto& r : c.reduces) {
    if (auto n = b.nt(r.nonterminal))
      if (auto x = b.pop_path(0, r.pop, *n); !x) return Fail(x.error());
  }
  for (const auto& e : c.nt_escapes) {
    if (auto s = b.nt(e.source_nonterminal))
      if (auto x = b.escape(*s, e.pop, e.pushes); !x) return Fail(x.error());
  }
  for (const auto& r : c.nt_rereduces) {
    auto s = b.nt(r.source_nonterminal), t = b.nt(r.target_nonterminal);
    if (s && t)
      if (auto x = b.pop_path(*s, r.pop, *t); !x) return Fail(x.error());
  }
  return b.take();
}

std::optional<LabelDfa> bounded_fallback_subset_construction(const LabelNfa& nfa, uint64_t budget) {
  if (budget == 0) budget = default_budget(nfa);
  Closure closure(nfa);
  LabelDfa dfa;
  // Node-based, so the worklist may point at its keys.
  absl::node_hash_map<std::vector<StateId>, StateId> ids;
  std::vector<const std::vector<StateId>*> worklist;
  // Interns a sorted set; absent when the construction gives up.
  auto intern = [&](const std::vector<StateId>& set) -> std::optional<StateId> {
    if (set.size() >= budget) return std::nullopt;
    budget -= set.size() + 1;
    if (auto it = ids.find(set); it != ids.end()) return it->second;
    if (dfa.states.size() >= 0xFFFFFFFFull) return std::nullopt;
    const StateId q = dfa.add_state();
    auto it = ids.emplace(set, q).first;
    worklist.push_back(&it->first);
    return q;
  };
  std::vector<StateId> scratch;
  if (!closure.close(nfa.start_states, budget, scratch) || !intern(scratch)) return std::nullopt;
  absl::flat_hash_map<Label, std::vector<StateId>> buckets;
  std::vector<Label> touched;
  std::vector<StateId> defaults, w, c, target;
  for (size_t q = 0; q < worklist.size(); ++q) {
    const std::vector<StateId>& set = *worklist[q];
    defaults.clear();
    for (StateId x : set) {
      if (nfa.states[x].is_accepting) dfa.states[q].is_accepting = true;
      if (budget == 0) return std::nullopt;
      --budget;
      for (const auto& [label, targets] : nfa.states[x].transitions) {
        if (targets.size() >= budget) return std::nullopt;
        budget -= targets.size() + 1;
        if (label == kDefaultLabel) {
          defaults.insert(defaults.end(), targets.begin(), targets.end());
          continue;
        }
        auto& bucket = buckets[label];
        if (bucket.empty()) touched.push_back(label);
        bucket.insert(bucket.end(), targets.begin(), targets.end());
      }
    }
    if (!closure.close(defaults, budget, w)) return std::nullopt;
    std::sort(touched.begin(), touched.end());
    if (!w.empty()) touched.push_back(kDefaultLabel);
    for (Label label : touched) {
      if (label == kDefaultLabel) {
        target = w;
      } else {
        if (!closure.close(buckets[label], budget, c)) return std::nullopt;
        if (is_push_label(label) || w.empty()) {
          target = c;
        } else {
          // Under the wildcard reading DEFAULT also pops this symbol.
          if (budget < c.size() + w.size()) return std::nullopt;
          budget -= c.size() + w.size();
          target.clear();
          std::set_union(c.begin(), c.end(), w.begin(), w.end(), std::back_inserter(target));
        }
      }
      auto t = intern(target);
      if (!t) return std::nullopt;
      dfa.add_transition(static_cast<StateId>(q), label, *t);
    }
    for (Label label : touched)
      if (label != kDefaultLabel) buckets[label].clear();
    touched.clear();
  }
  dfa.start_state = 0;
  return dfa;
}

namespace {

struct Signature {
  std::vector<std::pair<Label, uint64_t>> pairs;
  uint64_t default_class = 0;
  bool accepting = false;

  bool operator==(const Signature&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const Signature& s) {
    return H::combine(std::move(h), s.pairs, s.default_class, s.accepting);
  }
};

}  // namespace

std::expected<LabelDfa, std::string> reduce_fallback_acyclic(const LabelDfa& d) {
  auto order = topological(d);
  if (!order) return Fail(order.error());
  if (d.states.empty()) return LabelDfa::new_();
  std::vector<Signature> signatures{Signature{}};  // class 0: dead
  absl::flat_hash_map<Signature, uint64_t> classes{{Signature{}, 0}};
  std::vector<uint64_t> class_of(d.states.size(), 0);
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const auto& state = d.states[*it];
    Signature sig;
    sig.accepting = state.is_accepting;
    if (auto def = state.transitions.find(kDefaultLabel); def != state.transitions.end()) {
      sig.default_class = class_of[def->second];
    }
    for (const auto& [label, target] : state.transitions) {
      if (label == kDefaultLabel) continue;
      const uint64_t c = class_of[target];
      // An edge into the dead class still overrides DEFAULT for its symbol.
      if (c != 0 || (label >= 0 && sig.default_class != 0)) sig.pairs.emplace_back(label, c);
    }
    auto [found, inserted] = classes.try_emplace(sig, signatures.size());
    if (inserted) {
      if (signatures.size() > 0xFFFFFFFFull) return Fail("native template class coordinate overflow");
      signatures.push_back(sig);
    }
    class_of[*it] = found->second;
  }
  const uint64_t start_class = class_of[d.start_state];
  if (start_class == 0) return LabelDfa::new_();
  const uint64_t live = signatures.size() - 1;
  if (live >= (uint64_t{1} << 32)) return Fail("native template state coordinate overflow");
  bool needs_dead = false;
  for (size_t i = 1; i < signatures.size() && !needs_dead; ++i)
    for (const auto& p : signatures[i].pairs) needs_dead = needs_dead || p.second == 0;
  LabelDfa out;
  out.states.resize(live + (needs_dead ? 1 : 0));
  auto state_of = [&](uint64_t cls) { return static_cast<StateId>(cls == 0 ? live : cls - 1); };
  for (size_t i = 1; i < signatures.size(); ++i) {
    auto& s = out.states[i - 1];
    s.is_accepting = signatures[i].accepting;
    for (const auto& [label, cls] : signatures[i].pairs) s.transitions.emplace(label, state_of(cls));
    if (signatures[i].default_class != 0) s.transitions.emplace(kDefaultLabel, state_of(signatures[i].default_class));
  }
  out.start_state = state_of(start_class);
  return out;
}

std::expected<CommitTemplateDfas, std::string> ProgramCompiler::compile(const TerminalCharacterization& c) const {
  auto nfa = build_native_template_nfa(c);
  if (!nfa) return Fail(nfa.error());
  for (const auto& s : nfa->states) {
    bool ok = true;
    for (StateId t : s.epsilons) ok = ok && t < nfa->states.size();
    for (const auto& [label, targets] : s.transitions)
      for (StateId t : targets) ok = ok && t < nfa->states.size();
    if (!ok) return Fail("native template NFA contains an invalid state reference");
  }
  for (StateId s : nfa->start_states)
    if (s >= nfa->states.size()) return Fail("native template NFA contains an invalid state reference");
  // A re-reduction cycle reaches here only from hand-made characterizations;
  // it is a refusal, never a crash in the determinisation.
  if (!nfa->compute_is_acyclic()) return Fail("native template NFA is cyclic");

  LabelDfa t;
  if (auto d = bounded_fallback_subset_construction(*nfa)) {
    if (minimize) {
      auto reduced = reduce_fallback_acyclic(*d);
      if (!reduced) return Fail(reduced.error());
      t = std::move(*reduced);
      ZORVANE_ASSERT(!validate || !fallback_mismatch(*d, t),
                     "fallback-aware acyclic reduction changed the action language");
    } else {
      t = std::move(*d);
    }
  } else {
    LabelDfa d2 = finite_automata::unweighted_u32::determinize::determinize(*nfa);
    if (minimize) d2 = finite_automata::unweighted_u32::minimize_acyclic::minimize_acyclic(d2);
    t = compile_dfa::specialize_template_dfa_defaults_for_commit_determinized(d2);
  }
  if (validate) {
    auto reference = compile_dfa::Templates::dfas_from_characterizations({{0, c}});
    auto entry = reference.find(0);
    ZORVANE_ASSERT(entry != reference.end(), "reference singleton template");
    const LabelDfa r = compile_dfa::specialize_template_dfa_defaults_for_commit_determinized(entry->second);
    ZORVANE_ASSERT(!fallback_mismatch(r, t), "native fused compiler changed the complete concrete action language");
  }
  auto split = dense_split(t);
  if (!split) return Fail(split.error());
  if (validate) {
    auto established = compile_dfa::try_split_commit_template_dfas(t);
    ZORVANE_ASSERT(established.has_value(), "native split input must satisfy established phase discipline");
    assert_same_split(*split, *established);
  }
  return split;
}

std::expected<CommitTemplateDfas, std::string> ProgramCompiler::compile_raw(const LabelDfa& template_dfa) const {
  if (auto order = topological(template_dfa); !order) return Fail(order.error());
  const bool scalar = compile_dfa::template_has_scalar_default_semantics(template_dfa.states);
  const LabelDfa specialised =
      scalar ? template_dfa : compile_dfa::specialize_template_dfa_defaults_for_commit_determinized(template_dfa);
  auto split = dense_split(specialised);
  if (!split) return Fail(split.error());
  if (validate) {
    auto established = compile_dfa::try_split_commit_template_dfas(
        compile_dfa::specialize_template_dfa_defaults_for_commit_determinized(template_dfa));
    if (!established) return Fail("retained template violates POP/READ/PUSH phase discipline");
    assert_same_split(*split, *established);
  }
  return split;
}

}  // namespace zorvane::parser_dwa::templates::native::program

#include "zorvane/runtime/commit_template/template_advance.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/glr/parser/virtual_stack.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"

namespace zorvane::runtime::commit::template_programs::template_advance {

namespace {

// Largest stack symbol; the default label and above are not symbols.
constexpr uint32_t kMaxSymbol = 0x7FFFFFFD;

std::optional<uint32_t> link_at(const artifact::HandOverTable& table, uint32_t state) {
  return state < table.size() ? table[state] : std::nullopt;
}

template <class A>
class Interpreter {
 public:
  using Gss = glr::LeveledGSS<A>;

  Interpreter(const CommitTemplateDfas& templ, TemplateCoordinate coordinate, const TemplatePrograms* fast = nullptr)
      : templ_(templ),
        coordinate_(coordinate),
        fast_(fast),
        // Every run through acyclic phases takes fewer steps than there are
        // states; a longer run proves a loop that would never end.
        max_steps_(templ.pop.states.size() + templ.read.states.size() + templ.push.states.size()) {}

  // `shortcuts`: the prepared route, whose single-top shortcuts hold for
  // input in interface form; the relocated route never takes them.
  Result<Gss> run(Gss stacks, bool shortcuts) {
    if (fast_ && fast_->input_cursor) {
      const auto& flags = fast_->input_cursor->productive[0];
      const uint32_t start = templ_.pop.start_state;
      if (start < flags.size() && !flags[start]) return Gss();
    }
    // The shortcuts and programs hold for one shared accumulator only.
    uniform_ = shortcuts && !stacks.root()->is_branch();
    prepared_ = uniform_ && fast_ != nullptr;
    bool walked = false;
    if constexpr (std::is_same_v<A, glr::TerminalsDisallowed>) {
      if (shortcuts && fast_ && fast_->input_cursor) walked = cursor_walk(stacks);
    }
    if (!walked) add(Phase::Pop, templ_.pop.start_state, std::move(stacks), 0);
    while (!work_.empty()) {
      Item item = std::move(work_.back());
      work_.pop_back();
      if (item.gss.is_empty()) continue;
      if (prepared_ && fast_->phase_dag && work_.size() > 7) {
        work_.push_back(std::move(item));
        return hand_off();
      }
      if (item.steps > max_steps_) {
        return std::unexpected(Error::internal_invariant(
            "commit template phases contain a cycle; a validated template is acyclic"));
      }
      const auto key = std::make_tuple(item.phase, item.state, static_cast<const void*>(item.gss.root().get()));
      if (!seen_.insert(key).second) continue;
      seen_alive_.push_back(item.gss);
      Result<void> done;
      switch (item.phase) {
        case Phase::Pop: pop(item); break;
        case Phase::Read: read(item); break;
        case Phase::Push: done = push(item); break;
      }
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return std::move(result_);
  }

 private:
  struct Item {
    Phase phase;
    uint32_t state;
    Gss gss;
    size_t steps;
  };

  bool productive(Phase phase, uint32_t state) const {
    const auto& flags = fast_->input_cursor->productive[static_cast<size_t>(phase)];
    return state < flags.size() && flags[state];
  }

  // The input cursor's walk down a linear stack (a virtual stack: concrete
  // states above a shared floor), following the single POP run from the
  // start and the READ runs it links to, pruned by the productive flags. The
  // current stack becomes a graph only where something is recorded or
  // accepted. What the walk cannot finish (the floor is reached, or 64 steps
  // are taken) is left as work items, in the order recorded. False when the
  // input has no virtual-stack view: the worklist then starts from it.
  bool cursor_walk(const Gss& input) {
    auto v = glr::try_virtual_stack(input);
    if (!v) return false;
    constexpr uint32_t kBudget = 64;
    uint32_t budget = kBudget;
    uint32_t state = templ_.pop.start_state;
    std::vector<Item> pending;
    std::optional<Gss> here = input;  // the current stack, built on demand
    auto current = [&]() -> const Gss& {
      if (!here) here = v->to_gss();
      return *here;
    };
    auto record = [&](Phase phase, uint32_t s, const Gss& g) { pending.push_back({phase, s, g, 0}); };
    const auto& pop_dfa = templ_.pop.states;
    while (true) {
      if (v->concrete_depth() == 0 && !v->whole_stack_visible()) {
        record(Phase::Pop, state, current());
        break;
      }
      if (state >= pop_dfa.size()) break;
      const auto& s = pop_dfa[state];
      bool output_here = false;
      if (s.is_accepting) {
        accept(current());
        output_here = true;
      }
      if (auto q = link_at(templ_.pop_to_push, state); q && productive(Phase::Push, *q)) {
        record(Phase::Push, *q, current());
      }
      --budget;  // this position's unit
      if (auto r = link_at(templ_.pop_to_read, state); r && productive(Phase::Read, *r)) {
        if (budget == 0) {
          record(Phase::Read, *r, current());
        } else {
          uint32_t rs = *r;
          while (rs < templ_.read.states.size()) {
            const auto& read = templ_.read.states[rs];
            if (read.is_accepting && !output_here) {
              accept(current());
              output_here = true;
            }
            if (auto q = link_at(templ_.read_to_push, rs); q && productive(Phase::Push, *q)) {
              record(Phase::Push, *q, current());
            }
            const auto top = v->state_at_depth(0);
            if (!top || static_cast<int32_t>(*top) < 0) break;
            const auto e = read.transitions.find(static_cast<int32_t>(*top));
            if (e == read.transitions.end() || !productive(Phase::Read, e->second)) break;
            if (budget == 0) {
              record(Phase::Read, e->second, current());
              break;
            }
            --budget;
            rs = e->second;
          }
        }
      }
      const auto top = v->state_at_depth(0);
      if (!top) break;
      auto e = static_cast<int32_t>(*top) >= 0 && *top <= kMaxSymbol ? s.transitions.find(static_cast<int32_t>(*top))
                                                                     : s.transitions.end();
      if (e == s.transitions.end()) e = s.transitions.find(kDefaultLabel);
      if (e == s.transitions.end() || !productive(Phase::Pop, e->second)) break;
      if (v->pending) v->realize_push(*std::exchange(v->pending, std::nullopt));
      v->pop(1);
      here.reset();
      if (budget == 0) {
        record(Phase::Pop, e->second, current());
        break;
      }
      state = e->second;
    }
    // Last in, first out: the first recorded item is taken first.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) work_.push_back(std::move(*it));
    return true;
  }

  Result<Gss> hand_off() {
    // The phase DAG runs the same steps; only the cycle guard is ours, and a
    // template with a phase DAG has acyclic phases.
    std::vector<TemplateWorkItem<A>> items;
    items.reserve(work_.size());
    for (auto& w : work_) items.push_back({w.phase, w.state, std::move(w.gss)});
    work_.clear();
    return fast_->phase_dag->apply(templ_, std::move(items), std::move(result_));
  }

  void add(Phase phase, uint32_t state, Gss gss, size_t steps) {
    work_.push_back({phase, state, std::move(gss), steps});
  }

  void accept(const Gss& gss) { result_ = Gss::merge(result_, gss); }

  // The local label a global top symbol matches as, if any.
  std::optional<int32_t> local(uint32_t top) const {
    uint32_t l = top;
    if (coordinate_.offset) {
      const uint64_t off = *coordinate_.offset;
      if (top < off || top >= off + coordinate_.width) return std::nullopt;
      l = top - *coordinate_.offset;
    }
    return static_cast<int32_t>(l);
  }

  // Distinct top symbols, ascending.
  static std::vector<uint32_t> tops(const Gss& gss) {
    auto keys = glr::upper_children_keys<A>(*gss.root());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }

  void pop(const Item& item) {
    if (item.state >= templ_.pop.states.size()) return;
    const auto& s = templ_.pop.states[item.state];
    if (s.is_accepting) accept(item.gss);
    if (uniform_) {
      pop_uniform(item, s);
    } else {
      pop_other(item, s);
    }
    if (auto r = link_at(templ_.pop_to_read, item.state)) add(Phase::Read, *r, item.gss, item.steps + 1);
    if (auto q = link_at(templ_.pop_to_push, item.state)) add(Phase::Push, *q, item.gss, item.steps + 1);
  }

  void pop_uniform(const Item& item, const finite_automata::unweighted_u32::dfa::DFAState& s) {
    auto edge_of = [&](uint32_t x) {
      auto e = s.transitions.find(static_cast<int32_t>(x));
      return e != s.transitions.end() ? e : s.transitions.find(kDefaultLabel);
    };
    // The single-top shortcut needs every stack non-empty: an empty stack
    // has no top to pop, and popping the whole graph would keep it.
    if (auto x = glr::upper_single_child_key_without_empty<A>(*item.gss.root())) {
      const auto e = edge_of(*x);
      if (e != s.transitions.end()) add(Phase::Pop, e->second, item.gss.popn(1), item.steps + 1);
      return;
    }
    for (uint32_t x : tops(item.gss)) {
      const auto e = edge_of(x);
      if (e == s.transitions.end()) continue;
      Gss popped = item.gss.pop_top_value(x);
      if (!popped.is_empty()) add(Phase::Pop, e->second, std::move(popped), item.steps + 1);
    }
  }

  void pop_other(const Item& item, const finite_automata::unweighted_u32::dfa::DFAState& s) {
    const auto keys = tops(item.gss);
    std::vector<uint32_t> without_edge;
    for (uint32_t x : keys) {
      const auto l = local(x);
      if (!l) continue;  // outside the coordinate: not even the default edge
      const auto edge = (*l >= 0 && static_cast<uint32_t>(*l) <= kMaxSymbol) ? s.transitions.find(*l)
                                                                              : s.transitions.end();
      if (edge == s.transitions.end()) {
        without_edge.push_back(x);
        continue;
      }
      Gss isolated = item.gss.isolate(x);
      if (isolated.is_empty()) continue;
      add(Phase::Pop, edge->second, isolated.popn(1), item.steps + 1);
    }
    const auto def = s.transitions.find(kDefaultLabel);
    if (def != s.transitions.end()) {
      for (uint32_t x : without_edge) {
        Gss popped = item.gss.isolate(x).popn(1);
        if (!popped.is_empty()) add(Phase::Pop, def->second, std::move(popped), item.steps + 1);
      }
    }
  }

  void read(const Item& item) {
    if (item.state >= templ_.read.states.size()) return;
    const auto& s = templ_.read.states[item.state];
    if (s.is_accepting) accept(item.gss);
    // As for POP: an empty stack must not follow the shared top's edge.
    const auto single = uniform_ ? glr::upper_single_child_key_without_empty<A>(*item.gss.root()) : std::nullopt;
    if (single) {
      const auto edge = s.transitions.find(static_cast<int32_t>(*single));
      if (edge != s.transitions.end()) add(Phase::Read, edge->second, item.gss, item.steps + 1);
    }
    for (uint32_t x : single ? std::vector<uint32_t>{} : tops(item.gss)) {
      const auto l = local(x);
      if (!l || *l < 0) continue;
      const auto edge = s.transitions.find(*l);
      if (edge == s.transitions.end()) continue;
      Gss isolated = item.gss.isolate(x);
      if (!isolated.is_empty()) add(Phase::Read, edge->second, std::move(isolated), item.steps + 1);
    }
    if (auto q = link_at(templ_.read_to_push, item.state)) add(Phase::Push, *q, item.gss, item.steps + 1);
  }

  Result<void> push(const Item& item) {
    if (prepared_) {
      if (item.state < fast_->push_suffixes.size() && fast_->push_suffixes[item.state]) {
        if (auto g = fast_->push_suffixes[item.state]->apply(item.gss)) {
          accept(*g);
          return {};
        }
      }
      if (fast_->push_dag) {
        if (auto g = fast_->push_dag->apply(item.state, item.gss)) {
          accept(*g);
          return {};
        }
      }
    }
    if (item.state >= templ_.push.states.size()) return {};
    const auto& s = templ_.push.states[item.state];
    if (s.is_accepting) accept(item.gss);
    for (const auto& [label, target] : s.transitions) {
      const uint32_t bits = static_cast<uint32_t>(label);
      if ((bits & kPushBit) == 0) {
        return std::unexpected(Error::internal_invariant(fmt::format(
            "commit template push DFA contains non-push label {} at state {}", label, item.state)));
      }
      uint64_t symbol = bits & ~kPushBit;
      if (coordinate_.offset) symbol += *coordinate_.offset;
      // A relocated symbol past u32 would wrap onto an unrelated state.
      if (symbol > UINT32_MAX) {
        return std::unexpected(Error::internal_invariant(fmt::format(
            "commit template pushes local symbol {} past the symbol space at offset {}",
            bits & ~kPushBit, *coordinate_.offset)));
      }
      add(Phase::Push, target, item.gss.push(static_cast<uint32_t>(symbol)), item.steps + 1);
    }
    return {};
  }

  const CommitTemplateDfas& templ_;
  TemplateCoordinate coordinate_;
  const TemplatePrograms* fast_;
  bool uniform_ = false;   // input in interface form: shortcuts allowed
  bool prepared_ = false;  // and programs present: programs allowed
  size_t max_steps_;
  std::vector<Item> work_;
  std::set<std::tuple<Phase, uint32_t, const void*>> seen_;
  std::vector<Gss> seen_alive_;  // keeps every deduplicated root's address unique
  Gss result_;
};

}  // namespace

Result<glr::LeveledGSS<glr::TerminalsDisallowed>> advance_with_prepared_template(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::TerminalsDisallowed> stacks,
    const TemplatePrograms* fast) {
  return Interpreter<glr::TerminalsDisallowed>(templ, {}, fast).run(std::move(stacks), true);
}

Result<glr::LeveledGSS<glr::Unit>> advance_with_prepared_template(const artifact::CommitTemplateDfas& templ,
                                                                   glr::LeveledGSS<glr::Unit> stacks,
                                                                   const TemplatePrograms* fast) {
  return Interpreter<glr::Unit>(templ, {}, fast).run(std::move(stacks), true);
}

Result<glr::LeveledGSS<glr::TerminalsDisallowed>> advance_with_template_coordinate(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::TerminalsDisallowed> stacks,
    TemplateCoordinate coordinate) {
  return Interpreter<glr::TerminalsDisallowed>(templ, coordinate).run(std::move(stacks), false);
}

Result<glr::LeveledGSS<glr::Unit>> advance_with_template_coordinate(const artifact::CommitTemplateDfas& templ,
                                                                     glr::LeveledGSS<glr::Unit> stacks,
                                                                     TemplateCoordinate coordinate) {
  return Interpreter<glr::Unit>(templ, coordinate).run(std::move(stacks), false);
}

}  // namespace zorvane::runtime::commit::template_programs::template_advance

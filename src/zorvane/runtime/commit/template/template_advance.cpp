#include "zorvane/runtime/commit/template/template_advance.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "zorvane/runtime/commit/template/template_order.hpp"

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

  Interpreter(const CommitTemplateDfas& templ, TemplateCoordinate coordinate)
      : templ_(templ),
        coordinate_(coordinate),
        // Every run through acyclic phases takes fewer steps than there are
        // states; a longer run proves a loop that would never end.
        max_steps_(templ.pop.states.size() + templ.read.states.size() + templ.push.states.size()) {}

  Result<Gss> run(Gss stacks) {
    add(Phase::Pop, templ_.pop.start_state, std::move(stacks), 0);
    while (!work_.empty()) {
      Item item = std::move(work_.back());
      work_.pop_back();
      if (item.gss.is_empty()) continue;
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
    if (auto r = link_at(templ_.pop_to_read, item.state)) add(Phase::Read, *r, item.gss, item.steps + 1);
    if (auto q = link_at(templ_.pop_to_push, item.state)) add(Phase::Push, *q, item.gss, item.steps + 1);
  }

  void read(const Item& item) {
    if (item.state >= templ_.read.states.size()) return;
    const auto& s = templ_.read.states[item.state];
    if (s.is_accepting) accept(item.gss);
    for (uint32_t x : tops(item.gss)) {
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
  size_t max_steps_;
  std::vector<Item> work_;
  std::set<std::tuple<Phase, uint32_t, const void*>> seen_;
  std::vector<Gss> seen_alive_;  // keeps every deduplicated root's address unique
  Gss result_;
};

}  // namespace

Result<glr::LeveledGSS<glr::TerminalsDisallowed>> advance_with_template_coordinate(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::TerminalsDisallowed> stacks,
    TemplateCoordinate coordinate) {
  return Interpreter<glr::TerminalsDisallowed>(templ, coordinate).run(std::move(stacks));
}

Result<glr::LeveledGSS<glr::Unit>> advance_with_template_coordinate(const artifact::CommitTemplateDfas& templ,
                                                                     glr::LeveledGSS<glr::Unit> stacks,
                                                                     TemplateCoordinate coordinate) {
  return Interpreter<glr::Unit>(templ, coordinate).run(std::move(stacks));
}

}  // namespace zorvane::runtime::commit::template_programs::template_advance

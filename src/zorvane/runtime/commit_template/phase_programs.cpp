#include "zorvane/runtime/commit_template/phase_programs.hpp"

#include <limits>
#include <map>
#include <tuple>

namespace zorvane::runtime::commit::template_programs {

namespace {

bool links_within(const artifact::HandOverTable& table, size_t targets) {
  for (const auto& link : table) {
    if (link && *link >= targets) return false;
  }
  return true;
}

bool flag_at(const std::vector<bool>& flags, std::optional<uint32_t> state) {
  return state && *state < flags.size() && flags[*state];
}

std::optional<uint32_t> link_at(const artifact::HandOverTable& table, uint32_t state) {
  return state < table.size() ? table[state] : std::nullopt;
}

}  // namespace

std::optional<PreparedInputCursor> PreparedInputCursor::prepare(const CommitTemplateDfas& templ) {
  PhaseOrders orders;
  const LabelDfa* dfas[3] = {&templ.pop, &templ.read, &templ.push};
  for (size_t p = 0; p < 3; ++p) {
    auto order = single_cursor::order(*dfas[p]);
    if (!order) return std::nullopt;
    orders[p] = std::move(*order);
  }
  if (!phase_labels_well_formed(templ)) return std::nullopt;
  const size_t pops = templ.pop.states.size();
  const size_t reads = templ.read.states.size();
  const size_t pushes = templ.push.states.size();
  if (templ.pop_to_read.size() > pops || templ.pop_to_push.size() > pops || templ.read_to_push.size() > reads) {
    return std::nullopt;
  }
  if (!links_within(templ.pop_to_read, reads) || !links_within(templ.pop_to_push, pushes) ||
      !links_within(templ.read_to_push, pushes)) {
    return std::nullopt;
  }
  return from_orders(templ, orders);
}

PreparedInputCursor PreparedInputCursor::from_orders(const CommitTemplateDfas& templ, const PhaseOrders& orders) {
  PreparedInputCursor out;
  const LabelDfa* dfas[3] = {&templ.pop, &templ.read, &templ.push};
  for (size_t p = 0; p < 3; ++p) out.productive[p].assign(dfas[p]->states.size(), false);
  const auto& read = out.productive[1];
  const auto& push = out.productive[2];
  // PUSH, then READ, then POP, each in reverse topological order: every
  // target's flag is final before any source asks for it.
  for (size_t p : {size_t{2}, size_t{1}, size_t{0}}) {
    auto& flags = out.productive[p];
    const auto& order = orders[p];
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const uint32_t q = *it;
      if (q >= flags.size()) continue;
      const auto& s = dfas[p]->states[q];
      bool productive = s.is_accepting;
      for (const auto& [label, target] : s.transitions) productive = productive || flag_at(flags, target);
      if (p == 0) {
        productive = productive || flag_at(read, link_at(templ.pop_to_read, q)) ||
                     flag_at(push, link_at(templ.pop_to_push, q));
      } else if (p == 1) {
        productive = productive || flag_at(push, link_at(templ.read_to_push, q));
      }
      flags[q] = productive;
    }
  }
  return out;
}

namespace phase_dag {

std::optional<std::vector<uint32_t>> ranks(const LabelDfa& dfa) {
  if (dfa.start_state >= dfa.states.size()) return std::nullopt;
  auto order = single_cursor::order(dfa);
  if (!order) return std::nullopt;
  return ranks_from_order(*order, dfa.states.size());
}

std::optional<std::vector<uint32_t>> ranks_from_order(const std::vector<uint32_t>& order, size_t count) {
  if (order.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::vector<uint32_t> rank(count, 0);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= count) return std::nullopt;
    rank[order[i]] = static_cast<uint32_t>(i);
  }
  return rank;
}

}  // namespace phase_dag

std::optional<PreparedPhaseDag> PreparedPhaseDag::prepare(const CommitTemplateDfas& templ) {
  if (!phase_labels_well_formed(templ)) return std::nullopt;
  if (!links_within(templ.pop_to_read, templ.read.states.size()) ||
      !links_within(templ.pop_to_push, templ.push.states.size()) ||
      !links_within(templ.read_to_push, templ.push.states.size())) {
    return std::nullopt;
  }
  PreparedPhaseDag dag;
  const LabelDfa* dfas[3] = {&templ.pop, &templ.read, &templ.push};
  for (size_t p = 0; p < 3; ++p) {
    auto r = phase_dag::ranks(*dfas[p]);
    if (!r) return std::nullopt;
    dag.ranks[p] = std::move(*r);
  }
  return dag;
}

std::optional<PreparedPhaseDag> PreparedPhaseDag::from_prepared(const PhaseOrders& orders) {
  PreparedPhaseDag dag;
  for (size_t p = 0; p < 3; ++p) {
    if (orders[p].empty()) return std::nullopt;
    // The orders of a validated template hold each of its states once.
    auto r = phase_dag::ranks_from_order(orders[p], orders[p].size());
    if (!r) return std::nullopt;
    dag.ranks[p] = std::move(*r);
  }
  return dag;
}

}  // namespace zorvane::runtime::commit::template_programs

namespace zorvane::runtime::commit::template_programs {

template <class A>
glr::LeveledGSS<A> PreparedPhaseDag::apply(const CommitTemplateDfas& templ, std::vector<TemplateWorkItem<A>> items,
                                           glr::LeveledGSS<A> result) const {
  using Gss = glr::LeveledGSS<A>;
  const LabelDfa* dfas[3] = {&templ.pop, &templ.read, &templ.push};
  // Keyed by (phase, rank, state): the smallest key has every source behind
  // it, since links go POP -> READ -> PUSH and edges raise the rank.
  using Key = std::tuple<uint8_t, uint32_t, uint32_t>;
  std::map<Key, Gss> scheduled;
  auto insert = [&](Phase phase, uint32_t state, Gss g) {
    const auto p = static_cast<uint8_t>(phase);
    // A state outside the ranks is outside its automaton: it runs nothing.
    if (g.is_empty() || state >= ranks[p].size() || state >= dfas[p]->states.size()) return;
    auto [it, inserted] = scheduled.try_emplace(Key{p, ranks[p][state], state}, g);
    if (!inserted) it->second = Gss::merge(it->second, g);
  };
  for (auto& item : items) insert(item.phase, item.state, std::move(item.gss));
  while (!scheduled.empty()) {
    auto node = scheduled.extract(scheduled.begin());
    const auto [p, rank, state] = node.key();
    const Gss& s = node.mapped();
    const auto& st = dfas[p]->states[state];
    if (st.is_accepting) result = Gss::merge(result, s);
    const auto phase = static_cast<Phase>(p);
    if (phase == Phase::Push) {
      for (const auto& [label, target] : st.transitions) {
        insert(Phase::Push, target, s.push(static_cast<uint32_t>(label) & ~kPushBit));
      }
      continue;
    }
    const auto def = phase == Phase::Pop ? st.transitions.find(kDefaultLabel) : st.transitions.end();
    for (uint32_t x : glr::upper_children_keys<A>(*s.root())) {
      const auto edge = st.transitions.find(static_cast<int32_t>(x));
      if (edge != st.transitions.end()) {
        insert(phase, edge->second, phase == Phase::Read ? s.isolate(x) : s.pop_top_value(x));
      } else if (def != st.transitions.end()) {
        insert(Phase::Pop, def->second, s.pop_top_value(x));
      }
    }
    if (phase == Phase::Pop) {
      if (auto r = link_at(templ.pop_to_read, state)) insert(Phase::Read, *r, s);
      if (auto q = link_at(templ.pop_to_push, state)) insert(Phase::Push, *q, s);
    } else if (auto q = link_at(templ.read_to_push, state)) {
      insert(Phase::Push, *q, s);
    }
  }
  return result;
}

template glr::LeveledGSS<glr::TerminalsDisallowed> PreparedPhaseDag::apply(
    const CommitTemplateDfas&, std::vector<TemplateWorkItem<glr::TerminalsDisallowed>>,
    glr::LeveledGSS<glr::TerminalsDisallowed>) const;
template glr::LeveledGSS<glr::Unit> PreparedPhaseDag::apply(const CommitTemplateDfas&,
                                                            std::vector<TemplateWorkItem<glr::Unit>>,
                                                            glr::LeveledGSS<glr::Unit>) const;

}  // namespace zorvane::runtime::commit::template_programs

#include "zorvane/parser_dwa/templates/admissibility/template_domain.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace zorvane::parser_dwa::templates::admissibility {

namespace {

// Entry `i` of a hand-over table; past its end counts as empty.
std::optional<uint32_t> link(const artifact::HandOverTable& table, size_t i) {
  return i < table.size() ? table[i] : std::nullopt;
}

}  // namespace

std::expected<TemplateDomain, std::string> TemplateDomain::from_validated(const ValidatedTemplate& v) {
  const artifact::CommitTemplateDfas& t = v.templ();
  using Row = std::pair<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>;

  std::vector<bool> push_productive(t.push.states.size(), false);
  for (auto it = v.push_order.rbegin(); it != v.push_order.rend(); ++it) {
    const auto& st = t.push.states[*it];
    bool p = st.is_accepting;
    for (const auto& [label, target] : st.transitions) {
      if (p) break;
      p = push_productive[target];
    }
    push_productive[*it] = p;
  }

  std::vector<bool> read_productive(t.read.states.size(), false);
  std::vector<std::vector<uint32_t>> admitted(t.read.states.size());
  for (auto it = v.read_order.rbegin(); it != v.read_order.rend(); ++it) {
    const uint32_t r = *it;
    const auto& st = t.read.states[r];
    const auto to_push = link(t.read_to_push, r);
    read_productive[r] = st.is_accepting || (to_push && push_productive[*to_push]);
    if (read_productive[r]) continue;
    for (const auto& [label, target] : st.transitions) {
      const uint32_t x = static_cast<uint32_t>(label);
      if (read_productive[target] || std::binary_search(admitted[target].begin(), admitted[target].end(), x)) {
        admitted[r].push_back(x);
      }
    }
  }

  TemplateDomain d;
  d.states.push_back({true, kReject, 0, 0});  // state 0 admits at once
  std::vector<uint32_t> domain_of(t.pop.states.size(), kReject);
  std::map<Row, uint32_t> interned;
  for (auto it = v.pop_order.rbegin(); it != v.pop_order.rend(); ++it) {
    const uint32_t p = *it;
    const auto& st = t.pop.states[p];
    const auto to_push = link(t.pop_to_push, p);
    const auto to_read = link(t.pop_to_read, p);
    if (st.is_accepting || (to_push && push_productive[*to_push]) || (to_read && read_productive[*to_read])) {
      domain_of[p] = 0;
      continue;
    }
    Row row;
    row.first = kReject;
    if (auto w = st.transitions.find(kPopWildcard); w != st.transitions.end()) row.first = domain_of[w->second];
    // Merge the POP edges with the READ-admitted symbols; READ wins a tie.
    static const std::vector<uint32_t> kNone;
    const std::vector<uint32_t>& reads = to_read ? admitted[*to_read] : kNone;
    auto pop_it = st.transitions.begin();
    auto next_pop = [&] {
      while (pop_it != st.transitions.end() && pop_it->first == kPopWildcard) ++pop_it;
    };
    next_pop();
    size_t ri = 0;
    auto add = [&](uint32_t symbol, uint32_t target) {
      if (target != row.first) row.second.emplace_back(symbol, target);
    };
    while (pop_it != st.transitions.end() || ri < reads.size()) {
      const bool have_pop = pop_it != st.transitions.end();
      const uint32_t ps = have_pop ? static_cast<uint32_t>(pop_it->first) : 0;
      if (ri < reads.size() && (!have_pop || reads[ri] <= ps)) {
        if (have_pop && reads[ri] == ps) {
          ++pop_it;
          next_pop();
        }
        add(reads[ri++], 0);
      } else {
        add(ps, domain_of[pop_it->second]);
        ++pop_it;
        next_pop();
      }
    }
    if (row.second.empty() && row.first == kReject) continue;
    auto found = interned.find(row);
    if (found != interned.end()) {
      domain_of[p] = found->second;
      continue;
    }
    if (d.states.size() >= kReject) return std::unexpected("template domain too large");
    const uint32_t id = static_cast<uint32_t>(d.states.size());
    d.states.push_back({false, row.first, d.edges.size(), row.second.size()});
    d.edges.insert(d.edges.end(), row.second.begin(), row.second.end());
    interned.emplace(std::move(row), id);
    domain_of[p] = id;
  }

  if (t.pop.states.empty() || t.pop.start_state >= domain_of.size() || domain_of[t.pop.start_state] == kReject) {
    return TemplateDomain{};
  }
  d.start = domain_of[t.pop.start_state];

  // Keep the states reachable from the start, renumbered in their old order.
  std::vector<bool> reach(d.states.size(), false);
  std::vector<uint32_t> work{d.start};
  reach[d.start] = true;
  auto visit = [&](uint32_t target) {
    if (target < d.states.size() && !reach[target]) {
      reach[target] = true;
      work.push_back(target);
    }
  };
  while (!work.empty()) {
    const DomainState s = d.states[work.back()];
    work.pop_back();
    visit(s.default_target);
    for (size_t e = 0; e < s.edge_count; ++e) visit(d.edges[s.first_edge + e].second);
  }
  if (std::all_of(reach.begin(), reach.end(), [](bool b) { return b; })) {
    d.states.shrink_to_fit();
    d.edges.shrink_to_fit();
    return d;
  }
  std::vector<uint32_t> renumber(d.states.size(), kReject);
  uint32_t next = 0;
  for (size_t i = 0; i < d.states.size(); ++i) {
    if (reach[i]) renumber[i] = next++;
  }
  auto map_target = [&](uint32_t target) { return target < renumber.size() ? renumber[target] : kReject; };
  TemplateDomain out;
  out.start = renumber[d.start];
  for (size_t i = 0; i < d.states.size(); ++i) {
    if (!reach[i]) continue;
    const DomainState& s = d.states[i];
    out.states.push_back({s.accepts_prefix, map_target(s.default_target), out.edges.size(), s.edge_count});
    for (size_t e = 0; e < s.edge_count; ++e) {
      const auto& [symbol, target] = d.edges[s.first_edge + e];
      out.edges.emplace_back(symbol, map_target(target));
    }
  }
  return out;
}

std::expected<TemplateDomain, std::string> TemplateDomain::compile(const artifact::CommitTemplateDfas& t) {
  auto v = ValidatedTemplate::create(t);
  if (!v) return std::unexpected(v.error());
  return from_validated(*v);
}

uint32_t TemplateDomain::step(const DomainState& s, uint32_t symbol) const {
  const auto* first = edges.data() + s.first_edge;
  const auto* last = first + s.edge_count;
  if (s.edge_count <= 6) {
    for (const auto* e = first; e != last; ++e) {
      if (e->first == symbol) return e->second;
    }
    return s.default_target;
  }
  const auto* e = std::lower_bound(first, last, symbol,
                                   [](const std::pair<uint32_t, uint32_t>& x, uint32_t k) { return x.first < k; });
  return e != last && e->first == symbol ? e->second : s.default_target;
}

TopAdmission TemplateDomain::class_of(uint32_t target) const {
  if (is_reject(target)) return TopAdmission::Rejected;
  return states[target].accepts_prefix ? TopAdmission::Admitted : TopAdmission::Undecided;
}

TopAdmission TemplateDomain::classify_top(uint32_t symbol) const {
  if (is_reject(start)) return TopAdmission::Rejected;
  if (states[start].accepts_prefix) return TopAdmission::Admitted;
  return class_of(step(states[start], symbol));
}

ProbeOutcome TemplateDomain::probe_top_first(std::span<const uint32_t> top_first) const {
  using K = ProbeOutcome::Kind;
  if (is_reject(start)) return {K::Rejected, 0};
  if (states[start].accepts_prefix) return {K::Admitted, 0};
  uint32_t at = start;
  for (uint32_t symbol : top_first) {
    at = step(states[at], symbol);
    if (is_reject(at)) return {K::Rejected, 0};
    if (states[at].accepts_prefix) return {K::Admitted, 0};
  }
  return {K::Pending, at};
}

ProbeOutcome TemplateDomain::probe_stack_bottom_first(std::span<const uint32_t> stack) const {
  using K = ProbeOutcome::Kind;
  if (is_reject(start)) return {K::Rejected, 0};
  if (states[start].accepts_prefix) return {K::Admitted, 0};
  uint32_t at = start;
  for (size_t i = stack.size(); i-- > 0;) {
    at = step(states[at], stack[i]);
    if (is_reject(at)) return {K::Rejected, 0};
    if (states[at].accepts_prefix) return {K::Admitted, 0};
  }
  return {K::Pending, at};
}

std::pair<TopAdmission, std::vector<std::pair<uint32_t, TopAdmission>>> TemplateDomain::top_admission_partition()
    const {
  if (is_reject(start)) return {TopAdmission::Rejected, {}};
  const DomainState& s = states[start];
  if (s.accepts_prefix) return {TopAdmission::Admitted, {}};
  const TopAdmission def = class_of(s.default_target);
  std::vector<std::pair<uint32_t, TopAdmission>> pairs;
  for (size_t e = 0; e < s.edge_count; ++e) {
    const auto& [symbol, target] = edges[s.first_edge + e];
    const TopAdmission c = class_of(target);
    if (c != def) pairs.emplace_back(symbol, c);
  }
  return {def, std::move(pairs)};
}

std::expected<weighted_automata::NWA, std::string> TemplateDomain::scoped_prefix_program(
    uint32_t first, uint32_t count, bool require_top, PopLabelClasses& classes) const {
  const uint64_t end = uint64_t{first} + count;
  if (end > 0xFFFFFFFFu || end > classes.symbol_count()) {
    return std::unexpected("admission program component range overflow");
  }
  if (states.size() >= (uint64_t{1} << 32) - 1) return std::unexpected("admission graph too large");
  const auto all = weight::Weight::all();
  weighted_automata::NWA nwa;
  for (size_t i = 0; i <= states.size(); ++i) nwa.add_state();
  const uint32_t dead = static_cast<uint32_t>(states.size());
  for (size_t si = 0; si < states.size(); ++si) {
    const DomainState& s = states[si];
    const auto sid = static_cast<uint32_t>(si);
    if (s.accepts_prefix) {
      nwa.set_final_weight(sid, all);
      continue;
    }
    std::vector<uint32_t> excluded;
    for (size_t e = 0; e < s.edge_count; ++e) {
      const auto& [x, t] = edges[s.first_edge + e];
      if (x >= count) return std::unexpected("admission literal outside its component");
      nwa.add_transition(sid, static_cast<int32_t>(first + x), is_reject(t) ? dead : t, all);
      excluded.push_back(first + x);
    }
    if (!is_reject(s.default_target)) {
      auto label = classes.intern_scoped_complement(first, static_cast<uint32_t>(end), std::move(excluded));
      if (!label) return std::unexpected(label.error());
      if (*label) nwa.add_transition(sid, **label, s.default_target, all);
    }
  }
  const uint32_t start_state = is_reject(start) ? dead : start;
  nwa.set_start_states({start_state});
  if (require_top && !is_reject(start) && states[start].accepts_prefix) {
    const uint32_t gate = nwa.add_state();
    auto label = classes.intern_scoped_complement(first, static_cast<uint32_t>(end), {});
    if (!label) return std::unexpected(label.error());
    if (*label) nwa.add_transition(gate, **label, start_state, all);
    nwa.set_start_states({gate});
  }
  return nwa;
}

std::string TemplateDomain::debug() const {
  std::string out = fmt::format("TemplateDomain {{ start: {}, states: [", start);
  for (size_t i = 0; i < states.size(); ++i) {
    const DomainState& s = states[i];
    out += fmt::format("{}DomainState {{ accepts_prefix: {}, default_target: {}, first_edge: {}, edge_count: {} }}",
                       i ? ", " : "", s.accepts_prefix, s.default_target, s.first_edge, s.edge_count);
  }
  out += "], edges: [";
  for (size_t i = 0; i < edges.size(); ++i) out += fmt::format("{}({}, {})", i ? ", " : "", edges[i].first, edges[i].second);
  return out + "] }";
}

}  // namespace zorvane::parser_dwa::templates::admissibility

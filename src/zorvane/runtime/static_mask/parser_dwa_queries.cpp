// Top-accept lookups, parser-DWA steps and final weights over the
// constraint's owned tables.
#include "zorvane/runtime/static_mask/parser_dwa_queries.hpp"

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime::static_mask {

namespace {

constexpr const char* kLrGuard =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
    "operation through native parser programs";

template <class Map>
const typename Map::mapped_type* find_with_default(const Map& map, uint32_t state) {
  if (map.empty()) return nullptr;
  if (state <= static_cast<uint32_t>(INT32_MAX)) {
    auto it = map.find(static_cast<int32_t>(state));
    if (it != map.end()) return &it->second;
  }
  auto d = map.find(static_cast<int32_t>(kDefaultLabel));
  return d == map.end() ? nullptr : &d->second;
}

const weighted_automata::WeightedTarget* row_find(const weighted_automata::DWAState& s, uint32_t label) {
  if (label > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  return s.transitions.find(static_cast<weighted_automata::Label>(label));
}

}  // namespace

std::optional<StaticWeightRef> runtime_parser_top_accept(const Constraint& c, uint32_t state) {
  const weight::Weight* w = find_with_default(c.static_road().parser_top_accept, state);
  if (w == nullptr) return std::nullopt;
  return StaticWeightRef(*w);
}

TopAcceptParts runtime_parser_top_accept_parts(const Constraint& c, uint32_t state) {
  TopAcceptParts out;
  const std::vector<weight::Weight>* parts =
      find_with_default(c.static_road().parser_top_accept_parts, state);
  if (parts == nullptr) return out;
  for (const weight::Weight& w : *parts) out.push_back(StaticWeightRef(w));
  return out;
}

std::optional<std::pair<uint32_t, StaticWeightRef>> runtime_parser_dwa_transition(
    const Constraint& c, uint32_t dwa_state, uint32_t symbol) {
  const weighted_automata::DWA& dwa = c.static_road().parser_dwa;
  if (dwa_state >= dwa.num_states()) return std::nullopt;
  const weighted_automata::DWAState& s = dwa.states()[dwa_state];
  const weighted_automata::WeightedTarget* hit = row_find(s, symbol);
  if (hit == nullptr) {
    const std::vector<int32_t>& labels = c.parser_state_domain_labels;
    if (symbol < labels.size() && labels[symbol] != kNoDomainLabel && labels[symbol] >= 0) {
      hit = row_find(s, static_cast<uint32_t>(labels[symbol]));
    }
  }
  if (hit == nullptr) hit = row_find(s, kDefaultLabel);
  if (hit == nullptr) return std::nullopt;
  return std::make_pair(hit->target, StaticWeightRef(hit->weight));
}

size_t runtime_parser_dwa_state_count(const Constraint& c) { return c.static_road().parser_dwa.num_states(); }

uint32_t runtime_parser_dwa_start_state(const Constraint& c) {
  return c.static_road().parser_dwa.start_state();
}

std::optional<StaticWeightRef> runtime_parser_final_weight(const Constraint& c, uint32_t dwa_state) {
  const ConstraintStaticRoadFields& road = c.static_road();
  if (dwa_state == road.parser_dwa.start_state() && road.parser_start_final_override) {
    if (road.parser_start_final_override->is_empty()) return std::nullopt;
    return StaticWeightRef(*road.parser_start_final_override);
  }
  if (dwa_state >= road.parser_dwa.num_states()) return std::nullopt;
  const std::optional<weight::Weight>& f = road.parser_dwa.states()[dwa_state].final_weight;
  if (!f) return std::nullopt;
  return StaticWeightRef(*f);
}

Result<bool> table_has_ambiguity(const Constraint& c) {
  if (c.template_parser) return true;
  if (!c.table.table) return std::unexpected(Error::internal_invariant(kLrGuard));
  return c.table.table->has_ambiguity();
}

std::optional<StaticWeightRef> runtime_direct_regular_l1_complete(const Constraint& c, uint32_t terminal) {
  const auto& map = c.static_road().direct_regular_l1_complete_by_terminal;
  auto it = map.find(terminal);
  if (it == map.end()) return std::nullopt;
  return StaticWeightRef(it->second);
}

namespace l1_detail {

bool has_l1_complete_weights(const Constraint& c) {
  return !c.static_road().direct_regular_l1_complete_by_terminal.empty();
}

const void* direct_regular_terminal_row(const Constraint& c, uint32_t parser_state) {
  if (const auto& tp = c.template_parser) {
    if (tp->composition || parser_state >= tp->possible.size()) return nullptr;
    return &tp->possible[parser_state];
  }
  const glr::GLRTable* table = c.table.table.get();
  ZORVANE_ASSERT(table != nullptr, "{}", kLrGuard);
  if (table->advance.size() == table->num_states && parser_state < table->advance.size()) {
    return &table->advance[parser_state];
  }
  // The automaton walk of the sparse direct-regular runtime needs the
  // record's automaton, which the record does not carry yet: no row.
  return nullptr;
}

bool row_has_terminal(const void* row, uint32_t terminal) {
  return static_cast<const lexer::BitSet*>(row)->contains(terminal);
}

size_t row_terminal_limit(const void* row) { return static_cast<const lexer::BitSet*>(row)->len(); }

}  // namespace l1_detail

}  // namespace zorvane::runtime::static_mask

#include "zorvane/glr/table/glr_table.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

constexpr size_t kParallelRows = 128;

// Fills out[i] = f(i) for every row, in parallel on the caller's arena when
// it has more than one thread and there are enough rows.
template <class T, class F>
std::vector<T> per_row(size_t n, F&& f) {
  std::vector<T> out(n);
  if (n >= kParallelRows && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { out[i] = f(i); });
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = f(i);
  }
  return out;
}

bool is_unconditional(const Action& a) {
  switch (a.kind()) {
    case ActionKind::Shift:
    case ActionKind::ReplaceShifts:
    case ActionKind::Skip:
      return true;
    case ActionKind::Split:
      return a.as<action::Split>().shift.has_value();
    default:
      return false;
  }
}

std::string_view trimmed_lower_word(const std::optional<std::string>& v, std::string& buf) {
  buf = std::string(util::trim_ascii(*v));
  for (char& c : buf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return buf;
}

const std::string* start_name(const GLRTable& t) {
  if (t.rules.empty() || t.rules[0].lhs >= t.nonterminal_display_names.size()) return nullptr;
  return &t.nonterminal_display_names[t.rules[0].lhs];
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const char* construction_name(GlrTableConstruction c) {
  switch (c) {
    case GlrTableConstruction::LegacyRowBisim: return "LegacyRowBisim";
    case GlrTableConstruction::Lalr: return "Lalr";
    case GlrTableConstruction::ExperimentalCoreMerged: return "ExperimentalCoreMerged";
  }
  return "?";
}

const char* admission_policy_name(AdmissionPolicy p) {
  return p == AdmissionPolicy::RowPresenceExact ? "RowPresenceExact" : "ExactSimulation";
}

BitSet action_presence_row(const ActionRow& row, uint32_t n) {
  BitSet bits(uint64_t{n} + 1);
  row.for_each([&](uint32_t t, const Action&) {
    if (t == kEndOfInput) {
      bits.set(n);
    } else if (t < n) {
      bits.set(t);
    }
  });
  return bits;
}

std::vector<BitSet> action_presence_rows(const std::vector<ActionRow>& rows, uint32_t n) {
  return per_row<BitSet>(rows.size(), [&](size_t i) { return action_presence_row(rows[i], n); });
}

void GLRTable::rebuild_advance_rows_from_actions() {
  advance = action_presence_rows(action, num_terminals);
}

void GLRTable::extend_advance_rows_from_actions() {
  if (advance.empty()) return;
  for (size_t i = advance.size(); i < action.size(); ++i) {
    advance.push_back(action_presence_row(action[i], num_terminals));
  }
}

void GLRTable::rebuild_unconditional_advance_rows() {
  const uint32_t n = num_terminals;
  unconditional_advance = per_row<BitSet>(action.size(), [&](size_t i) {
    const ActionRow& row = action[i];
    if (const DefaultActions* d = row.default_form(); d != nullptr && d->num_terminals == n) {
      BitSet bits = is_unconditional(d->default_action) ? BitSet::all(n) : BitSet(n);
      d->exceptions.for_each([&](uint32_t t, const std::optional<Action>& e) {
        if (e && is_unconditional(*e)) {
          bits.set(t);
        } else {
          bits.clear(t);
        }
      });
      return bits;
    }
    BitSet bits(n);
    row.for_each([&](uint32_t t, const Action& a) {
      if (t < n && is_unconditional(a)) bits.set(t);
    });
    return bits;
  });
}

void GLRTable::rebuild_guarded_shift_index() {
  guarded_shift_index = per_row<std::map<uint32_t, GuardedShiftCellIndex>>(action.size(), [&](size_t i) {
    std::map<uint32_t, GuardedShiftCellIndex> cells;
    action[i].for_each([&](uint32_t t, const Action& a) {
      const auto* g = a.get_if<action::GuardedStackShifts>();
      if (g == nullptr) return;
      GuardedShiftCellIndex index;
      std::set<uint32_t> depths;
      index.guard_counts.assign(g->shifts.size(), 0);
      for (uint32_t k = 0; k < g->shifts.size(); ++k) {
        const GuardedStackShift& shift = g->shifts[k];
        if (shift.guards.empty()) {
          index.unguarded_indices.push_back(k);
          continue;
        }
        for (const StackShiftGuard& guard : shift.guards) {
          depths.insert(guard.pop);
          ++index.guard_counts[k];
          for (uint32_t s : guard.states) index.by_guard_key[{guard.pop, s}].push_back(k);
        }
      }
      index.guard_pops.assign(depths.begin(), depths.end());
      cells[t] = std::move(index);
    });
    return cells;
  });
}

bool GLRTable::advance_row_intersects(uint32_t state, const BitSet& set) const {
  if (advance.size() == num_states && state < num_states) {
    auto a = advance[state].words();
    auto b = set.words();
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if ((a[i] & b[i]) != 0) return true;
    }
    return false;
  }
  if (state >= action.size()) return false;
  bool hit = false;
  action[state].for_each([&](uint32_t t, const Action&) {
    if (hit) return;
    if (t == kEndOfInput) {
      hit = set.contains(num_terminals);
    } else if (t < num_terminals) {
      hit = set.contains(t);
    }
  });
  return hit;
}

std::optional<std::map<uint32_t, std::set<uint32_t>>> guarded_stack_shift_constraints(
    const std::vector<StackShiftGuard>& guards) {
  std::map<uint32_t, std::set<uint32_t>> out;
  for (const StackShiftGuard& g : guards) {
    if (g.states.empty()) return std::nullopt;
    std::set<uint32_t> states(g.states.begin(), g.states.end());
    auto it = out.find(g.pop);
    if (it == out.end()) {
      out.emplace(g.pop, std::move(states));
    } else {
      std::set<uint32_t> both;
      for (uint32_t s : it->second) {
        if (states.contains(s)) both.insert(s);
      }
      if (both.empty()) return std::nullopt;
      it->second = std::move(both);
    }
  }
  return out;
}

std::optional<Ambiguity> action_ambiguity(const Action& a) {
  switch (a.kind()) {
    case ActionKind::Split: {
      const auto& s = a.as<action::Split>();
      size_t n = s.reduces.size() + (s.shift ? 1 : 0) + (s.accept ? 1 : 0);
      if (n >= 2) return Ambiguity{AmbiguityKind::Split, n};
      return std::nullopt;
    }
    case ActionKind::StackShifts: {
      size_t n = a.as<action::StackShifts>().shifts.size();
      if (n >= 2) return Ambiguity{AmbiguityKind::StackShifts, n};
      return std::nullopt;
    }
    case ActionKind::GuardedStackShifts: {
      const auto& list = a.as<action::GuardedStackShifts>().shifts;
      std::vector<std::optional<std::map<uint32_t, std::set<uint32_t>>>> cons;
      cons.reserve(list.size());
      for (const GuardedStackShift& g : list) cons.push_back(guarded_stack_shift_constraints(g.guards));
      for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = i + 1; j < list.size(); ++j) {
          if (!cons[i] || !cons[j]) continue;
          bool together = true;
          for (const auto& [depth, states] : *cons[i]) {
            auto it = cons[j]->find(depth);
            if (it == cons[j]->end()) continue;
            bool shared = false;
            for (uint32_t s : states) {
              if (it->second.contains(s)) {
                shared = true;
                break;
              }
            }
            if (!shared) {
              together = false;
              break;
            }
          }
          if (together) return Ambiguity{AmbiguityKind::GuardedStackShifts, list.size()};
        }
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool GLRTable::has_ambiguity() const {
  for (const ActionRow& row : action) {
    bool found = false;
    row.for_each([&](uint32_t, const Action& a) {
      if (!found && action_ambiguity(a)) found = true;
    });
    if (found) return true;
  }
  return false;
}

bool GLRTable::has_guarded_stack_shifts() const {
  for (const ActionRow& row : action) {
    bool found = false;
    row.for_each([&](uint32_t, const Action& a) {
      if (a.is<action::GuardedStackShifts>()) found = true;
    });
    if (found) return true;
  }
  return false;
}

bool default_action_rows_enabled() {
  auto v = util::switches::disable_default_action_rows();
  if (!v) return true;
  std::string buf;
  std::string_view w = trimmed_lower_word(v, buf);
  return !(w == "1" || w == "true" || w == "yes" || w == "on");
}

void GLRTable::validate_structure(std::string_view label) const {
  ZORVANE_ASSERT(action.size() == num_states, "{}: action row count {} does not match num_states {}",
                 label, action.size(), num_states);
  ZORVANE_ASSERT(goto_rows.size() == num_states, "{}: goto row count {} does not match num_states {}",
                 label, goto_rows.size(), num_states);
  ZORVANE_ASSERT(advance.empty() || advance.size() == num_states,
                 "{}: advance row count {} does not match num_states {}", label, advance.size(),
                 num_states);
  auto check = [&](uint32_t s, const char* word, uint32_t key, const std::string& path, uint32_t target) {
    ZORVANE_ASSERT(target < num_states, "{}: state {} {} {} has invalid {} target {} >= num_states {}",
                   label, s, word, key, path, target, num_states);
  };
  for (uint32_t s = 0; s < num_states; ++s) {
    action[s].for_each([&](uint32_t t, const Action& a) {
      switch (a.kind()) {
        case ActionKind::Shift:
          check(s, "terminal", t, "Action::Shift", a.as<action::Shift>().target);
          break;
        case ActionKind::StackShifts: {
          const auto& l = a.as<action::StackShifts>().shifts;
          for (size_t i = 0; i < l.size(); ++i) {
            for (size_t j = 0; j < l[i].pushes.size(); ++j) {
              check(s, "terminal", t, fmt::format("Action::StackShifts[{}].pushes[{}]", i, j),
                    l[i].pushes[j]);
            }
          }
          break;
        }
        case ActionKind::GuardedStackShifts: {
          const auto& l = a.as<action::GuardedStackShifts>().shifts;
          for (size_t i = 0; i < l.size(); ++i) {
            for (size_t g = 0; g < l[i].guards.size(); ++g) {
              for (size_t k = 0; k < l[i].guards[g].states.size(); ++k) {
                check(s, "terminal", t,
                      fmt::format("Action::GuardedStackShifts[{}].guards[{}].states[{}]", i, g, k),
                      l[i].guards[g].states[k]);
              }
            }
            for (size_t j = 0; j < l[i].pushes.size(); ++j) {
              check(s, "terminal", t, fmt::format("Action::GuardedStackShifts[{}].pushes[{}]", i, j),
                    l[i].pushes[j]);
            }
          }
          break;
        }
        case ActionKind::Split:
          if (const auto& sh = a.as<action::Split>().shift) {
            check(s, "terminal", t, "Action::Split.shift", sh->target);
          }
          break;
        case ActionKind::ReplaceShifts: {
          const auto& l = a.as<action::ReplaceShifts>().states;
          for (size_t i = 0; l && i < l->size(); ++i) {
            check(s, "terminal", t, fmt::format("Action::ReplaceShifts[{}]", i), (*l)[i]);
          }
          break;
        }
        default:
          break;
      }
    });
  }
  for (uint32_t s = 0; s < num_states; ++s) {
    goto_rows[s].for_each([&](uint32_t nt, const ShiftTarget& g) {
      check(s, "nonterminal", nt, "goto", g.target);
    });
  }
  for (const auto& [s, t] : forwarded_shifts) {
    ZORVANE_ASSERT(s < num_states, "{}: forwarded_shifts has invalid state {} for terminal {} >= num_states {}",
                   label, s, t, num_states);
  }
}

bool GLRTable::embedded_start_nullable() const {
  const std::string* name = start_name(*this);
  return name != nullptr && ends_with(*name, kEmbeddedNullableMarker);
}

void GLRTable::set_embedded_start_nullable(bool flag) {
  if (start_name(*this) == nullptr) return;
  std::string& name = nonterminal_display_names[rules[0].lhs];
  if (ends_with(name, kEmbeddedNullableMarker)) name.resize(name.size() - kEmbeddedNullableMarker.size());
  if (flag) name.append(kEmbeddedNullableMarker);
}

std::vector<uint32_t> GLRTable::embedded_end_token_ids() const {
  const std::string* name = start_name(*this);
  if (name == nullptr) return {};
  std::string_view s = *name;
  if (ends_with(s, kEmbeddedNullableMarker)) s.remove_suffix(kEmbeddedNullableMarker.size());
  size_t at = s.rfind(kEmbeddedEndTokenMarker);
  if (at == std::string_view::npos) return {};
  s = s.substr(at + kEmbeddedEndTokenMarker.size());
  std::vector<uint32_t> out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view piece = s.substr(0, comma);
    if (!piece.empty()) {
      std::string_view digits = piece;
      if (digits.front() == '+') digits.remove_prefix(1);
      bool ok = !digits.empty();
      uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9' || v > 0xFFFFFFFFull) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok && v <= 0xFFFFFFFFull) out.push_back(static_cast<uint32_t>(v));
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool GLRTable::operator==(const GLRTable& o) const {
  if (num_states != o.num_states || num_terminals != o.num_terminals || num_rules != o.num_rules ||
      construction != o.construction || admission_policy != o.admission_policy ||
      action.size() != o.action.size() || goto_rows != o.goto_rows ||
      nonterminal_display_names != o.nonterminal_display_names || advance != o.advance ||
      unconditional_advance != o.unconditional_advance || forwarded_shifts != o.forwarded_shifts ||
      control_terminals != o.control_terminals || skip_terminals != o.skip_terminals ||
      guarded_shift_index != o.guarded_shift_index ||
      direct_regular_wide_frontiers != o.direct_regular_wide_frontiers || rules.size() != o.rules.size()) {
    return false;
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].lhs != o.rules[i].lhs || rules[i].rhs != o.rules[i].rhs) return false;
  }
  for (size_t i = 0; i < action.size(); ++i) {
    if (action[i].form() != o.action[i].form() || !action[i].same_entries(o.action[i])) return false;
  }
  return true;
}

std::string GLRTable::debug_rows() const {
  std::string out;
  for (size_t s = 0; s < action.size(); ++s) {
    out += fmt::format("state {}: {}", s, action[s].debug());
    if (s < goto_rows.size()) {
      std::string gotos;
      for (const auto& [nt, g] : goto_rows[s].entries()) {
        gotos += fmt::format(" N{}->({}, {})", nt, g.target, g.replace_top);
      }
      out += " goto:" + gotos;
    }
    out += "\n";
  }
  return out;
}

std::string GLRTable::debug() const {
  auto list = [](const auto& items, auto render) {
    std::string out = "[";
    bool first = true;
    for (const auto& x : items) {
      if (!first) out += ", ";
      first = false;
      out += render(x);
    }
    return out + "]";
  };
  // The list's "[...]" with braces. Swapping the two brackets in place also
  // keeps g++ 12 -O3 from a bogus -Wrestrict on `"{" + std::string`.
  auto set = [&](const auto& items, auto render) {
    std::string s = list(items, render);
    s.front() = '{';
    s.back() = '}';
    return s;
  };
  auto num = [](uint32_t x) { return std::to_string(x); };
  auto nums = [&](const std::vector<uint32_t>& v) { return list(v, num); };
  auto bits = [](const BitSet& b) { return b.debug(); };
  std::string out = "GLRTable { action: ";
  out += list(action, [](const ActionRow& r) { return r.debug(); });
  out += ", goto: " + list(goto_rows, [](const GotoRow& r) { return debug_sparse_row(r); });
  out += fmt::format(", num_states: {}, num_terminals: {}, num_rules: {}", num_states, num_terminals, num_rules);
  out += ", rules: " + list(rules, [&](const Rule& r) {
    return fmt::format("Rule {{ lhs: {}, rhs: {} }}", r.lhs, list(r.rhs, [](const Symbol& x) { return x.debug(); }));
  });
  out += ", nonterminal_display_names: " + list(nonterminal_display_names, [](const std::string& n) {
    return error::debug_quote(n);
  });
  out += fmt::format(", construction: {}, admission_policy: {}", construction_name(construction),
                     admission_policy_name(admission_policy));
  out += ", advance: " + list(advance, bits);
  out += ", unconditional_advance: " + list(unconditional_advance, bits);
  out += ", forwarded_shifts: " +
         set(forwarded_shifts, [](const std::pair<uint32_t, uint32_t>& p) { return fmt::format("({}, {})", p.first, p.second); });
  out += ", control_terminals: " + set(control_terminals, num);
  out += ", skip_terminals: " + set(skip_terminals, num);
  out += ", guarded_shift_index: " + list(guarded_shift_index, [&](const std::map<uint32_t, GuardedShiftCellIndex>& m) {
    return set(m, [&](const auto& kv) {
      const GuardedShiftCellIndex& ix = kv.second;
      std::string keys = set(ix.by_guard_key, [&](const auto& e) {
        return fmt::format("({}, {}): {}", e.first.first, e.first.second, nums(e.second));
      });
      return fmt::format(
          "{}: GuardedShiftCellIndex {{ guard_pops: {}, by_guard_key: {}, guard_counts: {}, unguarded_indices: {} }}",
          kv.first, nums(ix.guard_pops), keys,
          list(ix.guard_counts, [](uint16_t c) { return std::to_string(c); }), nums(ix.unguarded_indices));
    });
  });
  out += ", direct_regular_wide_frontiers: " +
         list(direct_regular_wide_frontiers, [&](const DirectRegularWideFrontierDescriptor& d) {
           return fmt::format(
               "DirectRegularWideFrontierDescriptor {{ source_state: {}, terminal: {}, target_states: {} }}",
               d.source_state, d.terminal, nums(d.target_states));
         });
  return out + " }";
}

namespace compose {

std::expected<uint32_t, std::string> accept_state(const std::vector<ActionRow>& rows) {
  std::vector<uint32_t> found;
  for (uint32_t s = 0; s < rows.size(); ++s) {
    const Action* a = rows[s].get(kEndOfInput);
    if (a != nullptr && a->is<action::Accept>()) found.push_back(s);
  }
  if (found.size() == 1) return found[0];
  return std::unexpected(
      fmt::format("standalone child table must have exactly one EOF accept state, found {}", found.size()));
}

std::expected<uint32_t, std::string> subgrammar_child_return_pop(const GLRTable& table,
                                                                 const Rule* rule) {
  if (rule == nullptr) return std::unexpected(std::string("standalone child table contains no augmented-start rule"));
  if (rule->rhs.size() != 1 || !rule->rhs[0].is_nonterminal()) {
    std::string shown = "[";
    for (size_t i = 0; i < rule->rhs.size(); ++i) {
      if (i > 0) shown += ", ";
      shown += rule->rhs[i].debug();
    }
    shown += "]";
    return std::unexpected(fmt::format(
        "standalone child augmented-start rule must contain exactly one nonterminal, found {}", shown));
  }
  auto accept = accept_state(table.action);
  if (!accept) return std::unexpected(accept.error());
  const ShiftTarget* g = table.goto_rows.empty() ? nullptr : table.goto_rows[0].get(rule->rhs[0].id);
  if (g == nullptr) return std::unexpected(std::string("child start row has no goto for its root nonterminal"));
  if (g->target != *accept) {
    return std::unexpected(
        fmt::format("child root goto targets state {}, expected accept state {}", g->target, *accept));
  }
  return g->replace_top ? 1u : 2u;
}

}  // namespace compose

}  // namespace zorvane::glr

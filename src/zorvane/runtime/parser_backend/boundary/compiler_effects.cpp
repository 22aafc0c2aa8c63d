#include "zorvane/runtime/parser_backend/boundary/compiler_effects.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::runtime::parser_backend::boundary {

namespace {

using Unexpected = std::unexpected<std::string>;

constexpr const char* kInvalidMetadata = "invalid compiler stack-effect metadata";
constexpr const char* kCoordinateBound = "stack effect coordinate or resource bound";
constexpr int32_t kNonLiteralPopLabel = 0x7FFFFFFE;

bool effect_in_bounds(const Effect& e, uint32_t states) {
  if (e.source >= states || e.pop > kMaxEffectPop || e.pushes.size() > kMaxEffectPushes) return false;
  return std::ranges::all_of(e.pushes, [&](uint32_t p) { return p < states; });
}

Effect shifted(const Effect& e, uint32_t offset) {
  Effect out{e.source + offset, e.pop, e.pushes};
  for (uint32_t& p : out.pushes) p += offset;
  return out;
}

// A candidate step of one table row: (pop, pushes).
using Candidate = std::pair<uint64_t, std::vector<uint32_t>>;

void write_effect(util::RecordWriter& w, const Effect& e) {
  w.u32(e.source);
  w.u64(e.pop);
  w.len(e.pushes.size());
  for (uint32_t p : e.pushes) w.u32(p);
}

Effect read_effect(util::RecordReader& r) {
  Effect e;
  e.source = r.u32();
  e.pop = r.u64();
  uint64_t n = r.len();
  e.pushes.reserve(util::RecordReader::reserve_hint(n, 4));
  for (uint64_t i = 0; i < n; ++i) e.pushes.push_back(r.u32());
  return e;
}

void write_effects(util::RecordWriter& w, const std::vector<Effect>& list) {
  w.len(list.size());
  for (const Effect& e : list) write_effect(w, e);
}

std::vector<Effect> read_effects(util::RecordReader& r) {
  uint64_t n = r.len();
  std::vector<Effect> out;
  out.reserve(util::RecordReader::reserve_hint(n, 20));
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_effect(r));
  return out;
}

}  // namespace

std::string Effect::debug() const {
  return fmt::format("Effect {{ source: {}, pop: {}, pushes: [{}] }}", source, pop, fmt::join(pushes, ", "));
}

std::string CompilerEffects::debug() const {
  auto list = [](const std::vector<Effect>& v) {
    std::vector<std::string> parts;
    parts.reserve(v.size());
    for (const Effect& e : v) parts.push_back(e.debug());
    return fmt::format("[{}]", fmt::join(parts, ", "));
  };
  std::vector<std::string> keyed;
  for (const auto& [k, v] : entries) keyed.push_back(fmt::format("{}: {}", k, list(v)));
  return fmt::format("CompilerEffects {{ states: {}, terminals: {}, effects: {}, entries: {{{}}}, accepting: [{}] }}",
                     states, terminals, list(effects), fmt::join(keyed, ", "), fmt::join(accepting, ", "));
}

std::expected<void, std::string> CompilerEffects::validate(const CompilerEffects& s) {
  auto fail = [] { return std::expected<void, std::string>(Unexpected(kInvalidMetadata)); };
  if (s.states < 1 || s.states > kMaxEffectStates) return fail();
  if (s.effects.size() > kMaxEffects) return fail();
  for (const Effect& e : s.effects) {
    if (!effect_in_bounds(e, s.states)) return fail();
  }
  if (s.accepting.size() > s.states) return fail();
  for (uint32_t a : s.accepting) {
    if (a >= s.states) return fail();
  }
  size_t entry_total = 0;
  for (const auto& [key, list] : s.entries) {
    if (key >= s.terminals) return fail();
    entry_total += list.size();
    if (entry_total > kMaxEffects) return fail();
    for (const Effect& e : list) {
      if (!effect_in_bounds(e, s.states) || e.pop > 1 || e.pushes.size() != 1) return fail();
    }
  }
  return {};
}

std::expected<CompilerEffects, std::string> CompilerEffects::from_index(
    const parser_dwa::templates::native::NativeTableIndex& index) {
  const glr::GLRTable& table = index.table();
  if (!table.control_terminals.empty()) return Unexpected("unmapped in-table control terminals");

  CompilerEffects out;
  const std::vector<bool>& selected = index.selected();
  for (uint32_t t = 0; t < selected.size(); ++t) {
    if (selected[t]) out.entries.emplace(t, std::vector<Effect>{});
  }

  const size_t rows = std::max(table.action.size(), table.goto_rows.size());
  const uint32_t num_states = table.num_states;
  std::vector<Candidate> candidates;
  for (size_t row = 0; row < rows; ++row) {
    candidates.clear();
    // Rows past the state count carry no state: nothing is recorded for them,
    // and a candidate there fails the bound check below.
    const bool in_states = row < num_states;
    const auto v = static_cast<uint32_t>(row);
    if (row < table.action.size()) {
      table.action[row].for_each([&](uint32_t terminal, const glr::Action& action) {
        auto add_shift = [&](uint32_t target, bool replace) {
          candidates.push_back({uint64_t{replace}, {target}});
          if (replace && table.forwarded_shifts.contains({v, terminal})) candidates.push_back({0, {target}});
          if (in_states) {
            auto it = out.entries.find(terminal);
            if (it != out.entries.end()) it->second.push_back(Effect{v, replace ? 1u : 0u, {target}});
          }
        };
        bool accepts = false;
        if (const auto* s = action.get_if<glr::action::Shift>()) {
          add_shift(s->target, s->replace_top);
        } else if (const auto* sp = action.get_if<glr::action::Split>()) {
          if (sp->shift) add_shift(sp->shift->target, sp->shift->replace_top);
          accepts = sp->accept;
        } else if (const auto* ss = action.get_if<glr::action::StackShifts>()) {
          for (const glr::StackShift& x : ss->shifts) candidates.push_back({x.pop, x.pushes});
        } else if (const auto* gs = action.get_if<glr::action::GuardedStackShifts>()) {
          for (const glr::GuardedStackShift& x : gs->shifts) candidates.push_back({x.pop, x.pushes});
        } else if (const auto* rs = action.get_if<glr::action::ReplaceShifts>()) {
          if (rs->states) {
            for (uint32_t t : *rs->states) candidates.push_back({1, {t}});
          }
        } else if (action.is<glr::action::Accept>()) {
          accepts = true;
        }
        if (accepts && in_states && terminal == glr::kEndOfInput) out.accepting.push_back(v);
      });
    }
    if (row < table.goto_rows.size()) {
      table.goto_rows[row].for_each([&](uint32_t, const glr::ShiftTarget& g) {
        candidates.push_back({uint64_t{g.replace_top}, {g.target}});
      });
    }
    if (candidates.empty()) continue;
    std::ranges::sort(candidates);
    auto dup = std::ranges::unique(candidates);
    candidates.erase(dup.begin(), dup.end());
    bool ok = in_states && out.effects.size() + candidates.size() <= kMaxEffects;
    for (const Candidate& c : candidates) {
      if (!ok) break;
      ok = c.first <= kMaxEffectPop && c.second.size() <= kMaxEffectPushes &&
           std::ranges::all_of(c.second, [&](uint32_t p) { return p < num_states; });
    }
    if (!ok) return Unexpected(kCoordinateBound);
    for (Candidate& c : candidates) out.effects.push_back(Effect{v, c.first, std::move(c.second)});
  }

  out.states = num_states;
  out.terminals = table.num_terminals;
  if (auto ok = validate(out); !ok) return Unexpected(ok.error());
  return out;
}

std::expected<CompilerEffects, std::string> CompilerEffects::from_regular_programs(
    std::span<const RegularEffectProgram> programs, const finite_automata::unweighted_u32::dfa::DFA& domain,
    uint32_t states) {
  CompilerEffects out;
  out.states = states;
  // More programs than a u32 can number cannot be coordinates.
  if (programs.size() > std::numeric_limits<uint32_t>::max()) return Unexpected(kInvalidMetadata);
  out.terminals = static_cast<uint32_t>(programs.size());
  std::set<Effect> all;
  for (uint32_t i = 0; i < out.terminals; ++i) {
    const RegularEffectProgram& program = programs[i];
    if (!program) return Unexpected("missing regular effect program");
    std::vector<Effect>& list = out.entries[i];
    const auto& pop = program->pop;
    const auto& push = program->push;
    // Callers promise in-range states; an out-of-range start is still read
    // as "no transitions" rather than indexed.
    if (pop.start_state >= pop.states.size()) continue;
    for (const auto& [o, n] : pop.states[pop.start_state].transitions) {
      if (o < 0 || o == kNonLiteralPopLabel) return Unexpected("nonliteral regular POP effect");
      if (n >= program->pop_to_push.size() || !program->pop_to_push[n] ||
          *program->pop_to_push[n] >= push.states.size()) {
        return Unexpected("regular effect lacks its PUSH phase");
      }
      for (const auto& [u, q] : push.states[*program->pop_to_push[n]].transitions) {
        if (u >= 0 || q >= push.states.size() || !push.states[q].is_accepting ||
            !push.states[q].transitions.empty()) {
          return Unexpected("nonunit regular PUSH effect");
        }
        Effect e{static_cast<uint32_t>(o), 1, {static_cast<uint32_t>(u) & 0x7FFFFFFFu}};
        list.push_back(e);
        all.insert(std::move(e));
      }
    }
  }
  if (domain.start_state < domain.states.size()) {
    for (const auto& [label, target] : domain.states[domain.start_state].transitions) {
      if (target < domain.states.size() && domain.states[target].is_accepting) {
        out.accepting.push_back(static_cast<uint32_t>(label));
      }
    }
  }
  out.effects.assign(all.begin(), all.end());
  if (auto ok = validate(out); !ok) return Unexpected(ok.error());
  return out;
}

std::expected<CompilerEffects, std::string> CompilerEffects::compose(std::span<const CompilerEffects> components,
                                                                     std::span<const uint32_t> state_offsets,
                                                                     std::span<const uint32_t> terminal_offsets,
                                                                     std::span<const ScopedSubgrammarLink> links,
                                                                     uint32_t total_states, uint32_t total_terminals) {
  const size_t n = components.size();
  if (n == 0 || state_offsets.size() != n || terminal_offsets.size() != n || state_offsets[0] != 0 ||
      terminal_offsets[0] != 0) {
    return Unexpected("invalid effect layout");
  }
  auto fills = [&](std::span<const uint32_t> offsets, size_t i, uint32_t size, uint32_t total) {
    uint64_t end = uint64_t{offsets[i]} + size;
    uint64_t expected = i + 1 < n ? offsets[i + 1] : total;
    return end <= std::numeric_limits<uint32_t>::max() && end == expected;
  };

  CompilerEffects out;
  for (size_t i = 0; i < n; ++i) {
    const CompilerEffects& c = components[i];
    if (auto ok = validate(c); !ok) return Unexpected(ok.error());
    if (!fills(state_offsets, i, c.states, total_states) || !fills(terminal_offsets, i, c.terminals, total_terminals)) {
      return Unexpected("incomplete compiler effect coordinate");
    }
    const uint32_t so = state_offsets[i];
    const std::vector<Effect>* list = &c.effects;
    std::vector<Effect> sorted;
    if (!std::ranges::is_sorted(c.effects)) {
      sorted = c.effects;
      std::ranges::sort(sorted);
      list = &sorted;
    }
    const size_t first = out.effects.size();
    for (const Effect& e : *list) {
      Effect s = shifted(e, so);
      if (out.effects.size() > first && out.effects.back() == s) continue;
      out.effects.push_back(std::move(s));
    }
    for (const auto& [key, entry] : c.entries) {
      std::vector<Effect> moved;
      moved.reserve(entry.size());
      for (const Effect& e : entry) moved.push_back(shifted(e, so));
      out.entries[key + terminal_offsets[i]] = std::move(moved);
    }
  }

  std::set<Effect> extra;
  for (const ScopedSubgrammarLink& link : links) {
    if (link.parent_component >= n) return Unexpected("invalid effect parent");
    if (link.child_component >= n) return Unexpected("invalid effect child");
    const CompilerEffects& parent = components[link.parent_component];
    const CompilerEffects& child = components[link.child_component];
    if (link.child_start >= child.states) return Unexpected("invalid effect child start");
    auto slot = parent.entries.find(link.slot_terminal);
    if (slot == parent.entries.end()) return Unexpected("uncertified compiler CALL effect");
    const uint32_t pb = state_offsets[link.parent_component];
    const uint32_t cb = state_offsets[link.child_component];
    for (const Effect& e : slot->second) {
      extra.insert(Effect{e.source + pb, e.pop, {e.pushes.front() + pb, link.child_start + cb}});
    }
    for (uint32_t a : child.accepting) extra.insert(Effect{a + cb, link.return_pop, {}});
    if (link.child_start_nullable) extra.insert(Effect{link.child_start + cb, 1, {}});
    out.entries.erase(link.slot_terminal + terminal_offsets[link.parent_component]);
  }
  if (!extra.empty()) {
    out.effects.insert(out.effects.end(), extra.begin(), extra.end());
    util::sort_unique(out.effects);
  }

  out.accepting = components[0].accepting;
  out.states = total_states;
  out.terminals = total_terminals;
  if (auto ok = validate(out); !ok) return Unexpected(ok.error());
  return out;
}

void CompilerEffects::write_record(util::RecordWriter& w) const {
  w.u32(states);
  w.u32(terminals);
  write_effects(w, effects);
  w.len(entries.size());
  for (const auto& [key, list] : entries) {
    w.u32(key);
    write_effects(w, list);
  }
  w.len(accepting.size());
  for (uint32_t a : accepting) w.u32(a);
}

std::vector<uint8_t> CompilerEffects::to_record() const {
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  write_record(w);
  return out;
}

CompilerEffects CompilerEffects::read_record(util::RecordReader& r) {
  CompilerEffects out;
  out.states = r.u32();
  out.terminals = r.u32();
  out.effects = read_effects(r);
  uint64_t keys = r.len();
  for (uint64_t i = 0; i < keys; ++i) {
    uint32_t key = r.u32();
    out.entries[key] = read_effects(r);  // a repeated key: the later list wins
  }
  uint64_t count = r.len();
  out.accepting.reserve(util::RecordReader::reserve_hint(count, 4));
  for (uint64_t i = 0; i < count; ++i) out.accepting.push_back(r.u32());
  return out;
}

}  // namespace zorvane::runtime::parser_backend::boundary

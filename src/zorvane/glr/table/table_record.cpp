// Record encoding of the GLR table types; see table_record.hpp.
#include "zorvane/glr/table/table_record.hpp"

#include <string>

#include "zorvane/grammar/model/grammar_def_record.hpp"
#include "zorvane/lexer/ds/records.hpp"

namespace zorvane::glr {
namespace {

using util::RecordReader;
using util::RecordWriter;

// A list of `n` elements read one by one.
template <class T, class F>
std::vector<T> read_list(RecordReader& r, size_t elem_size, F&& read_one) {
  const uint64_t n = r.len();
  std::vector<T> out;
  out.reserve(RecordReader::reserve_hint(n, elem_size));
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_one());
  return out;
}

void write_stack_shift(RecordWriter& w, uint32_t pop, const std::vector<uint32_t>& pushes) {
  w.u32(pop);
  write_u32s(w, pushes);
}

template <class V, class F>
void write_sparse(RecordWriter& w, const SparseRow<V>& row, F&& write_value) {
  w.len(row.size());
  row.for_each([&](uint32_t key, const V& value) {
    w.u32(key);
    write_value(value);
  });
}

// Up to 8 entries: the inline form in the order read, duplicates kept;
// more: the large form, a later entry replacing an earlier one.
template <class V, class F>
SparseRow<V> read_sparse(RecordReader& r, size_t entry_size, F&& read_value) {
  const uint64_t n = r.len();
  std::vector<std::pair<uint32_t, V>> entries;
  entries.reserve(RecordReader::reserve_hint(n, entry_size));
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t key = r.u32();
    entries.emplace_back(key, read_value());
  }
  if (entries.size() <= SparseRow<V>::kInlineCapacity)
    return SparseRow<V>::from_sorted(std::move(entries));
  return SparseRow<V>::large_from(std::move(entries));
}

void write_shift_target(RecordWriter& w, const ShiftTarget& t) {
  w.u32(t.target);
  w.boolean(t.replace_top);
}

ShiftTarget read_shift_target(RecordReader& r) {
  ShiftTarget t;
  t.target = r.u32();
  t.replace_top = r.boolean();
  return t;
}

}  // namespace

void write_u32s(RecordWriter& w, std::span<const uint32_t> values) {
  w.len(values.size());
  for (uint32_t v : values) w.u32(v);
}

void write_meta_head(RecordWriter& w, const GLRTable& t) {
  w.len(t.nonterminal_display_names.size());
  for (const std::string& name : t.nonterminal_display_names) w.str(name);
  w.variant(static_cast<uint32_t>(t.construction));
  w.variant(static_cast<uint32_t>(t.admission_policy));
}

void write_meta_tail(RecordWriter& w, const GLRTable& t) {
  w.len(t.forwarded_shifts.size());
  for (const auto& [state, terminal] : t.forwarded_shifts) {
    w.u32(state);
    w.u32(terminal);
  }
  w.len(t.control_terminals.size());
  for (uint32_t c : t.control_terminals) w.u32(c);
  w.len(t.skip_terminals.size());
  for (uint32_t s : t.skip_terminals) w.u32(s);
  write_frontiers(w, t.direct_regular_wide_frontiers);
}

std::vector<uint32_t> read_u32s(RecordReader& r) {
  const uint64_t n = r.len();
  std::vector<uint32_t> out;
  out.reserve(RecordReader::reserve_hint(n, 4));
  for (uint64_t i = 0; i < n; ++i) out.push_back(r.u32());
  return out;
}

// ----------------------------------------------------------------- writing

void write_record(RecordWriter& w, const Action& a) {
  w.variant(static_cast<uint32_t>(a.kind()));
  switch (a.kind()) {
    case ActionKind::Shift: {
      const auto& s = a.as<action::Shift>();
      w.u32(s.target);
      w.boolean(s.replace_top);
      return;
    }
    case ActionKind::StackShifts: {
      const auto& s = a.as<action::StackShifts>();
      w.len(s.shifts.size());
      for (const StackShift& x : s.shifts) write_stack_shift(w, x.pop, x.pushes);
      return;
    }
    case ActionKind::GuardedStackShifts: {
      const auto& s = a.as<action::GuardedStackShifts>();
      w.len(s.shifts.size());
      for (const GuardedStackShift& x : s.shifts) {
        w.len(x.guards.size());
        for (const StackShiftGuard& g : x.guards) write_stack_shift(w, g.pop, g.states);
        write_stack_shift(w, x.pop, x.pushes);
      }
      return;
    }
    case ActionKind::Reduce: {
      const auto& s = a.as<action::Reduce>();
      w.u32(s.nonterminal);
      w.u32(s.pop);
      return;
    }
    case ActionKind::Split: {
      const auto& s = a.as<action::Split>();
      w.tag(s.shift.has_value());
      if (s.shift) write_shift_target(w, *s.shift);
      w.len(s.reduces.size());
      for (const ReduceEntry& e : s.reduces) {
        w.u32(e.nonterminal);
        w.u32(e.pop);
      }
      w.boolean(s.accept);
      return;
    }
    case ActionKind::ReplaceShifts: {
      const auto& s = a.as<action::ReplaceShifts>();
      if (s.states) {
        write_u32s(w, *s.states);
      } else {
        w.len(0);
      }
      return;
    }
    case ActionKind::Accept:
    case ActionKind::Skip:
      return;
  }
}

void write_record(RecordWriter& w, const ActionRow& row) {
  w.variant(static_cast<uint32_t>(row.form()));
  switch (row.form()) {
    case ActionRowForm::Sparse:
      write_sparse(w, *row.sparse(), [&](const Action& a) { write_record(w, a); });
      return;
    case ActionRowForm::Default: {
      const DefaultActions& d = *row.default_form();
      write_record(w, d.default_action);
      write_sparse(w, d.exceptions, [&](const std::optional<Action>& a) {
        w.tag(a.has_value());
        if (a) write_record(w, *a);
      });
      w.u32(d.num_terminals);
      return;
    }
    case ActionRowForm::Indexed: {
      const IndexedActions& d = *row.indexed();
      w.bytes(d.slots);
      w.u8(d.eof_slot);
      w.len(d.entries.size());
      for (const auto& [t, a] : d.entries) {
        w.u32(t);
        write_record(w, a);
      }
      return;
    }
  }
}

void write_record(RecordWriter& w, const GotoRow& row) {
  write_sparse(w, row, [&](const ShiftTarget& t) { write_shift_target(w, t); });
}

void write_record(RecordWriter& w, const DirectRegularWideFrontierDescriptor& d) {
  w.u32(d.source_state);
  w.u32(d.terminal);
  write_u32s(w, d.target_states);
}

void write_record(RecordWriter& w, const GuardedShiftCellIndex& index) {
  write_u32s(w, index.guard_pops);
  w.len(index.by_guard_key.size());
  for (const auto& [key, values] : index.by_guard_key) {
    w.u32(key.first);
    w.u32(key.second);
    write_u32s(w, values);
  }
  w.len(index.guard_counts.size());
  for (uint16_t c : index.guard_counts) w.u16(c);
  write_u32s(w, index.unguarded_indices);
}

void write_action_rows(RecordWriter& w, std::span<const ActionRow> rows) {
  w.len(rows.size());
  for (const ActionRow& row : rows) write_record(w, row);
}

void write_goto_rows(RecordWriter& w, std::span<const GotoRow> rows) {
  w.len(rows.size());
  for (const GotoRow& row : rows) write_record(w, row);
}

void write_frontiers(RecordWriter& w,
                     std::span<const DirectRegularWideFrontierDescriptor> frontiers) {
  w.len(frontiers.size());
  for (const auto& d : frontiers) write_record(w, d);
}

void write_guarded_shift_index(RecordWriter& w,
                               const std::vector<std::map<uint32_t, GuardedShiftCellIndex>>& index) {
  w.len(index.size());
  for (const auto& per_state : index) {
    w.len(per_state.size());
    for (const auto& [terminal, cell] : per_state) {
      w.u32(terminal);
      write_record(w, cell);
    }
  }
}

void write_record(RecordWriter& w, const GLRTable& t) {
  write_action_rows(w, t.action);
  write_goto_rows(w, t.goto_rows);
  w.u32(t.num_states);
  w.u32(t.num_terminals);
  w.u32(t.num_rules);
  grammar::write_rule_list(w, t.rules);
  write_meta_head(w, t);
  w.len(t.advance.size());
  for (const BitSet& row : t.advance) lexer::write_record(w, row);
  write_meta_tail(w, t);
}

std::vector<uint8_t> glr_table_record_bytes(const GLRTable& table) {
  std::vector<uint8_t> out;
  RecordWriter w(out);
  write_record(w, table);
  return out;
}

// ----------------------------------------------------------------- reading

Action read_action(RecordReader& r) {
  switch (static_cast<ActionKind>(r.variant(8))) {
    case ActionKind::Shift: {
      const uint32_t target = r.u32();
      return Action::shift(target, r.boolean());
    }
    case ActionKind::StackShifts:
      return action::StackShifts{read_list<StackShift>(r, 12, [&] {
        StackShift s;
        s.pop = r.u32();
        s.pushes = read_u32s(r);
        return s;
      })};
    case ActionKind::GuardedStackShifts:
      return action::GuardedStackShifts{read_list<GuardedStackShift>(r, 28, [&] {
        GuardedStackShift s;
        s.guards = read_list<StackShiftGuard>(r, 12, [&] {
          StackShiftGuard g;
          g.pop = r.u32();
          g.states = read_u32s(r);
          return g;
        });
        s.pop = r.u32();
        s.pushes = read_u32s(r);
        return s;
      })};
    case ActionKind::Reduce: {
      const uint32_t nonterminal = r.u32();
      return Action::reduce(nonterminal, r.u32());
    }
    case ActionKind::Split: {
      action::Split s;
      if (r.tag()) s.shift = read_shift_target(r);
      s.reduces = read_list<ReduceEntry>(r, 8, [&] {
        ReduceEntry e;
        e.nonterminal = r.u32();
        e.pop = r.u32();
        return e;
      });
      s.accept = r.boolean();
      return s;
    }
    case ActionKind::Accept:
      return Action::accept();
    case ActionKind::ReplaceShifts:
      return Action::replace_shifts(read_u32s(r));
    case ActionKind::Skip:
      return Action::skip();
  }
  return Action::accept();  // not reached: variant(8) bounds the index
}

ActionRow read_action_row(RecordReader& r) {
  switch (r.variant(3)) {
    case 0:
      return ActionRow(read_sparse<Action>(r, 8, [&] { return read_action(r); }));
    case 1: {
      DefaultActions d;
      d.default_action = read_action(r);
      d.exceptions = read_sparse<std::optional<Action>>(r, 5, [&]() -> std::optional<Action> {
        if (!r.tag()) return std::nullopt;
        return read_action(r);
      });
      d.num_terminals = r.u32();
      return ActionRow(std::move(d));
    }
    default: {
      IndexedActions d;
      d.slots = r.bytes();
      d.eof_slot = r.u8();
      d.entries = read_list<std::pair<uint32_t, Action>>(r, 8, [&] {
        const uint32_t terminal = r.u32();
        return std::pair<uint32_t, Action>(terminal, read_action(r));
      });
      // Lookups index the entries by slot without a check; a stored row
      // whose slots name entries it does not hold is refused here.
      const size_t n = d.entries.size();
      for (uint8_t slot : d.slots)
        if (slot != ActionRow::kNoSlot && slot >= n)
          util::fail_invalid_value("indexed action row slot " + std::to_string(slot),
                                   "a slot below the entry count");
      if (d.eof_slot != ActionRow::kNoSlot && d.eof_slot >= n)
        util::fail_invalid_value("indexed action row slot " + std::to_string(d.eof_slot),
                                 "a slot below the entry count");
      return ActionRow(std::move(d));
    }
  }
}

GotoRow read_goto_row(RecordReader& r) {
  return read_sparse<ShiftTarget>(r, 9, [&] { return read_shift_target(r); });
}

DirectRegularWideFrontierDescriptor read_frontier(RecordReader& r) {
  DirectRegularWideFrontierDescriptor d;
  d.source_state = r.u32();
  d.terminal = r.u32();
  d.target_states = read_u32s(r);
  return d;
}

GuardedShiftCellIndex read_guarded_shift_cell_index(RecordReader& r) {
  GuardedShiftCellIndex index;
  index.guard_pops = read_u32s(r);
  const uint64_t n = r.len();
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t depth = r.u32();
    const uint32_t state = r.u32();
    index.by_guard_key.insert_or_assign({depth, state}, read_u32s(r));
  }
  index.guard_counts = read_list<uint16_t>(r, 2, [&] { return r.u16(); });
  index.unguarded_indices = read_u32s(r);
  return index;
}

std::vector<ActionRow> read_action_rows(RecordReader& r) {
  return read_list<ActionRow>(r, 16, [&] { return read_action_row(r); });
}

std::vector<GotoRow> read_goto_rows(RecordReader& r) {
  return read_list<GotoRow>(r, 8, [&] { return read_goto_row(r); });
}

std::vector<DirectRegularWideFrontierDescriptor> read_frontiers(RecordReader& r) {
  return read_list<DirectRegularWideFrontierDescriptor>(r, 16, [&] { return read_frontier(r); });
}

std::vector<std::map<uint32_t, GuardedShiftCellIndex>> read_guarded_shift_index(RecordReader& r) {
  return read_list<std::map<uint32_t, GuardedShiftCellIndex>>(r, 8, [&] {
    std::map<uint32_t, GuardedShiftCellIndex> per_state;
    const uint64_t n = r.len();
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t terminal = r.u32();
      per_state.insert_or_assign(terminal, read_guarded_shift_cell_index(r));
    }
    return per_state;
  });
}

GlrTableConstruction read_construction(RecordReader& r) {
  return static_cast<GlrTableConstruction>(r.variant(3));
}

AdmissionPolicy read_admission_policy(RecordReader& r) {
  return static_cast<AdmissionPolicy>(r.variant(2));
}

GLRTable read_glr_table(RecordReader& r) {
  GLRTable t;
  t.action = read_action_rows(r);
  t.goto_rows = read_goto_rows(r);
  t.num_states = r.u32();
  t.num_terminals = r.u32();
  t.num_rules = r.u32();
  t.rules = grammar::read_rule_list(r);
  t.nonterminal_display_names = read_list<std::string>(r, 8, [&] { return r.str(); });
  t.construction = read_construction(r);
  t.admission_policy = read_admission_policy(r);
  t.advance = read_list<BitSet>(r, 16, [&] { return lexer::read_bit_set(r); });
  const uint64_t forwarded = r.len();
  for (uint64_t i = 0; i < forwarded; ++i) {
    const uint32_t state = r.u32();
    t.forwarded_shifts.insert({state, r.u32()});
  }
  for (auto* set : {&t.control_terminals, &t.skip_terminals}) {
    const uint64_t n = r.len();
    for (uint64_t i = 0; i < n; ++i) set->insert(r.u32());
  }
  t.direct_regular_wide_frontiers = read_frontiers(r);
  return t;
}

Result<GLRTable> decode_glr_table_record(std::span<const uint8_t> bytes) {
  return util::read_record(bytes, [](RecordReader& r) { return read_glr_table(r); });
}

}  // namespace zorvane::glr

#include "zorvane/grammar/model/grammar_def_record.hpp"

#include <fmt/format.h>

namespace zorvane::grammar {

namespace {

void write_rule(util::RecordWriter& w, const Rule& rule) {
  w.u32(rule.lhs);
  w.len(rule.rhs.size());
  for (const Symbol& s : rule.rhs) {
    w.variant(static_cast<uint32_t>(s.kind));
    w.u32(s.id);
  }
}

Rule read_rule(util::RecordReader& r) {
  Rule rule;
  rule.lhs = r.u32();
  uint64_t n = r.len();
  rule.rhs.reserve(util::RecordReader::reserve_hint(n, sizeof(Symbol)));
  for (uint64_t i = 0; i < n; ++i) {
    auto kind = static_cast<SymbolKind>(r.variant(2));
    rule.rhs.push_back(Symbol{kind, r.u32()});
  }
  return rule;
}

std::vector<uint32_t> read_ids(util::RecordReader& r) {
  uint64_t n = r.len();
  std::vector<uint32_t> ids;
  ids.reserve(util::RecordReader::reserve_hint(n, sizeof(uint32_t)));
  for (uint64_t i = 0; i < n; ++i) ids.push_back(r.u32());
  return ids;
}

void write_ids(util::RecordWriter& w, const std::vector<uint32_t>& ids) {
  w.len(ids.size());
  for (uint32_t id : ids) w.u32(id);
}

DirectRegularState read_state(util::RecordReader& r) {
  DirectRegularState s;
  s.is_accepting = r.boolean();
  uint64_t m = r.len();
  for (uint64_t i = 0; i < m; ++i) {
    TerminalId terminal = r.u32();
    // A repeated terminal keeps the later target list.
    s.transitions[terminal] = read_ids(r);
  }
  s.epsilons = read_ids(r);
  return s;
}

// Finds the first state index at or past the state count.
std::optional<uint32_t> first_bad_state(const DirectRegularAutomaton& a) {
  const uint64_t n = a.states.size();
  for (const DirectRegularState& s : a.states) {
    for (const auto& [terminal, targets] : s.transitions) {
      for (uint32_t t : targets) {
        if (t >= n) return t;
      }
    }
    for (uint32_t t : s.epsilons) {
      if (t >= n) return t;
    }
  }
  for (uint32_t t : a.start_states) {
    if (t >= n) return t;
  }
  return std::nullopt;
}

std::string bad_state_message(uint32_t index, size_t count) {
  return fmt::format("invalid value: integer `{}`, expected a state index below {}", index, count);
}

}  // namespace

uint64_t rule_list_record_size(std::span<const Rule> rules) {
  uint64_t size = 8;
  for (const Rule& rule : rules) size += 12 + 8 * uint64_t{rule.rhs.size()};
  return size;
}

uint64_t direct_regular_automaton_record_size(const DirectRegularAutomaton& a) {
  uint64_t size = 1 + 8;
  for (const DirectRegularState& s : a.states) {
    size += 1 + 8;
    for (const auto& [terminal, targets] : s.transitions) size += 4 + 8 + 4 * uint64_t{targets.size()};
    size += 8 + 4 * uint64_t{s.epsilons.size()};
  }
  return size + 8 + 4 * uint64_t{a.start_states.size()};
}

void write_rule_list(util::RecordWriter& w, std::span<const Rule> rules) {
  w.len(rules.size());
  for (const Rule& rule : rules) write_rule(w, rule);
}

std::vector<uint8_t> rule_list_bytes(std::span<const Rule> rules) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(rule_list_record_size(rules)));
  util::RecordWriter w(out);
  write_rule_list(w, rules);
  return out;
}

void write_optional_rule(util::RecordWriter& w, const std::optional<Rule>& rule) {
  w.tag(rule.has_value());
  if (rule) write_rule(w, *rule);
}

void write_optional_direct_regular_automaton(util::RecordWriter& w,
                                             const std::optional<DirectRegularAutomaton>& a) {
  w.tag(a.has_value());
  if (!a) return;
  w.len(a->states.size());
  for (const DirectRegularState& s : a->states) {
    w.boolean(s.is_accepting);
    w.len(s.transitions.size());
    for (const auto& [terminal, targets] : s.transitions) {
      w.u32(terminal);
      write_ids(w, targets);
    }
    write_ids(w, s.epsilons);
  }
  write_ids(w, a->start_states);
}

std::vector<Rule> read_rule_list(util::RecordReader& r) {
  uint64_t n = r.len();
  std::vector<Rule> rules;
  rules.reserve(util::RecordReader::reserve_hint(n, sizeof(Rule)));
  for (uint64_t i = 0; i < n; ++i) rules.push_back(read_rule(r));
  return rules;
}

std::optional<Rule> read_optional_rule(util::RecordReader& r) {
  if (!r.tag()) return std::nullopt;
  return read_rule(r);
}

std::optional<DirectRegularAutomaton> read_optional_direct_regular_automaton(
    util::RecordReader& r) {
  if (!r.tag()) return std::nullopt;
  DirectRegularAutomaton a;
  uint64_t n = r.len();
  a.states.reserve(util::RecordReader::reserve_hint(n, sizeof(DirectRegularState)));
  for (uint64_t i = 0; i < n; ++i) a.states.push_back(read_state(r));
  a.start_states = read_ids(r);
  // Saved bytes are outside input: a state index that points nowhere would
  // send every consumer of the automaton out of bounds, so refuse it here.
  if (auto bad = first_bad_state(a)) util::fail_decode(bad_state_message(*bad, a.states.size()));
  return a;
}

Result<std::vector<Rule>> decode_rule_list(std::span<const uint8_t> bytes) {
  return util::read_record(bytes, [](util::RecordReader& r) { return read_rule_list(r); });
}

Result<std::optional<DirectRegularAutomaton>> decode_optional_direct_regular_automaton(
    std::span<const uint8_t> bytes) {
  return util::read_record(
      bytes, [](util::RecordReader& r) { return read_optional_direct_regular_automaton(r); });
}

Result<void> check_direct_regular_automaton(const DirectRegularAutomaton& a) {
  if (auto bad = first_bad_state(a)) {
    return std::unexpected(Error::serialization(bad_state_message(*bad, a.states.size())));
  }
  return {};
}

Result<void> check_rule_ids(std::span<const Rule> rules, uint32_t terminal_count,
                            uint32_t nonterminal_count) {
  auto fail = [](uint32_t id, std::string_view what, uint32_t bound) -> Result<void> {
    return std::unexpected(Error::serialization(
        fmt::format("invalid value: integer `{}`, expected a {} id below {}", id, what, bound)));
  };
  for (const Rule& rule : rules) {
    if (rule.lhs >= nonterminal_count) return fail(rule.lhs, "nonterminal", nonterminal_count);
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal() && s.id >= terminal_count) return fail(s.id, "terminal", terminal_count);
      if (s.is_nonterminal() && s.id >= nonterminal_count) {
        return fail(s.id, "nonterminal", nonterminal_count);
      }
    }
  }
  return {};
}

}  // namespace zorvane::grammar

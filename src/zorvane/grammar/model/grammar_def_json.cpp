#include "zorvane/grammar/model/grammar_def_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "zorvane/lexer/ast/expr_record.hpp"
#include "zorvane/util/numeric_text.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar {

namespace {

using util::JsonPos;
using util::JsonValue;

// ---- Reading ------------------------------------------------------------

// Reads a record in object or array form, visiting field values in document
// order (`read(k, value)`), so the first failure is the first in the text.
// Object form: a repeated field fails at its second key, unknown keys are
// skipped, and after the closing brace the first required field missing (in
// declaration order) fails. Array form: the values in declaration order; an
// array shorter than `required` fields fails with "invalid length", one
// longer than all fields with "trailing characters".
void read_struct(const JsonValue& v, std::string_view name,
                 std::span<const std::string_view> fields, size_t required,
                 const std::function<void(size_t, const JsonValue&)>& read) {
  if (v.is_array()) {
    const auto& items = v.items();
    for (size_t k = 0; k < items.size(); ++k) {
      if (k >= fields.size()) util::json_fail(items[k], "trailing characters");
      read(k, items[k]);
    }
    if (items.size() < required) {
      const size_t n = fields.size();
      util::json_invalid_length(v, items.size(),
                                fmt::format("{} with {} element{}", name, n, n == 1 ? "" : "s"));
    }
    return;
  }
  if (!v.is_object()) util::json_invalid_type(v, name);
  std::vector<bool> seen(fields.size(), false);
  for (const util::JsonMember& m : v.members()) {
    auto it = std::find(fields.begin(), fields.end(), m.key);
    if (it == fields.end()) continue;
    const size_t k = static_cast<size_t>(it - fields.begin());
    if (seen[k]) util::json_duplicate_field(m.key_pos, fields[k]);
    seen[k] = true;
    read(k, m.value);
  }
  for (size_t k = 0; k < required; ++k) {
    if (!seen[k]) util::json_missing_field(v, fields[k]);
  }
}

// Length of the JSON number at the start of `s` (0 when none starts
// there); `complete` is false when the number breaks off ("1.", "-", "1e").
size_t scan_number(std::string_view s, bool& complete) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  complete = false;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
    // A leading zero followed by a digit is not a number.
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return i;
  } else if (!digits()) {
    return i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return i;
  }
  complete = true;
  return i;
}

// A u32 map key: the text inside the quotes must be one JSON number, read
// with the same rules and texts as a number value.
uint32_t read_u32_key(const util::JsonMember& m) {
  const std::string& key = m.key;
  if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9'))) {
    util::json_fail_at(m.key_pos, "invalid value: expected key to be a number in quotes");
  }
  bool complete = false;
  const size_t end = scan_number(key, complete);
  if (!complete) util::json_fail_at(m.key_pos, "invalid number");
  if (end != key.size()) util::json_fail_at(m.key_pos, "expected `\"`");
  auto parsed = util::parse_json(key);
  if (!parsed) util::json_fail_at(m.key_pos, parsed.error().message);
  // Report range and kind failures at the key.
  try {
    return util::json_u32(*parsed);
  } catch (util::JsonFail& e) {
    e.pos = m.key_pos;
    throw;
  }
}

template <class V, class F>
std::map<uint32_t, V> read_u32_map(const JsonValue& v, F&& read_value) {
  std::map<uint32_t, V> out;
  for (const util::JsonMember& m : util::json_map(v)) {
    uint32_t key = read_u32_key(m);
    out[key] = read_value(m.value);  // a repeated key: the later value wins
  }
  return out;
}

struct Reference {
  uint32_t id;
  JsonPos pos;
};

// What the reader saw that points elsewhere in the record; checked once the
// whole record has been read.
struct References {
  std::vector<Reference> terminals;      // Terminal symbols, ignore_terminal, transitions
  std::vector<Reference> nonterminals;   // lhs and Nonterminal symbols
  std::vector<Reference> terminal_defs;  // ids in the terminal table
  std::vector<Reference> states;         // automaton targets, epsilons, start states
  std::optional<Reference> start;
};

Symbol read_symbol(const JsonValue& v, References& refs) {
  static constexpr std::string_view kVariants[] = {"Terminal", "Nonterminal"};
  util::JsonVariant var = util::json_enum(v, kVariants);
  const JsonValue& payload = util::json_newtype_variant(var);
  Symbol s{static_cast<SymbolKind>(var.index), util::json_u32(payload)};
  (s.is_terminal() ? refs.terminals : refs.nonterminals).push_back({s.id, payload.pos()});
  return s;
}

Rule read_rule(const JsonValue& v, References& refs) {
  static constexpr std::string_view kFields[] = {"lhs", "rhs"};
  Rule rule;
  read_struct(v, "struct Rule", kFields, 2, [&](size_t k, const JsonValue& f) {
    if (k == 0) {
      rule.lhs = util::json_u32(f);
      refs.nonterminals.push_back({rule.lhs, f.pos()});
    } else {
      rule.rhs = util::json_vec(f, [&](const JsonValue& s) { return read_symbol(s, refs); });
    }
  });
  return rule;
}

Terminal read_terminal(const JsonValue& v, References& refs) {
  static constexpr std::string_view kVariants[] = {"Literal", "Pattern", "Expr", "SpecialToken"};
  util::JsonVariant var = util::json_enum(v, kVariants);
  const JsonValue& payload = util::json_struct_variant(var);
  auto read_id = [&](const JsonValue& f) {
    uint32_t id = util::json_u32(f);
    refs.terminal_defs.push_back({id, f.pos()});
    return id;
  };
  switch (static_cast<TerminalKind>(var.index)) {
    case TerminalKind::Literal: {
      static constexpr std::string_view kFields[] = {"id", "bytes"};
      Terminal::Literal t;
      read_struct(payload, "struct variant Terminal::Literal", kFields, 2,
                  [&](size_t k, const JsonValue& f) {
                    if (k == 0) t.id = read_id(f);
                    else t.bytes = util::json_vec(f, util::json_u8);
                  });
      return {std::move(t)};
    }
    case TerminalKind::Pattern: {
      static constexpr std::string_view kFields[] = {"id", "pattern", "utf8"};
      Terminal::Pattern t;
      read_struct(payload, "struct variant Terminal::Pattern", kFields, 3,
                  [&](size_t k, const JsonValue& f) {
                    if (k == 0) t.id = read_id(f);
                    else if (k == 1) t.pattern = util::json_string(f);
                    else t.utf8 = util::json_bool(f);
                  });
      return {std::move(t)};
    }
    case TerminalKind::Expr: {
      static constexpr std::string_view kFields[] = {"id", "expr"};
      Terminal::Expr t;
      read_struct(payload, "struct variant Terminal::Expr", kFields, 2,
                  [&](size_t k, const JsonValue& f) {
                    if (k == 0) t.id = read_id(f);
                    else t.expr = lexer::expr_from_json_value(f);
                  });
      return {std::move(t)};
    }
    case TerminalKind::SpecialToken:
      break;
  }
  static constexpr std::string_view kFields[] = {"id", "token_id"};
  Terminal::SpecialToken t;
  read_struct(payload, "struct variant Terminal::SpecialToken", kFields, 2,
              [&](size_t k, const JsonValue& f) {
                if (k == 0) t.id = read_id(f);
                else t.token_id = util::json_u32(f);
              });
  return {t};
}

std::vector<uint32_t> read_states(const JsonValue& v, References& refs) {
  return util::json_vec(v, [&](const JsonValue& s) {
    uint32_t id = util::json_u32(s);
    refs.states.push_back({id, s.pos()});
    return id;
  });
}

DirectRegularState read_state(const JsonValue& v, References& refs) {
  static constexpr std::string_view kFields[] = {"is_accepting", "transitions", "epsilons"};
  DirectRegularState s;
  read_struct(v, "struct DirectRegularState", kFields, 3, [&](size_t k, const JsonValue& f) {
    if (k == 0) {
      s.is_accepting = util::json_bool(f);
    } else if (k == 1) {
      s.transitions.clear();
      for (const util::JsonMember& m : util::json_map(f)) {
        uint32_t terminal = read_u32_key(m);
        refs.terminals.push_back({terminal, m.key_pos});
        s.transitions[terminal] = read_states(m.value, refs);
      }
    } else {
      s.epsilons = read_states(f, refs);
    }
  });
  return s;
}

DirectRegularAutomaton read_automaton(const JsonValue& v, References& refs) {
  static constexpr std::string_view kFields[] = {"states", "start_states"};
  DirectRegularAutomaton a;
  read_struct(v, "struct DirectRegularAutomaton", kFields, 2, [&](size_t k, const JsonValue& f) {
    if (k == 0) a.states = util::json_vec(f, [&](const JsonValue& s) { return read_state(s, refs); });
    else a.start_states = read_states(f, refs);
  });
  return a;
}

[[noreturn]] void fail_reference(const Reference& r, std::string_view expected) {
  util::json_fail_at(r.pos, fmt::format("invalid value: integer `{}`, expected {}", r.id, expected));
}

bool before(const JsonPos& a, const JsonPos& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Refuses ids and state indices that point nowhere. The flat grammar's
// consumers index tables by them, so a hostile document must not get past
// the reader with one. The first offender in the text is reported.
void check_references(const GrammarDef& def, const References& refs) {
  std::optional<std::pair<Reference, std::string>> first;
  auto offend = [&](const Reference& r, std::string expected) {
    if (!first || before(r.pos, first->first.pos)) first.emplace(r, std::move(expected));
  };
  std::vector<uint32_t> ids;
  ids.reserve(def.terminals.size());
  for (const Terminal& t : def.terminals) ids.push_back(t.id());
  std::sort(ids.begin(), ids.end());
  for (const Reference& r : refs.terminal_defs) {
    if (r.id == kEndOfInputTerminal) {
      offend(r, fmt::format("a terminal id below {}", kEndOfInputTerminal));
    }
  }
  for (const Reference& r : refs.terminals) {
    if (!std::binary_search(ids.begin(), ids.end(), r.id)) {
      offend(r, "the id of a terminal in `terminals`");
    }
  }
  for (const Reference& r : refs.nonterminals) {
    if (r.id == 0xFFFFFFFFu) offend(r, "a nonterminal id below 4294967295");
  }
  if (refs.start && !def.rules.empty() && def.start >= def.num_nonterminals()) {
    offend(*refs.start, fmt::format("a nonterminal id below {}", def.num_nonterminals()));
  }
  const size_t state_count =
      def.direct_regular_automaton ? def.direct_regular_automaton->states.size() : 0;
  for (const Reference& r : refs.states) {
    if (r.id >= state_count) offend(r, fmt::format("a state index below {}", state_count));
  }
  if (first) fail_reference(first->first, first->second);
}

constexpr std::string_view kGrammarDefFields[] = {"rules",
                                                   "start",
                                                   "terminals",
                                                   "nonterminal_names",
                                                   "terminal_names",
                                                   "ignore_terminal",
                                                   "lexer_partitions",
                                                   "residual_isolation_classes",
                                                   "requires_global_terminal_observation",
                                                   "direct_regular_automaton"};

// ---- Writing ------------------------------------------------------------

struct WriteFail {
  std::string message;
};

void put_string(std::string& out, std::string_view s) {
  if (!util::is_valid_utf8(s)) throw WriteFail{"string is not valid UTF-8"};
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class T, class F>
void put_list(std::string& out, const std::vector<T>& items, F&& put) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    put(items[i]);
  }
  out += ']';
}

void put_ids(std::string& out, const std::vector<uint32_t>& ids) {
  put_list(out, ids, [&](uint32_t id) { out += fmt::format("{}", id); });
}

template <class V, class F>
void put_u32_map(std::string& out, const std::map<uint32_t, V>& m, F&& put_value) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("\"{}\":", k);
    put_value(v);
  }
  out += '}';
}

// The lexer expression's JSON form (the one its reader accepts). `open` is
// the number of arrays and objects already open around it. What the reader
// could never read back (more than its 127 open levels) is refused, which
// also bounds this recursion.
void put_expr(std::string& out, const lexer::Expr& e, size_t open) {
  using E = lexer::Expr;
  auto enter = [&](size_t levels) {
    if (open + levels > util::kJsonMaxDepth) {
      throw WriteFail{"expression nested too deeply for JSON"};
    }
    return open + levels;
  };
  switch (e.kind()) {
    case lexer::ExprKind::U8Seq:
      enter(2);
      out += "{\"U8Seq\":";
      put_list(out, e.as<E::U8SeqNode>()->bytes, [&](uint8_t b) { out += fmt::format("{}", b); });
      out += '}';
      return;
    case lexer::ExprKind::U8Class: {
      enter(2);
      const auto& set = e.as<E::U8ClassNode>()->set;
      out += "{\"U8Class\":{\"lo\":" + util::u128_text(set.lo()) + ",\"hi\":" + util::u128_text(set.hi()) +
             "}}";
      return;
    }
    case lexer::ExprKind::Dfa:
      throw WriteFail{"a lexer DFA inside a terminal expression has no JSON form"};
    case lexer::ExprKind::Intersect: {
      const size_t inner = enter(2);
      const auto* n = e.as<E::IntersectNode>();
      out += "{\"Intersect\":{\"expr\":";
      put_expr(out, *n->expr, inner);
      out += ",\"intersect\":";
      put_expr(out, *n->intersect, inner);
      out += "}}";
      return;
    }
    case lexer::ExprKind::Seq:
    case lexer::ExprKind::Choice: {
      const size_t inner = enter(2);
      const bool seq = e.kind() == lexer::ExprKind::Seq;
      const auto& items = seq ? e.as<E::SeqNode>()->items : e.as<E::ChoiceNode>()->items;
      out += seq ? "{\"Seq\":" : "{\"Choice\":";
      put_list(out, items, [&](const E& item) { put_expr(out, item, inner); });
      out += '}';
      return;
    }
    case lexer::ExprKind::Exclude: {
      const size_t inner = enter(2);
      const auto* n = e.as<E::ExcludeNode>();
      out += "{\"Exclude\":{\"expr\":";
      put_expr(out, *n->expr, inner);
      out += ",\"exclude\":";
      put_expr(out, *n->exclude, inner);
      out += "}}";
      return;
    }
    case lexer::ExprKind::Repeat: {
      const size_t inner = enter(2);
      const auto* n = e.as<E::RepeatNode>();
      out += "{\"Repeat\":{\"expr\":";
      put_expr(out, *n->expr, inner);
      out += fmt::format(",\"min\":{},\"max\":", n->min);
      out += n->max ? fmt::format("{}", *n->max) : std::string("null");
      out += "}}";
      return;
    }
    case lexer::ExprKind::Shared:
      out += "{\"Shared\":";
      put_expr(out, *e.as<E::SharedNode>()->expr, enter(1));
      out += '}';
      return;
    case lexer::ExprKind::Epsilon:
      out += "\"Epsilon\"";
      return;
  }
}

void put_terminal(std::string& out, const Terminal& t) {
  switch (t.kind()) {
    case TerminalKind::Literal: {
      const auto& l = *t.as<Terminal::Literal>();
      out += fmt::format("{{\"Literal\":{{\"id\":{},\"bytes\":", l.id);
      put_list(out, l.bytes, [&](uint8_t b) { out += fmt::format("{}", b); });
      out += "}}";
      return;
    }
    case TerminalKind::Pattern: {
      const auto& p = *t.as<Terminal::Pattern>();
      out += fmt::format("{{\"Pattern\":{{\"id\":{},\"pattern\":", p.id);
      put_string(out, p.pattern);
      out += fmt::format(",\"utf8\":{}}}}}", p.utf8);
      return;
    }
    case TerminalKind::Expr: {
      const auto& x = *t.as<Terminal::Expr>();
      out += fmt::format("{{\"Expr\":{{\"id\":{},\"expr\":", x.id);
      // The grammar definition, the terminal list, the variant and its
      // payload are four open levels.
      put_expr(out, x.expr, 4);
      out += "}}";
      return;
    }
    case TerminalKind::SpecialToken: {
      const auto& s = *t.as<Terminal::SpecialToken>();
      out += fmt::format("{{\"SpecialToken\":{{\"id\":{},\"token_id\":{}}}}}", s.id, s.token_id);
      return;
    }
  }
}

void put_string_map(std::string& out, const std::map<uint32_t, std::string>& m) {
  put_u32_map(out, m, [&](const std::string& s) { put_string(out, s); });
}

}  // namespace

GrammarDef grammar_def_from_json_value(const JsonValue& v) {
  GrammarDef def;
  References refs;
  read_struct(v, "struct GrammarDef", kGrammarDefFields, 3, [&](size_t k, const JsonValue& f) {
    switch (k) {
      case 0:
        def.rules = util::json_vec(f, [&](const JsonValue& r) { return read_rule(r, refs); });
        break;
      case 1:
        def.start = util::json_u32(f);
        refs.start = Reference{def.start, f.pos()};
        break;
      case 2:
        def.terminals =
            util::json_vec(f, [&](const JsonValue& t) { return read_terminal(t, refs); });
        break;
      case 3:
        def.nonterminal_names = read_u32_map<std::string>(f, util::json_string);
        break;
      case 4:
        def.terminal_names = read_u32_map<std::string>(f, util::json_string);
        break;
      case 5:
        def.ignore_terminal.reset();
        if (const JsonValue* p = util::json_option(f)) {
          def.ignore_terminal = util::json_u32(*p);
          refs.terminals.push_back({*def.ignore_terminal, p->pos()});
        }
        break;
      case 6:
        def.lexer_partitions = read_u32_map<std::string>(f, util::json_string);
        break;
      case 7:
        def.residual_isolation_classes = read_u32_map<uint32_t>(f, util::json_u32);
        break;
      case 8:
        def.requires_global_terminal_observation = util::json_bool(f);
        break;
      case 9:
        def.direct_regular_automaton.reset();
        if (const JsonValue* p = util::json_option(f)) {
          def.direct_regular_automaton = read_automaton(*p, refs);
        }
        break;
    }
  });
  check_references(def, refs);
  return def;
}

std::expected<GrammarDef, util::JsonError> grammar_def_from_json(std::string_view text) {
  return util::read_json(text, grammar_def_from_json_value);
}

Result<std::string> grammar_def_to_json(const GrammarDef& def) {
  std::string out;
  try {
    out += "{\"rules\":";
    put_list(out, def.rules, [&](const Rule& r) {
      out += fmt::format("{{\"lhs\":{},\"rhs\":", r.lhs);
      put_list(out, r.rhs, [&](const Symbol& s) {
        out += fmt::format("{{\"{}\":{}}}", s.is_terminal() ? "Terminal" : "Nonterminal", s.id);
      });
      out += '}';
    });
    out += fmt::format(",\"start\":{},\"terminals\":", def.start);
    put_list(out, def.terminals, [&](const Terminal& t) { put_terminal(out, t); });
    out += ",\"nonterminal_names\":";
    put_string_map(out, def.nonterminal_names);
    out += ",\"terminal_names\":";
    put_string_map(out, def.terminal_names);
    out += ",\"ignore_terminal\":";
    out += def.ignore_terminal ? fmt::format("{}", *def.ignore_terminal) : std::string("null");
    out += ",\"lexer_partitions\":";
    put_string_map(out, def.lexer_partitions);
    out += ",\"residual_isolation_classes\":";
    put_u32_map(out, def.residual_isolation_classes,
                [&](uint32_t c) { out += fmt::format("{}", c); });
    out += fmt::format(",\"requires_global_terminal_observation\":{}",
                       def.requires_global_terminal_observation);
    out += ",\"direct_regular_automaton\":";
    if (!def.direct_regular_automaton) {
      out += "null";
    } else {
      const auto& a = *def.direct_regular_automaton;
      out += "{\"states\":";
      put_list(out, a.states, [&](const DirectRegularState& s) {
        out += fmt::format("{{\"is_accepting\":{},\"transitions\":", s.is_accepting);
        put_u32_map(out, s.transitions, [&](const std::vector<uint32_t>& t) { put_ids(out, t); });
        out += ",\"epsilons\":";
        put_ids(out, s.epsilons);
        out += '}';
      });
      out += ",\"start_states\":";
      put_ids(out, a.start_states);
      out += '}';
    }
    out += '}';
  } catch (WriteFail& e) {
    return std::unexpected(Error::serialization(std::move(e.message)));
  }
  return out;
}

}  // namespace zorvane::grammar

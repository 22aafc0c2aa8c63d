// Common-atom families (terminals made of one repeated atom with at most one
// literal byte before and after) and the atom-star trace machine.
#include <algorithm>
#include <unordered_map>

#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"

namespace zorvane::terminal_dwa::equivalence::common_atom {

using lexer::Expr;

namespace {

const Expr& unwrap(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* shared = cur->as<Expr::SharedNode>()) cur = shared->expr.get();
  return *cur;
}

void collect_outer_repeat_atoms(const Expr& expr, std::unordered_map<Expr, uint64_t>& counts,
                                std::vector<Expr>& order) {
  const Expr& e = unwrap(expr);
  if (const auto* seq = e.as<Expr::SeqNode>()) {
    for (const Expr& child : seq->items) collect_outer_repeat_atoms(child, counts, order);
  } else if (const auto* rep = e.as<Expr::RepeatNode>()) {
    const Expr& body = unwrap(*rep->expr);
    auto [it, inserted] = counts.try_emplace(body.clone(), 0);
    if (inserted) order.push_back(body.clone());
    ++it->second;
  }
}

// The atom piece of a child: the atom itself, or a repetition of it.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> atom_piece(const Expr& child, const Expr& atom) {
  if (child == atom) return std::pair<uint64_t, std::optional<uint64_t>>{1, 1};
  if (const auto* rep = child.as<Expr::RepeatNode>()) {
    if (unwrap(*rep->expr) == atom) return std::pair<uint64_t, std::optional<uint64_t>>{rep->min, rep->max};
  }
  return std::nullopt;
}

bool nullable_or_self_extending(const lexer::Tokenizer& tok) {
  if (tok.state_finalizers(0).contains(0)) return true;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    if (tok.state_finalizers(s).contains(0) && tok.possible_future_terminals(s).contains(0)) return true;
  }
  return false;
}

lexer::Tokenizer compile_one(const Expr& e) {
  std::vector<Expr> list;
  list.push_back(e.clone());
  lexer::Regex regex = lexer::build_regex_monolithic(list);
  auto exprs = std::make_shared<const std::vector<Expr>>(std::move(list));
  return std::move(regex).into_tokenizer(1, exprs);
}

}  // namespace

std::optional<TerminalShape> terminal_shape(uint32_t terminal, const Expr& expr, const Expr& atom) {
  const Expr& r = unwrap(expr);
  TerminalShape shape;
  shape.terminal = terminal;
  if (r == atom) {
    shape.min = 1;
    shape.max = 1;
    return shape;
  }
  if (const auto* rep = r.as<Expr::RepeatNode>()) {
    if (unwrap(*rep->expr) == atom) {
      shape.min = rep->min;
      shape.max = rep->max;
      return shape;
    }
    return std::nullopt;
  }
  const auto* seq = r.as<Expr::SeqNode>();
  if (seq == nullptr) return std::nullopt;
  std::vector<uint8_t> before, after;
  bool found = false;
  for (const Expr& raw_child : seq->items) {
    const Expr& child = unwrap(raw_child);
    if (auto piece = atom_piece(child, atom)) {
      if (found) return std::nullopt;
      found = true;
      shape.min = piece->first;
      shape.max = piece->second;
      continue;
    }
    if (const auto* lit = child.as<Expr::U8SeqNode>()) {
      auto& buf = found ? after : before;
      buf.insert(buf.end(), lit->bytes.begin(), lit->bytes.end());
      if (buf.size() > 1) return std::nullopt;
      continue;
    }
    if (child.kind() == lexer::ExprKind::Epsilon) continue;
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  if (!before.empty()) shape.prefix = before[0];
  if (!after.empty()) shape.suffix = after[0];
  return shape;
}

std::optional<CommonAtomFamily> find_common_atom_family(std::span<const std::pair<uint32_t, Expr>> terminals) {
  std::unordered_map<Expr, uint64_t> counts;
  std::vector<Expr> order;
  for (const auto& [id, expr] : terminals) collect_outer_repeat_atoms(expr, counts, order);
  std::vector<std::pair<uint64_t, size_t>> ranked;  // (count, first-seen index)
  ranked.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) ranked.emplace_back(counts.at(order[i]), i);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [count, idx] : ranked) {
    if (count < 2) return std::nullopt;
    const Expr& atom = order[idx];
    std::vector<TerminalShape> shapes;
    bool all = true;
    for (const auto& [id, expr] : terminals) {
      auto shape = terminal_shape(id, expr, atom);
      if (!shape) {
        all = false;
        break;
      }
      shapes.push_back(*shape);
    }
    if (all) return CommonAtomFamily{atom.clone(), std::move(shapes)};
  }
  return std::nullopt;
}

std::optional<TraceMachine> build_trace_machine(Expr atom, std::vector<TerminalShape> shapes) {
  {
    const lexer::Tokenizer alone = compile_one(atom);
    if (alone.has_epsilon_transitions() || nullable_or_self_extending(alone)) return std::nullopt;
  }
  for (const auto& s : shapes) {
    if (!s.max) return std::nullopt;
  }
  auto star = std::make_shared<lexer::Tokenizer>(compile_one(Expr::repeat(atom.clone(), 0, std::nullopt)));
  const uint32_t n = star->num_states();
  if (star->has_epsilon_transitions() || n > 64) return std::nullopt;
  for (uint32_t s = 0; s < n; ++s) {
    if (star->state_finalizers(s).contains(0) != (s == 0)) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  TraceMachine m;
  m.num_states = n;
  m.table.assign(size_t{n} * 256, kNoTransition);
  for (uint32_t s = 0; s < n; ++s) {
    for (int b = 0; b < 256; ++b) {
      if (auto t = star->step(s, static_cast<uint8_t>(b))) {
        // Runs index the table by state; an id outside it cannot be followed.
        if (*t >= n) return std::nullopt;
        m.table[size_t{s} * 256 + b] = *t;
      }
    }
  }
  for (const auto& s : shapes) {
    if (s.prefix) m.prefix_bytes.push_back(*s.prefix);
  }
  std::sort(m.prefix_bytes.begin(), m.prefix_bytes.end());
  m.prefix_bytes.erase(std::unique(m.prefix_bytes.begin(), m.prefix_bytes.end()), m.prefix_bytes.end());
  m.prefix_may_end.assign(m.prefix_bytes.size(), 0);
  for (const auto& s : shapes) {
    if (!s.prefix || s.suffix || s.min != 0) continue;
    const auto k = std::lower_bound(m.prefix_bytes.begin(), m.prefix_bytes.end(), *s.prefix) - m.prefix_bytes.begin();
    m.prefix_may_end[static_cast<size_t>(k)] = 1;
  }
  std::vector<uint8_t> suffixes;
  for (const auto& s : shapes) {
    if (s.suffix) suffixes.push_back(*s.suffix);
  }
  std::sort(suffixes.begin(), suffixes.end());
  suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
  m.suffix_slots.fill(kNoSuffixSlot);
  for (size_t j = 0; j < suffixes.size(); ++j) {
    // A suffix byte must end the atom run, not continue it.
    if (m.step(0, suffixes[j]) != kNoTransition) return std::nullopt;
    m.suffix_slots[suffixes[j]] = static_cast<uint16_t>(j);
  }
  m.tokenizer = std::move(star);
  m.shapes = std::move(shapes);
  m.root_state = 0;
  return m;
}

}  // namespace zorvane::terminal_dwa::equivalence::common_atom

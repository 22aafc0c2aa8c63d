#include "zorvane/runtime/commit/actionable_terminals.hpp"

#include <span>

#include "zorvane/glr/parser/advance_modes.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::commit {

std::optional<ActionableTerminals> ActionableTerminals::from_gss(const Constraint& constraint,
                                                                 const ParserGss& gss) {
  (void)constraint;  // direct-regular and segmented runtimes do not exist in this build
  const auto& root = *gss.root();
  if (auto single = glr::upper_single_child_key<glr::TerminalsDisallowed>(root)) {
    ActionableTerminals a;
    a.kind = Kind::kSingleTop;
    a.single_top = *single;
    return a;
  }
  std::vector<uint32_t> keys = glr::upper_children_keys<glr::TerminalsDisallowed>(root);
  if (keys.empty()) return std::nullopt;
  ActionableTerminals a;
  a.kind = Kind::kTopStates;
  a.top_states = std::move(keys);
  return a;
}

namespace {

// Whether row `state` of per-state terminal rows (bit `terminal_count` is the
// end of input, terminal 0xFFFFFFFF) holds `terminal`.
bool row_holds(std::span<const lexer::BitSet> rows, uint32_t terminal_count, uint32_t state, uint32_t terminal) {
  uint64_t column = terminal;
  if (terminal == 0xFFFFFFFFu) {
    column = terminal_count;
  } else if (terminal >= terminal_count) {
    return false;
  }
  return state < rows.size() && rows[state].contains(column);
}

}  // namespace

bool state_acts_on(const Constraint& constraint, uint32_t state, uint32_t terminal) {
  // A template parser answers from its per-state rows; a composed one lets
  // every state in range act.
  if (const auto* parser = constraint.template_parser.get()) {
    if (parser->composition) return state < parser->state_count;
    return row_holds(parser->possible, parser->terminal_count, state, terminal);
  }
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.advance.empty() && table.advance.size() == table.num_states) {
    return row_holds(table.advance, table.num_terminals, state, terminal);
  }
  if (state >= table.action.size()) return false;
  return glr::action_of(table, state, terminal) != nullptr;
}

bool is_actionable_terminal(const std::optional<ActionableTerminals>& actionable,
                            const Constraint& constraint, uint32_t terminal) {
  if (!actionable) return true;
  if (actionable->kind == ActionableTerminals::Kind::kSingleTop) {
    return state_acts_on(constraint, actionable->single_top, terminal);
  }
  for (uint32_t s : actionable->top_states) {
    if (state_acts_on(constraint, s, terminal)) return true;
  }
  return false;
}

namespace {

bool classify(const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
              uint32_t terminal, bool& ignored) {
  ignored = constraint.ignore_terminal && *constraint.ignore_terminal == terminal;
  return ignored || is_actionable_terminal(actionable, constraint, terminal);
}

}  // namespace

std::vector<NormalizedMatch> collect_unique_actionable_matches(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    std::span<const lexer::TokenizerMatch> matches,
    std::set<std::pair<uint64_t, uint32_t>>* shared_set) {
  std::vector<NormalizedMatch> out;
  std::set<std::pair<uint64_t, uint32_t>> local;
  std::set<std::pair<uint64_t, uint32_t>>* set = nullptr;
  if (matches.size() > 16) {
    set = shared_set != nullptr ? shared_set : &local;
    set->clear();
  }
  for (const lexer::TokenizerMatch& m : matches) {
    bool ignored = false;
    if (!classify(constraint, actionable, m.id, ignored)) continue;
    if (set != nullptr) {
      if (!set->emplace(m.width, m.id).second) continue;
    } else {
      bool dup = false;
      for (const NormalizedMatch& o : out) dup = dup || (o.length == m.width && o.terminal == m.id);
      if (dup) continue;
    }
    out.push_back(NormalizedMatch{m.width, m.id, ignored});
  }
  return out;
}

std::vector<NormalizedMatch> collect_unique_actionable_reusable_matches(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    std::span<const lexer::TokenizerMatch> matches) {
  std::vector<NormalizedMatch> out;
  for (const lexer::TokenizerMatch& m : matches) {
    bool ignored = false;
    if (classify(constraint, actionable, m.id, ignored)) out.push_back(NormalizedMatch{m.width, m.id, ignored});
  }
  return out;
}

}  // namespace zorvane::runtime::commit

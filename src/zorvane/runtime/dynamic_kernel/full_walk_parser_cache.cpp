#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"

#include <algorithm>
#include <functional>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using ParserGss = glr::LeveledGSS<glr::TerminalsDisallowed>;

// The retained LR table; reading the LR runtime without one is a broken
// invariant.
const glr::GLRTable& lr_table(const Constraint& constraint) {
  const auto& t = constraint.table.table;
  ZORVANE_ASSERT(t != nullptr,
                 "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; "
                 "route this operation through native parser programs");
  return *t;
}

ParserGss with_empty_accumulators(const ParserStacks& stacks) {
  return stacks.apply<glr::TerminalsDisallowed>(
      [](const glr::Unit&) { return glr::TerminalsDisallowed{}; });
}
ParserStacks without_accumulators(const ParserGss& stacks) {
  return stacks.apply<glr::Unit>([](const glr::TerminalsDisallowed&) { return glr::Unit{}; });
}

// Per-state admissible sets are used only when there is one per state.
bool has_state_rows(const glr::GLRTable& t) { return t.advance.size() == t.num_states; }

// The terminal count of whichever backend parses: the template parser's, or
// the retained LR table's.
uint32_t parser_terminal_count(const Constraint& constraint) {
  if (const auto* parser = constraint.template_parser.get()) return parser->terminal_count;
  return lr_table(constraint).num_terminals;
}

// The candidates of a state's admissible row below `terminal_count`, and
// whether they all lie in the state's row of certain admissions (`certain`
// null when that table does not cover the state).
std::pair<BitSet, bool> row_candidates(const BitSet& row, uint32_t terminal_count, const BitSet* certain) {
  BitSet candidates(terminal_count);
  for (uint64_t x : row.iter_ones()) {
    if (x < terminal_count) candidates.set(x);
  }
  bool exact = certain != nullptr;
  if (exact) {
    for (uint64_t x : candidates.iter_ones()) {
      if (!certain->contains(x)) {
        exact = false;
        break;
      }
    }
  }
  return {std::move(candidates), exact};
}

}  // namespace

std::optional<uint32_t> single_top_parser_state(const ParserStacks& stacks) {
  if (!stacks.root()) return std::nullopt;
  return glr::upper_single_child_key<glr::Unit>(*stacks.root());
}

bool parser_state_certainly_rejects(const Constraint& constraint, uint32_t terminal, uint32_t q) {
  if (const auto* parser = constraint.template_parser.get()) {
    // A composed parser carries no per-state rows: only symbols beyond its
    // states are certainly dead.
    if (parser->composition) return q >= parser->state_count;
    const uint32_t te = terminal == kWalkNone ? parser->terminal_count : terminal;
    return q >= parser->possible.size() || !parser->possible[q].contains(te);
  }
  const glr::GLRTable& t = lr_table(constraint);
  if (has_state_rows(t)) {
    uint32_t te;
    if (terminal == kWalkNone) {
      te = t.num_terminals;
    } else if (terminal >= t.num_terminals) {
      return true;
    } else {
      te = terminal;
    }
    return q >= t.advance.size() || !t.advance[q].contains(te);
  }
  if (q >= t.action.size()) return true;
  return t.action[q].get(terminal == kWalkNone ? glr::kEndOfInput : terminal) == nullptr;
}

std::optional<ParserStacks> parser_child(const Constraint& constraint, const ParserStacks& stacks,
                                         uint32_t terminal) {
  if (constraint.ignore_terminal && *constraint.ignore_terminal == terminal) return stacks;
  // The template parser answers through the commit engine's advance (its
  // read-shift program first); no answer is an empty branch.
  if (constraint.template_parser) {
    auto out = commit::advance_parser_stacks_if_possible(constraint, with_empty_accumulators(stacks), terminal);
    if (!out || out->is_empty()) return std::nullopt;
    return without_accumulators(*out);
  }
  // Otherwise the retained LR table advances (this build has no compact
  // segmented or direct-regular runtime). Both roads are the commit engine's
  // advance, so a walk and a commit agree on every step.
  const ParserGss out = commit::advance_parser_stacks(constraint, with_empty_accumulators(stacks), terminal);
  if (out.is_empty()) return std::nullopt;
  return without_accumulators(out);
}

BitSet exact_parser_admission_for_stacks(const Constraint& constraint, const ParserStacks& stacks) {
  return commit::exact_admitted_terminals_for_candidates(constraint, with_empty_accumulators(stacks),
                                                         BitSet::all(parser_terminal_count(constraint)));
}

BitSet parser_admission_with_root_memo(const Constraint& constraint, const ParserStacks& stacks,
                                       const RootAdmissionMemo* memo) {
  if (memo == nullptr || memo->constraint != &constraint ||
      memo->stacks.root().get() != stacks.root().get()) {
    return exact_parser_admission_for_stacks(constraint, stacks);
  }
  const BitSet& set =
      memo->admitted.get_or_init([&] { return exact_parser_admission_for_stacks(constraint, stacks); });
  static const bool kAssert = util::switches::assert_root_admission_memo();
  if (kAssert) {
    const BitSet exact = exact_parser_admission_for_stacks(constraint, stacks);
    ZORVANE_ASSERT(exact == set, "assertion `left == right` failed\n  left: {}\n right: {}",
                   set.debug(), exact.debug());
  }
  return set;
}

std::optional<std::pair<BitSet, bool>> parser_row_projection_candidates(const Constraint& constraint,
                                                                        const ParserStacks& stacks) {
  if (parser_has_controls(constraint)) return std::nullopt;
  const auto q = single_top_parser_state(stacks);
  if (!q) return std::nullopt;
  if (const auto* parser = constraint.template_parser.get()) {
    if (*q >= parser->possible.size()) return std::nullopt;
    const BitSet* certain = *q < parser->unconditional.size() ? &parser->unconditional[*q] : nullptr;
    return row_candidates(parser->possible[*q], parser->terminal_count, certain);
  }
  const glr::GLRTable& t = lr_table(constraint);
  if (!has_state_rows(t) || *q >= t.advance.size()) return std::nullopt;
  const BitSet* certain =
      t.unconditional_advance.size() == t.num_states ? &t.unconditional_advance[*q] : nullptr;
  return row_candidates(t.advance[*q], t.num_terminals, certain);
}

FullWalkParserCache::FullWalkParserCache(bool dense, size_t dense_width)
    : dense_(dense), dense_width_(dense_width) {
  profile_ = util::switches::profile_dynamic_config_transitions();
}

void FullWalkParserCache::add_root(const ParserStacks& stacks,
                                   const std::shared_ptr<RootAdmissionMemo>& admission) {
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].stacks.root().get() == stacks.root().get()) {
      roots_.push_back(i);
      return;
    }
  }
  roots_.push_back(push_node(stacks, admission));
}

uint32_t FullWalkParserCache::push_node(ParserStacks stacks,
                                        std::shared_ptr<RootAdmissionMemo> admission) {
  const auto index = static_cast<uint32_t>(nodes_.size());
  FullWalkParserNode n;
  // Dense memos are allocated at a node's first boundary answer: most nodes
  // of a walk are never asked, and a row is one byte per lexer state (up
  // to 64 KiB on the widest flat tables).
  n.stacks = std::move(stacks);
  n.admission = std::move(admission);
  nodes_.push_back(std::move(n));
  boundary_memo_.emplace_back();
  hot_boundary_.emplace_back();
  hot_boundary_.back().fill(kBoundaryUndecided);
  return index;
}

uint32_t FullWalkParserCache::push_stacks(ParserStacks stacks) {
  return push_node(std::move(stacks), nullptr);
}

uint32_t FullWalkParserCache::unite(uint32_t a, uint32_t b) {
  if (a == b) return a;
  const std::pair<uint32_t, uint32_t> key{std::min(a, b), std::max(a, b)};
  if (auto it = union_memo_.find(key); it != union_memo_.end()) return it->second;
  ParserStacks merged = ParserStacks::merge(node(key.first).stacks, node(key.second).stacks);
  uint32_t u;
  if (merged.root().get() == node(key.first).stacks.root().get()) {
    u = key.first;
  } else if (merged.root().get() == node(key.second).stacks.root().get()) {
    u = key.second;
  } else {
    u = push_stacks(std::move(merged));
  }
  union_memo_.emplace(key, u);
  return u;
}

const FullWalkParserNode& FullWalkParserCache::node(uint32_t index) const {
  ZORVANE_ASSERT(index < nodes_.size(), "parser node {} out of range ({} nodes)", index, nodes_.size());
  return nodes_[index];
}
FullWalkParserNode& FullWalkParserCache::node_mut(uint32_t index) {
  ZORVANE_ASSERT(index < nodes_.size(), "parser node {} out of range ({} nodes)", index, nodes_.size());
  return nodes_[index];
}

const BitSet& FullWalkParserCache::admitted(const Constraint& constraint, uint32_t index) {
  FullWalkParserNode& n = node_mut(index);
  if (!n.admitted) {
    if (profile_) ++admitted_builds_;
    n.admitted = parser_admission_with_root_memo(constraint, n.stacks, n.admission.get());
  }
  return *n.admitted;
}

uint32_t FullWalkParserCache::advance(const Constraint& constraint, uint32_t p, uint32_t t) {
  {
    FullWalkParserNode& n = node_mut(p);
    if (n.last_advance.first == t) return n.last_advance.second;
    if (constraint.ignore_terminal && *constraint.ignore_terminal == t) return p;
    for (const auto& [term, child] : n.advance_list) {
      if (term == t) {
        n.last_advance = {t, child};
        return child;
      }
    }
    if (!parser_has_controls(constraint)) {
      if (auto q = single_top_parser_state(n.stacks);
          q && parser_state_certainly_rejects(constraint, t, *q)) {
        n.advance_list.emplace_back(t, kWalkNone);
        n.last_advance = {t, kWalkNone};
        return kWalkNone;
      }
    }
  }
  uint32_t child = kWalkNone;
  // `parser_child` runs before any node is appended, so the reference taken
  // afterwards is the only one used.
  if (auto stacks = parser_child(constraint, node(p).stacks, t)) child = push_stacks(std::move(*stacks));
  FullWalkParserNode& n = node_mut(p);
  n.advance_list.emplace_back(t, child);
  n.last_advance = {t, child};
  return child;
}

uint8_t* FullWalkParserCache::boundary_slot(uint32_t state, uint32_t index, bool hot,
                                            uint32_t hot_index) {
  FullWalkParserNode& n = node_mut(index);
  if (dense_) return state < n.dense_boundary.size() ? &n.dense_boundary[state] : nullptr;
  if (hot) return &hot_boundary_[index][hot_index];
  auto& memo = boundary_memo_[index];
  auto it = memo.find(state);
  return it == memo.end() ? nullptr : &it->second;
}

std::optional<uint32_t> FullWalkParserCache::ignore_terminal_of(const Constraint& constraint) {
  return constraint.ignore_terminal;
}

}  // namespace zorvane::runtime::dynamic_kernel

#include "zorvane/lexer/runtime_residual/residual_arena.hpp"

#include <algorithm>
#include <deque>

#include "absl/container/flat_hash_set.h"
#include "fmt/format.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

bool operator==(const ResidualNode& a, const ResidualNode& b) {
  if (a.kind != b.kind || a.offset != b.offset || a.set != b.set || a.dfa != b.dfa ||
      a.items != b.items || a.min != b.min || a.max != b.max) {
    return false;
  }
  if (a.bytes == b.bytes) return true;
  if (!a.bytes || !b.bytes) return false;
  return *a.bytes == *b.bytes;
}

std::expected<void, std::string> ResidualLivenessBudget::consume_state() {
  if (states_used == UINT64_MAX) {
    return std::unexpected(std::string("dynamic residual liveness state count overflow"));
  }
  uint64_t before = states_used++;
  if (before >= max_states) {
    return std::unexpected(
        fmt::format("dynamic residual liveness exceeded state budget ({})", max_states));
  }
  return {};
}

std::expected<void, std::string> ResidualLivenessBudget::consume_transition() {
  if (transitions_used == UINT64_MAX) {
    return std::unexpected(std::string("dynamic residual liveness transition count overflow"));
  }
  uint64_t before = transitions_used++;
  if (before >= max_transitions) {
    return std::unexpected(fmt::format(
        "dynamic residual liveness exceeded transition budget ({})", max_transitions));
  }
  return {};
}

void ResidualArena::check_id(uint32_t id) const {
  ZORVANE_ASSERT(id < nodes_.size(), "residual id {} is not in the arena of {} nodes", id,
                 nodes_.size());
}

const ResidualNode& ResidualArena::node(uint32_t id) const {
  check_id(id);
  return nodes_[id];
}

bool ResidualArena::nullable(uint32_t id) const {
  check_id(id);
  return nullable_[id];
}

std::optional<bool> ResidualArena::known_nonempty(uint32_t id) const {
  check_id(id);
  return nonempty_cache_[id];
}

const std::array<uint32_t, 256>* ResidualArena::transition_row(uint32_t id) const {
  check_id(id);
  return transitions_[id].get();
}

std::optional<std::pair<ResidualArena, uint32_t>> ResidualArena::from_expr(const Expr& expr) {
  ResidualArena arena;
  arena.intern_raw(ResidualNode{.kind = ResidualKind::Empty}, false);
  arena.intern_raw(ResidualNode{.kind = ResidualKind::Epsilon}, true);
  arena.intern_raw(ResidualNode{.kind = ResidualKind::SigmaStar}, true);
  // Expressions come from grammars and saved records: a tree nested past the
  // compiler's guard yields no arena (and so no runtime) instead of running
  // the recursive walks below out of stack.
  std::optional<uint32_t> root;
  try {
    detail::check_expr_nesting_depth(expr);
    root = arena.compile_expr(expr);
  } catch (const invariant::CompilationResourceLimit&) {
    return std::nullopt;
  }
  if (!root) return std::nullopt;
  return std::make_pair(std::move(arena), *root);
}

std::optional<uint32_t> ResidualArena::compile_expr(const Expr& expr) {
  detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::U8Seq: {
      const auto& bytes = expr.as<Expr::U8SeqNode>()->bytes;
      if (bytes.empty()) return kEpsilon;
      if (bytes.size() > UINT32_MAX) return std::nullopt;
      ResidualNode n{.kind = ResidualKind::Literal};
      n.bytes = std::make_shared<const std::vector<uint8_t>>(bytes);
      return intern_raw(std::move(n), false);
    }
    case ExprKind::U8Class: {
      const U8Set& set = expr.as<Expr::U8ClassNode>()->set;
      if (set.is_empty()) return kEmpty;
      ResidualNode n{.kind = ResidualKind::Class};
      n.set = set;
      return intern_raw(std::move(n), false);
    }
    case ExprKind::Dfa: {
      const auto& handle = expr.as<Expr::DfaNode>()->dfa;
      if (!handle || handle->num_states() == 0) return std::nullopt;
      const uint32_t start = 0;
      return dfa(handle, std::span<const uint32_t>(&start, 1));
    }
    case ExprKind::Intersect: {
      const auto* n = expr.as<Expr::IntersectNode>();
      auto a = compile_expr(*n->expr);
      if (!a) return std::nullopt;
      auto b = compile_expr(*n->intersect);
      if (!b) return std::nullopt;
      return intersect(*a, *b);
    }
    case ExprKind::Seq:
    case ExprKind::Choice: {
      const auto& items = expr.kind() == ExprKind::Seq ? expr.as<Expr::SeqNode>()->items
                                                        : expr.as<Expr::ChoiceNode>()->items;
      std::vector<uint32_t> ids;
      ids.reserve(items.size());
      for (const Expr& item : items) {
        auto id = compile_expr(item);
        if (!id) return std::nullopt;
        ids.push_back(*id);
      }
      return expr.kind() == ExprKind::Seq ? seq(std::move(ids)) : choice(std::move(ids));
    }
    case ExprKind::Exclude: {
      const auto* n = expr.as<Expr::ExcludeNode>();
      auto a = compile_expr(*n->expr);
      if (!a) return std::nullopt;
      auto b = compile_expr(*n->exclude);
      if (!b) return std::nullopt;
      return exclude(*a, *b);
    }
    case ExprKind::Repeat: {
      const auto* n = expr.as<Expr::RepeatNode>();
      auto body = compile_expr(*n->expr);
      if (!body) return std::nullopt;
      return repeat(*body, n->min, n->max);
    }
    case ExprKind::Shared:
      return compile_expr(*expr.as<Expr::SharedNode>()->expr);
    case ExprKind::Epsilon:
      return kEpsilon;
  }
  return std::nullopt;
}

std::optional<uint32_t> ResidualArena::intern_raw(ResidualNode node, bool nullable) {
  if (auto it = ids_.find(node); it != ids_.end()) return *it;
  if (nodes_.size() >= UINT32_MAX) return std::nullopt;
  uint32_t id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(std::move(node));
  ids_.insert(id);
  nullable_.push_back(nullable);
  transitions_.emplace_back();
  first_bytes_cache_.emplace_back();
  nonempty_cache_.emplace_back();
  return id;
}

std::optional<uint32_t> ResidualArena::literal_at(SharedBytes bytes, uint32_t offset) {
  if (bytes && offset < bytes->size()) {
    ResidualNode n{.kind = ResidualKind::Literal, .offset = offset};
    n.bytes = std::move(bytes);
    return intern_raw(std::move(n), false);
  }
  return kEpsilon;
}

std::optional<uint32_t> ResidualArena::dfa(const std::shared_ptr<const DFA>& automaton,
                                           std::span<const uint32_t> states) {
  const size_t count = automaton->num_states();
  for (uint32_t s : states) {
    if (s >= count) return kEmpty;
  }
  StateIdList closure = automaton->epsilon_closure(states);
  std::vector<uint32_t> list(closure.begin(), closure.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.empty()) return kEmpty;
  bool nullable = false;
  for (uint32_t s : list) {
    if (!automaton->states()[s].finalizers.is_empty()) {
      nullable = true;
      break;
    }
  }
  ResidualNode n{.kind = ResidualKind::Dfa};
  n.dfa = automaton;
  n.items = std::move(list);
  return intern_raw(std::move(n), nullable);
}

std::optional<uint32_t> ResidualArena::seq(std::vector<uint32_t> items) {
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (uint32_t id : items) {
    check_id(id);
    if (id == kEmpty) return kEmpty;
    if (id == kEpsilon) continue;
    const ResidualNode& n = nodes_[id];
    if (n.kind == ResidualKind::Seq) {
      out.insert(out.end(), n.items.begin(), n.items.end());
    } else {
      out.push_back(id);
    }
  }
  if (out.empty()) return kEpsilon;
  if (out.size() == 1) return out[0];
  bool nullable = std::all_of(out.begin(), out.end(), [&](uint32_t i) { return nullable_[i]; });
  ResidualNode n{.kind = ResidualKind::Seq};
  n.items = std::move(out);
  return intern_raw(std::move(n), nullable);
}

std::optional<uint32_t> ResidualArena::choice(std::vector<uint32_t> items) {
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (uint32_t id : items) {
    check_id(id);
    if (id == kSigmaStar) return kSigmaStar;
    if (id == kEmpty) continue;
    const ResidualNode& n = nodes_[id];
    if (n.kind == ResidualKind::Choice) {
      out.insert(out.end(), n.items.begin(), n.items.end());
    } else {
      out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return kEmpty;
  if (out.size() == 1) return out[0];
  bool nullable = std::any_of(out.begin(), out.end(), [&](uint32_t i) { return nullable_[i]; });
  ResidualNode n{.kind = ResidualKind::Choice};
  n.items = std::move(out);
  return intern_raw(std::move(n), nullable);
}

std::optional<uint32_t> ResidualArena::intersect(uint32_t a, uint32_t b) {
  check_id(a);
  check_id(b);
  if (a == kEmpty || b == kEmpty) return kEmpty;
  if (a == kSigmaStar) return b;
  if (b == kSigmaStar || a == b) return a;
  if (a == kEpsilon) return nullable_[b] ? kEpsilon : kEmpty;
  if (b == kEpsilon) return nullable_[a] ? kEpsilon : kEmpty;
  ResidualNode n{.kind = ResidualKind::Intersect};
  n.items = {std::min(a, b), std::max(a, b)};
  return intern_raw(std::move(n), nullable_[a] && nullable_[b]);
}

std::optional<uint32_t> ResidualArena::exclude(uint32_t a, uint32_t b) {
  check_id(a);
  check_id(b);
  if (a == kEmpty || a == b || b == kSigmaStar) return kEmpty;
  if (b == kEmpty) return a;
  if (a == kEpsilon) return nullable_[b] ? kEmpty : kEpsilon;
  if (b == kEpsilon && !nullable_[a]) return a;
  ResidualNode n{.kind = ResidualKind::Exclude};
  n.items = {a, b};
  return intern_raw(std::move(n), nullable_[a] && !nullable_[b]);
}

std::optional<uint32_t> ResidualArena::repeat(uint32_t body, uint64_t min,
                                              std::optional<uint64_t> max) {
  check_id(body);
  if (max) {
    if (*max < min) return kEmpty;
    if (*max == 0) return kEpsilon;
    if (body == kEmpty) return min == 0 ? kEpsilon : kEmpty;
    if (body == kEpsilon || body == kSigmaStar) return body;
  } else {
    if (body == kEmpty) return min == 0 ? kEpsilon : kEmpty;
    if (body == kEpsilon) return kEpsilon;
    if (body == kSigmaStar) return kSigmaStar;
    const ResidualNode& n = nodes_[body];
    if (min == 0 && n.kind == ResidualKind::Class && n.set == U8Set::full()) return kSigmaStar;
  }
  if (nullable_[body]) {
    auto stripped = exclude(body, kEpsilon);
    if (!stripped) return std::nullopt;
    if (*stripped == kEmpty) return kEpsilon;
    body = *stripped;
    min = 0;
  } else if (max && *max == 1 && min == 1) {
    return body;
  }
  ResidualNode n{.kind = ResidualKind::Repeat, .min = min, .max = max};
  n.items = {body};
  return intern_raw(std::move(n), min == 0);
}

std::optional<uint32_t> ResidualArena::step(uint32_t id, uint8_t byte) {
  check_id(id);
  if (const auto* row = transitions_[id].get(); row != nullptr && (*row)[byte] != kNotComputed) {
    return (*row)[byte];
  }
  auto next = derive_uncached(id, byte);
  if (!next) return std::nullopt;
  auto& row = transitions_[id];
  if (!row) {
    row = std::make_unique<std::array<uint32_t, 256>>();
    row->fill(kNotComputed);
  }
  (*row)[byte] = *next;
  return next;
}

namespace {
constexpr std::string_view kIdOverflow = "dynamic residual state-id overflow";

std::expected<uint32_t, std::string> or_overflow(std::optional<uint32_t> id) {
  if (!id) return std::unexpected(std::string(kIdOverflow));
  return *id;
}
}  // namespace

std::expected<uint32_t, std::string> ResidualArena::sparse_step(uint32_t id, uint8_t byte,
                                                                ResidualLivenessBudget& budget,
                                                                SparseDerivativeCache& cache) {
  check_id(id);
  const uint64_t key = uint64_t{id} * 256 + byte;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (auto r = budget.consume_transition(); !r) return std::unexpected(r.error());
  auto next = derive_uncached_sparse(id, byte, budget, cache);
  if (!next) return next;
  cache.emplace(key, *next);
  return next;
}

template <class Sub>
std::expected<uint32_t, std::string> ResidualArena::derive_rules(uint32_t id, uint8_t byte,
                                                                 Sub&& sub) {
  const ResidualNode& n = nodes_[id];  // stays in place while interning
  switch (n.kind) {
    case ResidualKind::Empty:
    case ResidualKind::Epsilon:
      return kEmpty;
    case ResidualKind::SigmaStar:
      return kSigmaStar;
    case ResidualKind::Literal:
      if ((*n.bytes)[n.offset] != byte) return kEmpty;
      return or_overflow(literal_at(n.bytes, n.offset + 1));
    case ResidualKind::Class:
      return n.set.contains(byte) ? kEpsilon : kEmpty;
    case ResidualKind::Dfa: {
      std::vector<uint32_t> targets;
      for (uint32_t s : n.items) {
        if (auto t = n.dfa->step(s, byte)) targets.push_back(*t);
      }
      return or_overflow(dfa(n.dfa, targets));
    }
    case ResidualKind::Seq: {
      std::vector<uint32_t> alternatives;
      for (size_t i = 0; i < n.items.size(); ++i) {
        auto d = sub(n.items[i]);
        if (!d) return d;
        if (*d != kEmpty) {
          std::vector<uint32_t> rest;
          rest.reserve(n.items.size() - i);
          rest.push_back(*d);
          rest.insert(rest.end(), n.items.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      n.items.end());
          auto s = seq(std::move(rest));
          if (!s) return or_overflow(s);
          alternatives.push_back(*s);
        }
        if (!nullable_[n.items[i]]) break;
      }
      return or_overflow(choice(std::move(alternatives)));
    }
    case ResidualKind::Choice: {
      std::vector<uint32_t> alternatives;
      alternatives.reserve(n.items.size());
      for (uint32_t item : n.items) {
        auto d = sub(item);
        if (!d) return d;
        alternatives.push_back(*d);
      }
      return or_overflow(choice(std::move(alternatives)));
    }
    case ResidualKind::Intersect:
    case ResidualKind::Exclude: {
      auto a = sub(n.items[0]);
      if (!a) return a;
      auto b = sub(n.items[1]);
      if (!b) return b;
      return or_overflow(n.kind == ResidualKind::Intersect ? intersect(*a, *b)
                                                           : exclude(*a, *b));
    }
    case ResidualKind::Repeat: {
      auto d = sub(n.items[0]);
      if (!d) return d;
      if (*d == kEmpty) return kEmpty;
      std::optional<uint64_t> max;
      if (n.max) max = *n.max - 1;
      auto rest = repeat(n.items[0], n.min == 0 ? 0 : n.min - 1, max);
      if (!rest) return or_overflow(rest);
      return or_overflow(seq({*d, *rest}));
    }
  }
  return std::unexpected(std::string(kIdOverflow));
}

std::optional<uint32_t> ResidualArena::derive_uncached(uint32_t id, uint8_t byte) {
  auto next = derive_rules(id, byte, [&](uint32_t child) { return or_overflow(step(child, byte)); });
  if (!next) return std::nullopt;
  return *next;
}

std::expected<uint32_t, std::string> ResidualArena::derive_uncached_sparse(
    uint32_t id, uint8_t byte, ResidualLivenessBudget& budget, SparseDerivativeCache& cache) {
  return derive_rules(id, byte,
                      [&](uint32_t child) { return sparse_step(child, byte, budget, cache); });
}

std::optional<U8Set> ResidualArena::first_bytes(uint32_t id) {
  check_id(id);
  if (first_bytes_cache_[id]) return first_bytes_cache_[id];
  const ResidualNode& n = nodes_[id];
  std::optional<U8Set> out;
  switch (n.kind) {
    case ResidualKind::Empty:
    case ResidualKind::Epsilon:
      out = U8Set();
      break;
    case ResidualKind::SigmaStar:
      out = U8Set::full();
      break;
    case ResidualKind::Literal:
      if (!n.bytes || n.offset >= n.bytes->size()) return std::nullopt;
      out = U8Set::from_bytes({(*n.bytes)[n.offset]});
      break;
    case ResidualKind::Class:
      out = n.set;
      break;
    case ResidualKind::Dfa: {
      U8Set set;
      for (uint32_t s : n.items) {
        if (s >= n.dfa->num_states()) return std::nullopt;
        for (const auto& [b, t] : n.dfa->states()[s].transitions) set.insert(b);
      }
      out = set;
      break;
    }
    case ResidualKind::Seq: {
      U8Set set;
      for (uint32_t item : n.items) {
        auto f = first_bytes(item);
        if (!f) return std::nullopt;
        set.union_with(*f);
        if (!nullable_[item]) break;
      }
      out = set;
      break;
    }
    case ResidualKind::Choice: {
      U8Set set;
      for (uint32_t item : n.items) {
        auto f = first_bytes(item);
        if (!f) return std::nullopt;
        set.union_with(*f);
      }
      out = set;
      break;
    }
    case ResidualKind::Intersect: {
      const uint32_t a = n.items[0], b = n.items[1];
      auto fa = first_bytes(a);
      auto fb = first_bytes(b);
      if (!fa || !fb) return std::nullopt;
      out = fa->intersection(*fb);
      break;
    }
    case ResidualKind::Exclude:
      out = first_bytes(n.items[0]);
      if (!out) return std::nullopt;
      break;
    case ResidualKind::Repeat: {
      if (n.max && *n.max == 0) {
        out = U8Set();
      } else {
        out = first_bytes(n.items[0]);
        if (!out) return std::nullopt;
      }
      break;
    }
  }
  first_bytes_cache_[id] = out;
  return out;
}

uint8_t ResidualArena::has_nonempty_fast(uint32_t id) const {
  check_id(id);
  const ResidualNode& n = nodes_[id];
  switch (n.kind) {
    case ResidualKind::Empty:
    case ResidualKind::Epsilon:
      return 0;
    case ResidualKind::SigmaStar:
    case ResidualKind::Literal:
    case ResidualKind::Class:
      return 1;
    case ResidualKind::Dfa:
    case ResidualKind::Intersect:
    case ResidualKind::Exclude:
      return 2;
    case ResidualKind::Seq: {
      bool any_undecided = false, any_yes = false;
      for (uint32_t item : n.items) {
        uint8_t a = has_nonempty_fast(item);
        if (!nullable_[item] && a == 0) return 0;
        any_undecided |= a == 2;
        any_yes |= a == 1;
      }
      return any_undecided ? 2 : any_yes ? 1 : 0;
    }
    case ResidualKind::Choice: {
      bool any_undecided = false;
      for (uint32_t item : n.items) {
        uint8_t a = has_nonempty_fast(item);
        if (a == 1) return 1;
        any_undecided |= a == 2;
      }
      return any_undecided ? 2 : 0;
    }
    case ResidualKind::Repeat:
      if (n.max && *n.max == 0) return 0;
      return has_nonempty_fast(n.items[0]);
  }
  return 2;
}

bool ResidualArena::conservative_has_future(uint32_t id) const {
  check_id(id);
  if (nonempty_cache_[id]) return *nonempty_cache_[id];
  return has_nonempty_fast(id) != 0;
}

std::expected<bool, std::string> ResidualArena::has_future_with_work_budget(
    uint32_t id, ResidualLivenessBudget& budget) {
  check_id(id);
  if (nonempty_cache_[id]) return *nonempty_cache_[id];
  uint8_t fast = has_nonempty_fast(id);
  if (fast != 2) {
    nonempty_cache_[id] = fast == 1;
    return fast == 1;
  }
  const ResidualNode& n = nodes_[id];
  bool answer = false;
  switch (n.kind) {
    case ResidualKind::Seq: {
      bool some_required = std::any_of(n.items.begin(), n.items.end(),
                                       [&](uint32_t i) { return !nullable_[i]; });
      if (some_required) {
        answer = true;
        for (uint32_t item : n.items) {
          if (nullable_[item]) continue;
          auto f = has_future_with_work_budget(item, budget);
          if (!f) return f;
          if (!*f) {
            answer = false;
            break;
          }
        }
      } else {
        for (uint32_t item : n.items) {
          auto f = has_future_with_work_budget(item, budget);
          if (!f) return f;
          if (*f) {
            answer = true;
            break;
          }
        }
      }
      break;
    }
    case ResidualKind::Choice:
      for (uint32_t item : n.items) {
        auto f = has_future_with_work_budget(item, budget);
        if (!f) return f;
        if (*f) {
          answer = true;
          break;
        }
      }
      break;
    case ResidualKind::Repeat:
      if (n.max && *n.max == 0) {
        answer = false;
      } else {
        auto f = has_future_with_work_budget(n.items[0], budget);
        if (!f) return f;
        answer = *f;
      }
      break;
    default:
      return search_future(id, budget);
  }
  nonempty_cache_[id] = answer;
  return answer;
}

std::expected<bool, std::string> ResidualArena::search_future(uint32_t id,
                                                              ResidualLivenessBudget& budget) {
  absl::flat_hash_set<uint32_t> visited;
  std::deque<uint32_t> queue;
  SparseDerivativeCache cache;
  visited.insert(id);
  if (auto r = budget.consume_state(); !r) return std::unexpected(r.error());
  queue.push_back(id);
  while (!queue.empty()) {
    uint32_t current = queue.front();
    queue.pop_front();
    auto first = first_bytes(current);
    if (!first) {
      return std::unexpected(std::string("dynamic residual FIRST-set construction overflow"));
    }
    for (uint8_t byte : *first) {
      auto e = sparse_step(current, byte, budget, cache);
      if (!e) return std::unexpected(e.error());
      if (*e == kEmpty) continue;
      if (nullable_[*e]) {
        nonempty_cache_[id] = true;
        return true;
      }
      if (visited.insert(*e).second) {
        if (auto r = budget.consume_state(); !r) return std::unexpected(r.error());
        queue.push_back(*e);
      }
    }
  }
  nonempty_cache_[id] = false;
  return false;
}

}  // namespace zorvane::lexer

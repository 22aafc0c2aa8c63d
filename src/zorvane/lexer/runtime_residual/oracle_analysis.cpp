#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"

namespace zorvane::lexer {

namespace {

const Expr& look_through(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<Expr::SharedNode>()) cur = s->expr.get();
  return *cur;
}

// Explicit stacks: the trees come from user grammars and may nest deeply.
template <class Node, class Children>
void flatten(const Expr& expr, std::vector<const Expr*>& out, Children children) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr& e = look_through(*stack.back());
    stack.pop_back();
    if (const auto* n = e.as<Node>()) {
      std::vector<const Expr*> kids = children(*n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    } else {
      out.push_back(&e);
    }
  }
}

struct EnvelopeParts {
  std::vector<uint8_t> prefix;
  const Expr::RepeatNode* repeat = nullptr;
  std::vector<uint8_t> suffix;
};

template <class IsRepeat>
std::optional<EnvelopeParts> envelope_parts(const Expr& expr, IsRepeat is_repeat) {
  std::vector<const Expr*> ops;
  flatten_sequence_operands(expr, ops);
  if (ops.empty()) return std::nullopt;
  size_t at = ops.size();
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto* r = look_through(*ops[i]).as<Expr::RepeatNode>();
    if (r != nullptr && is_repeat(*r)) {
      at = i;
      break;
    }
  }
  if (at == ops.size()) return std::nullopt;
  EnvelopeParts parts;
  parts.repeat = look_through(*ops[at]).as<Expr::RepeatNode>();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i == at) continue;
    const auto* seq = look_through(*ops[i]).as<Expr::U8SeqNode>();
    if (seq == nullptr || seq->bytes.empty()) return std::nullopt;
    auto& side = i < at ? parts.prefix : parts.suffix;
    side.insert(side.end(), seq->bytes.begin(), seq->bytes.end());
  }
  if (parts.prefix.empty() || parts.suffix.empty()) return std::nullopt;
  return parts;
}

}  // namespace

void flatten_sequence_operands(const Expr& expr, std::vector<const Expr*>& out) {
  flatten<Expr::SeqNode>(expr, out, [](const Expr::SeqNode& n) {
    std::vector<const Expr*> kids;
    for (const Expr& item : n.items) kids.push_back(&item);
    return kids;
  });
}

void flatten_intersection_operands(const Expr& expr, std::vector<const Expr*>& out) {
  flatten<Expr::IntersectNode>(expr, out, [](const Expr::IntersectNode& n) {
    return std::vector<const Expr*>{n.expr.get(), n.intersect.get()};
  });
}

std::optional<BoundedCodeEnvelope> bounded_code_envelope(const Expr& expr) {
  auto parts = envelope_parts(expr, [](const Expr::RepeatNode& r) { return r.max.has_value(); });
  if (!parts || parts->repeat->min > *parts->repeat->max) return std::nullopt;
  return BoundedCodeEnvelope{std::move(parts->prefix), look_through(*parts->repeat->expr).clone(),
                             parts->repeat->min, *parts->repeat->max, std::move(parts->suffix)};
}

std::optional<UnboundedCodeEnvelope> unbounded_code_envelope(const Expr& expr) {
  auto parts = envelope_parts(
      expr, [](const Expr::RepeatNode& r) { return r.min == 0 && !r.max.has_value(); });
  if (!parts) return std::nullopt;
  return UnboundedCodeEnvelope{std::move(parts->prefix),
                               look_through(*parts->repeat->expr).clone(),
                               std::move(parts->suffix)};
}

std::optional<MergedEnvelope> merge_bounded_code_envelopes(const Expr& expr) {
  std::vector<const Expr*> ops;
  flatten_intersection_operands(expr, ops);
  if (ops.size() < 2) return std::nullopt;
  std::optional<BoundedCodeEnvelope> merged;
  std::vector<const Expr*> others;
  for (const Expr* op : ops) {
    auto env = bounded_code_envelope(*op);
    if (env && !merged) {
      merged = std::move(env);
    } else if (env && env->prefix == merged->prefix && env->body == merged->body &&
               env->suffix == merged->suffix) {
      merged->min = std::max(merged->min, env->min);
      merged->max = std::min(merged->max, env->max);
    } else {
      others.push_back(op);
    }
  }
  if (!merged) return std::nullopt;
  return MergedEnvelope{std::move(*merged), std::move(others)};
}

bool expression_may_support_bounded_code_liveness_oracle(const Expr& expr) {
  auto merged = merge_bounded_code_envelopes(expr);
  if (!merged || merged->others.empty() || merged->envelope.max == UINT64_MAX) return false;
  for (const Expr* op : merged->others) {
    if (expression_contains_large_bounded_repeat(*op)) return false;
  }
  return !expression_contains_large_bounded_repeat(merged->envelope.body);
}

std::vector<bool> exact_productive_states(const DFA& dfa) {
  const auto& states = dfa.states();
  std::vector<std::vector<uint32_t>> preds(states.size());
  for (uint32_t s = 0; s < states.size(); ++s) {
    for (const auto& [b, t] : states[s].transitions) {
      if (t < states.size()) preds[t].push_back(s);
    }
  }
  std::vector<bool> productive(states.size(), false);
  std::vector<uint32_t> stack;
  for (uint32_t s = 0; s < states.size(); ++s) {
    if (!states[s].finalizers.is_empty()) {
      productive[s] = true;
      stack.push_back(s);
    }
  }
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t p : preds[s]) {
      if (!productive[p]) {
        productive[p] = true;
        stack.push_back(p);
      }
    }
  }
  return productive;
}

bool dfa_language_is_prefix_free(std::span<const DFAState> states,
                                 const std::vector<bool>& productive) {
  for (const DFAState& s : states) {
    if (s.finalizers.is_empty()) continue;
    for (const auto& [b, t] : s.transitions) {
      if (t < productive.size() && productive[t]) return false;
    }
  }
  return true;
}

bool dfa_language_is_finite(const DFA& dfa) {
  const auto& states = dfa.states();
  if (states.empty()) return true;
  auto live = [&](uint32_t s) {
    return s < states.size() && (!states[s].finalizers.is_empty() ||
                                 !states[s].possible_future_group_ids.is_empty());
  };
  if (!live(0)) return true;
  std::vector<bool> in_r(states.size(), false);
  std::vector<uint32_t> stack{0}, members;
  in_r[0] = true;
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    members.push_back(s);
    for (const auto& [b, t] : states[s].transitions) {
      if (live(t) && !in_r[t]) {
        in_r[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::vector<uint32_t> indegree(states.size(), 0);
  for (uint32_t s : members) {
    for (const auto& [b, t] : states[s].transitions) {
      if (t < states.size() && in_r[t] && indegree[t] != UINT32_MAX) ++indegree[t];
    }
  }
  std::sort(members.begin(), members.end());
  std::deque<uint32_t> queue;
  for (uint32_t s : members) {
    if (indegree[s] == 0) queue.push_back(s);
  }
  size_t taken = 0;
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    ++taken;
    for (const auto& [b, t] : states[s].transitions) {
      if (t < states.size() && in_r[t] && indegree[t] > 0 && --indegree[t] == 0) {
        queue.push_back(t);
      }
    }
  }
  return taken == members.size();
}

DFA canonicalize_bounded_code_oracle_dfa(DFA dfa) {
  DFA minimal = minimize_with_state_mapping(dfa).first;
  const size_t n = minimal.num_states();
  if (n <= 1) return minimal;
  const auto& states = minimal.states();
  std::vector<uint32_t> number(n, UINT32_MAX);
  std::vector<uint32_t> order;
  order.reserve(n);
  number[0] = 0;
  order.push_back(0);
  for (size_t head = 0; head < order.size(); ++head) {
    const auto& trans = states[order[head]].transitions;
    for (const auto& [b, t] : trans) {  // sorted by byte: ascending byte order
      if (t < n && number[t] == UINT32_MAX) {
        number[t] = static_cast<uint32_t>(order.size());
        order.push_back(t);
      }
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (number[s] == UINT32_MAX) {
      number[s] = static_cast<uint32_t>(order.size());
      order.push_back(s);
    }
  }
  const uint64_t groups = minimal.num_groups();
  DFA out = DFA::new_(0);
  out.ensure_group_capacity(groups);
  for (uint64_t g = 0; g < groups; ++g) out.set_group_u8set(g, minimal.group_id_to_u8set()[g]);
  for (size_t i = 0; i < n; ++i) out.add_state();
  for (size_t i = 0; i < n; ++i) {
    const DFAState& old = states[order[i]];
    out.overwrite_state_metadata(static_cast<uint32_t>(i), old.finalizers, BitSet(groups));
    std::vector<std::pair<uint8_t, uint32_t>> entries;
    for (const auto& [b, t] : old.transitions) entries.emplace_back(b, number[t]);
    out.set_transitions_from_sorted_entries(static_cast<uint32_t>(i), entries);
  }
  out.recompute_possible_futures();
  return out;
}

ByteClasses dfa_global_byte_classes(const DFA& dfa) {
  std::array<std::vector<std::pair<uint32_t, uint32_t>>, 256> columns;
  const auto& states = dfa.states();
  for (uint32_t s = 0; s < states.size(); ++s) {
    for (const auto& [b, t] : states[s].transitions) columns[b].emplace_back(s, t);
  }
  // Classes come out ordered by first byte because bytes are visited in
  // ascending order and a class is opened at its first byte.
  std::map<std::vector<std::pair<uint32_t, uint32_t>>, size_t> index;
  ByteClasses classes;
  for (int b = 0; b < 256; ++b) {
    auto [it, fresh] = index.try_emplace(columns[b], classes.size());
    if (fresh) classes.emplace_back();
    classes[it->second].push_back(static_cast<uint8_t>(b));
  }
  return classes;
}

std::array<uint8_t, 256> byte_to_class_table(const ByteClasses& classes) {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < classes.size() && c < 256; ++c) {
    for (uint8_t b : classes[c]) table[b] = static_cast<uint8_t>(c);
  }
  return table;
}

ByteClasses bounded_code_byte_classes(const DFA& pattern, const DFA& body,
                                      std::span<const uint8_t> prefix,
                                      std::span<const uint8_t> suffix) {
  auto pc = byte_to_class_table(dfa_global_byte_classes(pattern));
  auto bc = byte_to_class_table(dfa_global_byte_classes(body));
  std::array<bool, 256> marked{};
  for (uint8_t b : prefix) marked[b] = true;
  for (uint8_t b : suffix) marked[b] = true;
  absl::flat_hash_map<uint64_t, size_t> index;
  ByteClasses classes;
  for (int b = 0; b < 256; ++b) {
    uint64_t key = pc[b] + 256ull * bc[b] + 65536ull * (marked[b] ? uint64_t(b) + 1 : 0);
    auto [it, fresh] = index.try_emplace(key, classes.size());
    if (fresh) classes.emplace_back();
    classes[it->second].push_back(static_cast<uint8_t>(b));
  }
  return classes;
}

std::optional<FiniteMaskClassTransitions> FiniteMaskClassTransitions::new_(
    const DFA& pattern, const DFA& body, const ByteClasses& classes) {
  const uint64_t c = classes.size();
  if (c == 0 || c > 256) return std::nullopt;
  auto class_of = byte_to_class_table(classes);
  auto build = [&](const DFA& dfa) {
    std::vector<uint32_t> table(dfa.num_states() * c, kNoClassTransition);
    for (uint32_t s = 0; s < dfa.num_states(); ++s) {
      for (const auto& [b, t] : dfa.states()[s].transitions) table[s * c + class_of[b]] = t;
    }
    return table;
  };
  if (pattern.num_states() > UINT64_MAX / c) return std::nullopt;
  FiniteMaskClassTransitions out;
  out.class_count = c;
  out.pattern = build(pattern);
  if (body.num_states() > UINT64_MAX / c) return std::nullopt;
  if (body.num_states() * c <= kMaxBodyClassTableEntries) out.body = build(body);
  return out;
}

std::optional<uint32_t> FiniteMaskClassTransitions::body_step(const DFA& body_dfa,
                                                              uint32_t state, uint8_t byte,
                                                              uint64_t cls) const {
  if (body) {
    uint32_t t = body->at(class_count * state + cls);
    if (t == kNoClassTransition) return std::nullopt;
    return t;
  }
  return body_dfa.step(state, byte);
}

}  // namespace zorvane::lexer

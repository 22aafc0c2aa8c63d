#include "zorvane/runtime/commit/template_language.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"

namespace zorvane::runtime::commit {

namespace {

using parser_backend::FastCommitTemplateDfas;
using parser_backend::FastTemplateDfaState;
using parser_backend::FastTemplateTransitionRow;

constexpr size_t kInternerNodes = 1024;
constexpr size_t kInternerGssNodes = 1024;
constexpr size_t kInternerUnions = 2048;
constexpr size_t kMemoRoom = 256;
constexpr int32_t kDefaultLabel = template_programs::kDefaultLabel;

std::optional<uint32_t> link_at(const artifact::HandOverTable& table, uint32_t state) {
  return state < table.size() ? table[state] : std::nullopt;
}

// Every (label, target) of a state in ascending label order, the default
// transition included under its label.
std::vector<std::pair<int32_t, uint32_t>> edges_of(const FastTemplateDfaState& s) {
  std::vector<std::pair<int32_t, uint32_t>> out;
  if (const auto* inl = std::get_if<FastTemplateTransitionRow::Inline>(&s.transitions.row)) {
    out.assign(inl->begin(), inl->end());
  } else if (const auto* hash = std::get_if<FastTemplateTransitionRow::Hash>(&s.transitions.row)) {
    out.assign(hash->begin(), hash->end());
  }
  if (s.default_target) out.emplace_back(kDefaultLabel, *s.default_target);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TemplateAdvanceRuntime::TemplateAdvanceRuntime()
    : interner_(glr::GssSemanticKeyInterner::with_budget(kInternerNodes, kInternerGssNodes, kInternerUnions)) {
  memo_.reserve(kMemoRoom);
}

void TemplateAdvanceRuntime::begin_commit() { *this = TemplateAdvanceRuntime(); }

std::pair<bool, uint32_t> TemplateAdvanceRuntime::advance_language(const Constraint& constraint, uint32_t terminal,
                                                                   uint32_t language) {
  if (exhausted() || terminal >= constraint.template_dfas_by_terminal.size() ||
      !constraint.template_dfas_by_terminal[terminal]) {
    return {false, 0};
  }
  const FastCommitTemplateDfas* fast = terminal < constraint.fast_template_dfas_by_terminal.size()
                                           ? constraint.fast_template_dfas_by_terminal[terminal].get()
                                           : nullptr;
  // Programs built on the spot live for this call only.
  std::unique_ptr<FastCommitTemplateDfas> local;
  if (fast == nullptr) {
    local = std::make_unique<FastCommitTemplateDfas>(
        FastCommitTemplateDfas::from_template(*constraint.template_dfas_by_terminal[terminal]));
    fast = local.get();
  }
  const uint32_t result =
      evaluate_template_language(*fast, terminal, Phase::Pop, fast->pop.start_state, language, *this);
  return {!exhausted(), result};
}

uint32_t evaluate_template_language(const FastCommitTemplateDfas& fast, uint32_t terminal, Phase phase,
                                    uint32_t state, uint32_t c, TemplateAdvanceRuntime& rt) {
  if (c == 0 || rt.exhausted()) return 0;
  ++rt.calls_;
  if (c < rt.memo_.size()) {
    for (const TemplateMemoEntry& e : rt.memo_[c]) {
      if (e.terminal == terminal && e.phase == phase && e.state == state) {
        ++rt.memo_hits_;
        return e.result;
      }
    }
  }
  if (rt.evaluations_ >= TemplateAdvanceRuntime::kBudget) {
    rt.exhausted_ = true;
    return 0;
  }
  ++rt.evaluations_;
  glr::GssSemanticKeyInterner& in = rt.interner_;
  auto unite = [&](uint32_t a, uint32_t b) -> uint32_t {
    if (rt.exhausted()) return 0;
    return in.union_ids(a, b);
  };
  // The language of `symbol` on top of `below` (never the empty stack).
  auto on_top = [&](uint32_t symbol, uint32_t below) -> uint32_t {
    if (below == 0 || rt.exhausted()) return 0;
    return in.intern_node(false, {{symbol, below}});
  };
  const auto& dfa = phase == Phase::Pop ? fast.pop : phase == Phase::Read ? fast.read : fast.push;
  if (state >= dfa.states.size()) return 0;  // not recorded
  const FastTemplateDfaState* s = &dfa.states[state];
  uint32_t l = s->is_accepting ? c : 0;
  // Copied: interning may grow the node table under a reference.
  const std::vector<std::pair<uint32_t, uint32_t>> children = in.node(c).children;
  auto follow = [&](Phase p, uint32_t q, uint32_t lang) {
    l = unite(l, evaluate_template_language(fast, terminal, p, q, lang, rt));
  };
  // POP and READ: children with one target are united first, so each target
  // is evaluated once.
  std::map<uint32_t, uint32_t> by_target;
  auto group = [&](uint32_t target, uint32_t lang) {
    auto [it, fresh] = by_target.try_emplace(target, lang);
    if (!fresh) it->second = unite(it->second, lang);
  };
  switch (phase) {
    case Phase::Pop:
      for (const auto& [x, rest] : children) {
        if (const auto target = fast.pop.step(state, static_cast<int32_t>(x))) group(*target, rest);
      }
      break;
    case Phase::Read:
      for (const auto& [x, rest] : children) {
        // Exact edges only; the top stays.
        if (const auto target = s->transitions.find(static_cast<int32_t>(x))) group(*target, on_top(x, rest));
      }
      break;
    case Phase::Push:
      for (const auto& [label, target] : edges_of(*s)) {
        if ((static_cast<uint32_t>(label) & template_programs::kPushBit) == 0) {
          invariant::fail_internal_invariant(
              fmt::format("commit template push DFA contains non-push label {} at state {}", label, state));
        }
        follow(Phase::Push, target, on_top(static_cast<uint32_t>(label) & ~template_programs::kPushBit, c));
      }
      break;
  }
  for (const auto& [target, lang] : by_target) follow(phase, target, lang);
  if (phase == Phase::Pop) {
    if (auto r = link_at(fast.pop_to_read, state)) follow(Phase::Read, *r, c);
    if (auto q = link_at(fast.pop_to_push, state)) follow(Phase::Push, *q, c);
  } else if (phase == Phase::Read) {
    if (auto q = link_at(fast.read_to_push, state)) follow(Phase::Push, *q, c);
  }
  if (rt.exhausted()) return 0;
  if (rt.memo_.size() <= c) rt.memo_.resize(static_cast<size_t>(c) + 1);
  rt.memo_[c].push_back({terminal, state, l, phase});
  ++rt.memo_entries_;
  return l;
}

}  // namespace zorvane::runtime::commit

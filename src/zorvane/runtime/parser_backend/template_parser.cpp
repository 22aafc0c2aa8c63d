#include "zorvane/runtime/parser_backend/template_parser.hpp"

#include <algorithm>
#include <bit>

#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/parser_backend/inventory.hpp"
#include "zorvane/runtime/parser_backend/link_program/link_program.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using parser_dwa::templates::admissibility::ProbeOutcome;

constexpr uint32_t kReject = TemplateDomain::kReject;

// One step of a domain from state `q` on `symbol`; kReject when rejected.
uint32_t domain_step(const TemplateDomain& d, uint32_t q, uint32_t symbol) {
  if (q >= d.states.size()) return kReject;
  const auto& s = d.states[q];
  const auto* first = d.edges.data() + s.first_edge;
  const auto* last = first + s.edge_count;
  const auto* e = std::lower_bound(first, last, symbol, [](const auto& x, uint32_t k) { return x.first < k; });
  const uint32_t target = e != last && e->first == symbol ? e->second : s.default_target;
  return target < d.states.size() ? target : kReject;
}

bool row_meets(const lexer::BitSet& row, const lexer::BitSet& set) { return !row.is_disjoint(set); }

// Calls f(x) for every x in row ∩ set in increasing order until f returns
// true; compares whole words of the common prefix only.
template <class F>
bool any_common_bit(const lexer::BitSet& row, const lexer::BitSet& set, F&& f) {
  const auto a = row.words();
  const auto b = set.words();
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t w = a[i] & b[i];
    while (w != 0) {
      const uint32_t x = static_cast<uint32_t>(i * 64 + static_cast<size_t>(std::countr_zero(w)));
      if (f(x)) return true;
      w &= w - 1;
    }
  }
  return false;
}

template <class F>
bool any_bit(const lexer::BitSet& set, F&& f) {
  for (uint64_t x : set.iter()) {
    if (f(static_cast<uint32_t>(x))) return true;
  }
  return false;
}

}  // namespace

const TemplateDomain* TemplateParser::domain_of(uint32_t row) const {
  if (row == terminal_count) return completion.get();
  return row < domains.size() && row < terminal_count ? domains[row].get() : nullptr;
}

template <class A>
bool TemplateParser::matches_gss(const glr::LeveledGSS<A>& stacks, const TemplateDomain& d) const {
  if (stacks.is_empty()) return false;
  if (d.start >= d.states.size()) return false;
  if (d.states[d.start].accepts_prefix) return true;
  return stacks.any_prefix_matching(d.start, [&d](uint32_t q, uint32_t symbol) {
    const uint32_t next = domain_step(d, q, symbol);
    if (next == kReject) return glr::PrefixStep::reject();
    return d.states[next].accepts_prefix ? glr::PrefixStep::accept() : glr::PrefixStep::go(next);
  });
}

template <class A>
bool TemplateParser::admits_control_closed(const glr::LeveledGSS<A>& stacks, uint32_t terminal) const {
  count(admissions);
  uint32_t row;
  if (terminal == kEnd) {
    row = terminal_count;
  } else if (terminal >= terminal_count || terminal >= domains.size()) {
    return false;
  } else {
    row = terminal;
  }
  const TemplateDomain* d = domain_of(row);
  if (d == nullptr) return false;
  const auto& root = *stacks.root();
  if (auto top = glr::upper_single_child_key_without_empty(root)) {
    const uint32_t t = *top;
    if (t < unconditional.size() && unconditional[t].contains(row)) return true;
    if (t < possible.size() && !possible[t].contains(row)) return false;
  } else {
    const std::vector<uint32_t> tops = glr::upper_children_keys(root);
    bool allowed = false;
    for (uint32_t t : tops) {
      if (t < unconditional.size() && unconditional[t].contains(row)) return true;
      if (t >= possible.size() || possible[t].contains(row)) allowed = true;
    }
    if (!tops.empty() && !allowed) return false;
  }
  return matches_gss(stacks, *d);
}

template <class A>
bool TemplateParser::admits_any(const glr::LeveledGSS<A>& stacks, const lexer::BitSet& terminals) const {
  const auto& root = *stacks.root();
  const auto top = glr::upper_single_child_key_without_empty(root);
  if (top && *top < possible.size()) {
    const uint32_t t = *top;
    count(admissions);
    if (t < unconditional.size() && row_meets(unconditional[t], terminals)) return true;
    return any_common_bit(possible[t], terminals, [&](uint32_t x) {
      const TemplateDomain* d = domain_of(x);
      return d != nullptr && matches_gss(stacks, *d);
    });
  }
  for (uint32_t t : glr::upper_children_keys(root)) {
    if (t < unconditional.size() && row_meets(unconditional[t], terminals)) {
      count(admissions);
      return true;
    }
  }
  return any_bit(terminals, [&](uint32_t x) { return admits_control_closed(stacks, x == terminal_count ? kEnd : x); });
}

bool TemplateParser::admits_flat_any(std::span<const uint32_t> stack, const lexer::BitSet& terminals) const {
  count(admissions);
  const auto probe = [&](uint32_t x) {
    const TemplateDomain* d = domain_of(x);
    return d != nullptr && d->probe_stack_bottom_first(stack).kind == ProbeOutcome::Kind::Admitted;
  };
  if (!stack.empty()) {
    const uint32_t t = stack.back();
    if (t < unconditional.size() && row_meets(unconditional[t], terminals)) return true;
    if (t < possible.size()) return any_common_bit(possible[t], terminals, probe);
  }
  return any_bit(terminals, probe);
}

template <class A>
lexer::BitSet TemplateParser::admitted(const glr::LeveledGSS<A>& stacks, const lexer::BitSet& terminals) const {
  count(admissions);
  const uint64_t len = terminals.len();
  lexer::BitSet result(len);
  lexer::BitSet candidates(len);
  const std::vector<uint32_t> tops = glr::upper_children_keys(*stacks.root());
  if (tops.empty()) candidates = terminals;
  // OR of (row ∩ terminals) into `into`, word by word over the common prefix.
  const auto add_meet = [&](lexer::BitSet& into, const lexer::BitSet& row) {
    auto out = into.words_mut();
    const auto a = row.words();
    const auto b = terminals.words();
    const size_t n = std::min({out.size(), a.size(), b.size()});
    for (size_t i = 0; i < n; ++i) out[i] |= a[i] & b[i];
  };
  for (uint32_t t : tops) {
    if (t < possible.size()) {
      add_meet(candidates, possible[t]);
    } else {
      candidates = terminals;
    }
    if (t < unconditional.size()) add_meet(result, unconditional[t]);
  }
  for (uint64_t x : candidates.iter()) {
    if (result.contains(x)) continue;
    const TemplateDomain* d = domain_of(static_cast<uint32_t>(x));
    if (d != nullptr && matches_gss(stacks, *d)) result.set(x);
  }
  return result;
}

template <class A>
bool TemplateParser::finished(const glr::LeveledGSS<A>& stacks) const {
  count(completions);
  return admits_control_closed(stacks, kEnd);
}

void TemplateParser::preserve_start_nullable() {
  const TemplateDomain& d = *completion;
  if (d.start < d.states.size()) {
    if (d.states[d.start].accepts_prefix) return;
    const uint32_t next = domain_step(d, d.start, 0);
    if (next != kReject && d.states[next].accepts_prefix) return;
  }
  auto relation = link_program::action_nfa(*completion_template);
  if (!relation) invariant::fail_internal_invariant("validated finite completion relation");
  const std::vector<link_program::ActionNfa> parts = {std::move(*relation), link_program::nullable_return(0)};
  auto joined = link_program::compile(parts);
  if (!joined) invariant::fail_internal_invariant("nullable completion must remain finite");
  auto domain = TemplateDomain::compile(*joined);
  if (!domain) invariant::fail_internal_invariant("validated nullable completion domain");
  auto new_domain = std::make_shared<const TemplateDomain>(std::move(*domain));
  auto [p, u] = top_certificate_rows(state_count, domains, *new_domain);
  completion = std::move(new_domain);
  completion_template = std::make_shared<const artifact::CommitTemplateDfas>(std::move(*joined));
  possible = std::move(p);
  unconditional = std::move(u);
}

#define ZORVANE_TEMPLATE_PARSER_INSTANTIATE(A)                                                        \
  template bool TemplateParser::admits_any<A>(const glr::LeveledGSS<A>&, const lexer::BitSet&) const; \
  template bool TemplateParser::admits_control_closed<A>(const glr::LeveledGSS<A>&, uint32_t) const;  \
  template lexer::BitSet TemplateParser::admitted<A>(const glr::LeveledGSS<A>&, const lexer::BitSet&) \
      const;                                                                                          \
  template bool TemplateParser::finished<A>(const glr::LeveledGSS<A>&) const;

ZORVANE_TEMPLATE_PARSER_INSTANTIATE(glr::TerminalsDisallowed)
ZORVANE_TEMPLATE_PARSER_INSTANTIATE(glr::Unit)

}  // namespace zorvane::runtime::parser_backend

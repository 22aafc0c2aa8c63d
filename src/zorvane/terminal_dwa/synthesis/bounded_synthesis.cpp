#include "zorvane/terminal_dwa/synthesis/bounded_synthesis.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <string>

#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/repeat_horizon.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/saturating.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa {

using lexer::Expr;
using lexer::ExprKind;

namespace {

// The two operands of an intersection or an exclusion.
std::pair<const Expr&, const Expr&> binary_operands(const Expr& expr) {
  if (expr.kind() == ExprKind::Intersect) {
    const auto* n = expr.as<Expr::IntersectNode>();
    return {*n->expr, *n->intersect};
  }
  const auto* n = expr.as<Expr::ExcludeNode>();
  return {*n->expr, *n->exclude};
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// min + ceil(H / w) + 2, saturating; w > 0.
uint64_t repeat_cap(uint64_t min, uint64_t horizon, uint64_t w) {
  return util::sat_add(util::sat_add(min, ceil_div(horizon, w)), 2);
}

// Decimal text of a 128-bit count for profile lines.
std::string volume_text(Volume v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::span<const Expr> items_of(const Expr& e) {
  if (const auto* s = e.as<Expr::SeqNode>()) return s->items;
  return e.as<Expr::ChoiceNode>()->items;
}

// Shared rewrite of both drivers; `vocab` and `cache` are null for the plain
// horizon rewrite.
struct Rewriter {
  uint64_t horizon;
  const vocab::Vocab* vocab = nullptr;
  lexer::VocabularyRepeatHorizonCache* cache = nullptr;
  bool changed = false;
  bool used_vocab = false;

  Expr rewrite(const Expr& e) {
    lexer::detail::ExprDepthGuard guard;
    switch (e.kind()) {
      case ExprKind::Repeat:
        return rewrite_repeat(*e.as<Expr::RepeatNode>());
      case ExprKind::Intersect: {
        const auto* x = e.as<Expr::IntersectNode>();
        Expr l = rewrite(*x->expr);
        return Expr::intersect(std::move(l), rewrite(*x->intersect));
      }
      case ExprKind::Exclude: {
        const auto* x = e.as<Expr::ExcludeNode>();
        Expr l = rewrite(*x->expr);
        return Expr::exclude(std::move(l), rewrite(*x->exclude));
      }
      case ExprKind::Seq:
      case ExprKind::Choice: {
        std::vector<Expr> items;
        for (const Expr& c : items_of(e)) items.push_back(rewrite(c));
        return e.kind() == ExprKind::Seq ? Expr::seq(std::move(items)) : Expr::choice(std::move(items));
      }
      case ExprKind::Shared:
        // Every visit builds its own node: the rewrite of a shared body may
        // be kept in one place and dropped in another by the callers.
        return Expr::shared(rewrite(*e.as<Expr::SharedNode>()->expr));
      case ExprKind::U8Seq:
      case ExprKind::U8Class:
      case ExprKind::Dfa:
      case ExprKind::Epsilon:
        break;
    }
    return e.clone();
  }

  Expr rewrite_repeat(const Expr::RepeatNode& r) {
    Expr body = rewrite(*r.expr);
    if (!r.max) return Expr::repeat(std::move(body), r.min, std::nullopt);
    const uint64_t m = r.min;
    const uint64_t max = *r.max;
    const uint64_t w = minimum_consumed_bytes(body);
    uint64_t bound = max;
    if (w > 0) {
      const uint64_t cap = repeat_cap(m, horizon, w);
      if (cap < max && estimated_repeat_reduction_is_material(*r.expr, body, max, cap)) {
        bound = cap;
        changed = true;
      }
      if (vocab != nullptr && m + 1 < max && m + 1 < bound &&
          estimated_synthesis_state_volume(*r.expr) <= 4096) {
        const std::optional<uint64_t> reach = cache->horizon_for_expr(*r.expr, *vocab);
        if (reach && util::sat_add(ceil_div(horizon, w), 1) >= util::sat_mul(4, *reach)) {
          const uint64_t vocab_bound = util::sat_add(util::sat_add(m, *reach), 1);
          if (vocab_bound < max && vocab_bound < bound &&
              estimated_repeat_reduction_is_material(*r.expr, body, max, vocab_bound)) {
            bound = vocab_bound;
            changed = true;
            used_vocab = true;
          }
        }
      }
    }
    return Expr::repeat(std::move(body), m, bound);
  }
};

}  // namespace

bool estimated_repeat_reduction_is_material(const Expr& body, const Expr& new_body, uint64_t old_max,
                                            uint64_t new_max) {
  const Volume full = sat_mul_volume(estimated_synthesis_state_volume(body), sat_add_volume(old_max, 1));
  const Volume body_local = estimated_synthesis_state_volume(new_body);
  const Volume factor = sat_add_volume(new_max, 1);
  if (body_local != 0 && factor > kMaxVolume / body_local) return false;
  const Volume local = body_local * factor;
  const Volume saving = full > local ? full - local : 0;
  return saving >= 64 && sat_mul_volume(4, local) <= sat_mul_volume(3, full);
}

ReducibleRepeatStats reducible_repeat_analysis_inner(const Expr& expr, uint64_t horizon, ReducibleRepeatMemo& memo) {
  lexer::detail::ExprDepthGuard guard;
  ReducibleRepeatStats out;
  // Children combine: bounds by max, counts by sum, products over the
  // children that hold a reducible repeat.
  auto fold = [&](const ReducibleRepeatStats& c) {
    out.max_reducible_bound = std::max(out.max_reducible_bound, c.max_reducible_bound);
    out.reducible_repeats = util::sat_add(out.reducible_repeats, c.reducible_repeats);
    if (c.reducible_repeats > 0) {
      out.reduction_product = out.reduction_product == 0 ? c.reduction_product
                                                          : sat_mul_volume(out.reduction_product, c.reduction_product);
    }
  };
  switch (expr.kind()) {
    case ExprKind::U8Seq:
    case ExprKind::U8Class:
    case ExprKind::Dfa:
    case ExprKind::Epsilon:
      out.min_consumed_bytes = minimum_consumed_bytes(expr);
      return out;
    case ExprKind::Intersect:
    case ExprKind::Exclude: {
      const bool is_intersect = expr.kind() == ExprKind::Intersect;
      const auto [l, r] = binary_operands(expr);
      const ReducibleRepeatStats a = reducible_repeat_analysis_inner(l, horizon, memo);
      const ReducibleRepeatStats b = reducible_repeat_analysis_inner(r, horizon, memo);
      fold(a);
      fold(b);
      out.min_consumed_bytes = is_intersect ? std::max(a.min_consumed_bytes, b.min_consumed_bytes) : a.min_consumed_bytes;
      return out;
    }
    case ExprKind::Seq:
    case ExprKind::Choice: {
      const bool is_seq = expr.kind() == ExprKind::Seq;
      const auto items = items_of(expr);
      uint64_t min = is_seq ? 0 : (items.empty() ? 0 : UINT64_MAX);
      for (const Expr& c : items) {
        const ReducibleRepeatStats s = reducible_repeat_analysis_inner(c, horizon, memo);
        fold(s);
        min = is_seq ? util::sat_add(min, s.min_consumed_bytes) : std::min(min, s.min_consumed_bytes);
      }
      out.min_consumed_bytes = min;
      return out;
    }
    case ExprKind::Repeat: {
      const auto* r = expr.as<Expr::RepeatNode>();
      out = reducible_repeat_analysis_inner(*r->expr, horizon, memo);
      const uint64_t body_min = out.min_consumed_bytes;
      if (r->max && body_min > 0 && repeat_cap(r->min, horizon, body_min) < *r->max) {
        out.reduction_product =
            out.reducible_repeats > 0 ? sat_mul_volume(out.reduction_product, *r->max) : Volume{*r->max};
        out.max_reducible_bound = std::max(out.max_reducible_bound, *r->max);
        out.reducible_repeats = util::sat_add(out.reducible_repeats, 1);
      }
      out.min_consumed_bytes = util::sat_mul(body_min, r->min);
      return out;
    }
    case ExprKind::Shared: {
      const Expr* inner = expr.as<Expr::SharedNode>()->expr.get();
      if (auto it = memo.find(inner); it != memo.end()) return it->second;
      out = reducible_repeat_analysis_inner(*inner, horizon, memo);
      memo.emplace(inner, out);
      return out;
    }
  }
  return out;
}

OptimisticSynthesisEstimate optimistic_synthesis_estimate_inner(const Expr& expr, OptimisticEstimateMemo& memo) {
  lexer::detail::ExprDepthGuard guard;
  OptimisticSynthesisEstimate out;
  switch (expr.kind()) {
    case ExprKind::U8Seq:
    case ExprKind::U8Class:
    case ExprKind::Dfa:
    case ExprKind::Epsilon:
      out.full_volume = out.synthesized_volume = estimated_synthesis_state_volume(expr);
      out.min_consumed_bytes = minimum_consumed_bytes(expr);
      return out;
    case ExprKind::Intersect:
    case ExprKind::Exclude: {
      const bool is_intersect = expr.kind() == ExprKind::Intersect;
      const auto [l, r] = binary_operands(expr);
      const auto a = optimistic_synthesis_estimate_inner(l, memo);
      const auto b = optimistic_synthesis_estimate_inner(r, memo);
      out.full_volume = sat_mul_volume(a.full_volume, b.full_volume);
      out.synthesized_volume = sat_mul_volume(a.synthesized_volume, b.synthesized_volume);
      out.min_consumed_bytes = is_intersect ? std::max(a.min_consumed_bytes, b.min_consumed_bytes) : a.min_consumed_bytes;
      out.changed = a.changed || b.changed;
      return out;
    }
    case ExprKind::Seq:
    case ExprKind::Choice: {
      const bool is_seq = expr.kind() == ExprKind::Seq;
      const auto items = items_of(expr);
      out.full_volume = out.synthesized_volume = 1;
      uint64_t min = is_seq ? 0 : (items.empty() ? 0 : UINT64_MAX);
      for (const Expr& c : items) {
        const auto s = optimistic_synthesis_estimate_inner(c, memo);
        out.full_volume = sat_add_volume(out.full_volume, s.full_volume);
        out.synthesized_volume = sat_add_volume(out.synthesized_volume, s.synthesized_volume);
        min = is_seq ? util::sat_add(min, s.min_consumed_bytes) : std::min(min, s.min_consumed_bytes);
        out.changed = out.changed || s.changed;
      }
      out.min_consumed_bytes = min;
      return out;
    }
    case ExprKind::Repeat: {
      const auto* r = expr.as<Expr::RepeatNode>();
      const auto body = optimistic_synthesis_estimate_inner(*r->expr, memo);
      out.changed = body.changed;
      out.min_consumed_bytes = util::sat_mul(body.min_consumed_bytes, r->min);
      if (!r->max) {
        out.full_volume = sat_add_volume(sat_mul_volume(body.full_volume, 2), 1);
        out.synthesized_volume = sat_add_volume(sat_mul_volume(body.synthesized_volume, 2), 1);
        return out;
      }
      const uint64_t max = *r->max;
      uint64_t bound = max;
      if (body.min_consumed_bytes >= 1) {
        const uint64_t cap = util::sat_add(r->min, 2);
        const Volume full = sat_mul_volume(body.full_volume, sat_add_volume(max, 1));
        const Volume local = sat_mul_volume(body.synthesized_volume, sat_add_volume(r->min, 3));
        const Volume saving = full > local ? full - local : 0;
        if (cap < max && saving >= 64 && sat_mul_volume(4, local) <= sat_mul_volume(3, full)) {
          bound = cap;
          out.changed = true;
        }
      }
      out.full_volume = sat_add_volume(sat_mul_volume(body.full_volume, sat_add_volume(max, 1)), 1);
      out.synthesized_volume = sat_add_volume(sat_mul_volume(body.synthesized_volume, sat_add_volume(bound, 1)), 1);
      return out;
    }
    case ExprKind::Shared: {
      const Expr* inner = expr.as<Expr::SharedNode>()->expr.get();
      if (auto it = memo.find(inner); it != memo.end()) return it->second;
      out = optimistic_synthesis_estimate_inner(*inner, memo);
      memo.emplace(inner, out);
      return out;
    }
  }
  return out;
}

std::optional<uint64_t> structural_pair_component_count(const Expr&, const Expr&) {
  // This build has no structural pair compile to count components with;
  // an unknown count fails every test that needs more than one component.
  return std::nullopt;
}

bool vocabulary_only_probe_is_worthwhile(const Expr& expr, Volume volume) {
  if (volume < 16'000'000) return false;
  OptimisticEstimateMemo memo;
  const auto est = optimistic_synthesis_estimate_inner(expr, memo);
  if (!est.changed) return false;
  const Volume saving = volume > est.synthesized_volume ? volume - est.synthesized_volume : 0;
  if (saving < 8'000'000 || volume < sat_mul_volume(2, est.synthesized_volume)) return false;
  const auto count = structural_pair_component_count(expr, expr);
  return count && *count > 1;
}

bool BoundedTerminalCandidateScanner::is_candidate(const Expr& expr) {
  const ReducibleRepeatStats s = stats(expr);
  if (s.max_reducible_bound > 255 || s.reduction_product >= 4097) return true;
  return vocabulary_only_probe_is_worthwhile(expr, estimated_synthesis_state_volume(expr));
}

std::pair<Expr, bool> synthesize_expression(const Expr& expr, uint64_t horizon) {
  Rewriter rw{horizon};
  Expr out = rw.rewrite(expr);
  return {std::move(out), rw.changed};
}

std::tuple<Expr, bool, bool> synthesize_expression_for_vocab(const Expr& expr, uint64_t horizon,
                                                             const vocab::Vocab& vocab,
                                                             lexer::VocabularyRepeatHorizonCache& cache) {
  Rewriter rw{horizon, &vocab, &cache};
  Expr out = rw.rewrite(expr);
  return {std::move(out), rw.changed, rw.used_vocab};
}

SynthesizedTerminalExpressions synthesize_terminal_expressions_for_horizon(std::span<const Expr> expressions,
                                                                           uint64_t horizon) {
  SynthesizedTerminalExpressions out;
  out.expressions.reserve(expressions.size());
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto [e, changed] = synthesize_expression(expressions[i], horizon);
    if (changed) out.changed_terminals.push_back(static_cast<uint32_t>(i));
    out.expressions.push_back(lexer::optimize(std::move(e)));
  }
  return out;
}

SynthesizedTerminalExpressions synthesize_bounded_terminal_expressions(std::span<const Expr> expressions,
                                                                       const vocab::Vocab& vocab,
                                                                       lexer::VocabularyRepeatHorizonCache& cache) {
  const uint64_t horizon = vocab.max_token_byte_len();
  const bool vocab_only_allowed = util::switches::synthetic_vocab_only_candidates();
  BoundedTerminalCandidateScanner scanner(horizon);

  struct Candidate {
    uint32_t index;
    Volume volume;
    bool conservative;
    bool probe;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < expressions.size(); ++i) {
    const Expr& e = expressions[i];
    const Volume v = estimated_synthesis_state_volume(e);
    if (v <= 8191) continue;
    const ReducibleRepeatStats s = scanner.stats(e);
    if (s.reduction_product >= 4097 || s.max_reducible_bound >= 256) {
      candidates.push_back({static_cast<uint32_t>(i), v, true, false});
      continue;
    }
    const bool probe = vocabulary_only_probe_is_worthwhile(e, v);
    const auto count = structural_pair_component_count(e, e);
    if ((probe || vocab_only_allowed) && count && *count > 1) {
      candidates.push_back({static_cast<uint32_t>(i), v, false, probe});
    }
  }

  struct Rewritten {
    std::optional<Expr> expr;  // set when selected
  };
  std::vector<Rewritten> results(candidates.size());
  tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t k) {
    const Candidate& c = candidates[k];
    const Expr& input = expressions[c.index];
    auto [rewritten, changed, used_vocab] = synthesize_expression_for_vocab(input, horizon, vocab, cache);
    bool shape_supported = true;
    if (!c.conservative && used_vocab) {
      const auto count = structural_pair_component_count(input, rewritten);
      shape_supported = count && *count > 1;
    }
    const Volume vs = estimated_synthesis_state_volume(rewritten);
    const bool strong = !(c.conservative && !used_vocab) || c.volume >= sat_mul_volume(4, vs);
    const Volume vf = c.volume;
    const bool material = vf >= vs && vf - vs >= 4096 && vf >= 8192 && sat_mul_volume(4, vs) <= sat_mul_volume(3, vf);
    const bool selected = changed && (c.conservative || used_vocab || c.probe) && shape_supported && strong && material;
    if (util::switches::profile_synthetic_plan()) {
      util::ProfileLine("synthetic_candidate")
          .kv("terminal", c.index)
          .kv("changed", changed)
          .kv("selected", selected)
          .kv("conservative_pathological", c.conservative)
          .kv("guarded_large_candidate", c.probe)
          .kv("used_vocab", used_vocab)
          .kv("vocabulary_shape_supported", shape_supported)
          .kv("conservative_reduction_is_strong", strong)
          .kv("full_estimate", volume_text(vf))
          .kv("synthesized_estimate", volume_text(vs))
          .emit();
    }
    if (selected) results[k].expr = std::move(rewritten);
  });

  SynthesizedTerminalExpressions out;
  out.expressions.assign(expressions.begin(), expressions.end());
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (!results[k].expr) continue;
    out.expressions[candidates[k].index] = std::move(*results[k].expr);
    out.changed_terminals.push_back(candidates[k].index);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa

#include "zorvane/json_schema/terminal_expr.hpp"

#include <algorithm>
#include <limits>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/util/saturating.hpp"

namespace zorvane::json_schema {

namespace {

using lexer::Expr;
constexpr uint64_t kSat = std::numeric_limits<uint64_t>::max();

std::optional<uint64_t> max_len(const Expr& e, size_t depth) {
  if (depth > kMaxTerminalExprDepth) return std::nullopt;
  using R = std::optional<uint64_t>;
  return std::visit(
      [&](const auto& n) -> R {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::U8SeqNode>) {
          return n.bytes.size();
        } else if constexpr (std::is_same_v<N, Expr::U8ClassNode>) {
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::EpsilonNode>) {
          return 0;
        } else if constexpr (std::is_same_v<N, Expr::DfaNode>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<N, Expr::IntersectNode>) {
          R a = max_len(*n.expr, depth + 1);
          R b = max_len(*n.intersect, depth + 1);
          if (a && b) return std::min(*a, *b);
          return a ? a : b;
        } else if constexpr (std::is_same_v<N, Expr::SeqNode>) {
          uint64_t sum = 0;
          for (const auto& i : n.items) {
            R v = max_len(i, depth + 1);
            if (!v || *v > kSat - sum) return std::nullopt;
            sum += *v;
          }
          return sum;
        } else if constexpr (std::is_same_v<N, Expr::ChoiceNode>) {
          uint64_t best = 0;
          for (const auto& i : n.items) {
            R v = max_len(i, depth + 1);
            if (!v) return std::nullopt;
            best = std::max(best, *v);
          }
          return best;
        } else if constexpr (std::is_same_v<N, Expr::ExcludeNode>) {
          return max_len(*n.expr, depth + 1);
        } else if constexpr (std::is_same_v<N, Expr::RepeatNode>) {
          R inner = max_len(*n.expr, depth + 1);
          if (!inner) return std::nullopt;
          if (!n.max) return *inner == 0 ? R(0) : std::nullopt;
          if (*inner != 0 && *n.max > kSat / *inner) return std::nullopt;
          return *inner * *n.max;
        } else {  // Shared
          return max_len(*n.expr, depth + 1);
        }
      },
      e.node());
}

uint64_t min_len(const Expr& e, size_t depth) {
  if (depth > kMaxTerminalExprDepth) return 0;
  return std::visit(
      [&](const auto& n) -> uint64_t {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::U8SeqNode>) {
          return n.bytes.size();
        } else if constexpr (std::is_same_v<N, Expr::U8ClassNode>) {
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::EpsilonNode>) {
          return 0;
        } else if constexpr (std::is_same_v<N, Expr::DfaNode>) {
          return n.dfa ? n.dfa->min_match_byte_len().value_or(0) : 0;
        } else if constexpr (std::is_same_v<N, Expr::IntersectNode>) {
          return std::max(min_len(*n.expr, depth + 1), min_len(*n.intersect, depth + 1));
        } else if constexpr (std::is_same_v<N, Expr::SeqNode>) {
          uint64_t sum = 0;
          for (const auto& i : n.items) sum = util::sat_add(sum, min_len(i, depth + 1));
          return sum;
        } else if constexpr (std::is_same_v<N, Expr::ChoiceNode>) {
          if (n.items.empty()) return 0;
          uint64_t best = kSat;
          for (const auto& i : n.items) best = std::min(best, min_len(i, depth + 1));
          return best;
        } else if constexpr (std::is_same_v<N, Expr::ExcludeNode>) {
          return min_len(*n.expr, depth + 1);
        } else if constexpr (std::is_same_v<N, Expr::RepeatNode>) {
          return util::sat_mul(min_len(*n.expr, depth + 1), n.min);
        } else {
          return min_len(*n.expr, depth + 1);
        }
      },
      e.node());
}

using Ends = std::optional<std::vector<size_t>>;

void normalize(std::vector<size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Ends match_ends(const Expr& e, std::span<const uint8_t> input, size_t start, size_t depth);

// The ends of `e` from every position of `from`, merged.
Ends step_all(const Expr& e, std::span<const uint8_t> input, const std::vector<size_t>& from,
              size_t depth) {
  std::vector<size_t> out;
  for (size_t p : from) {
    Ends ends = match_ends(e, input, p, depth);
    if (!ends) return std::nullopt;
    out.insert(out.end(), ends->begin(), ends->end());
  }
  normalize(out);
  return out;
}

Ends match_ends(const Expr& e, std::span<const uint8_t> input, size_t start, size_t depth) {
  if (depth > kMaxTerminalExprDepth) return std::nullopt;
  return std::visit(
      [&](const auto& n) -> Ends {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::SharedNode>) {
          return match_ends(*n.expr, input, start, depth + 1);
        } else if constexpr (std::is_same_v<N, Expr::U8SeqNode>) {
          const size_t len = n.bytes.size();
          if (start > input.size() || len > input.size() - start) return std::vector<size_t>{};
          if (!std::equal(n.bytes.begin(), n.bytes.end(), input.begin() + start)) {
            return std::vector<size_t>{};
          }
          return std::vector<size_t>{start + len};
        } else if constexpr (std::is_same_v<N, Expr::U8ClassNode>) {
          if (start < input.size() && n.set.contains(input[start])) {
            return std::vector<size_t>{start + 1};
          }
          return std::vector<size_t>{};
        } else if constexpr (std::is_same_v<N, Expr::EpsilonNode>) {
          return std::vector<size_t>{start};
        } else if constexpr (std::is_same_v<N, Expr::DfaNode>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<N, Expr::IntersectNode> ||
                             std::is_same_v<N, Expr::ExcludeNode>) {
          constexpr bool kIntersect = std::is_same_v<N, Expr::IntersectNode>;
          Ends a = match_ends(*n.expr, input, start, depth + 1);
          if (!a) return std::nullopt;
          Ends b;
          if constexpr (kIntersect) {
            b = match_ends(*n.intersect, input, start, depth + 1);
          } else {
            b = match_ends(*n.exclude, input, start, depth + 1);
          }
          if (!b) return std::nullopt;
          std::vector<size_t> out;
          for (size_t p : *a) {
            bool in_b = std::binary_search(b->begin(), b->end(), p);
            if (in_b == kIntersect) out.push_back(p);
          }
          return out;
        } else if constexpr (std::is_same_v<N, Expr::SeqNode>) {
          std::vector<size_t> cur{start};
          for (const auto& item : n.items) {
            Ends next = step_all(item, input, cur, depth + 1);
            if (!next) return std::nullopt;
            if (next->empty()) return std::vector<size_t>{};
            cur = std::move(*next);
          }
          return cur;
        } else if constexpr (std::is_same_v<N, Expr::ChoiceNode>) {
          std::vector<size_t> out;
          for (const auto& item : n.items) {
            Ends ends = match_ends(item, input, start, depth + 1);
            if (!ends) return std::nullopt;
            out.insert(out.end(), ends->begin(), ends->end());
          }
          normalize(out);
          return out;
        } else {  // Repeat
          const uint64_t m = min_len(*n.expr, depth + 1);
          if (m == 0 && !n.max) return std::nullopt;
          uint64_t limit = 0;
          if (n.max) {
            limit = *n.max;
          } else if (start <= input.size()) {
            limit = (input.size() - start) / m;
          }
          std::vector<size_t> result;
          if (n.min == 0) result.push_back(start);
          std::vector<size_t> cur{start};
          for (uint64_t k = 1; k <= limit; ++k) {
            Ends next = step_all(*n.expr, input, cur, depth + 1);
            if (!next) return std::nullopt;
            if (next->empty()) break;
            if (k >= n.min) result.insert(result.end(), next->begin(), next->end());
            // A nullable inner with a huge maximum reaches a fixed point;
            // further rounds add nothing.
            if (*next == cur) {
              if (k < n.min && n.min <= limit) result.insert(result.end(), cur.begin(), cur.end());
              break;
            }
            cur = std::move(*next);
          }
          normalize(result);
          return result;
        }
      },
      e.node());
}

bool is_regex_meta(uint8_t b) {
  switch (b) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?':
    case '[': case ']': case '\\': case '^': case '{': case '}': case '|':
      return true;
    default:
      return false;
  }
}

bool is_alnum(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

using grammar::GrammarExpr;

GrammarExpr simplify(GrammarExpr expr, size_t depth) {
  if (depth > kMaxTerminalExprDepth) return expr;
  auto& node = expr.node_mut();
  if (auto* rx = std::get_if<GrammarExpr::RegexNode>(&node)) {
    const std::string& p = rx->pattern;
    if (p.size() == 1) {
      auto b = static_cast<uint8_t>(p[0]);
      if (b >= 0x20 && b <= 0x7E && !is_regex_meta(b)) return GrammarExpr::literal(p);
    } else if (p.size() == 2 && p[0] == '\\') {
      auto b = static_cast<uint8_t>(p[1]);
      if (b >= 0x20 && b <= 0x7E && !is_alnum(b)) return GrammarExpr::literal(p.substr(1));
    }
    return expr;
  }
  auto simp_ptr = [&](std::unique_ptr<GrammarExpr>& p) { *p = simplify(std::move(*p), depth + 1); };
  if (auto* g = std::get_if<GrammarExpr::GroupNode>(&node)) {
    simp_ptr(g->expr);
    return expr;
  }
  if (auto* rep = std::get_if<GrammarExpr::RepeatNode>(&node)) {
    simp_ptr(rep->expr);
    return expr;
  }
  if (auto* ex = std::get_if<GrammarExpr::ExcludeNode>(&node)) {
    simp_ptr(ex->left);
    simp_ptr(ex->right);
    return expr;
  }
  if (auto* in = std::get_if<GrammarExpr::IntersectNode>(&node)) {
    simp_ptr(in->left);
    simp_ptr(in->right);
    return expr;
  }
  if (auto* ss = std::get_if<GrammarExpr::SeparatedSequenceNode>(&node)) {
    for (auto& i : ss->items) i.expr = simplify(std::move(i.expr), depth + 1);
    simp_ptr(ss->separator);
    return expr;
  }
  if (auto* ch = std::get_if<GrammarExpr::ChoiceNode>(&node)) {
    std::vector<GrammarExpr> items;
    items.reserve(ch->alternatives.size());
    for (auto& a : ch->alternatives) items.push_back(simplify(std::move(a), depth + 1));
    return choice(std::move(items));
  }
  if (auto* sq = std::get_if<GrammarExpr::SequenceNode>(&node)) {
    std::vector<GrammarExpr> out;
    std::vector<uint8_t> pending;
    auto flush = [&] {
      if (!pending.empty()) out.push_back(GrammarExpr::literal(std::move(pending)));
      pending.clear();
    };
    // Explicit stack so a spliced sequence's items are handled in order.
    std::vector<GrammarExpr> items;
    for (auto& i : sq->items) items.push_back(simplify(std::move(i), depth + 1));
    std::vector<std::pair<std::vector<GrammarExpr>*, size_t>> stack{{&items, 0}};
    while (!stack.empty()) {
      auto& [list, pos] = stack.back();
      if (pos == list->size()) {
        stack.pop_back();
        continue;
      }
      GrammarExpr& item = (*list)[pos++];
      if (item.as<GrammarExpr::EpsilonNode>() != nullptr) continue;
      if (const auto* l = item.as<GrammarExpr::LiteralNode>()) {
        pending.insert(pending.end(), l->bytes.begin(), l->bytes.end());
        continue;
      }
      if (auto* inner = item.as_mut<GrammarExpr::SequenceNode>()) {
        stack.emplace_back(&inner->items, 0);
        continue;
      }
      flush();
      out.push_back(std::move(item));
    }
    flush();
    if (out.empty()) return GrammarExpr::epsilon();
    if (out.size() == 1) return std::move(out.front());
    return GrammarExpr::sequence(std::move(out));
  }
  return expr;
}

}  // namespace

std::optional<uint64_t> expr_max_byte_len(const lexer::Expr& expr) { return max_len(expr, 0); }

uint64_t expr_min_byte_len(const lexer::Expr& expr) { return min_len(expr, 0); }

std::optional<std::vector<size_t>> expr_match_ends_small(const lexer::Expr& expr,
                                                         std::span<const uint8_t> input,
                                                         size_t start) {
  return match_ends(expr, input, start, 0);
}

grammar::GrammarExpr simplify_terminal_expr(grammar::GrammarExpr expr) {
  return simplify(std::move(expr), 0);
}

grammar::GrammarExpr quoted_repeated_char_rule_expr(const std::string& name) {
  return grammar::GrammarExpr::sequence(
      {lit("\""), grammar::GrammarExpr::repeat(r(name), grammar::Quantifier::zero_or_more()),
       lit("\"")});
}

}  // namespace zorvane::json_schema

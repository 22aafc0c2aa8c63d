#include "zorvane/json_schema/string/pattern_expr.hpp"

#include <fmt/format.h>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/pattern_terminals.hpp"

namespace zorvane::json_schema {

using grammar::Quantifier;
using regex::Hir;
using regex::HirKind;

namespace {

enum class Form { AtStart, Large };

using Lowered = SchemaResult<std::optional<GrammarExpr>>;

bool is_anchor(regex::Look look) {
  return look != regex::Look::WordUnicode && look != regex::Look::WordUnicodeNegate;
}

Lowered lower(Lowerer& l, const Hir& tree, Form form) {
  switch (tree.kind) {
    case HirKind::Empty:
      return GrammarExpr::epsilon();
    case HirKind::Literal: {
      const bool compat = form == Form::AtStart && json_string_compat_mode();
      auto cps = decode_pattern_literal(tree.literal);
      if (!cps) return std::unexpected(std::move(cps.error()));
      std::vector<GrammarExpr> items;
      for (uint32_t cp : *cps) items.push_back(json_body_char_expr_for_pattern_literal_in_mode(cp, compat));
      return seq(std::move(items));
    }
    case HirKind::Class: {
      if (auto e = lower_decoded_class_to_json_body_expr(l, tree)) return std::move(*e);
      if (form == Form::AtStart) return std::nullopt;
      return GrammarExpr::regex(lower_decoded_class_to_json_body_regex_with_unicode_escapes(
          tree, StringPatternContext::Value, !json_string_compat_mode()));
    }
    case HirKind::Look:
      if (is_anchor(tree.look)) return GrammarExpr::epsilon();
      return std::unexpected(SchemaImportError::plain(fmt::format(
          "unsupported zero-width assertion in string pattern: {}", regex::look_name(tree.look))));
    case HirKind::Repetition: {
      auto sub = lower(l, tree.subs.front(), form);
      if (!sub || !*sub) return sub;
      GrammarExpr s = std::move(**sub);
      const uint32_t m = tree.min;
      if (!tree.max) {
        if (m == 0) return GrammarExpr::repeat(std::move(s), Quantifier::zero_or_more());
        if (m == 1) return GrammarExpr::repeat(std::move(s), Quantifier::one_or_more());
        GrammarExpr exact = GrammarExpr::repeat(s, Quantifier::range(m, m));
        return seq({std::move(exact), GrammarExpr::repeat(std::move(s), Quantifier::zero_or_more())});
      }
      if (m == 0 && *tree.max == 0) return GrammarExpr::epsilon();
      if (m == 0 && *tree.max == 1) return GrammarExpr::repeat(std::move(s), Quantifier::optional());
      return GrammarExpr::repeat(std::move(s), Quantifier::range(m, *tree.max));
    }
    case HirKind::Capture:
      return lower(l, tree.subs.front(), form);
    case HirKind::Concat:
    case HirKind::Alternation: {
      std::vector<GrammarExpr> parts;
      for (const Hir& sub : tree.subs) {
        auto e = lower(l, sub, form);
        if (!e || !*e) return e;
        parts.push_back(std::move(**e));
      }
      if (tree.kind == HirKind::Concat) return seq(std::move(parts));
      if (parts.size() == 1) return std::move(parts.front());
      return GrammarExpr::choice(std::move(parts));
    }
  }
  return std::nullopt;
}

SchemaResult<std::optional<PatternBranchExpr>> branch_parts(Lowerer& l, const Hir& branch, Form form) {
  StrippedAnchors s = strip_branch_anchors(branch);
  if (auto e = check_string_pattern_anchors(s.tree, s.start_anchored, s.end_anchored)) {
    return std::unexpected(std::move(*e));
  }
  auto e = lower(l, s.tree, form);
  if (!e) return std::unexpected(std::move(e.error()));
  if (!*e) return std::nullopt;
  return PatternBranchExpr{std::move(**e), s.start_anchored, s.end_anchored};
}

SchemaResult<std::optional<std::vector<PatternBranchExpr>>> all_branch_parts(Lowerer& l, const Hir& tree,
                                                                            Form form) {
  const Hir root = strip_outer_captures(tree);
  std::vector<Hir> branches;
  if (root.kind == HirKind::Alternation) {
    branches = root.subs;
  } else {
    branches.push_back(root);
  }
  std::vector<PatternBranchExpr> out;
  bool declined = false;
  for (const Hir& b : branches) {
    auto p = branch_parts(l, b, form);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p) {
      declined = true;
      continue;  // later branches still report their errors
    }
    out.push_back(std::move(**p));
  }
  if (declined) return std::nullopt;
  return out;
}

}  // namespace

SchemaResult<std::optional<GrammarExpr>> lower_decoded_regex_hir_to_json_body_expr_at_start(Lowerer& l,
                                                                                          const Hir& tree) {
  return lower(l, tree, Form::AtStart);
}

SchemaResult<GrammarExpr> lower_large_ordinary_pattern_hir_expr(Lowerer& l, const Hir& tree) {
  auto e = lower(l, tree, Form::Large);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::move(**e);  // the large form never declines
}

SchemaResult<std::optional<PatternBranchExpr>> lower_string_pattern_branch_expr_parts(Lowerer& l,
                                                                                     const Hir& branch) {
  return branch_parts(l, branch, Form::AtStart);
}

SchemaResult<std::optional<std::vector<PatternBranchExpr>>> lower_string_pattern_hir_branch_expr_parts(
    Lowerer& l, const Hir& tree) {
  return all_branch_parts(l, tree, Form::AtStart);
}

SchemaResult<std::vector<PatternBranchExpr>> lower_large_ordinary_pattern_hir_branch_expr_parts(
    Lowerer& l, const Hir& tree) {
  auto parts = all_branch_parts(l, tree, Form::Large);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return std::move(**parts);
}

}  // namespace zorvane::json_schema

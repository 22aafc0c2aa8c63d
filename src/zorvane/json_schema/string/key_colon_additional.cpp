// Key-colon terminals of additional properties: any key that is not one of
// the object's own names and that none of its patterns matches. Regexes
// cannot say "except" cheaply, so the language is composed from pieces built
// once per document: a shared base terminal for every key that is neither a
// literal name of the document nor matched by a document pattern, a shared
// rule for the keys that are, and per object the add-backs of the names and
// pattern keys that other objects declare but this one does not.
//
// An excluded name that is not among the document's literal names (so not
// inside the shared excluded rule) is taken out of the shared base too;
// otherwise the base would admit the object's own property name as an
// additional key.
#include <algorithm>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/key_colon.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"

namespace zorvane::json_schema {

namespace {

constexpr std::string_view kSharedBase = "JSON_ADDITIONAL_KEY_COLON_SHARED";
constexpr std::string_view kSharedExcludedTerminal = "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED";
constexpr std::string_view kSharedExcludedRule = "json_additional_excluded_key_colon_shared";
// More literal names than this and objects with excluded names use the
// expanded form instead of a subtraction of their names.
constexpr size_t kSharedFormMaxLiteralNames = 256;

GrammarExpr any_key_colon() {
  return seq({r(json_string_compat_mode() ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_STRING"),
              r("JSON_KEY_SEPARATOR")});
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_additional_key_colon(
    const std::set<std::string>& excluded, const std::vector<std::string>& local_patterns) {
  for (const auto& p : local_patterns) {
    const std::string rewritten = preprocess_ascii_shorthand(p);
    if (rewritten.empty() || (rewritten == ".*" && !config.is_compat())) return choice({});
  }
  const auto& doc_names = shared_additional_excluded_keys;
  const auto& doc_patterns = shared_additional_excluded_patterns;
  if (excluded.empty() && local_patterns.empty() && doc_names.empty() && doc_patterns.empty()) {
    return any_key_colon();
  }
  const bool share = share_additional_addback_choices_enabled();
  SchemaResult<GrammarExpr> expr = GrammarExpr::epsilon();
  if (!excluded.empty()) {
    if (!local_patterns.empty()) {
      expr = lower_additional_key_colon_expanded_addback(excluded, local_patterns);
    } else if (config.is_compat()) {
      std::vector<GrammarExpr> names;
      for (const auto& n : excluded) names.push_back(lower_literal_key_colon_exact_with_prefix("", n));
      return GrammarExpr::exclude(any_key_colon(), choice(std::move(names)));
    } else if (share && doc_names.size() <= kSharedFormMaxLiteralNames) {
      expr = lower_additional_key_colon_shared(excluded, local_patterns);
    } else {
      expr = lower_additional_key_colon_expanded_addback(excluded, local_patterns);
    }
  } else if (share && !config.is_compat()) {
    expr = lower_additional_key_colon_shared(excluded, local_patterns);
  } else if (doc_names.size() > kSharedFormMaxLiteralNames) {
    expr = lower_additional_key_colon_expanded_addback(excluded, local_patterns);
  } else if (doc_patterns.empty() && local_patterns.empty()) {
    auto base = shared_additional_key_colon_base();
    if (!base) return base;
    auto rest = shared_additional_excluded_key_colon();
    if (!rest) return rest;
    return choice({std::move(*base), std::move(*rest)});
  } else {
    expr = lower_additional_key_colon_expanded_addback(excluded, local_patterns);
  }
  if (!expr) return expr;
  return exclude_local_pattern_key_colons(std::move(*expr), local_patterns);
}

SchemaResult<GrammarExpr> Lowerer::shared_additional_key_colon_base() {
  if (!shared_additional_base_rule.empty()) return r(shared_additional_base_rule);
  const std::string base(kSharedBase);
  GrammarExpr expr = GrammarExpr::exclude(any_key_colon(), r(std::string(kSharedExcludedTerminal)));
  if (shared_additional_excluded_patterns.empty()) {
    auto excluded = shared_additional_excluded_key_colon();
    if (!excluded) return excluded;
    add_terminal_rule(base, std::move(expr));
  } else {
    if (!used_rule_names.contains(std::string(kSharedExcludedTerminal))) {
      std::vector<GrammarExpr> items;
      for (const auto& n : shared_additional_excluded_keys) {
        items.push_back(lower_literal_key_colon_exact_with_prefix("", n));
      }
      for (const auto& p : shared_additional_excluded_patterns) {
        auto regex_text = pattern_key_colon_regex_cached(name_provenance != nullptr, p);
        if (!regex_text) return std::unexpected(SchemaImportError::plain(std::move(regex_text.error())));
        items.push_back(GrammarExpr::regex(std::move(*regex_text)));
      }
      add_internal_terminal_rule(std::string(kSharedExcludedTerminal), choice(std::move(items)));
    }
    PartitionClassScope patterns(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(base, std::move(expr));
  }
  shared_additional_base_rule = base;
  if (auto recorded = record_shared_additional_key_provenance(); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return r(base);
}

SchemaResult<GrammarExpr> Lowerer::shared_additional_excluded_key_colon() {
  if (!shared_additional_excluded_rule.empty()) return r(shared_additional_excluded_rule);
  const bool share = share_additional_addback_choices_enabled();
  std::vector<GrammarExpr> items;
  for (const auto& n : shared_additional_excluded_keys) {
    items.push_back(lower_literal_key_colon_exact_with_prefix("", n));
  }
  std::vector<std::string> pattern_regexes;
  for (const auto& p : shared_additional_excluded_patterns) {
    auto regex_text = pattern_key_colon_regex_cached(name_provenance != nullptr, p);
    if (!regex_text) return std::unexpected(SchemaImportError::plain(std::move(regex_text.error())));
    pattern_regexes.push_back(*regex_text);
    if (share) {
      auto overlap = pattern_overlapping_literal_keys(p);
      if (!overlap) return std::unexpected(SchemaImportError::plain(std::move(overlap.error())));
      GrammarExpr item = GrammarExpr::regex(std::move(*regex_text));
      if (!overlap->empty()) {
        std::vector<GrammarExpr> names;
        for (const auto& n : *overlap) names.push_back(lower_literal_key_colon_with_prefix("", n));
        item = GrammarExpr::exclude(std::move(item), choice(std::move(names)));
      }
      items.push_back(std::move(item));
    } else {
      auto terminal = lower_pattern_key_colon_terminal(p);
      if (!terminal) return terminal;
      auto overlap_rule = shared_pattern_overlap_literal_rule(p);
      if (!overlap_rule) return std::unexpected(std::move(overlap_rule.error()));
      std::vector<GrammarExpr> full{std::move(*terminal)};
      if (*overlap_rule) full.push_back(std::move(**overlap_rule));
      std::string name = fresh_rule_name("json_pattern_key_colon_full");
      add_nonterminal_rule(name, choice(std::move(full)));
      items.push_back(r(std::move(name)));
    }
  }
  const std::string rule(kSharedExcludedRule);
  add_nonterminal_rule(rule, choice(std::move(items)));
  if (!used_rule_names.contains(std::string(kSharedExcludedTerminal))) {
    std::vector<GrammarExpr> exact;
    for (const auto& n : shared_additional_excluded_keys) {
      exact.push_back(lower_literal_key_colon_exact_with_prefix("", n));
    }
    for (auto& text : pattern_regexes) exact.push_back(GrammarExpr::regex(std::move(text)));
    add_internal_terminal_rule(std::string(kSharedExcludedTerminal), choice(std::move(exact)));
  }
  shared_additional_excluded_rule = rule;
  return r(rule);
}

namespace {

// The shared base minus the exact key-colons of the excluded names that the
// document's literal names do not hold (see the file comment).
GrammarExpr base_minus_unlisted(const Lowerer& l, GrammarExpr base,
                                const std::set<std::string>& excluded) {
  std::vector<GrammarExpr> names;
  for (const auto& n : excluded) {
    if (!l.shared_additional_excluded_keys.contains(n)) {
      names.push_back(l.lower_literal_key_colon_exact_with_prefix("", n));
    }
  }
  if (names.empty()) return base;
  return GrammarExpr::exclude(std::move(base), choice(std::move(names)));
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_additional_key_colon_shared(
    const std::set<std::string>& excluded, const std::vector<std::string>& local_patterns) {
  if (!local_patterns.empty()) return lower_additional_key_colon_expanded_addback(excluded, local_patterns);
  for (const auto& n : excluded) {
    if (shared_additional_excluded_keys.contains(n)) continue;
    for (const auto& p : shared_additional_excluded_patterns) {
      auto m = property_name_matches_pattern_cached(p, n);
      if (!m && !m.error().contains(kRegexSizeLimitText)) {
        return std::unexpected(SchemaImportError::plain(std::move(m.error())));
      }
      if (!m || *m) return lower_additional_key_colon_expanded_addback(excluded, {});
    }
  }
  auto memo_key = std::pair{std::vector<std::string>(excluded.begin(), excluded.end()), local_patterns};
  if (auto it = additional_local_memo.find(memo_key); it != additional_local_memo.end()) {
    return r(it->second);
  }
  auto base = shared_additional_key_colon_base();
  if (!base) return base;
  auto rest = shared_additional_excluded_key_colon();
  if (!rest) return rest;
  std::vector<GrammarExpr> collected;
  for (const auto& n : excluded) {
    if (!shared_additional_excluded_keys.contains(n)) continue;
    GrammarExpr e = lower_literal_key_colon_exact_with_prefix("", n);
    if (std::find(collected.begin(), collected.end(), e) == collected.end()) collected.push_back(std::move(e));
  }
  GrammarExpr second = collected.empty()
                           ? std::move(*rest)
                           : GrammarExpr::exclude(std::move(*rest), choice(std::move(collected)));
  std::string name = fresh_rule_name("json_additional_key_colon_local");
  add_nonterminal_rule(name, choice({base_minus_unlisted(*this, std::move(*base), excluded), std::move(second)}));
  additional_local_memo.emplace(std::move(memo_key), name);
  return r(std::move(name));
}

SchemaResult<GrammarExpr> Lowerer::lower_additional_key_colon_expanded_addback(
    const std::set<std::string>& excluded, const std::vector<std::string>& local_patterns) {
  auto base = shared_additional_key_colon_base();
  if (!base) return base;
  std::vector<GrammarExpr> items{base_minus_unlisted(*this, std::move(*base), excluded)};
  for (const auto& n : shared_additional_excluded_keys) {
    if (excluded.contains(n)) continue;
    bool matched = false;
    for (const auto& p : local_patterns) {
      auto m = property_name_matches_pattern_cached(p, n);
      if (!m) return std::unexpected(SchemaImportError::plain(std::move(m.error())));
      if (*m) {
        matched = true;
        break;
      }
    }
    if (!matched) items.push_back(lower_literal_key_colon_exact_with_prefix("", n));
  }
  for (const auto& p : shared_additional_excluded_patterns) {
    if (std::find(local_patterns.begin(), local_patterns.end(), p) != local_patterns.end()) continue;
    auto addback = lower_pattern_key_colon_addback(p, excluded, local_patterns);
    if (!addback) return addback;
    items.push_back(std::move(*addback));
  }
  return choice(std::move(items));
}

SchemaResult<GrammarExpr> Lowerer::lower_pattern_key_colon_addback(
    const std::string& pattern, const std::set<std::string>& excluded,
    const std::vector<std::string>& local_patterns) {
  auto regex_text = pattern_key_colon_regex_cached(name_provenance != nullptr, pattern);
  if (!regex_text) return std::unexpected(SchemaImportError::plain(std::move(regex_text.error())));
  GrammarExpr expr = GrammarExpr::regex(std::move(*regex_text));
  std::vector<GrammarExpr> names;
  for (const auto& n : excluded) {
    auto m = property_name_matches_pattern_cached(pattern, n);
    if (!m) return std::unexpected(SchemaImportError::plain(std::move(m.error())));
    if (*m) names.push_back(lower_literal_key_colon_exact_with_prefix("", n));
  }
  if (!names.empty()) expr = GrammarExpr::exclude(std::move(expr), choice(std::move(names)));
  for (const auto& p : local_patterns) {
    auto local = pattern_key_colon_regex_cached(name_provenance != nullptr, p);
    if (!local) return std::unexpected(SchemaImportError::plain(std::move(local.error())));
    expr = GrammarExpr::exclude(std::move(expr), GrammarExpr::regex(std::move(*local)));
  }
  return expr;
}

SchemaResult<GrammarExpr> Lowerer::exclude_local_pattern_key_colons(
    GrammarExpr expr, const std::vector<std::string>& local_patterns) {
  for (const auto& p : local_patterns) {
    if (config.is_compat() && preprocess_ascii_shorthand(p) == ".*") continue;
    auto local = pattern_key_colon_regex_cached(name_provenance != nullptr, p);
    if (!local) return std::unexpected(SchemaImportError::plain(std::move(local.error())));
    expr = GrammarExpr::exclude(std::move(expr), GrammarExpr::regex(std::move(*local)));
  }
  return expr;
}

SchemaResult<void> Lowerer::record_shared_additional_key_provenance() {
  if (!name_provenance) return {};
  std::vector<uint32_t> ids;
  for (const auto& n : shared_additional_excluded_keys) {
    ids.push_back(name_provenance->intern_json_name_predicate(
        JsonNamePredicateProvenance{JsonNamePredicateProvenance::Kind::Literal, n, {}}));
  }
  for (const auto& p : shared_additional_excluded_patterns) {
    auto predicate = pattern_key_predicate_provenance_cached(p);
    if (!predicate) return std::unexpected(SchemaImportError::plain(std::move(predicate.error())));
    ids.push_back(name_provenance->intern_json_name_predicate(*predicate));
  }
  // Marker 2: every name except those listed.
  if (auto rec = name_provenance->record_json_name_rule(std::string(kSharedBase),
                                                        JsonNameRuleList{std::move(ids), 2});
      !rec) {
    return std::unexpected(SchemaImportError::plain(std::move(rec.error())));
  }
  return {};
}

}  // namespace zorvane::json_schema

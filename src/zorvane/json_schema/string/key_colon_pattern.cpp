// Key-colon terminals of patternProperties keys. A pattern's terminal
// matches the quoted key, the colon and the space for every name the
// pattern matches, minus the document's literal property names it matches:
// those stay with the literal key terminals and are added back per object
// where they are allowed, so every key has one route only.
//
// A pattern too large for the search engine ("Compiled regex exceeds size
// limit") still lowers; only its overlap with literal names is dropped.
#include <fmt/format.h>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/key_colon.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"

namespace zorvane::json_schema {

std::shared_ptr<KeyPatternCaches> make_key_pattern_caches() {
  return std::make_shared<KeyPatternCaches>();
}

namespace {


bool compat_match_anything(const std::string& pattern, bool& empty) {
  const std::string p = preprocess_ascii_shorthand(pattern);
  empty = p.empty();
  return p.empty() || p == ".*";
}

}  // namespace

std::expected<bool, std::string> Lowerer::property_name_matches_pattern_cached(
    const std::string& pattern, std::string_view name) {
  std::shared_ptr<regex::Matcher> matcher;
  {
    std::lock_guard lock(key_pattern_caches->compiled_mutex);
    auto& cache = key_pattern_caches->compiled;
    auto it = cache.find(pattern);
    if (it == cache.end()) {
      auto compiled = regex::Matcher::compile(preprocess_ascii_shorthand(pattern));
      if (compiled) {
        it = cache.emplace(pattern, *compiled).first;
      } else {
        it = cache.emplace(pattern, compiled.error()).first;
      }
    }
    if (const auto* failure = std::get_if<std::string>(&it->second)) {
      return std::unexpected(fmt::format("invalid patternProperties regex {}: {}",
                                         quoted_pattern_text(pattern), *failure));
    }
    matcher = std::get<std::shared_ptr<regex::Matcher>>(it->second);
  }
  return matcher->is_match(name);
}

namespace {

std::expected<PatternKeyColonLowered, std::string> key_colon_form_cached(KeyPatternCaches& caches,
                                                                         bool with_flags,
                                                                         const std::string& pattern) {
  std::lock_guard lock(caches.key_colon_mutex);
  auto it = caches.key_colon.find(pattern);
  if (it == caches.key_colon.end()) {
    auto lowered = pattern_key_colon_lowered(pattern, with_flags);
    if (lowered) {
      it = caches.key_colon.emplace(pattern, std::move(*lowered)).first;
    } else {
      it = caches.key_colon.emplace(pattern, std::move(lowered.error().text)).first;
    }
  }
  if (const auto* failure = std::get_if<std::string>(&it->second)) return std::unexpected(*failure);
  return std::get<PatternKeyColonLowered>(it->second);
}

}  // namespace

std::expected<std::string, std::string> Lowerer::pattern_key_colon_regex_cached(
    bool with_provenance, const std::string& pattern) {
  auto form = key_colon_form_cached(*key_pattern_caches, with_provenance, pattern);
  if (!form) return std::unexpected(std::move(form.error()));
  return std::move(form->regex);
}

std::expected<JsonNamePredicateProvenance, std::string>
Lowerer::pattern_key_predicate_provenance_cached(const std::string& pattern) {
  auto form = key_colon_form_cached(*key_pattern_caches, true, pattern);
  if (!form) return std::unexpected(std::move(form.error()));
  return JsonNamePredicateProvenance{
      JsonNamePredicateProvenance::Kind::Pattern,
      pattern,
      {static_cast<uint8_t>(form->start_anchored), static_cast<uint8_t>(form->end_anchored),
       static_cast<uint8_t>(form->context)}};
}

namespace {

// The names, in set order, that `pattern` matches. A pattern too large for
// the engine overlaps nothing (the list is emptied and the walk ends); any
// other match error is returned.
std::expected<std::vector<std::string>, std::string> names_matching_pattern(
    Lowerer& l, const std::string& pattern, const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto m = l.property_name_matches_pattern_cached(pattern, name);
    if (!m) {
      if (m.error().contains(kRegexSizeLimitText)) return std::vector<std::string>{};
      return std::unexpected(std::move(m.error()));
    }
    if (*m) out.push_back(name);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> Lowerer::pattern_overlapping_literal_keys(
    const std::string& pattern) {
  if (auto it = pattern_overlap_memo.find(pattern); it != pattern_overlap_memo.end()) return it->second;
  auto names = names_matching_pattern(*this, pattern, shared_additional_excluded_keys);
  if (!names) return names;
  pattern_overlap_memo.emplace(pattern, *names);
  return names;
}

namespace {

GrammarExpr key_colon_choice(const Lowerer& l, const std::vector<std::string>& names) {
  std::vector<GrammarExpr> items;
  items.reserve(names.size());
  for (const auto& n : names) items.push_back(l.lower_literal_key_colon_with_prefix("", n));
  return choice(std::move(items));
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_pattern_key_colon_terminal(const std::string& pattern) {
  bool empty = false;
  const bool builtin_key = json_string_compat_mode() && compat_match_anything(pattern, empty);
  if (auto it = pattern_terminal_memo.find(pattern); it != pattern_terminal_memo.end()) {
    return r(it->second);
  }
  auto overlap = pattern_overlapping_literal_keys(pattern);
  if (!overlap) return std::unexpected(SchemaImportError::plain(std::move(overlap.error())));

  std::string name;
  if (builtin_key) {
    GrammarExpr expr = seq({r(empty ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_KEY_STRING"),
                            r("JSON_KEY_SEPARATOR")});
    if (!overlap->empty()) expr = GrammarExpr::exclude(std::move(expr), key_colon_choice(*this, *overlap));
    name = fresh_rule_name("json_pattern_key_colon");
    add_nonterminal_rule(name, std::move(expr));
  } else {
    auto regex_text = pattern_key_colon_regex_cached(name_provenance != nullptr, pattern);
    if (!regex_text) return std::unexpected(SchemaImportError::plain(std::move(regex_text.error())));
    GrammarExpr expr = GrammarExpr::regex(std::move(*regex_text));
    if (!overlap->empty()) expr = GrammarExpr::exclude(std::move(expr), key_colon_choice(*this, *overlap));
    name = fresh_rule_name("json_pattern_key_colon");
    PartitionClassScope patterns(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(name, std::move(expr));
  }
  if (name_provenance) {
    auto predicate = pattern_key_predicate_provenance_cached(pattern);
    if (!predicate) return std::unexpected(SchemaImportError::plain(std::move(predicate.error())));
    const uint32_t id = name_provenance->intern_json_name_predicate(*predicate);
    if (auto rec = name_provenance->record_json_name_rule(name, JsonNameRuleSingle{id}); !rec) {
      return std::unexpected(SchemaImportError::plain(std::move(rec.error())));
    }
  }
  pattern_terminal_memo.emplace(pattern, name);
  return r(std::move(name));
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::shared_pattern_overlap_literal_rule(
    const std::string& pattern) {
  auto overlap = pattern_overlapping_literal_keys(pattern);
  if (!overlap) return std::unexpected(SchemaImportError::plain(std::move(overlap.error())));
  if (overlap->empty()) return std::nullopt;
  if (auto it = pattern_overlap_rule_memo.find(pattern); it != pattern_overlap_rule_memo.end()) {
    return r(it->second);
  }
  std::string name = fresh_rule_name("json_pattern_key_colon_overlap_literals");
  {
    PartitionClassScope literals(*this, JsonTerminalPartitionClass::Literal);
    add_terminal_rule(name, key_colon_choice(*this, *overlap));
  }
  pattern_overlap_rule_memo.emplace(pattern, name);
  return r(std::move(name));
}

SchemaResult<GrammarExpr> Lowerer::lower_pattern_key_colon_appearance(
    const std::string& pattern, const std::set<std::string>& object_names) {
  auto overlap = pattern_overlapping_literal_keys(pattern);
  if (!overlap) return std::unexpected(SchemaImportError::plain(std::move(overlap.error())));
  auto matched = names_matching_pattern(*this, pattern, object_names);
  if (!matched) return std::unexpected(SchemaImportError::plain(std::move(matched.error())));
  std::vector<std::string> own = std::move(*matched);
  auto memo_key = std::pair{pattern, own};
  if (auto it = pattern_appearance_memo.find(memo_key); it != pattern_appearance_memo.end()) {
    return r(it->second);
  }
  auto terminal = lower_pattern_key_colon_terminal(pattern);
  if (!terminal) return terminal;
  std::vector<GrammarExpr> items{std::move(*terminal)};
  auto overlap_rule = shared_pattern_overlap_literal_rule(pattern);
  if (!overlap_rule) return std::unexpected(std::move(overlap_rule.error()));
  if (*overlap_rule) {
    if (own.empty()) {
      items.push_back(std::move(**overlap_rule));
    } else {
      std::vector<std::string> others;
      for (const auto& n : *overlap) {
        if (std::find(own.begin(), own.end(), n) == own.end()) others.push_back(n);
      }
      if (!others.empty()) items.push_back(key_colon_choice(*this, others));
    }
  }
  std::string name = fresh_rule_name("json_pattern_key_colon_appearance");
  add_nonterminal_rule(name, choice(std::move(items)));
  pattern_appearance_memo.emplace(std::move(memo_key), name);
  return r(std::move(name));
}

}  // namespace zorvane::json_schema

#include "zorvane/json_schema/preflight.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <vector>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/regex/derivative.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

thread_local std::optional<std::string> t_max_nodes_override;
thread_local std::optional<bool> t_allow_large_override;

void add(size_t& counter, size_t n) {
  counter = n > std::numeric_limits<size_t>::max() - counter ? std::numeric_limits<size_t>::max()
                                                             : counter + n;
}

bool allow_large() {
  if (t_allow_large_override) return *t_allow_large_override;
  auto raw = util::switches::json_schema_allow_large();
  if (!raw) return false;
  std::string v(util::trim_ascii(*raw));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace

void set_max_nodes_override(std::optional<std::string> text) {
  t_max_nodes_override = std::move(text);
}
void set_allow_large_override(std::optional<bool> value) { t_allow_large_override = value; }

void collect_metrics(const JsonValue& value, SchemaMetrics& m) {
  add(m.nodes, 1);
  if (value.is_array()) {
    add(m.arrays, 1);
    for (const auto& item : value.items()) collect_metrics(item, m);
  } else if (value.is_object()) {
    add(m.objects, 1);
    for (const auto& member : value.members()) {
      const std::string& k = member.key;
      const JsonValue& v = member.value;
      if ((k == "$defs" || k == "definitions") && v.is_object()) {
        add(m.definitions, v.members().size());
      } else if (k == "anyOf" && v.is_array()) {
        add(m.any_of_branches, v.items().size());
      } else if (k == "oneOf" && v.is_array()) {
        add(m.one_of_branches, v.items().size());
      } else if (k == "allOf" && v.is_array()) {
        add(m.all_of_branches, v.items().size());
      } else if (k == "$ref") {
        add(m.refs, 1);
      }
      collect_metrics(v, m);
    }
  }
}

std::expected<uint64_t, std::string> parse_max_nodes_limit(std::string_view text) {
  std::string_view s = util::trim_ascii(text);
  if (s.empty()) return kDefaultMaxNodes;
  auto value = util::parse_u64(s);
  if (!value || *value == 0) {
    return std::unexpected(fmt::format("{} must be a positive integer node limit, got {}",
                                       util::switches::names::json_schema_max_nodes, json_quote(text)));
  }
  return *value;
}

std::optional<std::string> check_schema_size(const JsonValue& document) {
  if (allow_large()) return std::nullopt;
  uint64_t limit = kDefaultMaxNodes;
  std::optional<std::string> text = t_max_nodes_override;
  if (!text) text = util::switches::json_schema_max_nodes();
  if (text) {
    auto parsed = parse_max_nodes_limit(*text);
    if (!parsed) return parsed.error();
    limit = *parsed;
  }
  SchemaMetrics m;
  collect_metrics(document, m);
  if (m.nodes <= limit) return std::nullopt;
  return fmt::format(
      "schema too large: nodes={} limit={} objects={} arrays={} refs={} definitions={} "
      "anyOf_branches={} oneOf_branches={} allOf_branches={}. Set {}=1 to bypass or raise {}.",
      m.nodes, limit, m.objects, m.arrays, m.refs, m.definitions, m.any_of_branches,
      m.one_of_branches, m.all_of_branches, util::switches::names::json_schema_allow_large,
      util::switches::names::json_schema_max_nodes);
}

bool contains_kubernetes_schema_props_pattern_overlap(const JsonValue& value) {
  if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (contains_kubernetes_schema_props_pattern_overlap(item)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& member : value.members()) {
    if (member.key == "patternProperties" && member.value.is_object() &&
        member.value.find("additionalProperties") != nullptr &&
        member.value.find("type") != nullptr) {
      return true;
    }
  }
  for (const auto& member : value.members()) {
    if (contains_kubernetes_schema_props_pattern_overlap(member.value)) return true;
  }
  return false;
}

std::string preprocess_ascii_shorthand(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (n == 'd') {
        out += in_class ? "0-9" : "[0-9]";
      } else if (n == 'w') {
        out += in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

std::optional<std::string> check_pattern_properties_object(const JsonValue& patterns) {
  if (!patterns.is_object() || patterns.members().size() < 2) return std::nullopt;
  auto builder = std::make_shared<regex::ExprBuilder>();
  std::vector<regex::RegexExpr> compiled;
  compiled.reserve(patterns.members().size());
  for (const auto& member : patterns.members()) {
    auto re = regex::parse_regex_expr(preprocess_ascii_shorthand(member.key), regex::ParseOptions{},
                                      regex::Anchoring::Search, builder);
    if (!re) {
      return fmt::format("invalid patternProperties regex {}: {}", json_quote(member.key),
                         re.error());
    }
    compiled.push_back(std::move(*re));
  }
  const auto& members = patterns.members();
  for (size_t i = 0; i < compiled.size(); ++i) {
    for (size_t j = i + 1; j < compiled.size(); ++j) {
      const std::string& a = members[i].key;
      const std::string& b = members[j].key;
      auto both = regex::intersect(compiled[i], compiled[j]);
      if (!both) {
        return fmt::format(
            "can't determine if patternProperty regexes /{}/ and /{}/ are disjoint: {}", a, b,
            both.error());
      }
      auto empty = regex::is_empty(*both, kPatternDisjointnessBudget);
      if (!empty) {
        return fmt::format("can't determine if patternProperty regexes /{}/ and /{}/ are disjoint",
                           a, b);
      }
      if (!*empty) {
        return fmt::format("patternProperty regexes /{}/ and /{}/ are not disjoint", a, b);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> walk_schema_for_pattern_properties(const JsonValue& value) {
  if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (auto msg = walk_schema_for_pattern_properties(item)) return msg;
    }
  } else if (value.is_object()) {
    if (const JsonValue* pp = value.find("patternProperties")) {
      if (auto msg = check_pattern_properties_object(*pp)) return msg;
    }
    for (const auto& member : value.members()) {
      if (auto msg = walk_schema_for_pattern_properties(member.value)) return msg;
    }
  }
  return std::nullopt;
}

std::optional<std::string> run_preflight(const JsonValue& document) {
  if (json_string_compat_mode() && !contains_kubernetes_schema_props_pattern_overlap(document)) {
    if (auto msg = walk_schema_for_pattern_properties(document)) return msg;
  }
  return check_schema_size(document);
}

}  // namespace zorvane::json_schema

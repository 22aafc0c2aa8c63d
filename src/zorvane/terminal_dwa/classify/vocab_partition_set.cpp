#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"

#include <fmt/format.h>

#include <atomic>

#include "zorvane/util/env.hpp"
#include "zorvane/util/json_reader.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa {

namespace {

constexpr const char* kJsonLiteralCollision =
    R"((?:t|tr|tru|true[A-Za-z0-9]*|f|fa|fal|fals|false[A-Za-z0-9]*|n|nu|nul|null[A-Za-z0-9]*))";

Error set_error(std::string message) { return Error::compilation(std::move(message)); }

Result<VocabPartitionRules> parse_json_rules(std::string_view text) {
  const char* var = kVocabPartitionRegexesVar;
  auto json = util::parse_json(text);
  if (!json) return std::unexpected(set_error(fmt::format("invalid {} JSON: {}", var, json.error().display())));
  if (!json->is_array()) return std::unexpected(set_error(fmt::format("{} must be a JSON array", var)));
  VocabPartitionRules out;
  out.from_environment = true;
  const auto& items = json->items();
  for (size_t i = 0; i < items.size(); ++i) {
    const util::JsonValue& item = items[i];
    VocabPartitionRule rule;
    rule.name = fmt::format("r{}", i);
    if (item.is_string()) {
      rule.regex = item.string_value();
    } else if (item.is_object()) {
      const util::JsonValue* regex = item.find("regex");
      if (regex == nullptr || !regex->is_string()) {
        return std::unexpected(
            set_error(fmt::format("{}[{}] object requires string field `regex`", var, i)));
      }
      rule.regex = regex->string_value();
      const util::JsonValue* name = item.find("name");
      if (name != nullptr && name->is_string()) rule.name = name->string_value();
    } else {
      return std::unexpected(set_error(fmt::format("{}[{}] must be a string or object", var, i)));
    }
    // The id is range-checked below (at most 31 explicit rules).
    rule.id = static_cast<uint8_t>(i);
    out.rules.push_back(std::move(rule));
  }
  return out;
}

VocabPartitionRules parse_line_rules(std::string_view text) {
  VocabPartitionRules out;
  out.from_environment = true;
  size_t k = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_ascii(line);
    if (line.empty()) continue;
    out.rules.push_back({fmt::format("r{}", k), std::string(line), static_cast<uint8_t>(k & 0xFF)});
    ++k;
  }
  return out;
}

bool is_json_form(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return false;
  std::string_view rest = util::trim_ascii(trimmed.substr(1));
  return !rest.empty() && (rest.front() == '"' || rest.front() == ']' || rest.front() == '{');
}

}  // namespace

std::vector<VocabPartitionRule> default_vocab_partition_rules() {
  const std::string p7 = fmt::format(R"((?: {0}|\[{0}| -))", kJsonLiteralCollision);
  const std::pair<const char*, std::string> rules[] = {
      {"p8", R"(\"[A-Za-z_][\x00-\xFF]*)"},
      {"p7", p7},
      {"p2", R"( ?[A-Za-z0-9_\x80-\xFF]*[A-Za-z_][A-Za-z0-9_\x80-\xFF]*)"},
      {"p3", R"( ?[0-9]+)"},
      {"p4", R"( ?[0-9\x80-\xFF]+)"},
      {"p6",
       R"((?:[^\"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{9,}|\n{9,}|:{9,}|\{{9,}| {9,}|,{9,}|\+{9,}|-{9,}))"},
      {"p5",
       R"((?:|[^\"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{1,8}|\n{1,8}|:{1,8}|\{{1,8}| {1,8}|,{1,8}|\+{2,8}|-{2,8}|[^A-Za-z0-9_+\-\x80-\xFF]))"},
      {"p0", R"([^A-Za-z0-9_+\-\x80-\xFF]+)"},
      {"p1", R"([\x00-\xFF]*)"},
  };
  std::vector<VocabPartitionRule> out;
  for (const auto& [name, regex] : rules) {
    out.push_back({name, regex, static_cast<uint8_t>(name[1] - '0')});
  }
  return out;
}

Result<VocabPartitionRules> parse_vocab_partition_rules(std::optional<std::string_view> value) {
  if (!value) return VocabPartitionRules{default_vocab_partition_rules(), false};
  std::string_view trimmed = util::trim_ascii(*value);
  VocabPartitionRules out;
  if (is_json_form(trimmed)) {
    auto json = parse_json_rules(trimmed);
    if (!json) return std::unexpected(json.error());
    out = std::move(*json);
  } else {
    out = parse_line_rules(trimmed);
  }
  if (out.rules.size() > kMaxExplicitVocabPartitionRules) {
    return std::unexpected(set_error(fmt::format(
        "{} supports at most 31 explicit rules; one slot is reserved for the implicit rest "
        "partition",
        kVocabPartitionRegexesVar)));
  }
  out.rules.push_back({"rest", "(?s:.)*", static_cast<uint8_t>(out.rules.size())});
  return out;
}

Result<VocabPartitionRules> custom_vocab_partition_rules() {
  std::optional<std::string> value = util::switches::vocab_partition_regexes();
  if (!value) return parse_vocab_partition_rules(std::nullopt);
  return parse_vocab_partition_rules(std::string_view(*value));
}

Result<regex::RegexExpr> VocabPartitionLanguage::compile_effective_regex() const {
  auto builder = std::make_shared<regex::ExprBuilder>();
  const regex::ParseOptions bytes{.unicode = false};
  auto parse = [&](std::string_view text) -> Result<regex::ExprId> {
    auto e = builder->parse(text, bytes, regex::Anchoring::Full);
    if (!e) {
      return std::unexpected(
          set_error(fmt::format("invalid partition regex {}: {}", name, e.error())));
    }
    return *e;
  };
  auto own = parse(regex);
  if (!own) return std::unexpected(own.error());
  regex::ExprId effective = *own;
  if (!earlier_regexes.empty()) {
    std::vector<regex::ExprId> earlier;
    for (const std::string& text : earlier_regexes) {
      auto e = parse(text);
      if (!e) return std::unexpected(e.error());
      earlier.push_back(*e);
    }
    const regex::ExprId parts[] = {*own, builder->complement(builder->alternation(earlier))};
    effective = builder->conjunction(parts);
  }
  return regex::RegexExpr{std::move(builder), effective};
}

std::optional<uint8_t> VocabPartitionSet::classify_by_rules(std::span<const uint8_t> token) const {
  for (const auto& [id, dfa] : rule_dfas_) {
    if (dfa.matches(token)) return id;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const VocabPartitionDfa>> VocabPartitionSet::effective_dfa(
    size_t id) const {
  if (id >= languages_.size() || id >= effective_.size()) {
    return std::shared_ptr<const VocabPartitionDfa>{};
  }
  std::lock_guard lock(effective_mutex_);
  if (!effective_[id]) {
    const VocabPartitionLanguage& language = languages_[id];
    auto fail = [&](const Error& e) {
      return std::unexpected(set_error(fmt::format(
          "failed to compile effective vocabulary partition {}: {}", language.name, e.message())));
    };
    auto re = language.compile_effective_regex();
    if (!re) return fail(re.error());
    auto lazy = regex::LazyDfa::compile(*re, kVocabPartitionRegexWorkLimit);
    if (!lazy) {
      return fail(set_error(
          fmt::format("failed to compile partition regex {}: {}", language.name, lazy.error())));
    }
    auto dfa = VocabPartitionDfa::compile_regex(language.name, *lazy);
    if (!dfa) return fail(dfa.error());
    effective_[id] = std::make_shared<const VocabPartitionDfa>(std::move(*dfa));
  }
  return effective_[id];
}

Result<std::shared_ptr<const VocabPartitionSet>> compile_vocab_partition_set(
    const VocabPartitionRules& rules) {
  auto set = std::make_shared<VocabPartitionSet>();
  set->from_environment_ = rules.from_environment;
  set->languages_.resize(rules.rules.size());
  std::vector<std::string> earlier;
  for (const VocabPartitionRule& rule : rules.rules) {
    if (rule.id >= set->languages_.size()) {
      return std::unexpected(Error::internal_invariant(
          fmt::format("vocabulary partition rule {} has id {} outside {} rules", rule.name,
                      rule.id, rules.rules.size())));
    }
    auto dfa = VocabPartitionDfa::compile_byte_regex(rule.name, rule.regex);
    if (!dfa) return std::unexpected(dfa.error());
    set->languages_[rule.id] = {rule.name, rule.regex, earlier};
    earlier.push_back(rule.regex);
    set->rule_dfas_.emplace_back(rule.id, std::move(*dfa));
  }
  set->effective_.resize(set->languages_.size());
  return std::shared_ptr<const VocabPartitionSet>(std::move(set));
}

Result<std::shared_ptr<const VocabPartitionSet>> vocab_partition_set() {
  static std::mutex mutex;
  static std::shared_ptr<const VocabPartitionSet> built;
  // Set once, after `built`: later callers skip the lock (the set never changes).
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto fail = [](const Error& e) {
    return std::unexpected(Error::compilation(
        fmt::format("failed to initialize regex vocabulary partitions: {}", e.message())));
  };
  // A failure is returned, not cached: the next caller reads and tries again.
  auto rules = custom_vocab_partition_rules();
  if (!rules) return fail(rules.error());
  auto set = compile_vocab_partition_set(*rules);
  if (!set) return fail(set.error());
  built = *set;
  ready.store(true, std::memory_order_release);
  return built;
}

Result<std::shared_ptr<const VocabPartitionDfa>> vocab_partition_effective_dfa(size_t id) {
  auto set = vocab_partition_set();
  if (!set) return std::unexpected(set.error());
  return (*set)->effective_dfa(id);
}

}  // namespace zorvane::terminal_dwa

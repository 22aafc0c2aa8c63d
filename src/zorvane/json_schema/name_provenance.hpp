// JSON name provenance: which JSON property names a generated rule stands
// for. Property-name predicates (a literal name, or a pattern with a few
// one-byte attributes) are interned into dense ids in order of first
// interning; a rule records either one predicate id, or a list of ids with a
// marker (2: every name matching none of the listed predicates).
//
// The builder is shared by a document lowering and its fragments behind one
// mutex held for a single lookup or insertion; ids are therefore dense over
// the whole document. The sidecar is the builder's content as a plain value,
// returned with the lowered grammar.
// Cost: logarithmic lookups in ordered maps. Thread-safety: the builder's
// operations lock; the sidecar is plain data.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::json_schema {

struct JsonNamePredicateProvenance {
  enum class Kind : uint8_t { Literal = 0, Pattern = 1 };
  Kind kind = Kind::Literal;
  // The property name, or the pattern text.
  std::string text;
  // Attributes of a pattern predicate (set by the string lowering).
  std::vector<uint8_t> attributes;

  auto operator<=>(const JsonNamePredicateProvenance&) const = default;
  bool operator==(const JsonNamePredicateProvenance&) const = default;
};

struct JsonNameRuleSingle {
  uint32_t id = 0;
  bool operator==(const JsonNameRuleSingle&) const = default;
};
struct JsonNameRuleList {
  std::vector<uint32_t> ids;
  uint8_t marker = 0;
  bool operator==(const JsonNameRuleList&) const = default;
};
using JsonNameRuleProvenance = std::variant<JsonNameRuleSingle, JsonNameRuleList>;

struct JsonNameProvenanceSidecar {
  std::vector<JsonNamePredicateProvenance> predicates;
  std::map<std::string, JsonNameRuleProvenance> rules;

  // Keeps the predicates; keeps only the rule entries whose name is still a
  // terminal of `grammar`.
  [[nodiscard]] JsonNameProvenanceSidecar projected_to_named_grammar(
      const grammar::NamedGrammar& grammar) const;

  bool operator==(const JsonNameProvenanceSidecar&) const = default;
};

class JsonNameProvenanceBuilder {
 public:
  // Succeeds when the rule has no entry or an equal one; fails with
  // "conflicting JSON name provenance for rule \"...\"" otherwise (the stored
  // entry stays).
  [[nodiscard]] std::expected<void, std::string> record_json_name_rule(
      const std::string& rule, const JsonNameRuleProvenance& provenance);
  // The predicate's id, interning it on first sight.
  uint32_t intern_json_name_predicate(const JsonNamePredicateProvenance& predicate);
  // A copy of the content, taken under the lock.
  [[nodiscard]] JsonNameProvenanceSidecar snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<JsonNamePredicateProvenance> predicates_;
  std::map<std::string, JsonNameRuleProvenance> rules_;
  std::map<JsonNamePredicateProvenance, uint32_t> ids_;
};

}  // namespace zorvane::json_schema

// Tagged unions of objects: every branch an object whose first property (the
// discriminator) holds one fixed string, different per branch, and whose
// second property carries the payload. After the discriminator key the tag
// picks the branch, so the body needs one state per tag.
//
// Closed road: two required properties, additionalProperties false, built as
// an automaton (key, tag, payload). Open road: the same two members first,
// then any undeclared members. The payloads of 64 or more branches without
// references are lowered in four fragments on the data-parallel pool; the
// cut into fragments depends only on the branch count, so the rule names
// and the grammar do not depend on how many threads the pool has.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

using Clock = std::chrono::steady_clock;

struct DiscriminatorEntry {
  std::string tag;
  const Schema* payload = nullptr;
};

struct SlowPayload {
  double time_ms = 0;
  std::string tag;
  std::optional<std::pair<size_t, size_t>> shape;
};

// A closed object of exactly two required properties, the first a plain
// one-string enum: its (discriminator name, tag, payload property).
struct TaggedBranch {
  const std::string* discriminator = nullptr;
  const std::string* payload_name = nullptr;
  std::string tag;
  const Schema* payload = nullptr;
};

std::optional<TaggedBranch> tagged_closed_branch(const Schema& branch) {
  const SchemaAssertions* a = branch.as_assertions();
  if (a == nullptr || a->const_value || a->enum_values || a->array || a->string || a->number ||
      !a->any_of.empty() || !a->one_of.empty() || !a->all_of.empty() || a->not_) {
    return std::nullopt;
  }
  if (!a->types || a->types->empty()) return std::nullopt;
  for (SchemaType t : *a->types) {
    if (t != SchemaType::Object) return std::nullopt;
  }
  if (!a->object) return std::nullopt;
  const ObjectSchema& o = *a->object;
  if (!std::holds_alternative<AdditionalForbidden>(o.additional_properties) ||
      !o.pattern_properties.empty() || o.property_names || !o.dependent_required.empty() ||
      o.max_properties || o.min_properties != 0 || o.properties.size() != 2 || o.required.size() != 2 ||
      !o.required.contains(o.properties[0].name) || !o.required.contains(o.properties[1].name)) {
    return std::nullopt;
  }
  auto tag = plain_singleton_string_enum_value(o.properties[0].schema);
  if (!tag) return std::nullopt;
  return TaggedBranch{&o.properties[0].name, &o.properties[1].name, std::move(*tag),
                      &o.properties[1].schema};
}

// Rust-style debug text of a float: shortest round trip, ".0" on integral
// values, exponents without padding ("1e-7").
std::string debug_float(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    s = mantissa + "e" + (negative ? "-" : "") + exp;
  }
  return s;
}

std::string slowest_payloads_text(std::vector<SlowPayload> records) {
  std::stable_sort(records.begin(), records.end(), [](const SlowPayload& a, const SlowPayload& b) {
    return std::strong_order(b.time_ms, a.time_ms) < 0;
  });
  if (records.size() > 20) records.resize(20);
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {})", debug_float(r.time_ms), error::debug_quote(r.tag),
                       r.shape ? fmt::format("Some(({}, {}))", r.shape->first, r.shape->second)
                               : std::string("None"));
  }
  return out + "]";
}

std::optional<std::pair<size_t, size_t>> payload_shape(const Schema& payload) {
  const SchemaAssertions* a = payload.as_assertions();
  if (a == nullptr || !a->object) return std::nullopt;
  return std::make_pair(a->object->properties.size(), a->object->required.size());
}

SchemaResult<std::vector<GrammarExpr>> lower_payloads_in_order(Lowerer& lowerer,
                                                              const std::vector<DiscriminatorEntry>& entries,
                                                              size_t begin, size_t end,
                                                              std::vector<double>* times) {
  std::vector<GrammarExpr> out;
  for (size_t i = begin; i < end; ++i) {
    const Clock::time_point t = times != nullptr ? Clock::now() : Clock::time_point{};
    auto value = lowerer.lower_value_schema(*entries[i].payload);
    if (!value) return std::unexpected(std::move(value.error()));
    if (times != nullptr) (*times)[i] = util::elapsed_ms(t);
    out.push_back(std::move(*value));
  }
  return out;
}

// The payload expressions in entry order; large reference-free lists in
// fragments (see the file comment).
SchemaResult<std::vector<GrammarExpr>> lower_discriminator_payloads(
    Lowerer& lowerer, const std::vector<DiscriminatorEntry>& entries, std::vector<double>* times) {
  bool any_ref = false;
  for (const auto& e : entries) any_ref = any_ref || schema_contains_any_ref(*e.payload);
  if (entries.size() < kParallelDiscriminatorPayloads || any_ref) {
    return lower_payloads_in_order(lowerer, entries, 0, entries.size(), times);
  }
  // Each fragment fills its own slot (and its own entries' times); the
  // fragments' rules are merged in chunk order by the call.
  const auto chunks = discriminator_payload_chunks(entries.size());
  std::vector<std::vector<GrammarExpr>> per_chunk(chunks.size());
  auto merged = lowerer.lower_in_isolated_fragments(
      chunks.size(), [&](Lowerer& fragment, size_t c) -> SchemaResult<GrammarExpr> {
        auto exprs = lower_payloads_in_order(fragment, entries, chunks[c].first, chunks[c].second, times);
        if (!exprs) return std::unexpected(std::move(exprs.error()));
        per_chunk[c] = std::move(*exprs);
        return GrammarExpr::epsilon();
      });
  if (!merged) return std::unexpected(std::move(merged.error()));
  std::vector<GrammarExpr> out;
  out.reserve(entries.size());
  for (auto& chunk : per_chunk) {
    for (auto& e : chunk) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> discriminator_payload_chunks(size_t entries) {
  std::vector<std::pair<size_t, size_t>> out;
  if (entries == 0) return out;
  const size_t k = std::min(entries, kMaxDiscriminatorPayloadChunks);
  const size_t per = (entries + k - 1) / k;
  for (size_t begin = 0; begin < entries; begin += per) {
    out.emplace_back(begin, std::min(entries, begin + per));
  }
  return out;
}

bool schema_contains_any_ref(const Schema& schema) {
  // Explicit stack: payload trees are user-shaped.
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (s->as_ref() != nullptr) return true;
    const SchemaAssertions* a = s->as_assertions();
    if (a == nullptr) continue;
    if (a->object) {
      for (const auto& p : a->object->properties) stack.push_back(&p.schema);
      for (const auto& p : a->object->pattern_properties) stack.push_back(&p.schema);
      if (a->object->property_names) stack.push_back(&*a->object->property_names);
      if (const auto* b = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
        stack.push_back(&**b);
      }
    }
    if (a->array) {
      stack.push_back(&*a->array->items);
      for (const auto& p : a->array->prefix_items) stack.push_back(&p);
    }
    for (const auto* list : {&a->any_of, &a->one_of, &a->all_of}) {
      for (const auto& b : *list) stack.push_back(&b);
    }
    if (a->not_) stack.push_back(&*a->not_);
  }
  return false;
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_ordered_string_discriminator_closed_anyof(
    const std::vector<Schema>& branches) {
  const std::optional<GrammarExpr> no;
  const bool profiling = branches.size() >= 32 && (util::switches::profile_compile() ||
                                                   util::switches::profile_compile_summary());
  const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
  if (branches.size() < 2) return no;

  std::vector<DiscriminatorEntry> entries;
  std::set<std::string> tags;
  std::optional<TaggedBranch> first;
  for (const Schema& branch : branches) {
    auto tagged = tagged_closed_branch(branch);
    if (!tagged) return no;
    if (!first) {
      first = tagged;
    } else if (*tagged->discriminator != *first->discriminator ||
               *tagged->payload_name != *first->payload_name) {
      return no;
    }
    if (!tags.insert(tagged->tag).second) return no;
    entries.push_back({std::move(tagged->tag), tagged->payload});
  }
  const double validation_ms = profiling ? util::elapsed_ms(start) : 0;

  grammar::ExprNfaBuilder builder;
  const uint32_t accept = builder.add_state();
  builder.nfa.states[accept].is_accepting = true;
  const uint32_t after_key = builder.add_state();
  builder.add_transition(0, lower_literal_key_colon_with_prefix("", *first->discriminator), after_key);
  const GrammarExpr payload_key = lower_literal_key_colon_with_prefix(", ", *first->payload_name);

  const Clock::time_point payload_start = profiling ? Clock::now() : Clock::time_point{};
  std::vector<double> times(entries.size(), 0.0);
  auto payloads = lower_discriminator_payloads(*this, entries, profiling ? &times : nullptr);
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t s = builder.add_state();
    builder.add_transition(after_key, lower_string_literal(entries[i].tag), s);
    add_expr_nfa_symbol_path(builder, s, {payload_key, (*payloads)[i]}, accept);
  }
  const double payload_lower_ms = profiling ? util::elapsed_ms(payload_start) : 0;

  const Clock::time_point finalize_start = profiling ? Clock::now() : Clock::time_point{};
  std::string name = fresh_rule_name("json_anyof_object_body");
  grammar::ExprNFA nfa = grammar::into_determinized_and_minimized(std::move(builder).build());
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  if (profiling) {
    const double nfa_finalize_ms = util::elapsed_ms(finalize_start);
    util::ProfileLine("ordered_discriminator")
        .kv("branches", branches.size())
        .ms("validation_ms", validation_ms)
        .ms("payload_lower_ms", payload_lower_ms)
        .ms("nfa_finalize_ms", nfa_finalize_ms)
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
    std::vector<SlowPayload> records;
    for (size_t i = 0; i < entries.size(); ++i) {
      records.push_back({times[i], entries[i].tag, payload_shape(*entries[i].payload)});
    }
    util::ProfileLine("ordered_discriminator_slowest_payloads")
        .kv("payloads", slowest_payloads_text(std::move(records)))
        .emit();
  }
  return std::optional<GrammarExpr>(GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")}));
}

SchemaResult<std::optional<GrammarExpr>> try_lower_discriminator_value_open_any_of_objects(
    Lowerer& lowerer, const std::vector<AnyOfObjectVariant>& variants, bool admit_non_object) {
  const std::optional<GrammarExpr> no;
  if (util::switches::disable_discriminator_anyof_fastpath() || variants.size() < 2 ||
      admit_non_object) {
    return no;
  }
  for (const auto& v : variants) {
    if (!v.pattern_pair_exprs.empty() || !v.pattern_sources.empty() || !v.additional_value_expr ||
        *v.additional_value_expr != r("json_value") || v.items.size() != 2 || !v.items[0].required ||
        !v.items[1].required || v.items[0].name != variants[0].items[0].name ||
        v.items[1].name != variants[0].items[1].name) {
      return no;
    }
  }
  auto discriminates = [&](size_t position) {
    std::set<std::string> tags;
    for (const auto& v : variants) {
      auto tag = singleton_string_enum_value(v.items[position].schema);
      if (!tag || !tags.insert(std::move(*tag)).second) return false;
    }
    return true;
  };
  if (!discriminates(0) || discriminates(1)) return no;

  const std::string& first_name = variants[0].items[0].name;
  const std::string& second_name = variants[0].items[1].name;
  std::vector<GrammarExpr> alternatives;
  for (const auto& v : variants) {
    // The tag's own value expression, not a literal of the tag: a one-string
    // enum beside other keywords (a maxLength the tag breaks) must keep
    // them, or the union would accept objects its branch forbids.
    alternatives.push_back(GrammarExpr::sequence(
        {lowerer.lower_literal_key_colon_with_prefix("", first_name), v.items[0].value_expr,
         r("JSON_ITEM_SEPARATOR"), lowerer.lower_literal_key_colon_with_prefix("", second_name),
         v.items[1].value_expr}));
  }
  auto extra_key = lowerer.lower_additional_key_colon(variants[0].property_names, {});
  if (!extra_key) return std::unexpected(std::move(extra_key.error()));
  GrammarExpr extra =
      GrammarExpr::sequence({lowerer.item_separator_expr(), std::move(*extra_key), r("json_value")});
  GrammarExpr body = GrammarExpr::sequence(
      {GrammarExpr::choice(std::move(alternatives)),
       GrammarExpr::repeat(std::move(extra), grammar::Quantifier::zero_or_more())});
  std::string name = lowerer.fresh_rule_name("json_discriminator_anyof_object_body");
  lowerer.add_nonterminal_rule(name, std::move(body));
  return std::optional<GrammarExpr>(GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")}));
}

}  // namespace zorvane::json_schema

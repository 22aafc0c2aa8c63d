// Schema subsumption and anyOf branch pruning (see subsumption.hpp).
#include "zorvane/json_schema/combinators/subsumption.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "zorvane/json_schema/combinators/branch_analysis.hpp"
#include "zorvane/json_schema/combinators/intersection.hpp"
#include "zorvane/json_schema/preflight.hpp"
#include "zorvane/json_schema/string/literal_checks.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

using combinators::schemas_shape_equivalent;

namespace {

// A node whose only keyword is a non-empty anyOf.
bool pure_any_of_assertions(const SchemaAssertions& a) {
  return !a.any_of.empty() && !a.types && !a.const_value && !a.enum_values && !a.object && !a.array &&
         !a.string && !a.number && a.one_of.empty() && a.all_of.empty() && !a.not_;
}

bool is_plain_object_branch(const SchemaAssertions& a) {
  const ObjectSchema& o = *a.object;
  return o.required.empty() && o.required_order.empty() && o.dependent_required.empty() &&
         o.min_properties == 0 && !o.max_properties && o.pattern_properties.empty() &&
         !o.property_names && std::holds_alternative<AdditionalAny>(o.additional_properties);
}

bool lists_type(const std::optional<std::vector<SchemaType>>& types, SchemaType t) {
  return types && std::find(types->begin(), types->end(), t) != types->end();
}

// Every dependency of A holds in every object B accepts: each name A makes
// depend on a key is required by B outright or made to depend on that key
// by B too.
bool dependencies_implied(const ObjectSchema& a, const ObjectSchema& b) {
  for (const auto& [key, names] : a.dependent_required) {
    auto it = b.dependent_required.find(key);
    for (const std::string& n : names) {
      if (b.required.contains(n)) continue;
      if (it != b.dependent_required.end() && it->second.contains(n)) continue;
      return false;
    }
  }
  return true;
}

SchemaImportError plain(std::string message) { return SchemaImportError::plain(std::move(message)); }

}  // namespace

SchemaResult<bool> Lowerer::schema_subsumes(const Schema& a, const Schema& b,
                                            SubsumptionVisit& visited) {
  if (schemas_shape_equivalent(a, b)) return true;
  // True, {} and a node that lists every type with nothing else.
  if (combinators::is_vacuous_schema(a) || combinators::is_vacuous_json_value_schema(a.kind)) return true;
  if (a.is_false() || b.is_false()) return b.is_false();
  // Out of budget or depth: not proven.
  if (++visited.work > visited.work_limit || visited.depth >= kMaxSubsumptionDepth) return false;

  auto key_a = combinators::schema_subsumption_key(a);
  if (!key_a) return std::unexpected(std::move(key_a.error()));
  auto key_b = combinators::schema_subsumption_key(b);
  if (!key_b) return std::unexpected(std::move(key_b.error()));
  // Locations do not name nodes uniquely: rewrites give many different nodes
  // the same synthetic location, and copies keep theirs after a change. An
  // open question may stand for a later one only when it is about the very
  // same nodes, so a node that is not a reference is also keyed by its
  // identity (the key only serves membership; nothing depends on its order).
  // Cycles pass through references, whose keys name their targets.
  auto identify = [](std::string key, const Schema& s) {
    if (s.as_ref() == nullptr) key += fmt::format("@{}", static_cast<const void*>(&s));
    return key;
  };
  std::pair<std::string, std::string> pair{identify(std::move(*key_a), a), identify(std::move(*key_b), b)};
  if (auto it = visited.pairs.find(pair); it != visited.pairs.end()) {
    // Assuming the open question is sound only when the proof has entered
    // a property value since it was opened: every instance is finite, so
    // such a cycle cannot go on forever. A cycle through references alone
    // (a reference to itself, an anyOf naming itself) proves nothing.
    return visited.property_steps > it->second;
  }
  visited.pairs.emplace(pair, visited.property_steps);
  ++visited.depth;

  auto answer = [&]() -> SchemaResult<bool> {
    if (const SchemaRef* ref = a.as_ref()) {
      auto target = resolve_ref_target(ref->reference);
      if (!target) return std::unexpected(plain(std::move(target.error())));
      return schema_subsumes(**target, b, visited);
    }
    if (const SchemaRef* ref = b.as_ref()) {
      auto target = resolve_ref_target(ref->reference);
      if (!target) return std::unexpected(plain(std::move(target.error())));
      return schema_subsumes(a, **target, visited);
    }
    const SchemaAssertions* x = a.as_assertions();
    const SchemaAssertions* y = b.as_assertions();
    if (x != nullptr && pure_any_of_assertions(*x)) {
      for (const Schema& branch : x->any_of) {
        auto r = schema_subsumes(branch, b, visited);
        if (!r || *r) return r;
      }
      return false;
    }
    if (y != nullptr && pure_any_of_assertions(*y)) {
      for (const Schema& branch : y->any_of) {
        auto r = schema_subsumes(a, branch, visited);
        if (!r || !*r) return r;
      }
      return true;
    }
    if (x == nullptr || y == nullptr) return false;
    const StringSchema* strings = combinators::broad_string_assertions(*x);
    auto literals = combinators::string_literal_values(*y);
    // An empty type list accepts nothing, so it covers no literal.
    if (strings != nullptr && literals && lists_type(x->types, SchemaType::String)) {
      // The grammar reads \d and \w of a pattern as ASCII classes, the
      // value check as Unicode ones: a literal must pass both readings.
      StringSchema ascii = *strings;
      if (ascii.pattern) ascii.pattern = preprocess_ascii_shorthand(*ascii.pattern);
      return std::all_of(literals->begin(), literals->end(), [&](const JsonValue* v) {
        auto ok = string_value_satisfies_schema(*v, *strings);
        auto ok_ascii = string_value_satisfies_schema(*v, ascii);
        return ok && *ok && ok_ascii && *ok_ascii;
      });
    }
    if (combinators::object_branch(a) != nullptr &&
        combinators::object_branch(b) != nullptr) {
      return object_schema_subsumes(*x, *y, visited);
    }
    return false;
  }();

  --visited.depth;
  visited.pairs.erase(pair);
  return answer;
}

SchemaResult<bool> Lowerer::object_schema_subsumes(const SchemaAssertions& a_keywords,
                                                   const SchemaAssertions& b_keywords,
                                                   SubsumptionVisit& visited) {
  // Untyped object keywords also accept every non-object value; a typed A
  // covers only objects, so B must be typed too. An empty type list accepts
  // nothing.
  if (a_keywords.types && (a_keywords.types->empty() || !b_keywords.types)) return false;
  const ObjectSchema& a = *a_keywords.object;
  const ObjectSchema& b = *b_keywords.object;
  if (!std::holds_alternative<AdditionalAny>(a.additional_properties) ||
      !a.pattern_properties.empty()) {
    return false;
  }
  // A's propertyNames and dependentRequired restrict objects too; they must
  // hold for B's objects (proven only when B says the same or more).
  if (a.property_names &&
      !(b.property_names && schemas_shape_equivalent(*a.property_names, *b.property_names))) {
    return false;
  }
  if (!dependencies_implied(a, b)) return false;
  for (const std::string& name : a.required) {
    if (!b.required.contains(name)) return false;
  }
  if (b.min_properties < a.min_properties) return false;
  if (a.max_properties && !(b.max_properties && *b.max_properties <= *a.max_properties)) return false;
  if (a.properties.empty()) return true;
  // Declared members are written in declared order, every other member
  // after them: B's objects fit A's order only when A's properties lead B's
  // in the same order.
  if (b.properties.size() < a.properties.size()) return false;
  for (size_t k = 0; k < a.properties.size(); ++k) {
    if (a.properties[k].name != b.properties[k].name) return false;
    ++visited.property_steps;
    auto r = schema_subsumes(a.properties[k].schema, b.properties[k].schema, visited);
    --visited.property_steps;
    if (!r || !*r) return r;
  }
  return true;
}

SchemaResult<const SchemaAssertions*> Lowerer::object_branch_resolved(const Schema& schema) {
  const Schema* s = &schema;
  std::set<std::string> seen;
  while (const SchemaRef* ref = s->as_ref()) {
    auto pointer = normalize_local_ref(ref->reference);
    if (!pointer) return std::unexpected(plain(std::move(pointer.error())));
    // A chain that comes back to itself holds no object.
    if (!seen.insert(*pointer).second) return nullptr;
    auto target = resolve_ref_target(ref->reference);
    if (!target) return std::unexpected(plain(std::move(target.error())));
    s = *target;
  }
  return combinators::object_branch(*s);
}

namespace {

// Keeps or drops each branch against the whole list; `droppable` says which
// resolved object branches may go.
template <class Subsumes, class Droppable>
SchemaResult<std::vector<Schema>> drop_subsumed(std::vector<Schema> branches,
                                                const std::vector<const SchemaAssertions*>& objects,
                                                Subsumes subsumes, Droppable droppable) {
  const size_t n = branches.size();
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> beaten_by(n, kNone);
  for (size_t i = 0; i < n; ++i) {
    if (objects[i] == nullptr || !droppable(*objects[i])) continue;
    for (size_t j = 0; j < n; ++j) {
      if (j == i || objects[j] == nullptr) continue;
      auto covers = subsumes(*objects[j], *objects[i]);
      if (!covers) return std::unexpected(std::move(covers.error()));
      if (!*covers) continue;
      bool drop = j < i;
      if (!drop) {
        auto back = subsumes(*objects[i], *objects[j]);
        if (!back) return std::unexpected(std::move(back.error()));
        drop = !*back;
      }
      if (drop) {
        beaten_by[i] = j;
        break;
      }
    }
  }
  // Each dropped branch points at one that covers it. The proofs are
  // incomplete, so a ring of branches could each be "strictly" covered by
  // the next one; keeping the earliest of every ring leaves every dropped
  // branch a chain of covers that ends at a kept one.
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> path;
    size_t cur = i;
    while (beaten_by[cur] != kNone && std::find(path.begin(), path.end(), cur) == path.end()) {
      path.push_back(cur);
      cur = beaten_by[cur];
    }
    if (beaten_by[cur] == kNone) continue;
    auto ring_start = std::find(path.begin(), path.end(), cur);
    beaten_by[*std::min_element(ring_start, path.end())] = kNone;
  }
  std::vector<Schema> kept;
  for (size_t i = 0; i < n; ++i) {
    if (beaten_by[i] == kNone) kept.push_back(std::move(branches[i]));
  }
  return kept;
}

// The object branch of every branch (nullptr where there is none), then
// the pruning with one fresh visit per question.
template <class Droppable>
SchemaResult<std::vector<Schema>> prune_object_branches(Lowerer& lowerer, std::vector<Schema> branches,
                                                        Droppable droppable) {
  std::vector<const SchemaAssertions*> objects;
  objects.reserve(branches.size());
  for (const Schema& b : branches) {
    auto o = lowerer.object_branch_resolved(b);
    if (!o) return std::unexpected(std::move(o.error()));
    objects.push_back(*o);
  }
  size_t spent = 0;
  auto subsumes = [&](const SchemaAssertions& a, const SchemaAssertions& b) -> SchemaResult<bool> {
    // A hostile list of many deep branches must not cost n * n full budgets.
    if (spent >= kMaxPruningWork) return false;
    SubsumptionVisit visited;
    visited.work_limit = std::min(visited.work_limit, kMaxPruningWork - spent);
    auto r = lowerer.object_schema_subsumes(a, b, visited);
    spent += visited.work + 1;
    return r;
  };
  return drop_subsumed(std::move(branches), objects, subsumes, droppable);
}

}  // namespace

SchemaResult<std::vector<Schema>> Lowerer::drop_subsumed_open_object_any_of_branches(
    std::vector<Schema> branches) {
  const size_t n = branches.size();
  const bool timed = util::switches::profile_compile() ||
                     (n >= 32 && util::switches::profile_compile_summary());
  const auto start = std::chrono::steady_clock::now();
  auto kept = prune_object_branches(*this, std::move(branches), [](const SchemaAssertions&) { return true; });
  if (kept && timed) {
    util::ProfileLine("json_schema_anyof_subsumption")
        .kv("branches_before", n)
        .kv("branches_after", kept->size())
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  }
  return kept;
}

SchemaResult<std::vector<Schema>> Lowerer::drop_pellarin_plain_subsumed_open_object_any_of_branches(
    std::vector<Schema> branches) {
  return prune_object_branches(*this, std::move(branches), is_plain_object_branch);
}

}  // namespace zorvane::json_schema

#include "zorvane/public_api/import_front.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zorvane/grammar/lark/ebnf_importer.hpp"
#include "zorvane/grammar/lark/lark_importer.hpp"
#include "zorvane/grammar/lower/choice_factoring.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/public_api/import_phase.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::public_api {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using Clock = std::chrono::steady_clock;

bool dynamic_top() { return util::switches::profile_dynamic_top(); }

}  // namespace

ImportPhase::ImportPhase(const char* name)
    : name_(name), on_(util::switches::profile_compile_summary_on()) {
  if (!on_) return;
  std::fputs(fmt::format("[zorvane/profile][import-phase-start] name={}\n", name_).c_str(), stderr);
  start_ = Clock::now();
}

double ImportPhase::end() {
  if (!on_) return 0.0;
  on_ = false;
  const double ms = util::elapsed_ms(start_);
  std::fputs(
      fmt::format("[zorvane/profile][import-phase-end] name={} elapsed_ms={:.3f}\n", name_, ms).c_str(),
      stderr);
  return ms;
}

Result<NamedGrammar> parse_ebnf_to_named(std::string_view source) {
  return grammar::ebnf::parse_ebnf_to_named(source);
}

Result<NamedGrammar> parse_lark_to_named(std::string_view source) {
  return grammar::lark::parse_lark_to_named(source);
}

Result<NamedGrammar> parse_zorv_to_named(std::string_view source) {
  return grammar::zorv::from_zorv(source);
}

Result<grammar::GrammarDef> lower_factored_named_grammar(std::string_view source, ParseStep parse,
                                                         TransformStep transform,
                                                         std::span<const uint32_t> end_tokens) {
  ImportPhase outer("lower_factored_named_grammar");
  ImportPhase parse_phase("parse_named");
  auto parsed = parse(source);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  parse_phase.end();
  ImportPhase factor_phase("factor_named_grammar");
  NamedGrammar g = grammar::factor_named_grammar(std::move(*parsed));
  factor_phase.end();
  if (transform != nullptr) {
    ImportPhase transform_phase("transform_named_grammar");
    auto done = transform(g);
    if (!done) return std::unexpected(std::move(done.error()));
    transform_phase.end();
  }
  append_end_token_choice(g, end_tokens);
  ImportPhase lower_phase("ast_lower");
  auto lowered = grammar::lower(g);
  lower_phase.end();
  outer.end();
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  return std::move(*lowered);
}

void append_end_token_choice(NamedGrammar& g, std::span<const uint32_t> end_tokens) {
  const std::set<uint32_t> ids(end_tokens.begin(), end_tokens.end());
  if (ids.empty()) return;
  const std::string base = "__zorvane_start_with_end_token";
  auto taken = [&](const std::string& name) {
    for (const auto& rule : g.rules) {
      if (rule.name == name) return true;
    }
    return false;
  };
  std::string name = base;
  for (uint64_t counter = 2; taken(name); ++counter) name = fmt::format("{}_{}", base, counter);
  std::vector<GrammarExpr> tokens;
  for (uint32_t id : ids) tokens.push_back(GrammarExpr::special_token(id));
  GrammarExpr end = tokens.size() == 1 ? std::move(tokens.front()) : GrammarExpr::choice(std::move(tokens));
  std::vector<GrammarExpr> body;
  body.push_back(GrammarExpr::ref(g.start));
  body.push_back(std::move(end));
  g.rules.push_back(grammar::NamedRule{name, GrammarExpr::sequence(std::move(body)), false, false});
  g.start = std::move(name);
}

Result<std::vector<NamedGrammar>> dynamic_named_alternatives(std::string_view source, ParseStep parse,
                                                             TransformStep transform,
                                                             std::span<const uint32_t> end_tokens) {
  const bool profile = dynamic_top();
  const auto start = Clock::now();
  auto parsed = parse(source);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const double parse_ms = profile ? util::elapsed_ms(start) : 0.0;
  const auto alternatives_start = Clock::now();
  auto out = dynamic_named_alternatives_from_named(std::move(*parsed), transform, end_tokens);
  if (!out) return out;
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][dynamic_import_top] parse_named_ms={:.3f} "
                           "alternatives_ms={:.3f}\n",
                           parse_ms, util::elapsed_ms(alternatives_start))
                   .c_str(),
               stderr);
  }
  return out;
}

Result<std::vector<NamedGrammar>> dynamic_named_alternatives_from_named(
    NamedGrammar g, TransformStep transform, std::span<const uint32_t> end_tokens) {
  const bool profile = dynamic_top();
  auto t = Clock::now();
  g = grammar::factor_named_grammar(std::move(g));
  const double factor_ms = profile ? util::elapsed_ms(t) : 0.0;
  double transform_ms = 0.0;
  if (transform != nullptr) {
    t = Clock::now();
    auto done = transform(g);
    if (!done) return std::unexpected(std::move(done.error()));
    if (profile) transform_ms = util::elapsed_ms(t);
  }
  // Splitting the start choice needs an embedded direct-regular region; the
  // grammar model carries no region marks, so no producer can ask for one
  // and every grammar stays whole.
  t = Clock::now();
  const double extract_ms = profile ? util::elapsed_ms(t) : 0.0;
  append_end_token_choice(g, end_tokens);
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][dynamic_alternatives_top] factor_ms={:.3f} "
                           "transform_ms={:.3f} extract_ms={:.3f} alternatives=1 "
                           "embedded_region=false\n",
                           factor_ms, transform_ms, extract_ms)
                   .c_str(),
               stderr);
  }
  std::vector<NamedGrammar> out;
  out.push_back(std::move(g));
  return out;
}

Result<uint32_t> first_external_placeholder_token_id(const vocab::Vocab& vocab) {
  const auto& ids = vocab.entries().ids();
  if (ids.empty()) return 0u;
  const uint32_t m = vocab.max_token_id();
  if (m < UINT32_MAX) return m + 1;
  // The largest id is taken: the first gap in the ascending ids.
  uint64_t counter = 0;
  for (uint32_t id : ids) {
    if (id != counter) break;
    ++counter;
  }
  if (counter > UINT32_MAX) return std::unexpected(Error::compilation(kNoPlaceholderId));
  return static_cast<uint32_t>(counter);
}

Result<uint32_t> external_placeholder_token_id_avoiding(const vocab::Vocab& vocab,
                                                         std::span<const uint32_t> avoid) {
  const std::set<uint32_t> avoided(avoid.begin(), avoid.end());
  auto base = first_external_placeholder_token_id(vocab);
  if (!base) return base;
  uint32_t candidate = *base;
  while (avoided.contains(candidate) || vocab.get(candidate).has_value() ||
         vocab.contains_exact_token_id(candidate)) {
    if (candidate == UINT32_MAX) return std::unexpected(Error::compilation(kNoPlaceholderId));
    ++candidate;
  }
  return candidate;
}

}  // namespace zorvane::public_api

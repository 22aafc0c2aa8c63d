#include "zorvane/regex/engine.hpp"

#include <fmt/format.h>

namespace zorvane::regex {

namespace {

std::string size_error(size_t limit) {
  return fmt::format("Compiled regex exceeds size limit of {} nodes", limit);
}

}  // namespace

std::expected<std::shared_ptr<Matcher>, std::string> Matcher::compile(std::string_view pattern,
                                                                      EngineOptions options) {
  auto builder = std::make_shared<ExprBuilder>();
  auto hir = parse(pattern);
  if (!hir) return std::unexpected(hir.error().text());
  // Any bytes around the match: the texts are UTF-8 already, and a state that
  // accepts everything then ends the search early.
  auto e = builder->from_hir(*hir, ExprBuilder::kTop);
  if (!e) {
    if (builder->size() >= kMaxExprNodes) return std::unexpected(size_error(options.size_limit));
    return std::unexpected(e.error());
  }
  e = builder->concat(ExprBuilder::kTop, *e);
  if (builder->size() > options.size_limit) return std::unexpected(size_error(options.size_limit));
  // Matching steps are bounded by the growth check, not by a step count.
  auto dfa = LazyDfa::compile(RegexExpr{builder, *e}, UINT64_MAX);
  if (!dfa) return std::unexpected(dfa.error());
  std::shared_ptr<Matcher> m(new Matcher());
  m->size_limit_ = options.size_limit;
  m->builder_ = std::move(builder);
  m->dfa_ = std::make_unique<LazyDfa>(std::move(*dfa));
  return m;
}

std::expected<bool, std::string> Matcher::is_match(std::string_view text) const {
  std::lock_guard lock(mutex_);
  const size_t growth_limit = size_limit_ * 8;
  LazyDfa::StateId s = dfa_->initial_state();
  for (char ch : text) {
    if (dfa_->is_everything(s)) return true;
    if (dfa_->is_dead(s)) return false;
    auto t = dfa_->successor(s, static_cast<uint8_t>(ch));
    if (!t) return std::unexpected(size_error(size_limit_) + ": " + t.error());
    if (builder_->size() > growth_limit) {
      return std::unexpected(size_error(size_limit_) + " while matching");
    }
    s = *t;
  }
  return dfa_->is_accepting(s);
}

}  // namespace zorvane::regex

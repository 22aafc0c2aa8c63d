#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "zorvane/compiler/dynamic_road/dynamic_assembly.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/state/commit_validation.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::dynamic_constraint {
namespace {

constexpr const char* kNoStatesLeft = "commit rejected: no valid parser states remain";

void write_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

// ---- DynamicConstraint ----

DynamicConstraint DynamicConstraint::from_constraints(std::vector<runtime::Constraint> constraints) {
  ZORVANE_ASSERT(!constraints.empty(), "dynamic union requires at least one alternative");
  DynamicConstraint d;
  d.composition_grammars_.resize(constraints.size());
  d.first_ = std::make_shared<runtime::Constraint>(std::move(constraints.front()));
  for (size_t i = 1; i < constraints.size(); ++i) {
    d.rest_.push_back(std::make_shared<runtime::Constraint>(std::move(constraints[i])));
  }
  return d;
}

DynamicConstraint DynamicConstraint::from_alternatives(std::vector<DynamicConstraint> alternatives) {
  ZORVANE_ASSERT(!alternatives.empty(), "dynamic union requires at least one alternative");
  DynamicConstraint base = std::move(alternatives.front());
  for (size_t i = 1; i < alternatives.size(); ++i) {
    DynamicConstraint& other = alternatives[i];
    base.rest_.push_back(std::move(other.first_));
    for (auto& c : other.rest_) base.rest_.push_back(std::move(c));
    for (auto& g : other.composition_grammars_) base.composition_grammars_.push_back(std::move(g));
  }
  base.external_vocab_artifact_cache_.reset();
  return base;
}

DynamicConstraint DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
    bool retain_lr_table, std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names,
    lexer::Tokenizer tokenizer, std::optional<runtime::DirectRegularAutomaton> direct_regular_automaton,
    std::optional<uint32_t> ignore_terminal, std::vector<runtime::SpecialTokenTerminal> special_token_terminals,
    const vocab::Vocab& vocab, runtime::DynamicMaskVocab dynamic_vocab) {
  std::vector<runtime::Constraint> one;
  if (retain_lr_table) {
    one.push_back(compiler::lr_constraint_from_parts_unfinalized(
        std::move(table), std::move(terminal_names), std::move(tokenizer), std::move(direct_regular_automaton),
        ignore_terminal, std::move(special_token_terminals), vocab, std::move(dynamic_vocab)));
  } else {
    // The record's direct-regular marker carries no automaton, so the
    // template parser is prepared from the table alone.
    auto templated = compiler::template_road_constraint_unfinalized(
        std::move(table), std::move(terminal_names), std::move(tokenizer), nullptr, ignore_terminal,
        std::move(special_token_terminals), vocab, std::move(dynamic_vocab));
    if (!templated) invariant::fail_internal_invariant(templated.error().message());
    templated->static_road().direct_regular_automaton = std::move(direct_regular_automaton);
    one.push_back(std::move(*templated));
  }
  return from_constraints(std::move(one));
}

runtime::Constraint DynamicConstraint::into_constraint() && {
  ZORVANE_ASSERT(rest_.empty(), "a union dynamic constraint cannot be converted to one Constraint");
  return first_.use_count() == 1 ? std::move(*first_) : *first_;
}

std::vector<runtime::Constraint> DynamicConstraint::into_constraints() && {
  std::vector<runtime::Constraint> out;
  out.reserve(alternative_count());
  for (size_t i = 0; i < alternative_count(); ++i) {
    auto& s = slot(i);
    out.push_back(s.use_count() == 1 ? std::move(*s) : *s);
  }
  return out;
}

size_t DynamicConstraint::mask_len() const {
  size_t len = 0;
  for (size_t i = 0; i < alternative_count(); ++i) len = std::max(len, alternative(i).mask_len());
  return len;
}

std::vector<runtime::Constraint*> DynamicConstraint::constraints_mut() {
  external_vocab_artifact_cache_.reset();
  std::vector<runtime::Constraint*> out;
  for (size_t i = 0; i < alternative_count(); ++i) {
    auto& s = slot(i);
    // A started state still reads this alternative: change a copy.
    if (s.use_count() > 1) s = std::make_shared<runtime::Constraint>(*s);
    out.push_back(s.get());
  }
  return out;
}

void DynamicConstraint::set_composition_grammar(grammar::GrammarDef grammar) {
  external_vocab_artifact_cache_.reset();
  ZORVANE_ASSERT(composition_grammars_.size() == 1, "composition grammars: expected 1 entry, found {}",
                 composition_grammars_.size());
  composition_grammars_[0] = std::move(grammar);
}

Result<void> DynamicConstraint::attach_late_grammar_placeholders(
    const std::vector<std::pair<uint32_t, std::string>>& placeholders) {
  for (runtime::Constraint* c : constraints_mut()) {
    c->late_grammar_slots.clear();
    for (const auto& [token, name] : placeholders) {
      const auto& specials = c->special_token_terminals;
      auto it = std::ranges::find_if(specials, [&](const auto& s) { return s.token_id == token; });
      if (it == specials.end()) continue;
      if (std::find_if(it + 1, specials.end(), [&](const auto& s) { return s.token_id == token; }) != specials.end()) {
        return std::unexpected(Error::compilation(
            fmt::format("compiled ZORV external subgrammar {} has multiple hidden linker terminals", error::debug_quote(name))));
      }
      c->late_grammar_slots.push_back({name, it->terminal_id});
    }
  }
  return {};
}

Result<DynamicConstraintState> DynamicConstraint::start() const {
  std::vector<runtime::ConstraintState> states;
  states.reserve(alternative_count());
  for (size_t i = 0; i < alternative_count(); ++i) {
    std::shared_ptr<const runtime::Constraint> handle = i == 0 ? first_ : rest_[i - 1];
    auto state = runtime::decode_guard([&] { return runtime::start_dynamic(handle); });
    if (!state) return std::unexpected(state.error());
    states.push_back(std::move(*state));
  }
  return DynamicConstraintState(std::move(states), mask_len());
}

// ---- DynamicConstraintState ----

template <class F>
void DynamicConstraintState::retain_committing(F&& commit) {
  size_t kept = 0;
  for (size_t i = 0; i < states_.size(); ++i) {
    if (commit(states_[i])) {
      if (kept != i) states_[kept] = std::move(states_[i]);
      ++kept;
    }
  }
  states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(kept), states_.end());
}

Result<void> DynamicConstraintState::commit_bytes(std::string_view bytes) {
  return runtime::decode_guard([&]() -> Result<void> {
    retain_committing([&](runtime::ConstraintState& s) { return s.commit_bytes_raw(bytes).has_value(); });
    if (states_.empty()) return std::unexpected(Error::state(kNoStatesLeft));
    return {};
  });
}

Result<void> DynamicConstraintState::commit_token(uint32_t token) {
  return runtime::decode_guard([&]() -> Result<void> {
    // A rejected state has no alternative left to know the token: say that it
    // is rejected, not that the id is unknown.
    if (states_.empty()) return std::unexpected(Error::state(kNoStatesLeft));
    const bool known = std::ranges::any_of(states_, [&](const auto& s) { return s.knows_token_id(token); });
    if (!known) {
      return std::unexpected(Error::state(
          fmt::format("commit_token: token_id {} not in vocabulary or special-token terminals", token)));
    }
    retain_committing([&](runtime::ConstraintState& s) { return s.commit_token_raw(token).has_value(); });
    if (states_.empty()) return std::unexpected(Error::state(kNoStatesLeft));
    return {};
  });
}

Result<runtime::commit::CommitProfile> DynamicConstraintState::commit_token_profiled(uint32_t token) {
  if (states_.size() != 1) {
    return std::unexpected(Error::state(
        fmt::format("profiled dynamic commit requires exactly one alternative (have {})", states_.size())));
  }
  return runtime::commit_token_profiled(states_[0], token);
}

Result<bool> DynamicConstraintState::is_accepting() const {
  for (const runtime::ConstraintState& s : states_) {
    auto accepting = s.is_accepting();
    if (!accepting) return std::unexpected(accepting.error());
    if (*accepting) return true;
  }
  return false;
}

Result<std::vector<uint32_t>> DynamicConstraintState::forced() const {
  if (states_.empty()) return std::vector<uint32_t>{};
  auto first = states_[0].forced();
  if (!first || first->empty() || states_.size() == 1) return first;
  for (size_t i = 1; i < states_.size(); ++i) {
    auto other = states_[i].forced();
    if (!other) return std::unexpected(other.error());
    if (*other != *first) return std::vector<uint32_t>{};
  }
  return first;
}

Result<void> DynamicConstraintState::fill_mask(std::span<uint32_t> words) const {
  if (words.size() < mask_len_) return std::unexpected(Error::state("mask buffer is smaller than constraint mask"));
  if (states_.empty()) {
    std::ranges::fill(words, 0u);
    return {};
  }
  const bool profile = runtime::dynamic_kernel::dynamic_mask_profile_enabled(states_[0].generation());
  const auto total_start = std::chrono::steady_clock::now();
  if (auto done = states_[0].fill_mask(words); !done) return done;
  if (profile) {
    write_line(fmt::format("[zorvane/profile][dynamic_mask_union_alt] alt=0 alternatives={} ms={:.3}\n",
                           states_.size(), util::ms_since(total_start)));
  }
  if (states_.size() > 1) {
    std::vector<uint32_t> scratch(words.size(), 0);
    for (size_t i = 1; i < states_.size(); ++i) {
      const auto pass_start = std::chrono::steady_clock::now();
      if (auto done = states_[i].fill_mask(scratch); !done) return done;
      for (size_t w = 0; w < words.size(); ++w) words[w] |= scratch[w];
      std::ranges::fill(scratch, 0u);
      if (profile) {
        write_line(fmt::format("[zorvane/profile][dynamic_mask_union_alt] alt={} alternatives={} ms={:.3}\n", i,
                               states_.size(), util::ms_since(pass_start)));
      }
    }
  }
  if (profile) {
    write_line(fmt::format("[zorvane/profile][dynamic_mask_union] alternatives={} total_ms={:.3}\n", states_.size(),
                           util::ms_since(total_start)));
  }
  return {};
}

}  // namespace zorvane::dynamic_constraint

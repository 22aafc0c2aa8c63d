#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/templates/characterize/completion.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::templates::native {

namespace {

// A terminal stays plain while all its actions are plain shifts, plain
// reductions or one-sided splits.
bool keeps_plain(const glr::Action& a) {
  switch (a.kind()) {
    case glr::ActionKind::Shift:
    case glr::ActionKind::Reduce:
      return true;
    case glr::ActionKind::Split: {
      const auto& sp = a.as<glr::action::Split>();
      return !sp.accept && (sp.shift.has_value() != !sp.reduces.empty());
    }
    default:
      return false;
  }
}

bool accepting_eof(const glr::Action& a) {
  return a.is<glr::action::Accept>() || (a.is<glr::action::Split>() && a.as<glr::action::Split>().accept);
}

}  // namespace

std::expected<NativeTableIndex, std::string> NativeTableIndex::create(const glr::GLRTable& table,
                                                                      const std::vector<bool>& selected) {
  if (selected.size() != table.num_terminals) {
    return std::unexpected("selected template mask must cover the terminal domain");
  }
  if (table.action.size() > table.num_states || table.goto_rows.size() > table.num_states) {
    return std::unexpected("compiler table contains rows outside its state coordinate");
  }
  NativeTableIndex ix;
  ix.table_ = &table;
  const uint32_t nt = table.num_terminals;
  ix.terminal_states_.resize(nt);
  ix.sparse_signatures_.resize(nt);
  std::vector<bool> plain(nt, true);
  std::unordered_map<const glr::Action*, uint32_t> by_address;
  std::unordered_map<glr::Action, uint32_t, glr::ActionHash> by_value;
  bool too_many = false;
  auto action_id = [&](const glr::Action& a) -> uint32_t {
    if (auto it = by_address.find(&a); it != by_address.end()) return it->second;
    if (by_value.size() >= kNoActionId) {
      too_many = true;
      return kNoActionId;
    }
    auto [it, fresh] = by_value.try_emplace(a, static_cast<uint32_t>(by_value.size()));
    by_address.emplace(&a, it->second);
    return it->second;
  };
  for (size_t si = 0; si < table.action.size() && !too_many; ++si) {
    const auto s = static_cast<uint32_t>(si);
    table.action[si].for_each([&](uint32_t t, const glr::Action& a) {
      if (too_many) return;
      if (t == glr::kEndOfInput) {
        ix.eof_states_.push_back(s);
        if (accepting_eof(a)) ix.eof_accept_states_.push_back(s);
        return;
      }
      if (t >= nt) return;
      if (plain[t] && !keeps_plain(a)) plain[t] = false;
      if (!selected[t]) return;
      if (ix.logical_actions_ != SIZE_MAX) ++ix.logical_actions_;
      const uint32_t id = action_id(a);
      const bool forwarded = !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, t});
      ix.terminal_states_[t].push_back(s);
      ix.sparse_signatures_[t].push_back({s, id, forwarded});
    });
  }
  if (too_many) return std::unexpected("too many distinct compiler actions");
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t < nt) plain[t] = false;
    if (s >= table.num_states) return std::unexpected("forwarded shift lies outside the compiler state coordinate");
    if (t < nt && selected[t] && (s >= table.action.size() || table.action[s].get(t) == nullptr)) {
      ix.sparse_signatures_[t].push_back({s, kNoActionId, true});
    }
  }
  for (auto& sig : ix.sparse_signatures_) {
    std::sort(sig.begin(), sig.end());
    sig.erase(std::unique(sig.begin(), sig.end()), sig.end());
  }
  ix.reverse_gotos_.resize(table.num_states);
  for (size_t g = 0; g < table.goto_rows.size(); ++g) {
    std::string error;
    table.goto_rows[g].for_each([&](uint32_t a, const glr::ShiftTarget& target) {
      if (!error.empty()) return;
      if (target.target >= table.num_states) {
        error = fmt::format("compiler GOTO from state {} targets missing state {}", g, target.target);
        return;
      }
      ix.reverse_gotos_[target.target].push_back({static_cast<uint32_t>(g), a, target.replace_top});
    });
    if (!error.empty()) return std::unexpected(std::move(error));
  }
  ix.selected_ = selected;
  for (uint32_t t = 0; t < nt; ++t) {
    if (plain[t]) ix.plain_terminals_.insert(t);
  }
  ix.unique_actions_ = by_value.size();
  return ix;
}

std::vector<std::vector<uint32_t>> NativeTableIndex::action_groups() const {
  std::vector<std::vector<uint32_t>> groups;
  const auto nt = static_cast<uint32_t>(selected_.size());
  if (util::switches::disable_characterization_quotient()) {
    for (uint32_t t = 0; t < nt; ++t) {
      if (selected_[t]) groups.push_back({t});
    }
    return groups;
  }
  std::map<std::vector<SignatureCell>, size_t> slot_of;
  for (uint32_t t = 0; t < nt; ++t) {
    if (!selected_[t]) continue;
    auto [it, fresh] = slot_of.try_emplace(sparse_signatures_[t], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  return groups;  // opened in terminal order, so ordered by first member
}

void NativeTableIndex::validate_sparse_signature(uint32_t terminal) const {
  const glr::GLRTable& table = *table_;
  auto row_action = [&](uint32_t s) -> const glr::Action* {
    return s < table.action.size() ? table.action[s].get(terminal) : nullptr;
  };
  std::vector<std::tuple<uint32_t, const glr::Action*, bool>> indexed, direct;
  for (const SignatureCell& c : sparse_signatures_[terminal]) {
    const glr::Action* a = nullptr;
    if (c.action_id != kNoActionId) {
      a = row_action(c.state);
      if (a == nullptr) invariant::fail_internal_invariant("indexed compiler action exists");
    }
    indexed.emplace_back(c.state, a, c.forwarded);
  }
  for (uint32_t s = 0; s < table.num_states; ++s) {
    const glr::Action* a = row_action(s);
    const bool forwarded = table.forwarded_shifts.contains({s, terminal});
    if (a != nullptr || forwarded) direct.emplace_back(s, a, forwarded);
  }
  bool same = indexed.size() == direct.size();
  for (size_t i = 0; same && i < indexed.size(); ++i) {
    const auto& [s1, a1, f1] = indexed[i];
    const auto& [s2, a2, f2] = direct[i];
    same = s1 == s2 && f1 == f2 && (a1 == nullptr) == (a2 == nullptr) && (a1 == nullptr || *a1 == *a2);
  }
  if (!same) invariant::fail_internal_invariant(fmt::format("native sparse action signature terminal {}", terminal));
}

std::expected<uint32_t, std::string> NativeTableIndex::canonical_return_pop() const {
  const glr::GLRTable& table = *table_;
  return glr::compose::subgrammar_child_return_pop(table, table.rules.empty() ? nullptr : &table.rules.front());
}

std::expected<TerminalCharacterization, std::string> NativeTableIndex::completion() const {
  if (!table_->control_terminals.empty()) {
    return std::unexpected("standalone completion templates do not support linker-control closure");
  }
  auto native = Context(*this, Mode{Mode::Kind::Completion, 0, {}}).characterize();
  if (!native) return native;
  if (compiler_template_validation_enabled()) {
    auto reference = characterize::characterize_completion_domain(*table_);
    if (!reference) return std::unexpected(reference.error());
    if (!(*reference == *native)) {
      invariant::fail_internal_invariant(fmt::format("native completion characterization differs: {} != {}",
                                                     native->debug(), reference->debug()));
    }
  }
  return native;
}

std::expected<FinishResult, std::string> NativeTableIndex::finish(const FinishRequest& request) const {
  const glr::GLRTable& table = *table_;
  if (request.return_pop != 1 && request.return_pop != 2) {
    return std::unexpected(fmt::format("finish transfer requires canonical return_pop 1|2, got {}", request.return_pop));
  }
  if (request.nullable_start && *request.nullable_start >= table.num_states) {
    return std::unexpected(fmt::format("finish transfer nullable child start {} outside {} states",
                                       *request.nullable_start, table.num_states));
  }
  auto eof_action = [&](uint32_t s) -> const glr::Action* {
    return s < table.action.size() ? table.action[s].get(glr::kEndOfInput) : nullptr;
  };
  for (uint32_t s : eof_states_) {
    const glr::Action* a = eof_action(s);
    if (a && a->is<glr::action::Split>() && a->as<glr::action::Split>().accept) {
      return std::unexpected(
          fmt::format("finish transfer unsupported: child state {} has a mixed accepting EOF Split", s));
    }
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t == glr::kEndOfInput) {
      return std::unexpected(
          "finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit");
    }
  }
  FinishResult out;
  for (uint32_t s : eof_states_) {
    const glr::Action* a = eof_action(s);
    if (a == nullptr) continue;
    const bool reduction_only =
        a->is<glr::action::Reduce>() || a->is<glr::action::Accept>() ||
        (a->is<glr::action::Split>() && !a->as<glr::action::Split>().shift && !a->as<glr::action::Split>().accept &&
         !a->as<glr::action::Split>().reduces.empty());
    if (!reduction_only) out.eof_non_reduction = true;
  }
  auto c = Context(*this, Mode{Mode::Kind::Finish, 0, request}).characterize();
  if (!c) return std::unexpected(c.error());
  out.characterization = std::move(*c);
  if (compiler_template_validation_enabled()) {
    auto reference = characterize::characterize_finish_transfer(
        table, {request.nullable_start.has_value(), request.nullable_start.value_or(0), request.return_pop});
    if (!reference) return std::unexpected(reference.error());
    if (!(reference->first == out.characterization) || reference->second != out.eof_non_reduction) {
      invariant::fail_internal_invariant(fmt::format("native finish characterization differs: {} != {}",
                                                     out.characterization.debug(), reference->first.debug()));
    }
  }
  return out;
}

std::expected<TerminalCharacterization, std::string> NativeTableIndex::characterize_terminal(uint32_t terminal) const {
  return Context(*this, Mode{Mode::Kind::Terminal, terminal, {}}).characterize();
}

}  // namespace zorvane::parser_dwa::templates::native

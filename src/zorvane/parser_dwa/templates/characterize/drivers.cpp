#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::parser_dwa::templates::characterize {

bool SignatureEntry::operator==(const SignatureEntry& o) const {
  if (state != o.state || forwarded != o.forwarded) return false;
  if ((action == nullptr) != (o.action == nullptr)) return false;
  return action == nullptr || *action == *o.action;
}

namespace {

using Clock = std::chrono::steady_clock;

struct SignatureHash {
  size_t operator()(const ActionSignature& sig) const {
    util::FxHasher h;
    h.add(sig.size());
    for (const SignatureEntry& e : sig) {
      h.add(e.state);
      h.add(e.action ? e.action->hash() : 0);
      h.add(e.forwarded ? 1 : 0);
    }
    return static_cast<size_t>(h.finish());
  }
};

std::string debug_signature(const ActionSignature& sig) {
  std::string out = "[";
  for (size_t i = 0; i < sig.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {}, {})", sig[i].state, sig[i].action ? "Some(" + sig[i].action->debug() + ")" : "None",
                       sig[i].forwarded);
  }
  return out + "]";
}

// Groups the terminals by signature; members ascending, groups by first member.
std::vector<std::vector<uint32_t>> group_by_signature(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                      uint32_t terminal_count, const std::vector<bool>* selected) {
  std::unordered_map<ActionSignature, size_t, SignatureHash> slot_of;
  std::vector<std::vector<uint32_t>> groups;
  for (uint32_t t = 0; t < terminal_count; ++t) {
    if (selected && !(*selected)[t]) continue;
    auto [it, fresh] = slot_of.try_emplace(terminal_action_signature_from_index(table, index, t), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  // Groups were opened in terminal order, so they already sort by first member.
  return groups;
}

bool run_parallel() {
  return !macro_parallelism_disabled() && tbb::this_task_arena::max_concurrency() > 1;
}

using CharResult = std::expected<TerminalCharacterization, std::string>;

// Characterises each group's first member; in parallel or one by one (then
// timed per group). `stop_at_failure` ends a serial run at the first refusal.
std::vector<std::optional<CharResult>> characterize_groups(const glr::GLRTable& table,
                                                           const CharacterizationIndex& index,
                                                           const std::vector<std::vector<uint32_t>>& groups,
                                                           bool stop_at_failure, std::vector<double>* timings) {
  std::vector<std::optional<CharResult>> results(groups.size());
  if (run_parallel()) {
    tbb::parallel_for(size_t{0}, groups.size(), [&](size_t g) {
      results[g] = try_characterize_terminal(table, index, groups[g].front());
    });
    return results;
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    const Clock::time_point start = Clock::now();
    results[g] = try_characterize_terminal(table, index, groups[g].front());
    if (timings) timings->push_back(util::ms_since(start));
    if (stop_at_failure && !*results[g]) break;
  }
  return results;
}

}  // namespace

ActionSignature terminal_action_signature_from_index(const glr::GLRTable& table,
                                                     const CharacterizationIndex& index, uint32_t terminal) {
  ActionSignature sig;
  if (terminal >= index.action_states.size()) return sig;
  for (uint32_t s : index.action_states[terminal]) {
    const glr::Action* a = s < table.action.size() ? table.action[s].get(terminal) : nullptr;
    if (a == nullptr) {
      invariant::fail_internal_invariant(
          fmt::format("terminal action index referenced missing action ({}, {})", s, terminal));
    }
    sig.push_back({s, a, table.forwarded_shifts.contains({s, terminal})});
  }
  const std::vector<uint32_t>& forwarded_only = index.forwarded_only_states[terminal];
  if (!forwarded_only.empty()) {
    for (uint32_t s : forwarded_only) sig.push_back({s, nullptr, true});
    std::stable_sort(sig.begin(), sig.end(),
                     [](const SignatureEntry& a, const SignatureEntry& b) { return a.state < b.state; });
  }
  return sig;
}

namespace {

struct Refusal {
  uint32_t terminal;
  std::string message;
};

std::expected<CharacterizationProfile, Refusal> profiled(const glr::GLRTable& table, uint32_t terminal_count) {
  const Clock::time_point total_start = Clock::now();
  CharacterizationProfile p;
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, terminal_count);
  p.terminals = terminal_count;

  if (util::switches::disable_characterization_quotient()) {
    const Clock::time_point start = Clock::now();
    for (uint32_t t = 0; t < terminal_count; ++t) {
      CharResult r = try_characterize_terminal(table, index, t);
      if (!r) return std::unexpected(Refusal{t, std::move(r.error())});
      p.characterizations.emplace(t, std::move(*r));
    }
    p.characterization_ms = util::ms_since(start);
    p.action_signature_classes = terminal_count;
    p.max_action_signature_multiplicity = terminal_count == 0 ? 0 : 1;
    p.characterization_total_ms = util::ms_since(total_start);
    p.characterization_quotient_disabled = true;
    return p;
  }

  Clock::time_point start = Clock::now();
  const std::vector<std::vector<uint32_t>> groups = group_by_signature(table, index, terminal_count, nullptr);
  p.characterization_signature_ms = util::ms_since(start);
  p.action_signature_classes = groups.size();
  for (const auto& g : groups) p.max_action_signature_multiplicity = std::max(p.max_action_signature_multiplicity, g.size());
  p.action_quotient_hits = terminal_count > groups.size() ? terminal_count - groups.size() : 0;

  start = Clock::now();
  std::vector<double> timings;
  std::vector<std::optional<CharResult>> results = characterize_groups(table, index, groups, false, &timings);
  if (!run_parallel()) report_macro_item_timings("terminal_characterization_groups", timings);
  p.characterization_ms = util::ms_since(start);

  start = Clock::now();
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!*results[g]) return std::unexpected(Refusal{groups[g].front(), results[g]->error()});
    for (uint32_t t : groups[g]) p.characterizations.emplace(t, **results[g]);
  }
  p.characterization_fanout_ms = util::ms_since(start);

  start = Clock::now();
  const bool validate_all = compiler_template_validation_enabled();
  if (validate_all || util::switches::validate_sparse_action_signatures()) {
    for (const auto& group : groups) {
      if (group.size() < 2) continue;
      for (uint32_t t : group) {
        ActionSignature dense;
        for (uint32_t s = 0; s < table.num_states; ++s) {
          const glr::Action* a = s < table.action.size() ? table.action[s].get(t) : nullptr;
          const bool fwd = table.forwarded_shifts.contains({s, t});
          if (a != nullptr) {
            dense.push_back({s, a, fwd});
          } else if (fwd) {
            dense.push_back({s, nullptr, true});
          }
        }
        ActionSignature sparse = terminal_action_signature_from_index(table, index, t);
        if (!(dense == sparse)) {
          invariant::fail_internal_invariant(
              fmt::format("sparse terminal action signature mismatch for quotient member terminal {}: {} != {}", t,
                          debug_signature(sparse), debug_signature(dense)));
        }
      }
    }
  }
  if (validate_all || util::switches::validate_characterization_quotient()) {
    for (const auto& group : groups) {
      if (group.size() < 2) continue;
      for (uint32_t t : group) {
        CharResult direct = try_characterize_terminal(table, index, t);
        if (!direct) invariant::fail_internal_invariant(std::move(direct.error()));
        auto it = p.characterizations.find(t);
        if (it == p.characterizations.end()) {
          invariant::fail_internal_invariant(fmt::format("missing characterization for terminal {}", t));
        }
        if (!(it->second == *direct)) {
          invariant::fail_internal_invariant(
              fmt::format("characterization quotient mismatch for fanout member terminal {}: {} != {}", t,
                          it->second.debug(), direct->debug()));
        }
      }
    }
  }
  p.characterization_validation_ms = util::ms_since(start);
  p.characterization_total_ms = util::ms_since(total_start);
  p.characterization_quotient_disabled = false;
  return p;
}

}  // namespace

CharacterizationProfile characterize_terminals_profiled(const glr::GLRTable& table, uint32_t terminal_count) {
  auto p = profiled(table, terminal_count);
  if (!p) invariant::fail_internal_invariant(std::move(p.error().message));
  return std::move(*p);
}

Result<CharacterizationProfile> try_characterize_terminals_profiled(const glr::GLRTable& table,
                                                                    uint32_t terminal_count) {
  auto p = profiled(table, terminal_count);
  if (!p) {
    // A grammar can reach these refusals (a re-reduction cycle, the search
    // budget), so they are compile errors here, not broken invariants.
    return std::unexpected(Error::compilation(fmt::format(
        "terminal {} template compilation failed: {}; refusing table fallback", p.error().terminal,
        p.error().message)));
  }
  return std::move(*p);
}

std::expected<std::map<uint32_t, TerminalCharacterization>, std::string>
try_characterize_selected_terminals_for_terminal_count(const glr::GLRTable& table, uint32_t terminal_count,
                                                      const std::vector<bool>& selected) {
  if (selected.size() != terminal_count) return std::unexpected("selected template mask must cover the terminal domain");
  const bool profile = util::switches::profile_compose();
  Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  const Clock::time_point total_start = start;
  double index_ms = 0, signature_ms = 0, characterize_ms = 0, fanout_ms = 0;
  auto lap = [&](double& into) {
    if (!profile) return;
    into = util::ms_since(start);
    start = Clock::now();
  };

  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, terminal_count);
  lap(index_ms);
  const std::vector<std::vector<uint32_t>> groups = group_by_signature(table, index, terminal_count, &selected);
  lap(signature_ms);
  std::vector<double> timings;
  std::vector<std::optional<CharResult>> results = characterize_groups(table, index, groups, true, &timings);
  // The first refusal in group order, so the reported text does not depend
  // on which worker finished first.
  for (const auto& r : results) {
    if (r && !*r) return std::unexpected(r->error());
  }
  if (!run_parallel()) report_macro_item_timings("selected_terminal_characterization", timings);
  lap(characterize_ms);

  std::map<uint32_t, TerminalCharacterization> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (uint32_t t : groups[g]) out.emplace(t, **results[g]);
  }
  lap(fanout_ms);
  if (profile) {
    const size_t count = static_cast<size_t>(std::count(selected.begin(), selected.end(), true));
    std::fputs(fmt::format("[zorvane/profile][selected_terminal_characterization] selected={} groups={} "
                           "index_ms={:.3f} signature_ms={:.3f} characterize_ms={:.3f} fanout_ms={:.3f} "
                           "total_ms={:.3f}\n",
                           count, groups.size(), index_ms, signature_ms, characterize_ms, fanout_ms,
                           util::ms_since(total_start))
                   .c_str(),
               stderr);
  }
  return out;
}

}  // namespace zorvane::parser_dwa::templates::characterize

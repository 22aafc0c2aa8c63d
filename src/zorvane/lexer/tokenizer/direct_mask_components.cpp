// Installing direct vocabulary-mask components (one DFA per alias group of
// terminals with identical languages) into a tokenizer under construction.
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zorvane/lexer/tokenizer/direct_mask_components.hpp"
#include "zorvane/lexer/tokenizer/restore_access.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

std::optional<TerminalResidualCoordinates> replace_terminal_alias_groups_with_appended_dfas(
    const TerminalResidualCoordinates& old,
    std::span<const std::pair<std::vector<uint32_t>, std::shared_ptr<const DFA>>> groups) {
  const size_t terminal_count = old.terminal_dfas ? old.terminal_dfas->size() : 0;
  std::vector<bool> marked(terminal_count, false);
  uint64_t new_rows = 0;
  uint64_t new_pairs = 0;
  for (const auto& [aliases, component] : groups) {
    for (const uint32_t a : aliases) {
      if (a >= terminal_count || marked[a]) return std::nullopt;
      marked[a] = true;
    }
    new_rows += component->num_states();
    new_pairs += uint64_t{aliases.size()} * component->num_states();
  }
  const size_t old_rows = old.offsets && !old.offsets->empty() ? old.offsets->size() - 1 : 0;
  if (old_rows + new_rows > std::numeric_limits<uint32_t>::max() ||
      new_pairs > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  std::vector<uint32_t> offsets{0};
  std::vector<TerminalResidualCoordinates::Pair> entries;
  auto push_total = [&]() -> bool {
    if (entries.size() > std::numeric_limits<uint32_t>::max()) return false;
    offsets.push_back(static_cast<uint32_t>(entries.size()));
    return true;
  };
  for (size_t r = 0; r < old_rows; ++r) {
    const auto row = old.row(static_cast<uint32_t>(r));
    if (row) {
      for (const auto& pair : *row) {
        if (pair.first < terminal_count && marked[pair.first]) continue;
        entries.push_back(pair);
      }
    }
    if (!push_total()) return std::nullopt;
  }
  for (const auto& [aliases, component] : groups) {
    for (uint32_t l = 0; l < component->num_states(); ++l) {
      for (const uint32_t a : aliases) entries.emplace_back(a, l);
      if (!push_total()) return std::nullopt;
    }
  }
  std::vector<std::shared_ptr<const DFA>> dfas = *old.terminal_dfas;
  std::vector<uint32_t> term_groups =
      old.terminal_groups ? *old.terminal_groups : std::vector<uint32_t>(terminal_count, 0);
  std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates =
      old.exclusion_certificates ? *old.exclusion_certificates
                                 : std::vector<std::shared_ptr<const TerminalExclusionCertificate>>(terminal_count);
  term_groups.resize(terminal_count, 0);
  certificates.resize(terminal_count);
  for (const auto& [aliases, component] : groups) {
    for (const uint32_t a : aliases) {
      dfas[a] = component;
      term_groups[a] = 0;
      certificates[a] = nullptr;
    }
  }
  TerminalResidualCoordinates out;
  out.offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  out.entries = std::make_shared<const std::vector<TerminalResidualCoordinates::Pair>>(std::move(entries));
  out.terminal_dfas = std::make_shared<const std::vector<std::shared_ptr<const DFA>>>(std::move(dfas));
  out.terminal_groups = std::make_shared<const std::vector<uint32_t>>(std::move(term_groups));
  out.exclusion_certificates =
      std::make_shared<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>(std::move(certificates));
  return out;
}

bool install_direct_mask_component_alias_groups(Tokenizer& tokenizer, std::vector<DirectMaskAliasGroup> groups) {
  DFA& dfa = VirtualRuntimeRestoreAccess::dfa_mut(tokenizer);
  const uint32_t terminal_count = tokenizer.num_terminals();
  if (groups.empty()) return true;
  const bool timing = util::switches::profile_tokenizer_timing();
  const auto t0 = Clock::now();
  uint64_t components = 0;
  uint64_t appended = 0;
  for (const auto& g : groups) {
    components += g.aliases.size();
    appended += g.component ? g.component->num_states() : 0;
  }
  dfa.states_mut().reserve(dfa.num_states() + appended);

  // A start state that no edge enters keeps every other state's futures: the
  // components hang behind fresh epsilon edges, so only its own set changes.
  const auto s0 = Clock::now();
  bool start_has_incoming = false;
  for (const DFAState& state : dfa.states()) {
    for (const auto& [byte, target] : state.transitions) start_has_incoming |= target == 0;
    for (const uint32_t target : state.epsilon_targets) start_has_incoming |= target == 0;
    if (start_has_incoming) break;
  }
  std::optional<BitSet> start_futures;
  if (!start_has_incoming && dfa.num_states() > 0) start_futures = dfa.states()[0].possible_future_group_ids;
  const double incoming_ms = ms_since(s0);

  const auto& old_coordinates = VirtualRuntimeRestoreAccess::coordinates(tokenizer);
  const bool coordinates = old_coordinates != nullptr;
  std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const DFA>>> replacements;
  const auto a0 = Clock::now();
  for (auto& g : groups) {
    if (g.aliases.empty() || !g.component || g.root >= g.component->num_states() || g.component->num_groups() != 1) {
      return false;
    }
    for (const uint32_t a : g.aliases) {
      if (a >= terminal_count) return false;
    }
    const size_t base = dfa.num_states();
    if (base > std::numeric_limits<uint32_t>::max()) return false;
    const uint32_t primary = g.aliases.front();
    const uint64_t group_ids[] = {primary};
    if (dfa.append_rebased_component_ref(*g.component, group_ids) != base) return false;
    if (g.aliases.size() > 1) {
      tokenizer.invalidate_derived_caches();
      const U8Set bytes = g.component->group_id_to_u8set()[0];
      for (size_t i = 1; i < g.aliases.size(); ++i) dfa.set_group_u8set(g.aliases[i], bytes);
      auto& states = dfa.states_mut();
      for (size_t s = base; s < states.size(); ++s) {
        DFAState& st = states[s];
        const bool final = st.finalizers.contains(primary);
        const bool possible = st.possible_future_group_ids.contains(primary);
        for (size_t i = 1; i < g.aliases.size(); ++i) {
          if (final) st.finalizers.set(g.aliases[i]);
          if (possible) st.possible_future_group_ids.set(g.aliases[i]);
        }
      }
    }
    const uint64_t entry = uint64_t{base} + g.root;
    if (entry > std::numeric_limits<uint32_t>::max()) return false;
    dfa.add_epsilon_transition(0, static_cast<uint32_t>(entry));
    if (start_futures && g.component->states()[g.root].possible_future_group_ids.contains(0)) {
      for (const uint32_t a : g.aliases) start_futures->set(a);
    }
    if (coordinates) replacements.emplace_back(g.aliases, g.component);
  }
  const double append_ms = ms_since(a0);

  const auto c0 = Clock::now();
  if (coordinates) {
    auto replaced = replace_terminal_alias_groups_with_appended_dfas(*old_coordinates, replacements);
    if (!replaced) return false;
    VirtualRuntimeRestoreAccess::set_coordinates(
        tokenizer, std::make_shared<const TerminalResidualCoordinates>(std::move(*replaced)));
  }
  const double coordinates_ms = ms_since(c0);

  const auto f0 = Clock::now();
  const char* mode = start_futures ? "incremental" : "full";
  if (start_futures) {
    dfa.set_possible_future_group_ids(0, std::move(*start_futures));
  } else {
    dfa.recompute_possible_futures();
  }
  const double futures_ms = ms_since(f0);
  tokenizer.invalidate_derived_caches();
  if (timing) {
    const std::string line = fmt::format(
        "[zorvane/profile][direct_mask_install] components={} physical_components={} appended_states={} "
        "future_mode={} start_has_incoming={} incoming_scan_ms={:.3f} append_ms={:.3f} coordinates_ms={:.3f} "
        "futures_ms={:.3f} total_ms={:.3f}\n",
        components, groups.size(), appended, mode, start_has_incoming, incoming_ms, append_ms, coordinates_ms,
        futures_ms, ms_since(t0));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return true;
}

bool install_direct_mask_components_shared(Tokenizer& tokenizer, std::vector<DirectMaskComponent> components) {
  std::vector<DirectMaskAliasGroup> groups;
  groups.reserve(components.size());
  for (auto& c : components) groups.push_back({std::move(c.component), c.root, {c.terminal}});
  return install_direct_mask_component_alias_groups(tokenizer, std::move(groups));
}

}  // namespace zorvane::lexer

#include "zorvane/terminal_dwa/families/types.hpp"

#include <oneapi/tbb/task_arena.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::families {

std::optional<uint32_t> TerminalDwaFamilies::max_original_token_id() const {
  std::optional<uint32_t> best;
  for (const auto* family : {&l1_family, &l2p_family, &extra_family}) {
    if (!family->has_value()) continue;
    const auto& o2i = (*family)->id_map.vocab_tokens.original_to_internal;
    for (size_t i = o2i.size(); i-- > 0;) {
      if (o2i[i] == artifact::kUnmapped) continue;
      if (!best || i > *best) best = static_cast<uint32_t>(i);
      break;
    }
  }
  return best;
}

std::vector<MappedTerminalAutomaton> TerminalDwaFamilies::into_vec() && {
  std::vector<MappedTerminalAutomaton> out;
  for (auto* family : {&l1_family, &l2p_family, &extra_family}) {
    if (family->has_value()) out.push_back(std::move(**family));
  }
  return out;
}

bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

bool compile_profile_uses_serial_partition_schedule() {
  if (compiler::macro_parallelism_disabled()) return true;
  return compile_profile_enabled() && tbb::this_task_arena::max_concurrency() == 1;
}

namespace env_policy {
bool enabled(const char* name) { return util::env_flag_enabled_by_default(name); }
}  // namespace env_policy

}  // namespace zorvane::terminal_dwa::families

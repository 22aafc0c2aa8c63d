#include "zorvane/parser_dwa/templates/switches.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::templates {

EnvFlag env_flag(const char* name) {
  if (!util::env_get(name)) return EnvFlag::Unset;
  return util::env_flag_enabled(name) ? EnvFlag::On : EnvFlag::Off;
}

bool env_flag_on(const char* name) { return env_flag(name) == EnvFlag::On; }

bool commit_template_dfas_enabled() {
  if (util::switches::disable_commit_template_dfas()) return false;
  return util::switches::enable_commit_template_dfas();
}

bool compiler_template_validation_enabled() { return util::switches::validate_compiler_templates(); }

bool macro_parallelism_disabled() { return util::switches::disable_macro_parallelism(); }

std::string format_macro_item_timings(std::string_view label, std::span<const double> item_ms) {
  if (item_ms.empty()) return {};
  std::vector<double> sorted(item_ms.begin(), item_ms.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t count = sorted.size();
  const double total = std::accumulate(sorted.begin(), sorted.end(), 0.0);
  const double max = sorted.back();
  const double mean = total / static_cast<double>(count);
  const double p50 = count % 2 == 1 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2.0;
  const auto ceil90 = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(count)));
  const size_t p90_pos = std::min(ceil90, count) == 0 ? 0 : std::min(ceil90, count) - 1;
  const double ideal = max > 0 ? total / max : 0.0;
  return fmt::format(
      "[zorvane/profile][macro_fanout] label={} count={} total_work_ms={:.3f} max_item_ms={:.3f} mean_ms={:.3f} "
      "p50_ms={:.3f} p90_ms={:.3f} ideal_parallelism={:.2f}\n",
      label, count, total, max, mean, p50, sorted[p90_pos], ideal);
}

void report_macro_item_timings(std::string_view label, std::span<const double> item_ms) {
  if (!macro_parallelism_disabled()) return;
  if (!util::switches::profile_compile() && !util::switches::profile_compile_summary() &&
      !util::switches::profile_compose()) {
    return;
  }
  const std::string line = format_macro_item_timings(label, item_ms);
  if (!line.empty()) std::fputs(line.c_str(), stderr);
}

}  // namespace zorvane::parser_dwa::templates

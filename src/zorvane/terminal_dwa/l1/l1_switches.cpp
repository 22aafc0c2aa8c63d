#include "zorvane/terminal_dwa/l1/l1_switches.hpp"

#include <algorithm>
#include <cctype>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1 {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> parse_l1_partition_list(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = util::trim_ascii(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<bool> parse_fast_projected_override(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string w = lowered(util::trim_ascii(*value));
  return !(w == "0" || w == "no" || w == "off" || w == "false");
}

std::optional<bool> parse_sequential_group_assembly(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string w = lowered(util::trim_ascii(*value));
  return !(w == "0" || w == "false");
}

bool skip_max_length_for_partition(std::string_view partition) {
  static const std::vector<std::string> list =
      parse_l1_partition_list(util::switches::skip_max_length_partitions());
  return partition == "p5" || listed(list, partition);
}

bool skip_l1_max_length_for_partition(std::string_view partition) {
  static const std::vector<std::string> list =
      parse_l1_partition_list(util::switches::skip_l1_max_length_partitions());
  return partition == "p1" || partition == "p4" || partition == "p6" || listed(list, partition);
}

std::optional<bool> fast_projected_l1_id_map_override() {
  static const std::optional<bool> value = parse_fast_projected_override(util::switches::l1_fast_projected_id_map());
  return value;
}

std::optional<bool> l1_sequential_group_assembly_override() {
  static const std::optional<bool> value =
      parse_sequential_group_assembly(util::switches::l1_sequential_group_assembly());
  return value;
}

bool l1_exact_profile_reuse_enabled() { return util::switches::l1_exact_profile_reuse(); }
bool compact_l1_terminal_dwa_enabled() { return util::switches::compact_l1_terminal_dwa(); }
uint64_t l1_max_length_min_states() { return util::switches::l1_max_length_min_states(); }
uint64_t fast_projected_l1_id_map_max_tsids() { return util::switches::l1_fast_projected_id_map_max_tsids(); }
uint64_t l1_max_length_large_state_skip_threshold() {
  return util::switches::l1_max_length_large_state_skip_threshold();
}

bool l1_remaining_horizon_quotients_enabled(uint64_t considered_states, uint64_t vocab_tokens) {
  if (considered_states < 4000 || considered_states > 100000 || vocab_tokens < 50000) return false;
  return !util::switches::disable_l1_remaining_horizon_quotients();
}

}  // namespace zorvane::terminal_dwa::l1

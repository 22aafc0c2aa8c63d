#include "zorvane/terminal_dwa/l1/implementations/projected/one_byte.hpp"

#include <unordered_map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/byte_quotient.hpp"
#include "zorvane/terminal_dwa/l1/implementations/support.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::l1::projected {

std::optional<LocalIdMapTerminalDwa> build_one_byte(const L1BuildInput& input,
                                                    const std::vector<std::vector<uint32_t>>& token_groups,
                                                    std::span<const std::span<const uint8_t>> unique_tokens,
                                                    std::chrono::steady_clock::time_point start) {
  const auto scan_start = std::chrono::steady_clock::now();
  support::Scanner scanner(input);
  const uint32_t n = input.num_states();
  std::vector<uint32_t> starts(n);
  for (uint32_t s = 0; s < n; ++s) starts[s] = scanner.start(s);
  std::vector<std::vector<uint32_t>> states_by_start(scanner.num_configs());
  for (uint32_t s = 0; s < n; ++s) {
    ZORVANE_ASSERT(starts[s] < states_by_start.size(), "start configuration {} outside {}", starts[s],
                   states_by_start.size());
    states_by_start[starts[s]].push_back(s);
  }
  std::vector<uint8_t> token_bytes;
  token_bytes.reserve(unique_tokens.size());
  for (const auto& t : unique_tokens) {
    ZORVANE_ASSERT(t.size() == 1, "one-byte vocabulary path given a token of {} bytes", t.size());
    token_bytes.push_back(t[0]);
  }
  // Unique tokens ascend by their one byte, so the list is ascending and distinct.
  const ByteQuotient quotient = quotient_input_bytes(input, token_bytes);
  std::array<uint32_t, 256> class_position{};
  for (uint32_t i = 0; i < quotient.representative_bytes.size(); ++i) class_position[quotient.representative_bytes[i]] = i;

  common::Rows rows;
  std::unordered_map<std::vector<uint32_t>, uint32_t, support::U32ListHash> row_index;
  std::vector<uint32_t> state_row(n, 0);
  std::vector<uint32_t> class_value(quotient.representative_bytes.size());
  for (uint32_t c = 0; c < states_by_start.size(); ++c) {
    if (states_by_start[c].empty()) continue;
    for (uint32_t i = 0; i < quotient.representative_bytes.size(); ++i) {
      class_value[i] = scanner.signature_of(scanner.step(c, quotient.representative_bytes[i]));
    }
    std::vector<uint32_t> row(token_bytes.size());
    for (size_t t = 0; t < token_bytes.size(); ++t) {
      row[t] = class_value[class_position[quotient.byte_representative[token_bytes[t]]]];
    }
    const auto [it, fresh] = row_index.try_emplace(row, static_cast<uint32_t>(rows.size()));
    if (fresh) rows.push_back(std::move(row));
    for (uint32_t s : states_by_start[c]) state_row[s] = it->second;
  }
  const double scan_ms = util::ms_since(scan_start);
  const size_t configs = scanner.num_configs(), signatures = scanner.num_signatures();
  auto finished = common::finish(input, token_groups, scanner.signatures(), std::move(state_row), std::move(rows), start,
                                 scan_ms);
  if (!finished) return std::nullopt;
  if (util::switches::profile_l1_implementations()) {
    util::ProfileLine("l1_single_one_byte")
        .kv("partition", input.partition)
        .kv("raw_states", n)
        .kv("tokens", unique_tokens.size())
        .kv("byte_classes", quotient.representative_bytes.size())
        .kv("configs", configs)
        .kv("signatures", signatures)
        .kv("state_classes", finished->num_tsids)
        .kv("token_classes", finished->num_token_classes)
        .ms("scan_ms", scan_ms)
        .ms("compact_ms", finished->compact_ms)
        .ms("build_ms", finished->build_ms)
        .ms("total_ms", util::ms_since(start))
        .emit();
  }
  return std::move(finished->result);
}

}  // namespace zorvane::terminal_dwa::l1::projected

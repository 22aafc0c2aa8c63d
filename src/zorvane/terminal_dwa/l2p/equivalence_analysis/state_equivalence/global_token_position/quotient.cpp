#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/quotient.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/nfa_view.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::terminal_dwa::state_equivalence::global_token_position {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kSeparator = ~uint64_t{0};

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
std::string list_text(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + fmt::format("{}", values[i]);
  return out + "]";
}

void append_bits(std::vector<uint64_t>& key, const lexer::BitSet& bits) {
  for (uint64_t b : bits.iter()) key.push_back(b);
  key.push_back(kSeparator);
}

// Classes numbered in order of first appearance over increasing states.
struct KeyNumbering {
  std::map<std::vector<uint64_t>, uint32_t> ids;
  uint32_t id_of(std::vector<uint64_t> key) {
    auto [it, fresh] = ids.emplace(std::move(key), static_cast<uint32_t>(ids.size()));
    return it->second;
  }
};

PartialPositionPartition empty_partition(size_t n, size_t p, size_t bytes) {
  PartialPositionPartition part;
  part.class_by_state.assign(n, kNone);
  part.position = p;
  part.byte_count = bytes;
  return part;
}

// The text in double quotes with quotes, backslashes and control characters
// escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

size_t configured_tail_start_position() {
  const std::optional<std::string> raw = util::switches::global_token_position_tail_start();
  if (!raw) return 3;
  const char* name = util::switches::names::global_token_position_tail_start;
  if (!util::is_valid_utf8(*raw)) throw util::EnvFlagError(std::string(name) + " must be valid UTF-8");
  std::string_view digits = *raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const std::optional<uint64_t> value =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos ? util::parse_u64(digits)
                                                                                             : std::nullopt;
  if (!value || *value < 3) {
    throw util::EnvFlagError(fmt::format("{} must be at least 3; got {}", name, quoted(*raw)));
  }
  return static_cast<size_t>(*value);
}

std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
    std::optional<std::span<const uint32_t>> flat_transitions) {
  return compute_global_token_position_state_views_with_tail_start(tokenizer, vocab, configured_tail_start_position(),
                                                                   flat_transitions);
}

PositionByteSets position_byte_sets(const vocab::Vocab& vocab, size_t tail_start) {
  const uint64_t longest = vocab.max_token_byte_len();
  const size_t count = static_cast<size_t>(std::min<uint64_t>(longest == UINT64_MAX ? longest : longest + 1,
                                                              tail_start));
  std::vector<std::array<bool, 256>> present(count);
  std::array<bool, 256> tail{};
  for (const auto& [id, bytes] : vocab.entries()) {
    for (size_t j = 0; j < bytes.size(); ++j) {
      const auto b = static_cast<uint8_t>(bytes[j]);
      if (j < tail_start) {
        if (j < count) present[j][b] = true;
      } else {
        tail[b] = true;
      }
    }
  }
  auto selected = [](const std::array<bool, 256>& table) {
    std::vector<uint8_t> out;
    for (int b = 0; b < 256; ++b) {
      if (table[b]) out.push_back(static_cast<uint8_t>(b));
    }
    return out;
  };
  PositionByteSets out;
  for (const auto& table : present) out.positions.push_back(selected(table));
  out.tail = selected(tail);
  return out;
}

std::optional<std::pair<artifact::ManyToOneIdMap, GlobalTokenPositionEquivalenceProfile>>
compute_global_token_position_map_with_tail_start_and_flat_trans(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, size_t tail_start,
    std::optional<std::span<const uint32_t>> flat_transitions) {
  const auto build_start = Clock::now();
  for (const auto& [id, bytes] : vocab.entries()) {
    if (bytes.empty()) return std::nullopt;
  }
  const PositionByteSets sets = position_byte_sets(vocab, tail_start);
  if (sets.positions.empty() || sets.positions.front().empty()) return std::nullopt;
  const uint32_t n = tokenizer.num_states();
  const bool epsilon = tokenizer.has_epsilon_transitions();
  const std::span<const uint32_t> flat =
      !epsilon && flat_transitions && flat_transitions->size() == size_t{n} * 256 ? *flat_transitions
                                                                                  : std::span<const uint32_t>{};
  const bool use_flat = !flat.empty();
  const bool profile = util::switches::profile_l2p_timing();
  auto target = [&](uint32_t s, uint8_t b) {
    const uint32_t t = use_flat ? flat[size_t{s} * 256 + b] : tokenizer.get_transition(s, b);
    if (t != kNone && t >= n) invariant::fail_internal_invariant("lexer target outside the lexer");
    return t;
  };
  auto matches = [&](uint32_t s) { return !tokenizer.matched_terminal_bitset(s).is_zero(); };
  const auto resets = tokenizer.deterministic_reset_states();

  std::vector<bool> active(n, true);
  std::vector<PartialPositionPartition> partitions;
  partitions.reserve(sets.positions.size());
  double view_ms = 0, tail_ms = 0, pack_ms = 0;
  std::vector<double> partition_ms, advance_ms;
  auto t = Clock::now();
  std::optional<NfaTokenPositionView> view;
  if (epsilon) view.emplace(tokenizer);
  if (profile) view_ms = ms_since(t);

  for (size_t p = 0; p < sets.positions.size(); ++p) {
    const std::vector<uint8_t>& bytes = sets.positions[p];
    PartialPositionPartition part = empty_partition(n, p, bytes.size());
    std::vector<bool> next(n, false);
    bool accepting = false;
    KeyNumbering numbering;
    t = Clock::now();
    for (uint32_t s = 0; s < n; ++s) {
      if (!active[s]) continue;
      ++part.active_state_count;
      std::vector<uint64_t> key;
      if (view) {
        const uint32_t c = view->state_config(s);
        if (p != 0) {
          const auto [matched, futures] = view->output_pair(c);
          append_bits(key, matched);
          append_bits(key, futures);
        }
        for (uint8_t b : bytes) {
          const uint32_t d = view->step(c, b);
          key.push_back(d);
          if (d == kNoConfig) continue;
          for (uint32_t q : view->config(d)) {
            next.at(q) = true;
            accepting = accepting || matches(q);
          }
        }
      } else {
        if (p != 0) {
          append_bits(key, tokenizer.matched_terminal_bitset(s));
          append_bits(key, tokenizer.possible_future_terminals(s));
        }
        for (uint8_t b : bytes) key.push_back(tokenizer.get_transition(s, b));
      }
      part.class_by_state[s] = numbering.id_of(std::move(key));
    }
    part.class_count = static_cast<uint32_t>(numbering.ids.size());
    if (profile) partition_ms.push_back(ms_since(t));
    t = Clock::now();
    if (!view) {
      for (uint32_t s = 0; s < n && !bytes.empty(); ++s) {
        if (!active[s]) continue;
        for (uint8_t b : bytes) {
          const uint32_t to = target(s, b);
          if (to == kNone) continue;
          next[to] = true;
          accepting = accepting || matches(to);
        }
      }
    }
    // A completed terminal restarts the lexer, so its reset states are
    // occupied at the next position too.
    if (accepting) {
      for (uint32_t r : resets) {
        if (r >= n) invariant::fail_internal_invariant("reset state outside the lexer");
        if (view) {
          for (uint32_t q : view->config(view->state_config(r))) next.at(q) = true;
        } else {
          next[r] = true;
        }
      }
    }
    if (profile) advance_ms.push_back(view ? 0.0 : ms_since(t));
    partitions.push_back(std::move(part));
    active = std::move(next);
  }

  // Tail closure: every state the tail bytes (and restarts) reach.
  t = Clock::now();
  std::vector<bool> tail_active = active;
  std::vector<uint32_t> work;
  for (uint32_t s = 0; s < n; ++s) {
    if (active[s]) work.push_back(s);
  }
  auto add = [&](uint32_t q) {
    if (q >= n) invariant::fail_internal_invariant("lexer state outside the lexer");
    if (!tail_active[q]) {
      tail_active[q] = true;
      work.push_back(q);
    }
  };
  while (!work.empty()) {
    const uint32_t s = work.back();
    work.pop_back();
    if (view) {
      const uint32_t c = view->state_config(s);
      const auto& members = view->config(c);
      if (std::any_of(members.begin(), members.end(), matches)) {
        for (uint32_t r : resets) {
          for (uint32_t q : view->config(view->state_config(r))) add(q);
        }
      }
      for (uint8_t b : sets.tail) {
        const uint32_t d = view->step(c, b);
        if (d == kNoConfig) continue;
        for (uint32_t q : view->config(d)) add(q);
      }
    } else {
      if (matches(s)) {
        for (uint32_t r : resets) add(r);
      }
      for (uint8_t b : sets.tail) {
        const uint32_t to = target(s, b);
        if (to != kNone) add(to);
      }
    }
  }
  if (profile) tail_ms = ms_since(t);

  t = Clock::now();
  artifact::ManyToOneIdMap map = pack_partial_partitions_impl(partitions, tail_active);
  if (profile) pack_ms = ms_since(t);

  GlobalTokenPositionEquivalenceProfile prof;
  for (const auto& part : partitions) {
    prof.position_bytes.push_back(part.byte_count);
    prof.position_active_states.push_back(part.active_state_count);
    prof.position_classes.push_back(part.class_count);
  }
  prof.tail_start = tail_start;
  prof.tail_bytes = sets.tail.size();
  prof.tail_active_states = static_cast<size_t>(std::count(tail_active.begin(), tail_active.end(), true));
  prof.classes = map.num_internal();
  prof.build_ms = ms_since(build_start);
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][global_token_position_phases] position_bytes={} "
                           "position_active_states={} position_classes={} nfa_view_init_ms={:.3f} "
                           "position_partition_ms={} position_advance_ms={} tail_ms={:.3f} pack_ms={:.3f}\n",
                           list_text(prof.position_bytes), list_text(prof.position_active_states),
                           list_text(prof.position_classes), view_ms, list_text(partition_ms),
                           list_text(advance_ms), tail_ms, pack_ms)
                   .c_str(),
               stderr);
  }
  return std::make_pair(std::move(map), std::move(prof));
}

std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views_with_tail_start(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, size_t tail_start,
    std::optional<std::span<const uint32_t>> flat_transitions) {
  const auto start = Clock::now();
  auto computed =
      compute_global_token_position_map_with_tail_start_and_flat_trans(tokenizer, vocab, tail_start, flat_transitions);
  if (!computed) return std::nullopt;
  artifact::ManyToOneIdMap copy = computed->first;
  GlobalTokenPositionStateViews out{
      artifact::GlobalScannerStateQuotient::from_total_raw_state_map(std::move(computed->first),
                                                                     tokenizer.num_states()),
      std::move(copy), std::move(computed->second)};
  out.profile.total_ms = ms_since(start);
  if (util::switches::profile_l2p_timing()) {
    const auto& p = out.profile;
    std::fputs(fmt::format("[zorvane/profile][global_token_position_quotient] raw_states={} tail_start={} "
                           "position_bytes={} position_active_states={} position_classes={} tail_bytes={} "
                           "tail_active_states={} classes={} build_ms={:.3f} total_ms={:.3f}\n",
                           tokenizer.num_states(), p.tail_start, list_text(p.position_bytes),
                           list_text(p.position_active_states), list_text(p.position_classes), p.tail_bytes,
                           p.tail_active_states, p.classes, p.build_ms, p.total_ms)
                   .c_str(),
               stderr);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::global_token_position

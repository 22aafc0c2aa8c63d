#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/shared_vocab_dfa_base.hpp"

#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/module_hash.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

constexpr uint64_t kColumnHashMultiplier = 0x517cc1b727220a95ull;
constexpr uint32_t kNoTarget = 0xFFFFFFFFu;

size_t view_state_count(const TokenizerView& view) {
  const size_t n = view.states.size();
  const size_t len = view.transitions ? view.transitions->size() : 0;
  if (len < n * 256) invariant::fail_internal_invariant("flat view needs 256 transitions per state");
  return n;
}

// Sorts `bytes` by hash and gives each the class of the nearest earlier byte
// with the same hash and the same column, else a new class. `next` is the
// id the next new class gets.
void assign_classes_by_column(ByteClassMap& out, std::vector<uint8_t> bytes, const std::array<uint64_t, 256>& hashes,
                              const uint32_t* table, size_t n, uint32_t next, bool reserved_zero) {
  std::sort(bytes.begin(), bytes.end(), [&](uint8_t a, uint8_t b) { return hashes[a] < hashes[b]; });
  auto same_column = [&](uint8_t a, uint8_t b) {
    for (size_t s = 0; s < n; ++s) {
      if (table[s * 256 + a] != table[s * 256 + b]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    bool joined = false;
    for (size_t j = i; j-- > 0 && hashes[bytes[j]] == hashes[b];) {
      if (same_column(bytes[j], b)) {
        out[b] = out[bytes[j]];
        joined = true;
        break;
      }
    }
    if (joined) continue;
    if (reserved_zero && next > 255) {
      invariant::fail_internal_invariant("relevant byte classes must fit in the reserved u8 domain");
    }
    out[b] = static_cast<uint8_t>(next++);
  }
}

size_t class_count(const ByteClassMap& m) { return size_t{*std::max_element(m.begin(), m.end())} + 1; }

SharedVocabDfaBase finish_base(ByteClassMap byte_class, std::vector<lexer::U8Set> self_loops, SharedTable transitions) {
  SharedVocabDfaBase base;
  base.byte_class = byte_class;
  base.num_classes = class_count(byte_class);
  base.class_representatives = SharedVocabDfaBase::class_representatives_of(byte_class, base.num_classes);
  base.self_loops = std::make_shared<const std::vector<lexer::U8Set>>(std::move(self_loops));
  base.transitions = std::move(transitions);
  base.dead_completion = fast::hash_words({0});
  return base;
}

// Relevant bytes ascending get classes 1..k, every other byte class 0.
ByteClassMap one_class_per_relevant_byte(const std::array<bool, 256>& relevant) {
  ByteClassMap m{};
  uint32_t next = 1;
  for (size_t b = 0; b < 256; ++b) {
    if (relevant[b]) m[b] = static_cast<uint8_t>(next++);
  }
  return m;
}

size_t relevant_count(const std::array<bool, 256>& relevant) {
  return static_cast<size_t>(std::count(relevant.begin(), relevant.end(), true));
}

}  // namespace

namespace fast {

std::pair<ByteClassMap, std::vector<lexer::U8Set>> compute_byte_classes_and_self_loops(const TokenizerView& view) {
  const size_t n = view_state_count(view);
  const uint32_t* table = n == 0 ? nullptr : view.transitions->data();
  std::array<uint64_t, 256> hashes{};
  std::vector<lexer::U8Set> loops(n);
  for (size_t s = 0; s < n; ++s) {
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t t = table[s * 256 + b];
      hashes[b] = hashes[b] * kColumnHashMultiplier + t;
      if (t == s) loops[s].insert(static_cast<uint8_t>(b));
    }
  }
  std::vector<uint8_t> bytes(256);
  for (size_t b = 0; b < 256; ++b) bytes[b] = static_cast<uint8_t>(b);
  ByteClassMap out{};
  assign_classes_by_column(out, std::move(bytes), hashes, table, n, 0, false);
  return {out, std::move(loops)};
}

std::pair<ByteClassMap, std::vector<lexer::U8Set>> compute_byte_classes_and_self_loops_relevant(
    const TokenizerView& view, std::span<const uint8_t> relevant) {
  const size_t n = view_state_count(view);
  const uint32_t* table = n == 0 ? nullptr : view.transitions->data();
  std::array<uint64_t, 256> hashes{};
  std::vector<lexer::U8Set> loops(n);
  for (size_t s = 0; s < n; ++s) {
    for (uint8_t b : relevant) {
      const uint32_t t = table[s * 256 + b];
      hashes[b] = hashes[b] * kColumnHashMultiplier + t + 1;
      if (t == s) loops[s].insert(b);
    }
  }
  ByteClassMap out{};
  assign_classes_by_column(out, std::vector<uint8_t>(relevant.begin(), relevant.end()), hashes, table, n, 1, true);
  return {out, std::move(loops)};
}

}  // namespace fast

SharedVocabDfaBase SharedVocabDfaBase::build_from_dfa(const TokenizerView& view) {
  auto [classes, loops] = fast::compute_byte_classes_and_self_loops(view);
  return finish_base(classes, std::move(loops), view.transitions);
}

SharedVocabDfaBase SharedVocabDfaBase::build_from_dfa_relevant(const TokenizerView& view,
                                                               const std::array<bool, 256>& relevant) {
  std::vector<uint8_t> bytes;
  for (size_t b = 0; b < 256; ++b) {
    if (relevant[b]) bytes.push_back(static_cast<uint8_t>(b));
  }
  auto [classes, loops] = bytes.size() == 256 ? fast::compute_byte_classes_and_self_loops(view)
                                              : fast::compute_byte_classes_and_self_loops_relevant(view, bytes);
  return finish_base(classes, std::move(loops), view.transitions);
}

std::optional<SharedVocabDfaBase> SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(
    const TokenizerView& view, const std::array<bool, 256>& relevant) {
  if (relevant_count(relevant) >= 255) return std::nullopt;
  const size_t n = view_state_count(view);
  std::vector<lexer::U8Set> loops(n);
  for (size_t s = 0; s < n; ++s) {
    for (size_t b = 0; b < 256; ++b) {
      if (relevant[b] && (*view.transitions)[s * 256 + b] == s) loops[s].insert(static_cast<uint8_t>(b));
    }
  }
  return finish_base(one_class_per_relevant_byte(relevant), std::move(loops), view.transitions);
}

std::optional<SharedVocabDfaBase> SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
    std::span<const uint32_t> raw, std::span<const uint32_t> class_of, size_t num_quotient_classes,
    std::span<const uint32_t> representatives, const std::array<bool, 256>& relevant,
    std::optional<std::span<const bool>> dead_classes) {
  const size_t raw_states = class_of.size();
  if (relevant_count(relevant) >= 255 || raw.size() != raw_states * 256) return std::nullopt;
  if (dead_classes && dead_classes->size() != num_quotient_classes) return std::nullopt;
  if (representatives.size() < num_quotient_classes) return std::nullopt;
  const ByteClassMap byte_class = one_class_per_relevant_byte(relevant);
  SharedVocabDfaBase base = finish_base(byte_class, {}, nullptr);
  const size_t k = base.num_classes;
  const auto& reps = *base.class_representatives;
  const size_t c_count = num_quotient_classes;
  auto dead = [&](size_t m) {
    if (!dead_classes) return false;
    if (m >= dead_classes->size()) invariant::fail_internal_invariant("quotient target class outside dead-class flags");
    return (*dead_classes)[m];
  };
  auto class_of_raw = [&](uint32_t t) {
    if (t >= raw_states) invariant::fail_internal_invariant("raw target outside the quotient's raw states");
    return class_of[t];
  };
  std::vector<uint32_t> by_state(c_count * k, kNoTarget);
  std::vector<lexer::U8Set> loops(c_count);
  for (size_t m = 0; m < c_count; ++m) {
    const uint32_t r = representatives[m];
    if (r >= raw_states) return std::nullopt;
    if (dead(m)) continue;
    for (size_t c = 0; c < k; ++c) {
      uint32_t t = raw[size_t{r} * 256 + reps[c]];
      if (t != kNoTarget) {
        t = class_of_raw(t);
        if (t != kNoTarget && dead(t)) t = kNoTarget;
      }
      by_state[m * k + c] = t;
    }
    for (size_t b = 0; b < 256; ++b) {
      if (!relevant[b]) continue;
      const uint32_t t = raw[size_t{r} * 256 + b];
      if (t != kNoTarget && class_of_raw(t) == m) loops[m].insert(static_cast<uint8_t>(b));
    }
  }
  std::vector<uint32_t> by_class(c_count * k, kNoTarget);
  for (size_t m = 0; m < c_count; ++m) {
    for (size_t c = 0; c < k; ++c) by_class[c * c_count + m] = by_state[m * k + c];
  }
  base.self_loops = std::make_shared<const std::vector<lexer::U8Set>>(std::move(loops));
  base.transitions_by_state_class_cell.set(std::make_shared<const std::vector<uint32_t>>(std::move(by_state)));
  base.transitions_by_class_cell.set(std::make_shared<const std::vector<uint32_t>>(std::move(by_class)));
  return base;
}

std::shared_ptr<const std::vector<uint8_t>> SharedVocabDfaBase::class_representatives_of(
    const ByteClassMap& byte_class, size_t num_classes) {
  std::vector<uint8_t> reps(num_classes, 0);
  std::vector<bool> seen(num_classes, false);
  for (size_t b = 0; b < 256; ++b) {
    const uint8_t c = byte_class[b];
    if (c >= num_classes) invariant::fail_internal_invariant("byte class outside the class count");
    if (!seen[c]) {
      seen[c] = true;
      reps[c] = static_cast<uint8_t>(b);
    }
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(reps));
}

SharedTable SharedVocabDfaBase::build_layout(const SharedVocabDfaBase& base, bool by_class) {
  const size_t len = base.transitions_len();
  const size_t s_count = len / 256;
  const size_t k = base.num_classes;
  std::vector<uint32_t> out(k * s_count, kNoTarget);
  if (len >= 256) {
    const auto& table = *base.transitions;
    const auto& reps = *base.class_representatives;
    for (size_t s = 0; s < s_count; ++s) {
      for (size_t c = 0; c < k; ++c) {
        const uint32_t t = table[s * 256 + reps[c]];
        if (by_class) {
          out[c * s_count + s] = t;
        } else {
          out[s * k + c] = t;
        }
      }
    }
  }
  return std::make_shared<const std::vector<uint32_t>>(std::move(out));
}

SharedTable SharedVocabDfaBase::transitions_by_class_arc() const {
  return transitions_by_class_cell.get_or_init([this] { return build_layout(*this, true); });
}

const std::vector<uint32_t>& SharedVocabDfaBase::transitions_by_state_class() const {
  return *transitions_by_state_class_cell.get_or_init([this] { return build_layout(*this, false); });
}

}  // namespace zorvane::terminal_dwa::equivalence

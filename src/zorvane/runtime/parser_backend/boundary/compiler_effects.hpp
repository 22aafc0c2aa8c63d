// `CompilerEffects`: a small, bounded summary of how a template-backend parser
// moves its stack (stack symbols are parser states):
//   effects    every distinct push-type step of every state;
//   entries    per terminal, the single-push steps its shifts take (the
//              steps that certify CALL links at grammar slots);
//   accepting  the stack symbols in which the parser accepts.
// A step (source, pop, pushes) applies with `source` on top, removes `pop`
// symbols (the top included) and pushes `pushes`, bottom first.
//
// Three builders (`from_index`, `from_regular_programs`, `compose`) each end
// with `validate`; all are pure and report failures as texts, never a partial
// summary.
//
// Saved form (record encoding, little-endian): u32 states, u32 terminals,
// u64 count + effects, u64 key count + per key (ascending) u32 key, u64 count
// + effects, u64 count + u32 accepting states. An effect is u32 source, u64
// pop, u64 count + u32 pushes. A repeated key on reading: the later list wins.
//
// Threads: plain immutable values once built.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/boundary/scoped_subgrammar_link.hpp"
#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::parser_dwa::templates::native {
class NativeTableIndex;
}

namespace zorvane::runtime::parser_backend::boundary {

inline constexpr uint32_t kMaxEffectStates = 50000;
inline constexpr size_t kMaxEffects = 200000;
inline constexpr uint64_t kMaxEffectPop = 1024;
inline constexpr size_t kMaxEffectPushes = 1024;

struct Effect {
  uint32_t source = 0;
  uint64_t pop = 0;
  std::vector<uint32_t> pushes;

  // Lexicographic by (source, pop, pushes); a prefix push list sorts first.
  auto operator<=>(const Effect&) const = default;
  bool operator==(const Effect&) const = default;

  // Effect { source: 1, pop: 1, pushes: [2] }
  std::string debug() const;
};

using RegularEffectProgram = std::shared_ptr<const artifact::CommitTemplateDfas>;

struct CompilerEffects {
  uint32_t states = 0;
  uint32_t terminals = 0;
  std::vector<Effect> effects;
  std::map<uint32_t, std::vector<Effect>> entries;
  std::vector<uint32_t> accepting;

  bool operator==(const CompilerEffects&) const = default;

  // Read off a compiler GLR table through its native index; the index's
  // selected terminals get `entries` keys.
  static std::expected<CompilerEffects, std::string> from_index(
      const parser_dwa::templates::native::NativeTableIndex& index);
  // Read off one regular POP/PUSH program per terminal; `domain`'s start
  // transitions into accepting states give `accepting`.
  static std::expected<CompilerEffects, std::string> from_regular_programs(
      std::span<const RegularEffectProgram> programs, const finite_automata::unweighted_u32::dfa::DFA& domain,
      uint32_t states);
  // Joins components (parent first) laid out at the given offsets, adding
  // CALL, return and nullable-start effects per link.
  static std::expected<CompilerEffects, std::string> compose(std::span<const CompilerEffects> components,
                                                              std::span<const uint32_t> state_offsets,
                                                              std::span<const uint32_t> terminal_offsets,
                                                              std::span<const ScopedSubgrammarLink> links,
                                                              uint32_t total_states, uint32_t total_terminals);
  // "invalid compiler stack-effect metadata" at the first broken invariant.
  static std::expected<void, std::string> validate(const CompilerEffects& summary);

  // CompilerEffects { states: 2, terminals: 1, effects: [..], entries: {0: [..]},
  // accepting: [1] }
  std::string debug() const;

  void write_record(util::RecordWriter& w) const;
  std::vector<uint8_t> to_record() const;
  // Throws util::DecodeError on malformed input (use inside a record read).
  static CompilerEffects read_record(util::RecordReader& r);
};

}  // namespace zorvane::runtime::parser_backend::boundary

// Common-atom preclasses: when every terminal of a group is built from one
// repeated atom (optionally behind one literal byte and before another), the
// tokens of a partition can be split into preclasses cheaply by running a
// small atom-star lexer (the trace machine) over their bytes. Tokens in one
// preclass behave alike on every terminal of the group from every lexer
// state, so the exact token-class analysis needs one representative per
// preclass only.
//
// Pieces, bottom up: the suffix universe (every distinct token suffix gets a
// dense id; a per-vocabulary index lives in the vocabulary's derived-data
// cache), the family finder and the trace machine, token traces with root
// semantics (what the rest of a token does after a cut), the classification
// (sequential, or phased and parallel for large inputs) and the entry with
// its gates.
//
// Errors: none are reported; every unfavourable case gives no result and the
// caller analyses all tokens. Broken coordinates (positions outside a view,
// empty preclasses, class indices out of range) are internal invariant
// failures.
// Threads: the entry runs on the caller's thread; the phased classification
// and the suffix sort use the current data-parallel pool. The trace machine
// and the suffix index are read-only once built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::vocab {
class Vocab;
}

namespace zorvane::terminal_dwa::equivalence::common_atom {

// ---- suffix universe and per-vocabulary index ---------------------------

struct CommonAtomSuffixUniverse {
  std::vector<uint64_t> token_slot_starts;                    // n + 1 entries
  std::vector<uint32_t> slot_suffix_ids;                      // one per (token, start offset)
  std::vector<std::pair<uint64_t, uint64_t>> suffix_sources;  // (token position, start offset) per id
  std::vector<uint64_t> suffix_lengths;                       // per id

  static CommonAtomSuffixUniverse build(std::span<const std::string_view> tokens);
  static CommonAtomSuffixUniverse build(std::span<const std::string> tokens);

  uint32_t suffix_id(uint64_t position, uint64_t offset) const {
    return slot_suffix_ids[token_slot_starts[position] + offset];
  }
};

// Entry L lists the ids of length L, ascending.
std::vector<std::vector<uint32_t>> suffixes_grouped_by_length(const CommonAtomSuffixUniverse& universe);

struct PreparedCommonAtomSuffixIndex {
  CommonAtomSuffixUniverse universe;
  std::vector<std::string> tokens;  // the vocabulary's tokens in ascending id order
  std::vector<std::vector<uint32_t>> suffixes_by_length;
};

struct PreparedCommonAtomSuffixView {
  std::shared_ptr<const PreparedCommonAtomSuffixIndex> index;  // always the root index
  std::vector<uint64_t> token_positions;                       // child position -> index position
};

// Stores an index in the vocabulary's cache unless one is there.
void prepare_vocab_suffix_index(const vocab::Vocab& vocab);
// Gives `child` a view on the parent's index (through the parent's view when
// the parent holds one); `token_positions[i]` is the parent position of the
// child's token i. Does nothing when the parent has neither.
void inherit_vocab_suffix_index(const vocab::Vocab& parent, const vocab::Vocab& child,
                                std::vector<uint64_t> token_positions);

// A prepared index and, per token of a call, its position in the index.
struct SuffixArgument {
  const PreparedCommonAtomSuffixIndex* index = nullptr;
  std::span<const uint64_t> token_positions;
};

// ---- families and the trace machine ------------------------------------

struct TerminalShape {
  std::optional<uint64_t> max;
  uint64_t min = 0;
  uint32_t terminal = 0;
  std::optional<uint8_t> prefix;
  std::optional<uint8_t> suffix;
  friend bool operator==(const TerminalShape&, const TerminalShape&) = default;
};

struct CommonAtomFamily {
  lexer::Expr atom;
  std::vector<TerminalShape> shapes;  // one per input terminal, in input order
};

std::optional<CommonAtomFamily> find_common_atom_family(std::span<const std::pair<uint32_t, lexer::Expr>> terminals);
std::optional<TerminalShape> terminal_shape(uint32_t terminal, const lexer::Expr& expr, const lexer::Expr& atom);

inline constexpr uint16_t kNoSuffixSlot = 0xFFFF;
inline constexpr uint32_t kNoTransition = 0xFFFFFFFF;

struct TraceMachine {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;  // the atom repeated any number of times; terminal 0
  std::vector<TerminalShape> shapes;
  std::vector<uint8_t> prefix_bytes;  // distinct, ascending
  // Per prefix byte: some shape with it has no suffix byte and accepts zero
  // atoms, so a terminal may end right after the prefix byte.
  std::vector<uint8_t> prefix_may_end;
  std::array<uint16_t, 256> suffix_slots{};
  uint32_t root_state = 0;
  uint32_t num_states = 0;
  std::vector<uint32_t> table;  // num_states x 256 byte steps of `tokenizer`

  uint32_t step(uint32_t state, uint8_t byte) const { return table[size_t{state} * 256 + byte]; }
};

std::optional<TraceMachine> build_trace_machine(lexer::Expr atom, std::vector<TerminalShape> shapes);

// ---- traces and root semantics ---------------------------------------------

enum class RunOutcome : uint8_t { Consumed, SuffixStop, DeadStop };

struct AtomRun {
  std::vector<uint64_t> boundaries;  // positions at which the run entered the root
  RunOutcome outcome = RunOutcome::Consumed;
  bool at_root = true;
  uint32_t end_state = 0;  // consumed runs: the state after the last byte
  uint8_t stop_byte = 0;
  uint64_t stop_position = 0;
};

struct RootObservation {
  std::vector<uint32_t> alive;
  std::vector<std::pair<uint32_t, uint64_t>> ends;
  // Per alive terminal: the machine state its run stopped in and the atoms
  // it has read (state kNoTransition: the prefix byte is still to come). Two
  // strings that leave a terminal alive at different points of its match
  // continue differently, so the signature records where.
  std::vector<std::pair<uint32_t, uint64_t>> alive_progress;
  friend bool operator==(const RootObservation&, const RootObservation&) = default;
};

struct WordsHash {
  size_t operator()(const std::vector<uint32_t>& words) const noexcept;
};
using SemanticBySignature = std::unordered_map<std::vector<uint32_t>, uint32_t, WordsHash>;
using SemanticByBytes = std::unordered_map<std::string, uint32_t>;

AtomRun scan_atom_run(const TraceMachine& machine, std::string_view bytes);
RootObservation root_observation(const TraceMachine& machine, std::string_view bytes);
// The root signature of an observation, given the semantic id of the
// remainder after each of its ends, in order.
std::vector<uint32_t> root_signature_words(const RootObservation& obs, std::span<const uint32_t> remainder_ids);
uint32_t root_semantic_id_at(const TraceMachine& machine, std::string_view token, size_t offset,
                             SemanticBySignature& semantic_by_suffix, SemanticByBytes& semantic_by_suffix_bytes,
                             std::vector<std::optional<uint32_t>>& memo);
void append_trace(std::vector<uint32_t>& words, std::vector<uint64_t>& cuts, const TraceMachine& machine,
                  std::string_view bytes, uint32_t start_state, uint64_t base);
// The sequential classification key of one token.
std::vector<uint32_t> full_trace(const TraceMachine& machine, std::string_view token,
                                 SemanticBySignature& semantic_by_suffix, SemanticByBytes& semantic_by_suffix_bytes);

struct CompactTrace {
  enum Kind : uint8_t { Dead = 0, Suffix = 1, End = 2 };
  uint8_t kind = Dead;
  uint8_t position = 0;
  uint8_t at_end = 0;
  uint32_t slot_or_state = 0;
  uint64_t boundaries = 0;
  friend bool operator==(const CompactTrace& a, const CompactTrace& b);
};

struct CommonAtomPartialTrace {
  std::vector<CompactTrace> states;
  std::vector<std::optional<CompactTrace>> prefixed;
  std::vector<std::pair<uint8_t, uint32_t>> cuts;
  uint64_t cut_mask = 0;
  uint64_t fingerprint = 0;
  friend bool operator==(const CommonAtomPartialTrace& a, const CommonAtomPartialTrace& b);
};

inline constexpr size_t kMaxCompactTokenLen = 64;

// Tokens of at most 64 bytes.
CommonAtomPartialTrace common_atom_partial_trace(const TraceMachine& machine, std::string_view token);

// ---- classification -----------------------------------------------------

// Classes of token positions, each ascending, ordered by first member.
std::vector<std::vector<uint64_t>> classify_tokens(const TraceMachine& machine,
                                                   std::span<const std::string_view> tokens,
                                                   std::optional<SuffixArgument> suffix);

// ---- the entry ----------------------------------------------------------------

struct CommonAtomPreclasses {
  std::vector<std::vector<uint64_t>> classes;
  uint64_t active_terminals = 0;
  uint64_t atom_states = 0;
  double build_ms = 0;
  double classify_ms = 0;

  // The smallest member of every preclass, in preclass order.
  std::vector<std::string_view> representative_tokens(std::span<const std::string_view> tokens) const;
  // Classes of preclass indices widened to token positions.
  std::set<std::vector<size_t>> expand_exact_classes(const std::set<std::vector<size_t>>& exact) const;
};

inline constexpr size_t kMinPreclassTokens = 4096;

// The largest token count tried (`ZORVANE_L2P_COMMON_ATOM_MAX_TOKENS`, read
// on every call; default 100000, values below 4096 replaced by it).
uint64_t max_tokens();

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_impl(const lexer::Tokenizer& tokenizer,
                                                                         const std::vector<bool>* group_filter,
                                                                         std::span<const std::string_view> tokens,
                                                                         std::optional<SuffixArgument> suffix);

// `token_positions[i]` is the position of token i in `vocab` (ascending id order).
std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_with_vocab(
    const lexer::Tokenizer& tokenizer, const std::vector<bool>* group_filter, std::span<const std::string_view> tokens,
    const vocab::Vocab& vocab, std::span<const size_t> token_positions);

}  // namespace zorvane::terminal_dwa::equivalence::common_atom

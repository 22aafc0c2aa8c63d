// TerminalsDisallowed: the parser's GSS accumulator, a finite set of
// (lexer state, terminal) pairs: terminals the lexer must not complete from
// that lexer state on.
// Forms (canonical: chosen by the number of pairs, so one set has one form):
//   Empty (0 pairs), One (1), Few (2..4, inline, sorted by state then
//   terminal), Many (5+, a shared immutable ordered map state -> terminals).
// Values are immutable; a Many map is never changed once held, a copy shares
// it (O(1)). Up to four pairs need no allocation.
// Threads: values may be read from any thread; the shared map is immutable
// and counted atomically.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::glr {

class TerminalsDisallowed {
 public:
  using Pair = std::pair<uint32_t, uint32_t>;
  using Map = std::map<uint32_t, std::set<uint32_t>>;
  enum class Form : uint8_t { kEmpty, kOne, kFew, kMany };
  static constexpr size_t kInline = 4;

  // Borrowed view of the terminals of one state (Single, Run or Set).
  class TerminalSetRef {
   public:
    bool contains(uint32_t terminal) const;
    std::vector<uint32_t> terminals() const;  // ascending
   private:
    friend class TerminalsDisallowed;
    const Pair* run_ = nullptr;  // Single (one pair) or Run
    size_t run_len_ = 0;
    const std::set<uint32_t>* set_ = nullptr;  // Set
  };

  TerminalsDisallowed() = default;

  Form form() const { return form_; }
  bool is_empty() const { return form_ == Form::kEmpty; }
  std::optional<TerminalSetRef> get(uint32_t state) const;
  // Number of distinct recorded states.
  size_t len() const;
  // (state, terminals) in ascending state order.
  std::vector<std::pair<uint32_t, TerminalSetRef>> iter() const;
  // All pairs, ascending.
  std::vector<Pair> pairs() const;

  TerminalsDisallowed with_insert(uint32_t state, uint32_t terminal) const;
  std::optional<TerminalsDisallowed> try_with_insert_inline(uint32_t state,
                                                            uint32_t terminal) const;
  std::optional<TerminalsDisallowed> try_merge_inline(const TerminalsDisallowed& other) const;
  static TerminalsDisallowed from_inline_pairs(std::vector<Pair> pairs);
  std::optional<TerminalsDisallowed> try_remap_single_state_inline(
      uint32_t source, const std::vector<uint32_t>& targets) const;
  Map to_map() const;
  static TerminalsDisallowed from_map(Map map);
  bool is_subset_of(const TerminalsDisallowed& other) const;

  // The Merge interface of the GSS.
  TerminalsDisallowed merge(const TerminalsDisallowed& other) const;
  bool subsumes(const TerminalsDisallowed& other) const { return other.is_subset_of(*this); }

  bool operator==(const TerminalsDisallowed& other) const;
  size_t hash() const;
  std::string debug_string() const;
  bool shares_map_with(const TerminalsDisallowed& other) const {
    return form_ == Form::kMany && many_ == other.many_;
  }

 private:
  Form form_ = Form::kEmpty;
  uint8_t n_ = 0;  // pairs held in `few_` (One: 1, Few: 2..4)
  std::array<Pair, kInline> few_{};
  std::shared_ptr<const Map> many_;
};

struct TerminalsDisallowedHash {
  size_t operator()(const TerminalsDisallowed& t) const { return t.hash(); }
};

}  // namespace zorvane::glr

#include "zorvane/lexer/tokenizer/compressed_transition_segment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

namespace {

template <class T>
std::string list_debug(const std::shared_ptr<const std::vector<T>>& v) {
  if (!v) return "[]";
  return fmt::format("[{}]", fmt::join(*v, ", "));
}

}  // namespace

CompressedTransitionEntries CompressedTransitionEntries::from_parts(std::vector<uint8_t> classes,
                                                                    std::vector<uint32_t> targets) {
  ZORVANE_ASSERT(classes.size() == targets.size(),
                 "assertion `left == right` failed\n  left: {}\n right: {}", classes.size(), targets.size());
  classes.shrink_to_fit();
  targets.shrink_to_fit();
  return {std::make_shared<const std::vector<uint8_t>>(std::move(classes)),
          std::make_shared<const std::vector<uint32_t>>(std::move(targets))};
}

std::string CompressedTransitionEntries::debug() const {
  return fmt::format("CompressedTransitionEntries {{ classes: {}, targets: {} }}", list_debug(classes),
                     list_debug(targets));
}

bool operator==(const CompressedTransitionEntries& a, const CompressedTransitionEntries& b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return *a.classes == *b.classes && *a.targets == *b.targets;
}

CompressedTransitionSegment CompressedTransitionSegment::from_rows(uint32_t state_offset,
                                                                   std::array<uint8_t, 256> byte_to_class,
                                                                   std::vector<SharedByteList> class_members,
                                                                   std::vector<uint32_t> row_offsets,
                                                                   CompressedTransitionEntries entries) {
  CompressedTransitionSegment s;
  s.state_offset = state_offset;
  s.state_count = row_offsets.empty() ? 0 : static_cast<uint32_t>(row_offsets.size() - 1);
  uint64_t expanded = 0;
  for (size_t e = 0; e < entries.size(); ++e) {
    const uint8_t c = entries.class_at(e);
    if (c < class_members.size() && class_members[c]) expanded += class_members[c]->size();
  }
  s.byte_to_class = std::make_shared<const std::array<uint8_t, 256>>(byte_to_class);
  s.class_members = std::make_shared<const std::vector<SharedByteList>>(std::move(class_members));
  s.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(row_offsets));
  s.entries = std::move(entries);
  s.expanded_transition_count = expanded;
  return s;
}

bool CompressedTransitionSegment::well_formed() const {
  if (!byte_to_class || !class_members || !row_offsets) return false;
  const size_t classes = class_members->size();
  if (classes > 256 || row_offsets->size() != size_t{state_count} + 1) return false;
  if ((*row_offsets)[0] != 0 || row_offsets->back() != entries.size()) return false;
  if (entries.size() != 0 && (!entries.targets || entries.targets->size() != entries.classes->size())) return false;
  for (const auto& m : *class_members) {
    if (!m) return false;
  }
  for (uint8_t c : *byte_to_class) {
    if (c >= classes) return false;
  }
  for (uint32_t l = 0; l < state_count; ++l) {
    const uint32_t lo = (*row_offsets)[l], hi = (*row_offsets)[l + 1];
    // A row past the entries must be refused before it is read (loaded
    // segments are checked with this too).
    if (hi < lo || hi > entries.size()) return false;
    for (uint32_t e = lo; e < hi; ++e) {
      if (entries.class_at(e) >= classes || entries.target_at(e) >= state_count) return false;
      if (e > lo && entries.class_at(e) <= entries.class_at(e - 1)) return false;
    }
  }
  return true;
}

std::optional<uint32_t> CompressedTransitionSegment::local_transition(uint32_t local, uint8_t byte) const {
  const uint8_t c = (*byte_to_class)[byte];
  const auto [lo, hi] = row(local);
  if (lo == hi) return std::nullopt;
  const auto& classes = *entries.classes;
  const auto first = classes.begin() + lo, last = classes.begin() + hi;
  const auto it = std::lower_bound(first, last, c);
  if (it == last || *it != c) return std::nullopt;
  return entries.target_at(static_cast<size_t>(it - classes.begin()));
}

size_t CompressedTransitionSegment::transition_count(uint32_t state) const {
  const auto [lo, hi] = row(state - state_offset);
  size_t n = 0;
  for (uint32_t e = lo; e < hi; ++e) n += class_size(entries.class_at(e));
  return n;
}

std::vector<CompressedTransitionSegment::Pair> CompressedTransitionSegment::expanded_entries(
    uint32_t state) const {
  const auto [lo, hi] = row(state - state_offset);
  std::array<uint32_t, 256> by_class;
  by_class.fill(0xFFFFFFFFu);
  size_t n = 0;
  for (uint32_t e = lo; e < hi; ++e) {
    by_class[entries.class_at(e)] = entries.target_at(e);
    n += class_size(entries.class_at(e));
  }
  std::vector<Pair> out;
  out.reserve(n);
  for (uint32_t b = 0; b < 256; ++b) {
    const uint32_t t = by_class[(*byte_to_class)[b]];
    if (t != 0xFFFFFFFFu) out.emplace_back(static_cast<uint8_t>(b), state_offset + t);
  }
  return out;
}

void CompressedTransitionSegment::materialize_into_dfa(DFA& dfa) const {
  for (uint32_t l = 0; l < state_count; ++l) {
    const uint32_t s = state_offset + l;
    ZORVANE_ASSERT(s < dfa.num_states(), "compressed segment state {} lies past the automaton", s);
    dfa.set_transitions_from_sorted_entries(s, expanded_entries(s));
  }
}

void CompressedTransitionSegment::fill_row(uint32_t state, std::array<uint32_t, 256>& out) const {
  out.fill(0xFFFFFFFFu);
  const auto [lo, hi] = row(state - state_offset);
  for (uint32_t e = lo; e < hi; ++e) {
    const uint32_t t = state_offset + entries.target_at(e);
    for (uint8_t b : members(entries.class_at(e))) out[b] = t;
  }
}

U8Set CompressedTransitionSegment::self_loop_bytes(uint32_t state) const {
  const uint32_t l = state - state_offset;
  const auto [lo, hi] = row(l);
  U8Set out;
  for (uint32_t e = lo; e < hi; ++e) {
    if (entries.target_at(e) != l) continue;
    for (uint8_t b : members(entries.class_at(e))) out.insert(b);
  }
  return out;
}

std::string CompressedTransitionSegment::debug() const {
  std::string btc = "[]";
  if (byte_to_class) btc = fmt::format("[{}]", fmt::join(*byte_to_class, ", "));
  std::string members = "[";
  if (class_members) {
    for (size_t i = 0; i < class_members->size(); ++i) {
      if (i > 0) members += ", ";
      members += list_debug((*class_members)[i]);
    }
  }
  members += "]";
  return fmt::format(
      "CompressedTransitionSegment {{ state_offset: {}, state_count: {}, byte_to_class: {}, "
      "class_members: {}, row_offsets: {}, entries: {}, expanded_transition_count: {} }}",
      state_offset, state_count, btc, members, list_debug(row_offsets), entries.debug(),
      expanded_transition_count);
}

}  // namespace zorvane::lexer

#include "zorvane/runtime/dynamic_mask/full_walk_dense/flat_tables.hpp"

#include <variant>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::runtime::full_walk_dense {
namespace {

template <class Entry>
const FlatTransitions<Entry>* record_of(const FastTokenizerTransitions& record) {
  return std::get_if<FlatTransitions<Entry>>(&record.repr());
}

}  // namespace

template <class Entry>
std::optional<std::pair<FullWalkFlatRows<Entry>, FullWalkFlatFinalizers>> FullWalkFlatRows<Entry>::from_record(
    const FastTokenizerTransitions& record) {
  const FlatTransitions<Entry>* flat = record_of<Entry>(record);
  if (flat == nullptr || !flat->transitions || !flat->finalizer_code || !flat->single_finalizer_continues) {
    return std::nullopt;
  }
  const std::vector<Entry>& rows = *flat->transitions;
  if (rows.size() % 256 != 0) return std::nullopt;
  const size_t n = rows.size() / 256;
  // The commit engine's unmarked rows share the 16-bit variant with empty
  // companions; they are no full-walk record.
  if (n == 0 || flat->finalizer_code->size() != n || flat->single_finalizer_continues->size() != n) {
    return std::nullopt;
  }
  return std::make_pair(FullWalkFlatRows(std::span<const Entry>(rows)),
                        FullWalkFlatFinalizers{*flat->finalizer_code, *flat->single_finalizer_continues});
}

template <class Entry>
FullWalkIdentityByteClasses FullWalkFlatRows<Entry>::proven_identity_byte_classes(uint32_t state) const {
  FullWalkIdentityByteClasses out;
  for (uint32_t b = 0; b < 256; ++b) {
    const Entry e = entry(state, static_cast<uint8_t>(b));
    if (dead(e) || target(e) != state) continue;
    (flagged(e) ? out.identity_final_bytes : out.identity_bytes).insert(static_cast<uint8_t>(b));
  }
  return out;
}

template <class Entry>
U8Set FullWalkFlatRows<Entry>::next_bytes(uint32_t state) const {
  U8Set out;
  for (uint32_t b = 0; b < 256; ++b) {
    if (!dead(entry(state, static_cast<uint8_t>(b)))) out.insert(static_cast<uint8_t>(b));
  }
  return out;
}

template class FullWalkFlatRows<uint16_t>;
template class FullWalkFlatRows<uint32_t>;

FlatTerminals flat_matched_terminals(const lexer::Tokenizer& tokenizer, const FullWalkFlatFinalizers& meta,
                                     uint32_t state) {
  FlatTerminals out;
  const uint32_t code = meta.finalizer_code[state];
  if (code == kNoFinalizer) return out;
  if (code != kManyFinalizers) {
    out.push_back(code);
    return out;
  }
  for (uint32_t t : tokenizer.matched_terminals_slice(state)) out.push_back(t);
  return out;
}

bool flat_future_contains(const lexer::Tokenizer& tokenizer, uint32_t state, uint32_t terminal) {
  return tokenizer.possible_future_terminals(state).contains(terminal);
}

bool flat_future_intersects(const lexer::Tokenizer& tokenizer, uint32_t state, const BitSet& terminals) {
  return !terminals.is_disjoint_prefix(tokenizer.possible_future_terminals(state));
}

}  // namespace zorvane::runtime::full_walk_dense

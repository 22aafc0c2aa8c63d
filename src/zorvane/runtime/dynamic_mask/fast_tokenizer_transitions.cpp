#include "zorvane/runtime/dynamic_mask/fast_tokenizer_transitions.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::runtime {
namespace {

bool parallel_rows(uint32_t n) {
  return n >= 1024 && tbb::this_task_arena::max_concurrency() > 1;
}

template <class F>
void for_each_state(uint32_t n, F&& f) {
  if (parallel_rows(n)) {
    tbb::parallel_for(uint32_t{0}, n, [&](uint32_t s) { f(s); });
  } else {
    for (uint32_t s = 0; s < n; ++s) f(s);
  }
}

template <class Entry>
FlatTransitions<Entry> flat_for(const lexer::Tokenizer& tokenizer, const FinalizerMetadata& meta) {
  constexpr Entry kNone = static_cast<Entry>(~Entry{0});
  constexpr Entry kMark = static_cast<Entry>(Entry{1} << (sizeof(Entry) * 8 - 1));
  const uint32_t n = tokenizer.num_states();
  const auto& codes = *meta.finalizer_code;
  auto table = std::make_shared<std::vector<Entry>>(size_t{n} * 256, kNone);
  for_each_state(n, [&](uint32_t s) {
    Entry* row = table->data() + size_t{s} * 256;
    auto it = tokenizer.transitions_from(s);
    while (auto pair = it.next()) {
      const uint32_t target = pair->second;
      if constexpr (sizeof(Entry) == 2) {
        ZORVANE_ASSERT(target <= 0x7FFF, "flat16 tokenizer target exceeds 15-bit state coordinate");
      }
      Entry entry = static_cast<Entry>(target);
      if (target < codes.size() && codes[target] != kNoFinalizer) entry |= kMark;
      row[pair->first] = entry;
    }
  });
  return {std::move(table), meta.finalizer_code, meta.single_finalizer_continues};
}

}  // namespace

size_t FastTokenizerTransitions::state_count() const {
  struct Count {
    size_t operator()(const DenseTransitions& t) const { return t.rows.size(); }
    size_t operator()(const FlatU32Transitions& t) const { return t.transitions ? t.transitions->size() / 256 : 0; }
    size_t operator()(const Flat16Transitions& t) const { return t.transitions ? t.transitions->size() / 256 : 0; }
    size_t operator()(const Flat32Transitions& t) const { return t.transitions ? t.transitions->size() / 256 : 0; }
    size_t operator()(const FallbackTransitions& t) const { return t.state_count; }
    size_t operator()(const HybridTransitions& t) const { return t.state_to_dense_row.size(); }
  };
  return std::visit(Count{}, repr_);
}

uint32_t FastTokenizerTransitions::transition(const lexer::Tokenizer& tokenizer, uint32_t state,
                                              uint8_t byte) const {
  const uint64_t index = uint64_t{state} * 256 + byte;
  if (const auto* t = std::get_if<Flat16Transitions>(&repr_)) {
    if (t->transitions && index < t->transitions->size()) {
      const uint16_t e = (*t->transitions)[index];
      return e == 0xFFFF ? 0xFFFFFFFFu : (e & 0x7FFFu);
    }
  } else if (const auto* t32 = std::get_if<Flat32Transitions>(&repr_)) {
    if (t32->transitions && index < t32->transitions->size()) {
      const uint32_t e = (*t32->transitions)[index];
      return e == 0xFFFFFFFFu ? e : (e & 0x7FFFFFFFu);
    }
  } else if (const auto* d = std::get_if<DenseTransitions>(&repr_)) {
    if (state < d->rows.size()) return d->rows[state][byte];
  } else if (const auto* f = std::get_if<FlatU32Transitions>(&repr_)) {
    if (f->transitions && index < f->transitions->size()) return (*f->transitions)[index];
  } else if (const auto* h = std::get_if<HybridTransitions>(&repr_)) {
    if (state < h->state_to_dense_row.size()) {
      const uint32_t row = h->state_to_dense_row[state];
      if (row != 0xFFFFFFFFu && row < h->dense_rows.size()) return h->dense_rows[row][byte];
    }
  }
  return tokenizer.get_transition(state, byte);
}

FinalizerMetadata full_walk_finalizer_metadata(const lexer::Tokenizer& tokenizer) {
  const uint32_t n = tokenizer.num_states();
  auto codes = std::make_shared<std::vector<uint32_t>>(n, kNoFinalizer);
  auto continues = std::make_shared<std::vector<uint8_t>>(n, 0);
  for_each_state(n, [&](uint32_t s) {
    const auto matched = tokenizer.matched_terminals_slice(s);
    if (matched.empty()) return;
    if (matched.size() > 1) {
      (*codes)[s] = kManyFinalizers;
      return;
    }
    (*codes)[s] = matched[0];
    (*continues)[s] = tokenizer.possible_future_terminals(s).contains(matched[0]) ? 1 : 0;
  });
  return {std::move(codes), std::move(continues)};
}

Flat16Transitions flat16_for(const lexer::Tokenizer& tokenizer, const FinalizerMetadata& meta) {
  return flat_for<uint16_t>(tokenizer, meta);
}

Flat32Transitions flat32_for(const lexer::Tokenizer& tokenizer, const FinalizerMetadata& meta) {
  return flat_for<uint32_t>(tokenizer, meta);
}

std::shared_ptr<const std::vector<uint16_t>> flat16_transitions_only_for(const lexer::Tokenizer& tokenizer) {
  const uint32_t n = tokenizer.num_states();
  auto table = std::make_shared<std::vector<uint16_t>>(size_t{n} * 256, uint16_t{0xFFFF});
  for_each_state(n, [&](uint32_t s) {
    uint16_t* row = table->data() + size_t{s} * 256;
    auto it = tokenizer.transitions_from(s);
    while (auto pair = it.next()) {
      ZORVANE_ASSERT(pair->second <= 0x7FFF, "flat16 tokenizer target exceeds 15-bit state coordinate");
      row[pair->first] = static_cast<uint16_t>(pair->second);
    }
  });
  return table;
}

FullWalkTableKind full_walk_table_kind(uint64_t state_count) {
  if (state_count < 32768) return FullWalkTableKind::Flat16;
  if (state_count <= 65536) return FullWalkTableKind::Flat32;
  return FullWalkTableKind::None;
}

}  // namespace zorvane::runtime

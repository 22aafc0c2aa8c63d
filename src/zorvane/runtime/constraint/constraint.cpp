#include "zorvane/runtime/constraint/constraint.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/weight/range_set.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

std::optional<uint32_t> larger(std::optional<uint32_t> a, std::optional<uint32_t> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

}  // namespace

Constraint::Constraint() = default;
Constraint::~Constraint() = default;
Constraint::Constraint(const Constraint&) = default;
Constraint& Constraint::operator=(const Constraint&) = default;
Constraint::Constraint(Constraint&&) noexcept = default;
Constraint& Constraint::operator=(Constraint&&) noexcept = default;

Constraint Constraint::detached() const {
  Constraint copy = *this;
  copy.detach_caches();
  return copy;
}

void Constraint::detach_caches() {
  dynamic_mask().detach_caches();
  static_road().detach_caches();
  if (static_dynamic_overlay) {
    static_dynamic_overlay->recursive_virtual_tokenizer_states = std::make_shared<RecursiveVirtualTokenizerStates>();
  }
}

void ConstraintDynamicMaskFields::detach_caches() {
  dynamic_mask_vocab.detach_memo_caches();
  if (const DynamicMaskVocab* lazy = lazy_dynamic_mask_vocab.get()) {
    DynamicMaskVocab own = *lazy;
    own.detach_memo_caches();
    util::OnceCell<DynamicMaskVocab> cell;
    cell.get_or_init([&] { return std::move(own); });
    lazy_dynamic_mask_vocab = std::move(cell);
  }
}

bool Constraint::special_is_late_placeholder(const SpecialTokenTerminal& s) const {
  return std::ranges::any_of(late_grammar_slots,
                             [&](const LateGrammarSlot& slot) { return slot.terminal_id == s.terminal_id; });
}

std::optional<uint32_t> Constraint::body_max_original_token_id() const {
  std::optional<uint32_t> tokens;
  if (token_bytes && !token_bytes->empty()) {
    tokens = token_bytes->ids().back();
  } else if (packed_token_bytes && packed_token_bytes->count() > 0) {
    tokens = packed_token_bytes->token_id_at(packed_token_bytes->count() - 1);
  }
  std::optional<uint32_t> special;
  for (const SpecialTokenTerminal& s : special_token_terminals) {
    if (!special_is_late_placeholder(s)) special = larger(special, s.token_id);
  }
  return larger(tokens, special);
}

size_t Constraint::mask_len() const {
  std::optional<uint32_t> m = body_max_original_token_id();
  if (end_tokens && !end_tokens->empty()) m = larger(m, end_tokens->back());
  return m ? size_t{*m} / 32 + 1 : 0;
}

size_t Constraint::internal_token_count() const {
  if (!internal_token_to_tokens.empty()) return internal_token_to_tokens.size();
  if (const auto* groups = deferred_internal_token_to_tokens.get()) return groups->size();
  const size_t n = static_road().internal_token_buf_offsets.size();
  if (n > 1) {
    // The flat entries are the in-memory list, else the entries read in
    // place from a loaded body.
    const auto& sr = static_road();
    const size_t flat = !sr.internal_token_buf_flat.empty() ? sr.internal_token_buf_flat.size()
                        : sr.backed_internal_token_buf_flat ? sr.backed_internal_token_buf_flat->size()
                                                            : 0;
    if (sr.internal_token_buf_offsets.back() == flat) return n - 1;
  }
  if (!static_road().internal_token_buf_masks.empty()) return static_road().internal_token_buf_masks.size();
  std::optional<uint32_t> largest;
  for (uint32_t v : original_token_map()) {
    if (v != kUnmapped) largest = larger(largest, v);
  }
  if (largest) return size_t{*largest} + 1;
  std::optional<uint32_t> m = body_max_original_token_id();
  if (end_tokens && !end_tokens->empty()) m = larger(m, end_tokens->back());
  return m ? size_t{*m} + 1 : 0;
}

weight::RangeSet Constraint::internal_token_universe() const {
  const bool has_map = !original_token_to_internal.empty() ||
                       (packed_original_token_to_internal && packed_original_token_to_internal->count() > 0) ||
                       !internal_token_to_tokens.empty();
  if (has_map) {
    const size_t n = internal_token_count();
    return weight::RangeSet::range(0, n == 0 ? 0 : static_cast<uint32_t>(n - 1));
  }
  std::optional<uint32_t> m = body_max_original_token_id();
  if (end_tokens && !end_tokens->empty()) m = larger(m, end_tokens->back());
  return m ? weight::RangeSet::range(0, *m) : weight::RangeSet();
}

const std::vector<uint32_t>& Constraint::original_token_map() const {
  static const std::vector<uint32_t> kEmpty;
  if (!original_token_to_internal.empty()) return original_token_to_internal;
  if (packed_original_token_to_internal) {
    return deferred_original_token_to_internal.get_or_init(
        [&] { return packed_original_token_to_internal->materialize(); });
  }
  return kEmpty;
}

const std::vector<std::vector<uint32_t>>* Constraint::internal_token_groups() const {
  if (!internal_token_to_tokens.empty()) return &internal_token_to_tokens;
  const bool has_map = !original_token_to_internal.empty() ||
                       (packed_original_token_to_internal && packed_original_token_to_internal->count() > 0);
  if (!has_map) return nullptr;
  return &deferred_internal_token_to_tokens.get_or_init([&] {
    const size_t n = internal_token_count();
    const auto& map = original_token_map();
    std::vector<size_t> counts(n, 0);
    for (uint32_t v : map) {
      if (v == kUnmapped) continue;
      ZORVANE_ASSERT(v < n, "original-token map entry {} is not below the internal token count {}", v, n);
      ++counts[v];
    }
    std::vector<std::vector<uint32_t>> groups(n);
    for (size_t i = 0; i < n; ++i) groups[i].reserve(counts[i]);
    for (size_t t = 0; t < map.size(); ++t) {
      if (map[t] != kUnmapped) groups[map[t]].push_back(static_cast<uint32_t>(t));
    }
    return groups;
  });
}

std::optional<uint32_t> Constraint::final_internal_token_for_original(uint32_t token) const {
  std::optional<uint32_t> found;
  if (token < original_token_to_internal.size()) {
    if (original_token_to_internal[token] != kUnmapped) found = original_token_to_internal[token];
  } else if (packed_original_token_to_internal && token < packed_original_token_to_internal->count()) {
    auto v = packed_original_token_to_internal->get(token);
    if (v && *v != kUnmapped) found = v;
  }
  if (found && *found < internal_token_count()) return found;
  return std::nullopt;
}

const std::vector<std::vector<uint32_t>>& Constraint::internal_tsid_groups() const {
  if (!internal_tsid_to_states.empty()) return internal_tsid_to_states;
  return deferred_internal_tsid_to_states.get_or_init([&] {
    std::optional<uint32_t> largest;
    for (uint32_t v : state_to_internal_tsid) {
      if (v != kUnmapped) largest = larger(largest, v);
    }
    std::vector<std::vector<uint32_t>> groups(largest ? size_t{*largest} + 1 : 0);
    for (size_t s = 0; s < state_to_internal_tsid.size(); ++s) {
      const uint32_t v = state_to_internal_tsid[s];
      if (v != kUnmapped && v < groups.size()) groups[v].push_back(static_cast<uint32_t>(s));
    }
    return groups;
  });
}

std::span<const uint32_t> Constraint::internal_tsids_for_state(uint32_t state) const {
  // The mask-projection step for static constraints over virtual residual
  // runtimes has nothing to do here: this build's tokenizers have none.
  const uint64_t s = state;
  if (s + 1 < state_internal_tsid_offsets.size()) {
    const uint32_t a = state_internal_tsid_offsets[s];
    const uint32_t b = state_internal_tsid_offsets[s + 1];
    if (b >= a && b <= state_internal_tsids.size()) {
      return std::span<const uint32_t>(state_internal_tsids).subspan(a, b - a);
    }
  }
  if (s < state_to_internal_tsid.size()) return std::span<const uint32_t>(&state_to_internal_tsid[s], 1);
  return {};
}

std::optional<uint32_t> Constraint::runtime_product_state_for_source_subset(
    std::span<const uint32_t> states) const {
  if (runtime_product_state_by_source_subset.empty()) return std::nullopt;
  auto it = runtime_product_state_by_source_subset.find(std::vector<uint32_t>(states.begin(), states.end()));
  if (it == runtime_product_state_by_source_subset.end()) return std::nullopt;
  return it->second;
}

bool Constraint::has_special_token_id(uint32_t token) const {
  return std::ranges::any_of(special_token_terminals, [&](const SpecialTokenTerminal& s) {
    return s.token_id == token && !special_is_late_placeholder(s);
  });
}

bool Constraint::token_bytes_match_vocab(const vocab::Vocab& vocab) const {
  const vocab::VocabEntries& entries = vocab.entries();
  if (token_bytes.get() == &entries) return true;
  if (packed_token_bytes) {
    if (auto theirs = vocab.vocab_derived_cache_get_internal<PackedTokenBytes>()) {
      return std::ranges::equal(theirs->table(), packed_token_bytes->table());
    }
    if (packed_token_bytes->count() != entries.size()) return false;
    size_t i = 0;
    bool equal = true;
    packed_token_bytes->for_each([&](uint32_t id, std::span<const uint8_t> bytes) {
      if (!equal) return;
      const vocab::VocabEntry e = entries.at(i++);
      equal = e.id == id && std::ranges::equal(e.bytes, bytes);
    });
    return equal;
  }
  if (!token_bytes) return entries.empty();
  return *token_bytes == entries;
}

size_t Constraint::max_token_byte_len() const {
  size_t m = 0;
  for_each_token_bytes([&](uint32_t, std::span<const uint8_t> b) { m = std::max(m, b.size()); });
  return m;
}

Result<std::vector<uint32_t>> Constraint::sorted_end_tokens(std::span<const uint32_t> ids) {
  std::vector<uint32_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) {
    return std::unexpected(Error::compilation("duplicate end-token ID"));
  }
  if (auto past = std::ranges::lower_bound(sorted, vocab::kTokenIdLimit); past != sorted.end()) {
    return std::unexpected(Error::compilation(vocab::token_id_out_of_range_message(*past)));
  }
  return sorted;
}

Result<Constraint> Constraint::with_end_tokens(Constraint c, std::span<const uint32_t> ids) {
  auto sorted = sorted_end_tokens(ids);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  c.end_tokens = std::make_shared<const std::vector<uint32_t>>(std::move(*sorted));
  return c;
}

// Every check of a bind, over the whole composition, before anything
// changes: a child that refuses the vocabulary must leave its parent (and
// its siblings) unbound, not half bound.
std::optional<std::string> Constraint::bind_vocab_checked(const vocab::Vocab& vocab) const {
  if (const vocab::Vocab* bound = late_bind_vocab.get(); bound && !bound->same_model_vocab(vocab)) {
    return "constraint was not compiled for the supplied exact vocabulary";
  }
  if (token_bytes.get() != &vocab.entries() && !token_bytes_match_vocab(vocab)) {
    return "constraint was not compiled for the supplied vocabulary";
  }
  if (static_dynamic_overlay) {
    for (const SegmentedParserComponent& c : static_dynamic_overlay->segmented_parser_components) {
      if (!c.constraint) continue;
      if (auto error = c.constraint->bind_vocab_checked(vocab)) return error;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> Constraint::bind_vocab_exact(const vocab::Vocab& vocab) {
  if (auto error = bind_vocab_checked(vocab)) return std::unexpected(std::move(*error));
  if (token_bytes.get() != &vocab.entries()) {
    // Share the vocabulary's own map; the alias keeps a copy of the
    // vocabulary (three shared handles) alive for it.
    auto owner = std::make_shared<const vocab::Vocab>(vocab);
    token_bytes = std::shared_ptr<const vocab::VocabEntries>(owner, &owner->entries());
  }
  late_bind_vocab.reset();
  (void)late_bind_vocab.set(vocab);
  if (static_dynamic_overlay) {
    for (SegmentedParserComponent& c : static_dynamic_overlay->segmented_parser_components) {
      if (!c.constraint) continue;
      // Copy on write: a child seen elsewhere is never changed.
      if (c.constraint.use_count() > 1) c.constraint = std::make_shared<Constraint>(*c.constraint);
      auto bound = c.constraint->bind_vocab_exact(vocab);
      ZORVANE_ASSERT(bound.has_value(), "a checked child bind failed: {}", bound.error());
    }
  }
  return {};
}

FastTokenizerTransitions Constraint::compute_tokenizer_fast_transitions() const {
  if (!tokenizer) return FastTokenizerTransitions(FallbackTransitions{0});
  const lexer::Tokenizer& t = *tokenizer;
  const uint32_t n = t.num_states();
  // Run-time lexers keep their own lookup: their states lie past every row.
  // A constraint's own lexer has no packed transitions or compressed
  // segments (only giant terminals' mask tokenizers hold segments), so the
  // Hybrid layout never arises here.
  if (t.has_virtual_runtimes()) return FastTokenizerTransitions(FallbackTransitions{n});
  if (n <= 16384) {
    return FastTokenizerTransitions(Flat16Transitions{flat16_transitions_only_for(t), {}, {}});
  }
  DenseTransitions dense;
  dense.rows.resize(n);
  if (tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(uint32_t{0}, n, [&](uint32_t s) { t.fill_transition_row(s, dense.rows[s]); });
  } else {
    for (uint32_t s = 0; s < n; ++s) t.fill_transition_row(s, dense.rows[s]);
  }
  return FastTokenizerTransitions(std::move(dense));
}

}  // namespace zorvane::runtime

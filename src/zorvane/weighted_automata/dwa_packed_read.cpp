// The "DWP6" body decoders and DWA::from_packed_bytes, which rebuilds a DWA
// whose states share row objects (shared maps for direct rows, packed rows
// over one pool for row components) and whose weights and token sets are
// built once, outside the global interners.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/weight_pool.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"
#include "zorvane/weighted_automata/dwa_wire_internal.hpp"

namespace zorvane::weighted_automata {
namespace {

// ZORVANE_PROFILE_DWA_SERIALIZATION: presence, looked up on every call.
bool profile_dwa_serialization_enabled() {
  return util::switches::profile_dwa_serialization();
}

constexpr size_t kParallelItems = 1024;
using Clock = std::chrono::steady_clock;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

#define ZORVANE_WIRE_TRY(var, expr)                         \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())

thread_local std::optional<PackedDwaTokenSetInventory> t_inventory;

// Decodes every item, on the pool when `weight` (the item count, or what the
// caller counts instead) reaches kParallelItems.
template <class T, class F>
WireResult<std::vector<T>> decode_each(size_t count, F&& decode, size_t weight = SIZE_MAX) {
  if (weight == SIZE_MAX) weight = count;
  return detail::decode_bodies<T>(count, weight >= kParallelItems && pool_is_parallel(),
                                  std::forward<F>(decode));
}

// Adds a zigzag delta to a running signed value; nullopt when the sum
// overflows 64 bits.
std::optional<int64_t> add_delta(int64_t prev, uint64_t raw) {
  int64_t sum;
  if (__builtin_add_overflow(prev, unzigzag(raw), &sum)) return std::nullopt;
  return sum;
}

bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

size_t bytes_left(std::span<const uint8_t> bytes, size_t cursor) {
  return cursor < bytes.size() ? bytes.size() - cursor : 0;
}

}  // namespace

// ---------------------------------------------------------------- slot, switch

namespace dwa {
void install_packed_decode_token_set_inventory(PackedDwaTokenSetInventory inventory) {
  t_inventory = std::move(inventory);
}
std::optional<PackedDwaTokenSetInventory> take_packed_decode_token_set_inventory() {
  return std::exchange(t_inventory, std::nullopt);
}
}  // namespace dwa

// ---------------------------------------------------------------- decoders

WireResult<void> check_chunk_expansion(uint64_t materialized, size_t body_size) {
  if (materialized > 64 * uint64_t{body_size})
    return fail("packed DWA token-set chunk expands beyond its size");
  return {};
}

WireResult<std::vector<std::span<const uint8_t>>> take_length_prefixed_slices(
    std::span<const uint8_t> bytes, size_t& cursor, uint32_t count, std::string_view name) {
  std::vector<std::span<const uint8_t>> slices;
  slices.reserve(std::min<size_t>(count, bytes_left(bytes, cursor)));
  for (uint32_t i = 0; i < count; ++i) {
    ZORVANE_WIRE_TRY(len, take_var_u32(bytes, cursor));
    if (*len > SIZE_MAX - cursor)
      return fail("overflowing packed DWA " + std::string(name) + " length");
    if (cursor + *len > bytes.size()) return fail("truncated packed DWA " + std::string(name));
    slices.push_back(bytes.subspan(cursor, *len));
    cursor += *len;
  }
  return slices;
}

WireResult<std::vector<std::pair<weight::SharedTokenSet, uint32_t>>>
decode_packed_token_set_chunk(std::span<const uint8_t> body) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(k, take_var_u32(body, c));
  std::vector<std::pair<weight::SharedTokenSet, uint32_t>> out;
  out.reserve(std::min<size_t>(*k, bytes_left(body, c)));
  std::vector<weight::TokenRange> working;
  std::vector<uint32_t> sums;  // running word-span sum after each range
  uint64_t materialized = 0;
  for (uint32_t s = 0; s < *k; ++s) {
    ZORVANE_WIRE_TRY(p, take_var_u32(body, c));
    if (*p > working.size()) return fail("invalid packed DWA token-set prefix length");
    ZORVANE_WIRE_TRY(q, take_var_u32(body, c));
    working.resize(*p);
    sums.resize(*p);
    uint64_t floor = *p == 0 ? 0 : uint64_t{working.back().last} + 1;
    uint64_t sum = *p == 0 ? 0 : sums.back();
    for (uint32_t i = 0; i < *q; ++i) {
      ZORVANE_WIRE_TRY(gap, take_var_u64(body, c));
      uint64_t first;
      if (__builtin_add_overflow(floor, *gap, &first)) return fail("overflowing packed token-set range");
      if (first > UINT32_MAX) return fail("overflowing packed token-set start");
      ZORVANE_WIRE_TRY(span, take_var_u32(body, c));
      const uint64_t last = first + *span;
      if (last > UINT32_MAX) return fail("overflowing packed token-set end");
      working.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
      sum = std::min<uint64_t>(UINT32_MAX, sum + range_word_span(working.back().first,
                                                                  working.back().last));
      sums.push_back(static_cast<uint32_t>(sum));
      floor = last + 1;
    }
    materialized += working.size();
    if (auto ok = check_chunk_expansion(materialized, body.size()); !ok)
      return std::unexpected(ok.error());
    // from_sorted_disjoint merges a gap-0 (adjacent) range into its neighbour.
    out.emplace_back(weight::shared_rangeset_artifact_local(
                         weight::RangeSet::from_sorted_disjoint(working)),
                     static_cast<uint32_t>(sum));
  }
  if (c != body.size()) return fail("invalid packed DWA token-set chunk length");
  return out;
}

WireResult<std::vector<PackedRange>> decode_packed_weight_geometry(std::span<const uint8_t> body) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(n, take_var_u32(body, c));
  std::vector<PackedRange> runs;
  runs.reserve(std::min<size_t>(*n, bytes_left(body, c)));
  uint64_t next = 0;
  for (uint32_t i = 0; i < *n; ++i) {
    ZORVANE_WIRE_TRY(gap, take_var_u64(body, c));
    uint64_t first;
    if (__builtin_add_overflow(next, *gap, &first)) return fail("overflowing packed weight geometry");
    if (first > UINT32_MAX) return fail("overflowing packed weight geometry start");
    ZORVANE_WIRE_TRY(span, take_var_u32(body, c));
    const uint64_t last = first + *span;
    if (last > UINT32_MAX) return fail("overflowing packed weight geometry end");
    runs.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    next = last + 1;
  }
  if (c != body.size()) return fail("trailing bytes in packed weight geometry");
  return runs;
}

WireResult<Weight> decode_packed_weight(std::span<const uint8_t> body,
                                        std::span<const std::vector<PackedRange>> geometries,
                                        std::span<const weight::SharedTokenSet> token_sets) {
  if (body.empty()) return fail("truncated packed DWA weight tag");
  if (body[0] == 1) {
    if (body.size() != 1) return fail("trailing bytes in packed DWA full weight");
    return Weight::all();
  }
  if (body[0] != 0) return fail("invalid packed DWA weight tag");
  size_t c = 1;
  ZORVANE_WIRE_TRY(g, take_var_u32(body, c));
  if (*g >= geometries.size()) return fail("invalid packed DWA weight-geometry index");
  const std::vector<PackedRange>& geometry = geometries[*g];
  if (geometry.empty()) {
    if (c != body.size()) return fail("trailing bytes in packed DWA empty weight");
    return Weight::empty();
  }
  weight::ArtifactRunCollector runs;
  for (const PackedRange& run : geometry) {
    ZORVANE_WIRE_TRY(set, take_var_u32(body, c));
    if (*set >= token_sets.size()) return fail("invalid packed DWA token-set index");
    runs.add(run.lo, run.hi, token_sets[*set]);
  }
  if (c != body.size()) return fail("trailing bytes in packed DWA weight body");
  return std::move(runs).finish();
}

WireResult<DwaRowMap> decode_packed_transition_row(std::span<const uint8_t> body,
                                                   std::span<const Weight> weights,
                                                   uint32_t state_count) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(e, take_var_u32(body, c));
  DwaRowMap row;
  int64_t label = 0;
  for (uint32_t i = 0; i < *e; ++i) {
    ZORVANE_WIRE_TRY(delta, take_var_u64(body, c));
    const std::optional<int64_t> next = add_delta(label, *delta);
    if (!next || !fits_i32(*next)) return fail("overflowing packed DWA label");
    if (i > 0 && *next <= label)
      return fail("packed DWA transition labels are not strictly increasing");
    label = *next;
    ZORVANE_WIRE_TRY(target, take_var_u32(body, c));
    if (*target >= state_count) return fail("invalid packed DWA target state");
    ZORVANE_WIRE_TRY(w, take_var_u32(body, c));
    if (*w >= weights.size()) return fail("invalid packed DWA weight index");
    row.emplace_hint(row.end(), static_cast<Label>(label), WeightedTarget{*target, weights[*w]});
  }
  if (c != body.size()) return fail("trailing bytes in packed DWA transition-row body");
  return row;
}

WireResult<std::vector<Label>> decode_packed_label_sequence(std::span<const uint8_t> body) {
  size_t c = 0;
  ZORVANE_WIRE_TRY(n, take_var_u32(body, c));
  std::vector<Label> out;
  out.reserve(std::min<size_t>(*n, bytes_left(body, c)));
  int64_t label = 0;
  for (uint32_t i = 0; i < *n; ++i) {
    ZORVANE_WIRE_TRY(delta, take_var_u64(body, c));
    const std::optional<int64_t> next = add_delta(label, *delta);
    if (!next || !fits_i32(*next)) return fail("overflowing packed DWA label sequence");
    label = *next;
    out.push_back(static_cast<Label>(label));
  }
  if (c != body.size()) return fail("trailing bytes in packed DWA label sequence");
  return out;
}

WireResult<std::vector<uint32_t>> decode_packed_u32_sequence(std::span<const uint8_t> body,
                                                             std::string_view name) {
  const std::string n(name);
  if (body.empty()) return fail("truncated packed DWA " + n + " sequence mode");
  const uint8_t mode = body[0];
  size_t c = 1;
  ZORVANE_WIRE_TRY(count, take_var_u32(body, c));
  if (mode > 1) return fail("invalid packed DWA " + n + " sequence mode");
  std::vector<uint32_t> out;
  out.reserve(std::min<size_t>(*count, bytes_left(body, c)));
  int64_t value = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    if (mode == 0) {
      ZORVANE_WIRE_TRY(v, take_var_u32(body, c));
      out.push_back(*v);
      continue;
    }
    ZORVANE_WIRE_TRY(delta, take_var_u64(body, c));
    const std::optional<int64_t> next = add_delta(value, *delta);
    if (!next || *next < 0 || *next > int64_t{UINT32_MAX})
      return fail("overflowing packed DWA " + n + " sequence");
    value = *next;
    out.push_back(static_cast<uint32_t>(value));
  }
  if (c != body.size()) return fail("trailing bytes in packed DWA " + n + " sequence");
  return out;
}

// ---------------------------------------------------------------- the reader

WireResult<DWA> DWA::from_packed_bytes(std::span<const uint8_t> bytes) {
  t_inventory.reset();
  if (bytes.size() < 4 || bytes[0] != 'D' || bytes[1] != 'W' || bytes[2] != 'P' || bytes[3] != '6')
    return fail("invalid packed DWA header");
  size_t c = 4;
  ZORVANE_WIRE_TRY(start, take_var_u32(bytes, c));
  const bool profile = profile_dwa_serialization_enabled();

  // Token sets.
  auto t = Clock::now();
  ZORVANE_WIRE_TRY(n_sets, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(n_chunks, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(chunk_slices, take_length_prefixed_slices(bytes, c, *n_chunks, "token-set chunk"));
  using SetList = std::vector<std::pair<weight::SharedTokenSet, uint32_t>>;
  ZORVANE_WIRE_TRY(chunks, decode_each<SetList>(
                               chunk_slices->size(),
                               [&](size_t i) {
                                 return decode_packed_token_set_chunk((*chunk_slices)[i]);
                               },
                               *n_sets));
  std::vector<weight::SharedTokenSet> token_sets;
  std::vector<uint32_t> word_spans;
  size_t total_sets = 0;
  for (const SetList& chunk : *chunks) total_sets += chunk.size();
  if (total_sets != *n_sets) return fail("invalid packed DWA token-set count");
  token_sets.reserve(total_sets);
  word_spans.reserve(total_sets);
  for (SetList& chunk : *chunks)
    for (auto& [set, words] : chunk) {
      token_sets.push_back(std::move(set));
      word_spans.push_back(words);
    }
  const double token_sets_ms = util::elapsed_ms(t);

  // Geometries and weights.
  t = Clock::now();
  ZORVANE_WIRE_TRY(n_geometries, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(geometry_slices,
                   take_length_prefixed_slices(bytes, c, *n_geometries, "weight geometry"));
  ZORVANE_WIRE_TRY(geometries, decode_each<std::vector<PackedRange>>(
                                   geometry_slices->size(), [&](size_t i) {
                                     return decode_packed_weight_geometry((*geometry_slices)[i]);
                                   }));
  const double geometries_ms = util::elapsed_ms(t);
  t = Clock::now();
  ZORVANE_WIRE_TRY(n_weights, take_var_u32(bytes, c));
  ZORVANE_WIRE_TRY(weight_slices, take_length_prefixed_slices(bytes, c, *n_weights, "weight"));
  ZORVANE_WIRE_TRY(decoded_weights, decode_each<Weight>(weight_slices->size(), [&](size_t i) {
                     return decode_packed_weight((*weight_slices)[i], *geometries, token_sets);
                   }));
  auto weights = std::make_shared<const std::vector<Weight>>(std::move(*decoded_weights));
  const double weights_ms = util::elapsed_ms(t);

  // Rows.
  t = Clock::now();
  if (c >= bytes.size()) return fail("truncated packed DWA row mode");
  const uint8_t row_mode = bytes[c++];
  if (row_mode > 1) return fail("invalid packed DWA row mode");
  auto peek_state_count = [&]() -> WireResult<uint32_t> {
    size_t probe = c;
    return take_var_u32(bytes, probe);
  };
  std::vector<DwaTransitionMap> rows;
  std::vector<bool> used_by_transitions(weights->size(), false);
  if (row_mode == 0) {
    ZORVANE_WIRE_TRY(n_rows, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(row_slices, take_length_prefixed_slices(bytes, c, *n_rows, "transition row"));
    ZORVANE_WIRE_TRY(states, peek_state_count());
    ZORVANE_WIRE_TRY(maps, decode_each<DwaRowMap>(row_slices->size(), [&](size_t i) {
                       return decode_packed_transition_row((*row_slices)[i], *weights, *states);
                     }));
    rows.reserve(maps->size());
    for (DwaRowMap& m : *maps)
      rows.push_back(DwaTransitionMap::shared(std::make_shared<DwaRowMap>(std::move(m))));
  } else {
    ZORVANE_WIRE_TRY(n_labels, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(label_slices, take_length_prefixed_slices(bytes, c, *n_labels, "label sequence"));
    std::vector<std::vector<Label>> label_seqs;
    label_seqs.reserve(label_slices->size());
    for (auto slice : *label_slices) {
      ZORVANE_WIRE_TRY(seq, decode_packed_label_sequence(slice));
      label_seqs.push_back(std::move(*seq));
    }
    ZORVANE_WIRE_TRY(n_targets, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(target_slices,
                     take_length_prefixed_slices(bytes, c, *n_targets, "target sequence"));
    ZORVANE_WIRE_TRY(n_wids, take_var_u32(bytes, c));
    ZORVANE_WIRE_TRY(wid_slices,
                     take_length_prefixed_slices(bytes, c, *n_wids, "weight-id sequence"));
    using Seqs = WireResult<std::vector<std::vector<uint32_t>>>;
    auto decode_kind = [](const std::vector<std::span<const uint8_t>>& slices,
                          std::string_view name) -> Seqs {
      return decode_each<std::vector<uint32_t>>(slices.size(), [&](size_t i) {
        return decode_packed_u32_sequence(slices[i], name);
      });
    };
    Seqs targets = fail(""), wids = fail("");
    if (pool_is_parallel()) {
      tbb::parallel_invoke([&] { targets = decode_kind(*target_slices, "target"); },
                           [&] { wids = decode_kind(*wid_slices, "weight-id"); });
    } else {
      targets = decode_kind(*target_slices, "target");
      if (targets) wids = decode_kind(*wid_slices, "weight-id");
    }
    if (!targets) return std::unexpected(targets.error());
    if (!wids) return std::unexpected(wids.error());
    for (const auto& seq : *wids)
      for (uint32_t w : seq) {
        if (w >= weights->size()) return fail("invalid packed DWA weight index");
        used_by_transitions[w] = true;
      }
    ZORVANE_WIRE_TRY(n_rows, take_var_u32(bytes, c));
    std::vector<std::array<uint32_t, 3>> triples;
    triples.reserve(std::min<size_t>(*n_rows, bytes_left(bytes, c)));
    for (uint32_t r = 0; r < *n_rows; ++r) {
      std::array<uint32_t, 3> triple{};
      const size_t limits[3] = {label_seqs.size(), targets->size(), wids->size()};
      for (int k = 0; k < 3; ++k) {
        ZORVANE_WIRE_TRY(index, take_var_u32(bytes, c));
        if (*index >= limits[k]) return fail("invalid packed DWA row-component index");
        triple[k] = *index;
      }
      triples.push_back(triple);
    }
    ZORVANE_WIRE_TRY(states, peek_state_count());
    for (const auto& seq : label_seqs)
      for (size_t i = 1; i < seq.size(); ++i)
        if (seq[i] <= seq[i - 1])
          return fail("packed DWA transition labels are not strictly increasing");
    for (const auto& seq : *targets)
      for (uint32_t target : seq)
        if (target >= *states) return fail("invalid packed DWA target state");
    for (const auto& [l, tg, w] : triples)
      if ((*targets)[tg].size() != label_seqs[l].size() ||
          (*wids)[w].size() != label_seqs[l].size())
        return fail("mismatched packed DWA row-component lengths");
    auto pool = std::make_shared<PackedDwaRowPool>();
    pool->labels = std::move(label_seqs);
    pool->targets = std::move(*targets);
    pool->weight_ids = std::move(*wids);
    pool->weights = weights;
    std::shared_ptr<const PackedDwaRowPool> shared_pool = std::move(pool);
    rows.reserve(triples.size());
    for (const auto& [l, tg, w] : triples)
      rows.push_back(DwaTransitionMap::packed(
          std::make_shared<const PackedDwaTransitionRow>(shared_pool, l, tg, w)));
  }
  const double rows_ms = util::elapsed_ms(t);

  // States.
  t = Clock::now();
  ZORVANE_WIRE_TRY(n_states, take_var_u32(bytes, c));
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  refs.reserve(std::min<size_t>(*n_states, bytes_left(bytes, c)));
  std::vector<bool> used_by_finals(weights->size(), false);
  for (uint32_t s = 0; s < *n_states; ++s) {
    ZORVANE_WIRE_TRY(row, take_var_u32(bytes, c));
    if (*row >= rows.size()) return fail("invalid packed DWA transition-row index");
    ZORVANE_WIRE_TRY(final_ref, take_var_u32(bytes, c));
    if (*final_ref >= 1) {
      if (*final_ref - 1 >= weights->size()) return fail("invalid packed DWA final-weight index");
      used_by_finals[*final_ref - 1] = true;
    }
    refs.emplace_back(*row, *final_ref);
  }
  if (c != bytes.size()) return fail("trailing bytes in packed DWA");
  if (*start >= *n_states) return fail("invalid packed DWA start state");

  std::vector<DWAState> states(refs.size());
  auto build_state = [&](size_t i) {
    states[i].transitions = rows[refs[i].first];
    if (refs[i].second >= 1) states[i].final_weight = (*weights)[refs[i].second - 1];
  };
  if (states.size() >= kParallelItems && pool_is_parallel()) {
    tbb::parallel_for(size_t{0}, states.size(), build_state);
  } else {
    for (size_t i = 0; i < states.size(); ++i) build_state(i);
  }

  if (row_mode == 1) {
    // Which token sets transition and final weights name, read again from
    // the weight bodies (validated above).
    std::vector<uint8_t> set_use(token_sets.size(), 0);  // bit 0 transitions, bit 1 finals
    for (size_t w = 0; w < weights->size(); ++w) {
      const uint8_t mark = (used_by_transitions[w] ? 1 : 0) | (used_by_finals[w] ? 2 : 0);
      if (mark == 0) continue;
      std::span<const uint8_t> body = (*weight_slices)[w];
      ZORVANE_ASSERT(!body.empty(), "packed Weight body was validated during decode");
      if (body[0] != 0) continue;
      size_t k = 1;
      auto g = take_var_u32(body, k);
      ZORVANE_ASSERT(g && *g < geometries->size(), "packed Weight body was validated during decode");
      for (size_t r = 0; r < (*geometries)[*g].size(); ++r) {
        auto set = take_var_u32(body, k);
        ZORVANE_ASSERT(set && *set < token_sets.size(),
                       "packed Weight body was validated during decode");
        set_use[*set] |= mark;
      }
    }
    PackedDwaTokenSetInventory inventory;
    for (size_t s = 0; s < token_sets.size(); ++s) {
      const uintptr_t id = token_sets[s].identity();
      if (set_use[s] & 1) {
        inventory.transition_sets.emplace(id, token_sets[s]);
        inventory.word_spans.emplace(id, word_spans[s]);
      }
      if (set_use[s] & 2) inventory.final_sets.emplace(id, token_sets[s]);
    }
    t_inventory = std::move(inventory);
  }
  const double state_refs_ms = util::elapsed_ms(t);

  if (profile) {
    util::ProfileLine("dwa_packed_load")
        .kv("bytes", bytes.size())
        .ms("token_sets_ms", token_sets_ms)
        .ms("geometries_ms", geometries_ms)
        .ms("weights_ms", weights_ms)
        .ms("rows_ms", rows_ms)
        .ms("state_refs_ms", state_refs_ms)
        .emit();
  }
  return DWA(std::move(states), *start, /*shared_transition_rows=*/true);
}

WireResult<std::pair<DWA, std::optional<PackedDwaTokenSetInventory>>>
DWA::from_artifact_packed_bytes(std::span<const uint8_t> bytes) {
  ZORVANE_WIRE_TRY(dwa, from_packed_bytes(bytes));
  return std::pair{std::move(*dwa), dwa::take_packed_decode_token_set_inventory()};
}

}  // namespace zorvane::weighted_automata

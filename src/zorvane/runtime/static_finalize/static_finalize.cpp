// The static runtime finalisation driver (see static_finalize.hpp): the
// phases in their fixed order, what each reuses, what runs in parallel, and
// the profile lines. The tables themselves are built by the files beside
// this one and by the record's static tables.
#include "zorvane/runtime/static_finalize/static_finalize.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/runtime/state/initial_commit_priming.hpp"
#include "zorvane/runtime/static_finalize/fast_dwa_transitions.hpp"
#include "zorvane/runtime/static_finalize/terminal_live_states.hpp"
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"
#include "zorvane/runtime/static_finalize/weight_token_masks.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"

namespace zorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

constexpr const char* kNoLrTable =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this operation through "
    "native parser programs";
constexpr const char* kNoLrTableMutation = "LR CONSTRAINT TABLE MUTATION IS FORBIDDEN: this parser has no retained LR table";

bool single_threaded() { return tbb::this_task_arena::max_concurrency() <= 1; }

// Starts only when profiling; an untimed step reports 0.000.
class Timer {
 public:
  explicit Timer(bool on) : on_(on), start_(on ? Clock::now() : Clock::time_point{}) {}
  double ms() const {
    return on_ ? std::chrono::duration<double, std::milli>(Clock::now() - start_).count() : 0.0;
  }

 private:
  bool on_;
  Clock::time_point start_;
};

void profile_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

// Runs a then b, as a fork-join unless the pool has one thread.
template <class A, class B>
void fork_join(A&& a, B&& b) {
  if (single_threaded()) {
    a();
    b();
  } else {
    tbb::parallel_invoke(a, b);
  }
}

bool lr_has_rules(const glr::GLRTable& t) { return t.num_rules != 0 || !t.rules.empty(); }

size_t flat_entry_len(const ConstraintStaticRoadFields& f) {
  if (!f.internal_token_buf_flat.empty()) return f.internal_token_buf_flat.size();
  if (f.backed_internal_token_buf_flat) return f.backed_internal_token_buf_flat->len;
  return 0;
}

bool flat_matches_offsets(const ConstraintStaticRoadFields& f, size_t n) {
  return f.internal_token_buf_offsets.size() == n + 1 && f.internal_token_buf_offsets.back() == flat_entry_len(f);
}

DenseBufMaskRows empty_rows() { return std::move(*DenseBufMaskRows::from_rows({})); }

// The tokenizer-state relation: kept in any of the three consistent shapes,
// else rebuilt from the TSID inverse and the forward map.
void rebuild_state_relation(Constraint& c) {
  const size_t states = c.tokenizer->num_states();
  auto& offsets = c.state_internal_tsid_offsets;
  auto& tsids = c.state_internal_tsids;
  const auto& fwd = c.state_to_internal_tsid;
  const bool sentinel = offsets.size() == 1 && offsets[0] == kUnmapped && tsids.empty() && fwd.size() == states;
  const bool forward_only = offsets.empty() && tsids.empty() && !c.runtime_source_state_offset &&
                            fwd.size() == states && std::ranges::find(fwd, kUnmapped) == fwd.end();
  const bool compressed = offsets.size() == states + 1 && tsids.size() == offsets.back();
  if (sentinel || forward_only || compressed) return;
  std::vector<absl::InlinedVector<uint32_t, 2>> lists(states);
  const auto& inverse = c.internal_tsid_groups();
  for (size_t t = 0; t < inverse.size(); ++t) {
    for (uint32_t s : inverse[t]) {
      if (s < states) lists[s].push_back(static_cast<uint32_t>(t));
    }
  }
  for (size_t s = 0; s < fwd.size() && s < states; ++s) {
    if (std::ranges::find(lists[s], fwd[s]) == lists[s].end()) lists[s].push_back(fwd[s]);
  }
  offsets.clear();
  tsids.clear();
  offsets.reserve(states + 1);
  offsets.push_back(0);
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    tsids.insert(tsids.end(), l.begin(), l.end());
    offsets.push_back(static_cast<uint32_t>(tsids.size()));
  }
}

void rebuild_runtime_product_states(Constraint& c) {
  c.runtime_product_state_by_source_subset.clear();
  if (!c.runtime_source_state_offset) return;
  const size_t k = *c.runtime_source_state_offset;
  if (c.runtime_product_source_offsets.size() != k + 1 || c.runtime_product_exact_source_states.size() != k) {
    c.runtime_source_state_offset.reset();
    c.runtime_product_source_offsets.clear();
    c.runtime_product_source_states.clear();
    c.runtime_product_exact_source_states.clear();
    return;
  }
  c.runtime_product_state_by_source_subset.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    const uint32_t lo = c.runtime_product_source_offsets[i];
    const uint32_t hi = c.runtime_product_source_offsets[i + 1];
    if (hi < lo || hi > c.runtime_product_source_states.size()) {
      c.runtime_product_state_by_source_subset.clear();
      c.runtime_source_state_offset.reset();
      return;
    }
    c.runtime_product_state_by_source_subset.emplace(
        std::vector<uint32_t>(c.runtime_product_source_states.begin() + lo, c.runtime_product_source_states.begin() + hi),
        static_cast<uint32_t>(i));
  }
}

struct DerivedTimes {
  double pair = 0, quad = 0, super_ = 0, mega = 0, giga = 0, all_tokens = 0, heavy = 0, flat = 0, costs = 0;
  double direct_wide_dense = 0, direct_parser_dense = 0, prebuilt_weight_sparse = 0, weight_buf = 0,
         weight_sparse = 0;
  double word_block = 0, quad_word_block = 0, byte_block = 0, block = 0;
};

// The derived token-mask caches (word groups, small groups, prefix and
// sliding rows, all-tokens mask, heavy rows, flat form, costs).
void rebuild_derived_token_masks(Constraint& c, size_t width, bool profiling, DerivedTimes& times) {
  auto& f = c.static_road();
  const bool packed = f.packed_parser_dwa != nullptr;
  const bool skip_dense_groups = packed && util::switches::skip_load_dense_group_caches();
  const bool skip_sliding = packed && util::switches::skip_load_sliding_dense_caches();
  f.word_group_buf_masks.clear();
  const bool skip_small = skip_small_group_mask_caches();

  const size_t m = mask_cache_token_count(f);
  BlockSparseMasks words, quads, bytes;
  const Timer block_timer(profiling);
  auto word_side = [&] {
    const Timer t(profiling);
    if (f.word_group_sparse_masks.size() == (m + 63) / 64) {
      words = recount_block_sparse_masks(std::move(f.word_group_sparse_masks));
    } else {
      words = compute_token_block_sparse_masks(f, width, 64);
    }
    times.word_block = t.ms();
  };
  auto small_side = [&] {
    if (skip_small) return;
    auto quad = [&] {
      const Timer t(profiling);
      quads = compute_token_block_sparse_masks(f, width, 4);
      times.quad_word_block = t.ms();
    };
    auto byte = [&] {
      const Timer t(profiling);
      bytes = compute_token_block_sparse_masks(f, width, 8);
      times.byte_block = t.ms();
    };
    fork_join(quad, byte);
  };
  fork_join(word_side, small_side);
  times.block = block_timer.ms();
  f.word_group_sparse_masks = std::move(words.lists);
  f.word_group_sparse_total_entries = words.total_entries;
  f.word_group_sparse_max_entries = words.max_entries;
  f.quad_group_sparse_masks = std::move(quads.lists);
  f.byte_group_sparse_masks = std::move(bytes.lists);

  f.word_group_prefix_buf_masks =
      skip_dense_groups ? empty_rows() : compute_word_group_prefix_rows(f.word_group_sparse_masks, width);
  f.word_group_sparse_prefix_entries = compute_sparse_entry_prefix(f.word_group_sparse_masks);
  f.quad_group_dense_masks = compute_heavy_group_dense_masks(f.quad_group_sparse_masks, width);
  f.byte_group_dense_masks = compute_heavy_group_dense_masks(f.byte_group_sparse_masks, width);

  std::array<DenseBufMaskRows, 5> sliding;
  if (skip_dense_groups || skip_sliding) {
    for (auto& t : sliding) t = empty_rows();
  } else {
    static constexpr std::array<size_t, 5> kSizes = {2, 4, 8, 16, 32};
    std::array<double*, 5> slots = {&times.pair, &times.quad, &times.super_, &times.mega, &times.giga};
    auto one = [&](size_t k) {
      const Timer t(profiling);
      sliding[k] = compute_sliding_word_group_dense_masks(f.word_group_prefix_buf_masks, kSizes[k]);
      *slots[k] = t.ms();
    };
    fork_join([&] { fork_join([&] { one(0); }, [&] { one(1); }); },
              [&] { fork_join([&] { one(2); }, [&] { fork_join([&] { one(3); }, [&] { one(4); }); }); });
  }
  f.pair_word_group_buf_masks = std::move(sliding[0]);
  f.quad_word_group_buf_masks = std::move(sliding[1]);
  f.super_word_group_buf_masks = std::move(sliding[2]);
  f.mega_word_group_buf_masks = std::move(sliding[3]);
  f.giga_word_group_buf_masks = std::move(sliding[4]);

  {
    const Timer t(profiling);
    f.all_tokens_buf_mask = or_all_entries(f.word_group_sparse_masks, width);
    times.all_tokens = t.ms();
  }
  {
    const Timer t(profiling);
    f.heavy_token_dense_masks = compute_heavy_token_dense_masks(f, width);
    times.heavy = t.ms();
  }
  {
    const Timer t(profiling);
    const size_t n = c.internal_token_count();
    if (!flat_matches_offsets(f, n)) {
      FlatBufMasks flat = compute_flat_buf_masks(f.internal_token_buf_masks);
      f.internal_token_buf_flat = std::move(flat.flat);
      f.internal_token_buf_offsets = std::move(flat.offsets);
      f.backed_internal_token_buf_flat.reset();
    }
    times.flat = t.ms();
  }
  {
    const Timer t(profiling);
    store_token_mask_cost_stats(
        f, compute_token_mask_cost_stats(f.internal_token_buf_offsets, f.heavy_token_dense_masks, width));
    times.costs = t.ms();
  }
}

// Dense rows per packed token-set id, for the sets that span enough words.
PackedDwaDenseWeightMaskCache build_packed_dwa_dense_masks(const Constraint& c, size_t words) {
  const auto& packed = *c.static_road().packed_parser_dwa;
  const bool profiling = util::switches::profile_compile();
  const Timer timer(profiling);
  const size_t min_word_spans = std::max<size_t>(words > std::numeric_limits<size_t>::max() / 4 ? std::numeric_limits<size_t>::max() : 4 * words, 16);
  const std::vector<uint32_t> ids = packed.transition_token_set_ids();
  std::vector<std::optional<std::vector<uint64_t>>> rows(ids.size());
  auto one = [&](size_t i) {
    const auto set = packed.token_set(ids[i]);
    if (!set || set->word_spans < min_word_spans) return;
    const auto dense = c.dense_words_from_runtime_token_set(RuntimeTokenSetRef::packed_dwa(*set));
    if (!dense) return;
    std::vector<uint64_t> row(words, 0);
    std::copy_n(dense->begin(), std::min(dense->size(), words), row.begin());
    rows[i] = std::move(row);
  };
  if (single_threaded()) {
    for (size_t i = 0; i < ids.size(); ++i) one(i);
  } else {
    tbb::parallel_for(size_t{0}, ids.size(), one);
  }
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (rows[i]) kept.emplace_back(ids[i], std::move(*rows[i]));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t cached = kept.size();
  auto cache = PackedDwaDenseWeightMaskCache::from_rows(std::move(kept), packed.num_token_sets(), words);
  if (!cache) fail_internal_invariant("compiler-built packed DWA dense-mask cache must be internally consistent");
  if (profiling) {
    const size_t bytes = cached != 0 && words > std::numeric_limits<size_t>::max() / 8 / cached
                             ? std::numeric_limits<size_t>::max()
                             : cached * words * 8;
    profile_line(fmt::format("[zorvane/profile][packed_dwa_dense_weight_masks] token_sets={} transition_sets={} "
                             "cached_sets={} min_word_spans={} words_per_set={} bytes={} total_ms={:.3}",
                             packed.num_token_sets(), ids.size(), cached, min_word_spans, words, bytes, timer.ms()));
  }
  return std::move(*cache);
}

void build_indexed_dag_tables(Constraint& c) {
  auto& f = c.static_road();
  const auto& states = f.parser_dwa.states();
  // One mask per distinct token set, shared by every entry that uses it.
  IndexedDagMaskMemo memo;
  std::vector<IndexedDagDenseTransitionRow> rows;
  rows.reserve(states.size());
  for (const auto& s : states) {
    std::vector<IndexedDagTransitionEntry> entries;
    auto it = s.transitions.entries();
    while (auto e = it.next()) {
      entries.push_back({e->label, IndexedDagDenseTransition{c.indexed_dag_dense_masks_for_weight(*e->weight, memo),
                                                             e->target}});
    }
    rows.push_back(IndexedDagDenseTransitionRow::from_entries(std::move(entries)));
  }
  std::vector<IndexedDagDenseTransitionMasks> finals;
  finals.reserve(states.size());
  for (const auto& s : states) {
    finals.push_back(s.final_weight ? c.indexed_dag_dense_masks_for_weight(*s.final_weight, memo)
                                    : IndexedDagDenseTransitionMasks::from_entries({}));
  }
  f.indexed_dag_dense_transitions = std::move(rows);
  f.indexed_dag_dense_finals = std::move(finals);
}

}  // namespace

void rebuild_runtime_caches_impl(
    Constraint& c, bool packed_dense_masks_loaded,
    std::optional<std::vector<std::shared_ptr<const FastCommitTemplateDfas>>> prebuilt_fast_template_dfas) {
  auto& f = c.static_road();
  // ---- 1. start ----
  std::optional<weighted_automata::PackedDwaTokenSetInventory> packed_inventory =
      weighted_automata::dwa::take_packed_decode_token_set_inventory();
  if (!c.tokenizer) fail_internal_invariant("static runtime preparation needs a tokenizer");
  const lexer::Tokenizer& tok = *c.tokenizer;
  c.tokenizer_has_epsilon_transitions = tok.has_epsilon_transitions();
  // The shared table is changed copy-on-write: other holders keep theirs.
  std::shared_ptr<glr::GLRTable> edited;
  auto table_mut = [&]() -> glr::GLRTable& {
    if (!edited) edited = std::make_shared<glr::GLRTable>(*c.table.table);
    return *edited;
  };
  if (!c.template_parser && c.table.table) {
    // Rebuilding rows that already match the table gives the same rows; the
    // copy-on-write is spent only when they do not.
    const glr::GLRTable& t = *c.table.table;
    bool stale = t.unconditional_advance.size() != t.num_states;
    for (const auto& row : t.unconditional_advance) stale = stale || row.len() != t.num_terminals;
    if (stale) table_mut().rebuild_unconditional_advance_rows();
  }
  auto lr = [&]() -> const glr::GLRTable& {
    if (edited) return *edited;
    if (!c.table.table) fail_internal_invariant(kNoLrTable);
    return *c.table.table;
  };
  const bool profiling = util::switches::profile_compile() || util::switches::profile_compile_summary();
  const Timer total(profiling);

  // ---- 2. terminal live states ----
  double terminal_live_ms = 0;
  {
    const Timer t(profiling);
    if (c.terminal_live_states.size() != tok.num_terminals()) c.terminal_live_states = compute_terminal_live_states(tok);
    terminal_live_ms = t.ms();
  }

  // ---- 3. composition reset tokens ----
  // The composition metadata is not part of this build: with either switch
  // set the step has nothing to prepare.

  // ---- 4. scoped-ignore-only tokens ----
  {
    const Timer t(profiling);
    const std::set<uint32_t>* skip = nullptr;
    if (c.template_parser) {
      skip = &c.template_parser->skip_terminals;
    } else if (c.table.table) {
      skip = &lr().skip_terminals;
    }
    const bool works = c.static_dynamic_overlay.has_value() &&
                       util::switches::experiment_scoped_ignore_exact_overlay() && skip && !skip->empty();
    if (works) {
      const std::vector<uint32_t> terminals(lr().skip_terminals.begin(), lr().skip_terminals.end());
      compute_scoped_ignore_runtime_tokens(c, terminals);
      if (profiling && !c.scoped_ignore_only_tokens.empty()) {
        size_t tokens = 0, fusions = 0;
        for (const auto& [term, ids] : c.scoped_ignore_only_tokens) tokens += ids.size();
        for (const auto& [term, pairs] : c.scoped_ignore_prefix_fusions) fusions += pairs.size();
        profile_line(fmt::format(
            "[zorvane/profile][scoped_ignore_only_tokens] terminals={} tokens={} fusions={} ms={:.3}",
            c.scoped_ignore_only_tokens.size(), tokens, fusions, t.ms()));
      }
    } else {
      c.scoped_ignore_only_tokens.clear();
      c.scoped_ignore_prefix_fusions.clear();
    }
  }

  // ---- 5. and 6. direct-regular support and acceptance tables ----
  // The direct-regular automaton is a placeholder record in this build, so
  // there is no support table to install and no acceptance table to build.
  if (!c.template_parser && f.direct_regular_automaton.has_value()) (void)lr();
  if (!c.template_parser && !f.packed_non_dwa_weights && c.runtime_backend == ConstraintRuntimeBackend::Static) {
    (void)lr();
  }
  f.direct_regular_wide_frontier_acceptance.clear();
  f.direct_regular_parser_state_acceptance.clear();

  // ---- 7. virtual-residual mask projection ----
  c.prepare_dynamic_virtual_residual_mask_projection(c.dynamic_mask().dynamic_mask_vocab);

  // ---- 8. guarded split ----
  double guarded_index_ms = 0, state_relation_ms = 0, fast_template_ms = 0;
  const Timer guarded_timer(profiling);
  {
    const Timer t(profiling);
    if (!c.template_parser) {
      const glr::GLRTable& table = lr();
      if (table.guarded_shift_index.size() != table.num_states) {
        if (!c.table.table) fail_internal_invariant(kNoLrTableMutation);
        if (lr_has_rules(table)) {
          table_mut().rebuild_guarded_shift_index();
        } else {
          table_mut().guarded_shift_index.assign(table.num_states, {});
        }
      }
    }
    guarded_index_ms = t.ms();
  }
  if (edited) c.table.table = std::move(edited);
  {
    const Timer t(profiling);
    rebuild_state_relation(c);
    rebuild_runtime_product_states(c);
    state_relation_ms = t.ms();
  }
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast_templates;
  {
    const Timer t(profiling);
    if (prebuilt_fast_template_dfas) {
      fast_templates = std::move(*prebuilt_fast_template_dfas);
    } else {
      fast_templates = parser_backend::compute_fast_template_dfas(c.template_dfas_by_terminal,
                                                                  c.fast_template_dfas_by_terminal);
    }
    fast_template_ms = t.ms();
  }
  if (profiling) {
    size_t cells = 0;
    if (!c.template_parser && c.table.table) {
      for (const auto& m : c.table.table->guarded_shift_index) cells += m.size();
    }
    profile_line(fmt::format("[zorvane/profile][runtime_finalize_guarded_split] guarded_index_ms={:.3} "
                             "state_relation_ms={:.3} fast_template_ms={:.3} guarded_cells={}",
                             guarded_index_ms, state_relation_ms, fast_template_ms, cells));
  }
  const double guarded_shift_ms = guarded_timer.ms();

  // ---- 9. final mask mapping ----
  f.final_mask_mapping = FinalMaskMapping();

  // ---- 10. primary token-mask caches ----
  const size_t n = c.internal_token_count();
  const size_t width = token_mask_width(c);
  const Timer primary_timer(profiling);
  const bool consistent = f.internal_token_buf_offsets.size() == n + 1 &&
                          (flat_matches_offsets(f, n) || f.internal_token_buf_masks.size() == n) &&
                          f.word_group_sparse_masks.size() == (n + 63) / 64 && f.all_tokens_buf_mask.size() == width;
  const bool derived_stale = !consistent && !util::switches::skip_token_mask_rebuild_for_profile();
  double internal_token_buf_masks_ms = 0, tokenizer_fast_transitions_ms = 0, dense_token_masks_ms = 0,
         dwa_fast_transitions_ms = 0;
  DerivedTimes times;
  std::vector<SparseMaskList> token_lists;
  const bool reuse_parser_side = c.parser_runtime_caches_prebuilt;
  DenseTokenMasks dense;
  FastDwaTransitions dwa_fast;
  std::unordered_map<TokenSetKey, std::vector<uint32_t>, TokenSetKeyHash> weight_buf;
  std::unordered_map<TokenSetKey, std::vector<SparseMaskEntry>, TokenSetKeyHash> weight_sparse;
  TokenSetKeySet direct_sparse;
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> fallback;
  FastTokenizerTransitions tok_fast(FallbackTransitions{0});
  auto lists_and_weights = [&] {
    {
      const Timer t(profiling);
      if (f.internal_token_buf_masks.size() == n) {
        token_lists = std::move(f.internal_token_buf_masks);
      } else if (flat_matches_offsets(f, n)) {
        token_lists.clear();
      } else {
        token_lists = compute_buf_masks(c);
        internal_token_buf_masks_ms = t.ms();
      }
    }
    if (reuse_parser_side) {
      dense.words = f.internal_token_dense_words;
      dense.masks = std::move(f.weight_token_dense_masks);
      weight_buf = std::move(f.weight_token_buf_masks);
      weight_sparse = std::move(f.weight_token_sparse_buf_masks);
      direct_sparse = std::move(f.direct_sparse_weight_token_sets);
      return;
    }
    WeightTokenSetInventory inventory = weight_token_set_inventory_with_packed(c, std::move(packed_inventory));
    {
      const Timer t(profiling);
      DirectSparseClassification cls = compute_direct_sparse_weight_token_buf_masks(c, inventory.final_sets);
      fallback = std::move(cls.fallback);
      direct_sparse = std::move(cls.direct);
      times.prebuilt_weight_sparse = t.ms();
    }
    const Timer t(profiling);
    dense = compute_dense_token_masks_excluding_direct_final(c, direct_sparse, std::move(inventory));
    dense_token_masks_ms = t.ms();
  };
  auto tokenizer_side = [&] {
    const Timer t(profiling);
    if (c.tokenizer_fast_transitions.state_count() == tok.num_states()) {
      tok_fast = std::move(c.tokenizer_fast_transitions);
    } else {
      tok_fast = c.compute_tokenizer_fast_transitions();
      tokenizer_fast_transitions_ms = t.ms();
    }
  };
  auto dwa_side = [&] {
    if (reuse_parser_side) {
      dwa_fast = std::move(f.dwa_fast_transitions);
      return;
    }
    const Timer t(profiling);
    dwa_fast = compute_fast_transitions(c);
    dwa_fast_transitions_ms = t.ms();
  };
  if (single_threaded()) {
    lists_and_weights();
    tokenizer_side();
    dwa_side();
  } else {
    tbb::parallel_invoke([&] { fork_join(tokenizer_side, dwa_side); }, lists_and_weights);
  }
  f.internal_token_buf_masks = std::move(token_lists);
  const double primary_ms = primary_timer.ms();

  // ---- 11. derived token-mask caches ----
  double derived_masks_ms = 0;
  if (derived_stale) {
    const Timer t(profiling);
    rebuild_derived_token_masks(c, width, profiling, times);
    derived_masks_ms = t.ms();
  }

  // ---- 12. dense words ----
  c.token_bytes_dense.clear();
  f.internal_token_dense_words = dense.words;
  f.weight_token_dense_masks = std::move(dense.masks);

  // ---- 13. packed DWA dense masks ----
  if (!packed_dense_masks_loaded) {
    if (f.packed_parser_dwa && dense.words > 0) {
      f.packed_dwa_token_dense_masks = build_packed_dwa_dense_masks(c, dense.words);
    } else {
      f.packed_dwa_token_dense_masks = PackedDwaDenseWeightMaskCache();
    }
  }

  // ---- 14. direct-regular dense acceptance rows ----
  // Both acceptance lists are empty (phase 6), so there are no rows.

  // ---- 15. weight token buffer masks ----
  if (!reuse_parser_side) {
    const Timer t(profiling);
    WeightBufMasks bufs = compute_weight_token_buf_mask_caches_with_prebuilt_sparse(c, fallback, f.weight_token_dense_masks);
    times.weight_buf = t.ms();
    weight_buf = std::move(bufs.dense);
    weight_sparse = std::move(bufs.sparse);
  }
  f.weight_token_buf_masks = std::move(weight_buf);
  f.weight_token_sparse_buf_masks = std::move(weight_sparse);
  f.direct_sparse_weight_token_sets = std::move(direct_sparse);

  // ---- 16. packed final-mask cache ----
  // Packed non-automaton weights carry no final-mask cache in this build.

  // ---- 17. DWA fast transitions ----
  f.dwa_fast_transitions = std::move(dwa_fast);
  c.parser_runtime_caches_prebuilt = true;

  // ---- 18. indexed-DAG dense tables ----
  {
    const Timer t(profiling);
    if (!f.packed_parser_dwa && util::switches::enable_indexed_dag_mask()) {
      build_indexed_dag_tables(c);
    } else {
      f.indexed_dag_dense_transitions.clear();
      f.indexed_dag_dense_finals.clear();
    }
    if (profiling) {
      profile_line(fmt::format(
          "[zorvane/profile][indexed_dag_dense_transitions] ms={:.3} states={} transitions={} internal_tsids={}",
          t.ms(), f.parser_dwa.num_states(), f.parser_dwa.num_transitions(), c.internal_tsid_groups().size()));
    }
  }

  // ---- 19. fast templates and tokenizer transitions ----
  c.fast_template_dfas_by_terminal = std::move(fast_templates);
  c.tokenizer_fast_transitions = std::move(tok_fast);

  // ---- 20. seed dense masks ----
  double seed_dense_ms = 0;
  {
    const Timer t(profiling);
    const size_t d = dense.words;
    bool kept = f.seed_universe_dense && f.seed_universe_dense->size() == d;
    for (const auto& [key, words] : f.seed_terminal_dense) kept = kept && words && words->size() == d;
    if (!kept) build_seed_terminal_dense_masks(c, d);
    seed_dense_ms = t.ms();
  }

  // ---- 21. tokenizer closure warm-up ----
  double tokenizer_closures_ms = 0;
  {
    const Timer t(profiling);
    if (!tok.packed_runtime_transitions() && !tok.packed_runtime_metadata()) {
      const auto closures = tok.all_singleton_epsilon_closures();
      const auto first = closures->get(0);
      if (first && first->size() > 64) (void)tok.initial_byte_frontiers();
    }
    tokenizer_closures_ms = t.ms();
  }

  // ---- 22. initial-commit priming ----
  double initial_commit_prime_ms = 0;
  {
    const Timer t(profiling);
    const bool skip = f.packed_parser_dwa &&
                      (!c.template_parser || c.runtime_backend == ConstraintRuntimeBackend::Dynamic);
    if (!skip) prime_initial_commit_hot_path(c);
    initial_commit_prime_ms = t.ms();
  }

  // ---- 23. profile lines ----
  if (profiling) {
    profile_line(fmt::format(
        "[zorvane/profile][runtime_finalize_derived] pair_ms={:.3} quad_ms={:.3} super_ms={:.3} mega_ms={:.3} "
        "giga_ms={:.3} all_tokens_ms={:.3} heavy_ms={:.3} flat_ms={:.3} costs_ms={:.3} direct_wide_dense_ms={:.3} "
        "direct_parser_dense_ms={:.3} prebuilt_weight_sparse_ms={:.3} weight_buf_ms={:.3} weight_sparse_ms={:.3} "
        "final_weight_sets={} final_weight_sparse_sets={} direct_sparse_weight_sets={}",
        times.pair, times.quad, times.super_, times.mega, times.giga, times.all_tokens, times.heavy, times.flat,
        times.costs, times.direct_wide_dense, times.direct_parser_dense, times.prebuilt_weight_sparse,
        times.weight_buf, times.weight_sparse, f.weight_token_buf_masks.size(),
        f.weight_token_sparse_buf_masks.size(), f.direct_sparse_weight_token_sets.size()));
    profile_line(fmt::format(
        "[zorvane/profile][runtime_finalize] terminal_live_ms={:.3} guarded_shift_ms={:.3} dynamic_mask_vocab_ms={:.3} "
        "dynamic_mask_vocab_reused={} internal_token_buf_masks_ms={:.3} tokenizer_fast_transitions_ms={:.3} "
        "dense_token_masks_ms={:.3} dwa_fast_transitions_ms={:.3} primary_ms={:.3} word_block_masks_ms={:.3} "
        "quad_word_block_masks_ms={:.3} byte_block_masks_ms={:.3} block_masks_ms={:.3} derived_masks_ms={:.3} "
        "seed_dense_ms={:.3} tokenizer_closures_ms={:.3} initial_commit_prime_ms={:.3} total_ms={:.3}",
        terminal_live_ms, guarded_shift_ms, 0.0, false, internal_token_buf_masks_ms, tokenizer_fast_transitions_ms,
        dense_token_masks_ms, dwa_fast_transitions_ms, primary_ms, times.word_block, times.quad_word_block,
        times.byte_block, times.block, derived_masks_ms, seed_dense_ms, tokenizer_closures_ms,
        initial_commit_prime_ms, total.ms()));
  }
}

}  // namespace zorvane::runtime

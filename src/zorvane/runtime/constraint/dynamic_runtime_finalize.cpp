// The dynamic runtime preparation driver: the phases that turn a constraint
// whose masks come from the dynamic mask engine into its runtime form, their
// order, the choice between running the first three one after the other or
// as a fork-join, their gating by the constraint's shape and the environment,
// and the timing line.
//
// The vocabulary is taken out of the constraint while it is prepared (an
// empty one stands in) and put back at the end. The three first tasks touch
// disjoint data (the taken vocabulary, the new fast table, the new support
// table) and only read the constraint, so they may run concurrently.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "zorvane/error/catch.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/lexer/quotient/containment_quotients.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/constraint/json_string_slices.hpp"
#include "zorvane/runtime/constraint/runtime_switches.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_edge_summary.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSafeSliceCacheId = 0;
constexpr uint64_t kDefaultEagerMaxStates = 3000;
constexpr uint32_t kSequentialMaxLexerStates = 64;
constexpr uint32_t kSequentialMaxParserStates = 32;

constexpr const char* kNoLrTable =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
    "operation through native parser programs";

// Starts only when profiling; an untimed phase reports 0.000.
class PhaseTimer {
 public:
  explicit PhaseTimer(bool on) : on_(on), start_(on ? Clock::now() : Clock::time_point{}) {}
  double ms() const {
    return on_ ? std::chrono::duration<double, std::milli>(Clock::now() - start_).count() : 0.0;
  }

 private:
  bool on_;
  Clock::time_point start_;
};

void profile_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

const DynamicMaskSliceTrie* find_slice(const DynamicMaskVocab& vocab, uint32_t cache_id) {
  if (!vocab.qlp_slice_leftovers) return nullptr;
  for (const auto& s : *vocab.qlp_slice_leftovers) {
    if (s && s->cache_id == cache_id) return s.get();
  }
  return nullptr;
}

uint64_t eager_containment_max_states() {
  return util::switches::eager_containment_max_states().value_or(kDefaultEagerMaxStates);
}

// The eager containment quotients: terminals whose byte support holds every
// byte of the safe-string slice, bounded by the state cap in eager mode.
QuotientList eager_projected_quotients(const lexer::Tokenizer& tok, const DynamicMaskSliceTrie& safe, bool eager,
                                       uint64_t cap) {
  std::vector<uint32_t> candidates;
  const auto& groups = tok.dfa().group_id_to_u8set();
  for (uint32_t t = 0; t < tok.num_terminals() && t < groups.size(); ++t) {
    const lexer::U8Set& support = groups[t];
    bool all = true;
    for (uint8_t b : safe.slice_token_bytes) {
      if (!support.contains(b)) {
        all = false;
        break;
      }
    }
    if (all) candidates.push_back(t);
  }
  lexer::TerminalQuotientList list;
  if (eager) {
    const size_t max_states = static_cast<size_t>(std::min<uint64_t>(cap, std::numeric_limits<size_t>::max()));
    const size_t max_edges =
        max_states > std::numeric_limits<size_t>::max() / 256 ? std::numeric_limits<size_t>::max() : max_states * 256;
    list = lexer::build_terminal_projected_quotients_for_containment_candidates_bounded(tok, candidates, max_states,
                                                                                        max_edges);
  } else {
    list = lexer::build_terminal_projected_quotients_for_containment_candidates(tok, candidates);
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             list.end());
  return list;
}

bool quotients_prepared_flag(const DynamicMaskVocab& vocab) {
  if (vocab.projected_terminal_quotients_prepared) {
    return vocab.projected_terminal_quotients && !vocab.projected_terminal_quotients->empty();
  }
  if (vocab.runtime_projected_terminal_quotients) {
    if (const QuotientList* l = vocab.runtime_projected_terminal_quotients->get()) {
      if (!l->empty()) return true;
    }
  }
  if (!vocab.runtime_projected_terminal_quotient_cache) return false;
  std::lock_guard<std::mutex> lock(vocab.runtime_projected_terminal_quotient_cache->mutex);
  for (const auto& [t, q] : vocab.runtime_projected_terminal_quotient_cache->value) {
    if (q) return true;
  }
  return false;
}

// The containment-quotient phase (eager quotients, experimental provers).
Result<void> containment_quotient_phase(const Constraint& c, DynamicMaskVocab& vocab, bool profiling) {
  const bool eager = c.runtime_backend == ConstraintRuntimeBackend::Dynamic && !vocab.grammar_quotiented &&
                     !util::switches::disable_eager_containment_quotients();
  if (!eager && !util::switches::experiment_eager_containment_quotients()) return {};
  const uint64_t cap = eager ? eager_containment_max_states() : 0;
  const lexer::Tokenizer& tok = *c.tokenizer;
  const size_t n = tok.num_states();
  const size_t rows = 2 * n + 1;
  const auto start = Clock::now();

  if (util::switches::experiment_prepared_partition_provers()) {
    std::vector<uint32_t> all(tok.num_terminals());
    for (uint32_t t = 0; t < all.size(); ++t) all[t] = t;
    auto list = lexer::build_terminal_projected_quotients_for_containment_candidates(tok, all);
    vocab.projected_terminal_quotients = std::make_shared<const QuotientList>(std::move(list));
    vocab.projected_terminal_quotients_prepared = true;
  } else if (!vocab.prepared_master_prover_offsets || vocab.prepared_master_prover_offsets->size() != rows) {
    const DynamicMaskSliceTrie* safe = find_slice(vocab, kSafeSliceCacheId);
    if (safe == nullptr) {
      return std::unexpected(Error::internal_invariant("safe+ slice prepared before containment quotient construction"));
    }
    if (!vocab.runtime_projected_terminal_quotients) {
      vocab.runtime_projected_terminal_quotients = std::make_shared<util::OnceCell<QuotientList>>();
    }
    if (!vocab.projected_terminal_quotients_prepared && !vocab.runtime_projected_terminal_quotients->is_set()) {
      vocab.runtime_projected_terminal_quotients->get_or_init(
          [&] { return eager_projected_quotients(tok, *safe, eager, cap); });
    }
  }
  if (profiling || util::switches::profile_prepared_master_provers()) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    profile_line(fmt::format("[zorvane/profile][eager_containment_quotients] prepared={} elapsed_ms={:.3f}\n",
                             quotients_prepared_flag(vocab), ms));
  }

  if (util::switches::experiment_prepared_master_provers()) {
    // The per-pair proofs of the master provers belong to the dynamic-mask
    // vocabulary and are not built yet: the existing rows stay, as they do
    // when a slice is missing. The residual master-slice artifacts need
    // residual runtimes, which this tokenizer build does not have.
    const auto t = Clock::now();
    if (profiling || util::switches::profile_prepared_master_provers()) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      profile_line(fmt::format(
          "[zorvane/profile][prepared_master_provers] entries={} product_pairs={} restored={} elapsed_ms={:.3f}\n", 0,
          0, false, ms));
    }
  }
  return {};
}

}  // namespace

Result<void> Constraint::rebuild_dynamic_runtime_caches() {
  return error::catch_internal_invariant([&]() -> Result<void> {
    const bool profiling =
        util::switches::profile_compile() || util::switches::profile_compile_summary();
    // Every later phase reads the lexer; a dynamic constraint without one
    // cannot be prepared (refused rather than dereferenced).
    if (!tokenizer) return std::unexpected(Error::internal_invariant("dynamic runtime preparation needs a tokenizer"));
    if (!template_parser && !table.table) return std::unexpected(Error::internal_invariant(kNoLrTable));

    tokenizer_has_epsilon_transitions = tokenizer->has_epsilon_transitions();

    // The shared table is changed copy-on-write: other holders keep theirs.
    std::shared_ptr<glr::GLRTable> edited;
    auto table_mut = [&]() -> glr::GLRTable& {
      if (!edited) edited = std::make_shared<glr::GLRTable>(*table.table);
      return *edited;
    };
    if (!template_parser) {
      const glr::GLRTable& t = *table.table;
      bool stale = t.unconditional_advance.size() != t.num_states;
      for (const auto& row : t.unconditional_advance) stale = stale || row.len() != t.num_terminals;
      if (stale) table_mut().rebuild_unconditional_advance_rows();
    }

    const PhaseTimer total(profiling);
    std::vector<std::vector<uint32_t>>().swap(terminal_live_states);

    const PhaseTimer guarded_timer(profiling);
    if (!template_parser) {
      const glr::GLRTable& t = edited ? *edited : *table.table;
      if (t.guarded_shift_index.size() != t.num_states) {
        if (t.has_guarded_stack_shifts()) {
          table_mut().rebuild_guarded_shift_index();
        } else {
          table_mut().guarded_shift_index.clear();
        }
      }
    }
    const double guarded_shift_ms = guarded_timer.ms();
    if (edited) table.table = std::move(edited);

    DynamicMaskVocab vocab = std::move(dynamic_mask().dynamic_mask_vocab);
    dynamic_mask().dynamic_mask_vocab = DynamicMaskVocab();
    // A phase that fails (or unwinds) must not lose the vocabulary the
    // constraint arrived with: it goes back, as far as it was prepared.
    struct PutBack {
      DynamicMaskVocab& from;
      DynamicMaskVocab& into;
      ~PutBack() { into = std::move(from); }
    } put_back{vocab, dynamic_mask().dynamic_mask_vocab};
    const glr::GLRTable* lr = template_parser ? nullptr : table.table.get();
    const bool needs_direct_regular = lr != nullptr && static_road().direct_regular_automaton.has_value() &&
                                      lr->num_rules == 0 && lr->action.empty();
    // A template parser exposes no state count in this build; 0 keeps small
    // prepared constraints sequential.
    const uint32_t parser_states = lr != nullptr ? lr->num_states : 0;
    const bool sequential = tbb::this_task_arena::max_concurrency() == 1 ||
                            (vocab.initialized && tokenizer->num_states() <= kSequentialMaxLexerStates &&
                             parser_states <= kSequentialMaxParserStates && !needs_direct_regular);

    double dynamic_vocab_ms = 0, tokenizer_fast_ms = 0, direct_regular_support_ms = 0;
    Result<void> vocab_status;
    FastTokenizerTransitions fast(FallbackTransitions{0});
    std::shared_ptr<const DirectRegularTerminalSupport> support;
    auto task_vocab = [&] {
      const PhaseTimer t(profiling);
      vocab_status = [&]() -> Result<void> {
        if (vocab.initialized) return {};
        auto materialized = vocab.materialize_pending_source();
        if (!materialized) return std::unexpected(materialized.error());
        if (vocab.initialized) return {};
        // A bad ZORVANE_VOCAB_PARTITION_REGEXES is this compile's Error.
        auto partitions = terminal_dwa::vocab_partition_set();
        if (!partitions) return std::unexpected(partitions.error());
        auto built = build_dynamic_mask_vocab(*this, [&set = **partitions](std::span<const uint8_t> bytes) {
          return terminal_dwa::classify_vocab_char_type(set, bytes);
        });
        if (!built) return std::unexpected(built.error());
        built->inherit_dynamic_lexer_metadata_from(vocab);
        vocab = std::move(*built);
        return {};
      }();
      // The dense kernel's edge summary depends only on the trie: building it
      // here keeps that one-time work out of the first mask.
      if (vocab_status && vocab.initialized && vocab.trie) {
        (void)full_walk_dense::shared_dense_edge_summary(vocab);
      }
      dynamic_vocab_ms = t.ms();
    };
    auto task_fast = [&] {
      const PhaseTimer t(profiling);
      fast = compute_tokenizer_fast_transitions();
      tokenizer_fast_ms = t.ms();
    };
    auto task_support = [&] {
      const PhaseTimer t(profiling);
      // The direct-regular support table is a placeholder record in this
      // build (no direct-regular runtime), so a pure direct-regular grammar
      // gets the same empty table as every other.
      support = std::make_shared<const DirectRegularTerminalSupport>();
      direct_regular_support_ms = t.ms();
    };
    if (sequential) {
      task_vocab();
      task_fast();
      task_support();
    } else {
      tbb::parallel_invoke(
          [&] {
            task_vocab();
            task_fast();
          },
          task_support);
    }
    if (!vocab_status) return vocab_status;
    vocab.direct_regular_terminal_support = std::move(support);

    const PhaseTimer slice_timer(profiling);
    const bool slices = !uses_compact_segmented_parser_runtime(*this);
    if (slices) {
      auto r = prepare_qlp_slice_leftovers(*this, vocab);
      if (!r) return r;
    }
    const double slice_leftovers_ms = slice_timer.ms();

    if (slices) {
      auto r = containment_quotient_phase(*this, vocab, profiling);
      if (!r) return r;
    }

    prepare_dynamic_mask_runtime_artifacts(vocab);

    const PhaseTimer observation_timer(profiling);
    std::vector<std::pair<uint32_t, SharedU32s>> classes;
    if (!dynamic_terminal_observation_classes_enabled(vocab.grammar_quotiented)) {
      // disabled: empty
    } else if (vocab.terminal_observation_classes && !vocab.terminal_observation_classes->empty()) {
      classes = *vocab.terminal_observation_classes;
    } else if (vocab.mask_tokenizer && vocab.full_to_mask_state && !vocab.full_to_mask_state->empty()) {
      // classes over the full lexer do not apply to a projected mask walk
    } else {
      auto built = build_dynamic_terminal_observation_classes();
      if (!built) return std::unexpected(built.error());
      classes = std::move(*built);
    }
    vocab.set_terminal_observation_classes(std::move(classes));
    const double terminal_observation_ms = observation_timer.ms();

    // Hot frontiers need a direct-regular automaton of 16384 states or more;
    // the automaton is a placeholder record in this build, so the list is
    // always empty.
    const PhaseTimer hot_timer(profiling);
    static_road().direct_regular_dynamic_hot_frontiers.clear();
    const double hot_frontier_ms = hot_timer.ms();

    tokenizer_fast_transitions = std::move(fast);

    if (profiling) {
      profile_line(fmt::format(
          "[zorvane/profile][dynamic_runtime_finalize] guarded_shift_ms={:.3f} dynamic_vocab_ms={:.3f} "
          "tokenizer_fast_ms={:.3f} direct_regular_support_ms={:.3f} slice_leftovers_ms={:.3f} "
          "terminal_observation_ms={:.3f} hot_frontier_ms={:.3f} hot_frontiers={} total_ms={:.3f}\n",
          guarded_shift_ms, dynamic_vocab_ms, tokenizer_fast_ms, direct_regular_support_ms, slice_leftovers_ms,
          terminal_observation_ms, hot_frontier_ms, static_road().direct_regular_dynamic_hot_frontiers.size(),
          total.ms()));
    }
    return {};
  });
}

}  // namespace zorvane::runtime

// The lexer side of the dynamic mask walk, prepared once the vocabulary and
// its JSON-string slices exist: the longest token, mask tokenizers standing
// in for run-time lexers (residual, repeat-intersection, unit-repeat), eager
// mask execution for epsilon tokenizers, the walk tokenizer's flat table and
// the residual master-slice artifacts. Every step only adds what is missing.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/runtime_switches.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// `cache_id`s of the JSON-string slices whose automata the residual runtimes
// prepare master slices for.
constexpr uint32_t kSafeStringSlice = 0;
constexpr uint32_t kWhitespaceSlice = 3;

// Unit-repeat, repeat-intersection or residual runtimes.
bool has_virtual_runtimes(const lexer::Tokenizer& tokenizer) { return tokenizer.has_virtual_runtimes(); }

void prepare_profile_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Prepares the residual runtimes' master-slice artifacts for one slice
// automaton. The atom borrows the tables; the flags are copied out because
// the automaton keeps them as packed bits.
void prepare_master_slice(const lexer::Tokenizer& tokenizer, const VocabPartitionDfa& dfa, uint16_t max_repeat) {
  const size_t n = dfa.state_count();
  if (n == 0 || dfa.can_reach_accepting.size() != n || dfa.transitions.size() != n * dfa.class_count) return;
  auto accepting = std::make_unique<bool[]>(n);
  auto can_reach = std::make_unique<bool[]>(n);
  for (size_t i = 0; i < n; ++i) {
    accepting[i] = dfa.accepting[i];
    can_reach[i] = dfa.can_reach_accepting[i];
  }
  lexer::SliceAtom atom;
  atom.start = 0;
  atom.class_count = dfa.class_count;
  atom.byte_to_class = dfa.byte_to_class;
  atom.transitions = dfa.transitions;
  atom.accepting = std::span<const bool>(accepting.get(), n);
  atom.can_reach_accepting = std::span<const bool>(can_reach.get(), n);
  lexer::prepare_virtual_residual_master_slice_artifacts(tokenizer, atom, max_repeat);
}

}  // namespace

size_t Constraint::dynamic_mask_max_token_byte_len(const DynamicMaskVocab& vocab) const {
  if (vocab.initialized) {
    if (!vocab.trie || vocab.trie->nodes.empty()) return 0;
    return vocab.trie->nodes[0].subtree_max_byte_len;
  }
  if (const vocab::Vocab* late = late_bind_vocab.get()) return static_cast<size_t>(late->max_token_byte_len());
  return max_token_byte_len();
}

void Constraint::prepare_dynamic_virtual_residual_mask_projection(DynamicMaskVocab& vocab) const {
  const size_t max_len = dynamic_mask_max_token_byte_len(vocab);
  if (max_len == 0 || vocab.mask_tokenizer) return;
  if (!tokenizer || !has_virtual_runtimes(*tokenizer) || tokenizer->virtual_residuals().empty()) return;
  if (!util::switches::dynamic_virtual_residual_mask_projection()) return;
  // The folded components grow with the longest token; past the dense-state
  // limit the masks walk the runtimes directly instead.
  const uint64_t limit = util::switches::dynamic_virtual_residual_mask_projection_max_dense_states();
  const auto work = lexer::virtual_residual_mask_projection_dense_state_work(*tokenizer, max_len);
  if (!work || *work > limit) return;
  // A late-bound vocabulary sizes each giant's window by the repeat
  // boundaries its tokens can cross, which is at most what the longest
  // token's byte length allows.
  if (auto m = lexer::virtual_residuals_mask_tokenizer_with_vocab(*tokenizer, max_len, late_bind_vocab.get())) {
    vocab.set_virtual_residuals_mask_projection(std::move(m->first), std::move(m->second));
  }
}

void Constraint::prepare_dynamic_virtual_residual_mask_projections_for_artifact() {
  const DynamicMaskVocab& current = dynamic_mask().dynamic_mask_vocab;
  if (!current.virtual_residual_projections.empty() && current.mask_tokenizer) return;
  if (!tokenizer || !has_virtual_runtimes(*tokenizer)) return;
  if (!util::switches::dynamic_transfer_virtual_residual_projections()) return;
  DynamicMaskVocab vocab = std::move(dynamic_mask().dynamic_mask_vocab);
  dynamic_mask().dynamic_mask_vocab = DynamicMaskVocab();
  prepare_dynamic_virtual_residual_mask_projection(vocab);
  dynamic_mask().dynamic_mask_vocab = std::move(vocab);
}

void Constraint::prepare_dynamic_mask_runtime_artifacts(DynamicMaskVocab& vocab) const {
  const bool profile = util::switches::profile_dynamic_mask();
  auto t = Clock::now();
  const size_t max_len = dynamic_mask_max_token_byte_len(vocab);
  if (profile) {
    prepare_profile_line(fmt::format("[zorvane/profile][dynamic_mask_runtime_prepare] max_token_len_ms={:.3f} value={}\n",
                             util::ms_since(t), max_len));
  }

  t = Clock::now();
  prepare_dynamic_virtual_residual_mask_projection(vocab);
  if (max_len > 0 && !vocab.mask_tokenizer && tokenizer && has_virtual_runtimes(*tokenizer)) {
    // Repeat-intersection, then unit-repeat mask tokenizers.
    auto install = [&](lexer::Tokenizer mask) {
      vocab.mask_tokenizer_fast_transitions = DynamicMaskVocab::build_full_walk_fast_transitions(mask);
      vocab.mask_tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(mask));
      vocab.mask_determinized_tokenizer.reset();
      vocab.mask_projection_to_determinized = std::make_shared<const std::vector<uint32_t>>();
      vocab.full_to_mask_state = std::make_shared<const std::vector<uint32_t>>();
      vocab.mask_state_source_subsets = std::make_shared<const std::vector<SharedU32s>>();
      vocab.mask_source_subset_to_state =
          std::make_shared<const std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>>();
      vocab.virtual_unit_repeat_projection.reset();
      vocab.virtual_repeat_intersection_projections.clear();
      vocab.virtual_residual_projections.clear();
    };
    if (auto m = tokenizer->virtual_binary_repeat_intersections_mask_tokenizer(max_len)) {
      install(std::move(m->first));
      vocab.virtual_repeat_intersection_projections = std::move(m->second);
    } else if (auto m = tokenizer->virtual_unit_repeat_mask_tokenizer(max_len)) {
      install(std::move(m->first));
      vocab.virtual_unit_repeat_projection = m->second;
    }
  }
  if (profile) {
    prepare_profile_line(fmt::format(
        "[zorvane/profile][dynamic_mask_runtime_prepare] virtual_residual_projection_ms={:.3f}\n", util::ms_since(t)));
  }
  if (!tokenizer) return;

  auto walk_tokenizer = [&]() -> const lexer::Tokenizer& {
    if (vocab.mask_determinized_tokenizer) return *vocab.mask_determinized_tokenizer;
    if (vocab.mask_tokenizer) return *vocab.mask_tokenizer;
    return *tokenizer;
  };
  const bool eager = util::switches::dynamic_eager_mask_execution();
  t = Clock::now();
  const lexer::Tokenizer& walk = walk_tokenizer();
  const bool scalar = walk.has_scalar_deterministic_dispatch();
  if (profile) {
    prepare_profile_line(fmt::format(
        "[zorvane/profile][dynamic_mask_runtime_prepare] scalar_dispatch_proof_ms={:.3f} result={}\n", util::ms_since(t),
        scalar));
  }
  if (eager && walk.has_epsilon_transitions() && !has_virtual_runtimes(walk) && !scalar) {
    vocab.prepare_mask_execution(*tokenizer, max_len);
  }

  t = Clock::now();
  if (!vocab.mask_tokenizer_fast_transitions) {
    vocab.mask_tokenizer_fast_transitions = DynamicMaskVocab::build_full_walk_fast_transitions(walk_tokenizer());
  }
  if (profile) {
    prepare_profile_line(
        fmt::format("[zorvane/profile][dynamic_mask_runtime_prepare] full_walk_fast_ms={:.3f}\n", util::ms_since(t)));
  }

  // Master-slice artifacts of the residual runtimes, for the safe-string
  // slice and then the whitespace slice.
  t = Clock::now();
  if (vocab.qlp_slice_leftovers && !tokenizer->virtual_residuals().empty()) {
    for (const uint32_t cache_id : {kSafeStringSlice, kWhitespaceSlice}) {
      for (const auto& slice : *vocab.qlp_slice_leftovers) {
        if (slice && slice->cache_id == cache_id && slice->dfa) {
          prepare_master_slice(*tokenizer, *slice->dfa, vocab.qlp_master_max_safe_chars);
          break;
        }
      }
    }
  }
  if (profile) {
    prepare_profile_line(fmt::format("[zorvane/profile][dynamic_mask_runtime_prepare] master_slice_artifacts_ms={:.3f}\n",
                             util::ms_since(t)));
  }
}

}  // namespace zorvane::runtime

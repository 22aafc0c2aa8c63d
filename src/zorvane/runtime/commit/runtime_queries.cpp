#include "zorvane/runtime/commit/runtime_queries.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/constraint/json_string_slices.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime {

const glr::GLRTable& retained_lr_table(const Constraint& constraint) {
  if (!constraint.table.table) invariant::fail_internal_invariant(kLrAccessForbidden);
  return *constraint.table.table;
}

ParserStateMap initial_state_map(const Constraint& constraint) {
  ParserGss gss = ParserGss::from_stacks({ParserGss::Stack({0u}, glr::TerminalsDisallowed())});
  // A template parser without composition starts unclosed (installing
  // refuses parsers with control closure); otherwise the retained table
  // closes the start stacks over its control terminals.
  if (!constraint.template_parser) {
    const glr::GLRTable& table = retained_lr_table(constraint);
    if (!table.control_terminals.empty()) gss = glr::close_control_stacks(table, gss);
  }
  ParserStateMap map;
  map.push(0, std::move(gss));
  return map;
}

uint32_t start_tokenizer_state(const Constraint& constraint) {
  if (!constraint.runtime_source_state_offset || constraint.runtime_product_exact_source_states.empty()) {
    return 0;
  }
  const uint32_t first = constraint.runtime_product_exact_source_states.front();
  if (first == 0xFFFFFFFFu) return 0;
  return *constraint.runtime_source_state_offset + first;
}

bool is_reset_tokenizer_state(const Constraint& constraint, uint32_t state) {
  return state == start_tokenizer_state(constraint);
}

bool parser_has_controls(const Constraint& constraint) {
  // A template parser closes over controls only through a composition.
  if (constraint.template_parser) return constraint.template_parser->composition != nullptr;
  return !retained_lr_table(constraint).control_terminals.empty();
}

std::optional<std::vector<uint32_t>> runtime_internal_tsids_for_tokenizer_state(
    const Constraint& constraint, uint32_t state) {
  const uint32_t num_states = constraint.tokenizer ? constraint.tokenizer->num_states() : 0;
  if (constraint.state_to_internal_tsid.empty() && constraint.internal_tsid_to_states.empty()) {
    if (state < num_states) return std::vector<uint32_t>{state};
    return std::nullopt;
  }
  // A state past the lexer's count is known only when a run-time lexer owns
  // it: a residual or repeat-intersection runtime, or the unit repeat (its
  // root or one of its counted states). Any kind is accepted, not only when
  // residual runtimes exist: a unit-repeat-only lexer has live states there.
  const lexer::Tokenizer* tok = constraint.tokenizer.get();
  if (state >= num_states && (tok == nullptr || !tok->contains_runtime_state(state))) return std::nullopt;
  // Static tables of a lexer with residual runtimes are stated over the
  // states of the vocabulary's mask tokenizer.
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Static && tok != nullptr &&
      !tok->virtual_residuals().empty() && constraint.dynamic_mask().dynamic_mask_vocab.mask_tokenizer) {
    state = constraint.dynamic_mask().dynamic_mask_vocab.mask_projection_state(state);
  }
  const auto& offsets = constraint.state_internal_tsid_offsets;
  const auto& tsids = constraint.state_internal_tsids;
  if (static_cast<size_t>(state) + 1 < offsets.size()) {
    const uint32_t a = offsets[state];
    const uint32_t b = offsets[state + 1];
    if (a <= b && b <= tsids.size()) return std::vector<uint32_t>(tsids.begin() + a, tsids.begin() + b);
  }
  if (state < constraint.state_to_internal_tsid.size()) {
    return std::vector<uint32_t>{constraint.state_to_internal_tsid[state]};
  }
  return std::vector<uint32_t>{};
}

const weight::Weight* runtime_possible_match_weight(const Constraint& constraint, uint32_t terminal) {
  // The packed weight table is not part of this build: the owned map serves.
  auto it = constraint.static_road().possible_matches.find(terminal);
  return it == constraint.static_road().possible_matches.end() ? nullptr : &it->second;
}

std::vector<uint32_t> runtime_possible_match_terminals(const Constraint& constraint) {
  std::vector<uint32_t> out;
  out.reserve(constraint.static_road().possible_matches.size());
  for (const auto& [t, w] : constraint.static_road().possible_matches) out.push_back(t);
  return out;
}

Result<bool> exact_runtime_tokenizer_state_has_future(
    const Constraint& constraint, uint32_t state) {
  if (state == start_tokenizer_state(constraint)) return true;
  // Residual runtime states are the only ones that can lose their future
  // (the runtime steps by pattern and count without looking ahead); the
  // runtime's exact test is passed on, its failure as the commit's State
  // error with the runtime's text.
  const lexer::Tokenizer* tok = constraint.tokenizer.get();
  if (tok == nullptr || tok->virtual_residuals().empty()) return true;
  auto live = tok->exact_dynamic_state_has_future(state);
  if (!live) return std::unexpected(Error::state(std::move(live.error())));
  return *live;
}

const DynamicMaskVocab& dynamic_mask_vocab_for_runtime(const Constraint& constraint) {
  // An initialised eager vocabulary serves unless the lexer has run-time
  // components that it carries no mask tokenizer for.
  if (constraint.dynamic_mask().dynamic_mask_vocab.initialized &&
      (!constraint.tokenizer || !constraint.tokenizer->has_virtual_runtimes() ||
       constraint.dynamic_mask().dynamic_mask_vocab.mask_tokenizer)) {
    return constraint.dynamic_mask().dynamic_mask_vocab;
  }
  return constraint.dynamic_mask().lazy_dynamic_mask_vocab.get_or_init([&] {
    const bool profile = util::switches::profile_dynamic_mask();
    const auto start = std::chrono::steady_clock::now();
    DynamicMaskVocab copy = constraint.dynamic_mask().dynamic_mask_vocab;
    const auto copied = std::chrono::steady_clock::now();
    auto materialized = copy.materialize_pending_source();
    if (!copy.initialized) {
      // A vocabulary that cannot be built leaves the copy uninitialised; the
      // mask code then reports the constraint as lacking a vocabulary.
      // So does a partition set that cannot be built (a compile that
      // classifies tokens reports that error itself).
      if (auto partitions = terminal_dwa::vocab_partition_set()) {
        auto classify = [&set = **partitions](std::span<const uint8_t> bytes) {
          return terminal_dwa::classify_vocab_char_type(set, bytes);
        };
        if (auto built = build_dynamic_mask_vocab(constraint, classify)) copy = std::move(*built);
      }
    }
    (void)materialized;
    if (profile) {
      std::fprintf(stderr, "%s", fmt::format("[zorvane/profile][dynamic_mask_first_use] vocab_materialize_ms={:.3f}\n",
                                             util::ms_since(copied)).c_str());
    }
    auto t = std::chrono::steady_clock::now();
    if (copy.initialized) (void)prepare_qlp_slice_leftovers(constraint, copy);
    if (profile) {
      std::fprintf(stderr, "%s", fmt::format("[zorvane/profile][dynamic_mask_first_use] slice_prepare_ms={:.3f}\n",
                                             util::ms_since(t)).c_str());
    }
    t = std::chrono::steady_clock::now();
    if (copy.initialized) constraint.prepare_dynamic_mask_runtime_artifacts(copy);
    if (profile) {
      std::fprintf(stderr, "%s", fmt::format("[zorvane/profile][dynamic_mask_first_use] lexer_runtime_prepare_ms={:.3f}\n",
                                             util::ms_since(t)).c_str());
      std::fprintf(stderr, "%s", fmt::format("[zorvane/profile][dynamic_mask_first_use] total_ms={:.3f}\n",
                                             util::ms_since(start)).c_str());
    }
    return copy;
  });
}

}  // namespace zorvane::runtime

// Restoring terminal expressions and the virtual runtimes a saved metadata
// list names. The list is checked against the expressions (which terminals
// need a runtime, which may have one) and against the tokenizer's states
// (proxy roots, byte supports, future sets) before any runtime is built.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/lexer/tokenizer/restore_access.hpp"
#include "zorvane/lexer/virtual_restore/restore_common.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = VirtualTokenizerRuntimeKind;

struct MetadataRestoreOptions {
  bool preserve = false;
  std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> precompiled;
  std::optional<std::span<const TerminalOracleBytes>> pairs;
};

RestoreResult restore_unit(Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  if (metadata.size() != 1) {
    return std::unexpected("serialized arithmetic unit runtime cannot coexist with other virtual runtimes");
  }
  const uint32_t term = metadata[0].terminal;
  const uint32_t root = metadata[0].root_state;
  const auto& exprs = *t.exprs();
  if (term >= exprs.size()) return std::unexpected("serialized virtual unit terminal is out of range");
  const auto descriptor = virtual_unit_repeat_descriptor(exprs[term]);
  if (!descriptor) {
    return std::unexpected("serialized virtual unit runtime descriptor no longer matches terminal expression");
  }
  if (!has_consistent_byte_support(t, term, descriptor->bytes)) {
    return std::unexpected("serialized virtual unit runtime byte support does not match terminal metadata");
  }
  const uint64_t n = t.num_states();
  if (!unit_block_fits(n, descriptor->max)) {
    return std::unexpected("serialized virtual unit runtime exceeds tokenizer state-id space");
  }
  if (t.state_futures(root) != terminal_singleton(t, term) || !t.state_futures(0).contains(term)) {
    return std::unexpected("serialized virtual unit runtime has inconsistent future metadata");
  }
  auto runtime = VirtualZeroMinUnitRepeatRuntime::new_(descriptor->bytes, descriptor->min, descriptor->max, term,
                                                       t.num_terminals(), static_cast<uint32_t>(n), root);
  if (!runtime) return std::unexpected("serialized virtual unit runtime metadata is invalid");
  VirtualRuntimeRestoreAccess::set_unit_repeat(
      t, std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime)));
  t.invalidate_derived_caches();
  return {};
}

RestoreResult restore_residuals(Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                const MetadataRestoreOptions& options,
                                std::map<uint32_t, BoundedCodeIntersectionOracle>& kept) {
  const uint32_t n = t.num_states();
  if (n >= kVirtualIdLimit) return std::unexpected("serialized residual runtime has no virtual state-id namespace");
  auto family = new_family_ids(n, metadata);
  if (!family) return std::unexpected("serialized residual runtime has invalid state ownership metadata");
  const auto& exprs = *t.exprs();
  std::vector<std::shared_ptr<const VirtualResidualLexer>> runtimes;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const bool profile = util::switches::profile_dynamic_load();
    const auto entry_start = Clock::now();
    const uint32_t term = metadata[i].terminal;
    const uint32_t root = metadata[i].root_state;
    if (term >= exprs.size()) return std::unexpected("serialized residual terminal is out of range");
    const auto support_start = Clock::now();
    const U8Set bytes = expr_u8set(exprs[term]);
    const double support_ms = util::elapsed_ms(support_start);
    if (!has_consistent_byte_support(t, term, bytes)) {
      return std::unexpected(fmt::format("serialized residual terminal {} has inconsistent byte support", term));
    }
    if (i > UINT32_MAX) return std::unexpected("serialized residual runtime count exceeds u32");
    VirtualResidualRuntimeParams params = family->params(static_cast<uint32_t>(i), term, t.num_terminals(), root);
    const auto construct_start = Clock::now();
    std::optional<std::shared_ptr<VirtualResidualRuntime>> runtime;
    const TerminalOracleBytes* pair = nullptr;
    if (options.pairs) {
      for (const auto& p : *options.pairs) {
        if (p.first == term) {
          pair = &p;
          break;
        }
      }
    }
    if (options.preserve && options.precompiled) {
      const VirtualResidualMaskProjectionArtifact* found = nullptr;
      for (const auto& a : *options.precompiled) {
        if (a.terminal == term) {
          found = &a;
          break;
        }
      }
      if (found == nullptr) {
        return std::unexpected(fmt::format("missing precompiled residual oracle for terminal {}", term));
      }
      runtime = VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
          exprs[term], found->oracle_bytes, params);
    } else if (options.preserve) {
      params.preserve_oracle_coordinate = true;
      runtime = VirtualResidualRuntime::new_impl(exprs[term], params);
    } else if (pair != nullptr) {
      runtime = VirtualResidualRuntime::new_from_oracle_bytes(exprs[term], pair->second, params);
    } else {
      params.want_coordinate_runtime = true;
      std::unique_ptr<BoundedCodeIntersectionOracle> oracle;
      if (auto it = kept.find(term); it != kept.end()) {
        oracle = std::make_unique<BoundedCodeIntersectionOracle>(std::move(it->second));
        kept.erase(it);
      }
      runtime = VirtualResidualRuntime::new_impl(exprs[term], params, std::move(oracle));
    }
    const double construct_ms = util::elapsed_ms(construct_start);
    if (!runtime || !*runtime) return std::unexpected("serialized residual runtime metadata is invalid");
    if (profile) {
      util::ProfileLine("virtual_residual_restore")
          .kv("terminal", term)
          .ms("support_ms", support_ms)
          .ms("construct_ms", construct_ms)
          .ms("total_ms", util::elapsed_ms(entry_start))
          .emit();
    }
    if (auto e = future_metadata_error(t, "serialized residual", term, root, (*runtime)->root_has_future())) {
      return std::unexpected(*e);
    }
    runtimes.push_back(std::move(*runtime));
  }
  VirtualRuntimeRestoreAccess::set_residuals(t, std::move(runtimes));
  t.invalidate_derived_caches();
  return {};
}

RestoreResult restore_intersections(Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  const uint32_t n = t.num_states();
  if (n >= kVirtualIdLimit) return std::unexpected("serialized virtual runtime has no state-id namespace");
  auto family = new_family_ids(n, metadata);
  if (!family) return std::unexpected("serialized virtual product runtime has invalid state ownership metadata");
  const auto& exprs = *t.exprs();
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const uint32_t term = metadata[i].terminal;
    const uint32_t root = metadata[i].root_state;
    if (term >= exprs.size()) return std::unexpected("serialized virtual product terminal is out of range");
    const auto descriptor = repeat_intersection_descriptor(exprs[term]);
    if (!descriptor) {
      return std::unexpected("serialized virtual product descriptor no longer matches terminal expression");
    }
    if (!has_consistent_byte_support(t, term, descriptor->byte_support)) {
      return std::unexpected(fmt::format("serialized virtual product terminal {} has inconsistent byte support", term));
    }
    if (i > UINT32_MAX) return std::unexpected("serialized virtual product runtime count exceeds u32");
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::new_(*descriptor, static_cast<uint32_t>(i), term,
                                                                t.num_terminals(), n, root, family->allocator,
                                                                family->owners);
    if (!runtime || !*runtime) return std::unexpected("serialized virtual product runtime metadata is invalid");
    if (auto e = future_metadata_error(t, "serialized virtual product", term, root,
        intersection_root_has_future(**runtime))) {
      return std::unexpected(*e);
    }
    runtimes.push_back(std::move(*runtime));
  }
  VirtualRuntimeRestoreAccess::set_repeat_intersections(t, std::move(runtimes));
  t.invalidate_derived_caches();
  return {};
}

RestoreResult restore_with_metadata(Tokenizer& t, std::optional<std::vector<Expr>> exprs_in,
                                    std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                    const MetadataRestoreOptions& options) {
  const bool profile = util::switches::profile_dynamic_load();
  const auto start = Clock::now();
  TerminalExprs shared;
  if (exprs_in) shared = std::make_shared<const std::vector<Expr>>(std::move(*exprs_in));
  if (auto attached = restore_terminal_exprs_arc_only(t, std::move(shared)); !attached) return attached;
  VirtualRuntimeRestoreAccess::clear_runtimes(t);
  // Dropping runtimes changes which source answers the roots' queries.
  t.invalidate_derived_caches();
  if (!t.exprs()) {
    if (metadata.empty()) return {};
    return std::unexpected("serialized virtual runtime metadata has no terminal expressions");
  }
  const auto& exprs = *t.exprs();
  std::set<uint32_t> named;
  for (const auto& m : metadata) named.insert(m.terminal);
  const uint32_t n = t.num_states();

  // With precompiled oracles one scan of the states serves every terminal.
  const auto state_scan_start = Clock::now();
  BitSet any_final(t.num_terminals());
  BitSet any_future(t.num_terminals());
  if (options.precompiled) {
    for (uint32_t s = 0; s < n; ++s) {
      for (const uint64_t x : t.state_finalizers(s).iter()) any_final.set(x);
      for (const uint64_t x : t.state_futures(s).iter()) any_future.set(x);
    }
  }
  const double state_scan_ms = util::elapsed_ms(state_scan_start);

  const auto expr_scan_start = Clock::now();
  std::set<uint32_t> required;
  std::set<uint32_t> certified;
  std::map<uint32_t, BoundedCodeIntersectionOracle> kept;
  for (uint32_t term = 0; term < exprs.size(); ++term) {
    const Expr& x = exprs[term];
    if (expression_contains_large_bounded_repeat(x)) {
      required.insert(term);
    } else if (!options.precompiled) {
      auto oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(x, false);
      if (!oracle) continue;
      certified.insert(term);
      if (named.contains(term)) kept.emplace(term, std::move(*oracle));
      // A terminal that can still be reached but is never final in the
      // automaton was cut out of it: it needs its runtime back.
      bool final_seen = false;
      bool future_seen = false;
      for (uint32_t s = 0; s < n && !(final_seen && future_seen); ++s) {
        final_seen = final_seen || t.state_finalizers(s).contains(term);
        future_seen = future_seen || t.state_futures(s).contains(term);
      }
      if (!final_seen && future_seen) required.insert(term);
    } else {
      bool listed = false;
      for (const auto& a : *options.precompiled) listed = listed || a.terminal == term;
      if (!listed) continue;
      certified.insert(term);
      if (!any_final.contains(term) && any_future.contains(term)) required.insert(term);
    }
  }
  const double expr_scan_ms = util::elapsed_ms(expr_scan_start);

  if (named.size() < metadata.size()) {
    return std::unexpected("serialized virtual runtime metadata contains duplicate terminal owners");
  }
  std::set<uint32_t> missing;
  for (const uint32_t r : required) {
    if (!named.contains(r)) missing.insert(r);
  }
  if (!missing.empty()) {
    return std::unexpected(fmt::format(
        "serialized virtual runtime terminal ownership mismatch: missing required {}, found {}",
                                       format_terminal_set(missing), format_terminal_set(named)));
  }
  if (metadata.empty()) return {};
  for (const auto& m : metadata) {
    if (!required.contains(m.terminal) && !(m.kind == Kind::Residual && certified.contains(m.terminal))) {
      return std::unexpected(fmt::format(
          "serialized virtual runtime terminal ownership mismatch: terminal {} is not a required giant component or "
          "a certified bounded-code residual",
          m.terminal));
    }
  }

  const auto roots_start = Clock::now();
  std::set<uint32_t> roots;
  for (const auto& m : metadata) {
    if (m.terminal >= t.num_terminals() || !roots.insert(m.root_state).second) {
      return std::unexpected("serialized virtual runtime metadata has invalid terminal/root ownership");
    }
    if (!is_valid_proxy_root_for_metadata(t, metadata, m.root_state)) {
      return std::unexpected(fmt::format("serialized virtual runtime has invalid physical proxy root {}",
          m.root_state));
    }
  }
  const double roots_ms = util::elapsed_ms(roots_start);
  if (profile) {
    util::ProfileLine("virtual_runtime_restore_preamble")
        .ms("state_scan_ms", state_scan_ms)
        .ms("expr_scan_ms", expr_scan_ms)
        .ms("root_validation_ms", roots_ms)
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  }

  bool any_unit = false;
  bool any_residual = false;
  bool all_residual = true;
  for (const auto& m : metadata) {
    any_unit = any_unit || m.kind == Kind::UnitRepeat;
    any_residual = any_residual || m.kind == Kind::Residual;
    all_residual = all_residual && m.kind == Kind::Residual;
  }
  if (any_unit) return restore_unit(t, metadata);
  if (any_residual) {
    if (!all_residual) {
      return std::unexpected("serialized residual runtime cannot coexist with another virtual runtime family");
    }
    return restore_residuals(t, metadata, options, kept);
  }
  return restore_intersections(t, metadata);
}

}  // namespace

RestoreResult restore_terminal_exprs_with_virtual_runtime_metadata(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  return restore_with_metadata(t, std::move(exprs), metadata, {});
}

RestoreResult restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  return restore_with_metadata(t, std::move(exprs), metadata, {.preserve = true});
}

RestoreResult restore_terminal_exprs_with_precompiled_static_residual_oracles(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const VirtualResidualMaskProjectionArtifact> oracles) {
  return restore_with_metadata(t, std::move(exprs), metadata, {.preserve = true, .precompiled = oracles});
}

RestoreResult restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const TerminalOracleBytes> pairs, bool preserve) {
  return restore_with_metadata(t, std::move(exprs), metadata, {.preserve = preserve, .pairs = pairs});
}

}  // namespace zorvane::lexer

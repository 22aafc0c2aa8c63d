// Rebuilding residual-only tokenizers from saved programs (stored oracles and
// master-slice tables) without analysing the terminal expressions again, and
// the master-slice artifacts of the residual runtimes.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "zorvane/lexer/ast/expr_record.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/tokenizer/restore_access.hpp"
#include "zorvane/lexer/virtual_restore/restore_common.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;

bool residual_only(std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  for (const auto& m : metadata) {
    if (m.kind != VirtualTokenizerRuntimeKind::Residual) return false;
  }
  return true;
}

void drop_family_and_exprs(Tokenizer& t) {
  VirtualRuntimeRestoreAccess::clear_runtimes(t);
  VirtualRuntimeRestoreAccess::set_exprs(t, nullptr);
  t.invalidate_derived_caches();
}

// Terminals below `terminal_limit` and distinct, roots distinct and valid
// proxy roots (no single-state exception).
bool ownership_valid(const Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                     uint64_t terminal_limit) {
  std::set<uint32_t> terminals;
  std::set<uint32_t> roots;
  for (const auto& m : metadata) {
    if (m.terminal >= terminal_limit || !terminals.insert(m.terminal).second || !roots.insert(m.root_state).second ||
        !is_valid_proxy_root(t, m.root_state)) {
      return false;
    }
  }
  return true;
}

std::set<uint32_t> metadata_terminals(std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  std::set<uint32_t> s;
  for (const auto& m : metadata) s.insert(m.terminal);
  return s;
}

VirtualResidualRuntime* as_residual_runtime(const std::shared_ptr<const VirtualResidualLexer>& r) {
  return const_cast<VirtualResidualRuntime*>(dynamic_cast<const VirtualResidualRuntime*>(r.get()));
}

RestoreResult static_path(Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                          std::span<const VirtualResidualMaskProjectionArtifact> programs) {
  if (metadata.empty() || metadata.size() != programs.size()) {
    return std::unexpected("compiled static residual runtime/projection count mismatch");
  }
  if (!residual_only(metadata)) {
    return std::unexpected("compiled static residual fast path requires residual-only virtual runtimes");
  }
  drop_family_and_exprs(t);
  const uint32_t n = t.num_states();
  if (!ownership_valid(t, metadata, t.num_terminals())) {
    return std::unexpected("compiled static residual runtime has invalid terminal/root ownership");
  }
  std::set<uint32_t> program_terminals;
  bool distinct = true;
  for (const auto& p : programs) distinct = program_terminals.insert(p.terminal).second && distinct;
  if (!distinct || program_terminals != metadata_terminals(metadata)) {
    return std::unexpected("compiled static residual projection terminal ownership mismatch");
  }
  if (n >= kVirtualIdLimit) return std::unexpected("compiled static residual runtime has no virtual state namespace");
  auto family = new_family_ids(n, metadata);
  if (!family) return std::unexpected("compiled static residual runtime has invalid state ownership");
  std::vector<std::shared_ptr<const VirtualResidualLexer>> runtimes;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const uint32_t term = metadata[i].terminal;
    const uint32_t root = metadata[i].root_state;
    const VirtualResidualMaskProjectionArtifact* program = nullptr;
    for (const auto& p : programs) {
      if (p.terminal == term) {
        program = &p;
        break;
      }
    }
    if (program == nullptr) {
      return std::unexpected(fmt::format("missing compiled residual program for terminal {}", term));
    }
    if (program->expression_bytes.empty()) {
      return std::unexpected(fmt::format("compiled residual program for terminal {} has no expression", term));
    }
    auto expr = deserialize_expr(program->expression_bytes);
    if (!expr) return std::unexpected(fmt::format("invalid compiled residual expression: {}", expr.error().message()));
    if (!has_consistent_byte_support(t, term, expr_u8set(*expr))) {
      return std::unexpected(fmt::format("compiled residual terminal {} has inconsistent byte support", term));
    }
    if (i > UINT32_MAX) return std::unexpected("compiled residual runtime count exceeds u32");
    auto runtime = VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
        *expr, program->oracle_bytes, family->params(static_cast<uint32_t>(i), term, t.num_terminals(), root));
    if (!runtime || !*runtime) return std::unexpected("compiled static residual runtime program is invalid");
    if (auto e = future_metadata_error(t, "compiled residual", term, root, (*runtime)->root_has_future())) {
      return std::unexpected(*e);
    }
    runtimes.push_back(std::move(*runtime));
  }
  VirtualRuntimeRestoreAccess::set_residuals(t, std::move(runtimes));
  t.invalidate_derived_caches();
  return {};
}

RestoreResult dynamic_path(Tokenizer& t, std::span<const Expr> exprs,
                           std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                           std::span<const TerminalOracleBytes> oracle_pairs,
                           std::span<const VirtualResidualMasterSliceArtifact> master_slices) {
  const bool profile = util::switches::profile_dynamic_load();
  const auto start = Clock::now();
  if (metadata.empty()) return std::unexpected("compiled dynamic residual runtime list is empty");
  if (!residual_only(metadata)) {
    return std::unexpected("compiled dynamic residual fast path requires residual-only virtual runtimes");
  }
  drop_family_and_exprs(t);
  const auto validate_start = Clock::now();
  const uint32_t n = t.num_states();
  if (!ownership_valid(t, metadata, std::min<uint64_t>(t.num_terminals(), exprs.size()))) {
    return std::unexpected("compiled dynamic residual runtime has invalid terminal/root ownership");
  }
  if (!oracle_pairs.empty()) {
    std::set<uint32_t> pair_terminals;
    bool distinct = true;
    for (const auto& p : oracle_pairs) distinct = pair_terminals.insert(p.first).second && distinct;
    if (!distinct || pair_terminals != metadata_terminals(metadata)) {
      return std::unexpected("compiled dynamic residual oracle terminal ownership mismatch");
    }
  }
  const double validate_ms = util::elapsed_ms(validate_start);
  const auto owners_start = Clock::now();
  if (n >= kVirtualIdLimit) return std::unexpected("compiled dynamic residual runtime has no virtual state namespace");
  auto family = new_family_ids(n, metadata);
  if (!family) return std::unexpected("compiled dynamic residual runtime has invalid state ownership");
  const double owners_ms = util::elapsed_ms(owners_start);

  std::vector<std::shared_ptr<const VirtualResidualLexer>> runtimes;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const auto entry_start = Clock::now();
    const uint32_t term = metadata[i].terminal;
    const uint32_t root = metadata[i].root_state;
    const Expr& x = exprs[term];
    const auto support_start = Clock::now();
    if (!has_consistent_byte_support(t, term, expr_u8set(x))) {
      return std::unexpected(fmt::format("compiled dynamic residual terminal {} has inconsistent byte support", term));
    }
    const double support_ms = util::elapsed_ms(support_start);
    const std::vector<uint8_t>* oracle_bytes = nullptr;
    for (const auto& p : oracle_pairs) {
      if (p.first == term) {
        oracle_bytes = &p.second;
        break;
      }
    }
    if (i > UINT32_MAX) return std::unexpected("compiled dynamic residual runtime count exceeds u32");
    const VirtualResidualMasterSliceArtifact* slice = nullptr;
    for (const auto& a : master_slices) {
      if (a.terminal == term && a.root_state == root) {
        slice = &a;
        break;
      }
    }
    const auto build_start = Clock::now();
    auto params = family->params(static_cast<uint32_t>(i), term, t.num_terminals(), root);
    std::optional<std::shared_ptr<VirtualResidualRuntime>> runtime;
    if (slice != nullptr) {
      auto oracle = compact_liveness_oracle_from_master_slice_artifact(*slice);
      if (!oracle) {
        return std::unexpected(
            fmt::format("compiled dynamic residual master-slice program for terminal {} is invalid", term));
      }
      params.want_coordinate_runtime = true;
      runtime = VirtualResidualRuntime::new_impl(x, params,
                                                 std::make_unique<BoundedCodeIntersectionOracle>(std::move(*oracle)));
    } else if (oracle_bytes != nullptr) {
      runtime = VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(x, *oracle_bytes, params);
    } else {
      params.preserve_oracle_coordinate = true;
      runtime = VirtualResidualRuntime::new_impl(x, params);
    }
    const double build_ms = util::elapsed_ms(build_start);
    if (!runtime || !*runtime) return std::unexpected("compiled dynamic residual runtime program is invalid");
    const auto rows_start = Clock::now();
    if (slice != nullptr) {
      if (auto restored = (*runtime)->restore_master_slice_artifact(*slice); !restored) {
        return std::unexpected(restored.error());
      }
    }
    const double rows_ms = util::elapsed_ms(rows_start);
    if (auto e = future_metadata_error(t, "compiled dynamic residual", term, root, (*runtime)->root_has_future())) {
      return std::unexpected(*e);
    }
    runtimes.push_back(std::move(*runtime));
    if (profile) {
      util::ProfileLine("dynamic_residual_restore_runtime")
          .kv("terminal", term)
          .ms("support_ms", support_ms)
          .ms("oracle_runtime_ms", build_ms)
          .ms("restore_rows_ms", rows_ms)
          .ms("total_ms", util::elapsed_ms(entry_start))
          .emit();
    }
  }
  const auto invalidate_start = Clock::now();
  VirtualRuntimeRestoreAccess::set_residuals(t, std::move(runtimes));
  t.invalidate_derived_caches();
  const double invalidate_ms = util::elapsed_ms(invalidate_start);
  if (profile) {
    util::ProfileLine("dynamic_residual_restore")
        .kv("runtimes", metadata.size())
        .ms("validate_ms", validate_ms)
        .ms("owners_ms", owners_ms)
        .ms("invalidate_ms", invalidate_ms)
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return {};
}

}  // namespace

RestoreResult restore_compiled_static_residual_runtimes(
    Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const VirtualResidualMaskProjectionArtifact> programs) {
  return static_path(t, metadata, programs);
}

RestoreResult restore_compiled_dynamic_residual_runtimes(
    Tokenizer& t, std::span<const Expr> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const TerminalOracleBytes> oracle_pairs,
    std::span<const VirtualResidualMasterSliceArtifact> master_slices) {
  return dynamic_path(t, exprs, metadata, oracle_pairs, master_slices);
}

std::vector<VirtualResidualMasterSliceArtifact> virtual_residual_master_slice_artifacts(const Tokenizer& t) {
  std::vector<VirtualResidualMasterSliceArtifact> out;
  for (const auto& r : t.virtual_residuals()) {
    if (const auto* runtime = as_residual_runtime(r)) {
      if (auto a = runtime->master_slice_artifact()) out.push_back(std::move(*a));
    }
  }
  return out;
}

void prepare_virtual_residual_master_slice_artifacts(const Tokenizer& t, const SliceAtom& atom, uint16_t max_repeat) {
  for (const auto& r : t.virtual_residuals()) {
    if (const auto* runtime = as_residual_runtime(r)) runtime->prepare_master_slice_artifacts(atom, max_repeat);
  }
}

RestoreResult restore_virtual_residual_master_slice_artifacts(
    const Tokenizer& t, std::vector<VirtualResidualMasterSliceArtifact> artifacts) {
  for (auto& a : artifacts) {
    const VirtualResidualRuntime* target = nullptr;
    for (const auto& r : t.virtual_residuals()) {
      const auto* runtime = as_residual_runtime(r);
      if (runtime != nullptr && runtime->terminal() == a.terminal && runtime->root_state() == a.root_state) {
        target = runtime;
        break;
      }
    }
    if (target == nullptr) return std::unexpected("virtual residual master-slice artifact references unknown runtime");
    if (auto restored = target->restore_master_slice_artifact(std::move(a)); !restored) {
      return std::unexpected(restored.error());
    }
  }
  return {};
}

}  // namespace zorvane::lexer

#include "zorvane/compiler/tokenizer_plan/virtual_giant_tokenizer.hpp"

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>

#include <set>

#include "zorvane/compiler/tokenizer_plan/expr_factoring.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/compiler/tokenizer_plan/partitioned_build_driver.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using lexer::Expr;
using lexer::Tokenizer;

Error protected_component_error(std::string_view reason) {
  return Error::compilation(
      fmt::format("validated protected tokenizer component could not stay on its exact virtual "
                  "runtime path ({}); refusing eager materialization",
                  reason));
}

namespace {

struct UnitRepeatCandidate {
  lexer::U8Set bytes;
  uint64_t min = 0;
  uint32_t terminal = 0;
  uint64_t max = 0;
};

bool install_virtual_unit_repeat_component(Tokenizer& t, const UnitRepeatCandidate& c) {
  return t.install_virtual_unit_repeat_component(c.bytes, c.min, c.max, c.terminal);
}
bool install_virtual_binary_repeat_intersection_components(
    Tokenizer& t,
    std::span<const std::pair<lexer::VirtualBinaryRepeatIntersectionDescriptor, uint32_t>> list) {
  return t.install_virtual_binary_repeat_intersection_components(list);
}

bool summary_profile() { return util::switches::profile_compile_summary_on(); }

std::vector<Expr> blanked(std::span<const Expr> exprs, const std::set<uint32_t>& ids) {
  std::vector<Expr> out;
  out.reserve(exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    out.push_back(ids.contains(static_cast<uint32_t>(i)) ? empty_class() : exprs[i].clone());
  }
  return out;
}

Tokenizer physical_tokenizer(const GrammarDef& grammar, const std::vector<Expr>& exprs) {
  const bool exclusion = std::any_of(exprs.begin(), exprs.end(), [](const Expr& e) {
    return e.kind() == lexer::ExprKind::Exclude;
  });
  const std::vector<std::string> labels = terminal_labels(grammar);
  const bool singletons = lexer_singletons_enabled();
  const ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<uint32_t> ids =
      lexer_partition_ids_with_residual_classes(grammar, singletons, classes);
  Tokenizer t = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      exprs, std::span<const std::string>(labels), ids, &classes, AdaptiveOverride::Unspecified,
      exclusion, false);
  (void)t.isolate_start_state_and_drain_nullable_terminals();
  return t;
}

std::vector<Expr> cloned(std::span<const Expr> exprs) {
  std::vector<Expr> out;
  out.reserve(exprs.size());
  for (const Expr& e : exprs) out.push_back(e.clone());
  return out;
}

// The physical build carries the blanked expressions; the finished tokenizer
// must carry the caller's, since later analyses read a terminal's language
// from them.
Result<void> restore_caller_exprs(lexer::RestoreResult restored) {
  if (restored) return {};
  return std::unexpected(
      protected_component_error(fmt::format("terminal expression restoration failed: {}", restored.error())));
}

std::string terminal_list(const GrammarDef& grammar, const std::set<uint32_t>& ids) {
  std::string out;
  for (uint32_t id : ids) {
    if (!out.empty()) out += ",";
    out += fmt::format("{}:{}", id, grammar.terminal_display_name(id));
  }
  return "[" + out + "]";
}

}  // namespace

Result<std::optional<Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const GrammarDef& grammar, std::span<const Expr> exprs, bool preserve_coordinates) {
  std::set<uint32_t> giants;
  for (uint32_t i = 0; i < exprs.size(); ++i) {
    if (lexer::expression_contains_large_bounded_repeat(exprs[i])) giants.insert(i);
  }
  const bool probe_only = !preserve_coordinates && giants.empty();
  // With giants and no coordinates to keep, a candidate must also really
  // build its oracle: a giant the oracle cannot serve goes to the repeat
  // runtimes instead.
  std::set<uint32_t> bounded;
  for (uint32_t i = 0; i < exprs.size(); ++i) {
    if (!lexer::expression_may_support_bounded_code_residual_runtime(exprs[i])) continue;
    if (!preserve_coordinates && !giants.empty() &&
        !lexer::expression_supports_bounded_code_residual_runtime(exprs[i])) {
      continue;
    }
    bounded.insert(i);
  }
  if (giants.empty() && bounded.empty()) return std::optional<Tokenizer>();
  const bool some_giant_unbounded = std::any_of(
      giants.begin(), giants.end(), [&](uint32_t g) { return !bounded.contains(g); });
  if (!giants.empty() && some_giant_unbounded) {
    if (auto t = lexer::build_virtual_unit_repeat_tokenizer(exprs)) {
      if (summary_profile()) {
        util::ProfileLine("dynamic_tokenizer")
            .kv("path", "virtual_unit_repeat")
            .kv("states", t->num_states())
            .emit();
      }
      return std::optional<Tokenizer>(std::move(*t));
    }
  }

  const bool prefer_general_bounded =
      !bounded.empty() && std::all_of(giants.begin(), giants.end(),
                                      [&](uint32_t g) { return bounded.contains(g); });
  std::vector<UnitRepeatCandidate> unit_candidates;
  std::vector<std::pair<lexer::VirtualBinaryRepeatIntersectionDescriptor, uint32_t>> descriptors;
  std::set<uint32_t> specialized;
  for (uint32_t i = 0; i < exprs.size(); ++i) {
    if (auto d = lexer::virtual_unit_repeat_descriptor(exprs[i]); d && d->max > 4095) {
      unit_candidates.push_back({d->bytes, d->min, i, d->max});
    }
    auto d = lexer::virtual_binary_bounded_repeat_intersection_descriptor(exprs[i]);
    if (!d) d = lexer::virtual_large_bounded_repeat_descriptor(exprs[i]);
    if (d) {
      descriptors.emplace_back(std::move(*d), i);
      specialized.insert(i);
    }
  }
  const bool all_giants_specialized = std::all_of(
      giants.begin(), giants.end(), [&](uint32_t g) { return specialized.contains(g); });
  if (util::switches::profile_dynamic_virtual_selection()) {
    util::ProfileLine("dynamic_virtual_selection")
        .kv("preserve_coordinates", preserve_coordinates)
        .kv("giants", terminal_list(grammar, giants))
        .kv("bounded", terminal_list(grammar, bounded))
        .kv("specialized", terminal_list(grammar, specialized))
        .kv("prefer_general_bounded", prefer_general_bounded)
        .kv("all_giants_specialized", all_giants_specialized)
        .emit();
  }

  if (!prefer_general_bounded && !giants.empty() && all_giants_specialized) {
    if (descriptors.empty()) {
      return std::unexpected(
          protected_component_error("virtual candidate set unexpectedly became empty"));
    }
    Tokenizer t = physical_tokenizer(grammar, blanked(exprs, specialized));
    bool installed = false;
    std::string path;
    uint64_t bound = 0;
    if (descriptors.size() == 1 && !unit_candidates.empty()) {
      const uint64_t n = t.num_states();
      const UnitRepeatCandidate& c = unit_candidates.front();
      const bool fits = n != UINT32_MAX && c.max <= UINT32_MAX &&
                        n + 1 + c.max <= (uint64_t{1} << 31) && n < (uint64_t{1} << 31) - 1;
      if (fits) {
        installed = install_virtual_unit_repeat_component(t, c);
        path = "hybrid_virtual_unit_repeat";
        bound = c.max;
      } else if (auto d = lexer::virtual_large_bounded_repeat_descriptor(exprs[c.terminal])) {
        bound = std::max(d->left.max, d->right.max);
        const std::pair<lexer::VirtualBinaryRepeatIntersectionDescriptor, uint32_t> one[] = {
            {std::move(*d), c.terminal}};
        installed = install_virtual_binary_repeat_intersection_components(t, one);
        path = "hybrid_virtual_bounded_repeat";
      }
    } else {
      for (const auto& [d, id] : descriptors) bound = std::max<uint64_t>({bound, d.left.max, d.right.max});
      installed = install_virtual_binary_repeat_intersection_components(t, descriptors);
      path = "hybrid_virtual_repeat_components";
    }
    if (installed) {
      if (auto r = restore_caller_exprs(lexer::restore_terminal_exprs(t, cloned(exprs))); !r) {
        return std::unexpected(r.error());
      }
      if (summary_profile()) {
        util::ProfileLine("dynamic_tokenizer")
            .kv("path", path)
            .kv("physical_states", t.num_states())
            .kv("bound", bound)
            .emit();
      }
      return std::optional<Tokenizer>(std::move(t));
    }
  }

  // General residual path: blank the selected terminals and install them as
  // residual components.
  const std::set<uint32_t>& selected = (!prefer_general_bounded && !giants.empty()) ? giants : bounded;
  std::vector<std::pair<Expr, uint32_t>> components;
  for (uint32_t id : selected) components.emplace_back(exprs[id].clone(), id);
  const std::vector<Expr> physical_exprs = blanked(exprs, selected);
  bool installed = false;
  std::optional<Tokenizer> built;
  if (!preserve_coordinates && (prefer_general_bounded || giants.empty())) {
    // The oracles are prepared while the physical lexer is built.
    std::optional<std::vector<lexer::PreparedVirtualResidualComponent>> prepared;
    tbb::parallel_invoke([&] { built.emplace(physical_tokenizer(grammar, physical_exprs)); },
                         [&] { prepared = lexer::prepare_virtual_residual_components(components); });
    if (auto r = restore_caller_exprs(lexer::restore_terminal_exprs_without_virtual_runtime(*built, cloned(exprs)));
        !r) {
      return std::unexpected(r.error());
    }
    if (prepared) installed = lexer::install_prepared_virtual_residual_components(*built, std::move(*prepared));
  } else {
    built.emplace(physical_tokenizer(grammar, physical_exprs));
    if (auto r = restore_caller_exprs(lexer::restore_terminal_exprs_without_virtual_runtime(*built, cloned(exprs)));
        !r) {
      return std::unexpected(r.error());
    }
    installed = preserve_coordinates
                    ? lexer::install_virtual_residual_components_preserving_oracle_coordinates(*built, components)
                    : lexer::install_virtual_residual_components(*built, components);
  }
  Tokenizer& t = *built;
  if (installed) {
    if (summary_profile()) {
      util::ProfileLine("dynamic_tokenizer")
          .kv("path", "hybrid_virtual_residuals")
          .kv("physical_states", t.num_states())
          .kv("components", selected.size())
          .emit();
    }
    return std::optional<Tokenizer>(std::move(t));
  }
  if (probe_only) {
    if (summary_profile()) {
      util::ProfileLine("dynamic_tokenizer")
          .kv("path", "bounded_code_probe_rejected")
          .kv("fallback", "ordinary")
          .emit();
    }
    return std::optional<Tokenizer>();
  }
  return std::unexpected(protected_component_error("general residual component installation failed"));
}

}  // namespace zorvane::compiler

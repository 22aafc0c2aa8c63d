#include "zorvane/parser_dwa/templates/native/compile_selected.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::templates::native {

namespace {

// Set once by its owner (program or error text), read after the join.
struct Cell {
  std::optional<std::variant<ErasedProgram, std::string>> value;
};

struct Row {
  std::vector<uint32_t> terminals;
  std::shared_ptr<const TerminalCharacterization> characterization;
  std::shared_ptr<Cell> cell;
};

struct Entry {
  std::shared_ptr<const TerminalCharacterization> characterization;
  std::shared_ptr<Cell> cell;
};

}  // namespace

std::expected<CompiledSelection<void>, NativeCompileError> compile_selected_erased(const NativeTableIndex& index,
                                                                                   const ErasedCompile& compile) {
  const std::vector<std::vector<uint32_t>> groups = index.action_groups();
  const bool validate_all = compiler_template_validation_enabled();
  const bool validate_quotient = validate_all || util::switches::validate_characterization_quotient();
  const bool validate_signatures = validate_all || util::switches::validate_sparse_action_signatures();

  std::mutex interner_lock;
  std::map<uint64_t, std::vector<Entry>> interner;  // fingerprint -> entries
  std::vector<std::expected<Row, NativeCompileError>> rows(groups.size(), std::unexpected(NativeCompileError{}));

  auto one_group = [&](size_t g) -> std::expected<Row, NativeCompileError> {
    const std::vector<uint32_t>& group = groups[g];
    const uint32_t first = group.front();
    if (validate_signatures) {
      for (uint32_t t : group) index.validate_sparse_signature(t);
    }
    auto c = index.characterize_terminal(first);
    if (!c) return std::unexpected(NativeCompileError{first, std::move(c.error())});
    if (validate_quotient) {
      for (size_t i = 1; i < group.size(); ++i) {
        auto other = index.characterize_terminal(group[i]);
        if (!other) return std::unexpected(NativeCompileError{group[i], std::move(other.error())});
        if (!(*other == *c)) {
          invariant::fail_internal_invariant(fmt::format("native action quotient member terminal {}", group[i]));
        }
      }
    }
    const uint64_t fingerprint = characterize::characterization_fingerprint(*c);
    std::shared_ptr<const TerminalCharacterization> shared;
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard lock(interner_lock);
      std::vector<Entry>& bucket = interner[fingerprint];
      for (const Entry& e : bucket) {
        if (*e.characterization == *c) {
          return Row{group, e.characterization, e.cell};
        }
      }
      shared = std::make_shared<const TerminalCharacterization>(std::move(*c));
      cell = std::make_shared<Cell>();
      bucket.push_back({shared, cell});
    }
    auto compiled = compile(*shared);
    if (cell->value) invariant::fail_internal_invariant("one compiler owner per exact key");
    if (compiled) {
      cell->value.emplace(std::in_place_index<0>, std::move(*compiled));
    } else {
      cell->value.emplace(std::in_place_index<1>, std::move(compiled.error()));
    }
    return Row{group, shared, cell};
  };

  if (program::parallel()) {
    tbb::parallel_for(size_t{0}, groups.size(), [&](size_t g) { rows[g] = one_group(g); });
  } else {
    for (size_t g = 0; g < groups.size(); ++g) rows[g] = one_group(g);
  }

  std::optional<NativeCompileError> first_error;
  auto consider = [&](NativeCompileError e) {
    if (!first_error || e.terminal < first_error->terminal) first_error = std::move(e);
  };
  for (const auto& r : rows) {
    if (!r) {
      consider(r.error());
      continue;
    }
    if (!r->cell->value) invariant::fail_internal_invariant("owner completed before join");
    if (r->cell->value->index() == 1) consider({r->terminals.front(), std::get<1>(*r->cell->value)});
  }
  if (first_error) return std::unexpected(std::move(*first_error));

  if (validate_quotient) {
    const glr::GLRTable& table = index.table();
    auto reference = characterize::try_characterize_selected_terminals_for_terminal_count(table, table.num_terminals,
                                                                                          index.selected());
    if (!reference) return std::unexpected(NativeCompileError{0, std::move(reference.error())});
    for (const auto& r : rows) {
      for (uint32_t t : r->terminals) {
        auto it = reference->find(t);
        if (it == reference->end() || !(it->second == *r->characterization)) {
          invariant::fail_internal_invariant(
              fmt::format("native characterization differs from established relation for terminal {}", t));
        }
      }
    }
  }

  CompiledSelection<void> out;
  std::map<const Cell*, size_t> group_of_cell;
  for (const auto& r : rows) {
    auto [it, fresh] = group_of_cell.try_emplace(r->cell.get(), out.groups.size());
    if (fresh) {
      if (!r->cell->value) invariant::fail_internal_invariant("joined owner");
      if (r->cell->value->index() != 0) {
        invariant::fail_internal_invariant("internal error: entered unreachable code: failures handled above");
      }
      out.groups.push_back({r->terminals, std::get<0>(*r->cell->value)});
    } else {
      auto& terminals = out.groups[it->second].terminals;
      terminals.insert(terminals.end(), r->terminals.begin(), r->terminals.end());
    }
  }
  for (auto& g : out.groups) std::sort(g.terminals.begin(), g.terminals.end());
  std::sort(out.groups.begin(), out.groups.end(),
            [](const auto& a, const auto& b) { return a.terminals.front() < b.terminals.front(); });
  out.action_groups = groups.size();
  out.characterization_groups = out.groups.size();
  return out;
}

}  // namespace zorvane::parser_dwa::templates::native

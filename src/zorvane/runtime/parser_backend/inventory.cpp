#include "zorvane/runtime/parser_backend/inventory.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using parser_dwa::templates::admissibility::ValidatedTemplate;

constexpr const char* kInventoryCoverage = "terminal template inventory must cover the complete terminal domain";

Error compilation(std::string message) { return Error(ErrorKind::Compilation, std::move(message)); }

lexer::BitSet mask_of(uint64_t len, std::span<const uint32_t> members) { return lexer::BitSet::from_sparse_u32(len, members); }

}  // namespace

std::expected<Program, std::string> Program::prepare(artifact::SharedCommitTemplateDfas record, uint32_t alphabet) {
  auto validated = ValidatedTemplate::create(*record);
  if (!validated) return std::unexpected(validated.error());
  if (auto ok = validated->validate_alphabet(alphabet); !ok) return std::unexpected(ok.error());
  auto domain = TemplateDomain::from_validated(*validated);
  if (!domain) return std::unexpected(domain.error());
  return Program{std::move(record), std::make_shared<const TemplateDomain>(std::move(*domain))};
}

Result<Inventory> inventory(std::vector<CompiledGroup> groups, uint32_t terminal_count) {
  for (const CompiledGroup& g : groups) {
    ZORVANE_CHECK(!g.terminals.empty() && g.program, compilation(kInventoryCoverage));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const CompiledGroup& a, const CompiledGroup& b) { return a.terminals[0] < b.terminals[0]; });
  Inventory inv;
  inv.templates.resize(terminal_count);
  inv.domains.resize(terminal_count);
  for (const CompiledGroup& g : groups) {
    for (size_t i = 0; i < g.terminals.size(); ++i) {
      const uint32_t t = g.terminals[i];
      ZORVANE_CHECK(i == 0 || g.terminals[i - 1] < t, compilation(kInventoryCoverage));
      ZORVANE_CHECK(t < terminal_count && !inv.domains[t], compilation(kInventoryCoverage));
      inv.templates[t] = g.program->templ;
      inv.domains[t] = g.program->domain;
    }
    inv.groups.push_back(DomainGroup{g.terminals, g.program->domain});
  }
  for (const SharedTemplateDomain& d : inv.domains) ZORVANE_CHECK(d != nullptr, compilation(kInventoryCoverage));
  return inv;
}

Result<Inventory> shared_inventory(std::span<const artifact::SharedCommitTemplateDfas> records, uint32_t alphabet) {
  // Group by record identity in order of first appearance; an absent record
  // is a group of its own.
  std::vector<std::vector<uint32_t>> members;
  std::map<const artifact::CommitTemplateDfas*, size_t> by_record;
  for (uint32_t t = 0; t < records.size(); ++t) {
    if (!records[t]) {
      members.push_back({t});
      continue;
    }
    auto [it, fresh] = by_record.emplace(records[t].get(), members.size());
    if (fresh) members.emplace_back();
    members[it->second].push_back(t);
  }
  // Prepared in group order: the first failing group is the one reported,
  // whatever the scheduling would be.
  std::vector<CompiledGroup> groups;
  groups.reserve(members.size());
  for (auto& terminals : members) {
    const auto& record = records[terminals[0]];
    ZORVANE_CHECK(record != nullptr, compilation(fmt::format("missing template for terminal {}", terminals[0])));
    auto program = Program::prepare(record, alphabet);
    if (!program) return std::unexpected(compilation(program.error()));
    groups.push_back(CompiledGroup{std::move(terminals), std::make_shared<const Program>(std::move(*program))});
  }
  return inventory(std::move(groups), static_cast<uint32_t>(records.size()));
}

AssembledParser assemble(uint32_t state_count, uint32_t terminal_count, std::set<uint32_t> skip_terminals,
                         Inventory inventory, Program completion) {
  auto [possible, unconditional] = grouped_top_rows(state_count, terminal_count, inventory.groups, *completion.domain);
  auto parser = std::make_shared<TemplateParser>();
  parser->state_count = state_count;
  parser->terminal_count = terminal_count;
  parser->skip_terminals = std::move(skip_terminals);
  parser->completion_template = std::move(completion.templ);
  parser->completion = std::move(completion.domain);
  parser->domains = std::move(inventory.domains);
  parser->possible = std::move(possible);
  parser->unconditional = std::move(unconditional);
  parser->profile = util::switches::profile_template_backend();
  return AssembledParser{std::move(parser), std::move(inventory.templates)};
}

void apply_certificate(lexer::BitSet& possible, lexer::BitSet& unconditional, std::span<const uint64_t> mask,
                       TopAdmission outcome) {
  auto p = possible.words_mut();
  auto u = unconditional.words_mut();
  for (size_t i = 0; i < mask.size(); ++i) {
    const uint64_t m = mask[i];
    if (m == 0) continue;
    ZORVANE_ASSERT(i < p.size() && i < u.size(), "certificate word {} outside its row", i);
    switch (outcome) {
      case TopAdmission::Rejected:
        p[i] &= ~m;
        u[i] &= ~m;
        break;
      case TopAdmission::Admitted:
        p[i] |= m;
        u[i] |= m;
        break;
      case TopAdmission::Undecided:
        p[i] |= m;
        u[i] &= ~m;
        break;
    }
  }
}

CertificateRows grouped_top_rows(uint32_t state_count, uint32_t terminal_count, std::span<const DomainGroup> groups,
                                 const TemplateDomain& completion) {
  const uint64_t len = uint64_t{terminal_count} + 1;
  struct Entry {
    lexer::BitSet mask;
    std::pair<TopAdmission, std::vector<std::pair<uint32_t, TopAdmission>>> partition;
  };
  std::vector<Entry> entries;
  entries.reserve(groups.size() + 1);
  for (const DomainGroup& g : groups) entries.push_back({mask_of(len, g.terminals), g.domain->top_admission_partition()});
  const uint32_t end = terminal_count;
  entries.push_back({mask_of(len, std::span(&end, 1)), completion.top_admission_partition()});

  lexer::BitSet p0(len), u0(len);
  for (const Entry& e : entries) apply_certificate(p0, u0, e.mask.words(), e.partition.first);
  std::vector<lexer::BitSet> possible(state_count, p0);
  std::vector<lexer::BitSet> unconditional(state_count, u0);
  for (const Entry& e : entries) {
    for (const auto& [symbol, outcome] : e.partition.second) {
      if (outcome == e.partition.first || symbol >= state_count) continue;
      apply_certificate(possible[symbol], unconditional[symbol], e.mask.words(), outcome);
    }
  }
  return {std::move(possible), std::move(unconditional)};
}

CertificateRows top_certificate_rows(uint32_t state_count, std::span<const SharedTemplateDomain> domains,
                                     const TemplateDomain& completion) {
  std::vector<DomainGroup> groups;
  std::map<const TemplateDomain*, size_t> by_domain;
  for (uint32_t t = 0; t < domains.size(); ++t) {
    auto [it, fresh] = by_domain.emplace(domains[t].get(), groups.size());
    if (fresh) groups.push_back(DomainGroup{{}, domains[t]});
    groups[it->second].terminals.push_back(t);
  }
  return grouped_top_rows(state_count, static_cast<uint32_t>(domains.size()), groups, completion);
}

}  // namespace zorvane::runtime::parser_backend

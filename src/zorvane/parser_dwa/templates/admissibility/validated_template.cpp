#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"

#include <fmt/format.h>

namespace zorvane::parser_dwa::templates::admissibility {

namespace {

std::expected<void, std::string> check_links(const char* name, const artifact::HandOverTable& table,
                                             size_t sources, size_t targets) {
  if (table.size() > sources) {
    return std::unexpected(fmt::format("{} has {} links for {} source states", name, table.size(), sources));
  }
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] && *table[i] >= targets) {
      return std::unexpected(fmt::format("{} at state {} targets missing state {}", name, i, *table[i]));
    }
  }
  return {};
}

}  // namespace

std::expected<ValidatedTemplate, std::string> ValidatedTemplate::create(const artifact::CommitTemplateDfas& t) {
  auto pop = topological_order(t.pop, Phase::Pop);
  if (!pop) return std::unexpected(pop.error());
  auto read = topological_order(t.read, Phase::Read);
  if (!read) return std::unexpected(read.error());
  auto push = topological_order(t.push, Phase::Push);
  if (!push) return std::unexpected(push.error());
  const size_t np = t.pop.states.size(), nr = t.read.states.size(), nu = t.push.states.size();
  if (auto ok = check_links("POP->READ", t.pop_to_read, np, nr); !ok) return std::unexpected(ok.error());
  if (auto ok = check_links("POP->PUSH", t.pop_to_push, np, nu); !ok) return std::unexpected(ok.error());
  if (auto ok = check_links("READ->PUSH", t.read_to_push, nr, nu); !ok) return std::unexpected(ok.error());
  ValidatedTemplate v;
  v.template_ = &t;
  v.pop_order = std::move(pop->order);
  v.read_order = std::move(read->order);
  v.push_order = std::move(push->order);
  for (const auto& m : {pop->max_symbol, read->max_symbol, push->max_symbol}) {
    if (m) v.max_symbol = v.max_symbol ? std::max(*v.max_symbol, *m) : *m;
  }
  return v;
}

std::expected<void, std::string> ValidatedTemplate::validate_alphabet(uint32_t alphabet_size) const {
  if (max_symbol && *max_symbol >= alphabet_size) {
    return std::unexpected(fmt::format("template stack symbol {} outside alphabet {}", *max_symbol, alphabet_size));
  }
  return {};
}

}  // namespace zorvane::parser_dwa::templates::admissibility

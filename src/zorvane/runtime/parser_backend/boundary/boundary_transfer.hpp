// Admission checks for the static boundary road of a composition:
//   certify_bounded_closure     the Entry/Return episodes between parent and
//                               child components nest to a bounded depth;
//   validate_slot_entry_shapes  every late grammar slot of a parent table is
//                               entered by actions the table-free parser
//                               provider reproduces (plain shifts/reductions).
// Pure functions; failures are returned as texts. (The strict-static permit
// and trap of the decode road live with the mask fill, runtime/state.)
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zorvane/runtime/parser_backend/boundary/scoped_subgrammar_link.hpp"

namespace zorvane::glr {
struct GLRTable;
}

namespace zorvane::runtime::parser_backend::boundary::boundary_transfer {

struct BoundedClosure {
  uint32_t control_closure_depth = 0;  // 2 x link_nesting_depth
  uint32_t link_nesting_depth = 0;
  bool operator==(const BoundedClosure&) const = default;
};

// The longest chain of links over every component (0 and every linked one).
std::expected<BoundedClosure, std::string> certify_bounded_closure(std::span<const ScopedSubgrammarLink> links);

// Terminals whose every action in the table is a plain shift or reduction
// (and that no forwarded shift names).
std::set<uint32_t> valid_slot_entry_terminals(const glr::GLRTable& table);

// Reports the first slot (ascending) and within it the first state whose
// entry action the provider cannot reproduce.
std::expected<void, std::string> validate_slot_entry_shapes(const glr::GLRTable& table,
                                                            const std::set<uint32_t>& slot_terminals);

}  // namespace zorvane::runtime::parser_backend::boundary::boundary_transfer

// Instances of the leveled GSS for the parser's accumulator and for
// stack-only graphs.
#include "zorvane/glr/gss/leveled_gss.hpp"

#include "zorvane/glr/gss/leveled_gss_query_inl.hpp"

namespace zorvane::glr {

bool VisitedPtrs::insert(const void* p) {
  if (large_) return set_.insert(p).second;
  for (const void* q : small_) {
    if (q == p) return false;
  }
  if (small_.size() < 32) {
    small_.push_back(p);
    return true;
  }
  set_.reserve(64);
  set_.insert(small_.begin(), small_.end());
  set_.insert(p);
  small_.clear();
  small_.shrink_to_fit();
  large_ = true;
  return true;
}

std::string LeveledGSSSummary::debug_string() const {
  return fmt::format(
      "LeveledGSSSummary {{ top_values_count: {}, upperbranch_nodes: {}, interface_nodes: {}, "
      "lower_nodes: {}, lower_general_nodes: {}, lower_segment_nodes: {}, total_unique_nodes: "
      "{}, total_edges: {}, accumulator_instances: {}, max_depth: {} }}",
      top_values_count, upperbranch_nodes, interface_nodes, lower_nodes, lower_general_nodes,
      lower_segment_nodes, total_unique_nodes, total_edges, accumulator_instances, max_depth);
}

#define ZORVANE_GSS_INSTANTIATE(A)                                                          \
  template class LeveledGSS<A>;                                                             \
  template UpperPtr<A> new_branch<A>(UpperChildren<A>, std::optional<A>);                   \
  template UpperPtr<A> new_interface<A>(LowerPtr, A);                                       \
  template UpperPtr<A> try_promote<A>(const UpperPtr<A>&);                                  \
  template UpperPtr<A> merge_upper<A>(const UpperPtr<A>&, const UpperPtr<A>&);              \
  template bool upper_eq<A>(const UpperPtr<A>&, const UpperPtr<A>&);                        \
  template std::vector<uint32_t> upper_children_keys<A>(const Upper<A>&);                   \
  template std::optional<uint32_t> upper_single_child_key<A>(const Upper<A>&);              \
  template std::optional<uint32_t> upper_single_child_key_without_empty<A>(const Upper<A>&);

ZORVANE_GSS_INSTANTIATE(TerminalsDisallowed)
ZORVANE_GSS_INSTANTIATE(Unit)

#define ZORVANE_GSS_INSTANTIATE_MAP(A, B)                         \
  template LeveledGSS<B> LeveledGSS<A>::apply_and_prune<B>(       \
      const std::function<std::optional<B>(const A&)>&) const;    \
  template LeveledGSS<B> LeveledGSS<A>::apply<B>(const std::function<B(const A&)>&) const;

ZORVANE_GSS_INSTANTIATE_MAP(TerminalsDisallowed, TerminalsDisallowed)
ZORVANE_GSS_INSTANTIATE_MAP(TerminalsDisallowed, Unit)
ZORVANE_GSS_INSTANTIATE_MAP(Unit, TerminalsDisallowed)
ZORVANE_GSS_INSTANTIATE_MAP(Unit, Unit)

}  // namespace zorvane::glr

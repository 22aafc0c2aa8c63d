// Pinned sizes of the mask walk's hot records. The walk touches a cell per
// (configuration, byte) and a branch per live parse at every trie depth, so
// their sizes are part of the hot path's memory traffic; a change must be
// deliberate. The asserts live here rather than beside the definitions while
// those headers are being reworked; they move there later.
#include <type_traits>

#include "zorvane/runtime/dynamic_kernel/full_walk_branches.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

// The walk cell: a transition target and its finalizer flag (the tables keep
// it packed in a u64).
static_assert(sizeof(FullWalkCell) == 8);
static_assert(std::is_trivially_copyable_v<FullWalkCell>);

// The walk branch: lexer state, parser node and the inline prune memories.
static_assert(sizeof(FullWalkBranch) == 136);
// The canonical three-branch form of a many-branch state.
static_assert(sizeof(FullWalkSameParserTriple) == 16);
static_assert(std::is_trivially_copyable_v<FullWalkSameParserTriple>);

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel

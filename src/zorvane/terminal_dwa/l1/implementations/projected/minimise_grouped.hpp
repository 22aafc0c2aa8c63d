// Minimisation of a machine whose states fall into closed groups (every edge
// stays in its source's group), such as the projected machine of the
// residual kernel, where every configuration belongs to one terminal group.
// Each group is first reduced alone by a cheap sound method (signatures on
// acyclic groups, the SCC-DAG reduction, or a local seeded run), then the
// quotient over all group classes is minimised exactly by `minimize_seeded`,
// which also merges equal states of different groups. The partition equals
// that of `minimize_seeded` without seeds on the whole machine (class ids
// may differ); the local passes only shrink the final pass's input.
//
// A group id must cover every state and no edge may leave its group;
// breaking that is an internal invariant failure. Runs on the calling
// thread; the switches are read per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_seeded.hpp"

namespace zorvane::terminal_dwa::l1::projected {

// One group's machine in compressed rows: the edges of local state i are
// edges[offsets[i] .. offsets[i + 1]), self-loops included.
struct FlatLocalTransitions {
  std::vector<uint32_t> offsets;
  std::vector<ProjectedEdge> edges;
};

struct SccDagReduction {
  std::vector<uint32_t> classes;          // class per local state
  std::vector<uint32_t> representatives;  // one local state per class
  size_t cyclic_sccs = 0;                 // components of two or more states
  size_t cyclic_states = 0;
};

struct GroupedMinimized {
  Minimized minimized;  // pops: every seeded run's
  size_t grouped_local_states = 0;
  size_t grouped_local_rounds = 0;
  double grouped_local_ms = 0;
  double grouped_local_max_group_ms = 0;
  double grouped_global_ms = 0;
  size_t dag_groups = 0;
  size_t dag_states = 0;
  size_t hopcroft_groups = 0;
  size_t hopcroft_states = 0;
};

GroupedMinimized minimize_grouped(const ProjectedEdges& edges, std::span<const uint32_t> groups,
                                  std::span<const uint8_t> alphabet);

// Sound reduction of one machine: acyclic parts by exact signatures, cyclic
// components by local refinement against their already-final successors.
// Classes of a cyclic component are never merged with earlier classes.
SccDagReduction minimize_scc_dag(const FlatLocalTransitions& machine);

}  // namespace zorvane::terminal_dwa::l1::projected

// Minimisation of acyclic DWAs by height.
//
// Every word keeps its weight. States get a domain (by default the potential:
// the pairs some accepting path from the state keeps, after transition
// weights are pushed onto their targets' potentials; in path-conditioned
// mode the forward domain: the union of the incoming weights). States of one
// height whose behaviour agrees on the intersection of their domains, and
// whose common labels lead to the same target classes, are merged; heights
// are treated from the sinks upwards so every target has its class first.
//
// Entry points never fail: an empty or cyclic DWA comes back as it came.
// Small automata (at most 192 states, at most 64 states per height above 0)
// take a direct path without pushing or the hybrid colouring.
//
// Runs on the calling thread; the environment switches are read on every
// call (see minimize.cpp).
#pragma once

#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata {

// Minimises a copy; the borrowed DWA is not changed.
DWA minimize(const DWA& dwa);
DWA minimize_owned(DWA dwa);
DWA minimize_owned_path_conditioned(DWA dwa);
DWA minimize_owned_with_pointwise_class_order(DWA dwa, bool pointwise_class_order);
// Without the emptiness and acyclicity test.
DWA minimize_acyclic_owned(DWA dwa);
DWA minimize_acyclic_owned_impl(DWA dwa, bool pointwise_class_order, bool path_conditioned);

}  // namespace zorvane::weighted_automata

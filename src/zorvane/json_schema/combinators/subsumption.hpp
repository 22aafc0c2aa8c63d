// Schema subsumption and anyOf branch pruning: before an anyOf of object
// branches is lowered, a branch whose values another branch already
// accepts is removed (`Lowerer::drop_subsumed_open_object_any_of_branches`
// and its compatibility-mode twin, declared with the `Lowerer`).
//
// Subsumption (A subsumes B: the grammar of A accepts every text the grammar
// of B accepts) is a conservative proof over the schema tree: true is a
// proof, false only means "not proven", and pruning keeps every branch it
// cannot prove covered. Because an object's declared members are written in
// declared order, A's declared properties must lead B's, in the same order.
//
// Recursion through references closes on a visited pair of subsumption keys
// only after the proof has stepped into a property value (a strictly smaller
// part of the instance); a pair met again without such a step proves
// nothing. Each question has a work budget and a depth bound, and one
// pruning a budget for all its questions; running out answers "not proven".
//
// Thread-safety: like the `Lowerer`, one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

// The state shared by the recursive calls of one subsumption question.
struct SubsumptionVisit {
  // (key of A, key of B) of the open questions, with the number of property
  // steps taken when each was opened.
  std::map<std::pair<std::string, std::string>, size_t> pairs;
  size_t property_steps = 0;  // property values entered on the current path
  size_t depth = 0;           // nested questions on the current path
  size_t work = 0;            // questions asked so far
  size_t work_limit = 10000;  // questions allowed before "not proven"
};

// Nested questions allowed on one path.
inline constexpr size_t kMaxSubsumptionDepth = 64;
// Questions one pruning of an anyOf may ask in all (its n * (n - 1) pair
// questions share them); past it every branch left undecided is kept.
inline constexpr size_t kMaxPruningWork = 200000;

}  // namespace zorvane::json_schema

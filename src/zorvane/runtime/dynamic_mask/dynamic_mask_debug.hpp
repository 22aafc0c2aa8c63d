// Debug forms of the dynamic-mask vocabulary's records: the type name, then
// each field's name and value in declared order ("Name { field: value }");
// a tagged union prints its variant ("Exact(3)", "Probation"); optional
// values print as Some(..) or None, lists as [..], tuples as (..), and hash
// maps as {key: value} in ascending key order so the text never depends on
// hash iteration. A guarded value prints as "Mutex { data: .. }", taking its
// lock for the time of the print (one lock at a time).
#pragma once

#include <string>

#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime {

std::string debug(const DynamicMaskVocab& v);
std::string debug(const DynamicMaskTrie& t);
std::string debug(const DynamicMaskAliasStore& s);
std::string debug(const DynamicMaskVocabSource& s);
std::string debug(const DynamicBoundedObservationSets& s);
std::string debug(const VirtualZeroMinUnitRepeatMaskProjection& p);
std::string debug(const DynamicMaskLexerStateKey& k);
std::string debug(const DynamicMaskCachePayload& p);
std::string debug(const DynamicMaskCacheEntry& e);
std::string debug(const DynamicMaskCache& c);
std::string debug(const DynamicDenseSubset16& t);
std::string debug(const DynamicLazyUnionCache& c);
std::string debug(const DynamicMaskSliceTrie& s);
std::string debug(const FastTokenizerTransitions& t);

}  // namespace zorvane::runtime

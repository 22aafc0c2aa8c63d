// The vocabulary partition of a grammar: token ids grouped into classes that
// the grammar cannot tell apart, so that a mask can be computed once per
// class (on its representative) and expanded to every member.
//
// Two ways there. A grammar whose whole language is one literal of at most
// 64 bytes takes a shortcut: a token matters only through the substring of
// the literal it spells, so every such substring is a class and all other
// tokens share one. Every other grammar is prepared, tokenized (see
// compile_context.hpp) and analysed, and a partition builder groups the
// tokens by their behaviour from every tokenizer state: the terminal DWA
// families' vocabulary maps (compact), or the dedicated builder.
//
// The dedicated builder (per-character-type sub-vocabularies with projected
// equivalences) is not part of this build; the strategy that selects it
// runs the compact builder, which gives a partition at least as fine.
//
// Result: a ManyToOneIdMap over token ids. The shortcut leaves
// `original_to_internal` empty and fills only member lists and
// representatives; consumers derive token-to-class from the member lists.
// Every vocabulary token belongs to exactly one class.
//
// Errors: those of the grammar preparation (GrammarParse/Compilation).
// Invariant stops and resource-limit unwinds pass through (the public entry
// catches them). Profile lines under ZORVANE_PROFILE_COMPILE_SUMMARY.
// Threads: the general path runs on the compile pool; its two front lanes
// are one fork-join there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler::vocab_partition {

// 0 automatic, 1 compact, 2 dedicated; larger values behave as dedicated.
enum class VocabPartitionStrategy : uint8_t { Automatic = 0, Compact = 1, Dedicated = 2 };

[[nodiscard]] Result<artifact::ManyToOneIdMap> compile_vocab_partition_owned(grammar::GrammarDef grammar,
                                                                            const vocab::Vocab& vocab,
                                                                            VocabPartitionStrategy strategy);

// The single literal the start symbol derives (at most 64 bytes, every
// nonterminal with one rule, literal terminals only); none otherwise.
std::optional<std::vector<uint8_t>> singleton_literal_language_bytes(const grammar::GrammarDef& grammar);

// The automatic strategy's choice, given ZORVANE_VOCAB_PARTITION_DEDICATED's
// value: unset -> direct mask or topology >= 100000; set -> off for a
// trimmed empty, "0" or "false" (any case), on otherwise.
bool automatic_partition_is_dedicated(const std::optional<std::string>& env, bool direct_mask, uint64_t topology);

}  // namespace zorvane::compiler::vocab_partition

#include "zorvane/runtime/dynamic_mask/dynamic_mask_debug.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::runtime {

// The forms of the inner records, declared ahead of the generic printer so
// that it finds them for standard-library and absl types too.
std::string debug(const DynamicMaskTrieNode& n);
std::string debug(const DynamicMaskTrieEdge& e);
std::string debug(const DynamicMaskTrieWalkEdge& e);
std::string debug(const DynamicMaskTrieFullWalkOp& op);
std::string debug(const PackedDynamicMaskTokenAliases& a);
std::string debug(const DirectRegularTerminalSupport&);
std::string debug(const DirectRegularDynamicFrontierCacheEntry&);
std::string debug(const DynamicSelfLoopProjection&);
std::string debug(const VirtualBinaryRepeatIntersectionMaskProjection&);
std::string debug(const VirtualResidualMaskProjection&);
std::string debug(const DynamicMaskParserPartItem& item);
std::string debug(const MaskValueIndex& index);
std::string debug(const absl::InlinedVector<size_t, 1>& v);
std::string debug(const DynamicLazyUnionMetadata& m);
std::string debug(const DynamicLazyUnionRow& row);
std::string debug(const VocabPartitionDfa& d);
std::string debug(const util::OnceCell<QuotientList>& cell);

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsGuarded : std::false_type {};
template <class T>
struct IsGuarded<Guarded<T>> : std::true_type {};
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
};

template <class T>
void put(std::string& o, const T& v);

template <class It>
void put_list(std::string& o, It begin, It end) {
  o += '[';
  for (It it = begin; it != end; ++it) {
    if (it != begin) o += ", ";
    put(o, *it);
  }
  o += ']';
}

template <class T>
void put(std::string& o, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    o += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    o += fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  } else if constexpr (std::is_same_v<T, U8Set> || std::is_same_v<T, lexer::BitSet>) {
    o += v.debug();
  } else if constexpr (std::is_same_v<T, lexer::Tokenizer>) {
    o += v.debug();
  } else if constexpr (std::is_same_v<T, TerminalProjectedQuotient>) {
    o += "TerminalProjectedQuotient { .. }";
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      o += "Some(";
      put(o, *v);
      o += ')';
    } else {
      o += "None";
    }
  } else if constexpr (IsShared<T>::value) {
    if (v) {
      put(o, *v);
    } else {
      o += "None";
    }
  } else if constexpr (IsGuarded<T>::value) {
    std::lock_guard<std::mutex> lock(const_cast<T&>(v).mutex);
    o += "Mutex { data: ";
    put(o, v.value);
    o += " }";
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    put_list(o, v.begin(), v.end());
  } else if constexpr (IsPair<T>::value) {
    o += '(';
    put(o, v.first);
    o += ", ";
    put(o, v.second);
    o += ')';
  } else if constexpr (IsTuple<T>::value) {
    o += '(';
    std::apply(
        [&](const auto&... parts) {
          size_t i = 0;
          ((o += (i++ ? ", " : ""), put(o, parts)), ...);
        },
        v);
    o += ')';
  } else if constexpr (MapLike<T>) {
    std::vector<const typename T::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    o += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) o += ", ";
      put(o, entries[i]->first);
      o += ": ";
      put(o, entries[i]->second);
    }
    o += '}';
  } else {
    o += debug(v);
  }
}

// "Name { a: 1, b: 2 }", or "Name" without fields.
class Fields {
 public:
  Fields(std::string& o, const char* name) : o_(o) { o_ += name; }
  template <class T>
  Fields& f(const char* name, const T& v) {
    o_ += first_ ? " { " : ", ";
    first_ = false;
    o_ += name;
    o_ += ": ";
    put(o_, v);
    return *this;
  }
  void end() {
    if (!first_) o_ += " }";
  }

 private:
  std::string& o_;
  bool first_ = true;
};

}  // namespace

std::string debug(const DynamicMaskTrie& t) {
  std::string o;
  Fields(o, "DynamicMaskTrie")
      .f("nodes", t.nodes)
      .f("edges", t.edges)
      .f("edge_bytes", t.edge_bytes)
      .f("subtree_tokens", t.subtree_tokens)
      .f("walk_edges", t.walk_edges)
      .f("full_walk_ops", t.full_walk_ops)
      .f("full_walk_op_edges", t.full_walk_op_edges)
      .f("full_walk_edge_op_starts", t.full_walk_edge_op_starts)
      .f("full_walk_root_byte_op_starts", t.full_walk_root_byte_op_starts)
      .f("full_walk_token_nodes", t.full_walk_token_nodes)
      .f("full_walk_max_parent_depth", t.full_walk_max_parent_depth)
      .f("root_layout_classes", t.root_layout_classes)
      .f("root_layout_all_valid_utf8", t.root_layout_all_valid_utf8)
      .end();
  return o;
}

std::string debug(const DynamicMaskTrieNode& n) {
  std::string o;
  Fields(o, "DynamicMaskTrieNode")
      .f("token_id", n.token_id)
      .f("first_child", n.first_child)
      .f("child_len", n.child_len)
      .f("subtree_token_start", n.subtree_token_start)
      .f("subtree_token_end", n.subtree_token_end)
      .f("subtree_bytes", n.subtree_bytes)
      .f("subtree_first_bytes", n.subtree_first_bytes)
      .f("prefix_byte_len", n.prefix_byte_len)
      .f("subtree_max_byte_len", n.subtree_max_byte_len)
      .end();
  return o;
}

std::string debug(const DynamicMaskTrieEdge& e) {
  std::string o;
  Fields(o, "DynamicMaskTrieEdge")
      .f("byte_start", e.byte_start)
      .f("byte_len", e.byte_len)
      .f("child", e.child)
      .end();
  return o;
}

std::string debug(const DynamicMaskTrieWalkEdge& e) {
  std::string o;
  Fields(o, "DynamicMaskTrieWalkEdge")
      .f("byte_start", e.byte_start)
      .f("child", e.child)
      .f("subtree_end", e.subtree_end)
      .f("byte_len", e.byte_len)
      .f("parent_depth", e.parent_depth)
      .end();
  return o;
}

std::string debug(const DynamicMaskTrieFullWalkOp& op) {
  std::string o;
  Fields(o, "DynamicMaskTrieFullWalkOp").f("meta", op.meta).end();
  return o;
}

std::string debug(const PackedDynamicMaskTokenAliases& a) {
  std::string o;
  if (const auto* single = std::get_if<uint32_t>(&a)) {
    o = fmt::format("Single({})", *single);
  } else {
    o = "Many(";
    put(o, std::get<std::vector<uint32_t>>(a));
    o += ')';
  }
  return o;
}

std::string debug(const DynamicMaskAliasStore& s) {
  std::string o;
  if (const auto* ordered = std::get_if<OrderedAliases>(&s)) {
    o = "Ordered(";
    put(o, ordered->lists);
    o += ')';
  } else if (const auto* flat = std::get_if<FlatAliases>(&s)) {
    Fields(o, "Flat").f("offsets", flat->offsets).f("originals", flat->originals).end();
  } else {
    o = "Packed(";
    put(o, std::get<PackedAliases>(s).entries);
    o += ')';
  }
  return o;
}

std::string debug(const DynamicMaskVocabSource& s) {
  std::string o;
  Fields(o, "DynamicMaskVocabSource").f("token_aliases", s.token_aliases).end();
  if (s.trie) o.insert(o.find('{') + 2, "trie: " + s.trie->debug() + ", ");
  return o;
}

std::string debug(const DynamicBoundedObservationSets& s) {
  std::string o;
  Fields(o, "DynamicBoundedObservationSets")
      .f("pool", s.pool)
      .f("horizon16", s.horizon16)
      .f("horizon64", s.horizon64)
      .end();
  return o;
}

std::string debug(const VirtualZeroMinUnitRepeatMaskProjection& p) {
  std::string o;
  Fields(o, "VirtualZeroMinUnitRepeatMaskProjection")
      .f("full_min", p.full_min)
      .f("full_max", p.full_max)
      .f("full_physical_state_count", p.full_physical_state_count)
      .f("mask_state_count", p.mask_state_count)
      .f("deep_lower_state", p.deep_lower_state)
      .f("lower_start", p.lower_start)
      .f("lower_offset", p.lower_offset)
      .f("interior_state", p.interior_state)
      .f("upper_start", p.upper_start)
      .f("upper_offset", p.upper_offset)
      .end();
  return o;
}

std::string debug(const DirectRegularTerminalSupport&) { return "DirectRegularTerminalSupport"; }
std::string debug(const DirectRegularDynamicFrontierCacheEntry&) {
  return "DirectRegularDynamicFrontierCacheEntry";
}
std::string debug(const DynamicSelfLoopProjection&) { return "DynamicSelfLoopProjection"; }
std::string debug(const VirtualBinaryRepeatIntersectionMaskProjection&) {
  return "VirtualBinaryRepeatIntersectionMaskProjection";
}
std::string debug(const VirtualResidualMaskProjection&) { return "VirtualResidualMaskProjection"; }

std::string debug(const DynamicMaskLexerStateKey& k) {
  std::string o;
  std::visit(
      [&](const auto& key) {
        using K = std::decay_t<decltype(key)>;
        if constexpr (std::is_same_v<K, ExactLexerKey>) {
          o = fmt::format("Exact({})", key.state);
        } else if constexpr (std::is_same_v<K, RecursiveExactLexerKey>) {
          o = fmt::format("RecursiveExact({})", key.state);
        } else if constexpr (std::is_same_v<K, MaskProjectionLexerKey>) {
          Fields(o, "MaskProjection").f("state", key.state).f("initial", key.initial).end();
        } else if constexpr (std::is_same_v<K, TerminalObservationLexerKey>) {
          Fields(o, "TerminalObservation")
              .f("terminal", key.terminal)
              .f("class", key.class_)
              .f("initial", key.initial)
              .end();
        } else {
          Fields(o, "VirtualDenseProjection")
              .f("runtime", key.runtime)
              .f("state", key.state)
              .f("initial", key.initial)
              .end();
        }
      },
      k);
  return o;
}

std::string debug(const DynamicMaskParserPartItem& item) {
  std::string o;
  o += '(';
  put(o, item.words);
  o += ", ";
  put(o, item.disallowed);
  o += ')';
  return o;
}

std::string debug(const DynamicMaskCachePayload& p) {
  std::string o;
  if (std::holds_alternative<ProbationPayload>(p)) {
    o = "Probation";
  } else if (const auto* d = std::get_if<DensePayload>(&p)) {
    o = "Dense(";
    put(o, d->words);
    o += ')';
  } else if (const auto* z = std::get_if<SparseZeroPayload>(&p)) {
    o = "SparseZero(";
    put(o, z->pairs);
    o += ')';
  } else {
    o = "SparseAllOriginal(";
    put(o, std::get<SparseAllOriginalPayload>(p).pairs);
    o += ')';
  }
  return o;
}

std::string debug(const DynamicMaskCacheEntry& e) {
  std::string o;
  std::optional<std::shared_ptr<const DynamicMaskCachePayload>> mask;
  if (e.mask) mask = e.mask;
  Fields(o, "DynamicMaskCacheEntry").f("hash", e.hash).f("state", e.state).f("mask", mask).end();
  return o;
}

std::string debug(const MaskValueIndex& index) { return fmt::format("MaskValueIndex {{ len: {} }}", index.size()); }

std::string debug(const DynamicMaskCache& c) {
  std::string o;
  Fields(o, "DynamicMaskCache")
      .f("entry_cap", c.entry_cap)
      .f("entries", c.entries)
      .f("by_hash", c.by_hash)
      .f("next_slot", c.next_slot)
      .f("values", c.values)
      .end();
  return o;
}

std::string debug(const absl::InlinedVector<size_t, 1>& v) {
  std::string o;
  put_list(o, v.begin(), v.end());
  return o;
}

std::string debug(const DynamicDenseSubset16& t) {
  std::string o;
  Fields(o, "DynamicDenseSubset16")
      .f("root_state", t.root_state)
      .f("base_state_count", t.base_state_count)
      .f("rows", t.rows)
      .f("finalizer_code", t.finalizer_code)
      .f("single_finalizer_continues", t.single_finalizer_continues)
      .f("matched", t.matched)
      .f("futures", t.futures)
      .f("subsets", t.subsets)
      .end();
  return o;
}

std::string debug(const DynamicLazyUnionMetadata& m) {
  std::string o;
  Fields(o, "DynamicLazyUnionMetadata")
      .f("finalizer_code", m.finalizer_code)
      .f("single_finalizer_continues", m.single_finalizer_continues)
      .f("matched", m.matched)
      .f("futures", m.futures)
      .end();
  return o;
}

std::string debug(const DynamicLazyUnionRow& row) {
  std::string o;
  if (const auto* dense = std::get_if<0>(&row)) {
    o = "Dense(";
    put(o, *dense);
  } else {
    o = "Sparse(";
    put(o, std::get<1>(row));
  }
  o += ')';
  return o;
}

std::string debug(const DynamicLazyUnionCache& c) {
  std::string o;
  Fields(o, "DynamicLazyUnionCache")
      .f("base_state_count", c.base_state_count)
      .f("base_rows", c.base_rows)
      .f("state_by_pair", c.state_by_pair)
      .f("state_by_union_pair", c.state_by_union_pair)
      .f("state_by_subset", c.state_by_subset)
      .f("subsets", c.subsets)
      .f("rows", c.rows)
      .f("metadata", c.metadata)
      .f("dense_output_hints", c.dense_output_hints)
      .end();
  return o;
}

std::string debug(const VocabPartitionDfa& d) { return d.debug(); }

std::string debug(const DynamicMaskSliceTrie& s) {
  std::string o;
  std::optional<U8Set> first;
  Fields(o, "DynamicMaskSliceTrie")
      .f("cache_id", s.cache_id)
      .f("dfa", s.dfa)
      .f("trie", s.trie)
      .f("full_walk_token_markers", s.full_walk_token_markers)
      .f("subtree_original_token_offsets", s.subtree_original_token_offsets)
      .f("subtree_original_tokens", s.subtree_original_tokens)
      .f("slice_original_token_words", s.slice_original_token_words)
      .f("slice_token_bytes", s.slice_token_bytes)
      .f("slice_max_token_byte_len", s.slice_max_token_byte_len)
      .f("first_bytes", s.first_bytes())
      .end();
  return o;
}

std::string debug(const FastTokenizerTransitions& t) {
  std::string o;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Flat16Transitions> || std::is_same_v<V, Flat32Transitions>) {
          Fields(o, std::is_same_v<V, Flat16Transitions> ? "Flat16" : "Flat32")
              .f("transitions", v.transitions)
              .f("finalizer_code", v.finalizer_code)
              .f("single_finalizer_continues", v.single_finalizer_continues)
              .end();
        } else if constexpr (std::is_same_v<V, DenseTransitions>) {
          o += "Dense(";
          put(o, v.rows);
          o += ')';
        } else if constexpr (std::is_same_v<V, FlatU32Transitions>) {
          o += "Flat(";
          put(o, v.transitions);
          o += ')';
        } else if constexpr (std::is_same_v<V, FallbackTransitions>) {
          o += fmt::format("Fallback({})", v.state_count);
        } else {
          Fields(o, "Hybrid").f("state_to_dense_row", v.state_to_dense_row).f("dense_rows", v.dense_rows).end();
        }
      },
      t.repr());
  return o;
}

std::string debug(const util::OnceCell<QuotientList>& cell) {
  std::string o;
  if (const auto* v = cell.get()) {
    o = "OnceCell(";
    put(o, *v);
    o += ')';
  } else {
    o = "OnceCell(<uninit>)";
  }
  return o;
}

std::string debug(const DynamicMaskVocab& v) {
  std::string o;
  Fields(o, "DynamicMaskVocab")
      .f("trie", v.trie)
      .f("token_aliases", v.token_aliases)
      .f("canonical_original_token_offsets", v.canonical_original_token_offsets)
      .f("canonical_original_tokens", v.canonical_original_tokens)
      .f("canonical_original_word_offsets", v.canonical_original_word_offsets)
      .f("canonical_original_word_masks", v.canonical_original_word_masks)
      .f("node_token_markers", v.node_token_markers)
      .f("full_walk_token_markers", v.full_walk_token_markers)
      .f("subtree_original_token_offsets", v.subtree_original_token_offsets)
      .f("subtree_original_tokens", v.subtree_original_tokens)
      .f("all_original_token_words", v.all_original_token_words)
      .f("qlp_slice_leftovers", v.qlp_slice_leftovers)
      .f("qlp_master_admitted_words", v.qlp_master_admitted_words)
      .f("qlp_master_residual_ops", v.qlp_master_residual_ops)
      .f("qlp_master_max_safe_chars", v.qlp_master_max_safe_chars)
      .f("prepared_master_prover_row_ids", v.prepared_master_prover_row_ids)
      .f("prepared_master_prover_offsets", v.prepared_master_prover_offsets)
      .f("prepared_master_prover_terminals", v.prepared_master_prover_terminals)
      .f("prepared_master_coverage_row_ids", v.prepared_master_coverage_row_ids)
      .f("prepared_master_coverage_offsets", v.prepared_master_coverage_offsets)
      .f("prepared_master_coverage_terminals", v.prepared_master_coverage_terminals)
      .f("prepared_safe_plus_complete_terminals", v.prepared_safe_plus_complete_terminals)
      .f("prepared_safe_radius_row_ids", v.prepared_safe_radius_row_ids)
      .f("prepared_safe_radius_offsets", v.prepared_safe_radius_offsets)
      .f("prepared_safe_radius_entries", v.prepared_safe_radius_entries)
      .f("pending_source", v.pending_source)
      .f("initialized", v.initialized)
      .f("grammar_quotiented", v.grammar_quotiented)
      .f("source_vocab_digest", v.source_vocab_digest)
      .f("mask_cache", v.mask_cache)
      .f("dense_subset16_cache", v.dense_subset16_cache)
      .f("lazy_union_cache", v.lazy_union_cache)
      .f("direct_regular_frontier_cache", v.direct_regular_frontier_cache)
      .f("direct_regular_wide_frontier_index_cache", v.direct_regular_wide_frontier_index_cache)
      .f("direct_regular_terminal_support", v.direct_regular_terminal_support)
      .f("self_loop_projections", v.self_loop_projections)
      .f("projection_by_source", v.projection_by_source)
      .f("projection_alias_vocab", v.projection_alias_vocab)
      .f("projection_alias_h64", v.projection_alias_h64)
      .f("bounded_observation_sets", v.bounded_observation_sets)
      .f("terminal_observation_classes", v.terminal_observation_classes)
      .f("projected_terminal_quotients", v.projected_terminal_quotients)
      .f("runtime_projected_terminal_quotients", v.runtime_projected_terminal_quotients)
      .f("runtime_projected_terminal_quotient_cache", v.runtime_projected_terminal_quotient_cache)
      .f("projected_terminal_quotients_prepared", v.projected_terminal_quotients_prepared)
      .f("projected_terminal_text_cache", v.projected_terminal_text_cache)
      .f("projected_terminal_partition_cache", v.projected_terminal_partition_cache)
      .f("projected_terminal_radius_cache", v.projected_terminal_radius_cache)
      .f("raw_terminal_radius_cache", v.raw_terminal_radius_cache)
      .f("pending_guard_blocked_mask_cache", v.pending_guard_blocked_mask_cache)
      .f("mask_tokenizer", v.mask_tokenizer)
      .f("mask_determinized_tokenizer", v.mask_determinized_tokenizer)
      .f("mask_projection_to_determinized", v.mask_projection_to_determinized)
      .f("mask_tokenizer_fast_transitions", v.mask_tokenizer_fast_transitions)
      .f("full_to_mask_state", v.full_to_mask_state)
      .f("mask_state_source_subsets", v.mask_state_source_subsets)
      .f("mask_source_subset_to_state", v.mask_source_subset_to_state)
      .f("virtual_unit_repeat_projection", v.virtual_unit_repeat_projection)
      .f("virtual_repeat_intersection_projections", v.virtual_repeat_intersection_projections)
      .f("virtual_residual_projections", v.virtual_residual_projections)
      .end();
  return o;
}

}  // namespace zorvane::runtime

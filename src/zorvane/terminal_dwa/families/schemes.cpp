#include "zorvane/terminal_dwa/families/schemes.hpp"

#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/l2p_cost_partition.hpp"
#include "zorvane/terminal_dwa/classify/regular_partition.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_vocab_projection.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::families {
namespace {

constexpr size_t kParallelClassifyMinTokens = 16384;
constexpr uint32_t kBaseClasses = 9;

// The process's custom regex rules, or null for the default classes.
std::shared_ptr<const VocabPartitionSet> custom_rules() {
  auto set = vocab_partition_set();
  if (!set) return nullptr;  // a broken rule set leaves the default classes
  return (*set)->from_environment() ? *set : nullptr;
}

struct CharTypeSubVocabPartition {
  std::vector<uint32_t> token_ids;
  lexer::U8Set bytes;
  util::OnceCell<vocab::Vocab> vocab;

  const vocab::Vocab& materialize(const vocab::Vocab& parent) const {
    return vocab.get_or_init([&] {
      std::vector<vocab::TokenBytes> pairs;
      pairs.reserve(token_ids.size());
      auto facts = std::make_shared<classify::VocabClassificationFacts>();
      facts->token_bytes = bytes;
      for (uint32_t id : token_ids) {
        auto b = parent.get(id);
        ZORVANE_ASSERT(b.has_value(), "char-type partition token must exist in parent vocab");
        for (size_t i = 1; i < b->size(); ++i) facts->adjacent_pairs[(*b)[i - 1]].insert((*b)[i]);
        pairs.push_back({id, std::vector<uint8_t>(b->begin(), b->end())});
      }
      vocab::Vocab out = vocab::Vocab::new_(std::move(pairs));
      out.vocab_derived_cache_set_internal(std::move(facts));
      return out;
    });
  }
};

using PartitionArray = std::vector<CharTypeSubVocabPartition>;

// Kept in a vocabulary's derived-data cache: one partition array per
// threshold configuration, only ever appended.
struct CharTypeSubVocabs {
  mutable std::mutex mutex;
  mutable std::vector<std::pair<CharTypePartitionConfig, std::shared_ptr<const PartitionArray>>> entries;

  std::shared_ptr<const PartitionArray> find(const CharTypePartitionConfig& config) const {
    for (const auto& [c, array] : entries) {
      if (c == config) return array;
    }
    return nullptr;
  }
};

std::shared_ptr<const CharTypeSubVocabs> char_type_sub_vocab_cache(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<CharTypeSubVocabs>()) return cached;
  auto fresh = std::make_shared<CharTypeSubVocabs>();
  vocab.vocab_derived_cache_set_internal(fresh);
  auto stored = vocab.vocab_derived_cache_get_internal<CharTypeSubVocabs>();
  return stored ? stored : fresh;
}

struct Classified {
  std::vector<std::vector<uint32_t>> ids;
  std::vector<lexer::U8Set> bytes;
  explicit Classified(uint32_t n) : ids(n), bytes(n) {}
  void append(Classified&& right) {
    for (size_t p = 0; p < ids.size(); ++p) {
      ids[p].insert(ids[p].end(), right.ids[p].begin(), right.ids[p].end());
      bytes[p] = lexer::U8Set(bytes[p].lo() | right.bytes[p].lo(), bytes[p].hi() | right.bytes[p].hi());
    }
  }
};

uint32_t partition_of(std::span<const uint8_t> token, const CharTypePartitionConfig& config,
                      const VocabPartitionSet* rules) {
  if (rules != nullptr) return classify_vocab_char_type(*rules, token);
  const uint32_t base = fast_eval_char_type_regular_partition(token);
  const uint64_t len = token.size();
  if (base == 0 && config.p0 && len > *config.p0) return kOverflowOfClass0;
  if (base == 1 && config.p1 && len > *config.p1) return kOverflowOfClass1;
  if (base == 2 && config.p2 && len > *config.p2) return kOverflowOfClass2;
  if (base == 4 && config.p4 && len > *config.p4) return kOverflowOfClass4;
  return base;
}

std::shared_ptr<const PartitionArray> classify_partitions(const vocab::Vocab& vocab,
                                                          const CharTypePartitionConfig& config) {
  const auto rules = custom_rules();
  const uint32_t count =
      rules ? static_cast<uint32_t>(rules->languages().size()) : char_type_partition_count(config);
  const auto& entries = vocab.entries();
  auto classify_range = [&](size_t begin, size_t end) {
    Classified out(count);
    for (size_t i = begin; i < end; ++i) {
      const auto e = entries.at(i);
      const uint32_t p = partition_of(e.bytes, config, rules.get());
      ZORVANE_ASSERT(p < count, "char-type partition {} outside {} partitions", p, count);
      out.ids[p].push_back(e.id);
      for (uint8_t b : e.bytes) out.bytes[p].insert(b);
    }
    return out;
  };
  Classified all(count);
  if (entries.size() < kParallelClassifyMinTokens || compiler::macro_parallelism_disabled()) {
    all = classify_range(0, entries.size());
  } else {
    // Fixed pieces, joined in order: the same lists as the serial road.
    const size_t piece = 4096;
    const size_t pieces = (entries.size() + piece - 1) / piece;
    std::vector<std::optional<Classified>> parts(pieces);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k < r.end(); ++k) {
        parts[k].emplace(classify_range(k * piece, std::min(entries.size(), (k + 1) * piece)));
      }
    });
    for (auto& p : parts) all.append(std::move(*p));
  }
  auto array = std::make_shared<PartitionArray>(count);
  for (uint32_t p = 0; p < count; ++p) {
    (*array)[p].token_ids = std::move(all.ids[p]);
    (*array)[p].bytes = all.bytes[p];
  }
  return array;
}

bool shares_byte(const lexer::U8Set& a, const lexer::U8Set& b) {
  return (a.lo() & b.lo()) != 0 || (a.hi() & b.hi()) != 0;
}

std::shared_ptr<const std::vector<vocab::Vocab>> materialize_all(const PartitionArray& array,
                                                                 const vocab::Vocab& parent,
                                                                 const std::optional<lexer::U8Set>& filter) {
  auto out = std::make_shared<std::vector<vocab::Vocab>>();
  out->reserve(array.size());
  const vocab::Vocab empty = vocab::Vocab::new_({});
  for (const auto& partition : array) {
    if (filter && !shares_byte(partition.bytes, *filter)) {
      out->push_back(empty);
    } else {
      out->push_back(partition.materialize(parent));
    }
  }
  return out;
}

uint32_t u32_knob(std::optional<uint64_t> value, uint32_t fallback) {
  return value && *value <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*value) : fallback;
}

}  // namespace

CharTypePartitionConfig char_type_partition_config(bool default_overflow, bool p2_default) {
  if (custom_rules()) return {};
  const auto th = classify::long_token_overflow_thresholds(default_overflow,
                                                           p2_default ? std::optional<size_t>(8) : std::nullopt);
  auto widen = [](std::optional<size_t> v) { return v ? std::optional<uint64_t>(*v) : std::nullopt; };
  return {widen(th.p0), widen(th.p1), widen(th.p2), widen(th.p4)};
}

uint32_t char_type_partition_count(const CharTypePartitionConfig& config) {
  if (config.p0) return 13;
  if (config.p4) return 12;
  if (config.p1) return 11;
  if (config.p2) return 10;
  return kBaseClasses;
}

bool automatic_p2_overflow_threshold(uint32_t num_tokenizer_states) {
  // The accessors already trim and parse; out-of-range values fall back here.
  const uint32_t lo = u32_knob(util::switches::p2_overflow_min_tokenizer_states(), 5000);
  const uint32_t hi = u32_knob(util::switches::p2_overflow_max_tokenizer_states(), 8192);
  return lo <= num_tokenizer_states && num_tokenizer_states <= hi;
}

std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool default_overflow, bool p2_default,
    const std::optional<lexer::U8Set>& byte_filter) {
  const CharTypePartitionConfig config = char_type_partition_config(default_overflow, p2_default);
  const auto cache = char_type_sub_vocab_cache(vocab);
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (auto hit = cache->find(config)) return materialize_all(*hit, vocab, byte_filter);
  }
  auto fresh = classify_partitions(vocab, config);
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (auto raced = cache->find(config)) {
      fresh = raced;  // another build stored first; share its partitions
    } else {
      cache->entries.emplace_back(config, fresh);
    }
  }
  return materialize_all(*fresh, vocab, byte_filter);
}

std::vector<uint32_t> char_type_relevance_omitted_token_ids(const vocab::Vocab& vocab,
                                                            const CharTypePartitionConfig& config,
                                                            const lexer::U8Set& byte_filter) {
  const auto cache = char_type_sub_vocab_cache(vocab);
  std::lock_guard<std::mutex> lock(cache->mutex);
  std::vector<uint32_t> out;
  if (auto array = cache->find(config)) {
    for (const auto& p : *array) {
      if (!shares_byte(p.bytes, byte_filter)) out.insert(out.end(), p.token_ids.begin(), p.token_ids.end());
    }
  }
  return out;
}

std::shared_ptr<const std::vector<vocab::Vocab>> vocab_from_token_partitions(
    const vocab::Vocab& vocab, const std::vector<std::vector<uint32_t>>& token_partitions) {
  auto out = std::make_shared<std::vector<vocab::Vocab>>();
  for (const auto& ids : token_partitions) {
    std::vector<vocab::TokenBytes> pairs;
    for (uint32_t id : ids) {
      if (auto b = vocab.get(id)) pairs.push_back({id, std::vector<uint8_t>(b->begin(), b->end())});
    }
    out->push_back(vocab::Vocab::new_(std::move(pairs)));
  }
  return out;
}

uint32_t proven_disjoint_immediate_merge_max_tokenizer_states() {
  return u32_knob(util::switches::proven_disjoint_immediate_merge_max_tokenizer_states(), 512);
}

uint64_t l2p_partition_count_from_env() { return util::switches::l2p_cost_partitions(); }

uint8_t l2p_partition_cost_fn_from_env() {
  const auto v = util::switches::l2p_cost_fn();
  if (!v || *v == "size") return classify::kL2pCostSize;
  if (*v == "size_log") return classify::kL2pCostSizeLog;
  if (*v == "log_log") return classify::kL2pCostLogLog;
  if (*v == "union_size") return classify::kL2pCostUnionSize;
  invariant::fail_internal_invariant_fmt("Invalid {}={}; expected one of: size, size_log, log_log, union_size",
                                         util::switches::names::l2p_cost_fn, *v);
}

uint8_t l2p_partition_objective_from_env() {
  const auto v = util::switches::l2p_cost_objective();
  if (!v || *v == "max") return classify::kL2pObjectiveMax;
  if (*v == "sum") return classify::kL2pObjectiveSum;
  invariant::fail_internal_invariant_fmt("Invalid {}={}; expected one of: max, sum",
                                         util::switches::names::l2p_cost_objective, *v);
}

const char* l2p_cost_fn_name(uint8_t code) {
  switch (code) {
    case classify::kL2pCostSizeLog: return "size_log";
    case classify::kL2pCostLogLog: return "log_log";
    case classify::kL2pCostUnionSize: return "union_size";
    default: return "size";
  }
}

const char* l2p_objective_name(uint8_t code) { return code == classify::kL2pObjectiveSum ? "sum" : "max"; }

void prepare_vocab_for_terminal_dwa(const vocab::Vocab& vocab) {
  auto warm = [](const vocab::Vocab& v) {
    classify::prepare_vocab_for_terminal_classification(v);
    l1::prepare_l1_identity_vocab_order(v);
    (void)l1::l1_token_bounded_analysis_trie(v);
  };
  warm(vocab);
  const auto scheme = util::switches::partition_scheme();
  if (scheme && *scheme != "char_type") return;
  for (bool overflow : {false, true}) {
    // Held in a local: a range-for over `*temporary` would destroy the
    // owning handle before the loop runs (no lifetime extension in g++ 12).
    const auto subs = build_char_type_sub_vocabs(vocab, overflow, false, std::nullopt);
    for (const auto& sub : *subs) {
      warm(sub);
      if (sub.entries().size() >= 10000) (void)l1::projected::build_finite_vocab_projection(sub);
    }
  }
}

}  // namespace zorvane::terminal_dwa::families
